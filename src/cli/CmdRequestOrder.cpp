// kvcm request: what the order asks of the CA beyond its names: the certificate profile,
// IP addresses (RFC 8738), bound on their own address by default, and the preferred chain.
#include <algorithm>

#include "KVCli.h"
#include "KVCliRequest.h"
#include "KVCliStores.h"
#include "KVLEIdentifiers.h"
#include "KVLEProfiles.h"

namespace kv::cli {

namespace {

const bool kOptions =
    RegisterOption(
        "request",
        {"--ip", "ADDRESS", "an IP address of the certificate (http-01 on port 80 of it)", true}) &&
    RegisterOption("request",
                   {"--profile", "NAME",
                    "the CA's certificate profile (tlsserver, shortlived ...; default the CA's; "
                    "shortlived for IP addresses when the CA offers it)"}) &&
    RegisterOption("request", {"--preferred-chain", "ISSUER",
                               "take the CA's alternate chain whose top certificate is issued by "
                               "this common name (default: the CA's chain)"});

// An IP address is bound as an IP endpoint on port 443 of itself, a name as a host-name one.
TDeployEndpoint DefaultEndpoint(const std::string& AName) {
  if (!IsIPAddress(AName)) return TDeployEndpoint::FromHostName(AName, 443);
  const std::string address = CanonicalIPAddress(AName);
  return ParseEndpoint(address.find(':') != std::string::npos ? "[" + address + "]:443"
                                                              : address + ":443");
}

const bool kExtension = RegisterRequestExtension([](const TArgs& AArgs, TRequestPlan& APlan) {
  if (AArgs.Has("--profile")) {
    const std::string profile = AArgs.Value("--profile");
    if (profile.empty() || !IsProfileName(profile))
      throw EUsage("--profile \"" + profile + "\" is no profile name (letters, digits, - _ .)");
    APlan.Request.Profile = profile;
    APlan.Mark.Profile = profile;
  }
  if (AArgs.Has("--preferred-chain")) {
    const std::string issuer = AArgs.Value("--preferred-chain");
    if (issuer.empty() || issuer.size() > 256 ||
        std::any_of(issuer.begin(), issuer.end(),
                    [](unsigned char c) { return c < 32 || c == 127; }))
      throw EUsage("--preferred-chain takes the common name of an issuer");
    APlan.Request.PreferredChain = issuer;
    APlan.Mark.PreferredChain = issuer;
  }
  if (APlan.Bind && !AArgs.Has("--bind") && HasIPAddress(APlan.Mark.Names())) {
    APlan.Endpoints.clear();
    for (const std::string& name : APlan.Mark.Names())
      APlan.Endpoints.push_back(DefaultEndpoint(name));
  }
});

}  // namespace

}  // namespace kv::cli
