// A CA that answers with crafted values, links planted in the request's folders, a hostile
// configuration file: nothing of it reaches the configuration, the log or a file outside.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "AcmeTestSupport.h"
#include "KVLEClasses.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

// Feeds the client crafted CA answers, typed values, links and configuration files, and checks the
// exact refusal as well as what is left on disk and what the CA received. An answer is injected
// first and a client started after it, since the answer is met when its step is requested. Where
// several attempts share one fixture, counts or file contents are taken before the attempt and
// compared after it. ExpectConfigUntouchedBy holds the list of keys that the checked runs may
// write.
class LEHostile : public AcmeFixture {
 protected:
  // The keys of "LE_Config.ini" are the ones the client writes, with the CA it was given.
  void ExpectConfigUntouchedBy(const std::string& what, const std::string& url) {
    // Two nets: the word "evil" stands in the crafted URLs and would show up wherever one was
    // saved, and the key list catches a line break that turned part of a value into a key of its
    // own.
    const std::string text = Config();
    EXPECT_EQ(text.find("evil"), std::string::npos) << what << "\n" << text;
    auto ini = ParseIni(text);
    EXPECT_EQ(ini["LE"]["url"], url) << what;
    for (const auto& [section, keys] : ini) {
      for (const auto& [key, value] : keys) {
        // The numbered keys stop at index 0 because the requests checked here name one domain. A
        // key that the client newly writes in these runs has to be added, or the check fails.
        static const std::set<std::string> known = {
            "url",    "IndyServer", "acct_email", "acct_id",  "acct_Thumbprint",
            "status", "Domain",     "www",        "finalize", "certificate",
            "count",  "0-dns",      "0-url",      "0-token",  "key_type"};
        EXPECT_TRUE(known.count(key)) << what << ": [" << section << "] " << key;
      }
    }
  }
};

}  // namespace

