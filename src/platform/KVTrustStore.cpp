/*
 * Reads the trust anchors from the system bundle and the local folder, and changes them by editing
 * files in that folder and running the update command, which rebuilds the bundle. Lookups go
 * through Enumerate, which merges both sources by thumbprint; the parsed bundle is shared in a
 * cache behind its own lock. Add and Delete hold TTrustLock for the whole change: the file edit
 * must come before the command, since the command works from the files. When the command fails,
 * the edit is undone first, and only then does RecoverAndRaise run the command again and throw.
 */
#include "KVTrustStore.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "KV.Common.Hash.h"
#include "KV.Common.RTL.h"
#include "KV.Common.SysTools.h"
#include "KVBuildConfig.h"
#include "KVCryptoOwners.h"
#include "KVFileOps.h"
#include "KVProcess.h"

namespace kv {

const char* const kDistributionAnchorText =
    "This certificate is a trust anchor of the distribution: it comes with the package "
    "\"ca-certificates\" and is not deleted here. To stop trusting it, deselect it with "
    "\"dpkg-reconfigure ca-certificates\" (or mark it with \"!\" in /etc/ca-certificates.conf) "
    "and run update-ca-certificates.";

namespace {

// 16 MiB, the limit handed to ReadWholeFile for the bundle. It fits the int length that ParsePem
// passes to BIO_new_mem_buf, as must a larger value put here.
constexpr size_t kMaxBundle = 16u << 20;
constexpr int kCommandTimeoutSeconds = 300;

std::mutex gSettingsLock;
// Guarded by gSettingsLock. While it holds a value, the root passed to TrustStoreSettingsFor makes
// no difference.
std::optional<TTrustStoreSettings> gOverride;

// Runs of spaces count as one separator and give no empty items: " a  b " yields "a" and "b".
// Quotes have no special meaning, so an argument that contains a space cannot be written in such a
// text.
std::vector<std::string> SplitBlanks(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The certificates of a PEM text, each parsed as the stores parse theirs.
std::vector<TCertificatePtr> ParsePem(const TBytes& text) {
  std::vector<TCertificatePtr> out;
  if (text.empty()) return out;
  const crypto::UniqueBIO bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return out;
  // Each certificate and its encoding are owned, so a failed push_back frees them as well.
  while (const crypto::UniqueX509 x{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d_X509 allocates the buffer itself and the caller must free
    // it with OpenSSL's own function, which `owned` does.
    const int n = i2d_X509(x.get(), &der);
    const crypto::UniqueOpenSSLBytes owned(der);
    if (n > 0)
      if (TCertificatePtr c = TMachineCertificate::Parse(der, static_cast<size_t>(n)))
        out.push_back(std::move(c));
  }
  // Reaching the end of the text makes PEM_read_bio_X509 queue a "no start line" error. It is
  // dropped here so that a later OpenSSL call on this thread is not blamed for it.
  ERR_clear_error();
  return out;
}

// The parsed bundle, kept while its file is unchanged (it holds about 140 certificates).
struct TBundleCache {
  // Guards the other fields, which change together: Certs is what the file at Path held when it
  // had the state in Stat.
  std::mutex Lock;
  std::string Path;
  struct stat Stat {};
  std::vector<std::shared_ptr<TMachineCertificate>> Certs;
};
TBundleCache gBundle;

// A bundle replaced by a rename shows up as another inode, and one rewritten in place as another
// size or modification time, down to the nanosecond.
bool SameStat(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Hands out clones, so the caller owns its certificates while the cache keeps its own for the next
// call. The result is empty when the file cannot be read.
std::vector<TCertificatePtr> BundleCertificates(const std::string& path) {
  std::vector<TCertificatePtr> out;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return out;
  std::lock_guard<std::mutex> g(gBundle.Lock);
  // The first call always reads: Path is still empty then, and an empty `path` has already failed
  // in stat.
  if (gBundle.Path != path || !SameStat(gBundle.Stat, st)) {
    TBytes text;
    struct stat read {};
    // The cache is touched only after a successful read, so a failure here leaves the earlier
    // entry whole.
    if (ReadWholeFile(path, text, kMaxBundle, &read) != 0) return out;
    gBundle.Certs.clear();
    for (auto& c : ParsePem(text)) gBundle.Certs.push_back(std::move(c));
    gBundle.Path = path;
    // Stores the state that came with the read, not the earlier `st`. Had the bundle been replaced
    // between the two, `st` would describe the old file and the next call would parse the new one
    // again for nothing.
    gBundle.Stat = read;
  }
  for (const auto& c : gBundle.Certs) out.push_back(c->Clone());
  return out;
}

// Every "*.crt" file under the local folder (sub-folders too, as update-ca-certificates
// looks), in name order.
void CrtFiles(const std::string& dir, std::vector<std::string>& out, int depth = 0) {
  // The starting folder is depth 0, so folders down to eight levels below it are read. The limit
  // also ends the recursion when a symbolic link points back to a parent folder, because the stat
  // below follows links.
  if (depth > 8) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(n);
  }
  ::closedir(d);
  // readdir returns names in no fixed order. Sorting is per folder, so the files of a sub-folder
  // come out at the place of that sub-folder's name.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string path = dir + "/" + n;
    struct stat st;
    // A dangling link ends up here and is skipped, as is an entry that vanished after the listing.
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      CrtFiles(path, out, depth + 1);
    } else if (S_ISREG(st.st_mode) && n.size() > 4 && n.compare(n.size() - 4, 4, ".crt") == 0) {
      out.push_back(path);
    }
  }
}

// One entry per certificate, not per file: a file with three certificates gives three entries with
// the same File and CertsInFile 3. Delete relies on that count to tell whether removing the file
// would take other certificates along.
struct TLocalAnchor {
  std::string File;
  TCertificatePtr Cert;
  size_t CertsInFile = 0;
};

std::vector<TLocalAnchor> LocalAnchors(const std::string& dir) {
  std::vector<TLocalAnchor> out;
  std::vector<std::string> files;
  CrtFiles(dir, files);
  for (const auto& f : files) {
    TBytes text;
    if (ReadWholeFile(f, text, 1u << 20) != 0) continue;
    std::vector<TCertificatePtr> certs = ParsePem(text);
    const size_t n = certs.size();
    for (auto& c : certs) out.push_back({f, std::move(c), n});
  }
  return out;
}

// The name depends on the thumbprint alone, so adding the same certificate again writes to the
// same file instead of making a second one.
std::string OurFileName(const std::string& dir, const std::string& thumbprint) {
  return dir + "/kvcertificatemanager-" + thumbprint + ".crt";
}

std::string PemOf(const TMachineCertificate& cert) {
  const crypto::UniqueBIO bio(BIO_new(BIO_s_mem()));
  if (!bio) RaiseOSError(8);
  std::string out;
  if (PEM_write_bio_X509(bio.get(), cert.Handle()) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // The memory behind `data` still belongs to the BIO and goes with it, hence the copy.
    out.assign(data, static_cast<size_t>(n));
  }
  ERR_clear_error();
  // Covers a failed PEM write too, since `out` is filled only after a successful one.
  if (out.empty()) RaiseOSError(err::kInvalidData);
  return out;
}

// Runs the update command (with `extra` arguments); raises Exception naming it on failure.
void RunUpdate(const TTrustStoreSettings& s, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = s.UpdateCommand;
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Serves the messages only; an empty command still goes to RunProgram as it is.
  const std::string name = argv.empty() ? std::string("update-ca-certificates") : argv[0];
  const TProgramResult r = RunProgram(argv, {}, kCommandTimeoutSeconds);
  if (r.Succeeded()) return;
  if (!r.Started)
    throw Exception("The trust store could not be updated: the command \"" + name +
                    "\" could not be run (" + std::strerror(r.StartError) +
                    "). Install the package \"ca-certificates\".");
  std::string output = r.Output;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  // Keeps the end of the output, where a failing command usually says why it stopped. Of 2500
  // bytes the first 500 are dropped and "..." stands in their place.
  if (output.size() > 2000) output = "..." + output.substr(output.size() - 2000);
  throw Exception("The trust store could not be updated: \"" + name + "\" failed (" +
                  r.FailureText() + ")" + (output.empty() ? std::string() : ":\r\n" + output));
}

bool BundleHolds(const std::string& bundle, const std::string& thumbprint) {
  for (const auto& c : BundleCertificates(bundle))
    if (c->Thumbprint() == thumbprint) return true;
  return false;
}

// After a failed update the anchor files are back as they were, but the command may have got
// as far as replacing the bundle or the hash links (it moves the new bundle into place before it
// runs its hooks). Runs it once more with "--fresh", so that the bundle and every link follow
// the files again, then raises the first failure with what the bundle really holds now.
[[noreturn]] void RecoverAndRaise(const TTrustStoreSettings& s, const std::string& thumbprint,
                                  const Exception& failure) {
  // Stays empty when the repair run succeeds; the message then has just the first failure and the
  // state of the bundle.
  std::string again;
  try {
    RunUpdate(s, {"--fresh"});
  } catch (const Exception& e) {
    again = "\r\nRunning it again to repair the bundle failed as well: " + e.Message();
  }
  // Asked after the repair run. If that run replaced the bundle, the changed file state makes the
  // cache read it again, so the answer describes the new file.
  const bool held = BundleHolds(s.BundleFile, thumbprint);
  throw Exception(failure.Message() + again + "\r\n" +
                  (held ? "The system bundle " + s.BundleFile +
                              " holds the certificate: programs that read it trust it."
                        : "The system bundle " + s.BundleFile +
                              " does not hold the certificate: programs that read it do not "
                              "trust it."));
}

// Serialises the changes of one trust setup between processes and threads.
class TTrustLock {
 public:
  // When this throws after FGuard was set up, the members already built are destroyed, so the
  // mutex is released.
  explicit TTrustLock(const std::string& root) {
    const uint32_t rc = ForceDirectories(root, 0755);
    if (rc != 0) RaiseOSError(rc);
    const uint32_t lrc = FLock.Acquire(root + "/trust.lock");
    if (lrc != 0) RaiseOSError(lrc);
  }

