// The request's configuration file "LE_Config.ini": what a request saves of its account and
// order, and what the page reads back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#define SI_CONVERT_ICU  // the converter Debian builds SimpleIni with
#include <SimpleIni.h>

#include "KV.Common.Strings.h"
#include "KV.Common.SysTools.h"
#include "KVLEChecks.h"
#include "KVLEClasses.h"

namespace kv {

namespace {

constexpr const char* kConfigFileName = "LE_Config.ini";

// The INI readers: booleans are true for any integer other than 0; a value that is no integer
// gives the default.
bool ParseIniInt(const char* text, long& value) {
  // A null text is an absent key. It fails here, so ReadIniInt falls back to its default.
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
  // A prefix after the optional sign selects base 16: "0x1F" and "$1F" both give 31, and "-$10"
  // gives -16. With a lone sign, start equals the length, which compare accepts, and no prefix
  // matches.
  if (t.compare(start, 2, "0x") == 0 || t.compare(start, 2, "0X") == 0) {
    base = 16;
    start += 2;
  } else if (start < t.size() && t[start] == '$') {
    base = 16;
    start += 1;
  }
  if (start >= t.size()) return false;
  // strtol reports overflow only through errno, so errno is cleared first; a leftover value would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(t.c_str() + start, &end, base);
  // The whole rest must be consumed, so "12abc" fails. The isxdigit test stops strtol from taking
  // a second sign or inner blanks of its own: "+-5" and "- 5" fail here.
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
  // A key that is present with an empty value gives the empty string; only an absent key gives
  // def.
  const char* v = ini.GetValue(section, key, nullptr);
  return v != nullptr ? std::string(v) : def;
}

// Loads an INI file without following a symbolic link; a missing file leaves `ini` empty.
// Raises Exception when the file exists but cannot be read (a link, a folder, no rights).
void LoadIni(CSimpleIniA& ini, const std::string& fileName) {
  ini.SetUnicode(false);
  ini.SetMultiKey(false);
  ini.SetSpaces(false);
  // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a link. O_NONBLOCK
  // keeps the open from hanging on a named pipe, which the file type test then rejects.
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return;
    if (errno == ELOOP) throw Exception("\"" + fileName + "\" is a symbolic link");
    throw Exception("Unable to read " + fileName);
  }
  std::string data;
  struct stat st {};
  // fstat looks at the descriptor already open, so the file tested is the file read. A folder can
  // be opened read-only and is turned away here.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[8192];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is repeated. A result of 0 ends the file, and an error clears
    // ok so that a partly read file is never parsed.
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
  // Example with def 1: count=1000000 and keys for indexes 0 and 1 give present = 2, so the result
  // is 2. count=3 without any indexed key gives 1, the default. Without a count the default takes
  // its place.
  const long count = ReadIniInt(ini, section, "count", def);
  if (count <= 0) return 0;
  long present = 0;
  CSimpleIniA::TNamesDepend keys;
  ini.GetAllKeys(section, keys);
  for (const auto& key : keys) {
    const std::string k = key.pItem;
    const size_t dash = k.find('-');
    // Keys without an index, such as "count", are skipped. At most 9 digits are taken, so neither
    // stol nor the + 1 below can overflow even a 32-bit long.
    if (dash == std::string::npos || dash == 0 || dash > 9) continue;
    const std::string index = k.substr(0, dash), suffix = k.substr(dash);
    if (!std::all_of(index.begin(), index.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    // An index counts when either half of its pair is there; LoadConfig then reads the other half
    // as empty.
    if (CompareTextNoCase(suffix, nameSuffix) != 0 && CompareTextNoCase(suffix, "-url") != 0)
      continue;
    present = std::max(present, std::stol(index) + 1);
  }
  return std::min(count, std::max(present, std::min(def, count)));
}

}  // namespace

// Checks the text values first, then merges into the file on disk, so a refused value leaves the
// file as it was and keys this method does not set survive the save.
void TKVLetsEncrypt::SaveConfig() {
  // The folder and the name are joined without a separator, so FWorkingDir must already end with
  // one.
  const std::string fileName = FWorkingDir + kConfigFileName;
  // No value may bring a line of its own into the file.
  const std::pair<const char*, const std::string*> values[] = {
      {"url", &FAcmeURL},       {"acct_email", &FAcctEmail},
      {"acct_id", &FAcctId},    {"acct_Thumbprint", &FAcctThumb},
      {"status", &FStatus},     {"Domain", &FDomain},
      {"finalize", &FFinalize}, {"certificate", &FCertificate},
      {"eab_kid", &FEABKeyId}};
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
  // LoadConfig does not read this key back; ReadUIKeyType does.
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
  // A null key deletes the whole section. Setting keys alone would leave old pairs behind: going
  // from three names to one, "1-dns" and "2-dns" would remain.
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
    // One pass may leave a run that is still too long: five newlines become four, then three, then
    // two, so the loop goes on until a pass changes nothing.
    text = FastStringReplace(text, "\n\n\n", "\n\n", rfReplaceAll);
  }
  // Replaced whole and atomically: a reader sees the old file or the new one, never a torn one.
  if (const int e = WriteFileAtomic(fileName, text.data(), text.size(), 0666))
    throw Exception("Unable to write to " + fileName + ". " +
                    SystemErrorText(ErrnoToWinError(e, /*isPath=*/true)));
}

// A missing file is no error: each field read then gets its default. With ALoadOrder false the
// order's fields and both lists keep what they held.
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
  // Emptied first, or a second load would append to the pairs of the first.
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

// Fills its results from the folder it is given and uses no field of the object. Unlike
// LoadConfig, it does not report an unreadable file.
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

// Any value other than ECDSAP256 gets the RSA4096 name, so there is a name to save in every case.
const char* KeyTypeName(TKVCertKeyType AType) {
  return AType == TKVCertKeyType::ECDSAP256 ? kKeyTypeECDSAP256 : kKeyTypeRSA4096;
}

// Matches without regard to case. On an unknown name AType is left untouched, so the caller must
// test the result or supply its own default, as ReadUIKeyType does.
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

}  // namespace kv
