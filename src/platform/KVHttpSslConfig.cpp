#include "KVHttpSslConfig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KV.Common.Hash.h"
#include "KV.Common.RTL.h"
#include "KV.Common.Strings.h"
#include "KVFileOps.h"
#include "KVMachineLocks.h"
#include "KVMachineStore.h"
#include "KVWinsock.h"

namespace kv {

namespace {

enum class Kind { Ip, Sni };

struct Record {
  Kind kind = Kind::Ip;
  sockaddr_storage addr{};  // ip: the endpoint; sni: the wildcard address with the port
  std::string host;         // sni only
  TBytes hash;
  TGUID appId;
  std::string store, ctlId, ctlStore;
  uint32_t checkMode = 0, freshness = 0, urlTimeout = 0, flags = 0;
};

struct Line {
  bool parsed = false;
  Record rec;
  std::string text;  // the line as the file holds it (without its line break)
};
using LinePtr = std::shared_ptr<const Line>;
using Lines = std::vector<LinePtr>;

// A parsed line for a new record.
LinePtr NewLine(const Record& r);

constexpr const char* kHeader = "# KVCertificateManager HTTP SSL configuration, version 1";

std::string Folder() {
  return GetMachineDataRoot() + "/httpsys";
}
std::string TablePath(const std::string& folder) {
  return folder + "/sslbindings.conf";
}

uint16_t PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

bool SameKey(const Record& a, const Record& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == Kind::Sni)
    return PortOf(a.addr) == PortOf(b.addr) && CompareTextNoCase(a.host, b.host) == 0;
  if (a.addr.ss_family != b.addr.ss_family) return false;
  if (a.addr.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a.addr);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b.addr);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a.addr);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b.addr);
  return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
         std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

// ---- text of the table ------------------------------------------------------------------------

std::string Escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '%' || u < 32 || u == 127) {
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    const int h = HexDigit(s[i + 1]), l = HexDigit(s[i + 2]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return true;
}

bool ParseNumber(std::string_view s, uint32_t& v) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
  }
  if (x > 0xFFFFFFFFu) return false;
  v = static_cast<uint32_t>(x);
  return true;
}

std::string AddressText(const sockaddr_storage& a) {
  char buf[80];
  uint32_t len = sizeof buf;
  if (WSAAddressToStringW(reinterpret_cast<const sockaddr*>(&a), sizeof a, nullptr, buf, &len) != 0)
    return {};
  return buf;
}

bool ParseIpEndpoint(const std::string& text, sockaddr_storage& out) {
  sockaddr_storage a{};
  int len = sizeof a;
  if (WSAStringToAddressW(text.c_str(), AF_INET, nullptr, reinterpret_cast<sockaddr*>(&a), &len) !=
      0) {
    a = {};
    len = sizeof a;
    if (WSAStringToAddressW(text.c_str(), AF_INET6, nullptr, reinterpret_cast<sockaddr*>(&a),
                            &len) != 0)
      return false;
  }
  out = a;
  return true;
}

sockaddr_storage WildcardWithPort(uint16_t port) {
  sockaddr_storage a{};
  auto& sin = reinterpret_cast<sockaddr_in&>(a);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(port);
  return a;
}

std::string FormatRecord(const Record& r) {
  std::string s = r.kind == Kind::Ip ? "ip" : "sni";
  s += '\t';
  s += r.kind == Kind::Ip ? AddressText(r.addr)
                          : Escape(r.host) + ":" + std::to_string(PortOf(r.addr));
  s += '\t';
  s += BytesToHex(r.hash);
  s += '\t';
  s += GUIDToString(r.appId);
  (s += '\t') += Escape(r.store);
  for (uint32_t n : {r.checkMode, r.freshness, r.urlTimeout}) (s += '\t') += std::to_string(n);
  (s += '\t') += Escape(r.ctlId);
  (s += '\t') += Escape(r.ctlStore);
  (s += '\t') += std::to_string(r.flags);
  return s;
}

