// The machine's trust store (Debian's ca-certificates), which backs the system store "Root".
//
// Its anchors are every certificate of the system bundle (default
// /etc/ssl/certs/ca-certificates.crt, built by update-ca-certificates from the distribution's
// anchors and the local ones) and every certificate of the local anchors folder (default
// /usr/local/share/ca-certificates, files "*.crt" in it and its sub-folders), one copy per
// thumbprint, in thumbprint order. A certificate that no local file holds is a distribution
// anchor: it comes with the package "ca-certificates" and is not deleted here.
//
// Trusting a certificate writes it as PEM to <local folder>/kvcertificatemanager-<thumbprint>.crt
// (0644) and runs the update command; removing a local anchor deletes its file and runs the
// command with "--fresh", which also drops the links of removed anchors. A failed command
// undoes the file change and raises, so the folder and the bundle stay in step.
//
// Settings: the bundle, the local folder and the command are settings of the build
// (KV_TRUST_BUNDLE, KV_TRUST_LOCAL_DIR, KV_TRUST_UPDATE_COMMAND, the last split at blanks).
// They apply to the build's machine data folder; a store under any other machine data folder
// (tests, trial runs) has a trust setup of its own under <root>/trust/ that the same command
// keeps (with --certsconf, --certsdir, --localcertsdir, --etccertsdir and --hooksdir pointing
// there), so only the program proper reaches the system's trust. SetTrustStoreSettings
// overrides both.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KVMachineStore.h"

namespace kv {

struct TTrustStoreSettings {
  std::string BundleFile;                  // the bundle every program reads
  std::string LocalAnchorsDir;             // where the administrator's own anchors go
  std::vector<std::string> UpdateCommand;  // program and arguments
};

// The settings for the machine data folder `root`.
TTrustStoreSettings TrustStoreSettingsFor(const std::string& root);
// Overrides the settings for every root (nullopt: back to the defaults).
void SetTrustStoreSettings(std::optional<TTrustStoreSettings> settings);

// The text that explains why a distribution anchor cannot be deleted.
extern const char* const kDistributionAnchorText;

// The trust anchors of one machine data folder. Plain functions over the files.
namespace trust {

// Every anchor, in thumbprint order; `visit` returns false to stop. A bundle or folder that
// cannot be read adds nothing.
void Enumerate(const std::string& root, const std::function<bool(TCertificatePtr)>& visit);
// The anchor with this thumbprint (40 lower-case hex digits), or nullptr.
TCertificatePtr Find(const std::string& root, const std::string& thumbprint);
// True when a local anchor file holds the certificate (so it can be deleted here).
bool IsLocalAnchor(const std::string& root, const std::string& thumbprint);
// True when the certificate is an anchor already (bundle or local folder).
bool IsTrusted(const std::string& root, const std::string& thumbprint);

// Trusts the certificate: writes its local anchor file and runs the update command. Nothing
// happens for a certificate that is an anchor already. Raises EOSError for a folder
// that cannot be written, Exception naming the command when it cannot be run or fails.
void Add(const std::string& root, const TMachineCertificate& cert);
// Removes a local anchor: its file(s), then the update command with "--fresh". Raises EOSError
// 5 for a distribution anchor (kDistributionAnchorText says why), 0x80092004 for a certificate
// that is no anchor, Exception when the command cannot be run or fails (the files come back).
void Delete(const std::string& root, const TMachineCertificate& cert);

// What trusting the certificate as an anchor will not do, for the question asked before it is
// trusted: a certificate that is not self-signed ends a chain only for some programs, and one
// that is not a certificate authority (basicConstraints CA:FALSE or missing) vouches for itself
// alone. Empty for a self-signed certificate authority, which every program takes as a root.
std::string AnchorWarning(const TMachineCertificate& cert);

}  // namespace trust

}  // namespace kv
