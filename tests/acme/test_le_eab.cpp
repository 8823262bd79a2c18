// External account binding: reading the HMAC key, the binding's JWS checked by a computation of
// its own, a CA that requires a binding, its refusals, and the secret kept out of every file.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "AcmeTestSupport.h"
#include "KVLEAccountBinding.h"
#include "KVLEClasses.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace kvtest;

namespace {

// Tests how a typed EAB key text becomes HMAC key bytes and how the client signs a binding with it
// for a new account. Two tests call the decoder directly; the others run New_acct against the
// fixture's CA and compare the thrown message, the requests the CA recorded and the files left in
// the working folder. RequireBinding has to come before New_acct, because it replaces the
// directory the client reads. The decoder below is the tests' own, so the signature check does not
// lean on the code it checks.
bool B64UrlDecode(std::string text, std::string& out) {
  // Maps the URL alphabet to the one EVP_DecodeBlock reads. The standard "+", "/" and "=" are
  // refused, so a JWS part sent in padded or standard base64 fails the test instead of decoding by
  // luck.
  for (char& c : text) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return false;
  }
  while (text.size() % 4 != 0) text += '=';
  std::string bytes(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here: "YQ" is padded to
  // "YQ==", n is 3, pad is 2, and one byte, "a", remains.
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  bytes.resize(static_cast<size_t>(n) - pad);
  out = bytes;
  return true;
}

// 32 bytes that spell "+" and "/" in standard base64 (and "-", "_" in base64url).
const std::string kKeyBytes = [] {
  // The cast keeps the low eight bits, so the bytes run F0, F7, FE, 05 and on. The first three
  // encode to "8Pf-"; a key of plain letters would not tell the two alphabets apart.
  std::string k;
  for (int i = 0; i < 32; ++i) k += static_cast<char>(0xF0 + i * 7);
  return k;
}();
// Needs kKeyBytes to be built already, which its place further up in the same file ensures. 32
// bytes make 43 characters without padding, so one "=" completes the last group.
const std::string kKeyText = B64UrlEncode(kKeyBytes);

class LEExternalAccount : public AcmeFixture {
 protected:
  // The test CA's directory, saying that new accounts need a binding.
  void RequireBinding() {
    // The directory names the CA's own origin, so later requests still reach it. The newAccount
    // path must stay the same as in AccountURL, which the binding's "url" is compared with.
    const std::string o = mCA->Origin();
    mCA->SetDirectoryBody(json({{"newNonce", o + "/dir-api/nonce-plz"},
                                {"newAccount", o + "/dir-api/sign-me-up"},
                                {"newOrder", o + "/dir-api/order-plz"},
                                {"meta", {{"externalAccountRequired", true}}}})
                              .dump());
  }
  std::string AccountURL() const { return mCA->Origin() + "/dir-api/sign-me-up"; }

  std::vector<AcmeRequestRecord> AccountRequests() const {
    std::vector<AcmeRequestRecord> out;
    for (const auto& r : mCA->Requests())
      if (r.step == AcmeStep::Account) out.push_back(r);
    return out;
  }
};

}  // namespace

TEST(EABHMACKey, AcceptsBase64UrlWithPaddingAndBlanksAround) {
  // FB FF splits into the six-bit values 62, 63 and 60, that is "-", "_" and "8": both characters
  // that differ between the alphabets, in one short key.
  const std::string withPadding = B64UrlEncode(std::string("\xfb\xff", 2)) + "=";  // "-_8="
  ASSERT_EQ(withPadding, "-_8=");
  struct Case {
    std::string text, bytes;
  } cases[] = {
      {kKeyText, kKeyBytes},
      {"  " + kKeyText + "=\r\n", kKeyBytes},
      {withPadding, std::string("\xfb\xff", 2)},
      {"+/8=", std::string("\xfb\xff", 2)},  // standard base64 reads the same
      {"+/8", std::string("\xfb\xff", 2)},
      {"YQ==", "a"},
      {"YQ", "a"},
      {"YWJj", "abc"},
  };
  for (const Case& c : cases) {
    std::string key, problem;
    EXPECT_TRUE(kv::DecodeEABHMACKey(c.text, key, problem)) << c.text << ": " << problem;
    EXPECT_EQ(key, c.bytes) << c.text;
  }
}

