// The request driver: a whole request on its worker thread, with the hand-over to a
// user-interface thread that the test plays itself.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "AcmeTestSupport.h"
#include "KVLEClasses.h"

namespace fs = std::filesystem;
using kv::TKVLetsEncryptHelper;
using kv::TKVThreadBase;
using namespace kvtest;

namespace {

// The test thread as the user-interface thread: handed-over calls queue up and run when the
// test pumps them, while the worker waits. The queue lives apart from the loop, owned by the
// hand-over as well: the worker leaves the hand-over (and unlocks its mutex) after the test may
// already have seen the end of the request and dropped the loop.
class MainLoop {
 public:
  // The synchronizer is shared by the whole process and gets its own copy of the pointer to the
  // state, so the mutex and queue do not depend on the life of this object. The loop must exist
  // before a request that hands calls over is started.
  MainLoop() : mState(std::make_shared<State>()) {
    TKVThreadBase::SetSynchronizer([state = mState](const std::function<void()>& call) {
      std::unique_lock<std::mutex> lock(state->mutex);
      bool done = false;
      // The queued closure refers to `call` and `done` on the worker's stack. That holds because
      // the worker does not return before `done` is true.
      state->calls.push_back([&] {
        call();
        // The call above runs without the mutex, while `done` changes under it, so the waiting
        // worker cannot miss the change between its test and its sleep.
        std::lock_guard<std::mutex> l(state->mutex);
        done = true;
        state->cv.notify_all();
      });
      // The pumping thread and the waiting worker share one condition variable, so notify_all is
      // used and each side tests its own condition on waking.
      state->cv.notify_all();
      // Waiting releases the mutex, which lets Pump take the call from the queue.
      state->cv.wait(lock, [&] { return done; });
    });
  }
  // Takes the synchronizer away again, so that later calls are not queued where no one pumps.
  ~MainLoop() { TKVThreadBase::SetSynchronizer(nullptr); }

  // Runs handed-over calls until `until` holds; false after the time-out.
  bool Pump(const std::function<bool()>& until, std::chrono::seconds timeout) {
    // The time limit covers the whole pumping and does not start anew with each call.
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tested between calls and once more at the time-out. It should therefore
    // become true through a handed-over call; a change made elsewhere wakes nobody here and may be
    // noticed only at the end of the time limit.
    while (!until()) {
      std::function<void()> call;
      {
        std::unique_lock<std::mutex> lock(mState->mutex);
        if (!mState->cv.wait_until(lock, end, [&] { return !mState->calls.empty(); }))
          return until();
        // The call is taken out under the lock but run after the lock is released. It locks the
        // same mutex when it finishes, and a std::mutex locked twice by one thread would hang.
        call = std::move(mState->calls.front());
        mState->calls.pop_front();
      }
      call();
    }
    return true;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> calls;
  };
  std::shared_ptr<State> mState;
};

// What the end-of-request callback saw.
struct Ending {
  // Guards the fields below. The tests read `error` and `thread` without it, after Wait or Ended
  // has returned true under the lock.
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  std::string error;  // empty: nothing was passed
  std::thread::id thread;

  kv::TKVTerminateFunc Callback() {
    // The callback keeps a pointer to this object, so the object must live until the end has been
    // reported.
    return [this](const std::exception* e) {
      std::lock_guard<std::mutex> lock(mutex);
      ended = true;
      // The text is copied because the exception is merely lent for the duration of the callback.
      error = e ? e->what() : "";
      thread = std::this_thread::get_id();
      // Notifying while the mutex is held keeps a waiter from returning and dropping this object
      // before the notification is done.
      cv.notify_all();
    };
  }
  bool Wait(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return ended; });
  }
  bool Ended() {
    std::lock_guard<std::mutex> lock(mutex);
    return ended;
  }
};

}  // namespace

class LEDriver : public AcmeFixture {
 protected:
  void SetUp() override {
    AcmeFixture::SetUp();
    // The tuning is shared by the whole process; TearDown puts the defaults back for the tests
    // that follow.
    TKVLetsEncryptHelper::SetTuning({20, 5, kv::TKVCertKeyType::ECDSAP256});
  }
  void TearDown() override {
    // A worker ends just after handing its end over; nothing of it may outlive the test.
    EXPECT_TRUE(TKVThreadBase::WaitForThreads(std::chrono::seconds(60)));
    // This comes after the wait for the threads, as does the base class's TearDown, so neither
    // changes anything under a running worker.
    TKVLetsEncryptHelper::SetTuning({});
    AcmeFixture::TearDown();
  }
};

