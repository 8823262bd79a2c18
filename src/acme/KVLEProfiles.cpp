#include "KVLEProfiles.h"

#include <algorithm>

#include "KVLEIdentifiers.h"

namespace kv {

std::string ChooseProfile(const std::string& ARequested, const std::vector<std::string>& ANames,
                          const TKVLEDirectoryInfo& ADirectory, std::string& ANote) {
  ANote.clear();
  if (!ARequested.empty()) return ARequested;
  if (HasIPAddress(ANames) && ADirectory.OffersProfile(kShortLivedProfile)) {
    ANote = std::string("an IP address is among the names: the profile \"") + kShortLivedProfile +
            "\" is used, the one the CA issues IP address certificates under";
    return kShortLivedProfile;
  }
  return {};
}

std::string InvalidProfileMessage(const std::string& AProfile, const std::string& ADetail) {
  std::string text = "The certificate authority refused the profile \"" + AProfile + "\"";
  std::string detail = ADetail;
  for (char& c : detail)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  if (!detail.empty()) text += ": " + detail;
  return text;
}

bool IsProfileName(const std::string& AName) {
  return AName.size() <= 64 && std::all_of(AName.begin(), AName.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
         });
}

}  // namespace kv
