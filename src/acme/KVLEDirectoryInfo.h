// What an RFC 8555 directory offers beyond its endpoints: the renewal information endpoint
// (RFC 9773 "renewalInfo") and the certificate profiles of "meta.profiles" (name -> a text
// that describes it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

struct TKVLEProfile {
  std::string Name;
  std::string Description;
};

struct TKVLEDirectoryInfo {
  std::string RenewalInfo;             // empty: the CA offers no renewal information
  std::vector<TKVLEProfile> Profiles;  // by name; empty: none offered
  bool OffersProfile(const std::string& AName) const;
};

// The extras of a directory body. Never raises: what is missing or malformed is left out (an
// endpoint that is no https URL, a profile name that is empty or holds a control character).
TKVLEDirectoryInfo ParseDirectoryInfo(const std::string& ABody);

// Reads the directory at `AURL` (https only, the process's trusted roots). Raises
// EKVLEException "TKVLetsEncrypt.ReadDirectory: ..." when it cannot be read.
// With `ADeadlineMs` > 0 the read ends after that long at the latest.
TKVLEDirectoryInfo FetchDirectoryInfo(const std::string& AURL, int32_t ADeadlineMs = 0);

}  // namespace kv
