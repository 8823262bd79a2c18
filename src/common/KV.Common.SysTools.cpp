/*
 * Builds new file content beside its target and puts it in place by a rename. TAtomicFile's
 * constructor creates the temporary, Write or Stream fills it, and Commit syncs, closes and
 * renames it. A step that fails goes through Fail, which records errno and discards the temporary.
 * WriteFileAtomic and CopyFileTo run this sequence, and CopyFileTo turns the errno results into
 * Exception texts.
 */
#include "KV.Common.SysTools.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "KV.Common.RTL.h"

namespace kv {

namespace {

// Closes its descriptor on every way out of a function; -1 is accepted and left alone. It cannot
// be copied, since two owners would close the same number twice.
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

// A name for a temporary file: ".kvtmp-" and 16 random hex digits.
std::string TempFileName(std::random_device& random) {
  static const char kHex[] = "0123456789abcdef";
  // Two 32-bit draws fill 64 bits, which the loop below spends as 16 hex digits, lowest four bits
  // first.
  uint64_t r = (static_cast<uint64_t>(random()) << 32) | random();
  std::string name = ".kvtmp-";
  for (int i = 0; i < 16; ++i, r >>= 4) name += kHex[r & 0xF];
  return name;
}

// Moves `from` to `to`, failing with EEXIST when `to` exists.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL and ENOSYS mean the flag is not supported here; any other errno, such as EEXIST, is the
  // final answer and stays set for the caller.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that rename: a hard link fails as well when the name exists.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  // These two codes tell of a file system without hard links, so a plain rename remains; EEXIST
  // from the link ends here.
  if (errno != EPERM && errno != ENOTSUP) return false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link that points nowhere also counts as an existing
  // name.
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Copies the data of `src` into `dst`; 0 or the errno of the failed read or write.
int CopyData(int src, TAtomicFile& dst) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const ssize_t r = ::read(src, buf.data(), buf.size());
    if (r == 0) return 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (const int e = dst.Write(buf.data(), static_cast<size_t>(r))) return e;
  }
}

// Makes the copy; 0 or the errno of the step that failed.
int CopyThroughTemp(const std::string& source, const std::string& dest, bool overwrite) {
  FileHandle src(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (src.Fd() < 0) return errno;
  struct stat srcStat {};
  if (::fstat(src.Fd(), &srcStat) != 0) return errno;
  // A directory can be opened for reading, so it is turned away here, before a temporary is
  // created.
  if (S_ISDIR(srcStat.st_mode)) return EISDIR;
  struct stat destStat {};
  // A source of mode 04755 gives a new file 0755, while an existing regular destination keeps all
  // twelve bits. Exact then stops the umask from cutting them.
  const mode_t mode = ::stat(dest.c_str(), &destStat) == 0 && S_ISREG(destStat.st_mode)
                          ? destStat.st_mode & 07777
                          : srcStat.st_mode & 0777;
  TAtomicFile tmp(dest, mode, TNewFileMode::Exact);
  if (tmp.Error() != 0) return tmp.Error();
  if (const int e = CopyData(src.Fd(), tmp)) return e;
  return tmp.Commit(overwrite);
}

std::string LastErrorText(int e, bool isPath = false) {
  return SystemErrorText(ErrnoToWinError(e, isPath));
}

}  // namespace

TAtomicFile::TAtomicFile(const std::string& target, mode_t mode, TNewFileMode rule)
    : FTarget(target) {
  // The temporary must share the target's folder because a rename cannot cross file systems.
  // "/a/b" gives "/a/"; without a slash, npos + 1 wraps to 0 and gives "".
  const std::string folder = target.substr(0, target.rfind('/') + 1);  // "" for a bare name
  std::random_device random;
  for (int attempt = 0; attempt < 100 && FFd < 0; ++attempt) {
    FTemp = folder + TempFileName(random);
    FFd = ::open(FTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    // Only a name already taken is worth another draw; other errors would repeat.
    if (FFd < 0 && errno != EEXIST) break;
  }
  if (FFd < 0) {
    // Nothing was created, so the name is dropped before Fail; Discard would otherwise unlink a
    // file that belongs to someone else.
    FTemp.clear();
    Fail("open");
  } else if (rule == TNewFileMode::Exact && ::fchmod(FFd, mode) != 0) {
    Fail("fchmod");
  }
}

TAtomicFile::~TAtomicFile() {
  Discard();
}

FILE* TAtomicFile::Stream() {
  if (FStream == nullptr && FFd >= 0) {
    FStream = ::fdopen(FFd, "wb");
    if (FStream == nullptr) Fail("fdopen");
  }
  // The earlier failure is reported again; EBADF stands for a file already committed.
  if (FStream == nullptr) errno = FError != 0 ? FError : EBADF;
  return FStream;
}

int TAtomicFile::Write(const void* data, size_t size) {
  if (FFd < 0) return FError != 0 ? FError : EBADF;
  const auto* p = static_cast<const char*>(data);
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (size > 0) {
    const ssize_t w = ::write(FFd, p, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail("write");
    }
    p += w;
    size -= static_cast<size_t>(w);
  }
  return 0;
}

int TAtomicFile::Commit(bool replace) {
  if (FFd < 0) return FError != 0 ? FError : EBADF;
  if (FStream != nullptr && std::fflush(FStream) != 0) return Fail("fflush");
  if (::fsync(FFd) != 0) return Fail("fsync");
  // fclose also closes FFd, so only one of the two calls may run. Both members are reset before
  // the result is checked, so that Discard does not close again.
  const int closed = FStream != nullptr ? std::fclose(FStream) : ::close(FFd);
  FStream = nullptr;
  FFd = -1;
  if (closed != 0) return Fail("close");
  const bool placed =
      replace ? ::rename(FTemp.c_str(), FTarget.c_str()) == 0 : RenameNoReplace(FTemp, FTarget);
  if (!placed) return Fail("rename");
  FTemp.clear();
  return 0;
}

int TAtomicFile::Fail(const char* call) {
  // errno is saved first because the calls in Discard may change it.
  FError = errno;
  FFailedCall = call;
  Discard();
  return FError;
}

void TAtomicFile::Discard() {
  if (FStream != nullptr) {
    std::fclose(FStream);
  } else if (FFd >= 0) {
    ::close(FFd);
  }
  FStream = nullptr;
  FFd = -1;
  if (!FTemp.empty()) ::unlink(FTemp.c_str());
  FTemp.clear();
}

int WriteFileAtomic(const std::string& path, const void* data, size_t size, mode_t mode,
                    TNewFileMode rule) {
  TAtomicFile file(path, mode, rule);
  // A failed creation needs no check of its own: Write returns its error, even for size 0.
  if (const int e = file.Write(data, size)) return e;
  return file.Commit();
}

void CopyFileTo(const std::string& ASource, const std::string& ADest, bool AOverwrite) {
  // "/x" yields the folder "/", "/a/x" yields "/a", and "x" yields an empty folder, which is
  // refused.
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
  // This early check gives the clearer message. A destination that appears later is still refused
  // by Commit, but is then reported as a file that could not be created.
  if (!AOverwrite && ::stat(ADest.c_str(), &st) == 0) {
    throw Exception("File copy failed. The file \"" + name +
                    "\" already exists in destination folder.");
  }

  if (const int e = CopyThroughTemp(ASource, ADest, AOverwrite)) {
    throw Exception("File copy Failed. The file \"" + name + "\" could not be created.\r\n" +
                    LastErrorText(e));
  }
}

}  // namespace kv
