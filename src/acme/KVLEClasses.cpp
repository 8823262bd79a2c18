#include "KVLEClasses.h"

#define SI_CONVERT_ICU  // the converter Debian builds SimpleIni with
#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "KV.Common.AppInfo.h"
#include "KV.Common.Hash.h"
#include "KV.Common.Strings.h"
#include "KV.Common.SysTools.h"
#include "KV.OpenSSL.h"
#include "KVLEAccountBinding.h"
#include "KVLEChallengeRules.h"
#include "KVLEChecks.h"
#include "KVLEJson.h"
#include "KVLEResult.h"
#include "KVLERenewalConf.h"

namespace kv {

namespace {

constexpr const char* kClassName = "TKVLetsEncrypt";
constexpr const char* kConfigFileName = "LE_Config.ini";
constexpr const char* kLogFileName = "LE.log";
constexpr const char* kAcctKeyFileName = "LE_Account_Cert_4096.pem";
constexpr const char* kJoseContentType = "application/jose+json";
constexpr const char* kBadNonceType = "urn:ietf:params:acme:error:badNonce";
// Nonces a CA may refuse one exchange before it fails (RFC 8555 section 6.5 asks clients to
// retry).
constexpr int kBadNonceRetries = 20;
constexpr const char* kAccountDoesNotExistType = "urn:ietf:params:acme:error:accountDoesNotExist";
constexpr const char* kExternalAccountRequiredType =
    "urn:ietf:params:acme:error:externalAccountRequired";
constexpr const char* kUnauthorizedType = "urn:ietf:params:acme:error:unauthorized";
// How often a pause looks at the abort check.
constexpr int32_t kPauseSliceMs = 50;
// After a finalize answered "processing" without Retry-After, the first look at the order comes
// this soon: CAs usually issue within milliseconds, so a whole poll interval is mostly idle.
constexpr int32_t kFirstIssuancePollMs = 250;
// The most of an answer's body an error message quotes.
constexpr size_t kMaxBodyInMessage = 4096;
// The longest wait a "Retry-After" answer may impose on one poll.
constexpr int32_t kMaxRetryAfterMs = 60000;

const char kPathDelim = '/';

std::string IncludeTrailingPathDelimiter(std::string path) {
  if (path.empty() || path.back() != kPathDelim) path += kPathDelim;
  return path;
}

// Trim of blanks and control characters, as the folder setters need.
std::string TrimFolderText(const std::string& value) {
  return Trim(value);
}

// Replaces `fileName` with `data` atomically: readers see the old or the new content, never a
// torn one. The new file gets the mode 0666 less the process's umask, as any newly created file.
// Raises kv::Exception(failText + the system text) on failure; an existing file then stays as
// it was.
void ReplaceFileContents(const std::string& fileName, const std::string& data,
                         const std::string& failText) {
  if (const int e = WriteFileAtomic(fileName, data.data(), data.size(), 0666))
    throw Exception(failText + SystemErrorText(ErrnoToWinError(e, /*isPath=*/true)));
}

// The INI readers: booleans are true for any integer other than 0; a value that is no integer
// gives the default.
bool ParseIniInt(const char* text, long& value) {
  if (text == nullptr) return false;
  std::string t = Trim(text);
  if (t.empty()) return false;
  int base = 10;
  size_t start = 0;
  bool neg = false;
  if (t[0] == '-' || t[0] == '+') {
    neg = t[0] == '-';
    start = 1;
  }
  if (t.compare(start, 2, "0x") == 0 || t.compare(start, 2, "0X") == 0) {
    base = 16;
    start += 2;
  } else if (start < t.size() && t[start] == '$') {
    base = 16;
    start += 1;
  }
  if (start >= t.size()) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(t.c_str() + start, &end, base);
  if (errno != 0 || end == nullptr || *end != '\0' || !std::isxdigit(t[start])) return false;
  value = neg ? -v : v;
  return true;
}

long ReadIniInt(const CSimpleIniA& ini, const char* section, const char* key, long def) {
  long v;
  return ParseIniInt(ini.GetValue(section, key, nullptr), v) ? v : def;
}

bool ReadIniBool(const CSimpleIniA& ini, const char* section, const char* key, bool def) {
  return ReadIniInt(ini, section, key, def ? 1 : 0) != 0;
}

std::string ReadIniString(const CSimpleIniA& ini, const char* section, const char* key,
                          const std::string& def) {
  const char* v = ini.GetValue(section, key, nullptr);
  return v != nullptr ? std::string(v) : def;
}

// Loads an INI file without following a symbolic link; a missing file leaves `ini` empty.
// Raises Exception when the file exists but cannot be read (a link, a folder, no rights).
void LoadIni(CSimpleIniA& ini, const std::string& fileName) {
  ini.SetUnicode(false);
  ini.SetMultiKey(false);
  ini.SetSpaces(false);
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return;
    if (errno == ELOOP) throw Exception("\"" + fileName + "\" is a symbolic link");
    throw Exception("Unable to read " + fileName);
  }
  std::string data;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[8192];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok || ini.LoadData(data) < 0) throw Exception("Unable to read " + fileName);
}

