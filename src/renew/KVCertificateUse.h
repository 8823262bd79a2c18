// What uses a certificate of the machine (its bindings, the renewal marks that name it), and
// deleting a certificate together with those uses, as the store page and kvcm do.
#pragma once

#include <string>
#include <vector>

#include "KV.Common.Hash.h"
#include "KVDeploy.h"

namespace kv {

struct TCertificateUse {
  std::string StoreName;
  std::string Thumbprint;              // lower-case hex
  std::vector<TBindingInfo> Bindings;  // the bindings that name it in this store
  std::vector<std::string> Marks;      // the renewal marks that name it (their primary names)
  bool InUse() const noexcept { return !Bindings.empty() || !Marks.empty(); }
  // For the question before a deletion, empty when unused: "It is bound to
  // www.example.com:443 and 127.0.0.1:443, and the renewal of example.com is marked with it.
  // Deleting it removes these bindings and their certificate files (web servers that serve
  // them lose their certificate) and stops that renewal."
  std::string Description() const;
};

// The uses of the certificate `hash` of the store `storeName` on this machine (the machine
// data folder of GetMachineDataRoot()). Marks count only for "MY", the store renewals install
// into.
TCertificateUse FindCertificateUse(const std::string& storeName, const TBytes& hash);

// Removes every binding of the certificate (its live files too, the deploy hooks run), the
// renewal marks that name it, and then the certificate (with its private key once no store
// holds it) from the store. The report has one line per thing removed. Raises when a binding
// or the certificate cannot be removed: what was removed before stays removed (the report of
// the exception's message says what), the certificate stays.
TDeployReport DeleteCertificateWithUses(const std::string& storeName, const TBytes& hash);

// The bindings whose certificate is not in the store they name (deleted behind their back).
std::vector<TBindingInfo> BindingsWithoutCertificate();
// "The binding of www.example.com:443 names certificate 0a1b..., which is not in the store
// \"MY\": the endpoint has no certificate to serve."
std::string GoneCertificateText(const TBindingInfo& ABinding);

}  // namespace kv