bool ParseRecord(std::string_view line, Record& r) {
  std::vector<std::string_view> f;
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    f.push_back(
        line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (f.size() != 11) return false;
  Record x;
  if (f[0] == "ip") {
    x.kind = Kind::Ip;
    if (!ParseIpEndpoint(std::string(f[1]), x.addr) || PortOf(x.addr) == 0) return false;
  } else if (f[0] == "sni") {
    x.kind = Kind::Sni;
    const size_t colon = f[1].rfind(':');
    uint32_t port = 0;
    if (colon == std::string_view::npos || !Unescape(f[1].substr(0, colon), x.host) ||
        x.host.empty() || !ParseNumber(f[1].substr(colon + 1), port) || port == 0 || port > 65535)
      return false;
    x.addr = WildcardWithPort(static_cast<uint16_t>(port));
  } else {
    return false;
  }
  if (f[2].size() % 2 != 0) return false;
  for (char c : f[2])
    if (HexDigit(c) < 0) return false;
  x.hash = HexToBytes(f[2]);
  if (!TryStringToGUID(f[3], x.appId) || !Unescape(f[4], x.store) ||
      !ParseNumber(f[5], x.checkMode) || !ParseNumber(f[6], x.freshness) ||
      !ParseNumber(f[7], x.urlTimeout) || !Unescape(f[8], x.ctlId) || !Unescape(f[9], x.ctlStore) ||
      !ParseNumber(f[10], x.flags))
    return false;
  r = std::move(x);
  return true;
}

// The lines of the table's text. `unfinished` receives whether the text ends inside a line
// (without its line break): what a reader sees while a line is being appended.
Lines ParseTable(const TBytes& bytes, bool& unfinished) {
  Lines lines;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  unfinished = !text.empty() && text.back() != '\n';
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(start, end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    start = end + 1;
    if (l == kHeader || l.empty()) continue;  // the header is written again on every save
    auto line = std::make_shared<Line>();
    line->parsed = l[0] != '#' && ParseRecord(l, line->rec);
    line->text.assign(l);
    lines.push_back(std::move(line));
  }
  return lines;
}

LinePtr NewLine(const Record& r) {
  auto line = std::make_shared<Line>();
  line->parsed = true;
  line->rec = r;
  line->text = FormatRecord(r);
  return line;
}

uint32_t SaveTable(const std::string& path, const Lines& lines) {
  size_t size = std::strlen(kHeader) + 1;
  for (const auto& l : lines) size += l->text.size() + 1;
  std::string out;
  out.reserve(size);
  out += kHeader;
  out += '\n';
  for (const auto& l : lines) {
    out += l->text;
    out += '\n';
  }
  return AtomicWriteFile(path, out.data(), out.size(), 0644);
}

// ---- read snapshots ---------------------------------------------------------------------------

// A hash of a record's key: records with the same key (SameKey) have the same hash.
uint64_t KeyHash(const Record& r) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  auto mix = [&h](const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  const uint16_t port = PortOf(r.addr);
  mix(&port, sizeof port);
  if (r.kind == Kind::Sni) {
    for (char c : r.host) {
      const auto u = static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(c)));
      mix(&u, 1);
    }
  } else if (r.addr.ss_family == AF_INET) {
    mix(&reinterpret_cast<const sockaddr_in&>(r.addr).sin_addr, sizeof(in_addr));
  } else {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(r.addr);
    mix(&a6.sin6_addr, sizeof a6.sin6_addr);
    mix(&a6.sin6_scope_id, sizeof a6.sin6_scope_id);
  }
  return h;
}

// Lines of a table version, in blocks of at most kBlockLines. A version made by appending shares
// every block but the last with the version it was made from, so an append copies at most one
// block, whatever the size of the table.
constexpr size_t kBlockLines = 1024;
using Block = std::vector<LinePtr>;

// The parsed records of one kind in the table's order, with the hash of each one's key.
struct RecordIndex {
  std::vector<const Record*> records;
  std::vector<uint64_t> keys;
  void Add(const Record& r) {
    records.push_back(&r);
    keys.push_back(KeyHash(r));
  }
  const Record* Find(const Record& key) const {
    const uint64_t h = KeyHash(key);
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == h && SameKey(*records[i], key)) return records[i];
    return nullptr;
  }
};

// The table as read from (or written to) one version of the file.
struct Snapshot {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  std::string path;
  uint64_t rootChanges = 0;  // MachineDataRootChanges() when the path was worked out
  std::vector<std::shared_ptr<const Block>> blocks;
  size_t lineCount = 0;
  RecordIndex ip, sni;
  bool exists = false;      // the file was there
  bool unfinished = false;  // its text ends without a line break
  // The change count of the lock file that went with this version, when read or written under
  // the lock; 0 when not known.
  uint64_t generation = 0;

  const RecordIndex& Of(Kind kind) const { return kind == Kind::Ip ? ip : sni; }

  // Adds a line at the end (copying only the last block, which other versions may share).
  void Append(LinePtr line) {
    auto last = std::make_shared<Block>();
    last->reserve(kBlockLines);
    if (!blocks.empty() && blocks.back()->size() < kBlockLines)
      *last = *blocks.back();
    else
      blocks.emplace_back();
    if (line->parsed) (line->rec.kind == Kind::Ip ? ip : sni).Add(line->rec);
    last->push_back(std::move(line));
    blocks.back() = std::move(last);
    ++lineCount;
  }