// The number of pairs a list section may hold: its "count", but never more than the highest
// index its keys name (so a count the file does not back cannot size anything).
long PairCount(const CSimpleIniA& ini, const char* section, const char* nameSuffix, long def) {
  const long count = ReadIniInt(ini, section, "count", def);
  if (count <= 0) return 0;
  long present = 0;
  CSimpleIniA::TNamesDepend keys;
  ini.GetAllKeys(section, keys);
  for (const auto& key : keys) {
    const std::string k = key.pItem;
    const size_t dash = k.find('-');
    if (dash == std::string::npos || dash == 0 || dash > 9) continue;
    const std::string index = k.substr(0, dash), suffix = k.substr(dash);
    if (!std::all_of(index.begin(), index.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    if (CompareTextNoCase(suffix, nameSuffix) != 0 && CompareTextNoCase(suffix, "-url") != 0)
      continue;
    present = std::max(present, std::stol(index) + 1);
  }
  return std::min(count, std::max(present, std::min(def, count)));
}

std::string Timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d.%03d", tm.tm_mday, tm.tm_mon + 1,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

bool IsBase64UrlToken(const std::string& token) {
  if (token.empty()) return false;
  return std::all_of(token.begin(), token.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         CompareTextNoCase(std::string_view(text).substr(0, prefix.size()), prefix) == 0;
}

// A CA's text shown to the user: control characters become blanks.
std::string PlainText(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  return text;
}

// A JSON document's text: members in the order given, no white space, text values escaped.
std::string JsonText(const nlohmann::ordered_json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::mutex gTuningMutex;
TKVLetsEncryptHelper::TRequestTuning gTuning;

std::mutex gSyncMutex;
TKVSynchronizeFunc gSynchronizer;

// Threads started by TKVThreadBase that have not ended yet.
std::mutex gThreadsMutex;
// Never destroyed: a worker still ending while the process exits may signal it.
std::condition_variable& gThreadsEnded = *new std::condition_variable;
size_t gRunningThreads = 0;

}  // namespace

// ---- The ACME directory of a CA ----------------------------------------------------------------

struct TKVLetsEncrypt::TDirectory {
  std::string NewNonce;
  std::string NewAccount;
  std::string NewOrder;
  bool ExternalAccountRequired = false;
};

struct TKVLetsEncrypt::TCertKey {
  TRSAKeyPair RSA;
  TECKeyPair EC;
  EVP_PKEY* Key() const { return RSA.Key() != nullptr ? RSA.Key() : EC.Key(); }
};

// ---- Construction, reset, properties ----------------------------------------------------------

TKVLetsEncrypt::TKVLetsEncrypt() {
  InitOpenSSL();
  LoadOpenSSLLibrary();
  Reset();
  FHttpClient = std::make_unique<TKVHTTPClient>();
  // Transfers and their waits end as soon as the request is aborted.
  FHttpClient->SetAbortCheck([this] { return Aborted(); });
  // One connection serves the whole request.
  FHttpClient->SetKeepAlive(true);
}

TKVLetsEncrypt::~TKVLetsEncrypt() {
  CleanseSecret(FEABHMACKey);
  ReleaseKey();
  FResultWriter.reset();  // removes a certificate key that got no certificate
}

void TKVLetsEncrypt::ReleaseKey() {
  FreeRSA(FPrivate_RSA);
}

void TKVLetsEncrypt::Reset() {
  FAcmeURL.clear();
  FAcctKeyFile = kAcctKeyFileName;
  FAcctEmail.clear();
  FAcctId.clear();
  FAcctThumb.clear();
  FStatus.clear();
  FDomain.clear();
  FIncludeWWW = false;
  FFinalize.clear();
  FPostResponse.clear();
  ReleaseKey();
  FAborted = false;
  FSleepTime = 5000;
  FMaxRetries = 18;
}

void TKVLetsEncrypt::ResetAcctInfo() {
  FAcctEmail.clear();
  FAcctId.clear();
  FAcctThumb.clear();
}

void TKVLetsEncrypt::SetAcctEmail(const std::string& Value) {
  if (CompareTextNoCase(Value, FAcctEmail) == 0) return;
  FAcctEmail = Value;
  SaveConfig();
}

void TKVLetsEncrypt::SetEABKeyId(const std::string& Value) {
  FEABKeyId = EABKeyIdOf(Value);
}

void TKVLetsEncrypt::SetEABHMACKey(const std::string& Value) {
  CleanseSecret(FEABHMACKey);
  FEABHMACKey = Value;
}

void TKVLetsEncrypt::SetDomain(const std::string& Value) {
  if (CompareTextNoCase(Value, FDomain) == 0) return;
  FDomain = Value;
  SaveConfig();
}

void TKVLetsEncrypt::SetIncludeWWW(bool Value) {
  if (Value == FIncludeWWW) return;
  FIncludeWWW = Value;
  SaveConfig();
}

bool TKVLetsEncrypt::IsPending() const {
  return CompareTextNoCase(FStatus, "pending") == 0;
}
bool TKVLetsEncrypt::IsReady() const {
  return CompareTextNoCase(FStatus, "ready") == 0;
}

bool TKVLetsEncrypt::Aborted() const {
  if (FOnCheckAborted) return FOnCheckAborted();
  return FAborted;
}

void TKVLetsEncrypt::SetAborted(bool /*Value*/) {
  FAborted = false;
}

bool TKVLetsEncrypt::IsDirectoryMode() const {
  return !FAcmeURL.empty() && FAcmeURL.back() != '/';
}

std::vector<std::string> TKVLetsEncrypt::Names() const {
  std::vector<std::string> names;
  if (IsDirectoryMode()) {
    std::string name;
    for (const char c : FDomain + " ") {
      if (c == ' ' || c == ',' || c == '\t') {
        if (!name.empty() &&
            std::find(names.begin(), names.end(), name) == names.end())
          names.push_back(name);
        name.clear();
      } else {
        name += c;
      }
    }
  } else {
    names.push_back(FDomain);
  }
  if (names.empty()) names.push_back(std::string());
  if (FIncludeWWW) {
    const std::string www = "www." + names.front();
    if (std::find(names.begin(), names.end(), www) == names.end()) names.push_back(www);
  }
  return names;
}

void TKVLetsEncrypt::SetWorkingDir(const std::string& Value) {
  if (Value == FWorkingDir) return;
  FWorkingDir = TrimFolderText(Value);
  if (FWorkingDir.empty()) FWorkingDir = TKVAppInfo::GetAppPath() + "acme-config";
  FWorkingDir = IncludeTrailingPathDelimiter(FWorkingDir);
  std::error_code ec;
  std::filesystem::create_directories(FWorkingDir, ec);
  if (ec || !std::filesystem::is_directory(FWorkingDir, ec))
    RaiseLEError("SetWorkingDir", "Could not create working directory \"" + FWorkingDir + "\"");
}

void TKVLetsEncrypt::SetChallengeDir(const std::string& Value) {
  if (Value == FChallengeDir) return;
  FChallengeDir = TrimFolderText(Value);
  if (FChallengeDir.empty()) FChallengeDir = TKVAppInfo::GetAppPath() + "acme-challenge";
  FChallengeDir = IncludeTrailingPathDelimiter(FChallengeDir);
  std::error_code ec;
  std::filesystem::create_directories(FChallengeDir, ec);
  if (ec || !std::filesystem::is_directory(FChallengeDir, ec))
    RaiseLEError("SetChallengeDir",
                 "Could not create challenge directory \"" + FChallengeDir + "\"");
}

// ---- Configuration file
// --------------------------------------------------------------------------

void TKVLetsEncrypt::SaveConfig() {
  const std::string fileName = FWorkingDir + kConfigFileName;
  // No value may bring a line of its own into the file.
  const std::pair<const char*, const std::string*> values[] = {
      {"url", &FAcmeURL},       {"acct_email", &FAcctEmail}, {"acct_id", &FAcctId},
      {"acct_Thumbprint", &FAcctThumb}, {"status", &FStatus},  {"Domain", &FDomain},
      {"finalize", &FFinalize}, {"certificate", &FCertificate}, {"eab_kid", &FEABKeyId}};
  for (const auto& [key, value] : values)
    CheckNoControlChar("SaveConfig", std::string("value of \"") + key + "\"", *value);
  for (const TKVStringList* list : {&FResponseAuthz, &FResponseChallenges})
    for (const std::string& line : *list)
      CheckNoControlChar("SaveConfig", "value of a list entry", line);
  CSimpleIniA ini;
  try {
    LoadIni(ini, fileName);
  } catch (const Exception& e) {
    RaiseLEError("SaveConfig", e.Message());
  }
  ini.SetValue("LE", "url", FAcmeURL.c_str());
  ini.SetValue("LE", "IndyServer", FIndyServer ? "1" : "0");
  ini.SetValue("LE", "acct_email", FAcctEmail.c_str());
  ini.SetValue("LE", "acct_id", FAcctId.c_str());
  ini.SetValue("LE", "acct_Thumbprint", FAcctThumb.c_str());
  ini.SetValue("LE", "key_type", KeyTypeName(FKeyType));
  // The binding's key id only, when there is one: its HMAC key is never written.
  if (FEABKeyId.empty())
    ini.Delete("LE", "eab_kid");
  else
    ini.SetValue("LE", "eab_kid", FEABKeyId.c_str());
  ini.SetValue("ORDER", "status", FStatus.c_str());
  ini.SetValue("ORDER", "Domain", FDomain.c_str());
  ini.SetValue("ORDER", "www", FIncludeWWW ? "1" : "0");
  ini.SetValue("ORDER", "finalize", FFinalize.c_str());
  ini.SetValue("ORDER", "certificate", FCertificate.c_str());
  ini.Delete("AUTHZ", nullptr);
  if (!FResponseAuthz.Empty()) {
    ini.SetValue("AUTHZ", "count", std::to_string(FResponseAuthz.Count()).c_str());
    for (size_t i = 0; i < FResponseAuthz.Count(); ++i) {
      const std::string idx = std::to_string(i);
      ini.SetValue("AUTHZ", (idx + "-dns").c_str(), FResponseAuthz.Names(i).c_str());
      ini.SetValue("AUTHZ", (idx + "-url").c_str(), FResponseAuthz.ValueFromIndex(i).c_str());
    }
  }
  ini.Delete("CHALL", nullptr);
  if (!FResponseChallenges.Empty()) {
    ini.SetValue("CHALL", "count", std::to_string(FResponseChallenges.Count()).c_str());
    for (size_t i = 0; i < FResponseChallenges.Count(); ++i) {
      const std::string idx = std::to_string(i);
      ini.SetValue("CHALL", (idx + "-token").c_str(), FResponseChallenges.Names(i).c_str());
      ini.SetValue("CHALL", (idx + "-url").c_str(), FResponseChallenges.ValueFromIndex(i).c_str());
    }
  }
  std::string text;
  if (ini.Save(text) < 0) throw Exception("Unable to write to " + fileName);
  // One blank line between sections.
  for (std::string prev; prev != text;) {
    prev = text;
    text = FastStringReplace(text, "\n\n\n", "\n\n", rfReplaceAll);
  }
  ReplaceFileContents(fileName, text, "Unable to write to " + fileName + ". ");
}

void TKVLetsEncrypt::LoadConfig(bool ALoadOrder) {
  CSimpleIniA ini;
  try {
    LoadIni(ini, FWorkingDir + kConfigFileName);
  } catch (const Exception& e) {
    RaiseLEError("LoadConfig", e.Message());
  }
  FAcmeURL = ReadIniString(ini, "LE", "url", kLEDefaultURL);
  FIndyServer = ReadIniBool(ini, "LE", "IndyServer", false);
  FAcctEmail = ReadIniString(ini, "LE", "acct_email", "");
  FAcctId = ReadIniString(ini, "LE", "acct_id", "");
  FAcctThumb = ReadIniString(ini, "LE", "acct_Thumbprint", "");
  FEABKeyId = ReadIniString(ini, "LE", "eab_kid", "");
  if (!ALoadOrder) return;
  FStatus = ReadIniString(ini, "ORDER", "status", "");
  FDomain = ReadIniString(ini, "ORDER", "Domain", "");
  FIncludeWWW = ReadIniBool(ini, "ORDER", "www", false);
  FFinalize = ReadIniString(ini, "ORDER", "finalize", "");
  FCertificate = ReadIniString(ini, "ORDER", "certificate", "");
  FResponseAuthz.Clear();
  const long authzCount = PairCount(ini, "AUTHZ", "-dns", 1);
  for (long i = 0; i < authzCount; ++i) {
    const std::string idx = std::to_string(i);
    FResponseAuthz.AddPair(ReadIniString(ini, "AUTHZ", (idx + "-dns").c_str(), ""),
                           ReadIniString(ini, "AUTHZ", (idx + "-url").c_str(), ""));
  }
  FResponseChallenges.Clear();
  const long challCount = PairCount(ini, "CHALL", "-token", 0);
  for (long i = 0; i < challCount; ++i) {
    const std::string idx = std::to_string(i);
    FResponseChallenges.AddPair(ReadIniString(ini, "CHALL", (idx + "-token").c_str(), ""),
                                ReadIniString(ini, "CHALL", (idx + "-url").c_str(), ""));
  }
}

void TKVLetsEncrypt::ReadUIConfig(const std::string& WorkingDir, std::string& AcmeURL,
                                  std::string& Email, std::string& Domain, bool& IndyServer,
                                  bool& IncludeWWW) {
  CSimpleIniA ini;
  try {
    LoadIni(ini, WorkingDir + kConfigFileName);
  } catch (const Exception&) {
    // A file that cannot be read gives the defaults, as a missing one does.
    ini.Reset();
  }
  AcmeURL = ReadIniString(ini, "LE", "url", kLEDefaultURL);
  IndyServer = ReadIniBool(ini, "LE", "IndyServer", false);
  Email = ReadIniString(ini, "LE", "acct_email", "");
  Domain = ReadIniString(ini, "ORDER", "Domain", "");
  IncludeWWW = ReadIniBool(ini, "ORDER", "www", false);
}

TKVCertKeyType TKVLetsEncrypt::ReadUIKeyType(const std::string& WorkingDir) {
  CSimpleIniA ini;
  try {
    LoadIni(ini, WorkingDir + kConfigFileName);
  } catch (const Exception&) {
    ini.Reset();
  }
  TKVCertKeyType type = TKVCertKeyType::RSA4096;
  if (!KeyTypeFromName(ReadIniString(ini, "LE", "key_type", ""), type))
    type = TKVCertKeyType::RSA4096;
  return type;
}

std::string TKVLetsEncrypt::ReadUIEABKeyId(const std::string& WorkingDir) {
  CSimpleIniA ini;
  try {
    LoadIni(ini, WorkingDir + kConfigFileName);
  } catch (const Exception&) {
    ini.Reset();
  }
  return ReadIniString(ini, "LE", "eab_kid", "");
}

// ---- Log, errors, files ---------------------------------------------------------------------

void TKVLetsEncrypt::WriteLog(const std::string& AText) {
  if (!FDebugLogEnabled) return;
  try {
    const std::string fileName = FWorkingDir + kLogFileName;
    // Never through a link: the log stays in the working folder.
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      const std::string entry = "[" + Timestamp() + "] " + AText + "\r\n";
      for (size_t done = 0; done < entry.size();) {
        const ssize_t n = ::write(fd, entry.data() + done, entry.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    ::close(fd);
  } catch (...) {
    // Logging never stops a request.
  }
}

void TKVLetsEncrypt::RaiseLEError(const std::string& AMethod, const std::string& AText) const {
  throw EKVLEException(std::string(kClassName) + "." + AMethod + ": " + AText);
}

void TKVLetsEncrypt::RaiseHttpError(const std::string& AMethod) const {
  std::string text = "Error code " + std::to_string(FHttpClient->ResponseCode());
  if (FHttpClient->ResponseCode() == 0 && !FHttpClient->ErrorMessage().empty())
    // No answer: what the transport says (with the URL), not a body of some earlier answer.
    text += ": " + PlainText(FHttpClient->ErrorMessage());
  else if (!FPostResponse.empty())
    // A message shows at most the start of a long answer.
    text += ": " + (FPostResponse.size() <= kMaxBodyInMessage
                        ? FPostResponse
                        : FPostResponse.substr(0, kMaxBodyInMessage) + "...");
  RaiseLEError(AMethod, text);
}

void TKVLetsEncrypt::CheckHttpError(const std::string& AMethod, int32_t ACode) const {
  if (ACode >= 400) RaiseHttpError(AMethod);
}

void TKVLetsEncrypt::WriteTextFile(const std::string& AFileName, const std::string& AText) {
  if (IsSymbolicLink(AFileName))
    throw Exception("Cannot create file \"" + AFileName + "\". It is a symbolic link.");
  ReplaceFileContents(AFileName, AText, "Cannot create file \"" + AFileName + "\". ");
}

// ---- base64url ---------------------------------------------------------------------------------

std::string TKVLetsEncrypt::Base64UrlEncode(const std::string& AText) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  b64.reserve((AText.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(AText[k])); };
  for (; i + 2 < AText.size(); i += 3) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += kAlphabet[(v >> 6) & 63];
    b64 += kAlphabet[v & 63];
  }
  if (i + 1 == AText.size()) {
    const uint32_t v = byte(i) << 16;
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += "==";
  } else if (i + 2 == AText.size()) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += kAlphabet[(v >> 6) & 63];
    b64 += '=';
  }
  return Base64ToBase64Url(b64);
}

std::string TKVLetsEncrypt::Base64ToBase64Url(const std::string& AText) {
  std::string s = FastStringReplace(AText, "\r\n", "", rfReplaceAll);
  s = FastStringReplace(s, "\r", "", rfReplaceAll);
  s = FastStringReplace(s, "\n", "", rfReplaceAll);
  while (!s.empty() && s.back() == '=') s.pop_back();
  s = FastStringReplace(s, "+", "-", rfReplaceAll);
  return FastStringReplace(s, "/", "_", rfReplaceAll);
}

std::string TKVLetsEncrypt::HexToBase64Url(const std::string& AHex) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string bytes(AHex.size() / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((nibble(AHex[2 * i]) << 4) | nibble(AHex[2 * i + 1]));
  return Base64UrlEncode(bytes);
}

// ---- Account key, JWK, JWS --------------------------------------------------------------------

namespace {

// Everything a memory BIO holds, read line by line.
std::string ReadBIOText(BIO* bio) {
  std::string result;
  char buf[1024];
  while (BIO_eof(bio) == 0) {
    const int n = OSSL.BIO_gets(bio, buf, sizeof buf);
    if (n <= 0) break;
    result.append(buf, std::strlen(buf));
  }
  return result;
}

BIO* LE_aux_OpenSSLFile(const std::string& path) {
  BIO* bio = OSSL.BIO_new(OSSL.BIO_s_file());
  if (bio == nullptr)
    throw EKVLEException(std::string(kClassName) + ".LE_aux_OpenSSLFile: Could not read file \"" +
                         path + "\".");
  BIO_read_filename(bio, path.c_str());
  return bio;
}

}  // namespace

void TKVLetsEncrypt::LoadOrGenerateKey() {
  const std::string path = FWorkingDir + FAcctKeyFile;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    TRSAKeyPair pair;
    pair.GenerateNew();
    WritePrivateKeyFile(path, pair.Key());
  }
  ReleaseKey();
  BIO* bio = LE_aux_OpenSSLFile(path);
  RSA* rsa = OSSL.PEM_read_bio_RSAPrivateKey(bio, nullptr, NoPassphraseCallback, nullptr);
  FreeBIO(bio);
  FPrivate_RSA = rsa;
  if (FPrivate_RSA == nullptr) {
    RaiseLEError("LoadOrGenerateKey", "Unable to load private key file");
  }
}

std::string TKVLetsEncrypt::GetJWK() {
  LoadOrGenerateKey();
  BIOPtr bio(NewMemoryBIO());
  OSSL.BN_print(bio.get(), RSA_n(FPrivate_RSA));
  const std::string n = ReadBIOText(bio.get());
  BIO_reset(bio.get());
  OSSL.BN_print(bio.get(), RSA_e(FPrivate_RSA));
  const std::string e = ReadBIOText(bio.get());
  // The numbers' unsigned big-endian bytes without leading zero bytes: the printed digits carry
  // no leading zeros, so an odd count gets one "0" in front to fill the first byte.
  const auto bytesOf = [](std::string hex) {
    if (hex.size() % 2 != 0) hex.insert(hex.begin(), '0');
    return HexToBase64Url(hex);
  };
  const nlohmann::ordered_json jwk = {{"e", bytesOf(e)}, {"kty", "RSA"}, {"n", bytesOf(n)}};
  const std::string text = jwk.dump();
  return text.substr(1, text.size() - 2);  // the members without the braces
}

void TKVLetsEncrypt::UpdateAcctThumb() {
  const std::string jwk = "{" + GetJWK() + "}";
  FAcctThumb = HexToBase64Url(TKVSHA256Hash::HashAsString(std::string_view(jwk)));
}

std::string TKVLetsEncrypt::JwkProtectedHeader(const std::string& AURL) {
  const std::string jwk = GetJWK();
  const std::string nonce = New_nonce();
  const nlohmann::ordered_json header = {{"alg", "RS256"},
                                         {"jwk", nlohmann::ordered_json::parse("{" + jwk + "}")},
                                         {"nonce", nonce},
                                         {"url", AURL}};
  return Base64UrlEncode(JsonText(header));
}

std::string TKVLetsEncrypt::KidProtectedHeader(const std::string& AKid, const std::string& AURL) {
  const std::string nonce = New_nonce();
  const nlohmann::ordered_json header = {
      {"alg", "RS256"}, {"kid", AKid}, {"nonce", nonce}, {"url", AURL}};
  return Base64UrlEncode(JsonText(header));
}

std::string TKVLetsEncrypt::LE_get_signature(const std::string& AProtected,
                                             const std::string& APayload) {
  std::string result;
  const std::string input = AProtected + "." + APayload;
  if (FPrivate_RSA == nullptr) LoadOrGenerateKey();
  EVP_PKEY* key = OSSL.EVP_PKEY_new();
  void* buffer = nullptr;
  struct Cleanup {
    TKVLetsEncrypt* self;
    EVP_PKEY*& key;
    void*& buffer;
    ~Cleanup() {
      FreeEVPKey(key);
      FreeOpenSSLMem(buffer);
      self->ReleaseKey();
    }
  } cleanup{this, key, buffer};
  if (key == nullptr || OSSL.EVP_PKEY_set1_RSA(key, FPrivate_RSA) != 1)
    RaiseLEError("LE_get_signature", "[RSA] Unable to extract private key");
  MDContextPtr ctx(EVP_MD_CTX_create());
  if (!ctx) RaiseLEError("LE_get_signature", "Error creating Context");
  const EVP_MD* md = OSSL.EVP_get_digestbyname("SHA256");
  if (md == nullptr) RaiseLEError("LE_get_signature", "Error creating SHA256 digest");
  const int size = OSSL.RSA_size(FPrivate_RSA);
  buffer = OPENSSL_malloc(static_cast<size_t>(size));
  unsigned int len = 0;
  if (buffer != nullptr && OSSL.EVP_DigestInit(ctx.get(), md) == 1 &&
      OSSL.EVP_DigestUpdate(ctx.get(), input.data(), input.size()) == 1 &&
      OSSL.EVP_SignFinal(ctx.get(), static_cast<unsigned char*>(buffer), &len, key) == 1 &&
      len > 0) {
    result = Base64UrlEncode(std::string(static_cast<const char*>(buffer), len));
  }
  return result;
}

// ---- What the CA's answers hold -------------------------------------------------------------

namespace {

[[noreturn]] void RaiseDirectoryError(const std::string& AText) {
  throw EKVLEException(std::string(kClassName) + ".ReadDirectory: " + AText);
}

}  // namespace

TKVLEDirectory ParseACMEDirectory(const std::string& AURL, const std::string& ABody) {
  const TKVJsonDoc doc = TKVJsonDoc::Parse(ABody);
  if (!doc.IsObject())
    RaiseDirectoryError("The answer of \"" + AURL + "\" is not an ACME directory");
  auto member = [&](const char* name) {
    const nlohmann::json* v = doc.Find(name);
    if (v == nullptr || !v->is_string() || v->get<std::string>().empty())
      RaiseDirectoryError(std::string("The ACME directory has no \"") + name + "\" URL");
    const std::string s = v->get<std::string>();
    if (!StartsWithNoCase(s, "https://"))
      RaiseDirectoryError(std::string("The ACME directory's \"") + name +
                          "\" URL is not https: \"" + PlainText(s) + "\"");
    CheckCAURL("ReadDirectory", std::string("directory's \"") + name + "\"", s);
    return s;
  };
  TKVLEDirectory dir;
  dir.NewNonce = member("newNonce");
  dir.NewAccount = member("newAccount");
  dir.NewOrder = member("newOrder");
  const nlohmann::json* required = doc.Find("meta.externalAccountRequired");
  dir.ExternalAccountRequired =
      required != nullptr && required->is_boolean() && required->get<bool>();
  return dir;
}

int32_t RetryAfterMilliseconds(const std::string& AValue, int32_t ADefault, std::time_t ANow) {
  if (AValue.empty()) return ADefault;
  int64_t ms = -1;
  const auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
  if (std::all_of(AValue.begin(), AValue.end(), digit)) {
    ms = AValue.size() > 9 ? kMaxRetryAfterMs : std::stoll(AValue) * 1000;
  } else {
    std::tm tm{};
    const char* end = strptime(AValue.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end == nullptr || *end != '\0') return ADefault;
    const std::time_t when = timegm(&tm);
    ms = when > ANow ? static_cast<int64_t>(when - ANow) * 1000 : 0;
  }
  return static_cast<int32_t>(std::min<int64_t>(ms, kMaxRetryAfterMs));
}

// ---- Exchanges --------------------------------------------------------------------------------

std::string TKVLetsEncrypt::ResponseHeader(const std::string& AName) const {
  return Trim(FHttpClient->ResponseRawHeaders().Values(AName));
}

void TKVLetsEncrypt::ReadDirectory() {
  if (FDirectory) return;
  const std::string url = FAcmeURL;
  // Every request of a directory's CA, and every redirect, stays on https.
  FHttpClient->SetHttpsOnly(true);
  if (!StartsWithNoCase(url, "https://"))
    RaiseLEError("ReadDirectory", "ACME directory URL is not https: \"" + url + "\"");
  const bool ok = FHttpClient->Get(url);
  const std::string body = FHttpClient->DataAsString();
  WriteLog("---- Request ----");
  WriteLog(url);
  WriteLog("");
  WriteLog("---- Response ----");
  WriteLog(LoggedPrefix(FHttpClient->ResponseRawHeaders().Text()));
  WriteLog(LoggedPrefix(body));
  if (!ok || FHttpClient->ResponseCode() != 200) {
    std::string text = "Error code " + std::to_string(FHttpClient->ResponseCode());
    if (!ok && !FHttpClient->ErrorMessage().empty())
      text += ": " + FHttpClient->ErrorMessage();
    else if (!body.empty())
      text += ": " + body;
    RaiseLEError("ReadDirectory", text);
  }
  const TKVLEDirectory urls = ParseACMEDirectory(url, body);
  auto dir = std::make_unique<TDirectory>();
  dir->NewNonce = urls.NewNonce;
  dir->NewAccount = urls.NewAccount;
  dir->NewOrder = urls.NewOrder;
  dir->ExternalAccountRequired = urls.ExternalAccountRequired;
  FDirectory = std::move(dir);
}

std::string TKVLetsEncrypt::NonceURL() {
  if (!IsDirectoryMode()) return FAcmeURL + "new-nonce";
  ReadDirectory();
  return FDirectory->NewNonce;
}

std::string TKVLetsEncrypt::AccountURL() {
  if (!IsDirectoryMode()) return FAcmeURL + "new-acct";
  ReadDirectory();
  return FDirectory->NewAccount;
}

std::string TKVLetsEncrypt::OrderURL() {
  if (!IsDirectoryMode()) return FAcmeURL + "new-order";
  ReadDirectory();
  return FDirectory->NewOrder;
}

std::string TKVLetsEncrypt::KeyIdentifier() const {
  if (IsDirectoryMode()) return FAcctId;
  return FAcmeURL + "acct/" + FAcctId;
}

std::string TKVLetsEncrypt::New_nonce() {
  if (Aborted()) return {};
  // A directory's CA: the nonce of the previous answer, when there is one.
  std::string held;
  if (IsDirectoryMode() && FNonces.Take(held)) return held;
  const std::string url = NonceURL();
  FNonces.CountFetch();
  const bool ok = FHttpClient->Get(url);
  if (!ok || FHttpClient->ResponseCode() != 204) RaiseHttpError("New_Nonce");
  return ResponseHeader("Replay-Nonce");
}


bool TKVLetsEncrypt::IsProblemAnswer(const char* AType) const {
  if (FHttpClient->ResponseCode() < 400) return false;
  return TKVJsonDoc::Parse(FPostResponse).StrOrEmpty("type") == AType;
}

int32_t TKVLetsEncrypt::SignedPost(const std::string& AURL, bool AWithJwk,
                                   const std::string& APayload) {
  int badNonces = 0;
  int32_t busy = 0;
  for (;;) {
    const std::string header =
        AWithJwk ? JwkProtectedHeader(AURL) : KidProtectedHeader(KeyIdentifier(), AURL);
    const std::string signature = LE_get_signature(header, APayload);
    const std::string body = JsonText(
        {{"protected", header}, {"payload", APayload}, {"signature", signature}});
    FHttpClient->Post(AURL, body, kJoseContentType);
    FPostResponse = FHttpClient->DataAsString();
    WriteLog("---- Request ----");
    WriteLog(AURL);
    WriteLog(body);
    WriteLog("---- Response ----");
    WriteLog(LoggedPrefix(FHttpClient->ResponseRawHeaders().Text()));
    WriteLog(LoggedPrefix(FPostResponse));
    const int32_t code = FHttpClient->ResponseCode();
    // Every answer brings the nonce of the next request, a badNonce answer as well.
    const std::string next = ResponseHeader("Replay-Nonce");
    if (IsBase64UrlToken(next)) FNonces.Offer(next);
    // An aborted request sends empty nonces, whose refusal is final.
    if (Aborted()) return code;
    if (badNonces < kBadNonceRetries && IsProblemAnswer(kBadNonceType)) {
      ++badNonces;
      continue;
    }
    // A CA that lost the account: registered again once, then the request goes on.
    if (!AWithJwk && !FReRegistered && IsProblemAnswer(kAccountDoesNotExistType)) {
      FReRegistered = true;
      RegisterAccount("New_acct");
      continue;
    }
    // Busy or rate-limited with a time to come back: wait as told, then again.
    if ((code == 503 || code == 429) && !ResponseHeader("Retry-After").empty() &&
        busy < FMaxRetries) {
      ++busy;
      Pause(RetryAfterOr(FSleepTime));
      if (Aborted()) return code;
      continue;
    }
    return code;
  }
}

int32_t TKVLetsEncrypt::RetryAfterOr(int32_t ADefault) const {
  return RetryAfterMilliseconds(ResponseHeader("Retry-After"), ADefault, std::time(nullptr));
}

void TKVLetsEncrypt::Pause(int32_t AMilliseconds) {
  // In short slices, so that an abort ends the wait at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
  while (!Aborted()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kPauseSliceMs)));
  }
}

