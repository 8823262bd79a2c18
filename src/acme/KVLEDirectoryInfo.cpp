/*
 * Extracts the optional offers of an ACME directory, either from a body already at hand or from
 * one it downloads first. FetchDirectoryInfo raises on transport and status failures, then hands
 * the body to ParseDirectoryInfo, which drops bad entries instead of raising. Callers can then ask
 * the result whether a profile name is offered.
 */
#include "KVLEDirectoryInfo.h"

#include "KV.HTTP.Client.h"
#include "KVLEChecks.h"
#include "KVLEClasses.h"
#include "KVLEJson.h"

namespace kv {

namespace {

// The longest profile description kept.
constexpr size_t kMaxDescription = 1024;

}  // namespace

bool TKVLEDirectoryInfo::OffersProfile(const std::string& AName) const {
  for (const TKVLEProfile& p : Profiles)
    if (p.Name == AName) return true;
  return false;
}

TKVLEDirectoryInfo ParseDirectoryInfo(const std::string& ABody) {
  TKVLEDirectoryInfo info;
  const TKVJsonDoc doc = TKVJsonDoc::Parse(ABody);
  if (!doc.IsObject()) return info;
  const std::string renewalInfo = doc.StrOrEmpty("renewalInfo");
  if (IsCAURL(renewalInfo)) info.RenewalInfo = renewalInfo;
  const nlohmann::json* profiles = doc.Find("meta.profiles");
  if (profiles != nullptr && profiles->is_object()) {
    for (auto it = profiles->begin(); it != profiles->end(); ++it) {
      const std::string& name = it.key();
      if (name.empty() || name.size() > 64 || HasControlChar(name)) continue;
      // A profile whose value is not text is kept with an empty description, since its name is
      // what OffersProfile looks for.
      std::string description = it.value().is_string() ? it.value().get<std::string>() : "";
      if (description.size() > kMaxDescription) description.resize(kMaxDescription);
      // Line breaks and other control characters become blanks, which keeps the description on one
      // line.
      for (char& c : description)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
      info.Profiles.push_back({name, description});
    }
  }
  return info;
}

TKVLEDirectoryInfo FetchDirectoryInfo(const std::string& AURL, int32_t ADeadlineMs) {
  if (AURL.rfind("https://", 0) != 0)
    throw EKVLEException("TKVLetsEncrypt.ReadDirectory: ACME directory URL is not https: \"" +
                         AURL + "\"");
  TKVHTTPClient client;
  client.SetHttpsOnly(true);
  // Set before Get, which it has to bound; 0 or less sets no deadline here.
  if (ADeadlineMs > 0) client.SetDeadline(ADeadlineMs);
  const bool ok = client.Get(AURL);
  if (!ok || client.ResponseCode() != 200) {
    std::string text = "Error code " + std::to_string(client.ResponseCode());
    if (!ok && !client.ErrorMessage().empty()) text += ": " + client.ErrorMessage();
    throw EKVLEException("TKVLetsEncrypt.ReadDirectory: " + text);
  }
  return ParseDirectoryInfo(client.DataAsString());
}

}  // namespace kv
