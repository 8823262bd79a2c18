#include "KVMachineStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "KV.Common.RTL.h"
#include "KV.Common.Strings.h"
#include "KVBuildConfig.h"
#include "KVCryptoOwners.h"
#include "KVFileOps.h"
#include "KVMachineLocks.h"
#include "KVStoreRows.h"
#include "KVTrustStore.h"

namespace kv {

namespace {

std::mutex gRootLock;
std::string gRoot = KV_MACHINE_DATA_DIR;
std::atomic<uint64_t> gRootChanges{0};

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kCertMode = 0644;
constexpr mode_t kKeyFolderMode = 0700;
constexpr mode_t kKeyMode = 0600;

std::string StoresFolder(const std::string& root) {
  return root + "/stores";
}
std::string KeysFolder(const std::string& root) {
  return root + "/keys";
}

// A store name becomes one folder name: nothing that could leave the stores folder.
bool ValidStoreName(const std::string& n) {
  if (n.empty() || n.size() > 255 || n[0] == '.') return false;
  for (unsigned char c : n)
    if (c < 32 || c == '/' || c == '\\' || c == 127) return false;
  return true;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Names of the sub-folders of `dir` (none when it cannot be read).
std::vector<std::string> SubFolders(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (!ValidStoreName(n)) continue;
    if (e->d_type == DT_DIR ||
        ((e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) && IsDir(dir + "/" + n)))
      out.push_back(n);
  }
  ::closedir(d);
  return out;
}

// The system stores come into being once per root and process; a store folder removed later
// reads as an empty store and is made again by a writable open.
void EnsureSystemStores(const std::string& root) {
  static std::mutex lock;
  static std::set<std::string> done;
  std::lock_guard<std::mutex> g(lock);
  if (done.count(root)) return;
  for (const auto& n : SystemStoreNames())
    ForceDirectories(StoresFolder(root) + "/" + n, kFolderMode);
  done.insert(root);  // a root without rights is not tried again; writable opens make their own
}

std::string Utf8OfEntry(X509_NAME_ENTRY* e) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
  const crypto::UniqueOpenSSLBytes owned(utf8);
  if (n < 0) return {};
  return std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
}

// Text as the system's 512-character name buffer holds it: up to the first NUL and at most
// 511 UTF-16 code units (a character beyond the basic plane takes two).
std::string CutName(std::string s) {
  s.resize(std::min(s.size(), std::strlen(s.c_str())));
  size_t units = 0, i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80         ? 1
                       : (c >> 5) == 6  ? 2
                       : (c >> 4) == 14 ? 3
                       : (c >> 3) == 30 ? 4
                                        : 1;
    const size_t w = len == 4 ? 2 : 1;
    if (units + w > 511) break;
    units += w;
    i += len;
  }
  s.resize(std::min(i, s.size()));
  return s;
}

// Encoded integer content bytes of the serial, least significant first.
TBytes SerialBlob(X509* x) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  unsigned char* der = nullptr;
  const int n = i2d_ASN1_INTEGER(serial, &der);
  const crypto::UniqueOpenSSLBytes owned(der);
  TBytes out;
  if (n > 2) {
    // Tag 0x02, then a short or long form length.
    size_t p = 1;
    size_t len = der[p++];
    if (len & 0x80) {
      const size_t k = len & 0x7F;
      len = 0;
      for (size_t i = 0; i < k && p < static_cast<size_t>(n); ++i) len = (len << 8) | der[p++];
    }
    if (p + len == static_cast<size_t>(n)) out.assign(der + p, der + p + len);
    std::reverse(out.begin(), out.end());
  }
  return out;
}

TBytes NameBlob(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t len = 0;
  if (!name || !X509_NAME_get0_der(name, &der, &len)) return {};
  return TBytes(der, der + len);
}

// Drops the sign-extension bytes at the most significant end, so that equal integers compare
// equal however they were encoded.
std::pair<const uint8_t*, size_t> TrimInteger(const TBytes& lsbFirst) {
  size_t n = lsbFirst.size();
  if (n == 0) return {lsbFirst.data(), 0};
  const bool negative = (lsbFirst[n - 1] & 0x80) != 0;
  const uint8_t pad = negative ? 0xFF : 0x00;
  while (n > 1 && lsbFirst[n - 1] == pad && ((lsbFirst[n - 2] & 0x80) != 0) == negative) --n;
  return {lsbFirst.data(), n};
}

bool SameInteger(const TBytes& a, const TBytes& b) {
  const auto [pa, na] = TrimInteger(a);
  const auto [pb, nb] = TrimInteger(b);
  return na == nb && (na == 0 || std::memcmp(pa, pb, na) == 0);
}