void TKVLetsEncrypt::CheckDomainName(const std::string& AMethod) const {
  if (FDomain.find('/') != std::string::npos || FDomain.find('\\') != std::string::npos)
    RaiseLEError(AMethod, "The domain name must not contain a path delimiter: \"" + FDomain + "\"");
  for (const std::string& name : Names()) {
    const std::string refusal = ChallengeNameRefusal(name, FSolver.get());
    if (!refusal.empty()) RaiseLEError(AMethod, refusal);
  }
}

std::string TKVLetsEncrypt::DomainFilePart() const {
  return FastStringReplace(FastStringReplace(Names().front(), "*", "_", rfReplaceAll), ".", "_",
                           rfReplaceAll);
}

std::string TKVLetsEncrypt::BuildPayload(const std::string& AKind) {
  std::string text;
  if (AKind == "new-acct") {
    return NewAccountPayload(AccountURL(), false);
  } else if (AKind == "new-order") {
    nlohmann::ordered_json identifiers = nlohmann::ordered_json::array();
    for (const std::string& name : Names()) identifiers.push_back({{"type", "dns"}, {"value", name}});
    text = JsonText({{"identifiers", identifiers}});
  } else if (AKind == "finalize") {
    text = JsonText({{"csr", Base64ToBase64Url(GenerateCSR())}});
  } else {
    return {};
  }
  return Base64UrlEncode(text);
}

