// Whole requests of the ACME object against the loopback test CA.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "AcmeTestSupport.h"
#include "KVLEClasses.h"
#include "KVLEResult.h"

namespace fs = std::filesystem;
using kv::EKVLEException;
using kv::TKVLetsEncrypt;
using nlohmann::json;
using namespace kvtest;

namespace {

// The DNS names of a PEM certificate's subjectAltName, in order.
std::vector<std::string> CertNames(const std::string& pem) {
  std::vector<std::string> names;
  // The BIO reads the string's memory in place, so pem has to outlive it. The parsed certificate
  // is an object of its own, which is why the BIO can go before the result is even checked. A text
  // that holds no certificate gives an empty list, and the caller's comparison then fails instead
  // of crashing.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return names;
  auto* gens =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // X509_get_ext_d2i returns null when the certificate has no such extension, so gens is tested
  // here on each pass; GENERAL_NAMES_free accepts null as well.
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    // GENERAL_NAME is a union: dNSName may be read only when the type is GEN_DNS, so entries such
    // as IP addresses are skipped. The length is passed along because an ASN.1 string is counted
    // and not defined by a terminator.
    if (g->type == GEN_DNS)
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                         ASN1_STRING_length(g->d.dNSName));
  }
  GENERAL_NAMES_free(gens);
  X509_free(cert);
  return names;
}

// Whether the private key of a PEM key file is the key of the PEM certificate.
bool KeyMatchesCert(const std::string& keyPem, const std::string& certPem) {
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  // The two null tests must come before the call, which dereferences both objects. Both free
  // functions accept null, so a file that did not parse takes the same way out and simply gives
  // false.
  const bool ok = key && cert && X509_check_private_key(cert, key) == 1;
  EVP_PKEY_free(key);
  X509_free(cert);
  return ok;
}

}  // namespace

// Gives these tests a suite name of their own. The test CA (mCA), the folders (mWork, mChallenge)
// and NewClient are inherited from the fixture.
class LERequest : public AcmeFixture {};

struct WholeCase {
  bool www;
  bool indy;
  bool log;
};

// The fixture already brings in gtest's Test base, so only WithParamInterface is added;
// TestWithParam would bring in a second one.
class LEWholeRequest : public LERequest, public ::testing::WithParamInterface<WholeCase> {};

