/*
 * Derives the name and value of a dns-01 record and holds the name checks that the rest of the DNS
 * code builds on. CanonicalDnsName brings names to one form, which IsInZone relies on because it
 * compares them byte by byte. DnsChallengeRecordName validates before it builds, so a bad
 * identifier raises instead of giving a record name.
 */
#include "KVDnsChallenge.h"

#include "KV.Common.Hash.h"
#include "KVLEClasses.h"
#include "KVLERenewalConf.h"

namespace kv {

std::string DnsChallengeValue(const std::string& AKeyAuthorization) {
  // The digest has 32 bytes, which makes 43 characters without padding.
  const TBytes digest = TKVSHA256Hash::Hash(AKeyAuthorization);
  return TKVLetsEncrypt::Base64UrlEncode(std::string(digest.begin(), digest.end()));
}

bool IsWildcardName(const std::string& AName) {
  return AName.size() > 2 && AName.compare(0, 2, "*.") == 0 && IsHostName(AName.substr(2));
}

std::string CanonicalDnsName(const std::string& AName) {
  std::string name = AName;
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

bool IsDnsRecordName(const std::string& AName) {
  std::string name = AName;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    const size_t len = (dot == std::string::npos ? name.size() : dot) - start;
    // An empty label, as in "a..b", has length 0 and is refused here.
    if (len == 0 || len > 63) return false;
    for (size_t i = start; i < start + len; ++i) {
      const char c = name[i];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_'))
        return false;
    }
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

std::string DnsChallengeRecordName(const std::string& AName) {
  std::string base = AName;
  if (IsWildcardName(AName)) base = AName.substr(2);
  if (!IsHostName(base))
    throw EKVDnsException("\"" + AName +
                          "\" is neither a host name nor \"*.\" followed by one: it has no "
                          "dns-01 record");
  return "_acme-challenge." + CanonicalDnsName(base);
}

bool IsInZone(const std::string& AName, const std::string& AZone) {
  if (AZone.empty()) return true;  // the root
  if (AName == AZone) return true;
  // The suffix must start at a label: "badexample.org" ends in "example.org", but index 14 - 11 -
  // 1 = 2 holds 'd' and not a dot, so it lies outside.
  return AName.size() > AZone.size() &&
         AName.compare(AName.size() - AZone.size(), AZone.size(), AZone) == 0 &&
         AName[AName.size() - AZone.size() - 1] == '.';
}

}  // namespace kv
