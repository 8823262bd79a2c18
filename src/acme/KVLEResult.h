// The result files of an ACME request: the certificate chain the CA sent is checked before
// anything is written, and the certificate files and the new certificate key then replace the
// old ones together.
//
// Files in the working folder (d = the first name with every "." replaced by "_"):
//   d "_private.pem"    the certificate key (owner-only)
//   d ".crt"            the first certificate of the chain
//   "LE.crt"            every certificate after the first, in the CA's order (empty for a chain
//                       of one)
//   d "-fullchain.pem"  the first certificate followed by the rest
//   "cert.pem", "root.pem", "key.pem"  copies of the first three, when server copies are asked
// Until the chain is in and checked the new key lives under a temporary name; a request that
// fails leaves every one of these files as it was and removes the temporary key.
#pragma once

#include <string>
#include <vector>

#include "KV.OpenSSLHeaders.h"
#include "KVLEClasses.h"

namespace kv {

// The PEM certificate blocks of a text, each from its BEGIN line through its END line and a
// line feed, in order.
std::vector<std::string> SplitPEMCertificates(const std::string& AText);

class TKVLEResultWriter {
 public:
  // `AWorkingDir` ends with the path delimiter; `AFilePart` is d.
  TKVLEResultWriter(std::string AWorkingDir, std::string AFilePart, bool AServerCopies);
  // Removes a temporary key that was not committed.
  ~TKVLEResultWriter();
  TKVLEResultWriter(const TKVLEResultWriter&) = delete;
  TKVLEResultWriter& operator=(const TKVLEResultWriter&) = delete;

  // Writes the new certificate key, owner-only, under its temporary name and remembers it.
  // Raises the toolkit's exception when the key cannot be written.
  void WritePendingKey(EVP_PKEY* AKey);
  bool HasPendingKey() const { return FKey != nullptr; }
  const std::string& PendingKeyFile() const { return FPendingKeyFile; }

  // Checks the CA's certificate answer against the pending key and then replaces the result
  // files and the key. Raises EKVLEException "TKVLetsEncrypt.<AMethod>: ..." when the answer
  // holds no certificate, a certificate that does not parse, or a first certificate that does
  // not belong to the pending key; nothing is replaced then. A file error while writing also
  // leaves the old files as they were.
  TKVLEResultFiles Commit(const std::string& AMethod, const std::string& AAnswer);

  // Removes the temporary key (also done by the destructor).
  void Discard();

  const TKVLEResultFiles& Files() const { return FFiles; }

 private:
  std::string FWorkingDir;
  std::string FFilePart;
  bool FServerCopies;
  std::string FPendingKeyFile;
  EVP_PKEY* FKey = nullptr;  // the pending key; its giver keeps it alive until Commit
  TKVLEResultFiles FFiles;
};

}  // namespace kv