// Runs the request in its two steps, New_acct and then New_order, and reads the configuration file
// at four moments: after the setters, after the account, inside the challenge prompt and at the
// end. The moments matter, because the same keys hold different values at each of them.
TEST_P(LEWholeRequest, ObtainsTheCertificateFiles) {
  const WholeCase c = GetParam();
  const std::string domain = "shop.example.test";
  auto le = NewClient(mCA->BaseURL(), domain, c.www, c.indy, c.log);
  // One case takes the RSA 4096 certificate key, the default the others leave for P-256.
  const bool rsa = !c.www;
  if (rsa) le->SetKeyType(kv::TKVCertKeyType::RSA4096);

  // Before the account exists the file holds the values the setters saved.
  auto ini = ParseIni(Config());
  EXPECT_EQ(ini["LE"]["url"], mCA->BaseURL());
  // Still "0" even in the case that asks for the server copies; the chosen value is in the file
  // only after New_acct, where it is checked again.
  EXPECT_EQ(ini["LE"]["IndyServer"], "0");
  EXPECT_EQ(ini["LE"]["acct_id"], "");
  EXPECT_EQ(ini["ORDER"]["Domain"], domain);
  EXPECT_EQ(ini["ORDER"]["www"], c.www ? "1" : "0");

  std::string prompt;
  std::map<std::string, std::map<std::string, std::string>> atPrompt;
  std::vector<std::string> filesAtPrompt;
  std::map<std::string, std::string> contentsAtPrompt;
  // Everything is copied inside the callback, because the challenge files are gone once New_order
  // returns and the ORDER section has moved on by then. Returning true lets the request continue;
  // false would end it with EKVLECancelled.
  le->SetOnReceiveChallenge([&](const std::string& names) {
    prompt = names;
    atPrompt = ParseIni(Config());
    filesAtPrompt = ListFolder(mChallenge);
    for (const auto& f : filesAtPrompt) contentsAtPrompt[f] = ReadFileText(mChallenge + f);
    return true;
  });
  le->New_acct();
  ini = ParseIni(Config());
  EXPECT_EQ(ini["LE"]["IndyServer"], c.indy ? "1" : "0");
  EXPECT_EQ(ini["LE"]["acct_email"], mEmail);
  // With a base URL the account identifier is the bare number. In directory mode it is the whole
  // account URL, as the directory test further down expects.
  EXPECT_TRUE(std::regex_match(ini["LE"]["acct_id"], std::regex("[0-9]+"))) << ini["LE"]["acct_id"];
  EXPECT_EQ(ini["LE"]["acct_Thumbprint"], le->AcctThumb());
  // The thumbprint is a SHA-256 digest of 256 bits in base64url without padding. At 6 bits a
  // character, 42 characters carry 252 bits and a 43rd carries the last 4.
  EXPECT_EQ(le->AcctThumb().size(), 43u);

  le->New_order();
  ASSERT_EQ(Violations(), "");

  // The prompt came after the challenge files were written, with their names.
  const size_t names = c.www ? 2 : 1;
  ASSERT_EQ(filesAtPrompt.size(), names);
  std::string expected;
  // Each name is followed by a comma, the last one too, so two challenges give "first,second,".
  for (size_t i = 0; i < names; ++i) expected += le->ResponseChallenges().Names(i) + ",";
  EXPECT_EQ(prompt, expected);
  ASSERT_EQ(atPrompt["CHALL"]["count"], std::to_string(names));
  EXPECT_EQ(atPrompt["AUTHZ"]["count"], std::to_string(names));
  EXPECT_EQ(atPrompt["AUTHZ"]["0-dns"], domain);
  if (c.www) {
    EXPECT_EQ(atPrompt["AUTHZ"]["1-dns"], "www." + domain);
  }
  for (size_t i = 0; i < names; ++i) {
    // The token serves as the file name and as the first half of the content, which is the token,
    // a dot and the account thumbprint. The keys are numbered from zero, as in "0-token". A file
    // that was not there reads as an empty string from the map, so the comparison fails cleanly.
    const std::string token = atPrompt["CHALL"][std::to_string(i) + "-token"];
    EXPECT_EQ(contentsAtPrompt[token], token + "." + le->AcctThumb());
    EXPECT_EQ(atPrompt["CHALL"][std::to_string(i) + "-url"],
              le->ResponseChallenges().ValueFromIndex(i));
  }
  EXPECT_EQ(atPrompt["ORDER"]["status"], "pending");
  EXPECT_EQ(mCA->ValidationFetches(), static_cast<int>(names));
  EXPECT_TRUE(ListFolder(mChallenge).empty());  // removed when the request ended

  // The CSR named the order's names; the files hold the issued chain and its key.
  std::vector<std::string> wanted = {domain};
  // The order counts: the names in the CSR and those in the certificate are compared as vectors,
  // so the plain domain has to come first and the www name second.
  if (c.www) wanted.push_back("www." + domain);
  EXPECT_EQ(mCA->LastCSRNames(), wanted);
  const auto chain = PemBlocks(mCA->LastIssuedChain());
  ASSERT_EQ(chain.size(), 2u);
  const std::string d = "shop_example_test";
  // File names are built from the domain with its dots turned into underscores, so
  // shop.example.test becomes shop_example_test. The first certificate goes to the file named
  // after the domain and the issuer's to LE.crt.
  EXPECT_EQ(ReadFileText(mWork + d + ".crt"), chain[0]);
  EXPECT_EQ(ReadFileText(mWork + "LE.crt"), chain[1]);
  EXPECT_EQ(CertNames(chain[0]), wanted);
  const std::string key = ReadFileText(mWork + d + "_private.pem");
  EXPECT_TRUE(KeyMatchesCert(key, chain[0]));
  {
    BIO* bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    ASSERT_NE(pkey, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(pkey), rsa ? EVP_PKEY_RSA : EVP_PKEY_EC);
    EXPECT_EQ(EVP_PKEY_get_bits(pkey), rsa ? 4096 : 256);
    EVP_PKEY_free(pkey);
    BIO_free(bio);
  }
  // Octal 0600: only the owner may read or write. It is required of each file holding a private
  // key: the certificate key, the account key and, below, the copy key.pem.
  EXPECT_EQ(FileMode(mWork + d + "_private.pem"), 0600u);
  EXPECT_EQ(FileMode(mWork + "LE_Account_Cert_4096.pem"), 0600u);
  // Compares in both directions: the copies must exist when asked for and must be absent
  // otherwise.
  for (const char* copy : {"cert.pem", "root.pem", "key.pem"})
    EXPECT_EQ(FileExists(mWork + copy), c.indy) << copy;
  if (c.indy) {
    EXPECT_EQ(ReadFileText(mWork + "cert.pem"), chain[0]);
    EXPECT_EQ(ReadFileText(mWork + "root.pem"), chain[1]);
    EXPECT_EQ(ReadFileText(mWork + "key.pem"), key);
    EXPECT_EQ(FileMode(mWork + "key.pem"), 0600u);
  }

  ini = ParseIni(Config());
  EXPECT_EQ(ini["ORDER"]["status"], "ready");
  EXPECT_EQ(ini["ORDER"]["finalize"], le->Finalize());
  // rfind with position 0 can match only at the very start, so this is a "starts with" test that
  // does not search the rest of the string.
  EXPECT_TRUE(ini["ORDER"]["finalize"].rfind(mCA->BaseURL() + "finalize/", 0) == 0);
  EXPECT_TRUE(ini["ORDER"]["certificate"].rfind(mCA->BaseURL() + "cert/", 0) == 0);
  EXPECT_EQ(ini["CHALL"]["count"], std::to_string(names));

  // The log, when kept, holds every exchange and the certificate request.
  const bool logged = FileExists(mWork + "LE.log");
  EXPECT_EQ(logged, c.log);
  if (c.log) {
    const auto entries = LogEntries(ReadFileText(mWork + "LE.log"));
    const auto count = [&](const std::string& e) {
      return std::count(entries.begin(), entries.end(), e);
    };
    // account, order, authorizations, notices, a second order, finalize, download
    const long posts = 1 + 1 + names + names + 1 + 1 + 1;
    // The logged case has one name, so the sum is seven POSTs. Each name adds two, one for its
    // authorization and one for its notice.
    EXPECT_EQ(count("---- Request ----"), posts);
    EXPECT_EQ(count("---- Response ----"), posts);
    EXPECT_EQ(count("---- CSR ----"), 1);
    auto csr = std::find(entries.begin(), entries.end(), "---- CSR ----");
    // These two must be ASSERTs: the lines below read the entry after the heading, which would be
    // past the end if the heading were missing or last.
    ASSERT_NE(csr, entries.end());
    ASSERT_NE(csr + 1, entries.end());
    EXPECT_NE((csr + 1)->find("\n"), std::string::npos);  // the base64 body, line by line
    EXPECT_EQ((csr + 1)->find("BEGIN"), std::string::npos);
    // The account request is the first POST of the whole run, so its URL stands at the front of
    // the log.
    EXPECT_EQ(entries[1], mCA->BaseURL() + "new-acct");
  }
}

// Two cases are enough to give each switch both of its values. The generated names are
// OneNameLogged and WithWWWServerCopies; gtest wants them unique and made of letters and digits,
// which a new case must respect.
INSTANTIATE_TEST_SUITE_P(Cases, LEWholeRequest,
                         ::testing::Values(WholeCase{false, false, true},
                                           WholeCase{true, true, false}),
                         [](const ::testing::TestParamInfo<WholeCase>& info) {
                           return std::string(info.param.www ? "WithWWW" : "OneName") +
                                  (info.param.indy ? "ServerCopies" : "") +
                                  (info.param.log ? "Logged" : "");
                         });

