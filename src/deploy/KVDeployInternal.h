// Pieces shared by the files of the deploy library; not for its users.
#pragma once

#include <string>
#include <vector>

#include "KVMachineLocks.h"

namespace kv::deploy_detail {

// The deploy lock: the binding table's machine-wide lock (re-entrant within a thread), which
// guards the table and the live files of its bindings together. Makes the live folder. Raises
// EOSError when the lock cannot be taken or the folder made.
class TDeployLock {
 public:
  TDeployLock();
  TDeployLock(const TDeployLock&) = delete;
  TDeployLock& operator=(const TDeployLock&) = delete;

 private:
  TBindingTableLock FLock;
};

// Removes our four files of a live folder, and the folder when nothing else is in it.
bool RemoveLiveFolder(const std::string& folder);
// Names of the folders under live/, in name order.
std::vector<std::string> LiveFolderNames();

}  // namespace kv::deploy_detail