 private:
  // Declared before FLock, so the mutex is taken before the file lock and released after it. One
  // mutex serves all roots in the process and is not recursive: code that holds a TTrustLock must
  // not create another on the same thread.
  std::lock_guard<std::mutex> FGuard{Mutex()};
  TFileLock FLock;
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
};

}  // namespace

TTrustStoreSettings TrustStoreSettingsFor(const std::string& root) {
  {
    std::lock_guard<std::mutex> g(gSettingsLock);
    if (gOverride) return *gOverride;
  }
  TTrustStoreSettings s;
  // Compares the text of the path, so another spelling of the same folder gets the private setup
  // under "trust".
  if (root == KV_MACHINE_DATA_DIR) {
    s.BundleFile = KV_TRUST_BUNDLE;
    s.LocalAnchorsDir = KV_TRUST_LOCAL_DIR;
    s.UpdateCommand = SplitBlanks(KV_TRUST_UPDATE_COMMAND);
    return s;
  }
  const std::string t = root + "/trust";
  s.BundleFile = t + "/etc/ssl/certs/ca-certificates.crt";
  s.LocalAnchorsDir = t + "/usr/local/share/ca-certificates";
  s.UpdateCommand = SplitBlanks(KV_TRUST_UPDATE_COMMAND);
  // Added after the split, one argument for each option and each value, so a root whose path
  // contains blanks stays in one piece.
  for (const auto& a : std::vector<std::string>{
           "--certsconf", t + "/etc/ca-certificates.conf", "--certsdir",
           t + "/usr/share/ca-certificates", "--localcertsdir", s.LocalAnchorsDir, "--etccertsdir",
           t + "/etc/ssl/certs", "--hooksdir", t + "/etc/ca-certificates/update.d"})
    s.UpdateCommand.push_back(a);
  return s;
}

// Applies from the next TrustStoreSettingsFor call on. Add and Delete fetch their own copy at the
// start and use it for the file change and the command.
void SetTrustStoreSettings(std::optional<TTrustStoreSettings> settings) {
  std::lock_guard<std::mutex> g(gSettingsLock);
  gOverride = std::move(settings);
}

namespace trust {

namespace {

// The folders an update needs: the command changes into the links folder.
void PrepareFolders(const std::string& root, const TTrustStoreSettings& s) {
  for (const auto& dir : {ExtractFileDir(s.BundleFile), s.LocalAnchorsDir}) {
    const uint32_t rc = ForceDirectories(dir, 0755);
    if (rc != 0) RaiseOSError(rc);
  }
  if (root == KV_MACHINE_DATA_DIR) return;
  // A private setup has every folder the command is pointed at.
  const std::string t = root + "/trust";
  for (const auto& dir : {t + "/usr/share/ca-certificates", t + "/etc/ca-certificates/update.d"})
    ForceDirectories(dir, 0755);
  const std::string conf = t + "/etc/ca-certificates.conf";
  struct stat st;
  // Written only when stat finds none, so a configuration that a private setup already has keeps
  // its content.
  if (::stat(conf.c_str(), &st) != 0) WriteFileAtomic(conf, "", 0, 0644);
}

}  // namespace

void Enumerate(const std::string& root, const std::function<bool(TCertificatePtr)>& visit) {
  const TTrustStoreSettings s = TrustStoreSettingsFor(root);
  // Keyed by thumbprint, which gives both the order and one copy per certificate. emplace keeps
  // the entry that is there already, so for a certificate in both sources the bundle's copy is the
  // one visited.
  std::map<std::string, TCertificatePtr> all;
  for (auto& c : BundleCertificates(s.BundleFile)) {
    // Taken in a statement of its own, because in a single emplace call the certificate might be
    // moved away before its thumbprint is read.
    std::string t = c->Thumbprint();
    all.emplace(std::move(t), std::move(c));
  }
  for (auto& a : LocalAnchors(s.LocalAnchorsDir)) {
    std::string t = a.Cert->Thumbprint();
    all.emplace(std::move(t), std::move(a.Cert));
  }
  // Visiting starts after everything is collected, with the cache lock released, so `visit` may
  // itself call functions that read the bundle.
  for (auto& [thumb, cert] : all)
    if (!visit(std::move(cert))) return;
}

TCertificatePtr Find(const std::string& root, const std::string& thumbprint) {
  TCertificatePtr found;
  Enumerate(root, [&](TCertificatePtr c) {
    if (c->Thumbprint() != thumbprint) return true;
    found = std::move(c);
    return false;
  });
  return found;
}

// Looks at the local files alone. A certificate found only in the bundle gives false here although
// IsTrusted gives true.
bool IsLocalAnchor(const std::string& root, const std::string& thumbprint) {
  for (const auto& a : LocalAnchors(TrustStoreSettingsFor(root).LocalAnchorsDir))
    if (a.Cert->Thumbprint() == thumbprint) return true;
  return false;
}

bool IsTrusted(const std::string& root, const std::string& thumbprint) {
  return Find(root, thumbprint) != nullptr;
}

std::string AnchorWarning(const TMachineCertificate& cert) {
  X509* x = cert.Handle();
  std::string out;
  // The second argument asks for the signature to be verified as well, not just for matching
  // names. An error returns a negative value, so it leads to the same warning as a plain "no".
  if (X509_self_signed(x, 1) != 1) {
    const std::string issuer = cert.SimpleDisplayName(true);
    out += "This certificate is not self-signed: it was issued by \"" + issuer +
           "\". As a root it ends a chain only for programs that take any trusted certificate "
           "as the end of one (curl, GnuTLS); openssl, Python and the other programs that need "
           "a self-signed root at the end of a chain will not trust what it issued. Trust \"" +
           issuer + "\" instead to reach every program.";
  }
  ERR_clear_error();
  if ((X509_get_extension_flags(x) & EXFLAG_CA) == 0) {
    // Both warnings can apply, as for an ordinary server certificate issued by an authority; they
    // then stand on separate lines.
    if (!out.empty()) out += "\r\n";
    out +=
        "This certificate is not a certificate authority (its basic constraints do not let it "
        "issue certificates): programs will trust at most the certificate itself, never a "
        "certificate that it issued.";
  }
  return out;
}

void Add(const std::string& root, const TMachineCertificate& cert) {
  const TTrustStoreSettings s = TrustStoreSettingsFor(root);
  TTrustLock lock(root);
  // Checked under the lock, so of two processes adding the same certificate the second finds it
  // trusted and does not run the command again.
  if (IsTrusted(root, cert.Thumbprint())) return;
  PrepareFolders(root, s);
  const std::string file = OurFileName(s.LocalAnchorsDir, cert.Thumbprint());
  const std::string pem = PemOf(cert);
  const int rc = WriteFileAtomic(file, pem.data(), pem.size(), 0644, TNewFileMode::Exact);
  if (rc != 0) RaiseOSError(ErrnoToWinError(rc, true));
  try {
    RunUpdate(s, {});
  } catch (const Exception& e) {
    ::unlink(file.c_str());
    // The new anchor file has been unlinked by now, so the repair run builds the bundle without
    // it. This call always throws.
    RecoverAndRaise(s, cert.Thumbprint(), e);
  }
}

void Delete(const std::string& root, const TMachineCertificate& cert) {
  const TTrustStoreSettings s = TrustStoreSettingsFor(root);
  TTrustLock lock(root);
  const std::string thumb = cert.Thumbprint();
  std::vector<std::pair<std::string, TBytes>> removed;  // to put back when the update fails
  bool local = false;
  for (const auto& a : LocalAnchors(s.LocalAnchorsDir)) {
    if (a.Cert->Thumbprint() != thumb) continue;
    local = true;
    // A file that holds other certificates too stays: those are still trusted.
    if (a.CertsInFile != 1) RaiseOSError(err::kAccessDenied);
    // The content is read before the unlink, as it is the only copy from which a failed update can
    // restore the file.
    TBytes old;
    if (ReadWholeFile(a.File, old, 1u << 20) != 0) continue;
    if (::unlink(a.File.c_str()) != 0) RaiseOSError(ErrnoToWinError(errno));
    removed.emplace_back(a.File, std::move(old));
  }
  if (!local) {
    // No local file holds it: a certificate still found must come from the bundle, so it is a
    // distribution anchor and is refused; otherwise it is no anchor at all.
    RaiseOSError(Find(root, thumb) ? err::kAccessDenied : err::kCryptNotFound);
  }
  try {
    RunUpdate(s, {"--fresh"});
  } catch (const Exception& e) {
    // The files go back before the repair run, which would otherwise build a bundle without them.
    for (const auto& [file, bytes] : removed)
      WriteFileAtomic(file, bytes.data(), bytes.size(), 0644, TNewFileMode::Exact);
    RecoverAndRaise(s, thumb, e);
  }
}

}  // namespace trust

}  // namespace kv