// Checks the signed requests text for text. Two clients on the same folder give two account
// requests, and a following order shows the other form of the protected header, where a key
// identifier replaces the public key.
TEST_F(LERequest, JwsFormAndAccountKeyGeneration) {
  // No key in the working folder: the first request makes one, the second reuses it.
  auto le = NewClient(mCA->BaseURL(), "a.test", false);
  le->New_acct();
  const std::string keyText = ReadFileText(mWork + "LE_Account_Cert_4096.pem");
  EXPECT_NE(keyText.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(FileMode(mWork + "LE_Account_Cert_4096.pem"), 0600u);
  const std::string thumb = le->AcctThumb();
  EXPECT_EQ(thumb.size(), 43u);
  // These characters belong to ordinary base64 and its padding; base64url uses "-" and "_" and
  // here leaves the padding out.
  EXPECT_EQ(thumb.find_first_of("=+/"), std::string::npos);

  auto again = NewClient(mCA->BaseURL(), "a.test", false);
  again->New_acct();
  EXPECT_EQ(again->AcctThumb(), thumb);
  EXPECT_EQ(again->AcctId(), le->AcctId());
  EXPECT_EQ(ReadFileText(mWork + "LE_Account_Cert_4096.pem"), keyText);
  // Both clients sent an account request, but with the same key, so the CA knows one account. That
  // is also why the statuses below differ: 201 for the account just created, 200 for the one found
  // again.
  EXPECT_EQ(mCA->AccountCount(), 1u);
  ASSERT_EQ(Violations(), "");

  const auto records = mCA->Requests();
  std::vector<AcmeRequestRecord> accounts;
  for (const auto& r : records)
    if (r.step == AcmeStep::Account) accounts.push_back(r);
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].status, 201);
  EXPECT_EQ(accounts[1].status, 200);
  EXPECT_EQ(accounts[0].payload,
            "{\"termsOfServiceAgreed\":true,\"contact\":[\"mailto:" + mEmail + "\"]}");
  // Members in their fixed order, without white space; the JWK in canonical form.
  const std::regex first(
      R"(\{"alg":"RS256","jwk":\{"e":"AQAB","kty":"RSA","n":"[A-Za-z0-9_-]{683}"\},"nonce":"[^"]+","url":")" +
      mCA->BaseURL() + R"(new-acct"\})");
  // The count 683 comes from the key size: 4096 bits are 512 bytes, 510 of them make 680
  // characters and the last two make 3 more. AQAB is the exponent 65537. The members e, kty, n
  // stand in alphabetical order, the form over which a JWK thumbprint is computed.
  EXPECT_TRUE(std::regex_match(accounts[0].protectedHeader, first)) << accounts[0].protectedHeader;

  // A request signed with the key identifier.
  le->SetOnReceiveChallenge([](const std::string&) { return false; });
  le->SetMaxRetries(0);
  // The refused prompt makes New_order throw, but only after the order request has gone out, and
  // the record of that request is all this part needs.
  EXPECT_THROW(le->New_order(), EKVLEException);
  std::vector<AcmeRequestRecord> orders;
  for (const auto& r : mCA->Requests())
    if (r.step == AcmeStep::Order) orders.push_back(r);
  ASSERT_FALSE(orders.empty());
  const std::regex second(R"(\{"alg":"RS256","kid":")" + mCA->BaseURL() + "acct/" + le->AcctId() +
                          R"(","nonce":"[^"]+","url":")" + mCA->BaseURL() + R"(new-order"\})");
  EXPECT_TRUE(std::regex_match(orders[0].protectedHeader, second)) << orders[0].protectedHeader;
  EXPECT_EQ(orders[0].payload, "{\"identifiers\":[{\"type\":\"dns\",\"value\":\"a.test\"}]}");
}

// A key file that exists but cannot be used must not be treated like a missing one. Generating a
// new key would overwrite the file and with it the tie to the registered account, so the client
// has to stop and leave the content as it was.
TEST_F(LERequest, KeyFileWithoutPrivateKeyIsRefusedAndKept) {
  fs::create_directories(mWork);
  // Three ways to hold no private key: no PEM at all, a PEM certificate, and a PEM block of a
  // public key.
  for (const std::string& content :
       {std::string("garbage"), mCA->RootPEM(),
        std::string("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")}) {
    WriteFileText(mWork + "LE_Account_Cert_4096.pem", content);
    auto le = NewClient(mCA->BaseURL(), "a.test", false);
    EXPECT_EQ(Message([&] { le->New_acct(); }),
              "TKVLetsEncrypt.LoadOrGenerateKey: Unable to load private key file");
    EXPECT_EQ(ReadFileText(mWork + "LE_Account_Cert_4096.pem"), content);
  }
  // The key is loaded before anything is signed, so no account request may have reached the CA.
  EXPECT_EQ(mCA->Count(AcmeStep::Account), 0);
}

TEST_F(LERequest, SecondRequestReusesTheAccount) {
  PlaceAccountKey(mWork);
  auto first = NewClient(mCA->BaseURL(), "reuse.test", false);
  RunRequest(*first);
  const std::string acct = ParseIni(Config())["LE"]["acct_id"];
  auto second = NewClient(mCA->BaseURL(), "reuse.test", false);
  int prompts = 0;
  // Counts the call and agrees in one expression: the incremented counter is above zero, so the
  // result is true.
  second->SetOnReceiveChallenge([&](const std::string&) { return ++prompts > 0; });
  RunRequest(*second);
  ASSERT_EQ(Violations(), "");
  EXPECT_EQ(mCA->AccountCount(), 1u);
  EXPECT_EQ(ParseIni(Config())["LE"]["acct_id"], acct);
  // The valid authorization made the second order ready at once; the user was still asked.
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(mCA->OrderCount(), 2u);
  // One fetch for both requests together: the second order relied on the authorization that the
  // first had made valid.
  EXPECT_EQ(mCA->ValidationFetches(), 1);
  EXPECT_TRUE(FileExists(mWork + "reuse_test.crt"));
}

