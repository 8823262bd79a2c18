// The one Pebble of a test program: started before the first test, stopped after the last
// (also when tests fail), every process by its id.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "PebbleHarness.h"

namespace kvtest {

class PebbleEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  // The running Pebble; null when it could not be started.
  static PebbleServer* Pebble();
  // Why Pebble could not be started (empty when it runs).
  static const std::string& StartError();
  // The folder of this run's files.
  static const std::filesystem::path& RunDir();
  // Number of requests Pebble has logged so far (one log line per request it handled).
  static int PebbleRequestCount();
};

// Outcome of one whole request through the driver.
struct RequestResult {
  bool ended = false;      // the end callback ran within the time allowed
  bool failed = false;     // it received an exception
  std::string error;       // its message
  int challengeCalls = 0;  // calls of the challenge callback
  std::string challengeNames;
  double seconds = 0;       // wall time from start to end callback
  int pebbleRequests = 0;   // requests Pebble handled meanwhile
  int badNonceAnswers = 0;  // badNonce answers in "LE.log" (the debug log is on)
};

struct RequestParams {
  std::string domain = "kvtest.example";
  bool includeWWW = false;
  bool indyServer = false;
  bool debugLog = true;
  std::string email = "admin@kvtest.example";
  std::filesystem::path workingDir;
  std::filesystem::path challengeDir;
};

// Runs TKVLetsEncryptHelper::GetLECertificate against Pebble's directory, the challenge
// callback answering true, and waits for its end (at most `timeoutSeconds`).
RequestResult RunRequest(const RequestParams& params, int timeoutSeconds = 180);

// The file names of the domain's result files ("." -> "_").
std::string DomainFilePart(const std::string& domain);

// The checks every issued certificate passes (gtest expectations): the domain's ".crt" in
// `workingDir` verifies against Pebble's root through "LE.crt" (Pebble's intermediate), holds
// exactly `names` (sorted), belongs to the "_private.pem" key, which is owner-only.
void ExpectIssued(const std::filesystem::path& workingDir, const std::string& domain,
                  const std::vector<std::string>& names);

// A value of "LE_Config.ini" in `workingDir` ("<missing>" when there is none).
std::string ConfigValue(const std::filesystem::path& workingDir, const std::string& key);

}  // namespace kvtest
