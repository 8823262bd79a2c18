// The endpoint folders of live/, worked on through directory descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "KV.Common.RTL.h"
#include "KVDeploy.h"
#include "KVDeployInternal.h"

namespace kv::deploy_detail {

namespace {

// Works on one folder of live/ through two descriptors, one of live/ and one of the folder, so
// that entries are named relative to them and a path changed in between leads nowhere else. The
// constructor opens both, leaves the object Missing(), or raises. Put writes a temporary file and
// renames it over the target, and RemoveTemporaries clears those an interrupted Put left behind.
// RemoveAll also needs the descriptor of live/, to remove the folder itself.
constexpr const char* kOurFiles[] = {"cert.pem", "chain.pem", "fullchain.pem", "privkey.pem"};
constexpr gid_t kNoGroup = static_cast<gid_t>(-1);

[[noreturn]] void RaiseErrno(int e) {
  RaiseOSError(ErrnoToWinError(e, true));
}

[[noreturn]] void RaiseLeft(const std::string& path, const std::string& why) {
  throw EOSError(err::kAccessDenied,
                 "The live folder \"" + path + "\" " + why + "; it was left as it is.");
}

std::string TempName() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device random;
  uint64_t r = (static_cast<uint64_t>(random()) << 32) | random();
  // The prefix must stay the seven characters that RemoveTemporaries compares.
  std::string name = ".kvtmp-";
  for (int i = 0; i < 16; ++i, r >>= 4) name += kHex[r & 0xF];
  return name;
}

// True when `fd` is a regular file holding exactly `content` with mode `mode` (and group
// `gid` unless -1).
bool Holds(int fd, const std::string& content, mode_t mode, gid_t gid) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Size and rights are compared first, so a clear difference costs no read. The mask takes in the
  // set-id and sticky bits, so a stray one also forces a rewrite.
  if (static_cast<size_t>(st.st_size) != content.size() || (st.st_mode & 07777) != mode ||
      (gid != kNoGroup && st.st_gid != gid))
    return false;
  std::string old(content.size(), '\0');
  size_t got = 0;
  while (got < old.size()) {
    const ssize_t n = ::read(fd, old.data() + got, old.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // An early end or a read error leaves `got` short, and the file then counts as different.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const bool same = got == content.size() && old == content;
  // The bytes may be those of a private key.
  OPENSSL_cleanse(old.data(), old.size());
  return same;
}

}  // namespace

TLiveDir::TLiveDir(const std::string& name, bool create, gid_t gid)
    : FName(name), FPath(LiveRoot() + "/" + name) {
  FRootFd = ::open(LiveRoot().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (FRootFd < 0) {
    const int e = errno;
    // Both descriptors stay -1, which is what Missing() reports.
    if (!create && e == ENOENT) return;
    if (e == ELOOP || e == ENOTDIR) RaiseLeft(LiveRoot(), "is a link or not a folder");
    RaiseErrno(e);
  }
  // An entry that exists already may be of any type; the openat below decides whether it is a real
  // folder.
  if (create && ::mkdirat(FRootFd, name.c_str(), 0700) != 0 && errno != EEXIST) {
    const int e = errno;
    ::close(FRootFd);
    // The destructor does not run when a constructor raises, so the descriptor is closed by hand.
    // The error code was saved first because close may change errno.
    FRootFd = -1;
    RaiseErrno(e);
  }
  FFd = ::openat(FRootFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (FFd < 0) {
    const int e = errno;
    ::close(FRootFd);
    FRootFd = -1;
    // A name too long for the file system never had a folder either.
    if (!create && (e == ENOENT || e == ENAMETOOLONG)) return;
    if (e == ELOOP || e == ENOTDIR) RaiseLeft(FPath, "is a link or not a folder");
    RaiseErrno(e);
  }
  struct stat st;
  // Checks the opened descriptor and not the path, so the folder checked is the one used
  // afterwards.
  if (::fstat(FFd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(FFd);
    ::close(FRootFd);
    FFd = FRootFd = -1;
    RaiseLeft(FPath, "belongs to user " + std::to_string(st.st_uid) + ", not to this program's");
  }
  if (create) {
    const bool grouped =
        gid != kNoGroup && (st.st_gid == gid || ::fchown(FFd, static_cast<uid_t>(-1), gid) == 0);
    // Without the group, only the owner (and the server running as it) reads the folder.
    ::fchmod(FFd, grouped ? 0750 : 0700);
  }
}

TLiveDir::~TLiveDir() {
  if (FFd >= 0) ::close(FFd);
  if (FRootFd >= 0) ::close(FRootFd);
}

// False for -1 as well, so a caller on a machine without the group falls back to owner-only
// rights.
bool TLiveDir::HasGroup(gid_t gid) const {
  struct stat st;
  return gid != kNoGroup && FFd >= 0 && ::fstat(FFd, &st) == 0 && st.st_gid == gid;
}

bool TLiveDir::Put(const char* file, const std::string& content, mode_t mode, gid_t gid) {
  // O_NONBLOCK keeps a FIFO of this name from blocking the open. When the open fails, for a
  // missing file or a link, the file is simply written anew.
  const int old = ::openat(FFd, file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (old >= 0) {
    const bool same = Holds(old, content, mode, gid);
    ::close(old);
    if (same) return false;
  }
  // Created owner-only; the group and its read right are given before the file is renamed
  // into place, so the file is never readable by more than `mode` says. The rename replaces
  // whatever entry has the name (a link or a FIFO too) without following it.
  const std::string temp = TempName();
  const int fd =
      ::openat(FFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) RaiseErrno(errno);
  int rc = 0;
  // The group goes before the mode: the other way round, the file's first group would briefly have
  // the read right.
  if (gid != kNoGroup && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0) rc = errno;
  if (rc == 0 && ::fchmod(fd, mode) != 0) rc = errno;
  // `rc` keeps the first error and each later step is skipped once it is set. A short write goes
  // on from `done`.
  for (size_t done = 0; rc == 0 && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      rc = errno;
    else
      done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so that a crash does not leave the final name on a
  // half-written file.
  if (rc == 0 && ::fsync(fd) != 0) rc = errno;
  if (::close(fd) != 0 && rc == 0) rc = errno;
  if (rc == 0 && ::renameat(FFd, temp.c_str(), FFd, file) != 0) rc = errno;
  if (rc != 0) {
    ::unlinkat(FFd, temp.c_str(), 0);
    // Uses the saved code, since unlinkat may have changed errno.
    RaiseErrno(rc);
  }
  return true;
}

bool TLiveDir::Remove(const char* file) {
  // Without AT_REMOVEDIR a folder of this name is not removed; that failure raises.
  if (::unlinkat(FFd, file, 0) == 0) return true;
  if (errno == ENOENT) return false;
  RaiseErrno(errno);
}

size_t TLiveDir::RemoveTemporaries() {
  // Opens the folder a second time because closedir closes the descriptor given to fdopendir, and
  // FFd must stay usable.
  const int fd = ::openat(FFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return 0;
  }
  size_t removed = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, ".kvtmp-", 7) != 0) continue;
    struct stat st;
    if (::fstatat(FFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
        ::unlinkat(FFd, e->d_name, 0) == 0)
      ++removed;
  }
  ::closedir(d);
  return removed;
}

bool TLiveDir::RemoveAll() {
  if (Missing()) return false;
  bool removed = RemoveTemporaries() > 0;
  // `|=` does not short-circuit, so each name is tried even after one was removed.
  for (const char* name : kOurFiles) removed |= Remove(name);
  // Kept when it holds other files.
  if (::unlinkat(FRootFd, FName.c_str(), AT_REMOVEDIR) == 0) removed = true;
  return removed;
}

bool RemoveLiveFolder(const std::string& name) {
  // Opened without `create`, so a missing folder gives false instead of being made first.
  TLiveDir dir(name, false);
  return dir.RemoveAll();
}

}  // namespace kv::deploy_detail
