// Requests run on the calling thread (RunLERequest) against Pebble: an ECDSA key for several
// names, the nonces and connections one request uses, and requests at a high badNonce rate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "KV.HTTP.Client.h"
#include "KVLEClasses.h"
#include "PebbleEnvironment.h"

using namespace kvtest;
namespace fs = std::filesystem;

namespace {

fs::path TestDir() {
  return PebbleEnvironment::RunDir() /
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

kv::TKVLERequest MakeRequest(PebbleServer& pebble, const fs::path& base,
                             const std::string& domain) {
  kv::TKVLERequest request;
  request.AcmeURL = pebble.DirectoryURL();
  request.AcctEmail = "admin@kvtest.example";
  request.Domain = domain;
  request.WorkingDir = (base / "work").string();
  request.ChallengeDir = (base / "challenge").string();
  request.DebugLog = true;
  request.KeyType = kv::TKVCertKeyType::ECDSAP256;
  request.SleepTime = 1000;
  fs::create_directories(request.WorkingDir);
  fs::create_directories(request.ChallengeDir);
  pebble.WebServer().SetFolder(request.ChallengeDir);
  return request;
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The single-name certificate of `workingDir` verifies against `pebble`'s root through
// "LE.crt" and belongs to its key.
void ExpectIssuedBy(PebbleServer& pebble, const fs::path& workingDir) {
  const std::string crt = (workingDir / "kvtest_example.crt").string();
  std::string output;
  EXPECT_TRUE(OpenSSLVerify(pebble.RootFile(), (workingDir / "LE.crt").string(), crt, output))
      << output;
  EXPECT_EQ(CertificateNames(crt), std::vector<std::string>{"kvtest.example"});
  EXPECT_TRUE(CertificateMatchesKey(crt, (workingDir / "kvtest_example_private.pem").string()));
}

// A Pebble of its own, started with more environment, whose listener CA the requests trust
// while the test runs (the shared one's afterwards).
class PebbleNonces : public ::testing::Test {
 protected:
  void StartPebble(const std::vector<std::string>& environment) {
    ASSERT_NE(PebbleEnvironment::Pebble(), nullptr) << PebbleEnvironment::StartError();
    const fs::path dir = TestDir() / "pebble";
    fs::create_directories(dir);
    try {
      pebble = std::make_unique<PebbleServer>(dir, 0, environment);
    } catch (const std::exception& e) {
      FAIL() << "Pebble could not be started: " << e.what();
    }
    kv::TKVHTTPClient::SetDefaultCAFile(pebble->ListenerCAFile());
  }
  void TearDown() override {
    pebble.reset();
    if (PebbleEnvironment::Pebble() != nullptr)
      kv::TKVHTTPClient::SetDefaultCAFile(PebbleEnvironment::Pebble()->ListenerCAFile());
  }

  std::unique_ptr<PebbleServer> pebble;
};

}  // namespace

TEST(PebbleECDSARequest, IssuesAnECDSACertificateForSeveralNames) {
  ASSERT_NE(PebbleEnvironment::Pebble(), nullptr) << PebbleEnvironment::StartError();
  const fs::path base = TestDir();
  const kv::TKVLERequest request =
      MakeRequest(*PebbleEnvironment::Pebble(), base, "a.kvtest.example b.kvtest.example");
  kv::TKVLEOutcome outcome;
  ASSERT_NO_THROW(outcome = kv::RunLERequest(request));
  ASSERT_TRUE(outcome.Issued);

  // The first name names the files; the certificate verifies through LE.crt, holds both
  // names and belongs to the owner-only key file.
  const fs::path work = request.WorkingDir;
  ExpectIssued(work, "a.kvtest.example", {"a.kvtest.example", "b.kvtest.example"});
  EXPECT_FALSE(fs::exists(work / "b_kvtest_example.crt"));
  const std::string crt = (work / "a_kvtest_example.crt").string();
  const std::string key = (work / "a_kvtest_example_private.pem").string();

  std::string keyText, certKey, keyPublic, certText;
  ASSERT_TRUE(RunCommand("openssl pkey -in '" + key + "' -noout -text", keyText)) << keyText;
  EXPECT_NE(keyText.find("ASN1 OID: prime256v1"), std::string::npos) << keyText;
  EXPECT_NE(keyText.find("NIST CURVE: P-256"), std::string::npos) << keyText;
  ASSERT_TRUE(RunCommand("openssl x509 -in '" + crt + "' -noout -text", certText)) << certText;
  EXPECT_NE(certText.find("Public Key Algorithm: id-ecPublicKey"), std::string::npos);
  EXPECT_NE(certText.find("DNS:a.kvtest.example"), std::string::npos) << certText;
  EXPECT_NE(certText.find("DNS:b.kvtest.example"), std::string::npos) << certText;
  ASSERT_TRUE(RunCommand("openssl x509 -in '" + crt + "' -noout -pubkey", certKey)) << certKey;
  ASSERT_TRUE(RunCommand("openssl pkey -in '" + key + "' -pubout", keyPublic)) << keyPublic;
  EXPECT_NE(certKey.find("BEGIN PUBLIC KEY"), std::string::npos) << certKey;
  EXPECT_EQ(certKey, keyPublic);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Without rejected nonces a request reads the directory once, fetches one nonce, and signs
// every later exchange with the nonce of the answer before, over one connection.
TEST_F(PebbleNonces, OneRequestFetchesOneNonceOverOneConnection) {
  StartPebble({"PEBBLE_WFE_NONCEREJECT=0"});
  const kv::TKVLERequest request = MakeRequest(*pebble, TestDir(), "kvtest.example");
  const size_t before = pebble->HandledRequests().size();
  const auto start = std::chrono::steady_clock::now();
  kv::TKVLEOutcome outcome;
  ASSERT_NO_THROW(outcome = kv::RunLERequest(request));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(outcome.Issued);
  ExpectIssuedBy(*pebble, request.WorkingDir);

  std::vector<std::string> handled = pebble->HandledRequests();
  handled.erase(handled.begin(), handled.begin() + static_cast<long>(before));
  const auto count = [&](const std::string& prefix) {
    return std::count_if(handled.begin(), handled.end(),
                         [&](const std::string& r) { return r.rfind(prefix, 0) == 0; });
  };
  const long directory = count("GET /dir");
  const long nonces = count("GET /nonce-plz") + count("HEAD /nonce-plz");
  const long posts = count("POST ");
  std::string all;
  for (const std::string& r : handled) all += r + "\n";
  EXPECT_EQ(directory, 1) << all;
  EXPECT_EQ(nonces, 1) << all;
  EXPECT_EQ(static_cast<long>(handled.size()), directory + nonces + posts) << all;
  // Account, order, authorization, challenge, finalize, certificate at the least.
  EXPECT_GE(posts, 6) << all;
  EXPECT_EQ(CountOf(ReadFileText(fs::path(request.WorkingDir) / "LE.log"), "error:badNonce"), 0);
  EXPECT_EQ(outcome.ConnectionsOpened, 1);

  std::cout << "[ request ] " << handled.size() << " HTTP requests (" << directory << " directory, "
            << nonces << " newNonce, " << posts << " signed POSTs), " << outcome.ConnectionsOpened
            << " connection(s), " << seconds << " s\n";
  ::testing::Test::RecordProperty("requests", static_cast<int>(handled.size()));
  ::testing::Test::RecordProperty("connections", outcome.ConnectionsOpened);
  ::testing::Test::RecordProperty("seconds", std::to_string(seconds));
}

// At 60 % rejected nonces most signed exchanges are answered badNonce at least once; each
// is retried with the nonce of the badNonce answer until it goes through.
TEST_F(PebbleNonces, TwentyRequestsSucceedWhenMostNoncesAreRejected) {
  StartPebble({"PEBBLE_WFE_NONCEREJECT=60", "PEBBLE_VA_NOSLEEP=1"});
  const fs::path base = TestDir();
  const auto start = std::chrono::steady_clock::now();
  int issued = 0;
  int badNonces = 0;
  std::string previous;
  for (int i = 0; i < 20; ++i) {
    // One working folder (and account) throughout.
    const kv::TKVLERequest request = MakeRequest(*pebble, base, "kvtest.example");
    const fs::path log = fs::path(request.WorkingDir) / "LE.log";
    const std::string logBefore = ReadFileText(log);
    try {
      const kv::TKVLEOutcome outcome = kv::RunLERequest(request);
      if (outcome.Issued) ++issued;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "request " << i + 1 << ": " << e.what();
    }
    const std::string logAfter = ReadFileText(log);
    badNonces += CountOf(logAfter, "error:badNonce") -
                 (logAfter.rfind(logBefore, 0) == 0 ? CountOf(logBefore, "error:badNonce") : 0);
    const std::string cert = ReadFileText(fs::path(request.WorkingDir) / "kvtest_example.crt");
    EXPECT_NE(cert, previous) << "request " << i + 1 << " left the certificate before";
    previous = cert;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(issued, 20);
  ExpectIssuedBy(*pebble, (base / "work").string());
  // The rejection was in force.
  EXPECT_GT(badNonces, 20);
  std::cout << "[ requests ] " << issued << " of 20 issued, " << badNonces
            << " badNonce answers retried, " << seconds << " s\n";
  ::testing::Test::RecordProperty("seconds", std::to_string(seconds));
  ::testing::Test::RecordProperty("bad_nonces", badNonces);
}