TEST(EABHMACKey, RefusesAMalformedKeyWithoutQuotingIt) {
  const std::string alphabet =
      "The EAB HMAC key is not a base64url text: it may hold only the letters A-Z and a-z, the "
      "digits 0-9, \"-\" and \"_\" (or \"+\" and \"/\" of standard base64), and \"=\" at its end. "
      "Copy it again from the CA's account page.";
  // Four characters carry three bytes, so a remainder of one, as in "a" or "abcde", holds six bits
  // and cannot fill a byte. Padding has to complete the last group exactly: "abcd=" has one too
  // many, "ab===" three where two fit.
  const std::string length =
      "The EAB HMAC key is not a base64url text: its length does not fit. Copy it again, whole, "
      "from the CA's account page.";
  const std::string mixed =
      "The EAB HMAC key is not a base64url text: it mixes \"-\" and \"_\" with the \"+\" and \"/\" "
      "of standard base64. Copy it again from the CA's account page.";
  const std::string empty = "The EAB HMAC key is empty.";
  struct Case {
    std::string text, problem;
  } cases[] = {
      {"", empty},
      {"  \t ", empty},
      {"==", empty},
      {"abc$defg", alphabet},
      {"abcd efgh", alphabet},  // a blank inside
      {"abcd\x01", alphabet},
      {"abcd%3D", alphabet},  // URL-escaped padding
      {"abcdé", alphabet},
      {"ab=cd", alphabet},  // "=" inside
      {"a", length},
      {"abcde", length},
      {"abcd=", length},  // padding where none is missing
      {"ab===", length},
      {"a-b+", mixed},
  };
  for (const Case& c : cases) {
    // The key starts with text in it, so the last check shows that a refusal clears the output and
    // no caller goes on with an old key.
    std::string key = "left over", problem;
    EXPECT_FALSE(kv::DecodeEABHMACKey(c.text, key, problem)) << c.text;
    EXPECT_EQ(problem, c.problem) << c.text;
    EXPECT_TRUE(key.empty()) << c.text;
  }
}

TEST_F(LEExternalAccount, AMalformedHMACKeyIsRefusedBeforeAnythingIsSent) {
  RequireBinding();
  for (const std::string key : {"not base64url!", "abcde", " = "}) {
    auto le = NewClient(mCA->DirectoryURL(), "eab.test", false, false, true);
    le->SetEABKeyId("kid-7");
    le->SetEABHMACKey(key);
    const std::string msg = Message([&] { le->New_acct(); });
    EXPECT_EQ(msg.rfind("TKVLetsEncrypt.New_acct: The EAB HMAC key ", 0), 0u) << msg;
    EXPECT_EQ(msg.find(key), std::string::npos) << msg;
  }
  EXPECT_TRUE(mCA->Requests().empty());
  EXPECT_FALSE(FileExists(mWork + "LE_Account_Cert_4096.pem"));
}