void TKVLetsEncrypt::New_acct() {
  if (Aborted()) return;
  CheckDomainName("New_acct");
  if (!IsEmailAddress(FAcctEmail))
    RaiseLEError("New_acct",
                 "The account e-mail address is not an e-mail address: \"" + PlainText(FAcctEmail) +
                     "\"");
  CheckEABInput("New_acct");
  RegisterAccount("New_acct");
}

void TKVLetsEncrypt::CheckEABInput(const std::string& AMethod) {
  CheckNoControlChar(AMethod, "EAB key id", FEABKeyId);
  // A key id alone (the one saved by an earlier request) makes no binding: the account of an
  // existing account key needs none.
  if (FEABHMACKey.empty()) return;
  if (FEABKeyId.empty())
    RaiseLEError(AMethod,
                 "An external account binding needs both the EAB key id and the EAB HMAC key: the "
                 "EAB key id is empty");
  std::string key, problem;
  const bool ok = DecodeEABHMACKey(FEABHMACKey, key, problem);
  CleanseSecret(key);
  if (!ok) RaiseLEError(AMethod, problem);
}

void TKVLetsEncrypt::RaiseEABRequired(const std::string& AMethod,
                                      const std::string& ADetail) const {
  RaiseLEError(AMethod,
               "The certificate authority requires an external account binding (EAB) for a new "
               "account: enter the EAB key id and the EAB HMAC key that it gives you. Both are on "
               "the CA's account dashboard, on its ACME (or API) settings page." +
                   (ADetail.empty() ? std::string() : " The CA says: " + PlainText(ADetail)));
}