TEST_F(LERequest, RefusedPromptEndsTheRequestAtOnce) {
  PlaceAccountKey(mWork);
  auto le = NewClient(mCA->BaseURL(), "refused.test", false);
  // Retries are allowed on purpose. If the refusal were handled as an unsuccessful poll, the order
  // count below would be above one.
  le->SetMaxRetries(3);
  le->SetOnReceiveChallenge([](const std::string&) { return false; });
  // The exception's type matters here as well as its text, so it is caught directly; another type
  // would escape the handler and fail the test.
  try {
    RunRequest(*le);
    ADD_FAILURE() << "nothing raised";
  } catch (const kv::EKVLECancelled& e) {
    EXPECT_STREQ(e.what(), "TKVLetsEncrypt.LE_aux_authz_v3: The request was cancelled");
  }
  EXPECT_EQ(mCA->Count(AcmeStep::Challenge), 0);
  EXPECT_EQ(mCA->Count(AcmeStep::Order), 1);
  EXPECT_EQ(mCA->Count(AcmeStep::Finalize), 0);
  EXPECT_TRUE(ListFolder(mChallenge).empty());  // the request's challenge files went with it
  ASSERT_EQ(Violations(), "");
}

// Each row injects one answer at one step and expects the exact message of a whole request by a
// new client. The method names in the messages are compared letter by letter, so New_Acctr and
// New_acct are two different expectations: the first for status 400, the second for 202.
TEST_F(LERequest, ErrorMessageForms) {
  struct Case {
    AcmeStep step;
    int status;
    std::string body;
    std::string message;  // "<body>" stands for the body
  } cases[] = {
      {AcmeStep::Nonce, 503, "down", "TKVLetsEncrypt.New_Nonce: Error code 503"},
      {AcmeStep::Nonce, 200, "", "TKVLetsEncrypt.New_Nonce: Error code 200"},
      {AcmeStep::Account, 400, R"({"type":"urn:ietf:params:acme:error:malformed"})",
       "TKVLetsEncrypt.New_Acctr: Error code 400: <body>"},
      {AcmeStep::Account, 202, "odd", "TKVLetsEncrypt.New_acct: Error code 202: <body>"},
      {AcmeStep::Account, 200, R"({"status":"deactivated"})",
       "TKVLetsEncrypt.New_acct: Status is not valid: <body>"},
      {AcmeStep::Account, 201, "not json", "Value 'status' not found"},
      {AcmeStep::Order, 403, R"({"detail":"no"})",
       "TKVLetsEncrypt.New_Order: Error code 403: <body>"},
      {AcmeStep::Authz, 404, "gone", "TKVLetsEncrypt.LE_aux_authz_v3: Error code 404: <body>"},
      {AcmeStep::Challenge, 400, "bad", "TKVLetsEncrypt.LE_aux_chall_v3: Error code 400: <body>"},
      {AcmeStep::Finalize, 400, R"({"type":"badCSR"})",
       "TKVLetsEncrypt.LE_aux_finalize: Error code 400: <body>"},
      {AcmeStep::Finalize, 200, R"({"status":"ready"})", "Value 'certificate' not found"},
      {AcmeStep::Certificate, 500, "oops",
       "TKVLetsEncrypt.LE_aux_certificate: Error code 500: <body>"},
  };
  PlaceAccountKey(mWork);
  for (const auto& c : cases) {
    mCA->InjectAnswer(c.step, c.status, c.body);
    auto le = NewClient(mCA->BaseURL(), "errors.test", false);
    // Puts the injected body into the expected text: status 202 with the body "odd" gives
    // "TKVLetsEncrypt.New_acct: Error code 202: odd". The body is used as a regex replacement
    // format, where "$" has a special meaning, so a new row with a "$" in its body would need
    // another way.
    std::string want = std::regex_replace(c.message, std::regex("<body>"), c.body);
    EXPECT_EQ(Message([&] { RunRequest(*le); }), want);
  }
  // A nonce failure after a POST appends that POST's body.
  auto le = NewClient(mCA->BaseURL(), "errors.test", false);
  le->New_acct();
  mCA->InjectAnswer(AcmeStep::Nonce, 500, "");
  EXPECT_EQ(Message([&] { le->New_order(); }),
            "TKVLetsEncrypt.New_Nonce: Error code 500: " + le->PostResponse());
  // Shows that the appended body really is the account's answer and not an empty string, with
  // which the comparison above would also hold.
  EXPECT_NE(le->PostResponse().find("\"status\":\"valid\""), std::string::npos);
}

