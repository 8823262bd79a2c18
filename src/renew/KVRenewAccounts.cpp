/*
 * Decides which files of a working folder belong to one request, and keeps one account key per
 * pair of CA address and contact. The pair is hashed into a folder name, which serves both as the
 * grouping key and as the place of the shared key. PrepareSharedAccounts fills that folder, and
 * UseSharedAccount later copies the key from it into a staging folder, so the first has to run
 * before the second can find anything.
 */
#include "KVRenewAccounts.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "KV.Common.Hash.h"
#include "KV.Common.SysTools.h"
#include "KV.OpenSSL.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

// The result files are named after the request's first name as given, "." -> "_".
std::string FilePart(const std::string& ADomain) {
  std::string first;
  for (char c : ADomain) {
    if (c == ' ' || c == ',' || c == '\t') {
      if (!first.empty()) break;
      continue;
    }
    first += c == '.' || c == '*' ? '_' : c;
  }
  return first;
}

std::string KeyFile(const std::string& AFolder) {
  return (fs::path(AFolder) / kAccountKeyFileName).string();
}

// The status of the path itself is asked, so a symbolic link does not count as a key file even
// when its target is one.
bool Exists(const std::string& APath) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(APath, ec)) && !ec;
}

// Copies a key file owner-only, replacing the target atomically.
void CopyKey(const std::string& AFrom, const std::string& ATo) {
  std::ifstream in(AFrom, std::ios::binary);
  const std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) throw Exception("Cannot read " + AFrom);
  if (key.empty()) throw Exception("The account key " + AFrom + " is empty");
  if (const int e = WriteFileAtomic(ATo, key.data(), key.size(), 0600, TNewFileMode::Exact))
    throw Exception("Cannot write " + ATo + ": " + std::strerror(e));
}

}  // namespace

bool IsRequestFile(const TKVRenewalConf& AConf, const std::string& AFileName) {
  const std::string part = FilePart(AConf.Domain);
  for (const char* shared : {kAccountKeyFileName, "LE_Config.ini", "LE.log", "LE.crt", "cert.pem",
                             "root.pem", "key.pem"})
    if (AFileName == shared) return true;
  for (const char* suffix : {".crt", "_private.pem", "-fullchain.pem"})
    if (AFileName == part + suffix) return true;
  return false;
}

std::string SharedAccountFolder(const std::string& AMachineDataDir, const std::string& AAcmeURL,
                                const std::string& AEmail) {
  // The line feed keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would hash
  // the same text and share a folder.
  const std::string hash = TKVSHA256Hash::HashAsString(std::string_view(AAcmeURL + "\n" + AEmail));
  return RenewalFolder(AMachineDataDir) + "/accounts/" + hash.substr(0, 16);
}

std::vector<std::string> PrepareSharedAccounts(const std::string& AMachineDataDir,
                                               const std::vector<TKVRenewalConf>& AMarks) {
  std::vector<std::string> problems;
  std::map<std::string, std::vector<const TKVRenewalConf*>> groups;
  for (const TKVRenewalConf& m : AMarks)
    groups[SharedAccountFolder(AMachineDataDir, m.AcmeURL, m.Email)].push_back(&m);
  for (const auto& [folder, marks] : groups) {
    // A shared key that is already there is left alone, so the group goes on signing with the same
    // account from run to run.
    if (Exists(KeyFile(folder))) continue;
    try {
      std::error_code ec;
      fs::create_directories(folder, ec);
      ::chmod((RenewalFolder(AMachineDataDir) + "/accounts").c_str(), 0700);
      ::chmod(folder.c_str(), 0700);
      if (ec) throw Exception("Cannot create " + folder + ": " + ec.message());
      std::string existing;
      for (const TKVRenewalConf* m : marks)
        if (existing.empty() && Exists(KeyFile(m->WorkingDir))) existing = KeyFile(m->WorkingDir);
      if (!existing.empty()) {
        CopyKey(existing, KeyFile(folder));
      } else {
        TRSAKeyPair pair;
        pair.GenerateNew();
        WritePrivateKeyFile(KeyFile(folder), pair.Key());
        ::chmod(KeyFile(folder).c_str(), 0600);
      }
    } catch (const std::exception& e) {
      // Caught inside the loop, so that one group's failure does not keep the groups after it from
      // being set up.
      problems.push_back("the shared account of " + marks.front()->AcmeURL + " and " +
                         marks.front()->Email + " could not be set up: " + e.what());
    }
  }
  return problems;
}

bool UseSharedAccount(const std::string& AMachineDataDir, const std::string& AAcmeURL,
                      const std::string& AEmail, const std::string& AStagingDir) {
  const std::string shared = KeyFile(SharedAccountFolder(AMachineDataDir, AAcmeURL, AEmail));
  if (!Exists(shared)) return false;
  // A key staged from the working folder under this name is replaced. A failed copy raises; false
  // is returned only when no shared key was found.
  CopyKey(shared, KeyFile(AStagingDir));
  return true;
}

}  // namespace kv
