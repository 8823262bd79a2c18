// The exchanges with a CA without a CA: a scripted channel answers, and the transport's rules
// (nonces, badNonce, Retry-After on 503/429, a lost account, an abort) are checked on what was
// sent. The signer's JWK and thumbprint are checked against RFC 7638's own example.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>

#include "AcmeTestSupport.h"
#include "KVLEBase64Url.h"
#include "KVLESigner.h"
#include "KVLETransport.h"

using kv::TKVLETransport;
using namespace kvtest;

namespace {

// Verifies an RS256 signature (base64url) over `input` with the public key of a JWK's members,
// by libcrypto directly.
bool VerifyRS256WithJwk(const std::string& members, const std::string& input,
                        const std::string& signature) {
  // The members come without their enclosing braces, so they are added here to get a JSON object
  // that can be parsed.
  const auto jwk = nlohmann::json::parse("{" + members + "}");
  const auto bn = [](const std::string& b64) {
    const std::string bytes = B64UrlDecode(b64);
    // BN_bin2bn reads unsigned big-endian bytes, which is how a JWK stores its modulus and
    // exponent once decoded.
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                     static_cast<int>(bytes.size()), nullptr);
  };
  BIGNUM* n = bn(jwk["n"].get<std::string>());
  BIGNUM* e = bn(jwk["e"].get<std::string>());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder keeps only a pointer to each BIGNUM until OSSL_PARAM_BLD_to_param copies the
  // values, so n and e may not be freed before that call.
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  // From here on a failure only clears ok, and the && chains skip the remaining steps. There is no
  // early return, so the frees at the end are reached either way.
  bool ok = EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const std::string sig = B64UrlDecode(signature);
  // Only a result of 1 counts as verified; 0 and negative results both give false. No padding is
  // set because the default for an RSA key, PKCS#1 v1.5, is the one RS256 uses.
  ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
       EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  // The key is still null if building it failed, which EVP_PKEY_free accepts.
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return ok;
}

// One scripted reply. A code of 0 stands for a CA that could not be reached: the channel then
// returns false and reports "no route".
struct Answer {
  int32_t code = 200;
  std::string body;
  // Looked up by exact spelling, so a script has to write a header name just as the transport asks
  // for it.
  std::map<std::string, std::string> headers;
};

// Answers from a script, in order; records what was sent.
class ScriptedChannel : public kv::IKVLEChannel {
 public:
  std::deque<Answer> script;
  std::vector<std::string> sent;  // "GET url" or "POST url"
  // Runs parallel to sent: a GET adds an empty entry, so one index names the same exchange in both
  // lists.
  std::vector<std::string> bodies;

  bool Get(const std::string& AURL) override { return Next("GET " + AURL, ""); }
  bool Post(const std::string& AURL, const std::string& ABody, const std::string&) override {
    return Next("POST " + AURL, ABody);
  }
  int32_t ResponseCode() const override { return mLast.code; }
  std::string ResponseBody() const override { return mLast.body; }
  std::string ResponseHeader(const std::string& AName) const override {
    const auto it = mLast.headers.find(AName);
    return it == mLast.headers.end() ? std::string() : it->second;
  }
  std::string ResponseHeadersText() const override { return {}; }
  std::string ErrorMessage() const override { return mLast.code == 0 ? "no route" : ""; }

 private:
  // Both verbs end here. The exchange is recorded before the script is consulted, so an attempt
  // that gets no answer is counted too.
  bool Next(const std::string& what, const std::string& body) {
    sent.push_back(what);
    bodies.push_back(body);
    // A script that has run out acts like an unreachable CA, so one request more than a test
    // planned shows up as code 0 instead of repeating the last answer.
    if (script.empty()) {
      mLast = Answer{0, "", {}};
      return false;
    }
    // The answer is copied before it is popped, because the Response methods read it until the
    // next exchange.
    mLast = script.front();
    script.pop_front();
    return mLast.code != 0;
  }
  // Before the first exchange this holds the default Answer, so ResponseCode gives 200 although
  // nothing was sent.
  Answer mLast;
};

Answer Problem(int32_t code, const std::string& type, const std::string& nonce,
               const std::string& retryAfter = "") {
  Answer a{code, "{\"type\":\"" + type + "\",\"detail\":\"d\"}", {{"Replay-Nonce", nonce}}};
  // Without a value the header is left out altogether, which keeps "no Retry-After" apart from one
  // that is present but unreadable.
  if (!retryAfter.empty()) a.headers["Retry-After"] = retryAfter;
  return a;
}
// The success also carries a nonce, which the next post uses when reuse is on.
Answer Ok(const std::string& nonce) {
  return Answer{200, "{\"status\":\"valid\"}", {{"Replay-Nonce", nonce}}};
}
Answer NonceAnswer(const std::string& nonce) {
  return Answer{204, "", {{"Replay-Nonce", nonce}}};
}

