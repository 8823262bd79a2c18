// Pieces shared by the files of the deploy library; not for its users.
#pragma once

#include <openssl/types.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "KVMachineLocks.h"
#include "KVMachineStore.h"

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

// One endpoint folder of live/, worked on through a descriptor of the folder itself, so no name
// in it is followed anywhere else: opened with O_NOFOLLOW | O_DIRECTORY (live/ likewise),
// files read with O_NOFOLLOW | O_NONBLOCK and taken only when regular, replaced by renameat,
// removed by unlinkat. A folder that is a link, not a folder, or not owned by this program's
// user is left as it is: the constructor raises EOSError naming it.
class TLiveDir {
 public:
  // The folder `name` of live/, made (mode 0750 with group `gid` when it can be given, else
  // 0700) when `create`; without it a missing folder gives Missing().
  TLiveDir(const std::string& name, bool create, gid_t gid = static_cast<gid_t>(-1));
  ~TLiveDir();
  TLiveDir(const TLiveDir&) = delete;
  TLiveDir& operator=(const TLiveDir&) = delete;

  bool Missing() const noexcept { return FFd < 0; }
  const std::string& Path() const noexcept { return FPath; }
  // The folder has group `gid` (so its files may be given to it).
  bool HasGroup(gid_t gid) const;
  // Replaces the file `file` with `content`, mode `mode`, group `gid` unless -1, unless a
  // regular file of those bytes and rights is there already. True when written. Raises
  // EOSError with the code of the failed call; the old file then stays.
  bool Put(const char* file, const std::string& content, mode_t mode, gid_t gid);
  // Removes the entry `file` (never what a link names). True when there was one.
  bool Remove(const char* file);
  // Removes the ".kvtmp-" files of writes that did not finish (call under the deploy lock).
  size_t RemoveTemporaries();
  // Removes our four files, the temporaries, and the folder when nothing else is left in it.
  bool RemoveAll();

 private:
  int FRootFd = -1;
  int FFd = -1;
  std::string FName, FPath;
};

// Removes our four files of the live folder `name`, and the folder when nothing else is in
// it. Raises as TLiveDir for a folder that is a link or not ours.
bool RemoveLiveFolder(const std::string& name);
// Names of the folders under live/, in name order.
std::vector<std::string> LiveFolderNames();

// The certificate as PEM text.
std::string PemOf(X509* x);

// The issuers of `leaf` as far as the machine's stores hold them, the leaf's issuer first and
// the self-signed root left out, as PEM text. The stores are indexed by subject name from the
// rows they keep (no certificate is parsed for it) and only the candidates of each step are
// read. While a TChainScope lives on the thread, the index is made once and each leaf's chain
// worked out once.
std::string ChainPemOf(const TMachineCertificate& leaf);

// One change's chains (see ChainPemOf); scopes nest, the outermost one holds the index.
class TChainScope {
 public:
  TChainScope();
  ~TChainScope();
  TChainScope(const TChainScope&) = delete;
  TChainScope& operator=(const TChainScope&) = delete;

 private:
  bool FOuter;
};

}  // namespace kv::deploy_detail