std::string TKVLetsEncrypt::NewAccountPayload(const std::string& AURL, bool ALookupOnly) {
  if (ALookupOnly) return Base64UrlEncode(JsonText({{"onlyReturnExisting", true}}));
  nlohmann::ordered_json payload = {
      {"termsOfServiceAgreed", true},
      {"contact", nlohmann::ordered_json::array({"mailto:" + FAcctEmail})}};
  if (!FEABKeyId.empty() && !FEABHMACKey.empty()) {
    std::string key, problem;
    struct TWipe {
      std::string& Key;
      ~TWipe() { CleanseSecret(Key); }
    } wipe{key};
    if (!DecodeEABHMACKey(FEABHMACKey, key, problem)) RaiseLEError("New_acct", problem);
    // The binding's payload is the very JWK of the outer header.
    payload["externalAccountBinding"] = nlohmann::ordered_json::parse(
        ExternalAccountBindingJWS(FEABKeyId, key, "{" + GetJWK() + "}", AURL));
  }
  return Base64UrlEncode(JsonText(payload));
}

void TKVLetsEncrypt::CheckAccountRefusal(bool ASentBinding, bool ALookupOnly) const {
  if (FHttpClient->ResponseCode() < 400) return;
  const TKVJsonDoc problem = TKVJsonDoc::Parse(FPostResponse);
  const std::string type = problem.StrOrEmpty("type");
  const std::string detail = problem.StrOrEmpty("detail");
  // The lookup of an account found none: a new one needs the binding.
  if (type == kExternalAccountRequiredType || (ALookupOnly && type == kAccountDoesNotExistType))
    RaiseEABRequired("New_acct", detail);
  if (type == kUnauthorizedType)
    RaiseLEError("New_acct",
                 std::string(ASentBinding
                                 ? "The certificate authority refused the external account "
                                   "binding: check the EAB key id and the EAB HMAC key on the "
                                   "CA's account dashboard."
                                 : "The certificate authority refused the account request.") +
                     (detail.empty() ? std::string() : " The CA says: " + PlainText(detail)));
}

