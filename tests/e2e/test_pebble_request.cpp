// Whole certificate requests through the driver against a real ACME CA (Pebble) on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "KVLEClasses.h"
#include "PebbleEnvironment.h"

using namespace kvtest;
namespace fs = std::filesystem;

namespace {

class PebbleRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(PebbleEnvironment::Pebble(), nullptr) << PebbleEnvironment::StartError();
    const fs::path base = PebbleEnvironment::RunDir() /
                          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    params.workingDir = base / "work";
    params.challengeDir = base / "challenge";
  }

  void ExpectIssued(const std::vector<std::string>& names) {
    kvtest::ExpectIssued(params.workingDir, params.domain, names);
  }

  static void Report(const RequestResult& r) {
    std::cout << "[ request ] " << r.seconds << " s, " << r.pebbleRequests
              << " HTTP requests handled by Pebble, " << r.badNonceAnswers
              << " badNonce answers retried\n";
    ::testing::Test::RecordProperty("seconds", std::to_string(r.seconds));
    ::testing::Test::RecordProperty("pebble_requests", r.pebbleRequests);
  }

  RequestParams params;
};

}  // namespace

TEST_F(PebbleRequest, IssuesACertificateForOneName) {
  params.indyServer = true;
  // The RSA 4096 certificate key of a request that names no key type (the other tests use
  // P-256 keys).
  const auto tuning = kv::TKVLetsEncryptHelper::Tuning();
  kv::TKVLetsEncryptHelper::SetTuning(
      {tuning.SleepTime, tuning.MaxRetries, kv::TKVCertKeyType::RSA4096});
  const RequestResult r = RunRequest(params);
  kv::TKVLetsEncryptHelper::SetTuning(tuning);
  ASSERT_TRUE(r.ended) << r.error;
  ASSERT_FALSE(r.failed) << r.error;
  Report(r);
  ExpectIssued({"kvtest.example"});
  std::string keyText;
  EXPECT_TRUE(RunCommand("openssl pkey -noout -text -in " +
                             (params.workingDir / "kvtest_example_private.pem").string(),
                         keyText));
  EXPECT_NE(keyText.find("Private-Key: (4096 bit"), std::string::npos) << keyText;

  // Pebble fetched the key authorization from the challenge folder, named by the one token.
  EXPECT_GT(PebbleEnvironment::Pebble()->WebServer().Served(), 0);
  EXPECT_EQ(r.challengeCalls, 1);
  ASSERT_FALSE(r.challengeNames.empty());
  EXPECT_EQ(r.challengeNames.back(), ',');
  const std::string token = r.challengeNames.substr(0, r.challengeNames.size() - 1);
  EXPECT_EQ(token.find(','), std::string::npos);
  // Served while the request ran; removed from the challenge folder when it ended.
  EXPECT_FALSE(fs::exists(params.challengeDir / token));

  // With the web server kind of item 1 the three copies are there.
  const fs::path work = params.workingDir;
  EXPECT_EQ(ReadFileText(work / "cert.pem"), ReadFileText(work / "kvtest_example.crt"));
  EXPECT_EQ(ReadFileText(work / "root.pem"), ReadFileText(work / "LE.crt"));
  EXPECT_EQ(ReadFileText(work / "key.pem"), ReadFileText(work / "kvtest_example_private.pem"));

  // The account URL from the directory's CA is the key identifier, whole.
  const std::string accounts =
      "https://127.0.0.1:" + std::to_string(PebbleEnvironment::Pebble()->Ports().acme) +
      "/my-account/";
  EXPECT_EQ(ConfigValue(work, "acct_id").rfind(accounts, 0), 0u) << ConfigValue(work, "acct_id");
  EXPECT_EQ(ConfigValue(work, "status"), "valid");
}

TEST_F(PebbleRequest, IssuesACertificateForANameWithWww) {
  params.includeWWW = true;
  const RequestResult r = RunRequest(params);
  ASSERT_TRUE(r.ended) << r.error;
  ASSERT_FALSE(r.failed) << r.error;
  Report(r);
  ExpectIssued({"kvtest.example", "www.kvtest.example"});
  // One challenge per name.
  EXPECT_EQ(std::count(r.challengeNames.begin(), r.challengeNames.end(), ','), 2);
  // Without the web server kind of item 1 there are no copies.
  for (const char* copy : {"cert.pem", "root.pem", "key.pem"})
    EXPECT_FALSE(fs::exists(params.workingDir / copy)) << copy;
}

TEST_F(PebbleRequest, ASecondRequestFromTheSameFolderReusesTheAccount) {
  const RequestResult first = RunRequest(params);
  ASSERT_TRUE(first.ended && !first.failed) << first.error;
  const fs::path keyFile = params.workingDir / "LE_Account_Cert_4096.pem";
  const std::string accountKey = ReadFileText(keyFile);
  const std::string account = ConfigValue(params.workingDir, "acct_id");
  const std::string firstCert = ReadFileText(params.workingDir / "kvtest_example.crt");
  ASSERT_FALSE(accountKey.empty());

  const RequestResult second = RunRequest(params);
  ASSERT_TRUE(second.ended && !second.failed) << second.error;
  EXPECT_EQ(ReadFileText(keyFile), accountKey);
  EXPECT_EQ(ConfigValue(params.workingDir, "acct_id"), account);
  EXPECT_NE(ReadFileText(params.workingDir / "kvtest_example.crt"), firstCert);
  ExpectIssued({"kvtest.example"});
}

TEST_F(PebbleRequest, AChallengeThatIsNotServedEndsWithTheCAsReason) {
  PebbleEnvironment::Pebble()->WebServer().Stop();
  const RequestResult r = RunRequest(params, 120);
  PebbleEnvironment::Pebble()->WebServer().Start();
  ASSERT_TRUE(r.ended) << r.error;
  EXPECT_TRUE(r.failed);
  std::cout << "[ error ] " << r.error << "\n";
  // Pebble's own words on the failed validation reach the message.
  EXPECT_NE(r.error.find("connection refused"), std::string::npos) << r.error;
  EXPECT_FALSE(fs::exists(params.workingDir / "kvtest_example.crt"));
}
