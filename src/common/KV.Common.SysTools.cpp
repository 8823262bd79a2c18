#include "KV.Common.SysTools.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "KV.Common.RTL.h"

namespace kv {

namespace {

// The temporary copy; removed again unless it was renamed into place.
class TempCopy {
 public:
  explicit TempCopy(const std::string& folder) : mPath(folder + "/.kvcopy-XXXXXX") {
    mFd = ::mkostemp(mPath.data(), O_CLOEXEC);
    if (mFd < 0) mPath.clear();
  }
  ~TempCopy() {
    if (mFd >= 0) ::close(mFd);
    if (!mPath.empty()) ::unlink(mPath.c_str());
  }
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;

  int Fd() const { return mFd; }
  const std::string& Path() const { return mPath; }
  bool Close() {
    const int fd = mFd;
    mFd = -1;
    return ::close(fd) == 0;
  }
  void Placed() { mPath.clear(); }

 private:
  std::string mPath;
  int mFd = -1;
};

class FileHandle {
 public:
  explicit FileHandle(int fd) : mFd(fd) {}
  ~FileHandle() {
    if (mFd >= 0) ::close(mFd);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int Fd() const { return mFd; }

 private:
  int mFd;
};

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies the data of `src` into `dst`; false with errno set on failure.
bool CopyData(int src, int dst) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const ssize_t r = ::read(src, buf.data(), buf.size());
    if (r == 0) return true;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!WriteAll(dst, buf.data(), static_cast<size_t>(r))) return false;
  }
}

// Moves `from` to `to`, failing with EEXIST when `to` exists.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that rename: a hard link fails as well when the name exists.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno != EPERM && errno != ENOTSUP) return false;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Makes the copy; false with errno set on failure.
bool CopyThroughTemp(const std::string& source, const std::string& dest, const std::string& folder,
                     bool overwrite) {
  FileHandle src(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (src.Fd() < 0) return false;
  struct stat srcStat {};
  if (::fstat(src.Fd(), &srcStat) != 0) return false;
  if (S_ISDIR(srcStat.st_mode)) {
    errno = EISDIR;
    return false;
  }
  TempCopy tmp(folder);
  if (tmp.Fd() < 0) return false;
  if (!CopyData(src.Fd(), tmp.Fd())) return false;
  struct stat destStat {};
  const mode_t mode = ::stat(dest.c_str(), &destStat) == 0 && S_ISREG(destStat.st_mode)
                          ? destStat.st_mode & 07777
                          : srcStat.st_mode & 0777;
  if (::fchmod(tmp.Fd(), mode) != 0) return false;
  if (::fsync(tmp.Fd()) != 0 || !tmp.Close()) return false;
  const bool placed = overwrite ? ::rename(tmp.Path().c_str(), dest.c_str()) == 0
                                : RenameNoReplace(tmp.Path(), dest);
  if (!placed) return false;
  tmp.Placed();
  return true;
}

std::string LastErrorText(int e, bool isPath = false) {
  return SystemErrorText(ErrnoToWinError(e, isPath));
}

}  // namespace

void CopyFileTo(const std::string& ASource, const std::string& ADest, bool AOverwrite) {
  const size_t slash = ADest.rfind('/');
  // The folder part; a file right under the root lies in "/".
  const std::string folder = slash == std::string::npos ? std::string()
                             : slash == 0               ? std::string(1, '/')
                                                        : ADest.substr(0, slash);
  if (folder.empty()) throw Exception("File copy failed. Destination path cannot be empty.");

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    throw Exception(
        "File copy failed. The specified destination folder does not exist and could not be "
        "created.\r\n" +
        LastErrorText(ec.value(), true));
  }

  const std::string name = ADest.substr(slash + 1);
  struct stat st {};
  if (!AOverwrite && ::stat(ADest.c_str(), &st) == 0) {
    throw Exception("File copy failed. The file \"" + name +
                    "\" already exists in destination folder.");
  }

  if (!CopyThroughTemp(ASource, ADest, folder, AOverwrite)) {
    const int e = errno;
    throw Exception("File copy Failed. The file \"" + name + "\" could not be created.\r\n" +
                    LastErrorText(e));
  }
}

}  // namespace kv