  Lines Flat() const {
    Lines all;
    all.reserve(lineCount);
    for (const auto& b : blocks) all.insert(all.end(), b->begin(), b->end());
    return all;
  }
};

// A version holding `lines`.
void SetLines(Snapshot& s, Lines lines) {
  s.blocks.clear();
  s.ip = {};
  s.sni = {};
  s.lineCount = lines.size();
  for (size_t i = 0; i < lines.size(); i += kBlockLines) {
    auto b = std::make_shared<Block>(
        std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(i)),
        std::make_move_iterator(
            lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), i + kBlockLines))));
    for (const auto& l : *b)
      if (l->parsed) (l->rec.kind == Kind::Ip ? s.ip : s.sni).Add(l->rec);
    s.blocks.push_back(std::move(b));
  }
}

void SetIdentity(Snapshot& s, const std::string& path, const struct stat& st) {
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  s.path = path;
}

bool SameFile(const Snapshot& s, const std::string& path, const struct stat& st) {
  return s.path == path && s.dev == st.st_dev && s.ino == st.st_ino && s.size == st.st_size &&
         s.mtime.tv_sec == st.st_mtim.tv_sec && s.mtime.tv_nsec == st.st_mtim.tv_nsec &&
         s.ctime.tv_sec == st.st_ctim.tv_sec && s.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

std::mutex gSnapLock;
std::shared_ptr<const Snapshot> gSnap;
std::chrono::steady_clock::time_point gSnapChecked;

// How long an enumeration may go on from the table it started with.
constexpr auto kEnumerationWindow = std::chrono::seconds(1);

// Reads and parses the table file into a snapshot; 0 or an error code. A missing file is an
// empty table.
uint32_t ReadSnapshot(const std::string& path, std::shared_ptr<Snapshot>& out) {
  out = std::make_shared<Snapshot>();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 0u : ErrnoToWinError(errno);
  struct stat st;
  TBytes bytes;
  uint32_t rc = 0;
  if (::fstat(fd, &st) != 0) rc = ErrnoToWinError(errno);
  if (rc == 0) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        rc = ErrnoToWinError(errno);
        break;
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    bytes.resize(got);
  }
  ::close(fd);
  if (rc != 0) return rc;
  SetIdentity(*out, path, st);
  out->exists = true;
  SetLines(*out, ParseTable(bytes, out->unfinished));
  return 0;
}

// A table read without the lock whose text ends inside a line may have been read while a line
// was being appended: read it again under the lock, where no change is under way. Without the
// rights to take the lock the table is taken as read (an unfinished line is then one a person
// wrote without a final line break, or one a change is still writing and that is not a binding
// yet as long as it does not parse).
uint32_t ReadWholeSnapshot(const std::string& path, std::shared_ptr<Snapshot>& out) {
  uint32_t rc = ReadSnapshot(path, out);
  if (rc != 0 || !out->unfinished) return rc;
  TBindingTableLock lock(GetMachineDataRoot(), std::nothrow);
  if (lock.Error() != 0) return 0;
  std::shared_ptr<Snapshot> again;
  rc = ReadSnapshot(path, again);
  if (rc == 0) out = std::move(again);
  return rc;
}

void Publish(std::shared_ptr<const Snapshot> snap) {
  std::lock_guard<std::mutex> g(gSnapLock);
  gSnap = std::move(snap);
  gSnapChecked = std::chrono::steady_clock::now();
}

// The table as it is now; an unchanged file is not read again. With `continuing` (the next
// entries of an enumeration), the table the enumeration started from is kept for up to
// kEnumerationWindow, so one enumeration sees one table even while another process changes it.
// 0 or an error code.
uint32_t CurrentTable(std::shared_ptr<const Snapshot>& out, bool continuing = false) {
  if (continuing) {
    std::lock_guard<std::mutex> g(gSnapLock);
    if (gSnap && gSnap->rootChanges == MachineDataRootChanges() &&
        std::chrono::steady_clock::now() - gSnapChecked < kEnumerationWindow) {
      out = gSnap;
      return 0;
    }
  }
  const uint64_t rootChanges = MachineDataRootChanges();
  const std::string path = TablePath(Folder());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      out = std::make_shared<Snapshot>();
      return 0;
    }
    return ErrnoToWinError(errno);
  }
  {
    std::lock_guard<std::mutex> g(gSnapLock);
    if (gSnap && SameFile(*gSnap, path, st)) {
      gSnapChecked = std::chrono::steady_clock::now();
      out = gSnap;
      return 0;
    }
  }
  std::shared_ptr<Snapshot> snap;
  const uint32_t rc = ReadWholeSnapshot(path, snap);
  if (rc != 0) return rc;
  snap->rootChanges = rootChanges;
  Publish(snap);
  out = std::move(snap);
  return 0;
}

