// The dns-01 settings a renewal mark keeps, in its section "[dns-01]" (present only for a
// request that uses dns-01):
//
//   [dns-01]
//   provider=rfc2136|hook
//   server=192.0.2.53:53         rfc2136: the DNS server that takes the updates
//   key_file=/etc/kv/acme.key    rfc2136: the TSIG key file (its path only: the secret stays
//   key_name=acme-update                  in that file, read at each renewal)
//   hook=/usr/local/sbin/dns-hook hook: the executable
//   zone=example.org             both, optional: the zone (else found from the SOA)
//   resolver=192.0.2.1:53        optional: the resolver for CNAME, SOA and NS look-ups
//   ns_port=53                   the port the zone's name servers answer on
//   wait_seconds=120             the longest wait for every name server to give the value
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kv {

struct TKVRenewalDns {
  std::string Provider;  // empty: the request uses http-01
  std::string Server;
  std::string KeyFile;
  std::string KeyName;
  std::string HookPath;
  std::string Zone;
  std::string Resolver;
  uint16_t NameServerPort = 53;
  int PropagationSeconds = 120;
  bool operator==(const TKVRenewalDns&) const = default;
};

inline constexpr const char* kRenewalDnsSection = "dns-01";

// Writes the values through `ASet(key, value)` (nothing for a request without dns-01).
void WriteRenewalDns(const TKVRenewalDns& ADns,
                     const std::function<void(const char*, const std::string&)>& ASet);
// Reads them through `AGet(key)` (empty for a missing key). Raises EKVRenewalException for a
// number that is none.
TKVRenewalDns ReadRenewalDns(const std::function<std::string(const char*)>& AGet);
// Raises EKVRenewalException naming the first value that fails its check.
void CheckRenewalDns(const TKVRenewalDns& ADns);

}  // namespace kv