TEST_F(LEExternalAccount, TheBindingIsAnHS256JWSOverTheOuterJWK) {
  RequireBinding();
  auto le = NewClient(mCA->DirectoryURL(), "eab.test", false, false, true);
  // The blanks around the key id must be gone both in the signed header and in the saved
  // configuration, which are compared with "kid-7" further down.
  le->SetEABKeyId(" kid-7 ");
  le->SetEABHMACKey(kKeyText);
  le->New_acct();
  ASSERT_EQ(Violations(), "");
  const auto accounts = AccountRequests();
  ASSERT_EQ(accounts.size(), 1u);
  const json payload = json::parse(accounts[0].payload);
  const json outer = json::parse(accounts[0].protectedHeader);
  ASSERT_TRUE(payload.contains("externalAccountBinding")) << accounts[0].payload;
  EXPECT_EQ(payload["termsOfServiceAgreed"], true);
  const json eab = payload["externalAccountBinding"];
  ASSERT_TRUE(eab.is_object());
  ASSERT_EQ(eab.size(), 3u) << eab.dump();
  const std::string p64 = eab.at("protected"), l64 = eab.at("payload"), s64 = eab.at("signature");

  // The protected header: exactly these members, in this order.
  std::string header, jwk, mac;
  ASSERT_TRUE(B64UrlDecode(p64, header));
  // Compared as text, not as parsed JSON, so that the order of the members and the absence of
  // blanks are checked too.
  EXPECT_EQ(header, R"({"alg":"HS256","kid":"kid-7","url":")" + AccountURL() + "\"}");
  // The payload: the outer header's JWK, byte for byte as it stands there.
  ASSERT_TRUE(B64UrlDecode(l64, jwk));
  // Equal parsed values would still allow other spacing or order, hence the search in the raw
  // header below. Its closing comma asks that another member follows the JWK.
  EXPECT_EQ(json::parse(jwk), outer.at("jwk"));
  EXPECT_NE(accounts[0].protectedHeader.find("\"jwk\":" + jwk + ","), std::string::npos)
      << accounts[0].protectedHeader << "\n"
      << jwk;
  // The signature: HMAC-SHA256 of "<protected>.<payload>" under the decoded key.
  ASSERT_TRUE(B64UrlDecode(s64, mac));
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int expectedLength = 0;
  // A JWS signs the encoded texts joined by a dot, not the decoded bytes.
  const std::string input = p64 + "." + l64;
  ASSERT_NE(HMAC(EVP_sha256(), kKeyBytes.data(), static_cast<int>(kKeyBytes.size()),
                 reinterpret_cast<const unsigned char*>(input.data()), input.size(), expected,
                 &expectedLength),
            nullptr);
  ASSERT_EQ(expectedLength, 32u);
  EXPECT_EQ(mac, std::string(reinterpret_cast<const char*>(expected), expectedLength));

  // The key id is saved, the HMAC key in no form anywhere in the working folder.
  EXPECT_EQ(ParseIni(Config())["LE"]["eab_kid"], "kid-7");
  EXPECT_EQ(kv::TKVLetsEncrypt::ReadUIEABKeyId(mWork), "kid-7");
  // The key could also have been written in standard base64, so that spelling is searched for
  // beside the typed text and the raw bytes.
  std::string standard = kKeyText;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // Without a log the search below would pass without having looked at one.
  ASSERT_TRUE(FileExists(mWork + "LE.log"));
  for (const auto& entry : fs::recursive_directory_iterator(mWork)) {
    const std::string text = ReadFileText(entry.path().string());
    for (const std::string& form : {kKeyText, standard, kKeyBytes})
      EXPECT_EQ(text.find(form), std::string::npos) << entry.path();
  }
}

TEST_F(LEExternalAccount, WithoutABindingARequiredOneEndsBeforeTheAccountRequest) {
  RequireBinding();
  auto le = NewClient(mCA->DirectoryURL(), "eab.test", false);
  le->SetEABKeyId("kid-7");  // a key id alone makes no binding
  EXPECT_EQ(Message([&] { le->New_acct(); }),
            "TKVLetsEncrypt.New_acct: The certificate authority requires an external account "
            "binding (EAB) for a new account: enter the EAB key id and the EAB HMAC key that it "
            "gives you. Both are on the CA's account dashboard, on its ACME (or API) settings "
            "page.");
  // The directory alone tells that a binding is needed, so the client stops before it spends a
  // nonce.
  EXPECT_EQ(mCA->Count(AcmeStep::Account), 0);
  EXPECT_EQ(mCA->Count(AcmeStep::Nonce), 0);
  EXPECT_FALSE(FileExists(mWork + "LE_Account_Cert_4096.pem"));
}