TEST_F(LEHostile, ValuesWithControlCharactersOrQuotesAreRefused) {
  PlaceAccountKey(mWork);
  const std::string base = mCA->BaseURL();
  struct Case {
    std::string what;
    std::function<void()> inject;
    std::string domain, email;
    std::string message;
  } cases[] = {
      {"a line break in the certificate URL",
       [&] {
         // In the raw string \n is still a JSON escape; parsing turns it into a real line break.
         // Saved unchecked, the value would spread over three lines and give the section "LE" a
         // new "url".
         mCA->InjectAnswer(
             AcmeStep::Finalize, 200,
             R"({"status":"valid","certificate":"https://127.0.0.1:1/c\n[LE]\nurl=https://evil.test/"})");
       },
       "crlf.test", mEmail,
       "TKVLetsEncrypt.LE_aux_finalize: The certificate URL holds a control character"},
      {"a carriage return in the finalize URL",
       [&] {
         mCA->InjectAnswer(
             AcmeStep::Order, 201,
             R"({"status":"pending","finalize":"https://127.0.0.1:1/f\rurl=https://evil.test/","identifiers":[],"authorizations":[]})");
       },
       "cr.test", mEmail, "TKVLetsEncrypt.New_Order: The finalize URL holds a control character"},
      {"a quote in the account URL (the kid)",
       [&] {
         // The quote would end the "kid" string of later signed headers and add a "jwk" member
         // beside it.
         mCA->InjectAnswerWithHeaders(AcmeStep::Account, 201, R"({"status":"valid"})",
                                      {{"Location", base + "acct/1\",\"jwk\":{\"evil\":1}"}});
       },
       "kid.test", mEmail,
       "TKVLetsEncrypt.New_acct: The account URL is not an absolute https URL: \"" + base +
           "acct/1\",\"jwk\":{\"evil\":1}\""},
      {"a quote in the e-mail", [] {}, "mail.test", "a@b.test\",\"extra\":\"",
       "TKVLetsEncrypt.New_acct: The account e-mail address is not an e-mail address: "
       "\"a@b.test\",\"extra\":\"\""},
      {"no address", [] {}, "mail.test", "admin",
       "TKVLetsEncrypt.New_acct: The account e-mail address is not an e-mail address: \"admin\""},
      {"a quote in the domain", [] {}, "a.test\",{\"type\":\"dns\",\"value\":\"extra.test", mEmail,
       "TKVLetsEncrypt.New_acct: The domain name is not a host name: "
       "\"a.test\",{\"type\":\"dns\",\"value\":\"extra.test\""},
  };
  for (const auto& c : cases) {
    c.inject();
    // The CA keeps its records across the rows, so a refusal before sending is seen as an
    // unchanged count, not as zero.
    const int accounts = mCA->Count(AcmeStep::Account);
    mEmail = c.email;
    auto le = NewClient(base, c.domain, false);
    EXPECT_EQ(Message([&] { RunRequest(*le); }), c.message) << c.what;
    ExpectConfigUntouchedBy(c.what, base);
    // The words in "what" choose the rows whose typed value is refused; the CA rows need their
    // requests to get as far as the injected answer. Keep these words when renaming a row.
    if (c.what.find("e-mail") != std::string::npos || c.what.find("domain") != std::string::npos ||
        c.what == "no address") {
      EXPECT_EQ(mCA->Count(AcmeStep::Account), accounts) << c.what << ": refused before sending";
    }
  }
  ASSERT_EQ(Violations(), "");

  // A typed value with a line break is refused before the file is written.
  kv::TKVLetsEncrypt le;
  le.SetAcmeURL(base);
  le.SetWorkingDir(mWork);
  const std::string before = Config();
  // SetDomain saves at once, hence the SaveConfig in the message; the working folder must be set
  // before it.
  EXPECT_EQ(Message([&] { le.SetDomain("a.test\r\n[LE]\r\nurl=https://evil.test/"); }),
            "TKVLetsEncrypt.SaveConfig: The value of \"Domain\" holds a control character");
  EXPECT_EQ(Config(), before);
}

TEST_F(LEHostile, DirectoryModeNeverLeavesHttps) {
  PlaceAccountKey(mWork);
  // The finalize URL is https and just the authorization URL is not, so the refusal can come from
  // that one alone.
  mCA->InjectAnswerWithHeaders(
      AcmeStep::Order, 201,
      R"({"status":"pending","finalize":"https://127.0.0.1:1/f","identifiers":[{"type":"dns","value":"plain.test"}],"authorizations":["http://127.0.0.1:1/authz/1"]})",
      {{"Location", mCA->Origin() + "/acme/order/1"}});
  auto le = NewClient(mCA->DirectoryURL(), "plain.test", false);
  EXPECT_EQ(Message([&] { RunRequest(*le); }),
            "TKVLetsEncrypt.New_Order: The authorization URL is not an absolute https URL: "
            "\"http://127.0.0.1:1/authz/1\"");

  // A redirect to plain http is not followed.
  mCA->InjectAnswerWithHeaders(AcmeStep::Authz, 302, "", {{"Location", "http://127.0.0.1:1/x"}});
  auto again = NewClient(mCA->DirectoryURL(), "plain.test", false);
  const std::string msg = Message([&] { RunRequest(*again); });
  // Needed before index 0 is read below: the expected text takes the authorization URL from the
  // client, as the CA chose it.
  ASSERT_EQ(again->ResponseAuthz().Count(), 1u);
  EXPECT_EQ(msg,
            "TKVLetsEncrypt.LE_aux_authz_v3: Error code 0: A redirect to \"http://127.0.0.1:1/x\" "
            "was refused: only https URLs are allowed (URL: " +
                again->ResponseAuthz().ValueFromIndex(0) + ")");
  EXPECT_EQ(mCA->Count(AcmeStep::Finalize), 0);
}

// A plain-http CA address, in either form, is refused before a key is made or anything is sent.
TEST_F(LEHostile, APlainHttpCAAddressIsRefusedBeforeAnyRequest) {
  std::string plain = mCA->BaseURL();
  // Five characters, "https", are replaced, which leaves "http" and the rest as it was. The
  // capital "HTTP" below shows that the scheme's case does not matter.
  plain.replace(0, 5, "http");
  std::string plainDirectory = mCA->DirectoryURL();
  plainDirectory.replace(0, 5, "HTTP");
  for (const std::string& url : {plain, plainDirectory, std::string("127.0.0.1/acme/")}) {
    kv::TKVLERequest request;
    request.AcmeURL = " " + url;
    request.AcctEmail = mEmail;
    request.Domain = "plain.test";
    request.WorkingDir = mWork;
    request.ChallengeDir = mChallenge;
    EXPECT_EQ(Message([&] { kv::RunLERequest(request); }),
              "TKVLetsEncrypt.New_acct: The CA URL is not an absolute https URL: \"" + url +
                  "\". ACME is spoken over https only.");
  }
  EXPECT_TRUE(mCA->Requests().empty());
  EXPECT_FALSE(FileExists(mWork + "LE_Config.ini"));
}

TEST_F(LEHostile, LinksInTheFoldersAreNotFollowed) {
  PlaceAccountKey(mWork);
  const std::string outside = mTemp->Path() + "outside.txt";
  WriteFileText(outside, "secret\n");
  // The owner may write the target, so its unchanged text cannot be due to missing rights.
  fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);

  // The log is not written through a link; the request goes on without it.
  fs::create_symlink(outside, mWork + "LE.log");
  auto logged = NewClient(mCA->BaseURL(), "log.test", false, false, true);
  RunRequest(*logged);
  EXPECT_TRUE(FileExists(mWork + "log_test.crt"));
  EXPECT_EQ(ReadFileText(outside), "secret\n");
  fs::remove(mWork + "LE.log");

  // A configuration file that is a link is neither read nor replaced.
  fs::rename(mWork + "LE_Config.ini", mTemp->Path() + "saved.ini");
  fs::create_symlink(outside, mWork + "LE_Config.ini");
  kv::TKVLetsEncrypt le;
  le.SetWorkingDir(mWork);
  EXPECT_EQ(Message([&] { le.SetDomain("link.test"); }),
            "TKVLetsEncrypt.SaveConfig: \"" + mWork + "LE_Config.ini\" is a symbolic link");
  // Both checks are needed: writing through the link would change the target, while renaming a new
  // file over it would leave the target alone and remove the link.
  EXPECT_TRUE(fs::is_symlink(mWork + "LE_Config.ini"));
  EXPECT_EQ(ReadFileText(outside), "secret\n");
  fs::remove(mWork + "LE_Config.ini");
  fs::rename(mTemp->Path() + "saved.ini", mWork + "LE_Config.ini");

  // A challenge file's name that is a link is refused.
  mCA->SetTokenOverride("linkedToken0123");
  fs::create_symlink(outside, mChallenge + "linkedToken0123");
  auto challenged = NewClient(mCA->BaseURL(), "chall.test", false);
  EXPECT_EQ(Message([&] { RunRequest(*challenged); }),
            "Cannot create file \"" + mChallenge + "linkedToken0123\". It is a symbolic link.");
  EXPECT_EQ(ReadFileText(outside), "secret\n");
}

TEST_F(LEHostile, CountsAreBoundedByWhatTheFileHolds) {
  fs::create_directories(mWork);
  // Both counts are beyond 32 bits, while the file holds one authorization and no challenge; the
  // list sizes must follow the entries found.
  WriteFileText(mWork + "LE_Config.ini",
                "[AUTHZ]\ncount=5555555555555555\n0-dns=a.test\n0-url=https://x/a\n"
                "[CHALL]\ncount=99999999999\n");
  kv::TKVLetsEncrypt le;
  le.SetWorkingDir(mWork);
  le.LoadConfig(true);
  ASSERT_EQ(le.ResponseAuthz().Count(), 1u);
  EXPECT_EQ(le.ResponseAuthz()[0], "a.test=https://x/a");
  EXPECT_EQ(le.ResponseChallenges().Count(), 0u);

  // A configuration file that cannot be read gives the page its defaults.
  fs::remove(mWork + "LE_Config.ini");
  // A folder of that name exists but cannot be read as a file, whoever runs the test; taking away
  // rights would not stop root.
  fs::create_directories(mWork + "LE_Config.ini");
  std::string url = "x", email = "x", domain = "x";
  bool indy = true, www = true;
  kv::TKVLetsEncrypt::ReadUIConfig(mWork, url, email, domain, indy, www);
  EXPECT_EQ(url, kv::kLEDefaultURL);
  EXPECT_EQ(email, "");
  EXPECT_EQ(domain, "");
  EXPECT_FALSE(indy);
  EXPECT_FALSE(www);
  EXPECT_EQ(Message([&] { le.LoadConfig(false); }),
            "TKVLetsEncrypt.LoadConfig: Unable to read " + mWork + "LE_Config.ini");
}

TEST_F(LEHostile, AnUntrustedCACertificateExplainsItself) {
  const std::string other = mTemp->Path() + "other-root.pem";
  WriteFileText(other, mCA->IntermediatePEM());
  // A static setting, so it has to be in place before the client connects. The file holds a
  // certificate, so the failure is one of trust, not of a missing file.
  kv::TKVHTTPClient::SetDefaultCAFile(other);
  auto le = NewClient(mCA->DirectoryURL(), "tls.test", false);
  const std::string msg = Message([&] { le->New_acct(); });
  EXPECT_EQ(msg.rfind("TKVLetsEncrypt.ReadDirectory: Error code 0: SSL certificate problem: ", 0),
            0u)
      << msg;
  EXPECT_NE(msg.find("cacert.pem"), std::string::npos) << msg;
  EXPECT_EQ(mCA->Requests().size(), 0u);
}

TEST_F(LEHostile, TheLogKeepsABoundedPartOfAHugeAnswer) {
  PlaceAccountKey(mWork);
  const std::string huge(1024 * 1024, 'x');
  mCA->InjectAnswer(AcmeStep::Account, 400, huge);
  auto le = NewClient(mCA->BaseURL(), "huge.test", false, false, true);
  const std::string msg = Message([&] { RunRequest(*le); });
  EXPECT_EQ(msg.rfind("TKVLetsEncrypt.New_Acctr: Error code 400: xxx", 0), 0u);
  // The answer is 1,048,576 bytes; the message may hold under 5,000 and the log under 102,400,
  // with a note in the log that bytes were left out.
  EXPECT_LT(msg.size(), 5000u);
  const std::string log = ReadFileText(mWork + "LE.log");
  EXPECT_LT(log.size(), 100u * 1024);
  EXPECT_NE(log.find("more bytes not logged]"), std::string::npos);
}
