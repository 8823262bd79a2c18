// A change of a web server's configuration folders that can be taken back, and the test and
// reload that follow it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "KVFileOps.h"
#include "KVWebServer.h"

namespace kv::web_detail {

// What the folders of a server's configuration that the program changes held when the change
// began (sites-available, sites-enabled, and Apache's mods-enabled): Restore() puts back every
// entry that differs, removes the ones that are new. Holds the machine-wide web-server lock for
// its life, so the window, kvcm and the renewal program change one server at a time.
class TSiteChange {
 public:
  explicit TSiteChange(const TWebServerSettings& settings);
  TSiteChange(const TSiteChange&) = delete;
  TSiteChange& operator=(const TSiteChange&) = delete;

  // Puts back what the folders held.
  void Restore();
  // True when an entry of the folders differs from what they held.
  bool Changed() const;

  // Tests the configuration and reloads the server when it passes; when it fails, restores
  // the folders and reports the test's output. `what` says what changed ("the site of ...").
  void TestAndReload(const std::string& what, TDeployReport& report);

 private:
  struct TEntry {
    bool Link = false;
    std::string Content;  // the link's target, or the file's bytes
  };
  using TFolder = std::map<std::string, TEntry>;
  static TFolder Read(const std::string& folder);

  TWebServerSettings FSettings;
  TFileLock FLock;
  std::map<std::string, TFolder> FBefore;  // folder -> its entries
};

}  // namespace kv::web_detail
