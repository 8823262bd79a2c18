// Machine-wide locks of the platform layers: one for the certificate stores, one for the SSL
// binding table. Each is an exclusive flock(2) on a lock file in the machine data folder, so it
// holds between processes as well as between threads:
//
//   TStoreLock         <root>/stores/.lock
//       every change of a store folder (<root>/stores/<name>/) and of the private keys
//       (<root>/keys/); a private key is written and deleted only under it
//   TBindingTableLock  <root>/httpsys/sslbindings.lock
//       every change of the binding table (<root>/httpsys/sslbindings.conf) and of the files
//       that belong to a binding
//
// Rules for code that changes these files:
// - Take the lock for the whole change: read, decide, write. Readers need no lock; every file is
//   replaced by an atomic rename, so they see a whole old or a whole new file.
// - The locks are re-entrant within a thread: a function that holds one may call another that
//   takes it again (TMachineStore::Add, HttpSetServiceConfiguration and friends take their lock
//   themselves). Other threads of the process wait like other processes do.
// - When both are needed, take the binding-table lock first, then the store lock; never the
//   other way round.
// - Do not fork while holding a lock: the child would share it.
// - Once a lock is held, the temporary files (".kvtmp-*") in the folders it guards are left over
//   from writers that died: RemoveLeftoverTemporaries clears them. The stores and the binding
//   table do so at each change of their folders.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "KVMachineStore.h"

namespace kv {

namespace detail {
struct TMachineLockState;
}

// One hold of a machine-wide lock, released when the object goes.
class TMachineLock {
 public:
  ~TMachineLock();
  TMachineLock(const TMachineLock&) = delete;
  TMachineLock& operator=(const TMachineLock&) = delete;

  // 0 while held; otherwise the Windows-style code of the failure (3 when the folder cannot be
  // made, 5 without rights to the lock file). Only the nothrow constructors leave it non-zero.
  uint32_t Error() const noexcept { return FError; }
  // Releases the hold early (the destructor then does nothing).
  void Release() noexcept;

 protected:
  // Waits for the lock on `lockFile`, creating its folder with `folderMode` when needed.
  TMachineLock(const std::string& lockFile, unsigned folderMode, bool raise);

 private:
  std::shared_ptr<detail::TMachineLockState> FState;
  uint32_t FError = 0;
};

// The lock of every change of the certificate stores and their private keys under `root`.
class TStoreLock : public TMachineLock {
 public:
  // Waits for the lock. Raises EOSError when it cannot be taken.
  explicit TStoreLock(const std::string& root = GetMachineDataRoot());
  // Waits for the lock without raising; Error() tells.
  TStoreLock(const std::string& root, std::nothrow_t);
  static std::string LockFile(const std::string& root);
};

// The lock of every change of the SSL binding table under `root` and the files of its bindings.
class TBindingTableLock : public TMachineLock {
 public:
  explicit TBindingTableLock(const std::string& root = GetMachineDataRoot());
  TBindingTableLock(const std::string& root, std::nothrow_t);
  static std::string LockFile(const std::string& root);
};

// Removes the temporary files of unfinished atomic writes (".kvtmp-" names) in `folder`. Call
// it only while holding the lock that every writer of that folder takes. The number removed.
size_t RemoveLeftoverTemporaries(const std::string& folder);

}  // namespace kv