// Ties a transport to a scripted channel and replaces its callbacks with recorders. A test fills
// channel.script, calls Post and then checks what was sent, which waits were asked for and how
// often the account was registered again.
class Transport : public ::testing::Test {
 protected:
  Transport() : transport(channel) {
    transport.SetNonceURL([] { return std::string("https://ca/nonce"); });
    transport.SetReuseNonces(true);
    // The wait is written down instead of slept through, so the tests can check exact milliseconds
    // without taking that time.
    transport.SetPause([this](int32_t ms) { waits.push_back(ms); });
    // At most three repeats after a busy answer, and 700 ms when the Retry-After value cannot be
    // read.
    transport.SetBusyRetries(3, 700);
    transport.SetOnAccountLost([this] { ++reRegistrations; });
  }
  // Posts to "https://ca/x"; the JOSE "document" is the nonce it carries.
  int32_t Post(bool keyIdSigned = true) {
    return transport.PostJose("https://ca/x", keyIdSigned,
                              [](const std::string& nonce) { return "nonce=" + nonce; });
  }

  // Declared before transport because members are built in this order and the transport is
  // constructed from the channel; it is also destroyed after it.
  ScriptedChannel channel;
  TKVLETransport transport;
  std::vector<int32_t> waits;
  int reRegistrations = 0;
};

}  // namespace

TEST_F(Transport, EachPostCarriesTheNonceOfThePreviousAnswerAndFetchesOnlyWhenNoneIsHeld) {
  // Answers are used up in the order of the exchanges: a fetch gives n1, the first post returns
  // n2, the second returns the unusable text, a second fetch gives n3 and the third post takes it.
  channel.script = {NonceAnswer("n1"), Ok("n2"), Ok("bad nonce!"), NonceAnswer("n3"), Ok("n4")};
  EXPECT_EQ(Post(), 200);
  EXPECT_EQ(Post(), 200);
  // "bad nonce!" is no base64url token: not kept, so the third post fetches one.
  EXPECT_EQ(Post(), 200);
  EXPECT_EQ(channel.sent, (std::vector<std::string>{"GET https://ca/nonce", "POST https://ca/x",
                                                    "POST https://ca/x", "GET https://ca/nonce",
                                                    "POST https://ca/x"}));
  // Entries 0 and 3 belong to the two fetches and are empty, so the three posts stand at 1, 2 and
  // 4.
  EXPECT_EQ(channel.bodies[1], "nonce=n1");
  EXPECT_EQ(channel.bodies[2], "nonce=n2");
  EXPECT_EQ(channel.bodies[4], "nonce=n3");
  EXPECT_EQ(transport.Nonces().Fetched(), 2);
}

TEST_F(Transport, WithoutReuseEveryPostFetchesAFreshNonce) {
  transport.SetReuseNonces(false);
  // n2 arrives with the first post's answer but goes unused: the second post fetches n3 instead,
  // and its body is at index 3 after fetch, post, fetch.
  channel.script = {NonceAnswer("n1"), Ok("n2"), NonceAnswer("n3"), Ok("n4")};
  EXPECT_EQ(Post(), 200);
  EXPECT_EQ(Post(), 200);
  EXPECT_EQ(channel.bodies[3], "nonce=n3");
  EXPECT_EQ(transport.Nonces().Fetched(), 2);
}

