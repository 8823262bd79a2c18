// What an endpoint really serves: a TLS handshake with the endpoint, the certificate it
// presents compared with the one bound to it.
//
// An IP binding is reached at its address and port (the wildcard addresses 0.0.0.0 and [::]
// at the loopback address of their family); a host-name binding at the address its name
// resolves to, or at the address given, with the name as SNI. The handshake reads the served
// certificate whatever its issuer: the verdict compares its SHA-1 thumbprint with the bound
// one, so nothing served is trusted, and nothing is sent after the handshake.
//
// Verdicts, as the user reads them after "<endpoint>: ":
//   "serves the bound certificate"
//   "serves another certificate (<thumbprint>, expires <date>): the web server was probably
//    not reloaded"
//   "not reachable (<reason>)"
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "KVDeploy.h"

namespace kv {

struct TKVProbeResult {
  enum class TVerdict { Bound, Other, Unreachable };
  TVerdict Verdict = TVerdict::Unreachable;
  std::string Endpoint;          // as the binding list shows it
  std::string ConnectedTo;       // the address the handshake went to ("127.0.0.1:443")
  std::string BoundThumbprint;   // what the binding names
  std::string ServedThumbprint;  // empty when nothing was served
  std::time_t ServedNotAfter = 0;
  std::string Reason;  // why it was not reachable

  // "bound", "other", "unreachable"
  std::string VerdictName() const;
  // The verdict text above (without the endpoint).
  std::string Text() const;
};

// Probes one endpoint. `AConnect` (an address, optionally with ":port") replaces the address
// the endpoint is reached at; empty: as described above. Waits at most `ATimeoutSeconds` for
// the connection and the handshake. Never raises for what the network does.
TKVProbeResult ProbeEndpoint(const TDeployEndpoint& AEndpoint, const std::string& ABoundThumbprint,
                             const std::string& AConnect = {}, int ATimeoutSeconds = 15);

// Probes the bindings of the machine: every one when `AEndpoints` is empty, else those whose
// endpoint text (as the binding list shows it, host names in any case) is listed. Raises
// Exception for a listed endpoint that is not bound.
std::vector<TKVProbeResult> ProbeBindings(const std::vector<std::string>& AEndpoints = {},
                                          const std::string& AConnect = {},
                                          int ATimeoutSeconds = 15);

}  // namespace kv
