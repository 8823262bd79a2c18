// Revoking a certificate at the ACME CA that issued it (RFC 8555 section 7.6): a POST of the
// certificate to the directory's "revokeCert" URL, signed with the account key of the request
// that obtained it (the account is looked up with "onlyReturnExisting"), or with the
// certificate's own private key when that account is gone.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

#include "KV.Common.Hash.h"

namespace kv {

// RFC 5280 reason codes the ACME revocation takes, by name ("keyCompromise" -> 1). False for
// any other name.
bool RevocationReasonFromName(const std::string& AName, int& ACode);
// The names RevocationReasonFromName knows, in code order.
const std::vector<std::string>& RevocationReasonNames();

struct TKVLERevocation {
  std::string AcmeURL;         // a directory URL, or a Let's Encrypt base address ending in "/"
  std::string AccountKeyFile;  // the request's account key (PEM); missing file: not used
  TBytes CertificateDer;       // the certificate to revoke
  EVP_PKEY* CertificateKey = nullptr;  // its private key, or null (not owned)
  int Reason = -1;                     // RFC 5280 reason code; -1: none sent
};

struct TKVLERevocationResult {
  bool SignedWithAccount = false;  // false: signed with the certificate's key
  bool AlreadyRevoked = false;     // the CA answered "alreadyRevoked"
};

// Revokes the certificate: with the account key when the file exists and the CA knows its
// account, else with the certificate's key. Raises EKVLEException "TKVLetsEncrypt.Revoke_cert:
// ..." with the CA's own reason when the CA refuses, or when neither key can be used.
TKVLERevocationResult RevokeCertificate(const TKVLERevocation& ARevocation);

}  // namespace kv