TEST_F(LEDriver, WholeRequestHandsThePromptAndTheEndToTheMainThread) {
  PlaceAccountKey(mWork);
  MainLoop loop;
  Ending ending;
  std::thread::id promptThread;
  std::string prompt;
  // Both values are atomic because the abort check may run on the worker while the test thread
  // uses them. `prompt` and `promptThread` can be plain, since the prompt is handed over to the
  // test thread.
  std::atomic<bool> aborted{false};
  std::atomic<int> abortChecks{0};
  TKVLetsEncryptHelper::GetLECertificate(
      mCA->BaseURL(), mEmail, "drive.test", true, mWork, mChallenge,
      [&](const std::string& names) {
        promptThread = std::this_thread::get_id();
        prompt = names;
        return true;
      },
      [&] {
        ++abortChecks;
        return aborted.load();
      },
      ending.Callback(), true, true, false);
  ASSERT_TRUE(loop.Pump([&] { return ending.Ended(); }, std::chrono::seconds(120)));
  EXPECT_EQ(ending.error, "");
  EXPECT_EQ(ending.thread, std::this_thread::get_id());
  EXPECT_EQ(promptThread, std::this_thread::get_id());
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), ','), 2);
  EXPECT_GT(abortChecks.load(), 5);
  EXPECT_TRUE(FileExists(mWork + "drive_test.crt"));
  EXPECT_TRUE(FileExists(mWork + "cert.pem"));
  // The last argument is false here. The next test passes true and finds the log.
  EXPECT_FALSE(FileExists(mWork + "LE.log"));
  ASSERT_EQ(Violations(), "");
}

TEST_F(LEDriver, WithoutSynchronizeTheEndRunsOnTheWorker) {
  PlaceAccountKey(mWork);
  Ending ending;
  TKVLetsEncryptHelper::GetLECertificate(mCA->BaseURL(), mEmail, "worker.test", false, mWork,
                                         mChallenge, nullptr, nullptr, ending.Callback(), false,
                                         false, true);
  // A blocking wait is fine because nothing is handed over to this thread. With synchronisation
  // on, it would keep the worker waiting until the time-out, which is why those tests pump.
  ASSERT_TRUE(ending.Wait(std::chrono::seconds(120)));
  EXPECT_EQ(ending.error, "");
  EXPECT_NE(ending.thread, std::this_thread::get_id());
  EXPECT_TRUE(FileExists(mWork + "worker_test.crt"));
  EXPECT_TRUE(FileExists(mWork + "LE.log"));
}

TEST_F(LEDriver, AbortFromTheStartMakesNoRequest) {
  Ending ending;
  TKVLetsEncryptHelper::GetLECertificate(
      mCA->BaseURL(), mEmail, "stop.test", false, mWork, mChallenge,
      [](const std::string&) { return true; }, [] { return true; }, ending.Callback(), false, true,
      false);
  ASSERT_TRUE(ending.Wait(std::chrono::seconds(30)));
  // An abort is not a failure: the end callback gets no exception.
  EXPECT_EQ(ending.error, "");
  EXPECT_TRUE(mCA->Requests().empty());
  auto ini = ParseIni(Config());
  // The domain and the e-mail address are saved before the abort takes effect, while acct_id stays
  // empty because no account was requested.
  EXPECT_EQ(ini["ORDER"]["Domain"], "stop.test");
  EXPECT_EQ(ini["LE"]["acct_email"], mEmail);
  EXPECT_EQ(ini["LE"]["IndyServer"], "0");  // set after the last save
  EXPECT_EQ(ini["LE"]["acct_id"], "");
}

TEST_F(LEDriver, FailuresArriveAtTheEnd) {
  // A working folder that cannot be created.
  WriteFileText(mTemp->Path() + "plain", "x");
  Ending bad;
  TKVLetsEncryptHelper::GetLECertificate(mCA->BaseURL(), mEmail, "x.test", false,
                                         mTemp->Path() + "plain/w", mChallenge, nullptr, nullptr,
                                         bad.Callback(), false, false, false);
  ASSERT_TRUE(bad.Wait(std::chrono::seconds(30)));
  // The error reaches the end callback and is not thrown at the caller of GetLECertificate.
  EXPECT_EQ(bad.error, "TKVLetsEncrypt.SetWorkingDir: Could not create working directory \"" +
                           mTemp->Path() + "plain/w/\"");

  // A refused prompt ends the request at once.
  PlaceAccountKey(mWork);
  MainLoop loop;
  Ending refused;
  TKVLetsEncryptHelper::GetLECertificate(
      mCA->BaseURL(), mEmail, "refuse.test", false, mWork, mChallenge,
      [](const std::string&) { return false; }, nullptr, refused.Callback(), true, false, false);
  ASSERT_TRUE(loop.Pump([&] { return refused.Ended(); }, std::chrono::seconds(60)));
  // There is no abort check here, so the refusal counts as an error.
  // AbortInTheMiddleEndsTheRequest shows the same refusal with an abort, which ends without one.
  EXPECT_EQ(refused.error, "TKVLetsEncrypt.LE_aux_authz_v3: The request was cancelled");
  EXPECT_TRUE(ListFolder(mChallenge).empty());
}

