// A detached worker thread that runs one procedure, reports its end (on the user-interface
// thread when asked, through the hand-over the program sets) and frees itself.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>

namespace kv {

using TKVThreadMethod = std::function<void()>;
// Receives the exception that ended the thread's work, or null; the object lives only during
// the call.
using TKVTerminateFunc = std::function<void(const std::exception* AException)>;
// Runs the given call on the user-interface thread and returns when it has run.
using TKVSynchronizeFunc = std::function<void(const std::function<void()>& ACall)>;

class TKVThreadBase {
 public:
  TKVThreadBase(std::string AName, TKVThreadMethod AMethod);
  virtual ~TKVThreadBase();
  TKVThreadBase(const TKVThreadBase&) = delete;
  TKVThreadBase& operator=(const TKVThreadBase&) = delete;

  // Starts `AMethod` on a new thread and returns at once. `AOnTerminate` runs when the work
  // has ended, on the user-interface thread when `ASynchronize` (through the hand-over set by
  // SetSynchronizer), else on the worker. Raises only when the thread cannot be started.
  static void ExecInThread(TKVThreadMethod AMethod, const std::string& AThreadName,
                           TKVTerminateFunc AOnTerminate, bool ASynchronize);
  static void ExecInThread(TKVThreadMethod AMethod, const std::string& AThreadName);

  // The program's hand-over to its user-interface thread. Without one, handed-over calls run
  // on the calling thread.
  static void SetSynchronizer(TKVSynchronizeFunc ASynchronizer);
  // Runs `ACall` through the hand-over and waits for it; an exception it raises is raised
  // again here.
  static void Synchronize(const std::function<void()>& ACall);

  // A call every worker makes last, after its end step (a library's per-thread clean-up, such
  // as the crypto library's error queue). Null: none.
  static void SetThreadCleanup(std::function<void()> ACleanup);

  // Waits until every thread started here has ended (its work, its end step and its clean-up
  // are over); false when some are still running after `ATimeout`. For orderly shutdowns and
  // tests: the program itself never waits for a worker.
  static bool WaitForThreads(std::chrono::milliseconds ATimeout);

  const std::string& Name() const { return FName; }

 protected:
  // Runs the work: calls FMethod when it is set.
  virtual void RunMethod();
  // The end-of-work step: FOnTerminate with the exception that ended the work.
  virtual void DoTerminate(const std::exception* AFatalException);

 private:
  static void Start(TKVThreadBase* AThread);
  void Execute();

  TKVThreadMethod FMethod;
  TKVTerminateFunc FOnTerminate;
  bool FSynchronize = false;
  std::string FName;
};

}  // namespace kv