void TKVLetsEncrypt::RegisterAccount(const std::string& AMethod) {
  const std::string url = AccountURL();
  const bool sendBinding = !FEABKeyId.empty() && !FEABHMACKey.empty();
  bool lookupOnly = false;
  if (IsDirectoryMode() && FDirectory->ExternalAccountRequired && !sendBinding) {
    // Without a binding only an account that exists already can be had: the one of an account
    // key registered before (a renewal, or a request after the first).
    std::error_code ec;
    if (!std::filesystem::exists(FWorkingDir + FAcctKeyFile, ec)) RaiseEABRequired(AMethod, "");
    lookupOnly = true;
  }
  const int32_t code = SignedPost(url, true, NewAccountPayload(url, lookupOnly));
  CheckAccountRefusal(sendBinding, lookupOnly);
  CheckHttpError(AMethod == "New_acct" ? "New_Acctr" : AMethod, code);
  if (code != 200 && code != 201) RaiseHttpError("New_acct");
  const TKVJsonDoc doc = TKVJsonDoc::Parse(FPostResponse);
  if (doc.JsonStr("status") != "valid")
    RaiseLEError("New_acct", "Status is not valid: " + FPostResponse);
  FAcctId = ResponseHeader("Location");
  CheckCAURL("New_acct", "account", FAcctId);
  if (!IsDirectoryMode())
    FAcctId = FastStringReplace(FAcctId, FAcmeURL + "acct/", "", rfReplaceAll);
  UpdateAcctThumb();
  SaveConfig();
}

void TKVLetsEncrypt::RaiseInvalid(const std::string& AMethod, const std::string& AWhat,
                                  const std::string& AOrderBody) {
  // The CA's reason: the order's own error, else the first invalid authorization's challenge
  // error.
  const TKVJsonDoc order = TKVJsonDoc::Parse(AOrderBody);
  std::string detail = order.StrOrEmpty("error.detail");
  if (detail.empty()) {
    const TKVStringList authz = FResponseAuthz;
    for (size_t i = 0; i < authz.Count() && detail.empty(); ++i) {
      if (Aborted()) break;
      if (SignedPost(authz.ValueFromIndex(i), false, "") != 200) continue;
      const TKVJsonDoc a = TKVJsonDoc::Parse(FPostResponse);
      if (a.StrOrEmpty("status") != "invalid") continue;
      const nlohmann::json* challenges = a.Find("challenges");
      for (size_t k = 0; challenges && challenges->is_array() && k < challenges->size(); ++k) {
        detail = a.StrOrEmpty("challenges[" + std::to_string(k) + "].error.detail");
        if (!detail.empty()) break;
      }
      if (detail.empty()) detail = a.StrOrEmpty("error.detail");
    }
  }
  if (detail.empty()) detail = "the CA gave no reason";
  RaiseLEError(AMethod, AWhat + " is invalid: " + PlainText(detail));
}

void TKVLetsEncrypt::New_order() {
  if (Aborted()) return;
  CheckDomainName("New_order");
  // However the order ends, a certificate key that got no certificate goes.
  struct TDropPendingKey {
    TKVLetsEncrypt* Self;
    ~TDropPendingKey() {
      Self->FResultWriter.reset();
      Self->FCertKey.reset();
      // The challenge files have served their purpose.
      for (const std::string& file : Self->FChallengeFilesWritten) ::unlink(file.c_str());
      Self->FChallengeFilesWritten.clear();
      if (Self->FSolver) Self->FSolver->CleanUp();
    }
  } dropPendingKey{this};
  bool authorized = !FResponseChallenges.Empty();
  int32_t polls = 0;
  FOrderURL.clear();
  const bool directory = IsDirectoryMode();
  do {
    int32_t wait = FSleepTime;
    if (directory && !FOrderURL.empty()) {
      // The order is polled at its own URL.
      const int32_t code = SignedPost(FOrderURL, false, "");
      CheckHttpError("New_Order", code);
      if (code == 200) {
        const TKVJsonDoc doc = TKVJsonDoc::Parse(FPostResponse);
        FStatus = doc.JsonStr("status");
        CheckNoControlChar("New_Order", "order status", FStatus);
        SaveConfig();
        if (FStatus == "invalid") RaiseInvalid("New_Order", "The order", FPostResponse);
        if (IsReady()) {
          LE_aux_finalize();
          return;
        }
        wait = RetryAfterOr(FSleepTime);
      }
    } else {
      FResponseAuthz.Clear();
      const int32_t code = SignedPost(OrderURL(), false, BuildPayload("new-order"));
      CheckHttpError("New_Order", code);
      if (code == 201) {
        const TKVJsonDoc doc = TKVJsonDoc::Parse(FPostResponse);
        FStatus = doc.JsonStr("status");
        CheckNoControlChar("New_Order", "order status", FStatus);
        FFinalize = doc.JsonStr("finalize");
        CheckCAURL("New_Order", "finalize", FFinalize);
        const int count = doc.JsonArrayCount("authorizations");
        for (int i = 0; i < count; ++i) {
          const std::string idx = std::to_string(i);
          const std::string name = doc.JsonStr("identifiers[" + idx + "].value");
          const std::string url = doc.JsonStr("authorizations[" + idx + "]");
          CheckNoControlChar("New_Order", "identifier", name);
          CheckCAURL("New_Order", "authorization", url);
          FResponseAuthz.AddPair(name, url);
        }
        SaveConfig();
        FOrderURL = ResponseHeader("Location");
        if (directory) {
          if (FOrderURL.empty())
            RaiseLEError("New_Order", "The new order answer has no \"Location\" header");
          CheckCAURL("New_Order", "order", FOrderURL);
          if (FStatus == "invalid") RaiseInvalid("New_Order", "The order", FPostResponse);
        }
        if (!authorized) {
          LE_aux_authz_v3();
          authorized = true;
        }
        if (authorized && IsReady()) {
          LE_aux_finalize();
          return;
        }
      }
    }
    ++polls;
    if (polls > FMaxRetries)
      RaiseLEError("New_Order",
                   "Could not finalize certificate challenge within specified timeout");
    if (!Aborted()) Pause(wait);
  } while (!Aborted());
}

