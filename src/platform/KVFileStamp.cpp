/*
 * Records a path's identity, size and times with one stat and compares two such records to tell
 * whether the path changed in between. FileStamp decides whether a record can be relied on, and
 * Same never matches one that cannot.
 */
#include "KVFileStamp.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

namespace kv {

bool TFileStamp::Same(const TFileStamp& o) const noexcept {
  if (!Valid || !o.Valid || Exists != o.Exists) return false;
  if (!Exists) return true;
  return Dev == o.Dev && Ino == o.Ino && Size == o.Size && MTime.tv_sec == o.MTime.tv_sec &&
         MTime.tv_nsec == o.MTime.tv_nsec && CTime.tv_sec == o.CTime.tv_sec &&
         CTime.tv_nsec == o.CTime.tv_nsec;
}

TFileStamp FileStamp(const std::string& path) noexcept {
  TFileStamp s;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only these two errors prove that the path is absent; after others, such as a denied folder,
    // nothing is known.
    s.Valid = errno == ENOENT || errno == ENOTDIR;
    return s;
  }
  s.Exists = true;
  s.Dev = st.st_dev;
  s.Ino = st.st_ino;
  s.Size = st.st_size;
  s.MTime = st.st_mtim;
  s.CTime = st.st_ctim;
  // File systems that keep whole seconds need a margin of seconds; the others a margin well
  // above the kernel's clock tick.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const bool coarse = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
  const int64_t margin = coarse ? 2'000'000'000 : 100'000'000;
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  // With a 100 ms margin, a file changed 50 ms ago gives an invalid stamp; a time in the future
  // has a negative age and fails too.
  s.Valid = ns(now) - ns(st.st_mtim) >= margin && ns(now) - ns(st.st_ctim) >= margin;
  return s;
}

}  // namespace kv