// ---- records of the calls ---------------------------------------------------------------------

bool ValidText(const char* s, size_t maxLen) {
  return s == nullptr || std::strlen(s) <= maxLen;
}

// The key of a set, delete or query record. 87 for a bad one.
uint32_t KeyFromIp(const HTTP_SERVICE_CONFIG_SSL_KEY& key, Record& r) {
  r.kind = Kind::Ip;
  if (!key.pIpPort) return err::kInvalidParameter;
  r.addr = {};
  if (key.pIpPort->sa_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, key.pIpPort, sizeof sin);
    auto& d = reinterpret_cast<sockaddr_in&>(r.addr);
    d.sin_family = AF_INET;
    d.sin_port = sin.sin_port;
    d.sin_addr = sin.sin_addr;
  } else if (key.pIpPort->sa_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, key.pIpPort, sizeof sin6);
    auto& d = reinterpret_cast<sockaddr_in6&>(r.addr);
    d.sin6_family = AF_INET6;
    d.sin6_port = sin6.sin6_port;
    d.sin6_addr = sin6.sin6_addr;
    d.sin6_scope_id = sin6.sin6_scope_id;
  } else {
    return err::kInvalidParameter;
  }
  return PortOf(r.addr) == 0 ? err::kInvalidParameter : 0;
}

uint32_t KeyFromSni(const HTTP_SERVICE_CONFIG_SSL_SNI_KEY& key, Record& r) {
  r.kind = Kind::Sni;
  if (key.IpPort.ss_family != AF_INET) return err::kInvalidParameter;
  const auto& sin = reinterpret_cast<const sockaddr_in&>(key.IpPort);
  if (sin.sin_addr.s_addr != htonl(INADDR_ANY) || sin.sin_port == 0 || !key.Host)
    return err::kInvalidParameter;
  r.host = key.Host;
  if (r.host.empty() || r.host.size() > 255) return err::kInvalidParameter;
  for (unsigned char c : r.host)
    if (c <= 32 || c == 127) return err::kInvalidParameter;
  r.addr = WildcardWithPort(ntohs(sin.sin_port));
  return 0;
}

uint32_t ParamsFrom(const HTTP_SERVICE_CONFIG_SSL_PARAM& p, Record& r) {
  if (p.SslHashLength != 20 || !p.pSslHash) return err::kInvalidParameter;
  if (!ValidText(p.pSslCertStoreName, 255) || !ValidText(p.pDefaultSslCtlIdentifier, 4096) ||
      !ValidText(p.pDefaultSslCtlStoreName, 255))
    return err::kInvalidParameter;
  const auto* h = static_cast<const uint8_t*>(p.pSslHash);
  r.hash.assign(h, h + p.SslHashLength);
  r.appId = p.AppId;
  r.store = p.pSslCertStoreName ? p.pSslCertStoreName : "";
  r.checkMode = p.DefaultCertCheckMode;
  r.freshness = p.DefaultRevocationFreshnessTime;
  r.urlTimeout = p.DefaultRevocationUrlRetrievalTimeout;
  r.ctlId = p.pDefaultSslCtlIdentifier ? p.pDefaultSslCtlIdentifier : "";
  r.ctlStore = p.pDefaultSslCtlStoreName ? p.pDefaultSslCtlStoreName : "";
  r.flags = p.DefaultFlags;
  return 0;
}

uint32_t RecordOf(HTTP_SERVICE_CONFIG_ID id, const void* info, uint32_t len, bool withParams,
                  Record& r) {
  if (!info) return err::kInvalidParameter;
  if (id == HttpServiceConfigSSLCertInfo) {
    if (len < sizeof(HTTP_SERVICE_CONFIG_SSL_SET)) return err::kInvalidParameter;
    const auto& set = *static_cast<const HTTP_SERVICE_CONFIG_SSL_SET*>(info);
    const uint32_t rc = KeyFromIp(set.KeyDesc, r);
    return rc != 0 || !withParams ? rc : ParamsFrom(set.ParamDesc, r);
  }
  if (id == HttpServiceConfigSslSniCertInfo) {
    if (len < sizeof(HTTP_SERVICE_CONFIG_SSL_SNI_SET)) return err::kInvalidParameter;
    const auto& set = *static_cast<const HTTP_SERVICE_CONFIG_SSL_SNI_SET*>(info);
    const uint32_t rc = KeyFromSni(set.KeyDesc, r);
    return rc != 0 || !withParams ? rc : ParamsFrom(set.ParamDesc, r);
  }
  return err::kInvalidParameter;
}