void TKVLetsEncrypt::LE_aux_authz_v3() {
  FResponseChallenges.Clear();
  FSolverChallenges.clear();
  const std::string wanted = FSolver ? FSolver->Type() : std::string("http-01");
  for (size_t i = 0; i < FResponseAuthz.Count(); ++i) {
    const int32_t code = SignedPost(FResponseAuthz.ValueFromIndex(i), false, "");
    if (code != 200) RaiseHttpError("LE_aux_authz_v3");
    const TKVJsonDoc doc = TKVJsonDoc::Parse(FPostResponse);
    // A CA of a directory may reuse an authorization that is valid already: it needs no
    // challenge, and RFC 8555 CAs refuse a notice for a challenge that is not pending.
    if (IsDirectoryMode() && doc.StrOrEmpty("status") == "valid") continue;
    const int count = doc.JsonArrayCount("challenges");
    bool found = false;
    std::string offered;
    for (int k = 0; k < count; ++k) {
      const std::string idx = "challenges[" + std::to_string(k) + "]";
      const std::string type = doc.JsonStr(idx + ".type");
      offered += (offered.empty() ? "" : ", ") + PlainText(type);
      if (type == wanted) {
        found = true;
        const std::string token = doc.JsonStr(idx + ".token");
        if (!IsBase64UrlToken(token))
          RaiseLEError("LE_aux_authz_v3",
                       "The challenge token is not a base64url text: \"" + PlainText(token) + "\"");
        const std::string url = doc.JsonStr(idx + ".url");
        CheckCAURL("LE_aux_authz_v3", "challenge", url);
        FResponseChallenges.AddPair(token, url);
        if (FSolver)
          FSolverChallenges.push_back(SolverChallenge(doc, token, FAcctThumb, url));
        break;
      }
    }
    // A directory's CA that offers no http-01 challenge for a name: nothing can satisfy it.
    if (IsDirectoryMode() && !found && doc.StrOrEmpty("status") == "pending")
      RaiseLEError("LE_aux_authz_v3",
                   "The authorization for \"" + PlainText(doc.StrOrEmpty("identifier.value")) +
                       "\" offers no " + wanted + " challenge, only: " +
                       (offered.empty() ? std::string("none") : offered));
  }
  SaveConfig();
  if (FSolver) {
    // The solver's records are in place and visible when it returns; the CA is told at once.
    if (!FSolverChallenges.empty() && !PresentChallenges(*FSolver, FSolverChallenges, [this] { return Aborted(); }))
      return;
    LE_aux_chall_v3();
    return;
  }
  if (!FResponseChallenges.Empty()) WriteChallengeFiles();
  // With every authorization valid already there is nothing for the user to copy.
  if (IsDirectoryMode() && FResponseChallenges.Empty() && !FResponseAuthz.Empty()) return;
  if (DoOnReceiveChallenge()) {
    LE_aux_chall_v3();
  } else if (!Aborted()) {
    // "Click cancel to abort." does what it says.
    throw EKVLECancelled(std::string(kClassName) + ".LE_aux_authz_v3: The request was cancelled");
  }
}

void TKVLetsEncrypt::WriteChallengeFiles() {
  // Every token is checked before the first file is named after one.
  for (size_t i = 0; i < FResponseChallenges.Count(); ++i) {
    const std::string token = FResponseChallenges.Names(i);
    if (!IsBase64UrlToken(token))
      RaiseLEError("WriteChallengeFiles",
                   "The challenge token is not a base64url text: \"" + PlainText(token) + "\"");
  }
  for (size_t i = 0; i < FResponseChallenges.Count(); ++i) {
    const std::string token = FResponseChallenges.Names(i);
    WriteTextFile(FChallengeDir + token, token + "." + FAcctThumb);
    FChallengeFilesWritten.push_back(FChallengeDir + token);
  }
}

bool TKVLetsEncrypt::DoOnReceiveChallenge() {
  if (!FOnReceiveChallenge) return true;
  std::string text;
  for (size_t i = 0; i < FResponseChallenges.Count(); ++i)
    text += FResponseChallenges.Names(i) + ",";
  return FOnReceiveChallenge(text);
}

void TKVLetsEncrypt::LE_aux_chall_v3() {
  if (Aborted()) return;
  for (size_t i = 0; i < FResponseChallenges.Count(); ++i) {
    const int32_t code =
        SignedPost(FResponseChallenges.ValueFromIndex(i), false, Base64UrlEncode("{}"));
    if (code != 200) RaiseHttpError("LE_aux_chall_v3");
  }
}

bool TKVLetsEncrypt::WaitForCertificate(const std::string& AFinalizeLocation) {
  const std::string url = !FOrderURL.empty() ? FOrderURL : AFinalizeLocation;
  int32_t wait = RetryAfterOr(std::min(FSleepTime, kFirstIssuancePollMs));
  for (int32_t polls = 0;;) {
    if (Aborted()) return false;
    Pause(wait);
    if (Aborted()) return false;
    const int32_t code = SignedPost(url, false, "");
    CheckHttpError("LE_aux_finalize", code);
    if (code == 200) {
      const TKVJsonDoc doc = TKVJsonDoc::Parse(FPostResponse);
      FStatus = doc.StrOrEmpty("status");
      if (FStatus == "invalid") RaiseInvalid("LE_aux_finalize", "The order", FPostResponse);
      if (FStatus == "valid" && doc.Find("certificate") != nullptr) {
        FCertificate = doc.JsonStr("certificate");
        CheckCAURL("LE_aux_finalize", "certificate", FCertificate);
        return true;
      }
    }
    wait = RetryAfterOr(FSleepTime);
    if (++polls >= FMaxRetries)
      RaiseLEError("LE_aux_finalize", "The certificate was not issued within specified timeout");
  }
}

void TKVLetsEncrypt::LE_aux_finalize() {
  if (Aborted()) return;
  const int32_t code = SignedPost(FFinalize, false, BuildPayload("finalize"));
  if (code != 200) RaiseHttpError("LE_aux_finalize");
  const TKVJsonDoc doc = TKVJsonDoc::Parse(FPostResponse);
  const std::string status = doc.StrOrEmpty("status");
  if (doc.Find("certificate") == nullptr && status == "invalid")
    RaiseInvalid("LE_aux_finalize", "The order", FPostResponse);
  const std::string location = ResponseHeader("Location");
  if (doc.Find("certificate") == nullptr && (status == "processing" || status == "valid") &&
      (!FOrderURL.empty() || !location.empty())) {
    // Issuance goes on after the answer: the order is polled until it names the certificate.
    FStatus = status;
    if (!WaitForCertificate(location)) return;
  } else {
    FCertificate = doc.JsonStr("certificate");
    CheckCAURL("LE_aux_finalize", "certificate", FCertificate);
  }
  SaveConfig();
  LE_aux_certificate();
}

std::string TKVLetsEncrypt::GenerateCSR() {
  // The new key waits under a temporary name until its certificate is in (KVLEResult.h).
  FResultWriter.reset();
  FCertKey = std::make_unique<TCertKey>();
  if (FKeyType == TKVCertKeyType::ECDSAP256) {
    FCertKey->EC.GenerateNew();
  } else {
    FCertKey->RSA.SetPassword("");
    FCertKey->RSA.GenerateNew();
  }
  EVP_PKEY* const key = FCertKey->Key();
  FResultWriter = std::make_unique<TKVLEResultWriter>(FWorkingDir, DomainFilePart(), FIndyServer);
  FResultWriter->WritePendingKey(key);
  const std::vector<std::string> names = Names();
  std::string text;
  {
    TX509Certificate cert(key);
    cert.SetCountryCode("");
    cert.SetState("");
    cert.SetCity("");
    cert.SetOrganization("Velmora Software Limited");
    cert.SetOrganizationalUnit("R&D");
    cert.SetCommonName(names.front());
    if (IsDirectoryMode()) {
      // Every name of the order as a subjectAltName: RFC 8555 CAs such as Pebble match the
      // order against these alone, not against the common name.
      cert.SetAltName(names.front());
      cert.SetExtraAltNames(std::vector<std::string>(names.begin() + 1, names.end()));
    } else if (FIncludeWWW) {
      cert.SetAltName("www." + FDomain);
    }
    cert.SetEmailAddress(FAcctEmail);
    cert.GenerateRequest();
    TMemoryStream stream;
    WriteX509RequestToStream(stream, cert.X509_REQ());
    text = stream.DataString();
  }
  text = FastStringReplace(text, "-----BEGIN CERTIFICATE REQUEST-----", "", rfReplaceAll);
  text = FastStringReplace(text, "-----END CERTIFICATE REQUEST-----", "", rfReplaceAll);
  WriteLog("---- CSR ----");
  WriteLog(text);
  return text;
}

void TKVLetsEncrypt::LE_aux_certificate() {
  if (Aborted()) return;
  const int32_t code = SignedPost(FCertificate, false, "");
  if (code != 200) RaiseHttpError("LE_aux_certificate");
  if (!FResultWriter || !FResultWriter->HasPendingKey())
    RaiseLEError("LE_aux_certificate", "No certificate key is waiting for its certificate");
  // The answer is checked against the new key before any file is replaced.
  FResultFiles =
      std::make_unique<TKVLEResultFiles>(FResultWriter->Commit("LE_aux_certificate", FPostResponse));
  FResultWriter.reset();
  FCertKey.reset();
}

// ---- Worker thread ----------------------------------------------------------------------------

TKVThreadBase::TKVThreadBase(std::string AName, TKVThreadMethod AMethod)
    : FMethod(std::move(AMethod)), FName(std::move(AName)) {}

TKVThreadBase::~TKVThreadBase() = default;