bool TimeToTm(const ASN1_TIME* t, std::tm& out) {
  std::tm tm{};
  if (!t || !ASN1_TIME_to_tm(t, &tm)) return false;
  const int year = tm.tm_year + 1900;
  if (year < 1601 || year > 30827) return false;
  out = tm;
  return true;
}

std::string KeyPath(const std::string& root, const std::string& thumb) {
  return KeysFolder(root) + "/" + thumb + ".key";
}

void Check(uint32_t rc) {
  if (rc != 0) RaiseOSError(rc);
}

// Files written by older systems encrypt with algorithms that OpenSSL 3 keeps in its legacy
// provider: it is loaded the first time a file needs it. True when it was loaded just now.
bool LoadLegacyAlgorithms() {
  struct Unload {
    void operator()(OSSL_PROVIDER* p) const { OSSL_PROVIDER_unload(p); }
  };
  static std::mutex lock;
  static std::unique_ptr<OSSL_PROVIDER, Unload> legacy, fallback;
  static bool tried = false;
  std::lock_guard<std::mutex> g(lock);
  if (tried) return false;
  tried = true;
  // Loading one provider explicitly would switch the implicit default off: keep it.
  fallback.reset(OSSL_PROVIDER_load(nullptr, "default"));
  legacy.reset(OSSL_PROVIDER_load(nullptr, "legacy"));
  ERR_clear_error();
  return legacy != nullptr;
}

}  // namespace

bool SameSerialNumber(const TBytes& a, const TBytes& b) {
  return SameInteger(a, b);
}

// ---- root -------------------------------------------------------------------------------------

std::string GetMachineDataRoot() {
  std::lock_guard<std::mutex> g(gRootLock);
  return gRoot;
}

void SetMachineDataRoot(const std::string& root) {
  std::lock_guard<std::mutex> g(gRootLock);
  if (gRoot == root) return;
  gRoot = root;
  ++gRootChanges;
}

uint64_t MachineDataRootChanges() noexcept {
  return gRootChanges.load();
}

const std::vector<std::string>& SystemStoreNames() {
  static const std::vector<std::string> names = {"MY",
                                                 "Root",
                                                 "Trust",
                                                 "CA",
                                                 "TrustedPublisher",
                                                 "Disallowed",
                                                 "AuthRoot",
                                                 "TrustedPeople",
                                                 "ClientAuthIssuer",
                                                 "Remote Desktop",
                                                 "SmartCardRoot",
                                                 "TrustedDevices",
                                                 "WebHosting"};
  return names;
}

// ---- certificate ------------------------------------------------------------------------------

namespace {
// The simple display name of a name: its first common name, else organisational unit, else
// organisation, else e-mail attribute; else the first e-mail of the alternative names that
// `alternatives` gives (owned by the caller of it, freed here); else the name's first attribute.
std::string DisplayNameOf(const X509_NAME* name,
                          const std::function<GENERAL_NAMES*()>& alternatives) {
  if (name) {
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                    NID_pkcs9_emailAddress}) {
      const int idx = X509_NAME_get_index_by_NID(const_cast<X509_NAME*>(name), nid, -1);
      if (idx >= 0)
        return CutName(Utf8OfEntry(X509_NAME_get_entry(const_cast<X509_NAME*>(name), idx)));
    }
  }
  const crypto::UniqueGeneralNames altNames(alternatives());
  GENERAL_NAMES* alt = altNames.get();
  std::string email;
  bool found = false;
  for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
    if (g->type == GEN_EMAIL) {
      const ASN1_IA5STRING* s = g->d.rfc822Name;
      email.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                   static_cast<size_t>(ASN1_STRING_length(s)));
      found = true;
      break;
    }
  }
  ERR_clear_error();
  if (found) return CutName(email);
  if (name && X509_NAME_entry_count(name) > 0)
    return CutName(Utf8OfEntry(X509_NAME_get_entry(const_cast<X509_NAME*>(name), 0)));
  return {};
}

// The simple display name of a certificate's subject or issuer.
std::string DisplayName(X509* x509, bool issuer) {
  return DisplayNameOf(issuer ? X509_get_issuer_name(x509) : X509_get_subject_name(x509), [&] {
    return static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(
        x509, issuer ? NID_issuer_alt_name : NID_subject_alt_name, nullptr, nullptr));
  });
}

}  // namespace

TCertificatePtr TMachineCertificate::Parse(const uint8_t* der, size_t size) {
  if (!der || size == 0 || size > kMaxCertFile) return nullptr;
  const unsigned char* p = der;
  crypto::UniqueX509 owned(d2i_X509(nullptr, &p, static_cast<long>(size)));
  if (!owned) {
    ERR_clear_error();
    return nullptr;
  }
  X509* x = owned.get();
  auto data = std::make_shared<TData>();
  data->Cert = std::move(owned);
  if (p != der + size) return nullptr;  // trailing bytes: not exactly one certificate
  data->Encoded.assign(der, der + size);
  unsigned int mdLen = 0;
  if (!EVP_Digest(der, size, data->Sha1.data(), &mdLen, EVP_sha1(), nullptr) || mdLen != 20) {
    ERR_clear_error();
    return nullptr;
  }
  data->Info.SerialNumber = SerialBlob(x);
  data->Info.Issuer = NameBlob(X509_get_issuer_name(x));
  data->Info.Subject = NameBlob(X509_get_subject_name(x));
  TCertificatePtr c(new TMachineCertificate);
  c->FData = std::move(data);
  return c;
}

