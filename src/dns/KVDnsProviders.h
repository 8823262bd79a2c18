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
//            deadline, HookTimeout() unless given) fails the request with what the hook wrote.
//            It runs under the rules of every hook (KVHooks.h): the file, a link's target and
//            every folder up to the machine data folder (up to "/" for a hook outside it)
//            owned by root or the user running us and writable by nobody else; anything else
//            is refused before it runs.
#pragma once

#include <chrono>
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
// EKVDnsException naming what is unsafe or missing). `ATimeout`: the deadline of one run
// (0: HookTimeout()).
std::unique_ptr<TKVDnsProvider> MakeHookProvider(
    const std::string& AHookPath,
    std::chrono::milliseconds ATimeout = std::chrono::milliseconds(0));

// Raises EKVDnsException when `APath` is no absolute path of an executable that may run as a
// hook (see above).
void CheckHookIsSafe(const std::string& APath);

}  // namespace kv
