// Helpers several subcommands share: store names, thumbprints, endpoints, certificates named by
// thumbprint, the report of a change of the bindings.
#pragma once

#include <string>
#include <vector>

#include "KVCertStore.h"
#include "KVCli.h"
#include "KVDeploy.h"

namespace kv::cli {

// "This operation can''t be undone." (as the window spells it), the window's second line of a
// delete question.
inline constexpr const char* kCannotBeUndone = "This operation can''t be undone.";

// The system store of that name as the stores list spells it ("my" -> "MY"). Raises EUsage
// naming the stores for a name that is none of them.
std::string CheckedStoreName(const std::string& name);
// 40 hex digits (blanks and colons as a viewer shows them are dropped), in lower case. Raises
// EUsage for other text.
std::string CheckedThumbprint(const std::string& text);
// The certificate of that thumbprint in the store; raises EFailed "Cannot find object or
// property" in the window's words when the store holds none.
TCertificatePtr FindInStore(const std::string& storeName, const std::string& thumbprint);
// The identity record that finds the certificate of this thumbprint (the window's row id).
CERT_ID HashCertId(const std::string& thumbprint);

// The expiry of a certificate of a store as the window shows it, and in ISO 8601; empty texts
// when the store does not hold it.
struct TCertExpiry {
  std::string Text, Iso;
};
TCertExpiry ExpiryOf(const std::string& storeName, const std::string& thumbprint) noexcept;

// An endpoint as the binding list shows it: "example.org:443" (a host-name binding),
// "192.0.2.10:443" or "[2001:db8::1]:443" (an IP binding). Raises EUsage for other text.
TDeployEndpoint ParseEndpoint(const std::string& text);
// The endpoint's present binding in `all`, or nullptr.
const TBindingInfo* FindBinding(const std::vector<TBindingInfo>& all, const TDeployEndpoint& e);

// The problems of a change of the bindings on stderr, as the window reports them; true when
// there were any.
bool ReportProblems(TContext& ctx, const TDeployReport& report);

}  // namespace kv::cli
