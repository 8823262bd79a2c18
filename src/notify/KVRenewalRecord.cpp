/*
 * Turns a renewal record into a small ini file and back. Loading and saving both take the path
 * from the primary name and must agree on section names, key names and escaping, because a key
 * that only one side knows is lost or reads as its default. Saving builds the whole text in memory
 * before the file is touched. Loading checks size and numbers and raises an exception naming the
 * file, while a missing file gives an empty record. No state is kept between calls, so a caller
 * changes a record by loading, editing and saving all of it.
 */
#include "KVRenewalRecord.h"

#define SI_CONVERT_ICU  // the converter Debian builds SimpleIni with
#include <SimpleIni.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "KV.Common.RTL.h"
#include "KV.Common.SysTools.h"
#include "KVLERenewalConf.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRecord = "record";
constexpr const char* kPending = "pending";
constexpr const char* kProbe = "probe";
// A file of exactly 262144 bytes is still loaded; one byte more is refused before the parser sees
// it.
constexpr size_t kMaxFileSize = 256 * 1024;
// Bounds the count read from the file, so a damaged number cannot make the loading loops append
// entries without end.
constexpr long kMaxItems = 1024;

// Folds ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string AText) {
  for (char& c : AText)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return AText;
}

// Typed, read-only access to a parsed file. It holds a reference to the parser object, which must
// outlive it, and the file name for its error messages.
class TReader {
 public:
  TReader(CSimpleIniA& AIni, std::string AFile) : FIni(AIni), FFile(std::move(AFile)) {}
  // An absent key reads as empty text, so a file lacking a newer key still loads.
  std::string Text(const char* ASection, const std::string& AKey) const {
    const char* v = FIni.GetValue(ASection, AKey.c_str(), nullptr);
    return v != nullptr ? UnescapeLine(v) : std::string();
  }
  // An absent or empty value gives 0. Otherwise the whole text must be a decimal number from 0 to
  // AMax: with AMax 1, "1" gives 1, while "2", "-1" and "1x" raise.
  long long Number(const char* ASection, const std::string& AKey, long long AMax) const {
    const std::string v = Text(ASection, AKey);
    if (v.empty()) return 0;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n < 0 || n > AMax)
      throw Exception(FFile + ": \"" + AKey + "\" is not a number from 0 to " +
                      std::to_string(AMax));
    return n;
  }
  std::time_t Time(const char* ASection, const std::string& AKey) const {
    return static_cast<std::time_t>(Number(ASection, AKey, 253402300799LL));  // 9999-12-31
  }

 private:
  CSimpleIniA& FIni;
  std::string FFile;
};

}  // namespace