void TKVThreadBase::SetSynchronizer(TKVSynchronizeFunc ASynchronizer) {
  std::lock_guard<std::mutex> lock(gSyncMutex);
  gSynchronizer = std::move(ASynchronizer);
}

void TKVThreadBase::Synchronize(const std::function<void()>& ACall) {
  TKVSynchronizeFunc sync;
  {
    std::lock_guard<std::mutex> lock(gSyncMutex);
    sync = gSynchronizer;
  }
  if (!sync) {
    ACall();
    return;
  }
  std::exception_ptr error;
  sync([&]() {
    try {
      ACall();
    } catch (...) {
      error = std::current_exception();
    }
  });
  if (error) std::rethrow_exception(error);
}

void TKVThreadBase::ExecInThread(TKVThreadMethod AMethod, const std::string& AThreadName,
                                 TKVTerminateFunc AOnTerminate, bool ASynchronize) {
  auto* thread = new TKVThreadBase(AThreadName, std::move(AMethod));
  thread->FOnTerminate = std::move(AOnTerminate);
  thread->FSynchronize = ASynchronize;
  Start(thread);
}

void TKVThreadBase::ExecInThread(TKVThreadMethod AMethod, const std::string& AThreadName) {
  ExecInThread(std::move(AMethod), AThreadName, nullptr, false);
}

void TKVThreadBase::Start(TKVThreadBase* AThread) {
  {
    std::lock_guard<std::mutex> lock(gThreadsMutex);
    ++gRunningThreads;
  }
  auto ended = [] {
    std::lock_guard<std::mutex> lock(gThreadsMutex);
    --gRunningThreads;
    gThreadsEnded.notify_all();
  };
  try {
    std::thread([AThread, ended]() {
      AThread->Execute();
      // What the crypto library keeps for this thread goes with the work, not at some later
      // thread exit.
      ReleaseOpenSSLThreadState();
      ended();
    }).detach();
  } catch (...) {
    delete AThread;
    ended();
    throw;
  }
}

bool TKVThreadBase::WaitForThreads(std::chrono::milliseconds ATimeout) {
  std::unique_lock<std::mutex> lock(gThreadsMutex);
  return gThreadsEnded.wait_for(lock, ATimeout, [] { return gRunningThreads == 0; });
}

void TKVThreadBase::RunMethod() {
  if (FMethod) FMethod();
}

void TKVThreadBase::DoTerminate(const std::exception* AFatalException) {
  if (!FOnTerminate) return;
  if (FSynchronize) {
    try {
      Synchronize([&]() { FOnTerminate(AFatalException); });
    } catch (...) {
      // Nothing is left to report an end-of-thread callback's own failure to.
    }
  } else {
    try {
      FOnTerminate(AFatalException);
    } catch (...) {
    }
  }
}

void TKVThreadBase::Execute() {
  std::unique_ptr<TKVThreadBase> self(this);  // the thread frees itself when it ends
  std::exception_ptr fatal;
  try {
    RunMethod();
  } catch (...) {
    fatal = std::current_exception();
  }
  if (!fatal) {
    DoTerminate(nullptr);
    return;
  }
  try {
    std::rethrow_exception(fatal);
  } catch (const std::exception& e) {
    DoTerminate(&e);
  } catch (...) {
    const Exception unknown("Unknown exception in thread " + FName);
    DoTerminate(&unknown);
  }
}

// ---- The request driver ----------------------------------------------------------------------

void TKVLetsEncryptHelper::SetTuning(const TRequestTuning& ATuning) {
  std::lock_guard<std::mutex> lock(gTuningMutex);
  gTuning = ATuning;
}

TKVLetsEncryptHelper::TRequestTuning TKVLetsEncryptHelper::Tuning() {
  std::lock_guard<std::mutex> lock(gTuningMutex);
  return gTuning;
}

const char* KeyTypeName(TKVCertKeyType AType) {
  return AType == TKVCertKeyType::ECDSAP256 ? kKeyTypeECDSAP256 : kKeyTypeRSA4096;
}

bool KeyTypeFromName(const std::string& AName, TKVCertKeyType& AType) {
  if (CompareTextNoCase(AName, kKeyTypeRSA4096) == 0) {
    AType = TKVCertKeyType::RSA4096;
    return true;
  }
  if (CompareTextNoCase(AName, kKeyTypeECDSAP256) == 0) {
    AType = TKVCertKeyType::ECDSAP256;
    return true;
  }
  return false;
}

TKVLEOutcome RunLERequest(const TKVLERequest& ARequest) {
  TKVLetsEncrypt le;
  le.SetSleepTime(ARequest.SleepTime);
  le.SetMaxRetries(ARequest.MaxRetries);
  le.SetAcmeURL(ARequest.AcmeURL);
  le.SetWorkingDir(ARequest.WorkingDir);
  le.SetChallengeDir(ARequest.ChallengeDir);
  le.SetEABKeyId(ARequest.EABKeyId);
  le.SetEABHMACKey(ARequest.EABHMACKey);
  le.SetDomain(ARequest.Domain);
  le.SetIncludeWWW(ARequest.IncludeWWW);
  le.SetOnCheckAborted(ARequest.OnCheckAborted);
  le.SetOnReceiveChallenge(ARequest.OnReceiveChallenge);
  le.SetAcctEmail(ARequest.AcctEmail);
  le.SetIndyServer(ARequest.IndyServer);
  le.SetDebugLogEnabled(ARequest.DebugLog);
  le.SetKeyType(ARequest.KeyType);
  le.SetChallengeSolver(ARequest.ChallengeSolver);
  le.New_acct();
  le.New_order();
  TKVLEOutcome outcome;
  outcome.ConnectionsOpened = le.HttpClient().ConnectionsOpened();
  if (le.ResultFiles() != nullptr) {
    outcome.Issued = true;
    outcome.Files = *le.ResultFiles();
  }
  return outcome;
}

void TKVLetsEncryptHelper::GetLECertificate(const TKVLERequest& ARequest, TEndFunc AOnEnd,
                                            bool ASynchronize) {
  TKVLERequest request = ARequest;
  if (request.OnReceiveChallenge) {
    // The prompt runs on the user-interface thread while the worker waits for its answer.
    request.OnReceiveChallenge = [prompt = request.OnReceiveChallenge](const std::string& names) {
      bool answer = false;
      TKVThreadBase::Synchronize([&]() { answer = prompt(names); });
      return answer;
    };
  }
  auto outcome = std::make_shared<std::optional<TKVLEOutcome>>();
  auto work = [request, outcome]() { *outcome = RunLERequest(request); };
  TKVTerminateFunc terminate;
  if (AOnEnd) {
    terminate = [AOnEnd, outcome](const std::exception* AException) {
      AOnEnd(AException, AException == nullptr && outcome->has_value() ? &**outcome : nullptr);
    };
  }
  TKVThreadBase::ExecInThread(work, "LEThread", std::move(terminate), ASynchronize);
}

void TKVLetsEncryptHelper::GetLECertificate(
    const std::string& AAcmeURL, const std::string& AAcctEmail, const std::string& ADomain,
    bool AIncludeWWW, const std::string& AWorkingDir, const std::string& AChallengeDir,
    TKVReceiveChallengeFunc AOnReceiveChallenge, TKVCheckAbortedFunc AOnCheckTerminated,
    TKVTerminateFunc AOnTerminate, bool ASynchronize, bool AIndyServer, bool ADebugLog) {
  const TRequestTuning tuning = Tuning();
  TKVLERequest request;
  request.AcmeURL = AAcmeURL;
  request.AcctEmail = AAcctEmail;
  request.Domain = ADomain;
  request.IncludeWWW = AIncludeWWW;
  request.WorkingDir = AWorkingDir;
  request.ChallengeDir = AChallengeDir;
  request.IndyServer = AIndyServer;
  request.DebugLog = ADebugLog;
  request.OnReceiveChallenge = std::move(AOnReceiveChallenge);
  request.OnCheckAborted = std::move(AOnCheckTerminated);
  request.SleepTime = tuning.SleepTime;
  request.MaxRetries = tuning.MaxRetries;
  TEndFunc end;
  if (AOnTerminate)
    end = [AOnTerminate](const std::exception* AException, const TKVLEOutcome*) {
      AOnTerminate(AException);
    };
  GetLECertificate(request, std::move(end), ASynchronize);
}

}  // namespace kv