TEST_F(LEDriver, AbortInTheMiddleEndsTheRequest) {
  PlaceAccountKey(mWork);
  MainLoop loop;
  Ending ending;
  std::atomic<bool> aborted{false};
  TKVLetsEncryptHelper::GetLECertificate(
      mCA->BaseURL(), mEmail, "middle.test", false, mWork, mChallenge,
      [&](const std::string&) {
        // The prompt sets the abort flag and also refuses. The abort must win: the end carries no
        // error instead of "The request was cancelled".
        aborted = true;  // the user pressed abort while the files were being copied
        return false;
      },
      [&] { return aborted.load(); }, ending.Callback(), true, false, false);
  ASSERT_TRUE(loop.Pump([&] { return ending.Ended(); }, std::chrono::seconds(60)));
  EXPECT_EQ(ending.error, "");
  // The request stops between the two steps: the order has been placed, but the CA has not been
  // asked to validate a challenge.
  EXPECT_EQ(mCA->Count(AcmeStep::Order), 1);
  EXPECT_EQ(mCA->Count(AcmeStep::Challenge), 0);
  EXPECT_FALSE(FileExists(mWork + "middle_test.crt"));
}

TEST(LEThread, ShortFormRunsTheMethodAndSwallowsItsFailure) {
  std::mutex m;
  std::condition_variable cv;
  int runs = 0;
  // The short form has no end callback, so the bodies count themselves. They use the locals of
  // this test by reference, which is why it waits for both before it returns.
  kv::TKVThreadBase::ExecInThread(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        ++runs;
        cv.notify_all();
      },
      "T1");
  kv::TKVThreadBase::ExecInThread(
      [&] {
        {
          std::lock_guard<std::mutex> lock(m);
          ++runs;
          cv.notify_all();
        }
        // An exception that left a thread's function would end the whole program through
        // std::terminate, so ExecInThread has to catch it. The count is raised first, so the wait
        // below still sees this run.
        throw kv::Exception("ends the thread silently");
      },
      "T2");
  std::unique_lock<std::mutex> lock(m);
  // The two threads may run in either order; the condition asks for the sum alone.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return runs == 2; }));
}

TEST_F(LEDriver, ARequestRunsOnTheCallingThreadWithoutAWindow) {
  PlaceAccountKey(mWork);
  kv::TKVLERequest request;
  request.AcmeURL = mCA->BaseURL();
  request.AcctEmail = mEmail;
  request.Domain = "unattended.test";
  request.WorkingDir = mWork;
  request.ChallengeDir = mChallenge;
  request.SleepTime = 20;
  request.KeyType = kv::TKVCertKeyType::ECDSAP256;
  const kv::TKVLEOutcome outcome = kv::RunLERequest(request);
  // RunLERequest returns when the request is over, so the outcome can be tested at once without
  // pumping or waiting.
  ASSERT_TRUE(outcome.Issued);
  // The dot of the domain becomes an underscore in the file names, while the chain has the fixed
  // name LE.crt.
  EXPECT_EQ(outcome.Files.Certificate, mWork + "unattended_test.crt");
  EXPECT_EQ(outcome.Files.Chain, mWork + "LE.crt");
  EXPECT_EQ(outcome.Files.FullChain, mWork + "unattended_test-fullchain.pem");
  EXPECT_EQ(outcome.Files.PrivateKey, mWork + "unattended_test_private.pem");
  EXPECT_EQ(ReadFileText(outcome.Files.FullChain), mCA->LastIssuedChain());
  ASSERT_EQ(Violations(), "");

  // Stopped by its abort check it ends without an exception and without a certificate.
  request.OnCheckAborted = [] { return true; };
  // The abort is reported through Issued being false, on the same request and folder that have
  // just produced a certificate.
  EXPECT_FALSE(kv::RunLERequest(request).Issued);

  // Through the driver the outcome reaches the end callback.
  request.OnCheckAborted = nullptr;
  // Carries the error text and the chain's path from the worker to this thread. It is captured by
  // reference and must outlive the callback, which may set it once.
  std::promise<std::pair<std::string, std::string>> ended;
  TKVLetsEncryptHelper::GetLECertificate(
      request,
      [&](const std::exception* e, const kv::TKVLEOutcome* o) {
        // Either pointer may be null, so each is tested before use; a missing exception or
        // certificate becomes an empty text.
        ended.set_value({e ? e->what() : "", o && o->Issued ? o->Files.FullChain : ""});
      },
      false);
  auto future = ended.get_future();
  // The time-limited wait comes first because get() alone would block without end if the callback
  // never came.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const auto [error, fullChain] = future.get();
  EXPECT_EQ(error, "");
  EXPECT_EQ(fullChain, mWork + "unattended_test-fullchain.pem");
}
