// Requests against a Pebble that requires an external account binding for every new account:
// the right key id and HMAC key get a certificate, a wrong key ends with Pebble's reason,
// missing fields end before any account request, and the HMAC key is in no file afterwards.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <filesystem>
#include <iostream>

#include "KV.HTTP.Client.h"
#include "KVLEClasses.h"
#include "KVTestSupport.h"
#include "PebbleEnvironment.h"
#include "cli/CliTestSupport.h"

using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// The one key id the fixture's Pebble is started with, so a request naming another id is refused
// even with the right HMAC key.
const char* const kKeyId = "kid-1";

// Standard Base64 on one line with "=" padding, the counterpart to the B64UrlEncode form that
// Pebble is given.
std::string Base64(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters per started group of three bytes and then a NUL, hence
  // the extra byte. For a 32-byte key that is 4 * 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off (45 to 44). If it stayed, the
  // searches for this form would look for a NUL as well and could miss the key.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return bytes;
}

// Every form in which the HMAC key could have been written down.
std::vector<std::string> SecretForms(const std::string& keyBytes) {
  // The order matters when reading a failure, which names a form only by its index: 0 is the raw
  // bytes, 1 base64url, 2 Base64, 3 and 4 the two Hex variants.
  return {keyBytes, B64UrlEncode(keyBytes), Base64(keyBytes), Hex(keyBytes), Hex(keyBytes, true)};
}

// No file under `folder` (recursively) holds any of the secret's forms.
void ExpectSecretAbsent(const fs::path& folder, const std::vector<std::string>& forms) {
  // Counts the files read, so that a folder without files can't pass as one without the secret.
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string text = ReadFileText(entry.path());
    // The message gives the index and the path, not the form itself, which would print the key in
    // the test output.
    for (size_t i = 0; i < forms.size(); ++i)
      EXPECT_EQ(text.find(forms[i]), std::string::npos)
          << "form " << i << " of the HMAC key is in " << entry.path();
  }
  EXPECT_GT(files, 0) << folder;
}

// Each test gets its own Pebble, a fresh random HMAC key and a folder named after the test. The
// default CA file is a static setting of the HTTP client, shared by the whole test process: SetUp
// points it at this Pebble and TearDown points it back at the shared one, so tests that run later
// still trust their server.
class PebbleEAB : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here ends SetUp and skips the test body, but TearDown still runs, which is
    // why it checks the shared Pebble for null again.
    ASSERT_NE(PebbleEnvironment::Pebble(), nullptr) << PebbleEnvironment::StartError();
    base = PebbleEnvironment::RunDir() /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(base / "pebble");
    // Must come before the server starts, because the key is part of its configuration.
    keyBytes = RandomBytes(32);
    try {
      // The tests count account requests: no nonce refusal may add a retried one.
      pebble = std::make_unique<PebbleServer>(
          base / "pebble", 0, std::vector<std::string>{"PEBBLE_WFE_NONCEREJECT=0"},
          std::map<std::string, std::string>{{kKeyId, B64UrlEncode(keyBytes)}});
    } catch (const std::exception& e) {
      FAIL() << "Pebble could not be started: " << e.what();
    }
    // Needs the started server, since the CA file comes from it. Without this call the requests
    // would go on using the CA set before.
    kv::TKVHTTPClient::SetDefaultCAFile(pebble->ListenerCAFile());
  }
  void TearDown() override {
    pebble.reset();
    if (PebbleEnvironment::Pebble() != nullptr)
      kv::TKVHTTPClient::SetDefaultCAFile(PebbleEnvironment::Pebble()->ListenerCAFile());
  }

  // Leaves both EAB fields unset for the caller to fill. The same `folder` gives the same working
  // directory, so a second request finds the account of the first. Each call also points the web
  // server at its own challenge folder, so run a request before making one for another folder.
  kv::TKVLERequest MakeRequest(const std::string& folder) {
    kv::TKVLERequest request;
    request.AcmeURL = pebble->DirectoryURL();
    request.AcctEmail = "admin@kvtest.example";
    request.Domain = "kvtest.example";
    request.WorkingDir = (base / folder / "work").string();
    request.ChallengeDir = (base / folder / "challenge").string();
    request.DebugLog = true;
    request.KeyType = kv::TKVCertKeyType::ECDSAP256;
    request.SleepTime = 1000;
    fs::create_directories(request.WorkingDir);
    fs::create_directories(request.ChallengeDir);
    pebble->WebServer().SetFolder(request.ChallengeDir);
    return request;
  }

  // The request's end: its error message, empty when it issued a certificate.
  static std::string Run(const kv::TKVLERequest& request) {
    // An empty string has to mean success, so a request that returns without a certificate and
    // without an exception gets a text of its own.
    try {
      const kv::TKVLEOutcome outcome = kv::RunLERequest(request);
      return outcome.Issued ? std::string() : "not issued";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // Counts since this Pebble started, refused requests included. A test that sends several
  // requests has to compare with an earlier count.
  int AccountRequests() const {
    int n = 0;
    for (const std::string& r : pebble->HandledRequests()) n += r == "POST /sign-me-up";
    return n;
  }

  fs::path base;
  std::string keyBytes;
  std::unique_ptr<PebbleServer> pebble;
};

}  // namespace

