// Deployment of bound certificates to the programs that serve them.
//
// Every SSL binding of the machine has a folder of PEM files that web servers read:
//
//   <machine data>/live/                      0750, group ssl-cert when that group exists
//   <machine data>/live/<endpoint folder>/    0750, same group
//       cert.pem       the bound certificate                                    0644
//       chain.pem      its issuers as far as the machine's stores hold them,    0644
//                      the leaf's issuer first, the self-signed root left out
//       fullchain.pem  cert.pem followed by chain.pem                           0644
//       privkey.pem    the certificate's private key (PKCS#8 PEM); 0640 group ssl-cert, or
//                      0600 when that group does not exist or cannot be given. Missing when
//                      the machine holds no key for the certificate (reported).
//
// Endpoint folder names (EndpointFolderName):
//   host-name binding  the host name in lower case, "-", the port:   www.example.com-443
//                      Every other character becomes "_" and its two lower-case hex digits,
//                      '_' too (a_b -> a_5fb); only a leading "*." is written "_.", so nginx
//                      can name the files with $ssl_server_name and no two endpoints the
//                      table tells apart share a folder. A name over 255 bytes is refused.
//   IP binding         the address text as the binding list shows it: 127.0.0.1:443,
//                      [::]:443 (characters other than letters, digits and . : [ ] % - are
//                      escaped the same way). It always holds a ':', a host-name folder never.
//
// An endpoint folder is worked on through a descriptor of it (see TLiveDir): a folder that is
// a link or not owned by this program's user is left as it is, and the change that needed it
// fails and is undone.
//
// The files follow the binding table: written when a binding is added or replaced, removed
// when it is deleted, rewritten when the certificate's chain in the stores changes
// (SyncLiveFiles). Every file is replaced atomically (temporary file + rename), so a server
// reading at any moment sees a whole old file or a whole new one; temporaries a killed writer
// left are removed at the next change of the folder. A binding and its live files
// change together under the binding table's machine-wide lock (TBindingTableLock); the hooks
// run after it is released.
//
// Deploy hooks: after every change of an endpoint, the hooks of <machine data>/hooks/deploy.d/
// run as RunHooksFolder (KVHooks.h) runs them: executable files named as run-parts names them,
// in name order, each only when neither it nor a folder above it up to the machine data
// folder can be changed by anyone but root (a hook that fails the checks is skipped and
// reported), in a process group of its own that is killed at the deadline (HookTimeout(),
// 120 s unless set). Each gets stdin from /dev/null and this environment added to the
// program's own:
//   KV_DEPLOY_ACTION          "bind", "unbind" or "update" (files rewritten, binding unchanged)
//   KV_DEPLOY_ENDPOINT        the endpoint as the binding list shows it (www.example.com:443)
//   KV_DEPLOY_LIVE_DIR        the endpoint's live folder
//   KV_DEPLOY_OLD_THUMBPRINT  the thumbprint bound before the change, empty for none
//   KV_DEPLOY_NEW_THUMBPRINT  the thumbprint bound after it, empty for none
// A hook that exits non-zero, is killed, runs past the deadline or is skipped is a problem in
// the report; the binding stands. A typical hook: `#!/bin/sh` + `systemctl reload nginx`.
//
// Failures of the binding itself raise as the binding layer raises (EOSError, Exception);
// failures of the files raise EOSError with the Windows-style code of the file call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KV.Common.Hash.h"
#include "KVGuid.h"

namespace kv {

// An HTTPS endpoint: an IP address with a port, or a host name with a port.
struct TDeployEndpoint {
  enum class TKind { IpAddress, HostName };
  TKind Kind = TKind::IpAddress;
  std::string Address;  // the IP address text without the port (no brackets), or the host name
  uint16_t Port = 0;

