// The certificate profile of an order (the directory's "meta.profiles"): which one a request
// asks for, and what the user reads when the CA refuses it.
#pragma once

#include <string>
#include <vector>

#include "KVLEDirectoryInfo.h"

namespace kv {

// The profile Let's Encrypt issues IP address certificates under (6 days).
inline constexpr const char* kShortLivedProfile = "shortlived";

// The profile the order names: `ARequested` when given; else, when a name is an IP address
// and the CA offers "shortlived", that one, with `ANote` saying why; else none (the CA's
// default). `ANote` is cleared otherwise.
std::string ChooseProfile(const std::string& ARequested, const std::vector<std::string>& ANames,
                          const TKVLEDirectoryInfo& ADirectory, std::string& ANote);

// The message of an order the CA refused with "invalidProfile".
std::string InvalidProfileMessage(const std::string& AProfile, const std::string& ADetail);

// A profile name as the mark and the command line take it: letters, digits, "-", "_" and ".",
// at most 64 characters (empty: the CA's default).
bool IsProfileName(const std::string& AName);

}  // namespace kv
