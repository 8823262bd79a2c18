#include "KVLERenewalConf.h"

#define SI_CONVERT_ICU  // the converter Debian builds SimpleIni with
#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "KV.Common.Strings.h"
#include "KV.Common.SysTools.h"
#include "KVLEClasses.h"
#include "KVLEIdentifiers.h"
#include "KVLEProfiles.h"
#include "KVLERenewalInfo.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSection = "renewal";
constexpr const char* kEndpoints = "endpoints";
constexpr mode_t kFileMode = 0600;
constexpr size_t kMaxFileSize = 64 * 1024;
constexpr long kMaxEndpoints = 1024;

[[noreturn]] void Fail(const std::string& AText) {
  throw EKVRenewalException(AText);
}

std::string Lower(std::string AText) {
  for (char& c : AText)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return AText;
}

bool HasControl(const std::string& AText) {
  return std::any_of(AText.begin(), AText.end(),
                     [](unsigned char c) { return c < 32 || c == 127; });
}

std::vector<std::string> SplitNames(const std::string& AText) {
  std::vector<std::string> names;
  std::string name;
  for (char c : AText) {
    if (c == ' ' || c == ',' || c == '\t') {
      if (!name.empty()) names.push_back(Lower(name));
      name.clear();
    } else {
      name += c;
    }
  }
  if (!name.empty()) names.push_back(Lower(name));
  return names;
}

