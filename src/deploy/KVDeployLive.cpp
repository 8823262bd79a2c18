// Endpoints, their live files and the deploy hooks.
#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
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
#include <set>

#include "KV.Common.RTL.h"
#include "KV.Common.Strings.h"
#include "KV.Common.SysTools.h"
#include "KVDeploy.h"
#include "KVDeployInternal.h"
#include "KVFileOps.h"
#include "KVHSysUtils.h"
#include "KVHooks.h"
#include "KVMachineLocks.h"
#include "KVMachineStore.h"

namespace kv {

namespace {

// Maps an endpoint to one folder name under live/, fills that folder with the bound certificate,
// its chain and its private key as PEM files, and runs hook programs with the endpoint's data in
// their environment. WriteLiveFiles and RemoveLiveFiles take the deploy lock first, whose
// constructor also makes live/; the work on the files inside goes through TLiveDir. RunDeployHooks
// takes no lock of its own. Results are collected in the caller's TDeployReport, while failures
// that stop the work leave as EOSError.
bool IsDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The group that may read the keys of live/, -1 when the machine has none.
gid_t SslCertGroup() {
  // A failed lookup and a missing group both give null, so both end as -1. Only the number is
  // kept, because the record belongs to the C library and a later lookup may overwrite it.
  const group* g = ::getgrnam("ssl-cert");
  return g ? g->gr_gid : static_cast<gid_t>(-1);
}

// Folder with exactly `mode`, group `gid` when it can be given (else the mode less the group's
// rights). Raises EOSError.
void MakeFolder(const std::string& path, gid_t gid) {
  uint32_t rc = ForceDirectories(path, 0750);
  if (rc != 0) RaiseOSError(rc);
  struct stat st;
  // lstat does not follow a link, so a link in the folder's place is refused even when it leads to
  // a folder.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) RaiseOSError(err::kAccessDenied);
  if (st.st_uid != ::geteuid()) return;  // someone else's folder: leave its rights alone
  // chown is skipped when the group is already right; the uid of -1 leaves the owner as it is. A
  // refused chown is no error here, it only leads to the narrower mode below.
  bool grouped = gid != static_cast<gid_t>(-1) &&
                 (st.st_gid == gid || ::chown(path.c_str(), static_cast<uid_t>(-1), gid) == 0);
  // Without the group, only the owner (and the server running as it) reads the folder.
  ::chmod(path.c_str(), grouped ? 0750 : 0700);
}

std::string KeyFileOf(const std::string& thumbprint) {
  return GetMachineDataRoot() + "/keys/" + thumbprint + ".key";
}

}  // namespace

// ---- endpoints --------------------------------------------------------------------------------

TDeployEndpoint TDeployEndpoint::FromIpEndpoint(const std::string& endpointText) {
  // The text is parsed and printed again, so Address comes from the parsed address and not from
  // the caller's spelling.
  const sockaddr_storage addr = StringToSockAddr(endpointText);
  const std::string canonical = SockAddrToString(reinterpret_cast<const sockaddr*>(&addr));
  TDeployEndpoint e;
  e.Kind = TKind::IpAddress;
  // The port sits in a different structure for each family and in network byte order.
  e.Port = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(addr).sin6_port
                                            : reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  std::string a = canonical;
  const size_t colon = a.rfind(':');
  if (colon != std::string::npos && a.find(']') != std::string::npos) {
    // For "[::1]:443" the last ']' is at index 4, so three characters from index 1 give "::1".
    // Text() puts the brackets back.
    a = a.substr(1, a.rfind(']') - 1);  // [v6]:port
  } else if (colon != std::string::npos && a.find(':') == colon) {
    a = a.substr(0, colon);  // v4:port
  }
  e.Address = a;
  return e;
}

// Keeps the name as given, capitals included; EndpointFolderName does the lower-casing for the
// folder.
TDeployEndpoint TDeployEndpoint::FromHostName(const std::string& hostName, uint16_t port) {
  TDeployEndpoint e;
  e.Kind = TKind::HostName;
  e.Address = hostName;
  e.Port = port;
  return e;
}

TDeployEndpoint TDeployEndpoint::FromListText(const std::string& caption, bool hostBinding) {
  if (!hostBinding) return FromIpEndpoint(caption);
  // Splits at the last colon: "example.com:443" gives the host "example.com" and the port text
  // "443".
  const size_t colon = caption.rfind(':');
  if (colon == std::string::npos) RaiseOSError(err::kInvalidParameter);
  const std::string port = caption.substr(colon + 1);
  char* end = nullptr;
  const long p = std::strtol(port.c_str(), &end, 10);
  // An empty port needs its own test, since strtol then stops at the terminator just as after a
  // good number. The test of *end refuses "443x", and the range test refuses 70000 before the cast
  // could cut it to 16 bits. Port 0 passes.
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) RaiseOSError(err::kInvalidParameter);
  return FromHostName(caption.substr(0, colon), static_cast<uint16_t>(p));
}

