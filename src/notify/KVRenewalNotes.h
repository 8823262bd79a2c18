// The renew program's bookkeeping of one run: the record of each mark it attempted, the deploy
// hooks that failed last time run again, the probe of every endpoint a deploy changed, and the
// alerts of the run sent at its end.
//
// Alerts (KVAlerts.h), at most these per mark and run:
//   renewal-failed     a real (not dry) attempt failed; again after a day while it keeps failing
//   renewal-recovered  a real attempt succeeded (renewed or not due) after one had failed
//   lifetime-short     the certificate in use is bound and has less than a fifth of its lifetime
//                      left; once a day at most per certificate
//   endpoint-mismatch  an endpoint probed after a deploy serves another certificate than the
//                      bound one; once a day at most per mark
// A dry run writes its outcome into the record and changes nothing else.
#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "KVAlerts.h"
#include "KVDeploy.h"
#include "KVEndpointProbe.h"
#include "KVLERenewalConf.h"
#include "KVRenewalRecord.h"

namespace kv {

// What the renew program did for one mark.
struct TKVAttempt {
  bool Ok = false;
  bool DryRun = false;
  bool Renewed = false;                     // a new certificate was installed
  std::string Message;                      // the attempt's line
  std::vector<TDeployEndpoint> Deployed;    // endpoints whose files changed (bindings moved)
  std::vector<TDeployHookRun> FailedHooks;  // hook runs to repeat at the next run
  std::time_t NextAttempt = 0;  // when the renew program tries next (0: the next timer run)
};

// Record outcome names.
std::string AttemptOutcome(const TKVAttempt& AAttempt);

class TKVRenewalNotes {
 public:
  // `AProbeWaitSeconds`: how long a probe after a deploy waits for the web server to serve the
  // new certificate (a reload takes effect in the server's own time).
  TKVRenewalNotes(std::string AMachineDataDir, std::time_t ANow, int AProbeWaitSeconds = 10);

  // Runs again the deploy hooks that failed in an earlier run for the mark (when its binding
  // still names the certificate they were run for); their endpoints are probed with the
  // others. One line per hook run.
  std::vector<std::string> RetryPendingDeploys(const TKVRenewalConf& AMark);
  // Writes the record of the attempt (the mark as it is after the attempt is read again for the
  // certificate in use), queues its deployed endpoints for ProbeDeployed and the alerts it
  // calls for. Lines of what went wrong in the
  // bookkeeping itself (never raises).
  std::vector<std::string> RecordAttempt(const TKVRenewalConf& AMark, const TKVAttempt& AAttempt);
  // Probes the endpoints that the attempts and the hook runs deployed (after the web servers
  // were reloaded), records each verdict and queues the mismatch alerts. One line per endpoint
  // ("a.test:443: serves the bound certificate").
  std::vector<std::string> ProbeDeployed();
  // Sends the queued alerts; one line per alert and target ("alert renewal-failed for a.test:
  // mail to x@y: sent"), and whether every target took every alert.
  std::vector<std::string> SendAlerts(bool& AAllSent);
  const std::vector<TKVNotifyEvent>& Events() const { return FEvents; }

 private:
  void Probe(const TKVRenewalConf& AMark, const std::vector<TDeployEndpoint>& AEndpoints,
             TKVRenewalRecord& ARecord);

  std::string FDataDir;
  std::time_t FNow;
  int FProbeWait;
  std::vector<TKVNotifyEvent> FEvents;
  std::vector<std::pair<TKVRenewalConf, std::vector<TDeployEndpoint>>> FToProbe;
};

// Writes each probe's verdict into the record of the mark whose certificate the endpoint is
// bound to (kvcm probe, the window's Check). Never raises: a record that cannot be written
// keeps its old notes.
void NoteProbes(const std::string& AMachineDataDir, const std::vector<TKVProbeResult>& AResults,
                std::time_t ANow);

// Days from ANow to ANotAfter, rounded down (negative once expired).
int DaysLeft(std::time_t ANotAfter, std::time_t ANow);
// True when less than a fifth of the lifetime is left.
bool LifetimeShort(std::time_t ANotBefore, std::time_t ANotAfter, std::time_t ANow);

}  // namespace kv
