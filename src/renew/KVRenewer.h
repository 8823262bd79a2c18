// Unattended renewal of the requests marked in <machine data>/renewal/ (KVLERenewalConf.h).
//
// For each marked request:
//   1. The live certificate is the one the mark's thumbprint names in "MY", else the request's
//      certificate in its working folder. It is due when less than a third of its lifetime
//      (notBefore to notAfter) is left, or when there is none.
//   2. A due request (or every one with Force) runs as the Let's Encrypt page runs it, through
//      TKVLetsEncryptHelper::GetLECertificate, without a challenge prompt (the challenge folder
//      is the web server's), in a staging copy of its working folder in the machine data
//      folder's renewal/work/ (KVRenewJournal.h), so the working folder keeps the old pair
//      until the new certificate is installed. A mark whose working or challenge folder
//      another user could change (the folder or one above it) is not run.
//   3. The new certificate must be new, belong to its key and be valid now.
//   4. Unless DryRun: it is installed into "MY" with its key and chain, every binding of the old
//      thumbprint moves to it with its application id (live files rewritten, deploy hooks run,
//      the old certificate removed from "MY" once nothing names it), the staging folder takes
//      the place of the working folder, and the mark records the new thumbprint and endpoints.
//   Any failure before the bindings have moved leaves the old certificate, its bindings, live
//   files and working folder as they were (a new certificate installed meanwhile is removed).
//   A journal written before the install lets the next run finish a renewal that was stopped
//   on the way; a mark whose certificate is gone while its endpoints serve another one of "MY"
//   is re-attached to that one.
#pragma once

#include <atomic>
#include <ctime>
#include <iosfwd>
#include <string>
#include <vector>

#include "KVDeploy.h"
#include "KVLERenewalConf.h"
#include "KVRenewSchedule.h"

namespace kv {

struct TRenewOptions {
  std::string DataDir;               // the machine data folder
  bool Force = false;                // renew whether due or not
  bool DryRun = false;               // everything against the CA, nothing installed or bound
  std::string CAFile;                // roots trusted for the CA's TLS instead of the system's
  int PollSeconds = 5;               // pause between two polls of an order
  std::vector<std::string> Domains;  // only these requests (primary names); empty: all
  std::time_t Now = 0;               // the time due dates are measured against; 0: the clock
  int Parallel = 4;                  // renewals side by side (1: one after another; KVRenewPool.h)
  bool JournalPriorities = false;    // each line begins with its syslog priority ("<3>")
  int ProbeWaitSeconds = 10;  // how long a probe after a deploy waits for the new certificate
};

// notAfter - lifetime / 3: from then on a certificate is due.
std::time_t RenewalTime(std::time_t ANotBefore, std::time_t ANotAfter);
bool IsDue(std::time_t ANotBefore, std::time_t ANotAfter, std::time_t ANow);
// "2027-03-01 12:00:00 UTC"
std::string FormatUtc(std::time_t ATime);

// One marked request as List shows it.
struct TRenewalRow {
  std::string File;   // the mark's file
  std::string Error;  // why the mark cannot be read (the members below are then empty)
  TKVRenewalConf Conf;
  std::string Thumbprint;       // the live certificate's; empty when there is none yet
  std::time_t NotAfter = 0;     // its expiry; 0 when there is none
  std::time_t NextRenewal = 0;  // when it becomes due; 0 when there is none (due now)
  bool Due = true;
  std::vector<std::string> Endpoints;  // bound to the live certificate now, else the mark's
  bool InstalledGone = false;          // the certificate the mark names is no longer in "MY"
};

class TKVRenewer {
 public:
  TKVRenewer(TRenewOptions AOptions, std::ostream& AOut);

  // One line per marked request: its names, the live certificate's expiry and its next
  // renewal date, the endpoints it is bound to. 0, or 1 when a mark cannot be read.
  int List();
  // The rows List prints: every mark (those of Domains when given), in file name order.
  std::vector<TRenewalRow> Rows() const;
  // Renews what is due, one line per request and what happened. 0 when every request is
  // renewed or not due, 1 when any failed (or another run holds the renewal lock).
  int RenewAll();

  // Asks a running renewal to stop at its next abort check (safe from a signal handler). The
  // request it stops fails; nothing of it is installed.
  static void RequestStop() noexcept;

 private:
  struct TLive;
  TLive FindLive(const TKVRenewalConf& AConf) const;
  // The line of one request; false when its renewal failed.
  bool RenewOne(const TKVRenewalConf& AConf, std::string& ALine);
  bool Selected(const TKVRenewalConf& AConf) const;
  // One line per binding whose certificate is gone from its store; true when there is one.
  bool ReportGoneCertificates();
  std::time_t Now() const;

  // When the mark renews next: the planned time of its live certificate (PlanRenewal's), or the
  // next attempt after failures; 0 when unknown.
  std::time_t PlannedTime(const TKVRenewalConf& AConf, const TLive& ALive) const;
  std::time_t NextAttemptOf(const TKVRenewalConf& AConf) const;
  // Writes one line, with its priority when the journal reads the output (3 error, 4 warning,
  // 6 information).
  void Emit(int APriority, const std::string& ALine);

  TRenewOptions FOptions;
  std::ostream& FOut;
  // What the last RenewOne of the calling thread deployed, for the renewal record.
  struct TDeployed {
    bool Renewed = false;
    std::vector<TDeployEndpoint> Endpoints;
    std::vector<TDeployHookRun> FailedHooks;
  };
  static thread_local TDeployed FLast;
  std::vector<TDeployEndpoint> FMoved;  // bindings moved by this run, for the web servers
  TKVARISources FARISources;
};

}  // namespace kv
