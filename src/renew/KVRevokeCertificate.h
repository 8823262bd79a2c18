// Revoking a certificate of the machine that was obtained by ACME, as the store page and
// `kvcm revoke` do: at the CA of its renewal mark, signed with the account key of that mark's
// working folder, or with the certificate's own key (kept by the store) when the account is
// gone; then the mark is removed, so the certificate is not renewed again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "KVDeploy.h"
#include "KVLERenewalConf.h"

namespace kv {

// The renewal mark that names the certificate (its thumbprint), if any.
std::optional<TKVRenewalConf> FindRenewalMarkOf(const std::string& machineDataDir,
                                                const std::string& thumbprint);

struct TRevokeOutcome {
  std::string AcmeURL;                      // the CA asked
  bool SignedWithAccount = false;           // false: with the certificate's own key
  bool AlreadyRevoked = false;              // the CA said so; counts as revoked
  std::string UnmarkedFile;                 // the renewal mark removed; empty when there was none
  std::vector<TDeployEndpoint> StillBound;  // endpoints that still serve it
};

// Revokes the certificate `thumbprint` of "MY" with the RFC 5280 `reason` (-1: none). The CA
// is `acmeURL` when given, else the one of its renewal mark; the account key is the mark's
// working folder's. Raises Exception when the store holds no such certificate, when no CA is
// known, and what the revocation raises (the mark then stays).
TRevokeOutcome RevokeMachineCertificate(const std::string& machineDataDir,
                                        const std::string& thumbprint, int reason,
                                        const std::string& acmeURL = {});

}  // namespace kv
