// Rows of the certificate files of the store folders: what this process has read of each
// folder, listed in the store's order, found by hash, and read in bulk for long listings.
#include "KVStoreRows.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "KV.Common.Hash.h"
#include "KV.Common.RTL.h"
#include "KVMachineStore.h"

namespace kv {

namespace {

// SHA-1 hashes are uniform: their first bytes are a good hash of their own.
struct TSha1Hasher {
  size_t operator()(const TSha1Hash& h) const noexcept {
    size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

// The hash a lower-case hex thumbprint (IsHexThumbprint) spells.
TSha1Hash HashOfThumbprint(std::string_view thumb) {
  TSha1Hash h{};
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < h.size() && 2 * i + 1 < thumb.size(); ++i)
    h[i] = static_cast<uint8_t>(digit(thumb[2 * i]) * 16 + digit(thumb[2 * i + 1]));
  return h;
}

}  // namespace

// Rows of the files of one store folder that this process has read, with each file's identity
// when it was read, and the folder's names as last looked at.
struct TFolderIndex {
  struct Entry {
    TCertRowPtr row;
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime, ctime;
    bool verified;  // the file was seen as it was read since the folder was last looked at
  };
  std::mutex lock;
  std::unordered_map<TSha1Hash, Entry, TSha1Hasher> rows;
  // The folder as FindRow last looked at it.
  bool looked = false;
  bool young = false;  // the folder had changed just before: the look is not trusted again
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{}, ctime{};
  std::unordered_set<TSha1Hash, TSha1Hasher> names;  // hashes the ".cer" files are named by
};

namespace {

bool SameIdentity(const TFolderIndex::Entry& e, const struct stat& st) {
  return e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
         e.mtime.tv_sec == st.st_mtim.tv_sec && e.mtime.tv_nsec == st.st_mtim.tv_nsec &&
         e.ctime.tv_sec == st.st_ctim.tv_sec && e.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

std::mutex gIndexesLock;
std::unordered_map<std::string, std::shared_ptr<TFolderIndex>> gIndexes;

std::shared_ptr<TFolderIndex> IndexOf(const std::string& folder) {
  std::lock_guard<std::mutex> g(gIndexesLock);
  auto& i = gIndexes[folder];
  if (!i) i = std::make_shared<TFolderIndex>();
  return i;
}

// Reads the row of `thumb`'s file in `dirFd` (its status `st`) into the index; nullptr when it is
// not a sound certificate named by its hash.
TCertRowPtr ReadRowFile(TFolderIndex& index, int dirFd, const std::string& thumb,
                        const struct stat& st) {
  index.rows.erase(HashOfThumbprint(thumb));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxCertFile) return nullptr;
  const int fd = ::openat(dirFd, (thumb + ".cer").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat now;
  TBytes der;
  bool ok = ::fstat(fd, &now) == 0 && static_cast<uint64_t>(now.st_size) <= kMaxCertFile;
  if (ok) {
    der.resize(static_cast<size_t>(now.st_size));
    size_t got = 0;
    while (got < der.size()) {
      const ssize_t r = ::read(fd, der.data() + got, der.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    ok = got == der.size();
  }
  ::close(fd);
  if (!ok) return nullptr;
  TCertRowPtr row = ReadCertRow(der.data(), der.size());
  if (!row || row->Thumbprint != thumb) return nullptr;
  index.rows[row->Sha1] = {row,         now.st_dev,  now.st_ino, now.st_size,
                           now.st_mtim, now.st_ctim, true};
  return row;
}

// The thumbprints of the ".cer" files of a folder; false when it cannot be read (errno set).
bool CerNames(int dirFd, std::vector<std::string>& out) {
  const int fd = ::dup(dirFd);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    const size_t len = std::strlen(e->d_name);
    if (len == 44 && std::memcmp(e->d_name + 40, ".cer", 4) == 0) {
      std::string t(e->d_name, 40);
      if (IsHexThumbprint(t)) out.push_back(std::move(t));
    }
  }
  ::closedir(d);
  return true;
}

// Looks at the folder (open as `dirFd`) for FindRow: when it is not as last looked at, its names
// are read again and every row kept must be seen again before it is trusted. A folder changed
// within the clock's resolution of the look may change again without its times changing: such a
// look is not trusted later. False when the folder cannot be read.
bool LookAtFolder(TFolderIndex& index, int dirFd) {
  struct stat st;
  if (::fstat(dirFd, &st) != 0) return false;
  const bool same =
      index.looked && !index.young && index.dev == st.st_dev && index.ino == st.st_ino &&
      index.mtime.tv_sec == st.st_mtim.tv_sec && index.mtime.tv_nsec == st.st_mtim.tv_nsec &&
      index.ctime.tv_sec == st.st_ctim.tv_sec && index.ctime.tv_nsec == st.st_ctim.tv_nsec;
  if (same) return true;
  std::vector<std::string> thumbs;
  if (!CerNames(dirFd, thumbs)) return false;
  index.names.clear();
  index.names.reserve(thumbs.size());
  for (const auto& t : thumbs) index.names.insert(HashOfThumbprint(t));
  for (auto& [name, entry] : index.rows) entry.verified = false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // File systems that keep whole seconds need a margin of seconds; the others a margin well
  // above the kernel's clock tick.
  const bool coarse = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
  const int64_t margin = coarse ? 2'000'000'000 : 100'000'000;
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  index.young = ns(now) - ns(st.st_mtim) < margin || ns(now) - ns(st.st_ctim) < margin;
  index.dev = st.st_dev;
  index.ino = st.st_ino;
  index.mtime = st.st_mtim;
  index.ctime = st.st_ctim;
  index.looked = true;
  return true;
}

// One file of a bulk read: what a worker found, put into the index afterwards.
struct TBulkRead {
  TSha1Hash hash;
  TCertRowPtr row;
  struct stat st {};
  bool known = false;  // the kept row is still the file's (only its identity was checked)
};

// Reads one file for PrefetchRows without touching the index: `kept` is the identity of the row
// the index holds for it, if any.
void ReadForBulk(int dirFd, const TFolderIndex::Entry* kept, TBulkRead& out) {
  const std::string name = BytesToHex(out.hash.data(), out.hash.size()) + ".cer";
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  bool ok = ::fstat(fd, &out.st) == 0 && S_ISREG(out.st.st_mode) &&
            static_cast<uint64_t>(out.st.st_size) <= kMaxCertFile;
  if (ok && kept && SameIdentity(*kept, out.st)) {
    out.known = true;
    ::close(fd);
    return;
  }
  TBytes der;
  if (ok) {
    der.resize(static_cast<size_t>(out.st.st_size));
    size_t got = 0;
    while (got < der.size()) {
      const ssize_t r = ::read(fd, der.data() + got, der.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    ok = got == der.size();
  }
  ::close(fd);
  if (!ok) return;
  TCertRowPtr row = ReadCertRow(der.data(), der.size());
  if (row && row->Sha1 == out.hash) out.row = std::move(row);
}

}  // namespace

void ForgetFolder(const std::string& folder, const std::string& thumb) {
  auto index = IndexOf(folder);
  std::lock_guard<std::mutex> g(index->lock);
  index->looked = false;
  index->rows.erase(HashOfThumbprint(thumb));
}

void ForgetCertRows() {
  std::lock_guard<std::mutex> g(gIndexesLock);
  gIndexes.clear();
}

void TMachineStore::EnumerateRows(const std::function<bool(const TCertRowPtr&)>& visit) const {
  if (FTrust) {
    // The trust store's anchors come from its bundle and folder: rows of the certificates.
    Enumerate([&](TCertificatePtr c) {
      TCertRowPtr row = ReadCertRow(c->Encoded().data(), c->Encoded().size());
      return !row || visit(row);
    });
    return;
  }
  const int dirFd = ::open(FFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    if (errno == ENOENT) return;  // a system store not yet made holds nothing
    RaiseOSError(ErrnoToWinError(errno));
  }
  std::vector<std::string> thumbs;
  if (!CerNames(dirFd, thumbs)) {
    const int e = errno;
    ::close(dirFd);
    RaiseOSError(ErrnoToWinError(e));
  }
  std::sort(thumbs.begin(), thumbs.end());
  std::shared_ptr<TFolderIndex> index = IndexOf(FFolder);
  std::vector<TCertRowPtr> rows;
  rows.reserve(thumbs.size());
  {
    std::lock_guard<std::mutex> g(index->lock);
    for (const auto& t : thumbs) {
      struct stat st;
      if (::fstatat(dirFd, (t + ".cer").c_str(), &st, 0) != 0) continue;
      auto it = index->rows.find(HashOfThumbprint(t));
      TCertRowPtr row;
      if (it != index->rows.end() && SameIdentity(it->second, st)) {
        row = it->second.row;
      } else {
        row = ReadRowFile(*index, dirFd, t, st);
      }
      if (row) rows.push_back(std::move(row));
    }
  }
  ::close(dirFd);
  for (const auto& r : rows)
    if (!visit(r)) return;
}

TCertRowPtr TMachineStore::FindRow(const uint8_t* hash, size_t size) const {
  if (!hash || size != 20) return nullptr;
  if (FTrust) {
    TCertificatePtr c = FindBySha1(hash, size);
    return c ? ReadCertRow(c->Encoded().data(), c->Encoded().size()) : nullptr;
  }
  TSha1Hash key;
  std::memcpy(key.data(), hash, key.size());
  if (!FIndex) FIndex = IndexOf(FFolder);
  TFolderIndex* index = FIndex.get();
  std::lock_guard<std::mutex> g(index->lock);
  int dirFd = -1;
  struct CloseDir {
    int& fd;
    ~CloseDir() {
      if (fd >= 0) ::close(fd);
    }
  } closeDir{dirFd};
  auto openDir = [&] {
    if (dirFd < 0) dirFd = ::open(FFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return dirFd >= 0;
  };
  if (!FFolderLooked) {
    if (!openDir() || !LookAtFolder(*index, dirFd)) return nullptr;
    FFolderLooked = true;
  }
  // A row seen as it was read since the folder was last looked at is the answer; the folder's
  // names are asked only for the others.
  auto it = index->rows.find(key);
  if (it != index->rows.end() && it->second.verified) return it->second.row;
  if (!index->names.count(key)) return nullptr;
  const std::string thumb = BytesToHex(hash, size);
  struct stat st;
  if (it != index->rows.end()) {
    // Read before the folder last changed: still the same file?
    if (::stat((FFolder + "/" + thumb + ".cer").c_str(), &st) != 0) return nullptr;
    if (SameIdentity(it->second, st)) {
      it->second.verified = true;
      return it->second.row;
    }
  }
  if (!openDir() || ::fstatat(dirFd, (thumb + ".cer").c_str(), &st, 0) != 0) return nullptr;
  return ReadRowFile(*index, dirFd, thumb, st);
}

void TMachineStore::PrefetchRows(const std::vector<TSha1Hash>& hashes) const {
  // Below this many files one thread reads them as fast as FindRow would.
  constexpr size_t kBulkMinimum = 256;
  if (FTrust || hashes.size() < kBulkMinimum) return;
  if (!FIndex) FIndex = IndexOf(FFolder);
  TFolderIndex& index = *FIndex;
  std::lock_guard<std::mutex> g(index.lock);
  const int dirFd = ::open(FFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  struct CloseDir {
    int fd;
    ~CloseDir() { ::close(fd); }
  } closeDir{dirFd};
  if (!FFolderLooked) {
    if (!LookAtFolder(index, dirFd)) return;
    FFolderLooked = true;
  }
  // A listing whose certificates were read already (a sample of them says so) has nothing to
  // read ahead; the few it misses, FindRow reads.
  constexpr size_t kSample = 64;
  size_t unread = 0;
  for (size_t i = 0; i < kSample; ++i) {
    auto it = index.rows.find(hashes[i * hashes.size() / kSample]);
    if (it == index.rows.end() || !it->second.verified) ++unread;
  }
  if (unread == 0) return;
  // The files the look-ups would read or check one by one, each once.
  std::vector<TBulkRead> work;
  std::vector<const TFolderIndex::Entry*> kept;
  std::unordered_set<TSha1Hash, TSha1Hasher> wanted;
  for (const TSha1Hash& h : hashes) {
    auto it = index.rows.find(h);
    if (it != index.rows.end() && it->second.verified) continue;
    if (!index.names.count(h) || !wanted.insert(h).second) continue;
    work.push_back({h, nullptr, {}, false});
    kept.push_back(it != index.rows.end() ? &it->second : nullptr);
  }
  if (work.size() < kBulkMinimum) return;  // FindRow reads the few left
  // Reading and parsing the files is independent work: a few threads share it.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min<size_t>({cores, 8, work.size() / (kBulkMinimum / 4)});
  std::atomic<size_t> next{0};
  auto worker = [&] {
    constexpr size_t kChunk = 64;
    for (size_t start = next.fetch_add(kChunk); start < work.size(); start = next.fetch_add(kChunk))
      for (size_t i = start; i < std::min(work.size(), start + kChunk); ++i)
        ReadForBulk(dirFd, kept[i], work[i]);
  };
  std::vector<std::thread> pool;
  try {
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  } catch (const std::system_error&) {
    // No more threads: the ones started and this one do the work.
  }
  worker();
  for (auto& t : pool) t.join();
  for (TBulkRead& r : work) {
    auto it = index.rows.find(r.hash);
    if (r.known && it != index.rows.end()) {
      it->second.verified = true;
    } else if (r.row) {
      index.rows[r.hash] = {std::move(r.row), r.st.st_dev,  r.st.st_ino, r.st.st_size,
                            r.st.st_mtim,     r.st.st_ctim, true};
    } else if (it != index.rows.end()) {
      index.rows.erase(it);  // gone or no longer sound: FindRow answers from the folder
    }
  }
}

}  // namespace kv