TEST_F(PebbleEAB, TheDirectorySaysABindingIsRequired) {
  kv::TKVHTTPClient client;
  ASSERT_TRUE(client.Get(pebble->DirectoryURL()));
  EXPECT_TRUE(
      kv::ParseACMEDirectory(pebble->DirectoryURL(), client.DataAsString()).ExternalAccountRequired)
      << client.DataAsString();
}

TEST_F(PebbleEAB, TheRightKeyIdAndHMACKeyGetACertificateAndTheAccountServesLaterRequests) {
  kv::TKVLERequest request = MakeRequest("right");
  // The blanks around the key id must be gone from what is saved: eab_kid is compared with the
  // bare id below.
  request.EABKeyId = std::string(" ") + kKeyId + "\t";
  // As CAs often show it: padded, with blanks around it.
  request.EABHMACKey = "  " + Base64(keyBytes) + " \n";
  // Guards the premise of the test: 32 bytes are ten groups of three and two bytes over, so the
  // Base64 text ends in one "=". A key length divisible by three would leave the padding untested.
  ASSERT_EQ(Base64(keyBytes).back(), '=');
  const std::string error = Run(request);
  ASSERT_EQ(error, "");
  const fs::path work = request.WorkingDir;
  const std::string crt = (work / "kvtest_example.crt").string();
  std::string output;
  EXPECT_TRUE(OpenSSLVerify(pebble->RootFile(), (work / "LE.crt").string(), crt, output)) << output;
  EXPECT_TRUE(CertificateMatchesKey(crt, (work / "kvtest_example_private.pem").string()));
  EXPECT_EQ(ConfigValue(work, "eab_kid"), kKeyId);
  const std::string account = ConfigValue(work, "acct_id");
  EXPECT_NE(account.find("/my-account/"), std::string::npos) << account;
  // The binding went with the account request, in the log as it was sent.
  EXPECT_NE(ReadFileText(work / "LE.log").find("externalAccountBinding"), std::string::npos);
  ExpectSecretAbsent(base / "right", SecretForms(keyBytes));

  // The account exists: a later request of the folder (a renewal) needs no binding, and finds
  // the account without creating one.
  kv::TKVLERequest later = MakeRequest("right");
  // Read before the second run, which writes its certificate to the same path.
  const std::string firstCert = ReadFileText(crt);
  const int accountsBefore = AccountRequests();
  ASSERT_EQ(Run(later), "");
  // Looking up an existing account is also a POST to the new-account URL, so one more is expected.
  // That no second account was made shows in the unchanged acct_id below.
  EXPECT_EQ(AccountRequests(), accountsBefore + 1);
  EXPECT_NE(ReadFileText(crt), firstCert);
  EXPECT_EQ(ConfigValue(work, "acct_id"), account);
  // The request without a binding saved no key id.
  EXPECT_EQ(ConfigValue(work, "eab_kid"), "<missing>");
  ExpectSecretAbsent(base / "right", SecretForms(keyBytes));
}

