/*
 * Runs a procedure on a detached thread and counts it until it has ended. ExecInThread builds a
 * heap object and hands it to Start, whose thread calls Execute: the work first, then the end
 * callback, then the clean-up, and last the count goes down. Two mutexes split the shared state,
 * one for the program's callbacks and one for the count that WaitForThreads watches.
 */
#include "KV.Common.WorkerThread.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "KV.Common.RTL.h"

namespace kv {

namespace {

// Guards both gSynchronizer and gThreadCleanup; callers copy them out under it and call the copy
// unlocked.
std::mutex gSyncMutex;
TKVSynchronizeFunc gSynchronizer;
std::function<void()> gThreadCleanup;

// Threads started by TKVThreadBase that have not ended yet.
std::mutex gThreadsMutex;
// Never destroyed: a worker still ending while the process exits may signal it.
std::condition_variable& gThreadsEnded = *new std::condition_variable;
size_t gRunningThreads = 0;

}  // namespace

TKVThreadBase::TKVThreadBase(std::string AName, TKVThreadMethod AMethod)
    : FMethod(std::move(AMethod)), FName(std::move(AName)) {}

TKVThreadBase::~TKVThreadBase() = default;

void TKVThreadBase::SetSynchronizer(TKVSynchronizeFunc ASynchronizer) {
  std::lock_guard<std::mutex> lock(gSyncMutex);
  gSynchronizer = std::move(ASynchronizer);
}

void TKVThreadBase::SetThreadCleanup(std::function<void()> ACleanup) {
  std::lock_guard<std::mutex> lock(gSyncMutex);
  gThreadCleanup = std::move(ACleanup);
}

void TKVThreadBase::Synchronize(const std::function<void()>& ACall) {
  TKVSynchronizeFunc sync;
  {
    // The lock covers the copy alone. Held during the call, it would deadlock an ACall that itself
    // uses Synchronize.
    std::lock_guard<std::mutex> lock(gSyncMutex);
    sync = gSynchronizer;
  }
  if (!sync) {
    ACall();
    return;
  }
  std::exception_ptr error;
  // The exception is carried back in `error` rather than thrown through the hand-over's own code.
  // Capturing locals by reference relies on the hand-over returning only after the call has run.
  sync([&]() {
    try {
      ACall();
    } catch (...) {
      error = std::current_exception();
    }
  });
  if (error) std::rethrow_exception(error);
}

void TKVThreadBase::ExecInThread(TKVThreadMethod AMethod, const std::string& AThreadName,
                                 TKVTerminateFunc AOnTerminate, bool ASynchronize) {
  auto* thread = new TKVThreadBase(AThreadName, std::move(AMethod));
  thread->FOnTerminate = std::move(AOnTerminate);
  thread->FSynchronize = ASynchronize;
  Start(thread);
}

void TKVThreadBase::ExecInThread(TKVThreadMethod AMethod, const std::string& AThreadName) {
  ExecInThread(std::move(AMethod), AThreadName, nullptr, false);
}

void TKVThreadBase::Start(TKVThreadBase* AThread) {
  {
    // Counted before the thread exists, so a WaitForThreads right after ExecInThread cannot see 0
    // and return too early.
    std::lock_guard<std::mutex> lock(gThreadsMutex);
    ++gRunningThreads;
  }
  auto ended = [] {
    std::lock_guard<std::mutex> lock(gThreadsMutex);
    --gRunningThreads;
    gThreadsEnded.notify_all();
  };
  try {
    std::thread([AThread, ended]() {
      AThread->Execute();
      // What a library keeps for this thread goes with the work, not at some later thread exit.
      std::function<void()> cleanup;
      {
        std::lock_guard<std::mutex> lock(gSyncMutex);
        cleanup = gThreadCleanup;
      }
      if (cleanup) cleanup();
      ended();
    }).detach();
  } catch (...) {
    // Execute never ran, so nothing else frees the object; ended() then takes the count back, say
    // from 1 to 0.
    delete AThread;
    ended();
    throw;
  }
}

// With nothing running it returns true at once, even for a zero timeout. A worker calling it waits
// on its own count and gets false.
bool TKVThreadBase::WaitForThreads(std::chrono::milliseconds ATimeout) {
  std::unique_lock<std::mutex> lock(gThreadsMutex);
  return gThreadsEnded.wait_for(lock, ATimeout, [] { return gRunningThreads == 0; });
}

void TKVThreadBase::RunMethod() {
  if (FMethod) FMethod();
}

void TKVThreadBase::DoTerminate(const std::exception* AFatalException) {
  if (!FOnTerminate) return;
  if (FSynchronize) {
    try {
      Synchronize([&]() { FOnTerminate(AFatalException); });
    } catch (...) {
      // Nothing is left to report an end-of-thread callback's own failure to.
    }
  } else {
    try {
      FOnTerminate(AFatalException);
    } catch (...) {
    }
  }
}

void TKVThreadBase::Execute() {
  std::unique_ptr<TKVThreadBase> self(this);  // the thread frees itself when it ends
  std::exception_ptr fatal;
  try {
    RunMethod();
  } catch (...) {
    fatal = std::current_exception();
  }
  if (!fatal) {
    DoTerminate(nullptr);
    return;
  }
  try {
    std::rethrow_exception(fatal);
  } catch (const std::exception& e) {
    DoTerminate(&e);
  } catch (...) {
    // Something not derived from std::exception still needs a non-null pointer, since null tells
    // the callback that the work succeeded.
    const Exception unknown("Unknown exception in thread " + FName);
    DoTerminate(&unknown);
  }
}

}  // namespace kv
