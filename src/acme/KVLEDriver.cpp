// The request driver: a whole request on the calling thread or on the worker thread
// "LEThread", with the challenge prompt handed over to the user-interface thread.
#include <mutex>
#include <optional>

#include "KV.OpenSSL.h"
#include "KVLEChecks.h"
#include "KVLEClasses.h"

namespace kv {

namespace {

std::mutex gTuningMutex;
TKVLetsEncryptHelper::TRequestTuning gTuning;

}  // namespace

void TKVLetsEncryptHelper::SetTuning(const TRequestTuning& ATuning) {
  std::lock_guard<std::mutex> lock(gTuningMutex);
  gTuning = ATuning;
}

TKVLetsEncryptHelper::TRequestTuning TKVLetsEncryptHelper::Tuning() {
  std::lock_guard<std::mutex> lock(gTuningMutex);
  return gTuning;
}

TKVLEOutcome RunLERequest(const TKVLERequest& ARequest) {
  // Before the account key is read or made, and before anything is sent.
  CheckCAAddress("New_acct", ARequest.AcmeURL);
  TKVLetsEncrypt le;
  le.SetSleepTime(ARequest.SleepTime);
  le.SetMaxRetries(ARequest.MaxRetries);
  le.SetAcmeURL(ARequest.AcmeURL);
  le.SetWorkingDir(ARequest.WorkingDir);
  // A request whose challenges a solver answers writes no challenge files: no folder for them.
  if (!ARequest.ChallengeSolver || !ARequest.ChallengeDir.empty())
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
  le.SetReplaces(ARequest.Replaces);
  le.SetProfile(ARequest.Profile);
  le.SetPreferredChain(ARequest.PreferredChain);
  le.New_acct();
  le.New_order();
  TKVLEOutcome outcome;
  outcome.ConnectionsOpened = le.HttpClient().ConnectionsOpened();
  outcome.Profile = le.ProfileUsed();
  outcome.Notes = le.Notes();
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
  // What the crypto library keeps for the worker goes with the work, not at some later exit.
  TKVThreadBase::SetThreadCleanup(ReleaseOpenSSLThreadState);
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
  request.KeyType = tuning.KeyType;
  TEndFunc end;
  if (AOnTerminate)
    end = [AOnTerminate](const std::exception* AException, const TKVLEOutcome*) {
      AOnTerminate(AException);
    };
  GetLECertificate(request, std::move(end), ASynchronize);
}

}  // namespace kv
