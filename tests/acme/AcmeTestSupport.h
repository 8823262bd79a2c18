// Shared pieces of the ACME client tests: temporary folders, file helpers and a fixture that
// runs the test CA with a web server serving the challenge folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KVLEClasses.h"
#include "KVTestSupport.h"
#include "TestAcmeServer.h"

namespace kvtest {

std::string ReadFileText(const std::string& path);
bool FileExists(const std::string& path);
mode_t FileMode(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text);
// Names of the files in a folder (not recursive), sorted.
std::vector<std::string> ListFolder(const std::string& folder);
// Copies a ready 4096-bit key into `workingDir` as the account key, so that tests which are
// not about the account key skip its generation.
void PlaceAccountKey(const std::string& workingDir);
// The section -> key -> value map of an INI text.
std::map<std::string, std::map<std::string, std::string>> ParseIni(const std::string& text);
// The entries of "LE.log": each "[" timestamp "] " text, split where a new entry starts.
std::vector<std::string> LogEntries(const std::string& logText);
// The PEM blocks of a text, each through its END line and the line feed after it.
std::vector<std::string> PemBlocks(const std::string& text);
// What `run` raises (its text), or "(nothing raised)".
inline std::string Message(const std::function<void()>& run) {
  return MessageOf(run, "(nothing raised)");
}

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& Path() const { return mPath; }  // ends with "/"

 private:
  std::string mPath;
};

class AcmeFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A client set up the way the request driver sets one up, with short polls.
  std::unique_ptr<kv::TKVLetsEncrypt> NewClient(const std::string& url, const std::string& domain,
                                                bool www, bool indyServer = false,
                                                bool debugLog = false);
  // New_acct then New_order.
  static void RunRequest(kv::TKVLetsEncrypt& le);
  std::string Config() const { return ReadFileText(mWork + "LE_Config.ini"); }
  // What the test CA refused for a failed check; empty when every request passed.
  std::string Violations() const;

  std::unique_ptr<TempFolder> mTemp;
  std::string mWork;       // working folder, ends with "/"
  std::string mChallenge;  // challenge folder, ends with "/"
  std::unique_ptr<TestAcmeServer> mCA;
  std::unique_ptr<TestChallengeWebServer> mWeb;
  std::string mEmail = "admin@example.test";
};

}  // namespace kvtest
