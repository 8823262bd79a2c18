/*
 * Keeps the renewal records up to date and turns renewal attempts and endpoint probes into alerts.
 * RetryPendingDeploys and RecordAttempt queue endpoints in FToProbe; RecordAttempt and Probe queue
 * events in FEvents. ProbeDeployed therefore has to follow the first two, and SendAlerts comes
 * last, as it sends what is queued by then. FNow, fixed at construction, stamps the notes and
 * alerts of a run. Records that cannot be read or written are reported as text lines. NoteProbes
 * stands apart and stores results that its caller has gathered.
 */
#include "KVRenewalNotes.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "KV.Common.Hash.h"
#include "KVEndpointProbe.h"
#include "KVMachineStore.h"
#include "KVNotifyText.h"

namespace kv {

namespace {

constexpr std::time_t kDay = 24 * 60 * 60;
// The renew timer runs twice a day: a failed attempt is tried again by its next run.
constexpr std::time_t kRetryAfter = 12 * 60 * 60;

std::string Lower(std::string AText) {
  for (char& c : AText)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return AText;
}

// The result points into AAll and lasts only as long as that vector is unchanged; null when
// nothing matches.
const TBindingInfo* FindBinding(const std::vector<TBindingInfo>& AAll, const std::string& AText) {
  for (const TBindingInfo& b : AAll)
    if (Lower(b.Endpoint.Text()) == Lower(AText)) return &b;
  return nullptr;
}

// ATm is a reference and is read only in the body, so a call that fills it while computing AOk
// works in either order of argument evaluation. 0 marks an unknown time.
std::time_t ToTime(bool AOk, std::tm& ATm) {
  return AOk ? ::timegm(&ATm) : 0;
}

}  // namespace

// Rounds down on both sides of expiry, where plain division would give 0 for a certificate that
// has just expired. 90000 s left is 1 day, 3600 s is 0, one second past is -1 and 86401 s past is
// -2.
int DaysLeft(std::time_t ANotAfter, std::time_t ANow) {
  const std::time_t left = ANotAfter - ANow;
  return static_cast<int>(left >= 0 ? left / kDay : -((-left + kDay - 1) / kDay));
}

// Short means that less than a fifth of the lifetime is left: under 18 days for a 90-day
// certificate, with exactly 18 not yet short. Dates in the wrong order give a lifetime of 0, so
// only an expired certificate counts.
bool LifetimeShort(std::time_t ANotBefore, std::time_t ANotAfter, std::time_t ANow) {
  const std::time_t lifetime = ANotAfter > ANotBefore ? ANotAfter - ANotBefore : 0;
  return ANotAfter - ANow < lifetime / 5;
}

// Results are matched to marks by thumbprint, so one result can be noted in several records. The
// try block is inside the loop: a mark that fails does not stop the others.
void NoteProbes(const std::string& AMachineDataDir, const std::vector<TKVProbeResult>& AResults,
                std::time_t ANow) {
  for (const std::string& file : RenewalConfFiles(AMachineDataDir)) {
    try {
      const TKVRenewalConf mark = LoadRenewalConf(file);
      if (mark.Thumbprint.empty()) continue;
      TKVRenewalRecord record;
      bool changed = false;
      for (const TKVProbeResult& r : AResults) {
        if (r.BoundThumbprint != mark.Thumbprint) continue;
        // Loaded at the first match only, with changed telling that it has been; marks without a
        // match cost no read or write of a record.
        if (!changed) record = LoadRenewalRecord(AMachineDataDir, mark.PrimaryName());
        const TKVProbeNote note{r.Endpoint, r.VerdictName(), r.Text(), ANow};
        // One note is kept per endpoint, the newest replacing the one before.
        auto it = std::find_if(record.Probes.begin(), record.Probes.end(),
                               [&](const TKVProbeNote& n) { return n.Endpoint == note.Endpoint; });
        if (it != record.Probes.end())
          *it = note;
        else
          record.Probes.push_back(note);
        changed = true;
      }
      if (changed) SaveRenewalRecord(AMachineDataDir, mark.PrimaryName(), record);
    } catch (const std::exception&) {
      // A mark or record that cannot be read or written keeps what it had.
    }
  }
}

// The dry run is tested first because it decides the wording whatever else is set; Renewed matters
// only for a real attempt that succeeded.
std::string AttemptOutcome(const TKVAttempt& AAttempt) {
  if (AAttempt.DryRun) return AAttempt.Ok ? "dry-run" : "dry-run-failed";
  if (!AAttempt.Ok) return "failed";
  return AAttempt.Renewed ? "renewed" : "not-due";
}

TKVRenewalNotes::TKVRenewalNotes(std::string AMachineDataDir, std::time_t ANow,
                                 int AProbeWaitSeconds)
    : FDataDir(std::move(AMachineDataDir)), FNow(ANow), FProbeWait(AProbeWaitSeconds) {}

// Updates ARecord in memory only; ProbeDeployed loads it before and saves it after. Does nothing
// when the binding list cannot be read.
void TKVRenewalNotes::Probe(const TKVRenewalConf& AMark,
                            const std::vector<TDeployEndpoint>& AEndpoints,
                            TKVRenewalRecord& ARecord) {
  if (AEndpoints.empty()) return;
  std::vector<TBindingInfo> all;
  try {
    all = ListBindings();
  } catch (const std::exception&) {
    return;
  }
  std::vector<std::string> mismatched;
  for (const TDeployEndpoint& e : AEndpoints) {
    const TBindingInfo* b = FindBinding(all, e.Text());
    if (b == nullptr) continue;  // unbound meanwhile: nothing to compare with
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(FProbeWait);
    TKVProbeResult r;
    // Another certificate may just mean that the server is still reloading, so only that verdict
    // is retried, every half second after a probe, until the wait is over. Bound and Unreachable
    // end the loop at once, and a wait of 0 still probes once.
    while (true) {
      r = ProbeEndpoint(b->Endpoint, b->Thumbprint, {}, 5);
      if (r.Verdict != TKVProbeResult::TVerdict::Other || std::chrono::steady_clock::now() >= until)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const TKVProbeNote note{r.Endpoint, r.VerdictName(), r.Text(), FNow};
    auto it = std::find_if(ARecord.Probes.begin(), ARecord.Probes.end(),
                           [&](const TKVProbeNote& n) { return n.Endpoint == note.Endpoint; });
    if (it != ARecord.Probes.end())
      *it = note;
    else
      ARecord.Probes.push_back(note);
    if (r.Verdict == TKVProbeResult::TVerdict::Other)
      mismatched.push_back(r.Endpoint + ": " + r.Text());
  }
  // At most one mismatch alert a day for each record, and one event covers all endpoints found in
  // this call.
  if (!mismatched.empty() && FNow - ARecord.MismatchAlerted >= kDay) {
    TKVNotifyEvent ev;
    ev.Event = kEventEndpointMismatch;
    ev.Names = AMark.Names();
    ev.Message = JoinText(mismatched, "; ");
    // -1 means "no certificate in use" in an event, and a certificate expired since yesterday
    // would give just that, so expired ones are held at 0.
    if (ARecord.NotAfter != 0) ev.DaysLeft = std::max(0, DaysLeft(ARecord.NotAfter, FNow));
    // Takes the endpoint back out of the text: "[::1]:443: serves another..." is cut at the first
    // colon followed by a blank, giving "[::1]:443".
    for (const std::string& m : mismatched) ev.Endpoints.push_back(m.substr(0, m.find(": ")));
    FEvents.push_back(ev);
    ARecord.MismatchAlerted = FNow;
  }
}

// Runs the deploy hooks again for entries that failed earlier and keeps those that fail once more.
// When the record or the bindings cannot be read, it returns before any hook runs and leaves the
// entries as they are.
std::vector<std::string> TKVRenewalNotes::RetryPendingDeploys(const TKVRenewalConf& AMark) {
  std::vector<std::string> lines;
  TKVRenewalRecord record;
  try {
    record = LoadRenewalRecord(FDataDir, AMark.PrimaryName());
  } catch (const std::exception& e) {
    return {std::string("the renewal record cannot be read: ") + e.what()};
  }
  if (record.Pending.empty()) return lines;
  std::vector<TBindingInfo> all;
  try {
    all = ListBindings();
  } catch (const std::exception& e) {
    return {std::string("the pending deploy hooks wait: the bindings cannot be read: ") + e.what()};
  }
  std::vector<TKVPendingDeploy> still;
  std::vector<TDeployEndpoint> ran;
  for (const TKVPendingDeploy& p : record.Pending) {
    const TBindingInfo* b = FindBinding(all, p.Endpoint);
    // A binding changed since has had its own hook run; one removed needs none.
    if (p.Action != "unbind" && (b == nullptr || b->Thumbprint != p.NewThumbprint)) continue;
    TDeployEndpoint endpoint;
    if (b != nullptr) {
      endpoint = b->Endpoint;
    } else {
      // Only an unbind entry gets here, as its binding is gone. The endpoint is rebuilt from its
      // stored text, first as an IP endpoint, then as the binding list writes it; text that fits
      // neither drops the entry.
      try {
        endpoint = TDeployEndpoint::FromIpEndpoint(p.Endpoint);
      } catch (const std::exception&) {
        try {
          endpoint = TDeployEndpoint::FromListText(p.Endpoint, true);
        } catch (const std::exception&) {
          continue;
        }
      }
    }
    TDeployReport report;
    RunDeployHooks(endpoint, p.Action, p.OldThumbprint, p.NewThumbprint, report);
    if (report.FailedHooks.empty() && report.Problems.empty()) {
      lines.push_back("deploy hooks for " + p.Endpoint + " ran again and succeeded");
      // After an unbind there is no certificate to compare with, so only bound endpoints are
      // probed.
      if (b != nullptr) ran.push_back(endpoint);
    } else {
      lines.push_back("deploy hooks for " + p.Endpoint +
                      " failed again: " + JoinText(report.Problems, "; "));
      still.push_back(p);
    }
  }
  // Replaces the whole list, which also removes the entries skipped above.
  record.Pending = still;
  if (!ran.empty()) FToProbe.push_back({AMark, ran});
  try {
    SaveRenewalRecord(FDataDir, AMark.PrimaryName(), record);
  } catch (const std::exception& e) {
    lines.push_back(std::string("the renewal record was not written: ") + e.what());
  }
  return lines;
}

// Works in a fixed order: the outcome, the certificate now in use, the next attempt, the events,
// and the save at the end. The events are built from the certificate fields, so those have to be
// filled first.
std::vector<std::string> TKVRenewalNotes::RecordAttempt(const TKVRenewalConf& AMark,
                                                        const TKVAttempt& AAttempt) {
  std::vector<std::string> lines;
  const std::string name = AMark.PrimaryName();
  TKVRenewalRecord record;
  try {
    record = LoadRenewalRecord(FDataDir, name);
  } catch (const std::exception& e) {
    lines.push_back(std::string("the renewal record could not be read and starts anew: ") +
                    e.what());
  }
  record.LastAttempt = FNow;
  record.Outcome = AttemptOutcome(AAttempt);
  record.Message = AAttempt.Message;

  // The certificate in use: the one the mark names now, as "MY" holds it.
  TKVRenewalConf mark = AMark;
  // A successful renewal may have changed the mark since AMark was read. If it cannot be read
  // again, AMark serves. The record's name was taken before this, so load and save use the same
  // one.
  try {
    mark = LoadRenewalConf(RenewalConfPath(FDataDir, AMark.Domain));
  } catch (const std::exception&) {
  }
  // Cleared first, so that a certificate no longer found does not leave its old dates and
  // endpoints in the record.
  record.Thumbprint.clear();
  record.NotBefore = record.NotAfter = 0;
  record.Endpoints.clear();
  if (!mark.Thumbprint.empty()) {
    try {
      const TBytes hash = HexToBytes(mark.Thumbprint);
      if (TCertificatePtr cert =
              TMachineStore::Open("MY", true, FDataDir)->FindBySha1(hash.data(), hash.size())) {
        std::tm from{}, to{};
        record.NotBefore = ToTime(cert->NotBefore(from), from);
        record.NotAfter = ToTime(cert->NotAfter(to), to);
        record.Thumbprint = cert->Thumbprint();
        for (const TBindingInfo& b : ListBindings())
          if (b.Thumbprint == record.Thumbprint) record.Endpoints.push_back(b.Endpoint.Text());
      }
    } catch (const std::exception&) {
      // No store yet: no certificate in use.
    }
  }
  const std::time_t lifetime =
      record.NotAfter > record.NotBefore ? record.NotAfter - record.NotBefore : 0;
  // Renewal is due when a third of the lifetime is left: for 90 days, 30 days before expiry.
  const std::time_t due = record.NotAfter - lifetime / 3;
  // A time set by the attempt wins if it is still ahead. A failed real attempt, a missing
  // certificate or a due date already passed gives the retry interval; otherwise the next attempt
  // is the due date.
  if (AAttempt.NextAttempt > FNow)
    record.NextAttempt = AAttempt.NextAttempt;
  else if ((!AAttempt.DryRun && !AAttempt.Ok) || record.NotAfter == 0 || due <= FNow)
    record.NextAttempt = FNow + kRetryAfter;
  else
    record.NextAttempt = due;

  // Captures by reference, so each call sees the record and mark as they stand at that moment.
  const auto event = [&](const char* AEvent) {
    TKVNotifyEvent ev;
    ev.Event = AEvent;
    ev.Names = mark.Names();
    ev.Message = AAttempt.Message;
    if (record.NotAfter != 0) ev.DaysLeft = std::max(0, DaysLeft(record.NotAfter, FNow));
    ev.Endpoints = record.Endpoints;
    return ev;
  };
  // A dry run neither raises nor clears the failing state and leaves the pending hooks alone.
  if (!AAttempt.DryRun) {
    if (!AAttempt.Ok) {
      // The first failure alerts at once, further ones at most once a day: 12 hours after the last
      // alert stays quiet, 24 hours alerts again.
      if (!record.Failing || FNow - record.FailureAlerted >= kDay) {
        FEvents.push_back(event(kEventRenewalFailed));
        record.FailureAlerted = FNow;
      }
      record.Failing = true;
    } else {
      // Only a success that follows a recorded failure counts as a recovery; ordinary successes
      // send nothing.
      if (record.Failing) FEvents.push_back(event(kEventRenewalRecovered));
      record.Failing = false;
      record.FailureAlerted = 0;
    }
    for (const TDeployHookRun& h : AAttempt.FailedHooks) {
      const TKVPendingDeploy p{h.Endpoint.Text(), h.Action, h.OldThumbprint, h.NewThumbprint};
      // One pending entry per endpoint: a newer failure replaces the older one, whose thumbprints
      // may no longer be current.
      std::erase_if(record.Pending,
                    [&](const TKVPendingDeploy& q) { return q.Endpoint == p.Endpoint; });
      record.Pending.push_back(p);
    }
    if (!AAttempt.Deployed.empty()) FToProbe.push_back({mark, AAttempt.Deployed});
  }
  // Applies to dry runs too, but only to a certificate bound somewhere. Repeats daily for the same
  // thumbprint, while a different certificate that is short alerts at once.
  if (!record.Thumbprint.empty() && !record.Endpoints.empty() &&
      LifetimeShort(record.NotBefore, record.NotAfter, FNow) &&
      (record.LifetimeAlertedThumbprint != record.Thumbprint ||
       FNow - record.LifetimeAlerted >= kDay)) {
    TKVNotifyEvent ev = event(kEventLifetimeShort);
    ev.Message = "The certificate " + record.Thumbprint + " bound to " +
                 JoinText(record.Endpoints, ", ") + " expires " + FormatUtcTime(record.NotAfter) +
                 ". Last attempt: " + AAttempt.Message;
    FEvents.push_back(ev);
    record.LifetimeAlerted = FNow;
    record.LifetimeAlertedThumbprint = record.Thumbprint;
  }
  try {
    SaveRenewalRecord(FDataDir, name, record);
  } catch (const std::exception& e) {
    lines.push_back(std::string("the renewal record was not written: ") + e.what());
  }
  return lines;
}

// Each record is loaded afresh, as RecordAttempt may have saved it after the endpoints were
// queued.
std::vector<std::string> TKVRenewalNotes::ProbeDeployed() {
  std::vector<std::string> lines;
  for (const auto& [mark, endpoints] : FToProbe) {
    try {
      TKVRenewalRecord record = LoadRenewalRecord(FDataDir, mark.PrimaryName());
      Probe(mark, endpoints, record);
      // Notes of earlier runs stay in the record but carry another time, so only this run's are
      // reported.
      for (const TKVProbeNote& n : record.Probes)
        if (n.Time == FNow) lines.push_back(n.Endpoint + ": " + n.Text);
      SaveRenewalRecord(FDataDir, mark.PrimaryName(), record);
    } catch (const std::exception& e) {
      lines.push_back(mark.PrimaryName() + ": the probe was not recorded: " + e.what());
    }
  }
  FToProbe.clear();
  return lines;
}

// AAllSent turns false when notify.conf cannot be read or a target fails; having no event or no
// target leaves it true.
std::vector<std::string> TKVRenewalNotes::SendAlerts(bool& AAllSent) {
  AAllSent = true;
  std::vector<std::string> lines;
  if (FEvents.empty()) return lines;
  TKVNotifyConf conf;
  try {
    conf = LoadNotifyConf(FDataDir);
  } catch (const std::exception& e) {
    AAllSent = false;
    lines.push_back(std::string("no alert was sent: ") + e.what());
    // The events stay queued here, whereas after the loop below they are dropped whether or not
    // each target took them.
    return lines;
  }
  for (const TKVNotifyEvent& ev : FEvents) {
    const std::string what = "alert " + ev.Event + " for " + JoinText(ev.Names, ", ");
    const std::vector<TKVTargetResult> results = SendNotification(conf, ev);
    if (results.empty())
      lines.push_back(what + ": no target is configured in " + NotifyConfPath(FDataDir));
    for (const TKVTargetResult& r : results) {
      lines.push_back(what + ": " + r.Target + ": " + (r.Sent ? "sent" : "not sent: " + r.Detail));
      if (!r.Sent) AAllSent = false;
    }
  }
  FEvents.clear();
  return lines;
}

}  // namespace kv