TEST_F(Transport, RetryRules) {
  const std::string badNonce = kv::kBadNonceType;
  const std::string lost = kv::kAccountDoesNotExistType;
  const std::string other = "urn:ietf:params:acme:error:malformed";
  struct Case {
    const char* what;
    std::vector<Answer> answers;  // after the first nonce
    // True for a request signed with the account's key id, the only kind for which a lost account
    // leads to a new registration.
    bool keyIdSigned;
    int32_t code;  // the status PostJose returns
    // Counts the first attempt too: with a limit of three repeats, a CA that stays busy sees 4
    // posts.
    size_t posts;
    std::vector<int32_t> waits;
    int reRegistrations;
  } cases[] = {
      {"badNonce is sent again with the refusal's nonce",
       {Problem(400, badNonce, "r1"), Ok("n")},
       true,
       200,
       2,
       {},
       0},
      {"another problem is final", {Problem(400, other, "r1")}, true, 400, 1, {}, 0},
      {"503 with Retry-After waits as told, then again",
       {Problem(503, other, "r1", "2"), Ok("n")},
       true,
       200,
       2,
       {2000},
       0},
      {"429 with Retry-After as well",
       {Problem(429, other, "r1", "1"), Ok("n")},
       true,
       200,
       2,
       {1000},
       0},
      {"an unreadable Retry-After waits the default",
       {Problem(503, other, "r1", "soon"), Ok("n")},
       true,
       200,
       2,
       {700},
       0},
      {"503 without Retry-After is final", {Problem(503, other, "r1")}, true, 503, 1, {}, 0},
      {"busy answers stop after the retry limit",
       {Problem(503, other, "a", "1"), Problem(503, other, "b", "1"), Problem(503, other, "c", "1"),
        Problem(503, other, "d", "1")},
       true,
       503,
       4,
       {1000, 1000, 1000},
       0},
      {"a lost account is registered again once",
       {Problem(400, lost, "r1"), Ok("n")},
       true,
       200,
       2,
       {},
       1},
      {"a lost account twice: the second is final",
       {Problem(400, lost, "r1"), Problem(400, lost, "r2")},
       true,
       400,
       2,
       {},
       1},
      {"a request signed with the key itself registers nothing",
       {Problem(400, lost, "r1")},
       false,
       400,
       1,
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets its own channel, transport and counters, so a nonce or a used-up retry from
    // one case cannot affect the next.
    ScriptedChannel ch;
    TKVLETransport t(ch);
    std::vector<int32_t> w;
    int again = 0;
    t.SetNonceURL([] { return std::string("https://ca/nonce"); });
    t.SetReuseNonces(true);
    t.SetPause([&](int32_t ms) { w.push_back(ms); });
    t.SetBusyRetries(3, 700);
    t.SetOnAccountLost([&] { ++again; });
    // The answer to the one fetch that precedes the first post, which is why the cases list only
    // what follows it.
    ch.script.push_back(NonceAnswer("n0"));
    ch.script.insert(ch.script.end(), c.answers.begin(), c.answers.end());
    const int32_t code =
        t.PostJose("https://ca/x", c.keyIdSigned, [](const std::string& n) { return n; });
    EXPECT_EQ(code, c.code);
    // The list of sent requests also holds the nonce fetch, so only the posts are counted.
    EXPECT_EQ(std::count(ch.sent.begin(), ch.sent.end(), "POST https://ca/x"),
              static_cast<long>(c.posts));
    EXPECT_EQ(w, c.waits);
    EXPECT_EQ(again, c.reRegistrations);
    // Every retry carried the nonce of the answer before it, none was fetched again.
    EXPECT_EQ(t.Nonces().Fetched(), 1);
    // In each case with two posts the first answer carries r1, so the repeat must have been sent
    // with it. The case with four posts uses other nonces and is left out here.
    if (c.posts == 2) {
      EXPECT_EQ(ch.bodies.back(), "r1");
    }
  }
}

TEST_F(Transport, ACAThatRefusesEveryNonceEndsTheRequestAfterTheLimit) {
  channel.script.push_back(NonceAnswer("n0"));
  // The script holds kBadNonceRetries + 6 refusals but only kBadNonceRetries + 1 posts are
  // expected. The surplus makes sure the limit ends the run: with an exhausted script the code
  // would be 0, not 400.
  for (int i = 0; i <= kv::kBadNonceRetries + 5; ++i)
    channel.script.push_back(Problem(400, kv::kBadNonceType, "r" + std::to_string(i)));
  EXPECT_EQ(Post(), 400);
  // The first attempt is not a retry, hence the one on top of the limit.
  EXPECT_EQ(std::count(channel.sent.begin(), channel.sent.end(), "POST https://ca/x"),
            kv::kBadNonceRetries + 1);
}

TEST_F(Transport, AnAbortEndsRetriesAndNonceFetches) {
  bool abort = false;
  transport.SetAbortCheck([&] { return abort; });
  channel.script = {NonceAnswer("n0"), Problem(503, "x", "r1", "5")};
  // Replaces the fixture's recorder. The abort is raised during the wait that Retry-After asked
  // for, so the transport has to check again after the pause and not only before it.
  transport.SetPause([&](int32_t) { abort = true; });
  // The busy answer that was already received is returned; the abort does not turn it into another
  // code.
  EXPECT_EQ(Post(), 503);
  // One fetch and one post: the repeat that would have followed the pause was not sent.
  EXPECT_EQ(channel.sent.size(), 2u);
  // Aborted: no nonce is fetched, the empty text is handed out.
  EXPECT_EQ(transport.Nonce(), "");
  EXPECT_EQ(channel.sent.size(), 2u);
}

TEST_F(Transport, ANonceURLThatDoesNotAnswer204RaisesWithTheReason) {
  struct Case {
    const char* what;
    // An empty script makes the channel report code 0 with "no route". The other case has a code
    // but neither body nor error text, so its message ends right after the number.
    std::deque<Answer> script;
    std::string message;
  } cases[] = {
      {"no answer", {}, "TKVLetsEncrypt.New_Nonce: Error code 0: no route"},
      {"wrong status", {Answer{200, "", {}}}, "TKVLetsEncrypt.New_Nonce: Error code 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedChannel ch;
    ch.script = c.script;
    TKVLETransport t(ch);
    t.SetNonceURL([] { return std::string("https://ca/nonce"); });
    // Nonce is called directly, without a post around it, so the message can only come from the
    // fetch.
    EXPECT_EQ(Message([&] { t.Nonce(); }), c.message);
  }
}

TEST_F(Transport, AnErrorMessageQuotesTheStartOfALongAnswer) {
  // The body is 5000 characters long, so 904 of them are cut off and "..." takes their place.
  channel.script = {NonceAnswer("n0"), Answer{500, std::string(5000, 'x'), {}}};
  EXPECT_EQ(Post(), 500);
  // No answer is passed in: the message is built from the last exchange, so no other request may
  // come between the post and this call.
  EXPECT_EQ(Message([&] { transport.RaiseHttpError("New_Order"); }),
            "TKVLetsEncrypt.New_Order: Error code 500: " + std::string(4096, 'x') + "...");
}

// RFC 7638 section 3.1: the example RSA key, its canonical JWK and its thumbprint.
TEST(LESigner, TheJwkAndThumbprintOfRFC7638sExample) {
  const std::string n =
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_"
      "BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_"
      "FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4"
      "vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw";
  // The modulus as the crypto library prints it: hex digits of its bytes.
  const std::string nHex = Hex(B64UrlDecode(n), /*upper=*/true);
  // The exponent 65537 printed without its leading zero: an odd count of digits.
  const std::string members = kv::TKVLESigner::RSAJwkMembers(nHex, "10001");
  // The five digits "10001" have to be read as the bytes 01 00 01, which give "AQAB". The members
  // are compared as text because the thumbprint is a hash over exactly these bytes: sorted by name
  // and without spaces.
  EXPECT_EQ(members, "\"e\":\"AQAB\",\"kty\":\"RSA\",\"n\":\"" + n + "\"");
  EXPECT_EQ(kv::TKVLESigner::JwkThumbprint("{" + members + "}"),
            "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(LESigner, TheKeyIsReadOnceAndItsSignatureVerifiesWithItsJwk) {
  TempFolder dir;
  // A second path that is used only at the end, so that loading it is a change of file and not a
  // repeat.
  const std::string file = dir.Path() + "account.pem";
  PlaceAccountKey(dir.Path());
  kv::TKVLESigner signer;
  signer.LoadOrGenerate(dir.Path() + "LE_Account_Cert_4096.pem");
  const std::string thumb = signer.Thumbprint();
  // Read once: a file replaced afterwards does not change the loaded key.
  WriteFileText(dir.Path() + "LE_Account_Cert_4096.pem", "not a key");
  // The path is the same as before, so the loaded key stays. Reading the file again would raise,
  // since it no longer holds a key.
  signer.LoadOrGenerate(dir.Path() + "LE_Account_Cert_4096.pem");
  EXPECT_EQ(signer.Thumbprint(), thumb);
  const std::string sig = signer.Sign("eyJhbGciOiJSUzI1NiJ9", "e30");
  // Sign takes the two parts separately, but the signature covers them joined by a dot.
  EXPECT_TRUE(VerifyRS256WithJwk(signer.JwkMembers(), "eyJhbGciOiJSUzI1NiJ9.e30", sig));
  // One changed character must make the check fail, which shows that the helper does not simply
  // accept everything.
  EXPECT_FALSE(VerifyRS256WithJwk(signer.JwkMembers(), "eyJhbGciOiJSUzI1NiJ9.e31", sig));
  // Another file is read again; one that holds no key raises and leaves no key loaded.
  WriteFileText(file, "not a key");
  // The new path forces a read. When that fails the earlier key is dropped as well, so a caller
  // that catches the exception cannot go on signing with the key of the previous file.
  EXPECT_EQ(Message([&] { signer.LoadOrGenerate(file); }),
            "TKVLetsEncrypt.LoadOrGenerateKey: Unable to load private key file");
  EXPECT_FALSE(signer.Loaded());
}