TMachineCertificate::~TMachineCertificate() = default;

TMachineCertificate::TData::~TData() = default;

TCertificatePtr TMachineCertificate::Clone() const {
  TCertificatePtr c(new TMachineCertificate);
  c->FData = FData;
  c->FKey = FKey;
  c->FStoreName = FStoreName;
  return c;
}

namespace {

// Parsed certificates of recently looked-up files. An entry serves while its file is the same
// file with the same size and times; that is checked again once an entry has served for
// kRecheck, and at once after this process changed the file. At most kCapacity entries; the least
// recently used goes first.
class TCertCache {
 public:
  TCertificatePtr Get(const std::string& path) {
    std::lock_guard<std::mutex> g(FLock);
    auto it = FEntries.find(path);
    if (it == FEntries.end()) return nullptr;
    Entry& e = it->second;
    const auto now = std::chrono::steady_clock::now();
    if (now - e.checked >= kRecheck) {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || !Same(e, st)) {
        FOrder.erase(e.order);
        FEntries.erase(it);
        return nullptr;
      }
      e.checked = now;
    }
    FOrder.splice(FOrder.begin(), FOrder, e.order);
    return e.cert->Clone();
  }

  void Put(const std::string& path, const struct stat& st, const TMachineCertificate& cert) {
    std::lock_guard<std::mutex> g(FLock);
    EraseLocked(path);
    if (FEntries.size() >= kCapacity) {
      FEntries.erase(FOrder.back());
      FOrder.pop_back();
    }
    FOrder.push_front(path);
    Entry e{st.st_dev,  st.st_ino,    st.st_size,     st.st_mtim,
            st.st_ctim, cert.Clone(), FOrder.begin(), std::chrono::steady_clock::now()};
    FEntries.emplace(path, std::move(e));
  }

  void Erase(const std::string& path) {
    std::lock_guard<std::mutex> g(FLock);
    EraseLocked(path);
  }

 private:
  static constexpr size_t kCapacity = 1024;
  static constexpr auto kRecheck = std::chrono::seconds(1);
  struct Entry {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime, ctime;
    TCertificatePtr cert;
    std::list<std::string>::iterator order;
    std::chrono::steady_clock::time_point checked;
  };
  static bool Same(const Entry& e, const struct stat& st) {
    return e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
           e.mtime.tv_sec == st.st_mtim.tv_sec && e.mtime.tv_nsec == st.st_mtim.tv_nsec &&
           e.ctime.tv_sec == st.st_ctim.tv_sec && e.ctime.tv_nsec == st.st_ctim.tv_nsec;
  }
  void EraseLocked(const std::string& path) {
    auto it = FEntries.find(path);
    if (it == FEntries.end()) return;
    FOrder.erase(it->second.order);
    FEntries.erase(it);
  }
  std::mutex FLock;
  std::unordered_map<std::string, Entry> FEntries;
  std::list<std::string> FOrder;
};

TCertCache gCertCache;

}  // namespace

// ---- rows ---------------------------------------------------------------------------------------

namespace {

// One DER element: its tag, its contents, and the whole element.
struct TDer {
  uint8_t tag = 0;
  const uint8_t* data = nullptr;  // the contents
  size_t size = 0;
  const uint8_t* start = nullptr;  // the tag
  size_t total = 0;
};

// Reads the element at `p` (low tag numbers, definite lengths) and moves past it.
bool NextDer(const uint8_t*& p, const uint8_t* end, TDer& out) {
  if (end - p < 2) return false;
  out.start = p;
  out.tag = *p++;
  if ((out.tag & 0x1F) == 0x1F) return false;
  size_t len = *p++;
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    if (n == 0 || n > 4 || static_cast<size_t>(end - p) < n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | *p++;
    if (len < 0x80) return false;  // not the shortest form
  }
  if (static_cast<size_t>(end - p) < len) return false;
  out.data = p;
  out.size = len;
  p += len;
  out.total = static_cast<size_t>(p - out.start);
  return true;
}

crypto::UniqueX509Name NameOf(const TDer& d) {
  const unsigned char* p = d.start;
  crypto::UniqueX509Name n(d2i_X509_NAME(nullptr, &p, static_cast<long>(d.total)));
  if (!n || p != d.start + d.total) return nullptr;
  return n;
}

// The alternative names in the certificate's SEQUENCE OF extensions, or nullptr.
GENERAL_NAMES* AltNamesOf(const TDer* extensions, int nid) {
  if (!extensions) return nullptr;
  const unsigned char* p = extensions->start;
  const crypto::UniqueExtensionStack exts(
      d2i_X509_EXTENSIONS(nullptr, &p, static_cast<long>(extensions->total)));
  if (!exts) return nullptr;
  return static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts.get(), nid, nullptr, nullptr));
}

