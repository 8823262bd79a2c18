// When a marked certificate renews, and why.
//
//   - The CA offers renewal information (RFC 9773): the certificate renews at a time drawn
//     once inside the window the CA suggests (now when the window has begun or lies in the
//     past, as for a revoked certificate); the time is kept in the mark, so later runs agree.
//     The CA is asked again no sooner than its Retry-After (6 hours without one, at most a day).
//   - Otherwise (no renewal information, or an answer that fails or does not parse): when a
//     third of the lifetime is left, half of it for certificates that live less than 10 days.
//   - After a failed renewal the next attempt waits 1, 2, 4 ... hours, but never past the
//     point where a twentieth of the lifetime is left.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "KVLERenewalConf.h"
#include "KVLERenewalInfo.h"

typedef struct x509_st X509;

namespace kv {

// Certificates that live less than this renew at half their lifetime, not at two thirds.
inline constexpr std::time_t kShortLifetime = 10 * 24 * 3600;

// The lifetime rule: notAfter - lifetime / 3, or notAfter - lifetime / 2 under 10 days.
std::time_t LifetimeRenewalTime(std::time_t ANotBefore, std::time_t ANotAfter);

// The time of the next attempt after `AFailures` (>= 1) failed renewals in a row at `ANow`.
std::time_t NextAttemptAfterFailure(int AFailures, std::time_t ANow, std::time_t ANotBefore,
                                    std::time_t ANotAfter);

// Where the renewal information of one CA comes from.
struct TKVARISource {
  std::string RenewalInfoURL;  // empty: the CA offers none
  std::string Problem;         // why there is none when the directory could not be read
  // Fetches the answer for an identifier; raises on any failure.
  std::function<TKVARIAnswer(const std::string& ACertId, std::time_t ANow)> Fetch;
};

struct TKVRenewPlan {
  bool Due = false;
  std::time_t When = 0;      // the time it renews (when it is not due now)
  std::string Reason;        // one line: why it is due or when it is
  std::string Replaces;      // the identifier the order names as the certificate it replaces
  bool MarkChanged = false;  // the mark's schedule fields changed and should be written
};

// The plan of a mark whose live certificate is `ACert` (null: none yet), valid from
// `ANotBefore` to `ANotAfter`. Reads and updates the mark's renewal information fields,
// asking `ASource` when they allow it.
TKVRenewPlan PlanRenewal(TKVRenewalConf& AConf, X509* ACert, std::time_t ANotBefore,
                         std::time_t ANotAfter, std::time_t ANow, const TKVARISource& ASource,
                         const TKVRandomFunc& ARandom = SystemRandom);

// The mark's schedule after a failed renewal at `ANow`.
void RecordFailedRenewal(TKVRenewalConf& AConf, std::time_t ANow, std::time_t ANotBefore,
                         std::time_t ANotAfter);
// The mark's schedule after a certificate was issued by `AIssuerURL`.
void RecordRenewed(TKVRenewalConf& AConf, const std::string& AIssuerURL);

// The CA a renewal asks: the second CA after two failed renewals in a row, when the mark
// names one.
bool UsesSecondCA(const TKVRenewalConf& AConf);

// One line for --list: the renewal information window, the time chosen, the explanation page,
// the profile, the failures and the next attempt.
std::string ScheduleText(const TKVRenewalConf& AConf);

// The renewal information sources of the CAs one run asks, each directory read once. Safe to
// use from several threads.
class TKVARISources {
 public:
  const TKVARISource& For(const std::string& AAcmeURL);

 private:
  struct TImpl;
  std::shared_ptr<TImpl> FImpl;
};

// Copies the schedule fields (renewal information, failures, next attempt) from one mark to
// another.
void CopySchedule(const TKVRenewalConf& AFrom, TKVRenewalConf& ATo);

}  // namespace kv
