/*
 * Reads, replaces and locks files and builds folder trees with POSIX calls, turning errno values
 * into Windows-style codes through ErrnoToWinError, so that callers test for 0. The isPath flag
 * marks the calls where a missing name means a missing folder, not a missing file. The functions
 * share no state; only a TFileLock keeps something between calls, the descriptor that holds its
 * lock.
 */
#include "KVFileOps.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "KV.Common.RTL.h"
#include "KV.Common.SysTools.h"

namespace kv {

namespace {

// errno of a failed create in `dir`: a missing folder is "path not found".
uint32_t CreateError(int e) {
  return ErrnoToWinError(e, /*isPath=*/true);
}

}  // namespace

std::string ExtractFileDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  // Cutting at slash 0 would leave an empty text for "/a", the same answer as for a bare name.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

uint32_t ReadWholeFile(const std::string& path, TBytes& out, size_t maxSize, struct stat* info) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoToWinError(errno);
  struct stat st;
  uint32_t rc = 0;
  if (::fstat(fd, &st) != 0) {
    rc = ErrnoToWinError(errno);
  } else if (S_ISDIR(st.st_mode)) {
    rc = err::kAccessDenied;
  } else if (static_cast<uint64_t>(st.st_size) > maxSize) {
    rc = err::kInvalidData;
  } else {
    // The stat size is only a first guess, as the loop reads until read returns 0. A 10-byte file
    // read in one go fills the buffer, which then grows by 4096 so that the next read can report
    // the end; the resize below cuts it back to 10, or to nothing after an error.
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (true) {
      if (got == out.size()) out.resize(out.size() + 4096);  // a file that grew meanwhile
      const ssize_t r = ::read(fd, out.data() + got, out.size() - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        rc = ErrnoToWinError(errno);
        break;
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
      if (got > maxSize) {
        rc = err::kInvalidData;
        break;
      }
    }
    out.resize(rc == 0 ? got : 0);
    if (rc == 0 && info) *info = st;
  }
  ::close(fd);
  return rc;
}

uint32_t AtomicWriteFile(const std::string& path, const void* data, size_t size, mode_t mode) {
  // Missing files here are missing folders: the data comes from memory.
  return ErrnoToWinError(WriteFileAtomic(path, data, size, mode, TNewFileMode::Exact),
                         /*isPath=*/true);
}

uint32_t ForceDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return err::kPathNotFound;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : err::kAlreadyExists;
  const std::string parent = ExtractFileDir(path);
  // An empty parent stands for the current folder and would be refused as path not found; "/" is
  // its own parent and would recurse without end.
  if (!parent.empty() && parent != path) {
    const uint32_t rc = ForceDirectories(parent, mode);
    if (rc != 0) return rc;
  }
  // For "a/b/" the parent step has already made the folder, so EEXIST counts as success, as it
  // does when another process made the folder meanwhile.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrnoToWinError(errno, true);
  // mkdir applies the umask; the layers ask for exact rights.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != mode && st.st_uid == ::geteuid())
    ::chmod(path.c_str(), mode);
  return 0;
}

TFileLock::~TFileLock() {
  if (FFd >= 0) ::close(FFd);  // closing releases the lock
}

uint32_t TFileLock::Acquire(const std::string& path) {
  if (FFd >= 0) return 0;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return CreateError(errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      // Kept before close, which may change errno.
      const int e = errno;
      ::close(fd);
      return ErrnoToWinError(e);
    }
  }
  // Set only once the lock is held, so a failed call leaves the object ready for another try.
  FFd = fd;
  return 0;
}

}  // namespace kv
