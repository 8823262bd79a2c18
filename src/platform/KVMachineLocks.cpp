/*
 * Excludes threads with a recursive mutex and other processes with a flock, both reached through
 * one shared state per lock file. The constructor takes the mutex first and the flock only for the
 * outermost hold; Release undoes this in reverse. The mutex belongs to a thread, so a hold must be
 * released by the thread that took it.
 */
#include "KVMachineLocks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "KV.Common.RTL.h"
#include "KVFileOps.h"

namespace kv {

namespace detail {

// The process's side of one lock file: threads take the mutex, the first hold takes the flock.
struct TMachineLockState {
  // Guards Fd and Depth. One descriptor serves nested holds, because a second open of the file
  // would make flock wait for the first.
  std::recursive_mutex Mutex;
  int Fd = -1;
  int Depth = 0;
};

}  // namespace detail

namespace {

std::shared_ptr<detail::TMachineLockState> StateOf(const std::string& lockFile) {
  static std::mutex lock;
  // Keyed by the path's exact text, so callers must spell a lock file the same way each time.
  // Entries stay for the life of the process.
  static std::map<std::string, std::shared_ptr<detail::TMachineLockState>> states;
  std::lock_guard<std::mutex> g(lock);
  auto& s = states[lockFile];
  if (!s) s = std::make_shared<detail::TMachineLockState>();
  return s;
}

// 0 or the code of the failure.
uint32_t TakeFileLock(detail::TMachineLockState& s, const std::string& lockFile,
                      unsigned folderMode) {
  const std::string folder = ExtractFileDir(lockFile);
  if (!folder.empty()) {
    const uint32_t rc = ForceDirectories(folder, static_cast<mode_t>(folderMode));
    if (rc != 0) return rc;
  }
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and with it the lock;
  // O_NOFOLLOW refuses a symbolic link as the lock file.
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return ErrnoToWinError(errno, /*isPath=*/true);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int e = errno;
      ::close(fd);
      return ErrnoToWinError(e);
    }
  }
  s.Fd = fd;
  return 0;
}

}  // namespace

TMachineLock::TMachineLock(const std::string& lockFile, unsigned folderMode, bool raise) {
  std::shared_ptr<detail::TMachineLockState> s = StateOf(lockFile);
  s->Mutex.lock();
  if (s->Depth == 0) {
    const uint32_t rc = TakeFileLock(*s, lockFile, folderMode);
    if (rc != 0) {
      // Unlocked by hand: after a throw here the destructor does not run, and without one FState
      // is empty, so Release does nothing.
      s->Mutex.unlock();
      FError = rc;
      if (raise) RaiseOSError(rc);
      return;
    }
  }
  ++s->Depth;
  FState = std::move(s);
}

TMachineLock::~TMachineLock() {
  Release();
}

void TMachineLock::Release() noexcept {
  if (!FState) return;
  // The flock goes before the mutex, so the next thread finds Depth 0 and takes its own. A nested
  // hold runs 1, 2, 1, 0 and closes only at 0.
  if (--FState->Depth == 0) {
    ::close(FState->Fd);  // closing releases the flock
    FState->Fd = -1;
  }
  FState->Mutex.unlock();
  FState.reset();
}

std::string TStoreLock::LockFile(const std::string& root) {
  return root + "/stores/.lock";
}

TStoreLock::TStoreLock(const std::string& root) : TMachineLock(LockFile(root), 0755, true) {}

TStoreLock::TStoreLock(const std::string& root, std::nothrow_t)
    : TMachineLock(LockFile(root), 0755, false) {}

std::string TBindingTableLock::LockFile(const std::string& root) {
  return root + "/httpsys/sslbindings.lock";
}

TBindingTableLock::TBindingTableLock(const std::string& root)
    : TMachineLock(LockFile(root), 0755, true) {}

TBindingTableLock::TBindingTableLock(const std::string& root, std::nothrow_t)
    : TMachineLock(LockFile(root), 0755, false) {}

size_t RemoveLeftoverTemporaries(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  size_t removed = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, ".kvtmp-", 7) != 0) continue;
    struct stat st;
    // Links are not followed, so a link or folder with such a name stays.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace kv