// The display name of an issuer name. Stores hold many certificates of few issuers: a name
// whose display does not depend on the certificate's own extensions is worked out once.
bool IssuerDisplayName(const TDer& issuer, const TDer* extensions, std::string& out) {
  static std::mutex lock;
  static std::unordered_map<std::string, std::string> known;
  std::string key(reinterpret_cast<const char*>(issuer.start), issuer.total);
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = known.find(key);
    if (it != known.end()) {
      out = it->second;
      return true;
    }
  }
  const crypto::UniqueX509Name name = NameOf(issuer);
  if (!name) return false;
  bool usedExtensions = false;
  out = DisplayNameOf(name.get(), [&] {
    usedExtensions = true;
    return AltNamesOf(extensions, NID_issuer_alt_name);
  });
  if (!usedExtensions) {
    std::lock_guard<std::mutex> g(lock);
    if (known.size() >= 4096) known.clear();
    known.emplace(std::move(key), out);
  }
  return true;
}

}  // namespace

TCertRowPtr ReadCertRow(const uint8_t* der, size_t size) {
  if (!der || size == 0 || size > kMaxCertFile) return nullptr;
  const uint8_t* p = der;
  const uint8_t* end = der + size;
  TDer cert, tbs, sigAlg, sig;
  if (!NextDer(p, end, cert) || cert.tag != 0x30 || p != end) return nullptr;
  p = cert.data;
  end = cert.data + cert.size;
  if (!NextDer(p, end, tbs) || tbs.tag != 0x30 || !NextDer(p, end, sigAlg) || sigAlg.tag != 0x30 ||
      !NextDer(p, end, sig) || sig.tag != 0x03 || p != end)
    return nullptr;
  p = tbs.data;
  end = tbs.data + tbs.size;
  TDer e, serial, issuer, validity, subject, spki;
  if (!NextDer(p, end, e)) return nullptr;
  if (e.tag == 0xA0 && !NextDer(p, end, e)) return nullptr;  // the version
  serial = e;
  if (serial.tag != 0x02 || serial.size == 0 || !NextDer(p, end, e) || e.tag != 0x30 ||
      !NextDer(p, end, issuer) || issuer.tag != 0x30 || !NextDer(p, end, validity) ||
      validity.tag != 0x30 || !NextDer(p, end, subject) || subject.tag != 0x30 ||
      !NextDer(p, end, spki) || spki.tag != 0x30)
    return nullptr;
  TDer extensions;
  bool hasExtensions = false;
  while (p != end) {
    if (!NextDer(p, end, e)) return nullptr;
    if (e.tag == 0xA3) {
      extensions = e;
      hasExtensions = true;
    } else if (e.tag != 0x81 && e.tag != 0xA1 && e.tag != 0x82 && e.tag != 0xA2) {
      return nullptr;
    }
  }
  TDer notBefore, notAfter;
  const uint8_t* v = validity.data;
  const uint8_t* vEnd = validity.data + validity.size;
  if (!NextDer(v, vEnd, notBefore) || !NextDer(v, vEnd, notAfter) || v != vEnd) return nullptr;
  if (hasExtensions) {
    // [3] holds exactly one SEQUENCE OF extensions.
    const uint8_t* x = extensions.data;
    TDer seq;
    if (!NextDer(x, extensions.data + extensions.size, seq) || seq.tag != 0x30 ||
        x != extensions.data + extensions.size)
      return nullptr;
    extensions = seq;
  }

  auto row = std::make_shared<TCertRow>();
  unsigned int mdLen = 0;
  if (!EVP_Digest(der, size, row->Sha1.data(), &mdLen, EVP_sha1(), nullptr) || mdLen != 20) {
    ERR_clear_error();
    return nullptr;
  }
  row->Thumbprint = BytesToHex(row->Sha1.data(), row->Sha1.size());
  // The serial as the library keeps it: without sign-extension bytes, least significant first.
  const uint8_t* s = serial.data;
  size_t n = serial.size;
  while (n > 1 && ((s[0] == 0x00 && (s[1] & 0x80) == 0) || (s[0] == 0xFF && (s[1] & 0x80) != 0))) {
    ++s;
    --n;
  }
  row->Info.SerialNumber.assign(s, s + n);
  std::reverse(row->Info.SerialNumber.begin(), row->Info.SerialNumber.end());
  row->Info.Issuer.assign(issuer.start, issuer.start + issuer.total);
  row->Info.Subject.assign(subject.start, subject.start + subject.total);

  const TDer* ext = hasExtensions ? &extensions : nullptr;
  const crypto::UniqueX509Name subjectName = NameOf(subject);
  if (!subjectName) {
    ERR_clear_error();
    return nullptr;
  }
  row->Subject =
      DisplayNameOf(subjectName.get(), [&] { return AltNamesOf(ext, NID_subject_alt_name); });
  if (!IssuerDisplayName(issuer, ext, row->Issuer)) {
    ERR_clear_error();
    return nullptr;
  }
  const unsigned char* t = notAfter.start;
  const crypto::UniqueASN1Time time(d2i_ASN1_TIME(nullptr, &t, static_cast<long>(notAfter.total)));
  row->HasNotAfter = time && TimeToTm(time.get(), row->NotAfter);
  ERR_clear_error();
  return row;
}

