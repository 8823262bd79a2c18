// The names and values of dns-01 records (RFC 8555 section 8.4).
#pragma once

#include <string>

#include "KV.Common.RTL.h"

namespace kv {

// Every failure of the DNS side of a request: the message says what was asked of whom.
class EKVDnsException : public Exception {
 public:
  using Exception::Exception;
};

// The TXT value for a key authorization: base64url (no padding) of its SHA-256 digest.
std::string DnsChallengeValue(const std::string& AKeyAuthorization);

// The record of a name: "_acme-challenge." + the name, where a wildcard name "*.example.org"
// stands for "example.org". Lower case, no trailing dot. Raises EKVDnsException for anything
// but a host name or "*." followed by one ("*" elsewhere, "*.*.x", a bare "*").
std::string DnsChallengeRecordName(const std::string& AName);

// True for "*." followed by a host name.
bool IsWildcardName(const std::string& AName);

// True for a DNS name we write to or ask about: dot-separated labels of letters, digits, '-'
// and '_', at most 63 characters a label and 253 in all; one trailing dot allowed.
bool IsDnsRecordName(const std::string& AName);

// Lower case, without the trailing dot.
std::string CanonicalDnsName(const std::string& AName);

// True when `AName` is `AZone` or lies below it (both canonical).
bool IsInZone(const std::string& AName, const std::string& AZone);

}  // namespace kv