// The endpoint can present the certificate only when the store holds it with its private key.
uint32_t CheckCertificate(const Record& r) {
  try {
    auto store = TMachineStore::Open(r.store.empty() ? "MY" : r.store, true);
    TSha1Hash h;
    std::memcpy(h.data(), r.hash.data(), h.size());
    if (store->HasPrivateKey(h)) return 0;
  } catch (const EOSError& e) {
    if (e.ErrorCode() == err::kInvalidParameter) return err::kInvalidParameter;
  }
  return err::kNoSuchLogonSession;
}

// Changing the machine's configuration needs rights to its folder, as it needs an
// administrator on the system this layer stands in for: 5 without them.
uint32_t CheckRights() {
  const std::string folder = Folder();
  const uint32_t rc = ForceDirectories(folder, 0755);
  if (rc != 0) return rc;
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return ErrnoToWinError(errno);
  return 0;
}

// What AppendLines answers when the file is not the one `base` was read from: the table is
// then saved whole.
constexpr uint32_t kAppendNotPossible = 0xFFFFFFFFu;

// Appends the line `text` to the file `base` was read from, under the lock, and flushes it to
// disk; `after` receives the file's status then. A failed write takes the file back to its old
// length, so no part of the line stays behind. A text that ended without a line break gets one
// first.
uint32_t AppendLine(const Snapshot& base, const std::string& text, struct stat& after) {
  std::string out;
  out.reserve(text.size() + 2);
  if (base.unfinished) out += '\n';
  out += text;
  out += '\n';
  const int fd = ::open(base.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? kAppendNotPossible : ErrnoToWinError(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !SameFile(base, base.path, st)) {
    ::close(fd);
    return kAppendNotPossible;
  }
  size_t done = 0;
  int error = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (error == 0 && ::fdatasync(fd) != 0) error = errno;
  if (error == 0 && ::fstat(fd, &after) != 0) error = errno;
  if (error != 0) {
    if (::ftruncate(fd, base.size) == 0) ::fdatasync(fd);
    ::close(fd);
    return ErrnoToWinError(error);
  }
  if (::close(fd) != 0) return ErrnoToWinError(errno);
  return 0;
}

// The change count kept in the lock file: every change of the table under the lock counts
// one up before it writes, so a process that wrote the table last knows, under the lock, that
// no one changed it since. 0 when the lock file holds none.
uint64_t ReadGeneration(const std::string& lockFile) {
  const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[24] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  if (n <= 0) return 0;
  return std::strtoull(buf, nullptr, 10);
}

bool WriteGeneration(const std::string& lockFile, uint64_t generation) {
  const int fd = ::open(lockFile.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[24];
  const int n =
      std::snprintf(buf, sizeof buf, "%020llu\n", static_cast<unsigned long long>(generation));
  const bool ok = ::pwrite(fd, buf, static_cast<size_t>(n), 0) == n;
  ::close(fd);
  return ok;
}

// The table under the lock: the version on disk, parsed at most once (not at all when this
// process wrote that version).
struct TLockedTable {
  uint64_t rootChanges = 0;
  std::string path, lockFile;
  uint64_t generation = 0;
  std::shared_ptr<const Snapshot> base;
};

// Takes the binding-table lock, finds the table's version on disk and runs `f` on it under the
// lock. 0 or an error code.
template <class F>
uint32_t WithLockedTable(F f) {
  const uint64_t rootChanges = MachineDataRootChanges();
  const std::string root = GetMachineDataRoot();
  const std::string folder = root + "/httpsys";
  uint32_t rc = ForceDirectories(folder, 0755);
  if (rc != 0) return rc;
  TBindingTableLock lock(root, std::nothrow);
  rc = lock.Error();
  if (rc != 0) return rc;
  RemoveLeftoverTemporaries(folder);
  TLockedTable t;
  t.rootChanges = rootChanges;
  t.path = TablePath(folder);
  t.lockFile = TBindingTableLock::LockFile(root);
  t.generation = ReadGeneration(t.lockFile);
  struct stat st;
  if (::stat(t.path.c_str(), &st) == 0) {
    std::lock_guard<std::mutex> g(gSnapLock);
    if (gSnap && t.generation != 0 && gSnap->generation == t.generation &&
        SameFile(*gSnap, t.path, st))
      t.base = gSnap;
  } else if (errno != ENOENT) {
    return ErrnoToWinError(errno);
  }
  if (!t.base) {
    std::shared_ptr<Snapshot> read;
    rc = ReadSnapshot(t.path, read);
    if (rc != 0) return rc;
    t.base = std::move(read);
  }
  return f(t);
}

// Publishes `next`, the version this process has just written, so that it reads its own change
// at once without reading the file again.
void PublishWritten(std::shared_ptr<Snapshot> next, const TLockedTable& t, bool counted,
                    const struct stat& st) {
  SetIdentity(*next, t.path, st);
  next->rootChanges = t.rootChanges;
  next->exists = true;
  next->unfinished = false;
  next->generation = counted ? t.generation + 1 : 0;
  Publish(std::move(next));
}

// Saves `lines` as the whole table.
uint32_t SaveWhole(const TLockedTable& t, Lines lines) {
  const bool counted = WriteGeneration(t.lockFile, t.generation + 1);
  uint32_t rc = SaveTable(t.path, lines);
  struct stat st;
  if (rc != 0 || ::stat(t.path.c_str(), &st) != 0) {
    Publish(nullptr);
    return rc;
  }
  auto next = std::make_shared<Snapshot>();
  SetLines(*next, std::move(lines));
  PublishWritten(std::move(next), t, counted, st);
  return 0;
}

// Runs `change` on the table's lines under the lock and saves the table whole when `change`
// returns 0.
template <class F>
uint32_t ChangeTable(F change) {
  return WithLockedTable([&](const TLockedTable& t) -> uint32_t {
    Lines lines = t.base->Flat();
    const uint32_t rc = change(lines);
    return rc != 0 ? rc : SaveWhole(t, std::move(lines));
  });
}

// Adds a binding for a new endpoint under the lock: one line appended to the file. 183 when the
// endpoint is bound.
uint32_t AddToTable(const Record& r) {
  return WithLockedTable([&](const TLockedTable& t) -> uint32_t {
    if (t.base->Of(r.kind).Find(r)) return err::kAlreadyExists;
    LinePtr line = NewLine(r);
    auto saveWhole = [&] {
      Lines lines = t.base->Flat();
      lines.push_back(line);
      return SaveWhole(t, std::move(lines));
    };
    if (!t.base->exists) return saveWhole();
    const bool counted = WriteGeneration(t.lockFile, t.generation + 1);
    struct stat st;
    const uint32_t rc = AppendLine(*t.base, line->text, st);
    if (rc == kAppendNotPossible) return saveWhole();
    if (rc != 0) {
      Publish(nullptr);
      return rc;
    }
    auto next = std::make_shared<Snapshot>(*t.base);
    next->Append(std::move(line));
    PublishWritten(std::move(next), t, counted, st);
    return 0;
  });
}

size_t Align8(size_t n) {
  return (n + 7) & ~size_t{7};
}

// Writes a set record for `r` and the data it points to into `out`.
uint32_t CopyOut(const Record& r, void* out, uint32_t outLen, uint32_t* returnLength) {
  const bool ip = r.kind == Kind::Ip;
  const size_t head =
      ip ? sizeof(HTTP_SERVICE_CONFIG_SSL_SET) : sizeof(HTTP_SERVICE_CONFIG_SSL_SNI_SET);
  size_t off = Align8(head);
  const size_t addrOff = off;
  if (ip) off += sizeof(sockaddr_storage);
  const size_t hashOff = off;
  off += r.hash.size();
  auto place = [&](const std::string& s, bool always) -> size_t {
    if (s.empty() && !always) return 0;
    const size_t at = off;
    off += s.size() + 1;
    return at;
  };
  const size_t storeOff = place(r.store, false);
  const size_t ctlIdOff = place(r.ctlId, false);
  const size_t ctlStoreOff = place(r.ctlStore, false);
  const size_t hostOff = ip ? 0 : place(r.host, true);
  const size_t total = off;
  if (total > 0xFFFFFFFFu) return err::kInvalidData;
  if (returnLength) *returnLength = static_cast<uint32_t>(total);
  if (!out || outLen < total) return err::kInsufficientBuffer;

  auto* base = static_cast<uint8_t*>(out);
  std::memset(base, 0, total);
  auto str = [&](size_t at, const std::string& s) -> const char* {
    if (at == 0) return nullptr;
    std::memcpy(base + at, s.c_str(), s.size() + 1);
    return reinterpret_cast<const char*>(base + at);
  };
  HTTP_SERVICE_CONFIG_SSL_PARAM p{};
  p.SslHashLength = static_cast<uint32_t>(r.hash.size());
  if (!r.hash.empty()) std::memcpy(base + hashOff, r.hash.data(), r.hash.size());
  p.pSslHash = r.hash.empty() ? nullptr : base + hashOff;
  p.AppId = r.appId;
  p.pSslCertStoreName = str(storeOff, r.store);
  p.DefaultCertCheckMode = r.checkMode;
  p.DefaultRevocationFreshnessTime = r.freshness;
  p.DefaultRevocationUrlRetrievalTimeout = r.urlTimeout;
  p.pDefaultSslCtlIdentifier = str(ctlIdOff, r.ctlId);
  p.pDefaultSslCtlStoreName = str(ctlStoreOff, r.ctlStore);
  p.DefaultFlags = r.flags;
  if (ip) {
    std::memcpy(base + addrOff, &r.addr, sizeof r.addr);
    HTTP_SERVICE_CONFIG_SSL_SET set{};
    set.KeyDesc.pIpPort = reinterpret_cast<sockaddr*>(base + addrOff);
    set.ParamDesc = p;
    std::memcpy(base, &set, sizeof set);
  } else {
    HTTP_SERVICE_CONFIG_SSL_SNI_SET set{};
    set.KeyDesc.IpPort = r.addr;
    set.KeyDesc.Host = str(hostOff, r.host);
    set.ParamDesc = p;
    std::memcpy(base, &set, sizeof set);
  }
  return 0;
}

}  // namespace

std::string HttpSslConfigFile() {
  return TablePath(Folder());
}

uint32_t HttpInitialize(HTTPAPI_VERSION version, uint32_t flags, void* /*reserved*/) {
  const bool versionOk = (version.HttpApiMajorVersion == 1 || version.HttpApiMajorVersion == 2) &&
                         version.HttpApiMinorVersion == 0;
  if (!versionOk || flags == 0 || (flags & ~(HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG)) != 0)
    return err::kInvalidParameter;
  return 0;
}

uint32_t HttpTerminate(uint32_t flags, void* /*reserved*/) {
  if (flags == 0 || (flags & ~(HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG)) != 0)
    return err::kInvalidParameter;
  return 0;
}

uint32_t HttpSetServiceConfiguration(void* /*serviceHandle*/, HTTP_SERVICE_CONFIG_ID configId,
                                     const void* info, uint32_t len, void* /*overlapped*/) {
  Record r;
  uint32_t rc = RecordOf(configId, info, len, true, r);
  if (rc == 0) rc = CheckRights();
  if (rc == 0) rc = CheckCertificate(r);
  if (rc != 0) return rc;
  // A bound endpoint is answered from the table as it is, without taking the lock.
  std::shared_ptr<const Snapshot> snap;
  if (CurrentTable(snap) == 0 && snap->Of(r.kind).Find(r)) return err::kAlreadyExists;
  return AddToTable(r);
}

uint32_t HttpUpdateServiceConfiguration(void* /*serviceHandle*/, HTTP_SERVICE_CONFIG_ID configId,
                                        const void* info, uint32_t len, void* /*overlapped*/) {
  Record r;
  uint32_t rc = RecordOf(configId, info, len, true, r);
  if (rc == 0) rc = CheckRights();
  if (rc == 0) rc = CheckCertificate(r);
  if (rc != 0) return rc;
  return ChangeTable([&](Lines& lines) -> uint32_t {
    for (auto& l : lines)
      if (l->parsed && SameKey(l->rec, r)) {
        l = NewLine(r);  // in its place: the enumeration order stays
        return 0;
      }
    return err::kFileNotFound;
  });
}

uint32_t HttpUpdateServiceConfigurations(const HTTP_SERVICE_CONFIG_UPDATE* updates, size_t count) {
  if (count > 0 && !updates) return err::kInvalidParameter;
  std::vector<Record> records(count);
  uint32_t rc = 0;
  for (size_t i = 0; i < count && rc == 0; ++i)
    rc = RecordOf(updates[i].ConfigId, updates[i].ConfigInformation,
                  updates[i].ConfigInformationLength, true, records[i]);
  if (rc == 0 && count > 0) rc = CheckRights();
  // Each certificate is looked for once.
  std::vector<std::pair<std::string, TBytes>> checked;
  for (size_t i = 0; i < count && rc == 0; ++i) {
    const std::pair<std::string, TBytes> what{records[i].store, records[i].hash};
    if (std::find(checked.begin(), checked.end(), what) != checked.end()) continue;
    rc = CheckCertificate(records[i]);
    checked.push_back(what);
  }
  if (rc != 0 || count == 0) return rc;
  // The records by the hash of their key; the same endpoint twice is a bad request.
  std::unordered_multimap<uint64_t, size_t> byKey;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t h = KeyHash(records[i]);
    auto range = byKey.equal_range(h);
    for (auto it = range.first; it != range.second; ++it)
      if (SameKey(records[it->second], records[i])) return err::kInvalidParameter;
    byKey.emplace(h, i);
  }
  return ChangeTable([&](Lines& lines) -> uint32_t {
    size_t replaced = 0;
    std::vector<bool> found(count, false);
    for (auto& l : lines) {
      if (!l->parsed) continue;
      auto range = byKey.equal_range(KeyHash(l->rec));
      for (auto it = range.first; it != range.second; ++it)
        if (SameKey(l->rec, records[it->second])) {
          l = NewLine(records[it->second]);  // in its place: the enumeration order stays
          if (!found[it->second]) ++replaced;
          found[it->second] = true;
          break;
        }
    }
    return replaced == count ? 0 : err::kFileNotFound;
  });
}