TEST_F(LERequest, TransportFailureOfAnOrderIsAPoll) {
  PlaceAccountKey(mWork);
  auto le = NewClient(mCA->BaseURL(), "poll.test", false);
  le->New_acct();
  // A 200 instead of 201 counts as an unsuccessful poll, then the request goes on.
  mCA->InjectAnswer(AcmeStep::Order, 200, "{}", 2);
  le->New_order();
  // Four orders: the two answered with 200, then the two of a normal request, one that creates the
  // order and one that finds it ready after the validation.
  EXPECT_EQ(mCA->Count(AcmeStep::Order), 4);
  EXPECT_TRUE(FileExists(mWork + "poll_test.crt"));
  // A CA that is gone: the transport's own words and the URL, not the body of the last answer.
  ASSERT_FALSE(le->PostResponse().empty());
  // The CA is stopped only after a finished request, so that an old JSON answer is there to be
  // appended wrongly.
  mCA->Stop();
  const std::string msg = Message([&] { le->New_order(); });
  // Code 0 means that no HTTP status was received at all. The missing brace checked below proves
  // that the last answer's JSON is not part of the message.
  EXPECT_EQ(msg.rfind("TKVLetsEncrypt.New_Nonce: Error code 0: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("(URL: " + mCA->BaseURL() + "new-nonce)"), std::string::npos) << msg;
  EXPECT_EQ(msg.find('{'), std::string::npos) << msg;
}

TEST_F(LERequest, AbortAtTheStartSendsNothing) {
  auto le = NewClient(mCA->BaseURL(), "abort.test", false);
  // Aborting is not an error: RunRequest returns normally, before a key is generated, a request is
  // sent or an account is saved.
  le->SetOnCheckAborted([] { return true; });
  RunRequest(*le);
  EXPECT_TRUE(mCA->Requests().empty());
  EXPECT_FALSE(FileExists(mWork + "LE_Account_Cert_4096.pem"));
  EXPECT_EQ(ParseIni(Config())["LE"]["acct_id"], "");
}

TEST_F(LERequest, AbortInTheChallengePromptStopsBeforeTheNotices) {
  PlaceAccountKey(mWork);
  auto le = NewClient(mCA->BaseURL(), "abort.test", false);
  bool stop = false;
  // The callback reads stop by reference, so the prompt can switch the abort on in the middle of
  // the request. The prompt itself returns true, which keeps this apart from a refusal: a refusal
  // raises EKVLECancelled, an abort ends quietly.
  le->SetOnCheckAborted([&] { return stop; });
  le->SetOnReceiveChallenge([&](const std::string&) {
    stop = true;
    return true;
  });
  RunRequest(*le);  // returns without an error
  EXPECT_EQ(mCA->Count(AcmeStep::Challenge), 0);
  EXPECT_EQ(mCA->Count(AcmeStep::Order), 1);
  EXPECT_EQ(mCA->Count(AcmeStep::Finalize), 0);
  EXPECT_FALSE(FileExists(mWork + "abort_test.crt"));
  EXPECT_TRUE(ListFolder(mChallenge).empty());  // the challenge files go when the request ends
}

TEST_F(LERequest, ChainsOfOneTwoAndFour) {
  PlaceAccountKey(mWork);
  // All three rounds write to the same folder and names, so the files of one round must be
  // replaced by the next. The expected rest is empty for a length of one, one certificate for two,
  // and three certificates for four.
  for (const int length : {1, 2, 4}) {
    mCA->SetChainLength(length);
    auto le = NewClient(mCA->BaseURL(), "chain.test", false, true);
    RunRequest(*le);
    ASSERT_EQ(Violations(), "");
    const std::string sent = mCA->LastIssuedChain();
    const auto chain = PemBlocks(sent);
    ASSERT_EQ(chain.size(), static_cast<size_t>(length));
    std::string rest;
    for (size_t i = 1; i < chain.size(); ++i) rest += chain[i];
    EXPECT_EQ(ReadFileText(mWork + "chain_test.crt"), chain[0]) << length;
    // Every certificate after the first, in the CA's order; nothing for a chain of one.
    EXPECT_EQ(ReadFileText(mWork + "LE.crt"), rest) << length;
    EXPECT_EQ(ReadFileText(mWork + "root.pem"), rest) << length;
    EXPECT_EQ(ReadFileText(mWork + "chain_test-fullchain.pem"), sent) << length;
    // The pointer is dereferenced below. It is set after a successful request and stays null after
    // a failed one, which the renewal test checks.
    ASSERT_NE(le->ResultFiles(), nullptr);
    EXPECT_EQ(le->ResultFiles()->FullChain, mWork + "chain_test-fullchain.pem");
    EXPECT_TRUE(KeyMatchesCert(ReadFileText(mWork + "chain_test_private.pem"), chain[0]));
  }
}

// A first request creates seven result files, whose bytes and folder listing are kept as the
// reference. Seven failures follow, at the finalize step or in the downloaded chain, and after
// each one the files must be unchanged, so a certificate never stands beside another request's
// key.
TEST_F(LERequest, AFailedRenewalKeepsTheWorkingPair) {
  PlaceAccountKey(mWork);
  auto first = NewClient(mCA->BaseURL(), "keep.test", false, true);
  RunRequest(*first);
  ASSERT_EQ(Violations(), "");
  const std::vector<std::string> results = {"keep_test.crt", "keep_test_private.pem",
                                            "LE.crt",        "keep_test-fullchain.pem",
                                            "cert.pem",      "root.pem",
                                            "key.pem"};
  std::map<std::string, std::string> before;
  for (const auto& f : results) before[f] = ReadFileText(mWork + f);
  // The reference itself has to be a matching pair, otherwise finding it unchanged would prove
  // nothing.
  ASSERT_TRUE(KeyMatchesCert(before["keep_test_private.pem"], before["keep_test.crt"]));
  const auto filesBefore = ListFolder(mWork);

  // The injection is a function because some cases replace an answer while others append to the
  // chain. The message is compared as a prefix, since the refused finalize goes on with the CA's
  // own body.
  struct Case {
    std::string what;
    std::function<void()> inject;
    std::string message;  // the start of the message
  } cases[] = {
      {"finalize refused",
       [&] { mCA->InjectProblem(AcmeStep::Finalize, 403, "unauthorized", "no way"); },
       "TKVLetsEncrypt.LE_aux_finalize: Error code 403: "},
      {"download failing", [&] { mCA->InjectAnswer(AcmeStep::Certificate, 500, "oops"); },
       "TKVLetsEncrypt.LE_aux_certificate: Error code 500: oops"},
      {"a maintenance page",
       [&] { mCA->InjectAnswer(AcmeStep::Certificate, 200, "<html>maintenance</html>"); },
       "TKVLetsEncrypt.LE_aux_certificate: The certificate answer holds no PEM certificate"},
      {"a JSON error",
       [&] { mCA->InjectAnswer(AcmeStep::Certificate, 200, R"({"type":"serverInternal"})"); },
       "TKVLetsEncrypt.LE_aux_certificate: The certificate answer holds no PEM certificate"},
      {"a certificate of another key",
       [&] { mCA->InjectAnswer(AcmeStep::Certificate, 200, mCA->RootPEM()); },
       "TKVLetsEncrypt.LE_aux_certificate: The issued certificate does not belong to the new "
       "certificate key"},
      {"a chain that does not parse",
       [&] {
         // The CA's chain has two certificates here, so the appended block is the third, the
         // number the message names. This block has both its marker lines but no readable
         // certificate inside; the next case lacks the END line and is reported as incomplete
         // instead.
         mCA->SetChainSuffix("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
       },
       "TKVLetsEncrypt.LE_aux_certificate: Certificate 3 of the certificate answer cannot be read"},
      {"a chain cut short", [&] { mCA->SetChainSuffix("-----BEGIN CERTIFICATE-----\nMIIB\n"); },
       "TKVLetsEncrypt.LE_aux_certificate: Certificate 3 of the certificate answer is incomplete"},
  };
  for (const auto& c : cases) {
    c.inject();
    auto le = NewClient(mCA->BaseURL(), "keep.test", false, true);
    const std::string msg = Message([&] { RunRequest(*le); });
    // Takes the suffix away before the checks, so that it reaches none of the following cases.
    mCA->SetChainSuffix("");
    EXPECT_EQ(msg.rfind(c.message, 0), 0u) << c.what << ": " << msg;
    EXPECT_EQ(le->ResultFiles(), nullptr) << c.what;
    // The client is destroyed before the folder is compared, so the listing shows what remains
    // after its destructor too.
    le.reset();
    for (const auto& f : results)
      EXPECT_EQ(ReadFileText(mWork + f), before[f]) << c.what << " " << f;
    // No temporary key or copy is left behind.
    EXPECT_EQ(ListFolder(mWork), filesBefore) << c.what;
  }
  // All cases but the first get past finalize and ask for the certificate, which makes at least
  // six downloads.
  EXPECT_GE(mCA->Count(AcmeStep::Certificate), 6);
}

TEST_F(LERequest, JwkOfAnyRSAKeyHoldsMinimalBigEndianNumbers) {
  // A 2044-bit modulus (an odd number of hex digits) and the exponent 17, as keys made
  // elsewhere may have.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  // 2044 bits are 255 full bytes and 4 bits more, so the modulus has 511 hex digits. A conversion
  // that goes through hex text and expects pairs of digits would go wrong on it.
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2044), 1);
  BIGNUM* e17 = BN_new();
  BN_set_word(e17, 17);
  // The set1 form copies the number, so e17 still belongs to the test and is freed below.
  ASSERT_EQ(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e17), 1);
  ASSERT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
  BN_free(e17);
  EVP_PKEY_CTX_free(ctx);
  fs::create_directories(mWork);
  {
    FILE* f = std::fopen((mWork + "LE_Account_Cert_4096.pem").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Without a cipher the key is written unencrypted, so it can be loaded with no passphrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
  // The numbers' bytes as BN_bn2bin gives them, in base64url.
  const auto number = [&](const char* name) {
    // Starting from null makes EVP_PKEY_get_bn_param allocate the number, which then has to be
    // freed here. BN_num_bytes counts without leading zero bytes, which is the minimal form a JWK
    // needs.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return B64UrlEncode(bytes);
  };
  const std::string n = number("n"), e = number("e");
  EVP_PKEY_free(key);
  // 17 is the single byte 00010001. Split into sixes and filled with zeros it is 000100 and
  // 010000, that is 4 and 16, the letters E and Q.
  EXPECT_EQ(e, "EQ");

  auto le = NewClient(mCA->BaseURL(), "odd.test", false);
  le->New_acct();
  ASSERT_EQ(Violations(), "");
  json header;
  for (const auto& r : mCA->Requests())
    if (r.step == AcmeStep::Account) header = json::parse(r.protectedHeader);
  EXPECT_EQ(header["jwk"]["n"], n);
  EXPECT_EQ(header["jwk"]["e"], e);
  // The thumbprint the challenge files end with is that of the same JWK.
  const std::string canonical = "{\"e\":\"" + e + "\",\"kty\":\"RSA\",\"n\":\"" + n + "\"}";
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);
  // The digest is recomputed from the canonical text, so the client's thumbprint is checked
  // independently of its own JWK code.
  EXPECT_EQ(le->AcctThumb(), B64UrlEncode(std::string(reinterpret_cast<char*>(digest), 32)));
  // And a whole order signed with that key goes through.
  le->New_order();
  ASSERT_EQ(Violations(), "");
  EXPECT_TRUE(FileExists(mWork + "odd_test.crt"));
}

TEST_F(LERequest, AsynchronousFinalizeIsPolledAtTheOrder) {
  PlaceAccountKey(mWork);
  // How many times the order has to be polled, and the Retry-After value sent along: none, a
  // number of seconds, or an HTTP date, here one long past. In each case the number of polls must
  // come out exactly.
  struct Case {
    int polls;
    std::string retryAfter;
  } cases[] = {{3, ""}, {2, "0"}, {1, "Thu, 01 Jan 1970 00:00:00 GMT"}};
  for (const auto& c : cases) {
    // The CA's counters run on over the whole test, so each round is measured as a difference.
    const int before = mCA->Count(AcmeStep::OrderPoll);
    mCA->SetAsyncFinalize(true, c.polls, false, c.retryAfter);
    auto le = NewClient(mCA->BaseURL(), "async.test", false);
    RunRequest(*le);
    ASSERT_EQ(Violations(), "");
    EXPECT_EQ(mCA->Count(AcmeStep::OrderPoll) - before, c.polls);
    EXPECT_EQ(ReadFileText(mWork + "async_test.crt"), PemBlocks(mCA->LastIssuedChain())[0]);
    EXPECT_EQ(ParseIni(Config())["ORDER"]["certificate"], le->Certificate());
    EXPECT_FALSE(le->Certificate().empty());
  }
}

TEST_F(LERequest, AsynchronousFinalizeThatFailsReportsTheReason) {
  PlaceAccountKey(mWork);
  mCA->SetAsyncFinalize(true, 1, true);
  auto le = NewClient(mCA->BaseURL(), "async.test", false);
  EXPECT_EQ(Message([&] { RunRequest(*le); }),
            "TKVLetsEncrypt.LE_aux_finalize: The order is invalid: Error finalizing order: "
            "issuance failed");
  EXPECT_FALSE(FileExists(mWork + "async_test.crt"));

  // An order that stays "processing" ends within the retries.
  mCA->SetAsyncFinalize(true, 1000);
  auto slow = NewClient(mCA->BaseURL(), "slow.test", false);
  // The CA would need 1000 polls and the client may make only a few, so the retry limit is what
  // ends the request.
  slow->SetMaxRetries(2);
  EXPECT_EQ(Message([&] { RunRequest(*slow); }),
            "TKVLetsEncrypt.LE_aux_finalize: The certificate was not issued within specified "
            "timeout");
}

TEST_F(LERequest, UnsafeChallengeTokensNameNoFile) {
  PlaceAccountKey(mWork);
  // Each of these tokens has a character outside the base64url alphabet: a slash, a dot, a space
  // or bytes beyond ASCII. Since the token becomes a file name, it has to be refused before
  // anything is written.
  for (const std::string& token :
       std::vector<std::string>{"../../escaped", "a/b", "dot.dot", "sp ace", "\xc3\xa9t\xc3\xa9"}) {
    mCA->SetTokenOverride(token);
    // The byte lengths 13, 3, 7, 6 and 5 all differ, so each token gets a domain of its own. A new
    // token of an equal length would share a domain with an earlier one.
    auto le =
        NewClient(mCA->BaseURL(), std::string("t") + std::to_string(token.size()) + ".test", false);
    bool prompted = false;
    // The assignment's value is the return value, so the callback notes the call and agrees at
    // once.
    le->SetOnReceiveChallenge([&](const std::string&) { return prompted = true; });
    const std::string msg = Message([&] { RunRequest(*le); });
    EXPECT_EQ(msg.rfind("TKVLetsEncrypt.LE_aux_authz_v3: The challenge token is not a base64url "
                        "text: \"",
                        0),
              0u)
        << msg;
    EXPECT_FALSE(prompted);
    EXPECT_TRUE(ListFolder(mChallenge).empty()) << token;
    // The first token climbs two folders, so the file is looked for both in the temporary folder
    // and higher up.
    EXPECT_FALSE(FileExists(mTemp->Path() + "escaped"));
    EXPECT_FALSE(FileExists(fs::path(mTemp->Path()).parent_path().parent_path() / "escaped"));
    EXPECT_EQ(ParseIni(Config()).count("CHALL"), 0u);
  }
  // An empty token is refused the same way.
  mCA->SetTokenOverride("");
  mCA->InjectAnswer(
      AcmeStep::Authz, 200,
      R"({"status":"pending","challenges":[{"type":"http-01","url":"u","token":""}]})");
  auto le = NewClient(mCA->BaseURL(), "empty.test", false);
  EXPECT_EQ(Message([&] { RunRequest(*le); }),
            "TKVLetsEncrypt.LE_aux_authz_v3: The challenge token is not a base64url text: \"\"");
}

TEST_F(LERequest, DomainWithAPathDelimiterIsRefusedFirst) {
  // The domain becomes part of file names, so both kinds of slash are refused, whatever the
  // platform's own delimiter is.
  for (const std::string& domain :
       std::vector<std::string>{"../up.test", "a/b.test", "c:\\d.test"}) {
    auto le = NewClient(mCA->BaseURL(), domain, false);
    EXPECT_EQ(Message([&] { RunRequest(*le); }),
              "TKVLetsEncrypt.New_acct: The domain name must not contain a path delimiter: \"" +
                  domain + "\"");
  }
  EXPECT_TRUE(mCA->Requests().empty());
  // Only the configuration file written by the setters exists. The refusal comes before the
  // account key is generated and before any request is sent.
  EXPECT_EQ(ListFolder(mWork), std::vector<std::string>{"LE_Config.ini"});
}

TEST_F(LERequest, AuthorizationWithoutHttp01WritesNoFile) {
  PlaceAccountKey(mWork);
  mCA->InjectAnswer(
      AcmeStep::Authz, 200,
      R"({"status":"pending","challenges":[{"type":"dns-01","url":"u","token":"t"}]})");
  auto le = NewClient(mCA->BaseURL(), "nohttp.test", false);
  le->SetMaxRetries(1);
  // The starting text tells a prompt that was never called from one called with no names. The
  // second is expected here: with no http-01 challenge there is no file to announce, but the user
  // is still asked.
  std::string prompt = "(not called)";
  le->SetOnReceiveChallenge([&](const std::string& names) {
    prompt = names;
    return true;
  });
  EXPECT_EQ(Message([&] { RunRequest(*le); }),
            "TKVLetsEncrypt.New_Order: Could not finalize certificate challenge within specified "
            "timeout");
  EXPECT_EQ(prompt, "");
  EXPECT_TRUE(ListFolder(mChallenge).empty());
}

TEST_F(LERequest, BadNonceIsRetriedTwentyTimes) {
  PlaceAccountKey(mWork);
  mCA->RejectNextNonces(20);
  auto le = NewClient(mCA->BaseURL(), "nonce.test", false);
  RunRequest(*le);
  EXPECT_TRUE(FileExists(mWork + "nonce_test.crt"));
  // Twenty refused attempts and the one that succeeds.
  EXPECT_EQ(mCA->Count(AcmeStep::Account), 21);

  mCA->RejectNextNonces(21);
  auto again = NewClient(mCA->BaseURL(), "nonce.test", false);
  const std::string msg = Message([&] { again->New_acct(); });
  EXPECT_EQ(msg.rfind("TKVLetsEncrypt.New_Acctr: Error code 400: {", 0), 0u) << msg;
  EXPECT_NE(msg.find("urn:ietf:params:acme:error:badNonce"), std::string::npos);
  // The second client makes the first attempt and twenty retries, all 21 refused, and then gives
  // up with the CA's answer. Together with the 21 before that makes 42.
  EXPECT_EQ(mCA->Count(AcmeStep::Account), 42);
  ASSERT_EQ(Violations(), "");
}

TEST_F(LERequest, UnwritableLogDoesNotStopTheRequest) {
  PlaceAccountKey(mWork);
  // A folder at that path makes opening the log for writing fail, while the rest of the working
  // folder stays writable.
  fs::create_directories(mWork + "LE.log");  // a folder where the log file should be
  auto le = NewClient(mCA->BaseURL(), "log.test", false, false, true);
  RunRequest(*le);
  EXPECT_TRUE(FileExists(mWork + "log_test.crt"));
}

// ---- Directory mode --------------------------------------------------------------------------

TEST_F(LERequest, DirectoryModeWholeRequest) {
  PlaceAccountKey(mWork);
  mCA->SetAsyncFinalize(true, 1);
  auto le = NewClient(mCA->DirectoryURL(), "dir.example.test", true, true);
  le->SetOnReceiveChallenge([](const std::string&) { return true; });
  RunRequest(*le);
  ASSERT_EQ(Violations(), "");
  EXPECT_EQ(mCA->Count(AcmeStep::Directory), 1);
  EXPECT_EQ(mCA->Count(AcmeStep::Order), 1);  // later passes poll the order itself
  // One poll at least to see the order ready after the validation, and one more to wait for the
  // asynchronous issue.
  EXPECT_GE(mCA->Count(AcmeStep::OrderPoll), 2);
  auto ini = ParseIni(Config());
  EXPECT_EQ(ini["LE"]["url"], mCA->DirectoryURL());
  EXPECT_TRUE(
      std::regex_match(ini["LE"]["acct_id"], std::regex(mCA->Origin() + "/my-account/[0-9]+")))
      << ini["LE"]["acct_id"];
  const auto chain = PemBlocks(mCA->LastIssuedChain());
  EXPECT_EQ(ReadFileText(mWork + "dir_example_test.crt"), chain[0]);
  EXPECT_EQ(ReadFileText(mWork + "root.pem"), chain[1]);
  for (const auto& r : mCA->Requests()) {
    if (r.step == AcmeStep::Order || r.step == AcmeStep::OrderPoll) {
      // In directory mode the saved identifier is itself the account URL, so it must appear
      // unchanged as the kid, with no prefix put before it.
      EXPECT_NE(r.protectedHeader.find("\"kid\":\"" + ini["LE"]["acct_id"] + "\""),
                std::string::npos);
    }
  }

  // A second request from the same folder finds the same account; its order reuses the valid
  // authorizations, so there is nothing to copy and no notice to send.
  const int notices = mCA->Count(AcmeStep::Challenge);
  auto again = NewClient(mCA->DirectoryURL(), "dir.example.test", true);
  bool prompted = false;
  again->SetOnReceiveChallenge([&](const std::string&) { return prompted = true; });
  RunRequest(*again);
  ASSERT_EQ(Violations(), "");
  EXPECT_EQ(again->AcctId(), ini["LE"]["acct_id"]);
  EXPECT_EQ(mCA->AccountCount(), 1u);
  // Differs from a base URL, where a second request with a valid authorization still prompts once.
  EXPECT_FALSE(prompted);
  EXPECT_EQ(mCA->Count(AcmeStep::Challenge), notices);
  EXPECT_EQ(ReadFileText(mWork + "dir_example_test.crt"), PemBlocks(mCA->LastIssuedChain())[0]);
}

TEST_F(LERequest, DirectoryModeBadNonceRetry) {
  PlaceAccountKey(mWork);
  mCA->RejectNextNonces(2);
  auto le = NewClient(mCA->DirectoryURL(), "dnonce.test", false);
  RunRequest(*le);
  EXPECT_TRUE(FileExists(mWork + "dnonce_test.crt"));
  // A refused nonce repeats the POST but does not read the directory again.
  EXPECT_EQ(mCA->Count(AcmeStep::Directory), 1);
}

TEST_F(LERequest, DirectoryModeReportsTheFailedValidation) {
  PlaceAccountKey(mWork);
  // The order and the notice still go through; it is the CA's own fetch of the file that finds no
  // listener, and its reason must reach the message.
  mWeb->Stop();  // the challenge files are not served
  auto le = NewClient(mCA->DirectoryURL(), "unserved.test", false);
  const std::string msg = Message([&] { RunRequest(*le); });
  EXPECT_EQ(msg,
            "TKVLetsEncrypt.New_Order: The order is invalid: 127.0.0.1: Fetching "
            "http://unserved.test/.well-known/acme-challenge/" +
                le->ResponseChallenges().Names(0) + ": Connection refused");
  // An invalid order must end the request before a CSR is sent.
  EXPECT_EQ(mCA->Count(AcmeStep::Finalize), 0);
}

TEST_F(LERequest, DirectoryThatIsNotOneIsRefused) {
  const std::string o = "https://127.0.0.1:1";
  // The bodies go from no JSON at all, through JSON that is not an object, to objects with a
  // missing, a non-https or a non-text URL. A number in place of the URL is reported just like a
  // missing one.
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"<html>not json</html>", "The answer of \"<dir>\" is not an ACME directory"},
      {"[1,2]", "The answer of \"<dir>\" is not an ACME directory"},
      {R"({"newNonce":"https://x/n","newAccount":"https://x/a"})",
       "The ACME directory has no \"newOrder\" URL"},
      {R"({"newNonce":"http://x/n","newAccount":"https://x/a","newOrder":"https://x/o"})",
       "The ACME directory's \"newNonce\" URL is not https: \"http://x/n\""},
      {R"({"newNonce":"https://x/n","newAccount":7,"newOrder":"https://x/o"})",
       "The ACME directory has no \"newAccount\" URL"},
  };
  for (const auto& c : cases) {
    mCA->SetDirectoryBody(c.body);
    auto le = NewClient(mCA->DirectoryURL(), "d.test", false);
    EXPECT_EQ(Message([&] { le->New_acct(); }),
              "TKVLetsEncrypt.ReadDirectory: " +
                  std::regex_replace(c.message, std::regex("<dir>"), mCA->DirectoryURL()));
  }
  mCA->SetDirectoryBody("");
  mCA->InjectAnswer(AcmeStep::Directory, 404, "no directory here");
  auto le = NewClient(mCA->DirectoryURL(), "d.test", false);
  EXPECT_EQ(Message([&] { le->New_acct(); }),
            "TKVLetsEncrypt.ReadDirectory: Error code 404: no directory here");
  auto plain = NewClient("http://127.0.0.1:1/dir", "d.test", false);
  // The scheme is checked before connecting: the message speaks of https and not of a failed
  // connection.
  EXPECT_EQ(Message([&] { plain->New_acct(); }),
            "TKVLetsEncrypt.ReadDirectory: ACME directory URL is not https: "
            "\"http://127.0.0.1:1/dir\"");
  EXPECT_EQ(mCA->Count(AcmeStep::Account), 0);
}