  // "192.168.1.10:443", "[::1]:443". Raises EOSError as StringToSockAddr does for other text.
  static TDeployEndpoint FromIpEndpoint(const std::string& endpointText);
  static TDeployEndpoint FromHostName(const std::string& hostName, uint16_t port);
  // The endpoint of a binding list line's first field (`hostBinding`: a host-name row).
  static TDeployEndpoint FromListText(const std::string& caption, bool hostBinding);
  bool IsHostName() const noexcept { return Kind == TKind::HostName; }
  // As the binding list shows it: "127.0.0.1:443", "[::]:443", "www.example.com:443".
  std::string Text() const;
};

// The name of the endpoint's folder under live/ (see above).
std::string EndpointFolderName(const TDeployEndpoint& endpoint);
// <machine data>/live, and the folder of one endpoint in it.
std::string LiveRoot();
std::string LiveFolder(const TDeployEndpoint& endpoint);
// <machine data>/hooks/deploy.d
std::string DeployHooksFolder();

// A run of the deploy hooks for one change of an endpoint.
struct TDeployHookRun {
  TDeployEndpoint Endpoint;
  std::string Action, OldThumbprint, NewThumbprint;
};

// What a deployment did, for the user: one line per step done, one per problem. Problems do
// not undo the binding (a failed hook, a certificate without a private key).
struct TDeployReport {
  std::vector<std::string> Done;
  std::vector<std::string> Problems;
  // The hook runs in which a hook ran and failed (each also a problem above), to run again.
  std::vector<TDeployHookRun> FailedHooks;
  bool Ok() const noexcept { return Problems.empty(); }
  // Done lines, then the problems, CR LF between lines.
  std::string Text() const;
  void Append(const TDeployReport& other);
};

// One binding as the binding table holds it.
struct TBindingInfo {
  TDeployEndpoint Endpoint;
  std::string Thumbprint;  // lower-case hex, empty when the binding holds no hash
  TGUID AppId;
  std::string StoreName;
};
// Every binding of the machine, host-name bindings first, each group in the table's order.
std::vector<TBindingInfo> ListBindings();

// ---- live files and hooks (building blocks of the operations below) ---------------------------

// Writes the endpoint's live files for the certificate `hash` of `storeName` (files already
// holding the same bytes are left alone). True when a file changed. Raises EOSError 0x80092004
// when the store does not hold the certificate, and the file error when a file cannot be
// written (the files of the endpoint are then as they were or already new, never torn).
bool WriteLiveFiles(const TDeployEndpoint& endpoint, const TBytes& hash,
                    const std::string& storeName, TDeployReport& report);
// Removes the endpoint's live folder and its files. True when something was removed.
bool RemoveLiveFiles(const TDeployEndpoint& endpoint);
// Runs the deploy hooks for a change of the endpoint (action "bind", "unbind" or "update");
// each failure becomes a problem of the report.
void RunDeployHooks(const TDeployEndpoint& endpoint, const std::string& action,
                    const std::string& oldThumbprint, const std::string& newThumbprint,
                    TDeployReport& report);

// ---- operations (what the window and the renewal program call) --------------------------------

// Binds the endpoint to the certificate `hash` of `storeName` ("MY") with `appId`, replacing
// a present binding of it, writes its live files and runs the hooks. Raises what the binding
// layer raises, or the error of the files; the table is then as it was (a binding whose files
// could not be written is undone).
TDeployReport DeployBinding(const TDeployEndpoint& endpoint, const TBytes& hash, const TGUID& appId,
                            const std::string& storeName = "MY");
// Removes the endpoint's binding (as UnbindCertificate), its live files, and runs the hooks.
TDeployReport RemoveBinding(const TDeployEndpoint& endpoint, const TBytes& hash,
                            const std::string& storeName);
// Brings every live folder in line with the table and the stores: rewrites the files of each
// binding whose certificate or chain changed, removes folders of endpoints no longer bound or
// whose certificate is gone, and runs the hooks of each changed endpoint ("update" or
// "unbind"). A binding whose files cannot be written is a problem of the report, and the
// others are still brought in line. Called after changes of the stores.
TDeployReport SyncLiveFiles();

// A certificate with its private key and chain, installed into a store.
struct TInstalledCertificate {
  TBytes Hash;             // SHA-1 of the leaf
  std::string Thumbprint;  // its lower-case hex
  std::string Subject;     // its simple display name
  size_t ChainCertificates = 0;
};

// The result files of an ACME request in its working folder.
struct TObtainedFiles {
  std::string Certificate;  // the leaf, PEM: <file part>.crt
  std::string PrivateKey;   // its key, PEM: <file part>_private.pem
  std::string Chain;        // the issuing chain, PEM, may be empty or missing: LE.crt
};
// The names of those files in `workingDir` for `filePart`, the name a request gives its files
// (its first domain with every "." replaced by "_": example_com.crt).
TObtainedFiles ObtainedFilesOf(const std::string& workingDir, const std::string& filePart);

// Installs the PEM certificate with its PEM private key into `storeName` ("MY"), and each
// certificate of the chain file into the same store (as a PKCS#12 install does). No password
// is involved. Raises Exception naming the file when a file cannot be read or holds no
// certificate/key, when the key does not belong to the certificate; EOSError when the store
// refuses. Nothing is added when a check fails.
TInstalledCertificate InstallObtainedCertificate(const TObtainedFiles& files,
                                                 const std::string& storeName = "MY");

// Binds every host name on `port` to the installed certificate of "MY": each keeps the
// application id of its present binding, or gets a new one. Writes the live files and runs
// the hooks of each. Raises on the first binding that fails (those before it stay bound).
TDeployReport BindHostNames(const std::vector<std::string>& hostNames, uint16_t port,
                            const TBytes& hash);
// The same for any endpoints, host names and IP addresses, in the order given.
TDeployReport BindEndpoints(const std::vector<TDeployEndpoint>& endpoints, const TBytes& hash);

// Moves every binding that names `oldHash` to `newHash` (store "MY"), keeping each binding's
// application id, rewrites their live files and runs their hooks; then removes the old
// certificate from "MY" when no binding names it any more. When moving a binding fails, every
// binding changed so far, the failing one too, goes back to the old certificate and the error
// is raised: the old certificate stays. Returns the report; `moved` receives the endpoints moved.
TDeployReport MoveBindings(const TBytes& oldHash, const TBytes& newHash,
                           std::vector<TDeployEndpoint>* moved = nullptr);

// True when a binding of the machine names the certificate.
bool IsCertificateBound(const TBytes& hash);

}  // namespace kv