// The backslash must be escaped as well: without that, the text C:\new would come back with a line
// break where \n stands.
std::string EscapeLine(const std::string& AText) {
  std::string out;
  for (char c : AText) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

// Undoes EscapeLine in one pass, consuming two characters per escape, so \\n becomes a backslash
// and the letter n, not a line break. An unknown escape yields its second character, and a lone
// backslash at the end is kept.
std::string UnescapeLine(const std::string& AText) {
  std::string out;
  for (size_t i = 0; i < AText.size(); ++i) {
    if (AText[i] == '\\' && i + 1 < AText.size()) {
      const char n = AText[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += AText[i];
    }
  }
  return out;
}

// The name becomes part of a path, so it must pass IsHostName first. Lower-casing makes A.test and
// a.test share one record.
std::string RenewalRecordPath(const std::string& AMachineDataDir, const std::string& APrimaryName) {
  const std::string name = Lower(APrimaryName);
  if (!IsHostName(name)) throw Exception("\"" + APrimaryName + "\" is not a host name");
  return RenewalFolder(AMachineDataDir) + "/" + name + ".record";
}

TKVRenewalRecord LoadRenewalRecord(const std::string& AMachineDataDir,
                                   const std::string& APrimaryName) {
  const std::string file = RenewalRecordPath(AMachineDataDir, APrimaryName);
  TKVRenewalRecord r;
  std::error_code ec;
  if (!fs::exists(file, ec)) return r;
  const auto size = fs::file_size(file, ec);
  if (ec) throw Exception("Cannot read " + file + ": " + ec.message());
  if (size > kMaxFileSize) throw Exception("Cannot read " + file + ": the file is too large");
  CSimpleIniA ini;
  ini.SetUnicode(false);
  ini.SetMultiKey(false);
  if (ini.LoadFile(file.c_str()) < 0) throw Exception("Cannot read " + file);
  const TReader in(ini, file);
  r.LastAttempt = in.Time(kRecord, "last_attempt");
  r.Outcome = in.Text(kRecord, "outcome");
  r.Message = in.Text(kRecord, "message");
  r.NextAttempt = in.Time(kRecord, "next_attempt");
  r.Thumbprint = in.Text(kRecord, "thumbprint");
  r.NotBefore = in.Time(kRecord, "not_before");
  r.NotAfter = in.Time(kRecord, "not_after");
  std::istringstream endpoints(in.Text(kRecord, "endpoints"));
  for (std::string e; endpoints >> e;) r.Endpoints.push_back(e);
  r.Failing = in.Number(kRecord, "failing", 1) == 1;
  r.FailureAlerted = in.Time(kRecord, "failure_alerted");
  r.LifetimeAlerted = in.Time(kRecord, "lifetime_alerted");
  r.LifetimeAlertedThumbprint = in.Text(kRecord, "lifetime_alerted_thumbprint");
  r.MismatchAlerted = in.Time(kRecord, "mismatch_alerted");
  const long long pending = in.Number(kPending, "count", kMaxItems);
  for (long long i = 0; i < pending; ++i) {
    // Entry keys are numbered from zero: the second entry's action is stored under "1-action".
    const std::string k = std::to_string(i) + "-";
    r.Pending.push_back({in.Text(kPending, k + "endpoint"), in.Text(kPending, k + "action"),
                         in.Text(kPending, k + "old"), in.Text(kPending, k + "new")});
  }
  const long long probes = in.Number(kProbe, "count", kMaxItems);
  for (long long i = 0; i < probes; ++i) {
    const std::string k = std::to_string(i) + "-";
    r.Probes.push_back({in.Text(kProbe, k + "endpoint"), in.Text(kProbe, k + "verdict"),
                        in.Text(kProbe, k + "text"), in.Time(kProbe, k + "time")});
  }
  return r;
}

void SaveRenewalRecord(const std::string& AMachineDataDir, const std::string& APrimaryName,
                       const TKVRenewalRecord& r) {
  const std::string file = RenewalRecordPath(AMachineDataDir, APrimaryName);
  CSimpleIniA ini;
  ini.SetUnicode(false);
  ini.SetMultiKey(false);
  // Writes key=value without blanks around the equals sign.
  ini.SetSpaces(false);
  // Every value goes through EscapeLine here, matching the UnescapeLine in TReader::Text.
  const auto put = [&ini](const char* section, const std::string& key, const std::string& value) {
    ini.SetValue(section, key.c_str(), EscapeLine(value).c_str());
  };
  const auto time = [&](const std::string& key, std::time_t t) {
    put(kRecord, key, std::to_string(static_cast<long long>(t)));
  };
  time("last_attempt", r.LastAttempt);
  put(kRecord, "outcome", r.Outcome);
  put(kRecord, "message", r.Message);
  time("next_attempt", r.NextAttempt);
  put(kRecord, "thumbprint", r.Thumbprint);
  time("not_before", r.NotBefore);
  time("not_after", r.NotAfter);
  std::string endpoints;
  // The blank is the separator that loading splits on, so an endpoint containing one would come
  // back as two.
  for (const std::string& e : r.Endpoints) endpoints += (endpoints.empty() ? "" : " ") + e;
  put(kRecord, "endpoints", endpoints);
  put(kRecord, "failing", r.Failing ? "1" : "0");
  time("failure_alerted", r.FailureAlerted);
  time("lifetime_alerted", r.LifetimeAlerted);
  put(kRecord, "lifetime_alerted_thumbprint", r.LifetimeAlertedThumbprint);
  time("mismatch_alerted", r.MismatchAlerted);
  put(kPending, "count", std::to_string(r.Pending.size()));
  for (size_t i = 0; i < r.Pending.size(); ++i) {
    const std::string k = std::to_string(i) + "-";
    put(kPending, k + "endpoint", r.Pending[i].Endpoint);
    put(kPending, k + "action", r.Pending[i].Action);
    put(kPending, k + "old", r.Pending[i].OldThumbprint);
    put(kPending, k + "new", r.Pending[i].NewThumbprint);
  }
  // The count tells loading how many numbered entries to read; it must match the loop below.
  put(kProbe, "count", std::to_string(r.Probes.size()));
  for (size_t i = 0; i < r.Probes.size(); ++i) {
    const std::string k = std::to_string(i) + "-";
    put(kProbe, k + "endpoint", r.Probes[i].Endpoint);
    put(kProbe, k + "verdict", r.Probes[i].Verdict);
    put(kProbe, k + "text", r.Probes[i].Text);
    put(kProbe, k + "time", std::to_string(static_cast<long long>(r.Probes[i].Time)));
  }
  std::string text;
  if (ini.Save(text) < 0) throw Exception("Cannot write " + file);
  std::error_code ec;
  // The error code is not examined here: if the folder is still missing, the write below fails and
  // reports it.
  fs::create_directories(RenewalFolder(AMachineDataDir), ec);
  if (const int e = WriteFileAtomic(file, text.data(), text.size(), 0600, TNewFileMode::Exact))
    throw Exception("Cannot write " + file + ": " + std::strerror(e));
}

bool RemoveRenewalRecord(const std::string& AMachineDataDir, const std::string& APrimaryName) {
  const std::string file = RenewalRecordPath(AMachineDataDir, APrimaryName);
  std::error_code ec;
  // With an error code, remove returns false and sets no error when the file does not exist, so
  // only a real failure raises.
  const bool removed = fs::remove(file, ec);
  if (ec) throw Exception("Cannot remove " + file + ": " + ec.message());
  return removed;
}

}  // namespace kv
