// Who writes the TXT records of dns-01 challenges.
//
//   rfc2136  an RFC 2136 dynamic update signed with a TSIG key, sent to one DNS server (the
//            zone's primary): works with BIND, Knot, PowerDNS, Windows DNS and most others.
//   hook     an executable of the administrator's for any other DNS service's API, run as
//            HOOK add|remove RECORD VALUE with the same in its environment:
//              KV_DNS_ACTION      "add" or "remove"
//              KV_DNS_RECORD      the record's name, "_acme-challenge.example.org" (or where
//                                 its CNAME leads), without trailing dot
//              KV_DNS_VALUE       the TXT value
//              KV_DNS_ZONE        the zone that holds the record (from its SOA)
//              KV_DNS_IDENTIFIER  the name being validated ("example.org"; "*.example.org"
//                                 for a wildcard)
//            stdin is /dev/null; exit status 0 is success; anything else (or no end within the
//            deadline) fails the request with what the hook wrote. The hook must be a regular
//            executable file that only its owner (root or the user running us) may change, in
//            folders that nobody else may change: anything else is refused before it runs.
#pragma once

#include <memory>
#include <string>

#include "KVDnsClient.h"

namespace kv {

// One TXT record of a challenge.
struct TKVDnsRecord {
  std::string Name;  // where it is written: "_acme-challenge.<name>" or its CNAME target
  std::string Value;
  std::string Zone;
  std::string Identifier;  // the name being validated, "*." for a wildcard
};

class TKVDnsProvider {
 public:
  virtual ~TKVDnsProvider() = default;
  // "rfc2136", "hook"
  virtual std::string Name() const = 0;
  // Writes the record beside any other TXT records of the name. Raises EKVDnsException.
  virtual void Add(const TKVDnsRecord& ARecord) = 0;
  // Removes this record (others of the name stay). Raises EKVDnsException.
  virtual void Remove(const TKVDnsRecord& ARecord) = 0;
};

// The RFC 2136 provider. Reads the key file at once (raises as TKVTsigKey::LoadFromFile).
std::unique_ptr<TKVDnsProvider> MakeRfc2136Provider(const TKVDnsServer& AServer,
                                                    const std::string& AKeyFile,
                                                    const std::string& AKeyName = {});

// The hook provider. Checks the hook at once and again before each run (raises
// EKVDnsException naming what is unsafe or missing). `ATimeoutSeconds`: the deadline of one run.
std::unique_ptr<TKVDnsProvider> MakeHookProvider(const std::string& AHookPath,
                                                 int ATimeoutSeconds = 120);

// Raises EKVDnsException when `APath` is no absolute path of a regular executable file owned
// by root or the running user, writable by nobody else, in folders of which the same holds
// (a sticky world-writable folder such as /tmp passes when the entry in it is ours or root's).
void CheckHookIsSafe(const std::string& APath);

}  // namespace kv