bool IsThumbprint(const std::string& AText) {
  return AText.size() == 40 && std::all_of(AText.begin(), AText.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsPort(const std::string& AText) {
  if (AText.empty() || AText.size() > 5) return false;
  if (!std::all_of(AText.begin(), AText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const long port = std::stol(AText);
  return port >= 1 && port <= 65535;
}

// "address:port" with an IPv4 address or "[IPv6]:port".
bool IsIpEndpoint(const std::string& AText) {
  const size_t colon = AText.rfind(':');
  if (colon == std::string::npos || !IsPort(AText.substr(colon + 1))) return false;
  const std::string address = AText.substr(0, colon);
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    const std::string inner = address.substr(1, address.size() - 2);
    return std::all_of(inner.begin(), inner.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
             c == ':' || c == '.';
    });
  }
  int parts = 0;
  std::string part;
  for (size_t i = 0; i <= address.size(); ++i) {
    if (i == address.size() || address[i] == '.') {
      if (part.empty() || part.size() > 3 || std::stoi(part) > 255) return false;
      ++parts;
      part.clear();
    } else if (address[i] >= '0' && address[i] <= '9') {
      part += address[i];
    } else {
      return false;
    }
  }
  return parts == 4;
}

bool IsSniEndpoint(const std::string& AText) {
  const size_t colon = AText.rfind(':');
  return colon != std::string::npos && IsPort(AText.substr(colon + 1)) &&
         IsHostName(AText.substr(0, colon));
}

std::string WithSlash(std::string APath) {
  if (APath.empty() || APath.back() != '/') APath += '/';
  return APath;
}

// The folder made absolute against the current folder, with its trailing "/".
std::string AbsoluteFolder(const std::string& AFolder) {
  if (AFolder.empty()) return AFolder;
  std::error_code ec;
  const fs::path p = fs::absolute(fs::path(AFolder), ec);
  return WithSlash(ec ? AFolder : p.lexically_normal().string());
}

void CheckText(const std::string& AWhat, const std::string& AValue, bool ARequired) {
  if (ARequired && AValue.empty()) Fail("The " + AWhat + " is empty");
  if (HasControl(AValue)) Fail("The " + AWhat + " holds a control character");
  if (AValue != Trim(AValue)) Fail("The " + AWhat + " begins or ends with a blank");
}

void CheckFolder(const std::string& AWhat, const std::string& AValue) {
  CheckText(AWhat, AValue, true);
  if (AValue.front() != '/') Fail("The " + AWhat + " \"" + AValue + "\" is not an absolute path");
}

// An exclusive lock on a file of the renewal folder, released when the object goes.
class TFolderLock {
 public:
  explicit TFolderLock(const std::string& AFileName) {
    FFd = ::open(AFileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (FFd < 0) Fail("Cannot open " + AFileName + ": " + std::strerror(errno));
    while (::flock(FFd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(FFd);
      Fail("Cannot lock " + AFileName + ": " + std::strerror(e));
    }
  }
  ~TFolderLock() { ::close(FFd); }
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;

 private:
  int FFd = -1;
};

void EnsureFolder(const std::string& AFolder) {
  std::error_code ec;
  fs::create_directories(AFolder, ec);
  if (ec || !fs::is_directory(AFolder, ec))
    Fail("Cannot create the folder \"" + AFolder + "\": " + (ec ? ec.message() : "not a folder"));
}

TKVRenewalConf Normalised(const TKVRenewalConf& AConf) {
  TKVRenewalConf conf = AConf;
  conf.WorkingDir = AbsoluteFolder(conf.WorkingDir);
  conf.ChallengeDir = AbsoluteFolder(conf.ChallengeDir);
  conf.Thumbprint = Lower(conf.Thumbprint);
  return conf;
}

}  // namespace

// ---- values ---------------------------------------------------------------------------------

bool IsHostName(const std::string& AName) {
  if (AName.empty() || AName.size() > 253) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = AName.find('.', start);
    const std::string label =
        AName.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
        return false;
    }
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

bool IsRenewalKeyType(const std::string& AKeyType) {
  TKVCertKeyType type;
  return KeyTypeFromName(AKeyType, type);
}

std::string TKVRenewalConf::PrimaryName() const {
  const std::vector<std::string> names = SplitNames(Domain);
  return names.empty() ? std::string() : names.front();
}

std::vector<std::string> TKVRenewalConf::Names() const {
  std::vector<std::string> names = SplitNames(Domain);
  if (IncludeWWW && !names.empty()) names.push_back("www." + names.front());
  return names;
}

void TKVRenewalConf::Check() const {
  CheckText("domain", Domain, true);
  const std::vector<std::string> names = SplitNames(Domain);
  if (names.empty()) Fail("The domain is empty");
  for (const std::string& name : names) {
    const bool wildcard = !Dns.Provider.empty() && name != names.front() &&
                          name.rfind("*.", 0) == 0 && IsHostName(name.substr(2));
    if (!IsHostName(name) && !IsIPAddress(name) && !wildcard)
      Fail("The domain \"" + name + "\" is not a host name or an IP address");
  }
  CheckText("ACME address", AcmeURL, true);
  if (AcmeURL.rfind("https://", 0) != 0 && AcmeURL.rfind("http://", 0) != 0)
    Fail("The ACME address \"" + AcmeURL + "\" is not an http or https address");
  if (AcmeURL.find(' ') != std::string::npos)
    Fail("The ACME address \"" + AcmeURL + "\" holds a blank");
  CheckText("e-mail address", Email, true);
  CheckFolder("working folder", WorkingDir);
  if (Dns.Provider.empty() || !ChallengeDir.empty()) CheckFolder("challenge folder", ChallengeDir);
  CheckRenewalDns(Dns);
  if (WithSlash(WorkingDir) == WithSlash(ChallengeDir))
    Fail("The working folder and the challenge folder are the same");
  CheckText("key type", KeyType, true);
  if (!IsRenewalKeyType(KeyType)) Fail("The key type \"" + KeyType + "\" is not known");
  if (!Thumbprint.empty() && !IsThumbprint(Thumbprint))
    Fail("The thumbprint \"" + Thumbprint + "\" is not 40 lower-case hexadecimal digits");
  CheckText("profile", Profile, false);
  if (!IsProfileName(Profile)) Fail("The profile \"" + Profile + "\" is not a profile name");
  CheckText("preferred chain", PreferredChain, false);
  CheckText("second ACME address", FallbackAcmeURL, false);
  if (!FallbackAcmeURL.empty() && FallbackAcmeURL.rfind("https://", 0) != 0 &&
      FallbackAcmeURL.rfind("http://", 0) != 0)
    Fail("The second ACME address \"" + FallbackAcmeURL + "\" is not an http or https address");
  CheckText("second CA's EAB key id", FallbackEABKeyId, false);
  CheckText("issuing CA", IssuedBy, false);
  CheckText("renewal information identifier", AriCertId, false);
  CheckText("renewal information page", AriExplanationURL, false);
  if (Failures < 0) Fail("The count of failed renewals is negative");
  for (const TKVRenewalEndpoint& e : Endpoints) {
    CheckText("endpoint", e.Endpoint, true);
    if (e.Kind == "ip") {
      if (!IsIpEndpoint(e.Endpoint))
        Fail("The endpoint \"" + e.Endpoint + "\" is not an IP address and port");
    } else if (e.Kind == "sni") {
      if (!IsSniEndpoint(e.Endpoint))
        Fail("The endpoint \"" + e.Endpoint + "\" is not a host name and port");
    } else {
      Fail("The endpoint kind \"" + e.Kind + "\" is neither \"ip\" nor \"sni\"");
    }
  }
}

// ---- files ----------------------------------------------------------------------------------

std::string RenewalFolder(const std::string& AMachineDataDir) {
  return AMachineDataDir + "/renewal";
}

std::string RenewalConfPath(const std::string& AMachineDataDir, const std::string& ADomain) {
  TKVRenewalConf probe;
  probe.Domain = ADomain;
  const std::string name = probe.PrimaryName();
  if (!IsHostName(name) && !IsIPAddress(name))
    Fail("The domain \"" + ADomain + "\" is not a host name or an IP address");
  return RenewalFolder(AMachineDataDir) + "/" + name + ".conf";
}

void SaveRenewalConf(const std::string& AMachineDataDir, const TKVRenewalConf& AConf) {
  const TKVRenewalConf conf = Normalised(AConf);
  conf.Check();
  const std::string fileName = RenewalConfPath(AMachineDataDir, conf.Domain);
  CSimpleIniA ini;
  ini.SetUnicode(false);
  ini.SetMultiKey(false);
  ini.SetSpaces(false);
  ini.SetValue(kSection, "domain", conf.Domain.c_str());
  ini.SetValue(kSection, "www", conf.IncludeWWW ? "1" : "0");
  ini.SetValue(kSection, "acme_url", conf.AcmeURL.c_str());
  ini.SetValue(kSection, "email", conf.Email.c_str());
  ini.SetValue(kSection, "working_dir", conf.WorkingDir.c_str());
  ini.SetValue(kSection, "challenge_dir", conf.ChallengeDir.c_str());
  ini.SetValue(kSection, "key_type", conf.KeyType.c_str());
  ini.SetValue(kSection, "indy_server", conf.IndyServer ? "1" : "0");
  ini.SetValue(kSection, "thumbprint", conf.Thumbprint.c_str());
  const auto time = [](std::time_t t) { return t == 0 ? std::string() : FormatRFC3339(t); };
  const std::pair<const char*, std::string> schedule[] = {
      {"profile", conf.Profile},
      {"preferred_chain", conf.PreferredChain},
      {"fallback_acme_url", conf.FallbackAcmeURL},
      {"fallback_eab_kid", conf.FallbackEABKeyId},
      {"issued_by", conf.IssuedBy},
      {"ari_cert_id", conf.AriCertId},
      {"ari_window_start", time(conf.AriStart)},
      {"ari_window_end", time(conf.AriEnd)},
      {"ari_explanation_url", conf.AriExplanationURL},
      {"ari_chosen", time(conf.AriChosen)},
      {"ari_next_fetch", time(conf.AriNextFetch)},
      {"failures", conf.Failures == 0 ? std::string() : std::to_string(conf.Failures)},
      {"next_attempt", time(conf.NextAttempt)}};
  for (const auto& [key, value] : schedule)
    if (!value.empty()) ini.SetValue(kSection, key, value.c_str());
  ini.SetValue(kEndpoints, "count", std::to_string(conf.Endpoints.size()).c_str());
  for (size_t i = 0; i < conf.Endpoints.size(); ++i) {
    const std::string idx = std::to_string(i);
    ini.SetValue(kEndpoints, (idx + "-kind").c_str(), conf.Endpoints[i].Kind.c_str());
    ini.SetValue(kEndpoints, (idx + "-endpoint").c_str(), conf.Endpoints[i].Endpoint.c_str());
  }
  WriteRenewalDns(conf.Dns, [&ini](const char* key, const std::string& value) {
    ini.SetValue(kRenewalDnsSection, key, value.c_str());
  });
  std::string text;
  if (ini.Save(text) < 0) Fail("Cannot write " + fileName);
  EnsureFolder(RenewalFolder(AMachineDataDir));
  if (const int e =
          WriteFileAtomic(fileName, text.data(), text.size(), kFileMode, TNewFileMode::Exact))
    Fail("Cannot write " + fileName + ": " + std::strerror(e));
}

void MarkForRenewal(const std::string& AMachineDataDir, const TKVRenewalConf& AConf) {
  TKVRenewalConf conf = Normalised(AConf);
  conf.Check();
  const std::string folder = RenewalFolder(AMachineDataDir);
  EnsureFolder(folder);
  TFolderLock lock(folder + "/.lock");
  const std::string fileName = RenewalConfPath(AMachineDataDir, conf.Domain);
  std::error_code ec;
  if (fs::exists(fileName, ec)) {
    try {
      const TKVRenewalConf old = LoadRenewalConf(fileName);
      std::vector<TKVRenewalEndpoint> endpoints = old.Endpoints;
      for (const TKVRenewalEndpoint& e : conf.Endpoints)
        if (std::find(endpoints.begin(), endpoints.end(), e) == endpoints.end())
          endpoints.push_back(e);
      conf.Endpoints = std::move(endpoints);
      if (conf.Thumbprint.empty()) conf.Thumbprint = old.Thumbprint;
      for (auto field : {&TKVRenewalConf::Profile, &TKVRenewalConf::PreferredChain,
                         &TKVRenewalConf::FallbackAcmeURL, &TKVRenewalConf::FallbackEABKeyId,
                         &TKVRenewalConf::IssuedBy})
        if ((conf.*field).empty()) conf.*field = old.*field;
      if (conf.AriCertId.empty() && conf.Thumbprint == old.Thumbprint) {
        conf.AriCertId = old.AriCertId;
        conf.AriStart = old.AriStart;
        conf.AriEnd = old.AriEnd;
        conf.AriExplanationURL = old.AriExplanationURL;
        conf.AriChosen = old.AriChosen;
        conf.AriNextFetch = old.AriNextFetch;
        conf.Failures = old.Failures;
        conf.NextAttempt = old.NextAttempt;
      }
    } catch (const EKVRenewalException&) {
      // A broken mark is replaced by the new one.
    }
  }
  SaveRenewalConf(AMachineDataDir, conf);
}

bool UpdateRenewalMark(const std::string& AMachineDataDir, const std::string& ADomain,
                       const std::function<void(TKVRenewalConf&)>& AChange) {
  const std::string folder = RenewalFolder(AMachineDataDir);
  const std::string fileName = RenewalConfPath(AMachineDataDir, ADomain);
  std::error_code ec;
  if (!fs::exists(fileName, ec)) return false;
  TFolderLock lock(folder + "/.lock");
  if (!fs::exists(fileName, ec)) return false;
  TKVRenewalConf conf = LoadRenewalConf(fileName);
  AChange(conf);
  SaveRenewalConf(AMachineDataDir, conf);
  return true;
}

bool UnmarkForRenewal(const std::string& AMachineDataDir, const std::string& ADomain) {
  const std::string fileName = RenewalConfPath(AMachineDataDir, ADomain);
  std::error_code ec;
  if (!fs::exists(fileName, ec)) return false;
  TFolderLock lock(RenewalFolder(AMachineDataDir) + "/.lock");
  if (!fs::remove(fileName, ec) && ec) Fail("Cannot remove " + fileName + ": " + ec.message());
  return !ec;
}

TKVRenewalConf LoadRenewalConf(const std::string& AFileName) {
  std::error_code ec;
  const auto size = fs::file_size(AFileName, ec);
  if (ec) Fail("Cannot read " + AFileName + ": " + ec.message());
  if (size > kMaxFileSize) Fail("Cannot read " + AFileName + ": the file is too large");
  CSimpleIniA ini;
  ini.SetUnicode(false);
  ini.SetMultiKey(false);
  if (ini.LoadFile(AFileName.c_str()) < 0) Fail("Cannot read " + AFileName);
  const auto str = [&ini](const char* section, const char* key) {
    const char* v = ini.GetValue(section, key, nullptr);
    return v != nullptr ? std::string(v) : std::string();
  };
  const auto flag = [&](const char* key) {
    const std::string v = str(kSection, key);
    if (v.empty() || v == "0") return false;
    if (v == "1") return true;
    Fail(AFileName + ": \"" + key + "\" is neither 0 nor 1");
  };
  TKVRenewalConf conf;
  try {
    conf.Domain = str(kSection, "domain");
    conf.IncludeWWW = flag("www");
    conf.AcmeURL = str(kSection, "acme_url");
    conf.Email = str(kSection, "email");
    conf.WorkingDir = str(kSection, "working_dir");
    conf.ChallengeDir = str(kSection, "challenge_dir");
    conf.KeyType = str(kSection, "key_type");
    if (conf.KeyType.empty()) conf.KeyType = kKeyTypeRSA4096;
    conf.IndyServer = flag("indy_server");
    conf.Thumbprint = str(kSection, "thumbprint");
    const auto time = [&](const char* key) -> std::time_t {
      const std::string v = str(kSection, key);
      std::time_t t = 0;
      if (!v.empty() && !ParseRFC3339(v, t))
        Fail("\"" + std::string(key) + "\" is not an RFC 3339 time");
      return t;
    };
    conf.Profile = str(kSection, "profile");
    conf.PreferredChain = str(kSection, "preferred_chain");
    conf.FallbackAcmeURL = str(kSection, "fallback_acme_url");
    conf.FallbackEABKeyId = str(kSection, "fallback_eab_kid");
    conf.IssuedBy = str(kSection, "issued_by");
    conf.AriCertId = str(kSection, "ari_cert_id");
    conf.AriStart = time("ari_window_start");
    conf.AriEnd = time("ari_window_end");
    conf.AriExplanationURL = str(kSection, "ari_explanation_url");
    conf.AriChosen = time("ari_chosen");
    conf.AriNextFetch = time("ari_next_fetch");
    conf.NextAttempt = time("next_attempt");
    const std::string failures = str(kSection, "failures");
    if (!failures.empty()) {
      char* end = nullptr;
      const long n = std::strtol(failures.c_str(), &end, 10);
      if (*end != '\0' || n < 0 || n > 1000000) Fail("\"failures\" is not a count");
      conf.Failures = static_cast<int>(n);
    }
    const std::string countText = str(kEndpoints, "count");
    long count = 0;
    if (!countText.empty()) {
      char* end = nullptr;
      count = std::strtol(countText.c_str(), &end, 10);
      if (*end != '\0' || count < 0 || count > kMaxEndpoints)
        Fail("\"count\" of the endpoints is not a number from 0 to " +
             std::to_string(kMaxEndpoints));
    }
    for (long i = 0; i < count; ++i) {
      const std::string idx = std::to_string(i);
      conf.Endpoints.push_back(
          {str(kEndpoints, (idx + "-kind").c_str()), str(kEndpoints, (idx + "-endpoint").c_str())});
    }
    conf.Dns = ReadRenewalDns([&str](const char* key) { return str(kRenewalDnsSection, key); });
    conf.Check();
  } catch (const EKVRenewalException& e) {
    if (std::string(e.what()).rfind(AFileName, 0) == 0) throw;
    Fail(AFileName + ": " + e.what());
  }
  // The file must be the one its domain names: nothing renews under another request's name.
  if (fs::path(AFileName).filename().string() != conf.PrimaryName() + ".conf")
    Fail(AFileName + ": the file is not named after its domain \"" + conf.PrimaryName() + "\"");
  return conf;
}

std::vector<std::string> RenewalConfFiles(const std::string& AMachineDataDir) {
  std::vector<std::string> files;
  const std::string folder = RenewalFolder(AMachineDataDir);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return files;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 5 && name[0] != '.' && name.compare(name.size() - 5, 5, ".conf") == 0 &&
        entry.is_regular_file(ec))
      files.push_back(entry.path().string());
  }
  if (ec) Fail("Cannot read the folder \"" + folder + "\": " + ec.message());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace kv
