#include "PebbleEnvironment.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>

#include "KV.HTTP.Client.h"
#include "KV.OpenSSL.h"
#include "KVLEClasses.h"

namespace fs = std::filesystem;

namespace kvtest {

namespace {

std::unique_ptr<PebbleServer> gPebble;
fs::path gRunDir;
std::string gStartError;

// Registered before main runs, so that gtest_main's RUN_ALL_TESTS sets it up.
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new PebbleEnvironment);

}  // namespace

void PebbleEnvironment::SetUp() {
  gRunDir = MakeTempDir("kv-e2e");
  try {
    // The toolkit hands its memory functions to the crypto library, which takes them only
    // before its first allocation: it comes first, as in the program.
    kv::InitOpenSSL();
    gPebble = std::make_unique<PebbleServer>(gRunDir);
  } catch (const std::exception& e) {
    gPebble.reset();
    // Each test fails with this reason. (A failure here would make gtest skip the tests, and
    // CTest counts skipped tests as no failure.)
    gStartError = std::string("Pebble could not be started: ") + e.what();
    return;
  }
  // The client of every request trusts the CA of Pebble's listener, and nothing else.
  kv::TKVHTTPClient::SetDefaultCAFile(gPebble->ListenerCAFile());
  // Pebble validates within milliseconds: poll every second instead of every five.
  // P-256 certificate keys, made in microseconds; the RSA 4096 path has a test of its own.
  kv::TKVLetsEncryptHelper::SetTuning({1000, 18, kv::TKVCertKeyType::ECDSAP256});
}

void PebbleEnvironment::TearDown() {
  gPebble.reset();
  kv::TKVHTTPClient::SetDefaultCAFile("");
  std::error_code ec;
  // The run's files (logs of Pebble and of each request) stay after a failure, or when
  // KV_E2E_KEEP is set.
  if (!::testing::UnitTest::GetInstance()->Failed() && std::getenv("KV_E2E_KEEP") == nullptr)
    fs::remove_all(gRunDir, ec);
  else
    std::cout << "[ files ] " << gRunDir.string() << "\n";
}

PebbleServer* PebbleEnvironment::Pebble() {
  return gPebble.get();
}
const std::string& PebbleEnvironment::StartError() {
  return gStartError;
}
const fs::path& PebbleEnvironment::RunDir() {
  return gRunDir;
}

int PebbleEnvironment::PebbleRequestCount() {
  static const std::regex line(R"(^Pebble .* (GET|POST|HEAD) \S+ -> calling handler\(\))");
  int count = 0;
  std::istringstream in(ReadFileText(gRunDir / "pebble.log"));
  for (std::string text; std::getline(in, text);) count += std::regex_search(text, line);
  return count;
}

std::string DomainFilePart(const std::string& domain) {
  std::string part = domain;
  for (char& c : part)
    if (c == '.') c = '_';
  return part;
}

void ExpectIssued(const fs::path& workingDir, const std::string& domain,
                  const std::vector<std::string>& names) {
  const std::string d = DomainFilePart(domain);
  const std::string crt = (workingDir / (d + ".crt")).string();
  const std::string key = (workingDir / (d + "_private.pem")).string();
  const std::string chain = (workingDir / "LE.crt").string();
  std::string output;
  EXPECT_TRUE(OpenSSLVerify(PebbleEnvironment::Pebble()->RootFile(), chain, crt, output)) << output;
  EXPECT_EQ(CertificateNames(crt), names);
  EXPECT_TRUE(CertificateMatchesKey(crt, key));
  EXPECT_EQ(ReadFileText(chain), ReadFileText(PebbleEnvironment::Pebble()->IntermediateFile()));
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

std::string ConfigValue(const fs::path& workingDir, const std::string& key) {
  std::istringstream in(ReadFileText(workingDir / "LE_Config.ini"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "<missing>";
}

RequestResult RunRequest(const RequestParams& p, int timeoutSeconds) {
  RequestResult result;
  auto challenge = std::make_shared<std::pair<int, std::string>>(0, std::string());
  auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  PebbleEnvironment::Pebble()->WebServer().SetFolder(p.challengeDir);
  const int requestsBefore = PebbleEnvironment::PebbleRequestCount();
  const auto start = std::chrono::steady_clock::now();
  kv::TKVLetsEncryptHelper::GetLECertificate(
      PebbleEnvironment::Pebble()->DirectoryURL(), p.email, p.domain, p.includeWWW,
      p.workingDir.string(), p.challengeDir.string(),
      [challenge](const std::string& names) {
        ++challenge->first;
        challenge->second = names;
        return true;
      },
      [] { return false; },
      [done](const std::exception* e) {
        done->set_value({e != nullptr, e != nullptr ? std::string(e->what()) : std::string()});
      },
      false, p.indyServer, p.debugLog);
  auto future = done->get_future();
  if (future.wait_for(std::chrono::seconds(timeoutSeconds)) != std::future_status::ready) {
    result.error = "the request did not end within " + std::to_string(timeoutSeconds) + " s";
    return result;  // the worker keeps `done` and `challenge` alive by itself
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The worker ends just after its end report; the next request starts without it.
  kv::TKVThreadBase::WaitForThreads(std::chrono::seconds(30));
  const auto [failed, error] = future.get();
  result.ended = true;
  result.failed = failed;
  result.error = error;
  result.challengeCalls = challenge->first;
  result.challengeNames = challenge->second;
  result.pebbleRequests = PebbleEnvironment::PebbleRequestCount() - requestsBefore;
  const std::string log = ReadFileText(p.workingDir / "LE.log");
  for (size_t at = log.find("error:badNonce"); at != std::string::npos;
       at = log.find("error:badNonce", at + 1))
    ++result.badNonceAnswers;
  return result;
}

}  // namespace kvtest