// The rows of store folders (FindRow, EnumerateRows) live in KVStoreRows.cpp.

std::string TMachineCertificate::Thumbprint() const {
  return BytesToHex(FData->Sha1.data(), FData->Sha1.size());
}

std::string TMachineCertificate::SimpleDisplayName(bool issuer) const {
  TData& d = *FData;
  std::call_once(d.NamesOnce, [&d] {
    d.SubjectName = DisplayName(d.Cert.get(), false);
    d.IssuerName = DisplayName(d.Cert.get(), true);
  });
  return issuer ? d.IssuerName : d.SubjectName;
}

bool TMachineCertificate::NotAfter(std::tm& utc) const {
  return TimeToTm(X509_get0_notAfter(FData->Cert.get()), utc);
}

bool TMachineCertificate::NotBefore(std::tm& utc) const {
  return TimeToTm(X509_get0_notBefore(FData->Cert.get()), utc);
}

// ---- store ------------------------------------------------------------------------------------

std::unique_ptr<TMachineStore> TMachineStore::Open(const std::string& name, bool readOnly,
                                                   const std::string& root) {
  if (!ValidStoreName(name) || root.empty()) RaiseOSError(err::kInvalidParameter);
  EnsureSystemStores(root);
  const std::string stores = StoresFolder(root);
  // Store names are case-insensitive: find the canonical spelling.
  std::string canonical;
  bool system = false;
  for (const auto& n : SystemStoreNames())
    if (CompareTextNoCase(n, name) == 0) {
      canonical = n;
      system = true;
      break;
    }
  if (canonical.empty()) {
    if (IsDir(stores + "/" + name)) {
      canonical = name;
    } else {
      for (const auto& n : SubFolders(stores))
        if (CompareTextNoCase(n, name) == 0) canonical = n;
    }
  }
  const bool exists = !canonical.empty() && (system || IsDir(stores + "/" + canonical));
  if (canonical.empty()) canonical = name;

  std::unique_ptr<TMachineStore> s(new TMachineStore);
  s->FRoot = root;
  s->FName = canonical;
  s->FFolder = stores + "/" + canonical;
  s->FReadOnly = readOnly;
  s->FTrust = canonical == "Root";
  if (s->FTrust) return s;
  if (readOnly) {
    if (!exists) RaiseOSError(err::kFileNotFound);
  } else {
    Check(ForceDirectories(s->FFolder, kFolderMode));
    if (::faccessat(AT_FDCWD, s->FFolder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      RaiseOSError(ErrnoToWinError(errno));
  }
  return s;
}

TCertificatePtr TMachineStore::LoadFile(const std::string& thumb, bool cached) const {
  if (FTrust) {
    TCertificatePtr c = trust::Find(FRoot, thumb);
    if (c) c->FStoreName = FName;
    return c;
  }
  const std::string path = FFolder + "/" + thumb + ".cer";
  if (cached) {
    if (TCertificatePtr hit = gCertCache.Get(path)) {
      hit->FStoreName = FName;
      return hit;
    }
  }
  struct stat st;
  TBytes der;
  if (ReadWholeFile(path, der, kMaxCertFile, &st) != 0) return nullptr;
  TCertificatePtr c = TMachineCertificate::Parse(der.data(), der.size());
  if (!c || c->Thumbprint() != thumb) return nullptr;  // corrupt, or not the file's name
  c->FStoreName = FName;
  if (cached) gCertCache.Put(path, st, *c);
  return c;
}

void TMachineStore::Enumerate(const std::function<bool(TCertificatePtr)>& visit) const {
  if (FTrust) {
    trust::Enumerate(FRoot, [&](TCertificatePtr c) {
      c->FStoreName = FName;
      return visit(std::move(c));
    });
    return;
  }
  std::vector<std::string> thumbs;
  DIR* d = ::opendir(FFolder.c_str());
  if (!d) {
    if (errno == ENOENT) return;  // a system store not yet made holds nothing
    RaiseOSError(ErrnoToWinError(errno));
  }
  while (dirent* e = ::readdir(d)) {
    const size_t len = std::strlen(e->d_name);
    if (len == 44 && std::memcmp(e->d_name + 40, ".cer", 4) == 0) {
      std::string t(e->d_name, 40);
      if (IsHexThumbprint(t)) thumbs.push_back(std::move(t));
    }
  }
  ::closedir(d);
  std::sort(thumbs.begin(), thumbs.end());
  for (const auto& t : thumbs) {
    TCertificatePtr c = LoadFile(t, false);
    if (c && !visit(std::move(c))) return;
  }
}

TCertificatePtr TMachineStore::FindBySha1(const uint8_t* hash, size_t size) const {
  if (!hash || size != 20) return nullptr;
  return LoadFile(BytesToHex(hash, size), true);
}

TCertificatePtr TMachineStore::FindByIssuerSerial(const TBytes& issuer,
                                                  const TBytes& serial) const {
  TCertificatePtr found;
  Enumerate([&](TCertificatePtr c) {
    if (c->Info().Issuer == issuer && SameInteger(c->Info().SerialNumber, serial)) {
      found = std::move(c);
      return false;
    }
    return true;
  });
  return found;
}

bool TMachineStore::HasPrivateKey(const TSha1Hash& hash) const {
  if (FTrust) return false;  // anchors come without keys
  const std::string t = BytesToHex(hash.data(), hash.size());
  return IsFile(FFolder + "/" + t + ".cer") && IsFile(KeyPath(FRoot, t));
}

void TMachineStore::Add(const TMachineCertificate& cert, TAddDisposition disposition) {
  if (FReadOnly) RaiseOSError(err::kAccessDenied);
  const std::string thumb = cert.Thumbprint();
  const std::string path = FFolder + "/" + thumb + ".cer";
  if (FTrust) {
    if (disposition == TAddDisposition::New && trust::IsTrusted(FRoot, thumb))
      RaiseOSError(err::kAlreadyExists);
    trust::Add(FRoot, cert);
    return;
  }
  TStoreLock lock(FRoot);
  ClearLeftovers();
  if (disposition == TAddDisposition::New || disposition == TAddDisposition::UseExisting) {
    if (LoadFile(thumb, false)) {
      if (disposition == TAddDisposition::New) RaiseOSError(err::kAlreadyExists);
      return;
    }
  }
  const std::string keyPath = KeyPath(FRoot, thumb);
  bool keyAdded = false;
  if (cert.FKey) {
    // The key lands first, so a certificate that others can see has its key already.
    const crypto::UniqueBIO bio(BIO_new(BIO_s_mem()));
    if (!bio) RaiseOSError(8);
    if (!PEM_write_bio_PKCS8PrivateKey(bio.get(), cert.FKey.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr)) {
      ERR_clear_error();
      RaiseOSError(err::kInvalidData);
    }
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    keyAdded = !IsFile(keyPath);
    uint32_t rc = ForceDirectories(KeysFolder(FRoot), kKeyFolderMode);
    if (rc == 0) rc = AtomicWriteFile(keyPath, data, static_cast<size_t>(len), kKeyMode);
    OPENSSL_cleanse(data, static_cast<size_t>(len));
    Check(rc);
  }
  gCertCache.Erase(path);
  ForgetFolder(FFolder, thumb);
  uint32_t rc = ForceDirectories(FFolder, kFolderMode);
  if (rc == 0) rc = AtomicWriteFile(path, cert.Encoded().data(), cert.Encoded().size(), kCertMode);
  if (rc != 0) {
    if (keyAdded) ::unlink(keyPath.c_str());  // no key stays behind for a certificate not added
    RaiseOSError(rc);
  }
}

void TMachineStore::Delete(const TMachineCertificate& cert) {
  if (FReadOnly) RaiseOSError(err::kAccessDenied);
  const std::string thumb = cert.Thumbprint();
  const std::string path = FFolder + "/" + thumb + ".cer";
  if (FTrust) {
    trust::Delete(FRoot, cert);
    return;
  }
  TStoreLock lock(FRoot);
  ClearLeftovers();
  gCertCache.Erase(path);
  ForgetFolder(FFolder, thumb);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) RaiseOSError(err::kCryptNotFound);
    RaiseOSError(ErrnoToWinError(errno));
  }
  // The private key goes with the last copy of its certificate.
  for (const auto& store : EnumMachineStores(FRoot))
    if (IsFile(StoresFolder(FRoot) + "/" + store + "/" + thumb + ".cer")) return;
  ::unlink(KeyPath(FRoot, thumb).c_str());
}

