// What a certificate viewer shows of one certificate: its fields and extensions as text, its
// fingerprints, its PEM form, and its chain as far as the machine's stores hold it.
#pragma once

#include <string>
#include <vector>

#include "KVMachineStore.h"

namespace kv {

struct TCertField {
  std::string Name;
  std::string Value;   // one line, for the list
  std::string Detail;  // the whole value, for the pane under the list
};

// Version, serial number, signature algorithm and hash, issuer, validity, subject, public key
// (and its parameters), every extension in the certificate's order, then the SHA-1 and SHA-256
// fingerprints. Dates are UTC in the process's date and time formats.
std::vector<TCertField> CertificateFields(const TMachineCertificate& cert);

// A distinguished name as "CN = web01, O = Example" (most significant part last, as the name
// is written in the certificate).
std::string NameText(const TMachineCertificate& cert, bool issuer);
// "RSA (2048 Bits)", "ECC (256 Bits)", …
std::string PublicKeyText(const TMachineCertificate& cert);
// Fingerprints as lower-case hex.
std::string Sha1Fingerprint(const TMachineCertificate& cert);
std::string Sha256Fingerprint(const TMachineCertificate& cert);
// "-----BEGIN CERTIFICATE-----" … with CR-free line ends.
std::string CertificatePem(const TMachineCertificate& cert);
// True when the certificate signed itself.
bool IsSelfIssued(const TMachineCertificate& cert);

// The certificate, the one that issued it, that one's issuer and so on, each found in the
// machine's stores (the CA and root stores first) by name and verified signature, up to a
// self-signed certificate or the first issuer the stores do not hold. At most 10 links.
std::vector<TCertificatePtr> CertificateChain(const TMachineCertificate& cert);

}  // namespace kv
