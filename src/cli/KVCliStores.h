// Helpers several subcommands share: store names and certificates named by thumbprint.
#pragma once

#include <string>

#include "KVCertStore.h"

namespace kv::cli {

// The system store of that name as the stores list spells it ("my" -> "MY"). Raises EUsage
// naming the stores for a name that is none of them.
std::string CheckedStoreName(const std::string& name);
// 40 hex digits (blanks and colons as a viewer shows them are dropped), in lower case. Raises
// EUsage for other text.
std::string CheckedThumbprint(const std::string& text);
// The certificate of that thumbprint in the store; raises EFailed "Cannot find object or
// property" in the window's words when the store holds none.
TCertificatePtr FindInStore(const std::string& storeName, const std::string& thumbprint);
// The store's certificate rows "subject","issuer","expiry","serial","thumbprint" for the
// certificate, through the listing the window shows; empty fields when absent.
struct TCertFacts {
  std::string Subject, Issuer, Expiry, Serial, Thumbprint;
  std::string NotAfter;  // ISO 8601 UTC, empty when it has no date
  bool HasPrivateKey = false;
};
TCertFacts FactsOf(const TMachineStore& store, const TMachineCertificate& cert);

}  // namespace kv::cli

namespace kv::cli {
// The expiry of a certificate of a store as the window shows it, and in ISO 8601; empty texts
// when the store does not hold it.
struct TCertExpiry {
  std::string Text, Iso;
};
TCertExpiry ExpiryOf(const std::string& storeName, const std::string& thumbprint) noexcept;
}  // namespace kv::cli

#include "KVDeploy.h"

namespace kv::cli {
// An endpoint as the binding list shows it: "example.org:443" (a host-name binding),
// "192.0.2.10:443" or "[2001:db8::1]:443" (an IP binding). Raises EUsage for other text.
TDeployEndpoint ParseEndpoint(const std::string& text);
}  // namespace kv::cli