void TMachineStore::ClearLeftovers() const {
  RemoveLeftoverTemporaries(FFolder);
  RemoveLeftoverTemporaries(KeysFolder(FRoot));
}

std::vector<std::string> EnumMachineStores(const std::string& root) {
  EnsureSystemStores(root);
  std::vector<std::string> names = SystemStoreNames();
  std::vector<std::string> others;
  for (const auto& n : SubFolders(StoresFolder(root))) {
    const bool system = std::any_of(names.begin(), names.end(), [&](const std::string& s) {
      return CompareTextNoCase(s, n) == 0;
    });
    if (!system) others.push_back(n);
  }
  std::sort(others.begin(), others.end(),
            [](const std::string& a, const std::string& b) { return CompareTextNoCase(a, b) < 0; });
  names.insert(names.end(), others.begin(), others.end());
  return names;
}

// ---- PKCS#12 ----------------------------------------------------------------------------------

namespace {

struct PfxContents {
  std::vector<crypto::UniqueX509> certs;  // in the file's order
  std::vector<crypto::UniqueEVPKey> keys;
  void Clear() {
    certs.clear();
    keys.clear();
  }
};

[[noreturn]] void RaiseTooManyIterations(const char* what, uint64_t count) {
  throw Exception("The PKCS#12 file asks for " + std::to_string(count) + " iterations of its " +
                  what + "; files that ask for more than " + std::to_string(kMaxPfxIterations) +
                  " are refused, as deriving its keys would take far too long.");
}

// The iteration count an ASN.1 integer gives; above the cap for one that does not fit.
uint64_t IterationCount(const ASN1_INTEGER* n) {
  uint64_t v = 0;
  if (!n) return 1;
  if (!ASN1_INTEGER_get_uint64(&v, n)) {
    ERR_clear_error();
    return UINT64_MAX;
  }
  return v;
}

// Refuses an encryption whose key derivation asks for more iterations than the cap; checked
// before anything is derived.
void CheckEncryptionIterations(const X509_ALGOR* alg) {
  if (!alg) return;
  const ASN1_OBJECT* oid = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&oid, &ptype, &pval, alg);
  if (ptype != V_ASN1_SEQUENCE || !pval) return;  // the decryption refuses what it cannot read
  const ASN1_TYPE* param = alg->parameter;
  if (OBJ_obj2nid(oid) == NID_pbes2) {
    const crypto::UniquePBE2Param pbe2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), param)));
    if (!pbe2) {
      ERR_clear_error();
      return;
    }
    uint64_t iter = 0;
    if (pbe2->keyfunc && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2) {
      const crypto::UniquePBKDF2Param kdf(static_cast<PBKDF2PARAM*>(
          ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
      if (kdf) iter = IterationCount(kdf->iter);
    }
    ERR_clear_error();
    if (iter > kMaxPfxIterations) RaiseTooManyIterations("key derivation", iter);
    return;
  }
  const crypto::UniquePBEParam pbe(
      static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), param)));
  if (!pbe) {
    ERR_clear_error();
    return;
  }
  const uint64_t iter = IterationCount(pbe->iter);
  if (iter > kMaxPfxIterations) RaiseTooManyIterations("key derivation", iter);
}