uint32_t HttpDeleteServiceConfiguration(void* /*serviceHandle*/, HTTP_SERVICE_CONFIG_ID configId,
                                        const void* info, uint32_t len, void* /*overlapped*/) {
  Record r;
  uint32_t rc = RecordOf(configId, info, len, false, r);
  if (rc == 0) rc = CheckRights();
  if (rc != 0) return rc;
  std::shared_ptr<const Snapshot> snap;
  if (CurrentTable(snap) == 0 && !snap->Of(r.kind).Find(r)) return err::kFileNotFound;
  return ChangeTable([&](Lines& lines) -> uint32_t {
    for (auto it = lines.begin(); it != lines.end(); ++it)
      if ((*it)->parsed && SameKey((*it)->rec, r)) {
        lines.erase(it);
        return 0;
      }
    return err::kFileNotFound;
  });
}

uint32_t HttpQueryServiceConfiguration(void* /*serviceHandle*/, HTTP_SERVICE_CONFIG_ID configId,
                                       const void* input, uint32_t inputLength, void* output,
                                       uint32_t outputLength, uint32_t* returnLength,
                                       void* /*overlapped*/) {
  if (!input) return err::kInvalidParameter;
  HTTP_SERVICE_CONFIG_QUERY_TYPE type;
  uint32_t token = 0;
  Record key;
  if (configId == HttpServiceConfigSSLCertInfo) {
    if (inputLength < sizeof(HTTP_SERVICE_CONFIG_SSL_QUERY)) return err::kInvalidParameter;
    const auto& q = *static_cast<const HTTP_SERVICE_CONFIG_SSL_QUERY*>(input);
    type = q.QueryDesc;
    token = q.dwToken;
    if (type == HttpServiceConfigQueryExact && KeyFromIp(q.KeyDesc, key) != 0)
      return err::kInvalidParameter;
  } else if (configId == HttpServiceConfigSslSniCertInfo) {
    if (inputLength < sizeof(HTTP_SERVICE_CONFIG_SSL_SNI_QUERY)) return err::kInvalidParameter;
    const auto& q = *static_cast<const HTTP_SERVICE_CONFIG_SSL_SNI_QUERY*>(input);
    type = q.QueryDesc;
    token = q.dwToken;
    if (type == HttpServiceConfigQueryExact && KeyFromSni(q.KeyDesc, key) != 0)
      return err::kInvalidParameter;
  } else {
    return err::kInvalidParameter;
  }
  if (type != HttpServiceConfigQueryExact && type != HttpServiceConfigQueryNext)
    return err::kInvalidParameter;

  std::shared_ptr<const Snapshot> snap;
  const uint32_t rc = CurrentTable(snap, type == HttpServiceConfigQueryNext && token > 0);
  if (rc != 0) return rc;
  const RecordIndex& list =
      snap->Of(configId == HttpServiceConfigSSLCertInfo ? Kind::Ip : Kind::Sni);
  if (type == HttpServiceConfigQueryNext) {
    if (token >= list.records.size()) return err::kNoMoreItems;
    return CopyOut(*list.records[token], output, outputLength, returnLength);
  }
  if (const Record* r = list.Find(key)) return CopyOut(*r, output, outputLength, returnLength);
  return err::kFileNotFound;
}

}  // namespace kv
