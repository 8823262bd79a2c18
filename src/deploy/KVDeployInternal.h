// Pieces shared by the files of the deploy library; not for its users.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace kv::deploy_detail {

// The deploy lock: a recursive mutex of the process and, held by the outermost holder of a
// thread, an exclusive lock on <machine data>/live/.lock between processes. Raises EOSError
// when the live folder or its lock file cannot be made.
class TDeployLock {
 public:
  TDeployLock();
  ~TDeployLock();
  TDeployLock(const TDeployLock&) = delete;
  TDeployLock& operator=(const TDeployLock&) = delete;

 private:
  std::lock_guard<std::recursive_mutex> FGuard;
};

// Removes our four files of a live folder, and the folder when nothing else is in it.
bool RemoveLiveFolder(const std::string& folder);
// Names of the folders under live/, in name order.
std::vector<std::string> LiveFolderNames();

}  // namespace kv::deploy_detail