TEST_F(PebbleEAB, ABindingThePebbleDoesNotAcceptEndsWithItsReason) {
  const std::string otherKey = RandomBytes(32);
  // Each row has one wrong half and one right half, so both checks are exercised separately.
  struct Case {
    const char* what;
    std::string keyId, key;
  } cases[] = {
      {"wrong HMAC key", kKeyId, B64UrlEncode(otherKey)},
      {"unknown key id", "kid-unknown", B64UrlEncode(keyBytes)},
  };
  // Gives each case a folder of its own (case0, case1), so no saved state carries over.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kv::TKVLERequest request = MakeRequest("case" + std::to_string(n++));
    request.EABKeyId = c.keyId;
    request.EABHMACKey = c.key;
    const std::string error = Run(request);
    std::cout << "[ " << c.what << " ] " << error << "\n";
    // rfind from position 0 only tests the start of the message, because the CA's own text after
    // it may vary.
    EXPECT_EQ(error.rfind("TKVLetsEncrypt.New_acct: The certificate authority refused the external "
                          "account binding: check the EAB key id and the EAB HMAC key",
                          0),
              0u)
        << error;
    // Pebble's own words follow.
    EXPECT_NE(error.find(" The CA says: "), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(fs::path(request.WorkingDir) / "kvtest_example.crt"));
    EXPECT_EQ(ConfigValue(request.WorkingDir, "acct_id"), "");
    // The parent holds both the work and the challenge folder. Both keys are searched for in both
    // cases, whichever was sent.
    ExpectSecretAbsent(fs::path(request.WorkingDir).parent_path(), SecretForms(keyBytes));
    ExpectSecretAbsent(fs::path(request.WorkingDir).parent_path(), SecretForms(otherKey));
    EXPECT_EQ(error.find(B64UrlEncode(otherKey)), std::string::npos);
    EXPECT_EQ(error.find(B64UrlEncode(keyBytes)), std::string::npos);
  }
}

TEST_F(PebbleEAB, MissingFieldsEndBeforeAnyAccountRequest) {
  // A missing HMAC key gives the same message as two missing fields. Only a key without its id
  // gets a message that names the empty field.
  struct Case {
    const char* what;
    std::string keyId, key, message;
  } cases[] = {
      {"neither", "", "",
       "TKVLetsEncrypt.New_acct: The certificate authority requires an external account binding "
       "(EAB) for a new account: enter the EAB key id and the EAB HMAC key that it gives you. "
       "Both are on the CA's account dashboard, on its ACME (or API) settings page."},
      {"no HMAC key", kKeyId, "",
       "TKVLetsEncrypt.New_acct: The certificate authority requires an external account binding "
       "(EAB) for a new account: enter the EAB key id and the EAB HMAC key that it gives you. "
       "Both are on the CA's account dashboard, on its ACME (or API) settings page."},
      {"no key id", "", B64UrlEncode(keyBytes),
       "TKVLetsEncrypt.New_acct: An external account binding needs both the EAB key id and the "
       "EAB HMAC key: the EAB key id is empty"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kv::TKVLERequest request = MakeRequest("case" + std::to_string(n++));
    request.EABKeyId = c.keyId;
    request.EABHMACKey = c.key;
    // The server's list grows over all cases, so the check below looks only at entries from this
    // index on.
    const size_t handledBefore = pebble->HandledRequests().size();
    EXPECT_EQ(Run(request), c.message);
    EXPECT_EQ(AccountRequests(), 0);
    // At most the directory was read; no nonce, no account key made.
    const std::vector<std::string> handled = pebble->HandledRequests();
    // The loop also passes when nothing was requested at all, as when the fields are refused
    // before the directory is read.
    for (size_t i = handledBefore; i < handled.size(); ++i) EXPECT_EQ(handled[i], "GET /dir") << i;
    EXPECT_FALSE(fs::exists(fs::path(request.WorkingDir) / "LE_Account_Cert_4096.pem"));
  }
}

#ifdef KV_CLI_PROGRAM
// kvcm takes the HMAC key from stdin ("-"), never from its command line, and writes it nowhere.
TEST_F(PebbleEAB, KvcmReadsTheHMACKeyFromStdinAndGetsACertificate) {
  const fs::path data = base / "machine", webroot = base / "www";
  // kvcm is given the webroot, while the web server is given the challenge folder inside it, so
  // this path must be the one kvcm writes to.
  fs::create_directories(webroot / ".well-known" / "acme-challenge");
  pebble->WebServer().SetFolder(webroot / ".well-known" / "acme-challenge");
  const TCliRun r = RunKvcm({"request",
                             "--domain",
                             "eab.kvtest.example",
                             "--email",
                             "admin@kvtest.example",
                             "--webroot",
                             webroot.string(),
                             "--server",
                             pebble->DirectoryURL(),
                             "--ca-file",
                             pebble->ListenerCAFile(),
                             "--eab-kid",
                             kKeyId,
                             "--eab-hmac-key-file",
                             "-",
                             "--no-bind",
                             "--poll-seconds",
                             "1",
                             "--data-dir",
                             data.string()},
                            B64UrlEncode(keyBytes) + "\n");
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  // The folder keeps the dots of the domain, while the file name has underscores in their place.
  EXPECT_TRUE(fs::exists(data / "acme" / "eab.kvtest.example" / "eab_kvtest_example.crt"));
  ExpectSecretAbsent(data, SecretForms(keyBytes));
}
#endif
