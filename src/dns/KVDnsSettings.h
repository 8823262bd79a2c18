// The settings of a dns-01 request as the window, kvcm and the renewal marks hold them, and
// the solver they make. Everything here is a path or a name: the TSIG secret stays in its
// key file, which is read when the solver is made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "KVDns01Solver.h"
#include "KVLERenewalDns.h"

namespace kv {

inline constexpr const char* kDnsProviderRfc2136 = "rfc2136";
inline constexpr const char* kDnsProviderHook = "hook";

struct TKVDnsSettings {
  std::string Provider;  // kDnsProviderRfc2136 or kDnsProviderHook
  // rfc2136
  std::string Server;   // "address[:port]" or a host name of the zone's primary server
  std::string KeyFile;  // the key file tsig-keygen wrote (owner-only)
  std::string KeyName;  // the key in it (empty: its first key)
  // hook
  std::string HookPath;
  // both
  std::string Zone;      // empty: found from the SOA
  std::string Resolver;  // empty: the machine's resolvers
  uint16_t NameServerPort = 53;
  int PropagationSeconds = 120;

  // Raises EKVDnsException naming the first setting that is missing or wrong (the files are
  // not read here).
  void Check() const;
};

// The solver of the settings: reads the key file or checks the hook. Raises EKVDnsException.
std::shared_ptr<TKVDns01Solver> MakeDnsSolver(
    const TKVDnsSettings& ASettings, std::function<void(const std::string&)> AOnProgress = {});

// The settings as a renewal mark keeps them, and back.
TKVRenewalDns RenewalDnsOf(const TKVDnsSettings& ASettings);
TKVDnsSettings DnsSettingsOf(const TKVRenewalDns& AMark);

}  // namespace kv