std::string TDeployEndpoint::Text() const {
  const std::string port = std::to_string(Port);
  // A colon inside an IP address means IPv6, whose own colons would run into the port without
  // brackets: "::1" with port 443 gives "[::1]:443".
  if (Kind == TKind::IpAddress && Address.find(':') != std::string::npos)
    return "[" + Address + "]:" + port;
  return Address + ":" + port;
}

namespace {

// "_" and the byte's two lower-case hex digits.
void AppendEscape(std::string& name, unsigned char c) {
  // '_' is 0x5F and gives "_5f". The parameter is unsigned so that bytes from 0x80 up still index
  // within the sixteen digits.
  static const char kHex[] = "0123456789abcdef";
  name += '_';
  name += kHex[c >> 4];
  name += kHex[c & 0xF];
}

}  // namespace

std::string EndpointFolderName(const TDeployEndpoint& endpoint) {
  // One folder per endpoint and one endpoint per folder: every character that is not kept
  // becomes an escape, and '_' itself is only ever the start of one (or of the wildcard's
  // "_." at the very beginning), so no two endpoints share a name.
  std::string name;
  // The two kinds cannot meet in one name: a host's ':' is escaped, while an IP endpoint's text
  // has at least the ':' before its port, which is kept.
  if (endpoint.IsHostName()) {
    const std::string& host = endpoint.Address;
    for (size_t i = 0; i < host.size(); ++i) {
      char c = host[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');  // as the table compares
      const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
      if (kept) {
        name += c;
      } else if (c == '*' && i == 0 && host.size() > 1 && host[1] == '.') {
        name += '_';  // the wildcard label keeps its readable folder: _.example.com-443
      } else {
        // "my_host" on port 443 becomes "my_5fhost-443". The wildcard's "_." cannot be read as an
        // escape, because '.' is no hex digit.
        AppendEscape(name, static_cast<unsigned char>(c));
      }
    }
    return name + "-" + std::to_string(endpoint.Port);
  }
  for (char c : endpoint.Text()) {
    // strchr also finds the terminator, so a zero byte has to be ruled out first. '/' is not in
    // the list and becomes "_2f", which keeps the name a single path component.
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      (c != '\0' && std::strchr(".:[]%-", c) != nullptr);
    if (kept)
      name += c;
    else
      AppendEscape(name, static_cast<unsigned char>(c));
  }
  return name;
}

std::string LiveRoot() {
  return GetMachineDataRoot() + "/live";
}

std::string LiveFolder(const TDeployEndpoint& endpoint) {
  return LiveRoot() + "/" + EndpointFolderName(endpoint);
}

std::string DeployHooksFolder() {
  return GetMachineDataRoot() + "/hooks/deploy.d";
}

// ---- report -----------------------------------------------------------------------------------

std::string TDeployReport::Text() const {
  std::string out;
  // Done lines come before all problems, whatever order they happened in. Lines are joined by CR
  // LF with none at the end, and an empty report gives an empty string.
  for (const auto* list : {&Done, &Problems})
    for (const auto& line : *list) {
      if (!out.empty()) out += "\r\n";
      out += line;
    }
  return out;
}

void TDeployReport::Append(const TDeployReport& other) {
  Done.insert(Done.end(), other.Done.begin(), other.Done.end());
  Problems.insert(Problems.end(), other.Problems.begin(), other.Problems.end());
  // Text() does not show this list, so it has to be carried over separately from the messages.
  FailedHooks.insert(FailedHooks.end(), other.FailedHooks.begin(), other.FailedHooks.end());
}

// ---- lock -------------------------------------------------------------------------------------

namespace deploy_detail {

// FLock is built before the body runs, so live/ is made with the lock held. If MakeFolder raises,
// the finished member is destroyed again.
TDeployLock::TDeployLock() : FLock(GetMachineDataRoot()) {
  MakeFolder(LiveRoot(), SslCertGroup());
}

}  // namespace deploy_detail

// ---- live files -------------------------------------------------------------------------------

bool WriteLiveFiles(const TDeployEndpoint& endpoint, const TBytes& hash,
                    const std::string& storeName, TDeployReport& report) {
  // Held until the return, so the certificate lookup and the replacement of the files count as one
  // step for other holders of the lock.
  deploy_detail::TDeployLock lock;
  auto store = TMachineStore::Open(storeName.empty() ? "MY" : storeName, true);
  TCertificatePtr cert = store->FindBySha1(hash.data(), hash.size());
  // Raised before the endpoint's folder is opened, so its earlier files stay as they were.
  if (!cert) RaiseOSError(err::kCryptNotFound);
  const std::string certPem = deploy_detail::PemOf(cert->Handle());
  const std::string chainPem = deploy_detail::ChainPemOf(*cert);

  const gid_t gid = SslCertGroup();
  const std::string folder = LiveFolder(endpoint);
  MakeFolder(LiveRoot(), gid);
  deploy_detail::TLiveDir dir(EndpointFolderName(endpoint), true, gid);
  dir.RemoveTemporaries();  // of writes that a killed process left; we hold the deploy lock
  // Asks the folder itself, since TLiveDir's constructor does not report that the group could not
  // be given. Without the group the key gets mode 0600 instead of 0640.
  const bool grouped = dir.HasGroup(gid);

  bool changed = false;
  std::string key;
  TBytes keyBytes;
  const std::string thumb = cert->Thumbprint();
  // A key file that cannot be read leaves `key` empty and is then handled like a certificate
  // without a key.
  if (store->HasPrivateKey(cert->Sha1Hash()) && ReadWholeFile(KeyFileOf(thumb), keyBytes) == 0)
    key.assign(keyBytes.begin(), keyBytes.end());
  // The key now lives only in the string, which is wiped in turn after Put, on the exception path
  // too.
  OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
  // The key first: a server that reads the new certificate finds its key already in place.
  if (!key.empty()) {
    try {
      changed |= dir.Put("privkey.pem", key, grouped ? 0640 : 0600,
                         grouped ? gid : static_cast<gid_t>(-1));
    } catch (...) {
      OPENSSL_cleanse(key.data(), key.size());
      throw;
    }
    OPENSSL_cleanse(key.data(), key.size());
  } else {
    // A privkey.pem still there would be from an earlier write and need not match the new
    // certificate. The missing key is reported as a problem, but the certificate files are still
    // written.
    changed |= dir.Remove("privkey.pem");
    report.Problems.push_back("The machine holds no private key for certificate " + thumb +
                              " bound to " + endpoint.Text() + ": " + folder +
                              " has no privkey.pem.");
  }
  changed |= dir.Put("chain.pem", chainPem, 0644, static_cast<gid_t>(-1));
  // The leaf comes first and its issuers follow, the order in which a TLS server sends them.
  changed |= dir.Put("fullchain.pem", certPem + chainPem, 0644, static_cast<gid_t>(-1));
  changed |= dir.Put("cert.pem", certPem, 0644, static_cast<gid_t>(-1));
  // Put returns false for a file that already matches, so a repeated call with the same
  // certificate adds no Done line and returns false.
  if (changed)
    report.Done.push_back("Wrote the certificate files of " + endpoint.Text() + " to " + folder +
                          ".");
  return changed;
}

bool RemoveLiveFiles(const TDeployEndpoint& endpoint) {
  // Keeps a writer that holds the same lock from filling the folder while it is being removed.
  deploy_detail::TDeployLock lock;
  return deploy_detail::RemoveLiveFolder(EndpointFolderName(endpoint));
}

namespace deploy_detail {

std::vector<std::string> LiveFolderNames() {
  std::vector<std::string> names;
  DIR* d = ::opendir(LiveRoot().c_str());
  // A live/ that cannot be opened counts as having no folders.
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n.empty() || n[0] == '.') continue;
    // IsDir does not follow links, so a link to a folder is not listed.
    if (IsDir(LiveRoot() + "/" + n)) names.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace deploy_detail

// ---- hooks ------------------------------------------------------------------------------------

void RunDeployHooks(const TDeployEndpoint& endpoint, const std::string& action,
                    const std::string& oldThumbprint, const std::string& newThumbprint,
                    TDeployReport& report) {
  THookOptions options;
  // The hooks learn about the change only through these variables; an empty thumbprint is passed
  // as a variable with an empty value.
  options.Environment = {
      "KV_DEPLOY_ACTION=" + action,
      "KV_DEPLOY_ENDPOINT=" + endpoint.Text(),
      "KV_DEPLOY_LIVE_DIR=" + LiveFolder(endpoint),
      "KV_DEPLOY_OLD_THUMBPRINT=" + oldThumbprint,
      "KV_DEPLOY_NEW_THUMBPRINT=" + newThumbprint,
  };
  bool failed = false;
  for (const THookRun& hook : RunHooksFolder(DeployHooksFolder(), options)) {
    if (hook.Succeeded())
      report.Done.push_back("Ran deploy hook \"" + hook.Path + "\" for " + endpoint.Text() + ".");
    else
      report.Problems.push_back(hook.ProblemText("Deploy hook", " for " + endpoint.Text()));
    // A hook that never ran is reported as a problem above but does not count as failed here.
    failed = failed || (hook.Ran && !hook.Succeeded());
  }
  // One entry per call, however many hooks failed, holding the arguments this call was made with.
  if (failed) report.FailedHooks.push_back({endpoint, action, oldThumbprint, newThumbprint});
}

}  // namespace kv