TEST_F(LEExternalAccount, AnAccountKeyOfThisFolderIsLookedUpInstead) {
  // The account is made with a binding; later requests of the folder have none (a renewal).
  RequireBinding();
  PlaceAccountKey(mWork);
  {
    auto le = NewClient(mCA->DirectoryURL(), "eab.test", false);
    le->SetEABKeyId("kid-7");
    le->SetEABHMACKey(kKeyText);
    le->New_acct();
  }
  auto le = NewClient(mCA->DirectoryURL(), "eab.test", false);
  le->New_acct();
  le->New_order();
  ASSERT_EQ(Violations(), "");
  const auto accounts = AccountRequests();
  ASSERT_EQ(accounts.size(), 2u);
  // onlyReturnExisting asks the CA to look the key up and not to create an account, so a renewal
  // does without the HMAC key, which is not stored. Status 200 and a count that stays at one
  // confirm it.
  EXPECT_EQ(accounts[1].payload, R"({"onlyReturnExisting":true})");
  EXPECT_EQ(accounts[1].status, 200);
  EXPECT_EQ(mCA->AccountCount(), 1u);
  EXPECT_TRUE(FileExists(mWork + "eab_test.crt"));

  // A CA that knows no account for the key: the binding is what a new one needs.
  mCA->ForgetAccounts();
  auto lost = NewClient(mCA->DirectoryURL(), "eab.test", false);
  EXPECT_EQ(Message([&] { lost->New_acct(); }),
            "TKVLetsEncrypt.New_acct: The certificate authority requires an external account "
            "binding (EAB) for a new account: enter the EAB key id and the EAB HMAC key that it "
            "gives you. Both are on the CA's account dashboard, on its ACME (or API) settings "
            "page. The CA says: no account for this key");
  EXPECT_EQ(mCA->AccountCount(), 0u);
}

TEST_F(LEExternalAccount, TheCAsRefusalOfTheAccountIsShownAsItsOwnText) {
  PlaceAccountKey(mWork);
  const std::string required =
      "TKVLetsEncrypt.New_acct: The certificate authority requires an external account binding "
      "(EAB) for a new account: enter the EAB key id and the EAB HMAC key that it gives you. Both "
      "are on the CA's account dashboard, on its ACME (or API) settings page. The CA says: ";
  // The same answer reads differently by context: "unauthorized" points to the EAB keys when a
  // binding was sent and to the account request when none was. "externalAccountRequired" gives the
  // same text either way.
  struct Case {
    const char* type;
    bool binding;
    std::string message;
  } cases[] = {
      {"externalAccountRequired", false, required + "bind it"},
      {"externalAccountRequired", true, required + "bind it"},
      {"unauthorized", true,
       "TKVLetsEncrypt.New_acct: The certificate authority refused the external account binding: "
       "check the EAB key id and the EAB HMAC key on the CA's account dashboard. The CA says: "
       "bind it"},
      {"unauthorized", false,
       "TKVLetsEncrypt.New_acct: The certificate authority refused the account request. The CA "
       "says: bind it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.binding ? " with a binding" : ""));
    // The directory does not say it: the CA's answer does.
    mCA->InjectProblem(AcmeStep::Account, 403, c.type, "bind\nit");
    auto le = NewClient(mCA->DirectoryURL(), "eab.test", false);
    if (c.binding) {
      le->SetEABKeyId("kid-7");
      le->SetEABHMACKey(kKeyText);
    }
    // The CA's text is shown without its line breaks.
    EXPECT_EQ(Message([&] { le->New_acct(); }), c.message);
  }
  EXPECT_EQ(mCA->AccountCount(), 0u);
}