// Collects the certificates and keys of a list of safe bags (and the lists nested in it).
// 0, 86 when a shrouded key does not decrypt, 13 for contents that do not decode.
uint32_t ReadBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pw, int pwLen,
                  PfxContents& out, int depth = 0) {
  if (depth > 8) return err::kInvalidData;
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag: {
        crypto::UniqueEVPKey k(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
        if (!k) return err::kInvalidData;
        out.keys.push_back(std::move(k));
        break;
      }
      case NID_pkcs8ShroudedKeyBag: {
        const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag);
        const X509_ALGOR* alg = nullptr;
        X509_SIG_get0(sig, &alg, nullptr);
        CheckEncryptionIterations(alg);
        const crypto::UniquePKCS8Info p8(PKCS8_decrypt(sig, pw, pwLen));
        if (!p8) return err::kInvalidPassword;
        crypto::UniqueEVPKey k(EVP_PKCS82PKEY(p8.get()));
        if (!k) return err::kInvalidData;
        out.keys.push_back(std::move(k));
        break;
      }
      case NID_certBag:
        if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
          crypto::UniqueX509 x(PKCS12_SAFEBAG_get1_cert(bag));
          if (!x) return err::kInvalidData;
          out.certs.push_back(std::move(x));
        }
        break;
      case NID_safeContentsBag: {
        const uint32_t rc = ReadBags(PKCS12_SAFEBAG_get0_safes(bag), pw, pwLen, out, depth + 1);
        if (rc != 0) return rc;
        break;
      }
      default:
        break;  // CRLs, secrets: nothing a store keeps
    }
  }
  return 0;
}

