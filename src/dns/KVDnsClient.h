// Asking DNS servers and changing TXT records, over libldns.
//
//   TKVDnsServer     a server's address and port ("127.0.0.1:5353", "[::1]:53", "ns1.example.org")
//   TKVDnsLookup     the resolver that finds CNAMEs, zones (from their SOA) and name servers:
//                    the machine's (/etc/resolv.conf) or one given by address
//   QueryTxtAt       what one server itself holds for a TXT name (no recursion)
//   UpdateTxtRecord  RFC 2136 update of one TXT record, signed with TSIG, answer verified
//
// Every failure raises EKVDnsException naming the server and the question.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KVDnsChallenge.h"
#include "KVDnsTsigKey.h"

namespace kv {

struct TKVDnsServer {
  std::string Host;  // an IP address (without brackets) or a host name
  uint16_t Port = 53;

  // "address", "address:port", "[v6]:port", "v6", "host", "host:port". Raises EKVDnsException
  // for anything else (empty, a bad port, blanks, control characters).
  static TKVDnsServer FromText(const std::string& AText, uint16_t ADefaultPort = 53);
  // "127.0.0.1:5353", "[::1]:53", "ns1.example.org:53"
  std::string Text() const;
};

// One of a zone's authoritative servers: its name from the NS record and its addresses.
struct TKVNameServer {
  std::string Name;
  std::vector<std::string> Addresses;
};

class TKVDnsLookup {
 public:
  // `AResolver` empty: the machine's resolvers; otherwise "address[:port]" of one resolver.
  // Raises EKVDnsException when the resolver cannot be set up.
  explicit TKVDnsLookup(const std::string& AResolver = {}, int ATimeoutSeconds = 5);
  ~TKVDnsLookup();
  TKVDnsLookup(const TKVDnsLookup&) = delete;
  TKVDnsLookup& operator=(const TKVDnsLookup&) = delete;

  // The name that `AName` leads to through CNAME records (itself when it is none); at most
  // 8 steps, a loop raises.
  std::string FollowCname(const std::string& AName);
  // The zone that holds `AName`: the owner of the SOA record the resolver gives for it or its
  // nearest parent. Raises when no SOA is found.
  std::string FindZone(const std::string& AName);
  // The zone's NS records with their addresses (A and AAAA). Raises when it has none or a
  // server has no address.
  std::vector<TKVNameServer> NameServers(const std::string& AZone);
  // The addresses (A, then AAAA) of a host name; an IP address is its own.
  std::vector<std::string> Addresses(const std::string& AHost);
  // The resolver as a message names it.
  std::string ResolverText() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// The TXT strings that the server at `AAddress`:`APort` itself holds for `AName` (asked without
// recursion; each record's strings joined). Raises EKVDnsException when it does not answer or
// answers with an error other than NXDOMAIN.
std::vector<std::string> QueryTxtAt(const std::string& AAddress, uint16_t APort,
                                    const std::string& AName, int ATimeoutSeconds = 5);

// Adds (`AAdd`) or deletes the TXT record `AName` = `AValue` in `AZone` at the server (RFC 2136
// over TCP, signed with the key); other records of the name stay. The answer must carry a
// valid signature of the same key. Raises EKVDnsException with the server's reason when it
// refuses ("NOTAUTH (BADSIG)", "REFUSED") or does not answer.
void UpdateTxtRecord(const TKVDnsServer& AServer, const std::string& AZone,
                     const std::string& AName, const std::string& AValue, bool AAdd,
                     const TKVTsigKey& AKey, uint32_t ATtl = 60, int ATimeoutSeconds = 10);

}  // namespace kv
