// What the renew program last did for each marked request, and what its certificate's endpoints
// serve: one small file beside each mark, read by the window, kvcm and the alerts.
//
//   <machine data>/renewal/<primary name>.record     (0600, replaced atomically)
//
//   [record]
//   last_attempt=1767225600            the start of the last attempt (seconds since 1970, UTC)
//   outcome=renewed|not-due|failed|dry-run|dry-run-failed
//   message=...                        the attempt's line (\n, \r and \\ escaped)
//   next_attempt=1767225600            when the next run will try again (0: unknown)
//   thumbprint=<40 hex digits>         the certificate in use after the attempt
//   not_before=..., not_after=...      its validity
//   endpoints=a:443 b:443              the endpoints bound to it (blank-separated)
//   failing=0|1                        the last real (not dry) attempt failed
//   failure_alerted=...                when the last failure alert went out (0: none)
//   lifetime_alerted=...               when the last short-lifetime alert went out, and for
//   lifetime_alerted_thumbprint=...    which certificate
//   mismatch_alerted=...               when the last "serves another certificate" alert went out
//   [pending]                          deploy hooks that failed, run again by the next run
//   count=N
//   0-endpoint=..., 0-action=..., 0-old=..., 0-new=...
//   [probe]                            the last probe of each endpoint
//   count=N
//   0-endpoint=..., 0-verdict=bound|other|unreachable, 0-text=..., 0-time=...
//
// The record is kept apart from the mark: the mark says what to renew, the record what
// happened. A record without a mark is left over and ignored; a missing record reads empty.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace kv {

struct TKVPendingDeploy {
  std::string Endpoint;  // as the binding list shows it
  std::string Action;    // "bind", "unbind" or "update"
  std::string OldThumbprint, NewThumbprint;
  bool operator==(const TKVPendingDeploy&) const = default;
};

struct TKVProbeNote {
  std::string Endpoint;
  std::string Verdict;  // "bound", "other" or "unreachable"
  std::string Text;     // the verdict as the user reads it
  std::time_t Time = 0;
  bool operator==(const TKVProbeNote&) const = default;
};

struct TKVRenewalRecord {
  std::time_t LastAttempt = 0;
  std::string Outcome;  // empty: never attempted
  std::string Message;
  std::time_t NextAttempt = 0;
  std::string Thumbprint;
  std::time_t NotBefore = 0, NotAfter = 0;
  std::vector<std::string> Endpoints;
  bool Failing = false;
  std::time_t FailureAlerted = 0;
  std::time_t LifetimeAlerted = 0;
  std::string LifetimeAlertedThumbprint;
  std::time_t MismatchAlerted = 0;
  std::vector<TKVPendingDeploy> Pending;
  std::vector<TKVProbeNote> Probes;

  bool operator==(const TKVRenewalRecord&) const = default;
};

// <machine data>/renewal/<primary name>.record (the primary name as the mark's PrimaryName).
std::string RenewalRecordPath(const std::string& AMachineDataDir, const std::string& APrimaryName);

// The record of the request; an empty record when there is none. Raises Exception naming the
// file when it exists but cannot be read or holds a value that is not what it should be.
TKVRenewalRecord LoadRenewalRecord(const std::string& AMachineDataDir,
                                   const std::string& APrimaryName);
// Replaces the record atomically, owner-only. Raises Exception naming the file; the old
// record then stays as it was.
void SaveRenewalRecord(const std::string& AMachineDataDir, const std::string& APrimaryName,
                       const TKVRenewalRecord& ARecord);
// Removes the record (with its mark, when a request stops being renewed); false when none.
bool RemoveRenewalRecord(const std::string& AMachineDataDir, const std::string& APrimaryName);

// The text with \ , CR and LF escaped so it fits one line, and back.
std::string EscapeLine(const std::string& AText);
std::string UnescapeLine(const std::string& AText);

}  // namespace kv