// Reads every certificate and key of the file with the password. 0, 86 when the password does
// not decrypt the contents, 13 for contents that do not decode.
uint32_t ReadPfx(PKCS12* p12, const char* pw, int pwLen, PfxContents& out) {
  out.Clear();
  // The lists are released on every way out, also when an iteration check raises.
  const crypto::UniquePKCS7Stack safesGuard(PKCS12_unpack_authsafes(p12));
  STACK_OF(PKCS7)* safes = safesGuard.get();
  if (!safes) return err::kInvalidData;
  uint32_t rc = 0;
  for (int i = 0; rc == 0 && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    crypto::UniqueSafeBagStack bagsGuard;
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    const int nid = OBJ_obj2nid(p7->type);
    if (nid == NID_pkcs7_data) {
      bagsGuard.reset(bags = PKCS12_unpack_p7data(p7));
      if (!bags) rc = err::kInvalidData;
    } else if (nid == NID_pkcs7_encrypted) {
      if (p7->d.encrypted && p7->d.encrypted->enc_data)
        CheckEncryptionIterations(p7->d.encrypted->enc_data->algorithm);
      bagsGuard.reset(bags = PKCS12_unpack_p7encdata(p7, pw, pwLen));
      if (!bags) rc = err::kInvalidPassword;
    } else {
      continue;  // enveloped contents: not something a password opens
    }
    if (bags) rc = ReadBags(bags, pw, pwLen, out);
  }
  ERR_clear_error();
  return rc;
}

// Reads the file with the legacy algorithms loaded when the first try failed.
uint32_t ReadPfxAnyAlgorithm(PKCS12* p12, const char* pw, int pwLen, PfxContents& out) {
  uint32_t rc = ReadPfx(p12, pw, pwLen, out);
  if (rc != 0 && LoadLegacyAlgorithms()) rc = ReadPfx(p12, pw, pwLen, out);
  return rc;
}

}  // namespace

std::unique_ptr<TPfxCertStore> TPfxCertStore::Import(const TBytes& pfx,
                                                     const std::string& password) {
  const unsigned char* p = pfx.data();
  PKCS12* p12 = pfx.empty() ? nullptr : d2i_PKCS12(nullptr, &p, static_cast<long>(pfx.size()));
  if (!p12) {
    ERR_clear_error();
    RaiseOSError(err::kInvalidData);
  }
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12Guard(p12, PKCS12_free);
  // An empty password is tried both as no password and as an empty text: tools differ.
  const char* pw = password.c_str();
  int pwLen = static_cast<int>(password.size());
  PfxContents contents;
  uint32_t rc = 0;
  if (PKCS12_mac_present(p12)) {
    const ASN1_INTEGER* macIter = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &macIter, p12);
    const uint64_t iter = IterationCount(macIter);
    if (iter > kMaxPfxIterations) RaiseTooManyIterations("integrity check", iter);
    bool ok = PKCS12_verify_mac(p12, pw, pwLen) == 1;
    if (!ok && password.empty()) {
      ok = PKCS12_verify_mac(p12, nullptr, 0) == 1;
      if (ok) pw = nullptr;
    }
    if (!ok) {
      ERR_clear_error();
      RaiseOSError(err::kInvalidPassword);
    }
    // The password is right: what does not decrypt now is damage.
    rc = ReadPfxAnyAlgorithm(p12, pw, pwLen, contents);
    if (rc == err::kInvalidPassword) rc = err::kInvalidData;
  } else {
    // Without an integrity check, the password is right when the contents decrypt with it.
    rc = ReadPfxAnyAlgorithm(p12, pw, pwLen, contents);
    if (rc == err::kInvalidPassword && password.empty())
      rc = ReadPfxAnyAlgorithm(p12, nullptr, 0, contents);
  }
  if (rc != 0) RaiseOSError(rc);

  // Each certificate gets the key whose public key matches its own.
  std::unique_ptr<TPfxCertStore> store(new TPfxCertStore);
  std::vector<TCertificatePtr> withKey;
  std::set<std::string> seen;
  for (const crypto::UniqueX509& cert : contents.certs) {
    X509* x = cert.get();
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    const crypto::UniqueOpenSSLBytes owned(der);
    TCertificatePtr c = n > 0 ? TMachineCertificate::Parse(der, static_cast<size_t>(n)) : nullptr;
    if (!c || !seen.insert(c->Thumbprint()).second) continue;
    for (const crypto::UniqueEVPKey& key : contents.keys)
      if (EVP_PKEY* k = key.get(); X509_check_private_key(x, k) == 1) {
        EVP_PKEY_up_ref(k);
        c->FKey = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
        break;
      }
    ERR_clear_error();
    (c->FKey ? withKey : store->FCerts).push_back(std::move(c));
  }
  for (auto& c : withKey) store->FCerts.push_back(std::move(c));
  return store;
}

}  // namespace kv
