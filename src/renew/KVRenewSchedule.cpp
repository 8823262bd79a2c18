/*
 * Decides when a certificate renews and keeps the state of that decision in its mark. PlanRenewal
 * checks a missing certificate first, then a pending wait after failures, then the CA's window,
 * and last the lifetime rule. RecordFailedRenewal and RecordRenewed write the outcome that the
 * next plan reads, and CopySchedule carries these fields into another copy of the mark.
 * TKVARISources supplies the answers of each CA.
 */
#include "KVRenewSchedule.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "KV.HTTP.Client.h"
#include "KVLEDirectoryInfo.h"
#include "KVRenewer.h"

namespace kv {

namespace {

constexpr std::time_t kHour = 3600;
// Failed renewals in a row after which a mark's second CA is asked.
constexpr int kFailuresBeforeSecondCA = 2;

// AriCertId is left to the caller. An AriEnd of 0 afterwards means that no window is held, which
// makes PlanRenewal fetch one.
void ClearWindow(TKVRenewalConf& AConf) {
  AConf.AriStart = AConf.AriEnd = AConf.AriChosen = AConf.AriNextFetch = 0;
  AConf.AriExplanationURL.clear();
}

std::string WindowText(const TKVRenewalConf& AConf) {
  std::string text =
      "renewal information window " + FormatUtc(AConf.AriStart) + " to " + FormatUtc(AConf.AriEnd);
  if (!AConf.AriExplanationURL.empty()) text += " (see " + AConf.AriExplanationURL + ")";
  return text;
}

}  // namespace

std::time_t LifetimeRenewalTime(std::time_t ANotBefore, std::time_t ANotAfter) {
  // Dates in the wrong order count as a lifetime of 0, which gives ANotAfter. A 90-day certificate
  // renews after day 60, a 6-day one after day 3.
  const std::time_t lifetime = ANotAfter > ANotBefore ? ANotAfter - ANotBefore : 0;
  return ANotAfter - (lifetime < kShortLifetime ? lifetime / 2 : lifetime / 3);
}

std::time_t NextAttemptAfterFailure(int AFailures, std::time_t ANow, std::time_t ANotBefore,
                                    std::time_t ANotAfter) {
  // The clamp keeps the shift between 0 and 30. One failure waits 1 hour and five wait 16; the
  // sixth would wait 32 and is cut to 24.
  const int doublings = std::clamp(AFailures, 1, 31) - 1;
  const std::time_t delay = std::min<std::time_t>(kHour << doublings, 24 * kHour);
  std::time_t next = ANow + delay;
  if (ANotAfter > ANotBefore) {
    const std::time_t latest = ANotAfter - (ANotAfter - ANotBefore) / 20;
    // With a 100-day lifetime the latest point is day 95. Once that has passed, the outer max
    // returns ANow, so the result never lies in the past and the next attempt need not wait.
    next = std::max(ANow, std::min(next, latest));
  }
  return next;
}

TKVRenewPlan PlanRenewal(TKVRenewalConf& AConf, X509* ACert, std::time_t ANotBefore,
                         std::time_t ANotAfter, std::time_t ANow, const TKVARISource& ASource,
                         const TKVRandomFunc& ARandom) {
  TKVRenewPlan plan;
  // Returns before the failure wait is looked at, so a mark without a certificate is due whatever
  // its NextAttempt says.
  if (ACert == nullptr) {
    plan.Due = true;
    plan.When = ANow;
    plan.Reason = "no certificate yet";
    return plan;
  }
  // Renewal information belongs to one certificate: a new one starts afresh.
  const std::string certId =
      ASource.RenewalInfoURL.empty() ? std::string() : ARICertIdentifier(ACert);
  if (!certId.empty() && AConf.AriCertId != certId) {
    AConf.AriCertId = certId;
    ClearWindow(AConf);
    plan.MarkChanged = true;
  }
  // Stands before the fetch, so the CA is not asked during the wait, and a window that is already
  // open does not cut the wait short. Due stays false.
  if (AConf.Failures > 0 && AConf.NextAttempt > ANow) {
    plan.When = AConf.NextAttempt;
    plan.Reason = std::to_string(AConf.Failures) +
                  (AConf.Failures == 1 ? " failed renewal" : " failed renewals in a row") +
                  ", next attempt " + FormatUtc(AConf.NextAttempt);
    return plan;
  }

  std::string fallbackWhy;
  if (ASource.RenewalInfoURL.empty()) {
    fallbackWhy =
        ASource.Problem.empty() ? "the CA offers no renewal information" : ASource.Problem;
  } else if (certId.empty()) {
    fallbackWhy = "the certificate has no authority key identifier for renewal information";
  } else {
    if (AConf.AriEnd == 0 || ANow >= AConf.AriNextFetch) {
      try {
        const TKVARIAnswer answer = ASource.Fetch(certId, ANow);
        AConf.AriStart = answer.Window.Start;
        AConf.AriEnd = answer.Window.End;
        AConf.AriExplanationURL = answer.Window.ExplanationURL;
        AConf.AriNextFetch = answer.NextFetch;
        // A time chosen before stays while the window holds it.
        if (AConf.AriChosen == 0 || AConf.AriChosen < AConf.AriStart ||
            AConf.AriChosen >= AConf.AriEnd)
          AConf.AriChosen = ChooseRenewalTime(answer.Window, ANow, ARandom);
        plan.MarkChanged = true;
      } catch (const std::exception& e) {
        // The stored window and AriNextFetch stay as they were, so a later plan tries the fetch
        // again. A non-empty fallbackWhy sends this plan to the lifetime rule even when an older
        // window is still stored.
        fallbackWhy = std::string("the renewal information could not be had (") + e.what() + ")";
      }
    }
    if (fallbackWhy.empty() && AConf.AriEnd != 0) {
      plan.Replaces = certId;
      plan.When = AConf.AriChosen;
      // The last test covers a window that reaches beyond the certificate's own expiry.
      plan.Due = ANow >= AConf.AriChosen || ANow >= AConf.AriEnd || ANow >= ANotAfter;
      plan.Reason = WindowText(AConf) + ", chosen time " + FormatUtc(AConf.AriChosen);
      if (AConf.AriEnd <= ANow) plan.Reason += " (the window has passed)";
      return plan;
    }
    // An answer that failed now: the identifier still names the certificate it replaces.
    plan.Replaces = certId;
  }
  plan.When = LifetimeRenewalTime(ANotBefore, ANotAfter);
  plan.Due = ANow >= plan.When;
  const bool shortLived = ANotAfter - ANotBefore < kShortLifetime;
  plan.Reason = std::string(shortLived ? "half" : "a third") + " of the lifetime left at " +
                FormatUtc(plan.When) + " (" + fallbackWhy + ")";
  return plan;
}

void RecordFailedRenewal(TKVRenewalConf& AConf, std::time_t ANow, std::time_t ANotBefore,
                         std::time_t ANotAfter) {
  ++AConf.Failures;
  // Counted before the call, so the first failure passes 1 and waits one hour.
  AConf.NextAttempt = NextAttemptAfterFailure(AConf.Failures, ANow, ANotBefore, ANotAfter);
}

void RecordRenewed(TKVRenewalConf& AConf, const std::string& AIssuerURL) {
  AConf.Failures = 0;
  AConf.NextAttempt = 0;
  // With no identifier stored, the next plan that can compute one sees a mismatch and starts a new
  // window.
  AConf.AriCertId.clear();
  ClearWindow(AConf);
  AConf.IssuedBy = AIssuerURL;
}

bool UsesSecondCA(const TKVRenewalConf& AConf) {
  // Failures of 0 or 1 keep the first CA, 2 or more switch to the second. RecordRenewed resets the
  // count, so a success leads back to the first CA.
  return !AConf.FallbackAcmeURL.empty() && AConf.Failures >= kFailuresBeforeSecondCA;
}

std::string ScheduleText(const TKVRenewalConf& AConf) {
  std::string text;
  if (AConf.AriEnd != 0) {
    text += "; " + WindowText(AConf);
    if (AConf.AriChosen != 0) text += ", chosen time " + FormatUtc(AConf.AriChosen);
    if (AConf.AriNextFetch != 0) text += ", asked again from " + FormatUtc(AConf.AriNextFetch);
  }
  text += "; profile: " + (AConf.Profile.empty() ? std::string("CA default") : AConf.Profile);
  if (AConf.Failures > 0) {
    text += "; " + std::to_string(AConf.Failures) +
            (AConf.Failures == 1 ? " failed renewal" : " failed renewals in a row");
    if (AConf.NextAttempt != 0) text += ", next attempt " + FormatUtc(AConf.NextAttempt);
  }
  if (!AConf.IssuedBy.empty()) text += "; issued by " + AConf.IssuedBy;
  return text;
}

struct TKVARISources::TImpl {
  std::mutex Mutex;
  std::map<std::string, std::unique_ptr<TKVARISource>> Sources;
};

const TKVARISource& TKVARISources::For(const std::string& AAcmeURL) {
  if (!FImpl) FImpl = std::make_shared<TImpl>();
  std::lock_guard<std::mutex> lock(FImpl->Mutex);
  // A URL seen for the first time gets a null entry here, filled below. The mutex stays held
  // during the directory read, so a second caller for that URL waits and then finds the finished
  // entry.
  std::unique_ptr<TKVARISource>& source = FImpl->Sources[AAcmeURL];
  if (source) return *source;
  source = std::make_unique<TKVARISource>();
  // A base address (ending in "/") names no directory, and so no renewal information.
  if (!AAcmeURL.empty() && AAcmeURL.back() != '/') {
    try {
      source->RenewalInfoURL = FetchDirectoryInfo(AAcmeURL).RenewalInfo;
    } catch (const std::exception& e) {
      // The entry stays in the map with its Problem, so a failed read is not repeated; PlanRenewal
      // gives the text as its reason for the lifetime rule.
      source->Problem = std::string("the directory could not be read: ") + e.what();
    }
  }
  const std::string url = source->RenewalInfoURL;
  // The URL is captured by value, so the function does not depend on the source object.
  // PlanRenewal calls it only when RenewalInfoURL is not empty.
  source->Fetch = [url](const std::string& ACertId, std::time_t ANow) {
    TKVHTTPClient client;
    client.SetHttpsOnly(true);
    return FetchRenewalInfo(client, url, ACertId, ANow);
  };
  return *source;
}

void CopySchedule(const TKVRenewalConf& AFrom, TKVRenewalConf& ATo) {
  // Fields outside the schedule, such as IssuedBy and Profile, keep the values of ATo, so a mark
  // just read from disk loses nothing else.
  ATo.AriCertId = AFrom.AriCertId;
  ATo.AriStart = AFrom.AriStart;
  ATo.AriEnd = AFrom.AriEnd;
  ATo.AriExplanationURL = AFrom.AriExplanationURL;
  ATo.AriChosen = AFrom.AriChosen;
  ATo.AriNextFetch = AFrom.AriNextFetch;
  ATo.Failures = AFrom.Failures;
  ATo.NextAttempt = AFrom.NextAttempt;
}

}  // namespace kv
