/*
 * Tests the nesting, exclusion and switching rules of the locks by probing them from a second
 * thread. A probe uses a try call, so a held lock gives false instead of hanging the test. The
 * reader-writer rules run over both the platform's lock and the fallback, chosen by a static
 * override while the lock is built. The simple lock depends on a global switch, which the last
 * test turns on and then restores.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <thread>

#include "KV.Common.Threads.h"

using namespace kv;

namespace {

// Runs `fn` on another thread and returns its result.
template <class Fn>
auto OnOtherThread(Fn fn) {
  // The result is made before the thread runs, so its type needs a default value and cannot be
  // void. The join guarantees that the write is finished and visible before the return.
  decltype(fn()) result{};
  std::thread t([&] { result = fn(); });
  t.join();
  return result;
}

// While it lives, new locks are made over the platform's lock (true) or the fallback (false).
class SlimAvailability {
 public:
  // The current setting is read before it is overridden, so the destructor can put it back and
  // such objects may nest.
  explicit SlimAvailability(bool slim) : saved_(TKVSlimReaderWriter::SlimLocksAvailable()) {
    TKVSlimReaderWriter::OverrideSlimLocksAvailable(slim);
  }
  ~SlimAvailability() { TKVSlimReaderWriter::OverrideSlimLocksAvailable(saved_); }

 private:
  bool saved_;
};

// The same rules over the platform's lock and over the fallback.
class SlimReaderWriterTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The override lasts only for this function, which is enough because the lock is built inside
    // it.
    SlimAvailability slim(GetParam());
    lock_ = std::make_unique<TKVSlimReaderWriter>();
    ASSERT_EQ(lock_->UsesSlimLock(), GetParam());
  }
  std::unique_ptr<TKVSlimReaderWriter> lock_;
};

}  // namespace

TEST(KVCriticalSection, NestsOnTheOwnerAndExcludesOthers) {
  TKVCriticalSection cs;
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());
  EXPECT_FALSE(OnOtherThread([&] { return cs.TryEnter(); }));
  // Enter and TryEnter made two levels, so the first Leave still keeps other threads out and the
  // second lets them in.
  cs.Leave();
  EXPECT_FALSE(OnOtherThread([&] { return cs.TryEnter(); }));
  cs.Leave();
  EXPECT_TRUE(OnOtherThread([&] {
    const bool got = cs.TryEnter();
    if (got) cs.Leave();
    return got;
  }));
}

TEST(KVSlimReaderWriter, UsesThePlatformLockHere) {
  EXPECT_TRUE(TKVSlimReaderWriter::SlimLocksAvailable());
}

TEST_P(SlimReaderWriterTest, NestedWriteIsReleasedByTheOutermostEndWrite) {
  auto& l = *lock_;
  // The probe has to run on another thread, because the writing thread may count as owner. A lock
  // it gets is released at once, so the probe can be repeated.
  auto othersCanRead = [&] {
    return OnOtherThread([&] {
      const bool got = l.TryBeginRead();
      if (got) l.EndRead();
      return got;
    });
  };
  l.BeginWrite();
  l.BeginWrite();
  EXPECT_TRUE(l.TryBeginWrite());  // the owner counts one more level
  if (l.UsesSlimLock()) {
    EXPECT_EQ(l.WriterThreadID(), static_cast<uint32_t>(::gettid()));
    // Two BeginWrite calls and one successful TryBeginWrite make three levels, matched by the
    // three EndWrite calls below.
    EXPECT_EQ(l.WriteLockCount(), 3);
  }
  EXPECT_FALSE(OnOtherThread([&] { return l.TryBeginWrite(); }));
  l.EndWrite();
  l.EndWrite();
  EXPECT_FALSE(othersCanRead());
  l.EndWrite();
  EXPECT_EQ(l.WriterThreadID(), 0u);
  EXPECT_TRUE(othersCanRead());
}

TEST_P(SlimReaderWriterTest, WriterWaitsForEveryReader) {
  auto& l = *lock_;
  // The starting values are ones the final checks reject, so a thread that never stored its result
  // would fail the test.
  std::atomic<int> readers{0}, readersSeenByWriter{-1};
  std::atomic<bool> secondReaderGotIn{false}, writerTryWhileRead{true};
  // The latches fix the order: r2 tries while r1 reads, the writer tries after both, and the
  // readers leave only once that try is over. Without them the try could find the lock free.
  std::latch firstIn(1), secondTried(1), writerTried(1), release(1);

  std::thread r1([&] {
    l.BeginRead();
    ++readers;
    firstIn.count_down();
    release.wait();
    // The count drops before the lock is released. The other way round, the writer could get in
    // and still see a reader counted.
    --readers;
    l.EndRead();
  });
  std::thread r2([&] {
    firstIn.wait();
    const bool got = l.TryBeginRead();
    secondReaderGotIn = got;
    if (got) ++readers;
    secondTried.count_down();
    release.wait();
    if (got) {
      --readers;
      l.EndRead();
    }
  });
  secondTried.wait();
  std::thread w([&] {
    writerTryWhileRead = l.TryBeginWrite();
    if (writerTryWhileRead) l.EndWrite();
    writerTried.count_down();
    l.BeginWrite();  // blocks until every reader has left
    readersSeenByWriter = readers.load();
    l.EndWrite();
  });
  writerTried.wait();
  EXPECT_FALSE(writerTryWhileRead.load());
  release.count_down();
  r1.join();
  r2.join();
  w.join();
  // Over the platform's lock two readers share it; the fallback lets one in at a time.
  EXPECT_EQ(secondReaderGotIn.load(), l.UsesSlimLock());
  EXPECT_EQ(readersSeenByWriter.load(), 0);
}

TEST(KVSlimReaderWriter, EndWriteFromAnotherThreadIsIgnored) {
  SlimAvailability slim(true);
  TKVSlimReaderWriter l;
  l.BeginWrite();
  OnOtherThread([&] {
    l.EndWrite();
    // The helper needs a value to return, so the call to EndWrite is followed by a dummy result.
    return 0;
  });
  EXPECT_EQ(l.WriteLockCount(), 1);
  EXPECT_FALSE(OnOtherThread([&] { return l.TryBeginWrite(); }));
  l.EndWrite();
  EXPECT_TRUE(OnOtherThread([&] {
    const bool got = l.TryBeginWrite();
    if (got) l.EndWrite();
    return got;
  }));
}

TEST(KVSlimReaderWriter, FallbackNestsEveryCombination) {
  SlimAvailability slim(false);
  TKVSlimReaderWriter l;
  ASSERT_FALSE(l.UsesSlimLock());
  // Read, write, read and write are stacked on one thread, then undone in reverse order. Another
  // thread gets in only after all four are released.
  l.BeginRead();
  l.BeginWrite();
  EXPECT_TRUE(l.TryBeginRead());
  EXPECT_TRUE(l.TryBeginWrite());
  EXPECT_FALSE(OnOtherThread([&] { return l.TryBeginRead(); }));
  l.EndWrite();
  l.EndRead();
  l.EndWrite();
  l.EndRead();
  EXPECT_TRUE(OnOtherThread([&] {
    const bool got = l.TryBeginRead();
    if (got) l.EndRead();
    return got;
  }));
}

// Each rule runs twice, and the suffix in the test name tells which kind of lock failed.
INSTANTIATE_TEST_SUITE_P(PlatformAndFallback, SlimReaderWriterTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Platform" : "Fallback"; });

TEST(KVSimpleLock, SwitchedOffItNeitherLocksNorBlocks) {
  ASSERT_TRUE(gKVSimpleLockOff.load());
  // Two pointers share one object: the interface makes the calls, while the class gives access to
  // the inner lock to show it stayed free.
  auto lock = std::make_shared<TKVSimpleLock>();
  std::shared_ptr<IReadWriteSync> sync = lock;
  EXPECT_TRUE(sync->BeginWrite());
  // Another thread is let in at once, and the inner lock was never taken.
  EXPECT_TRUE(OnOtherThread([&] {
    const bool r = sync->BeginWrite();
    sync->EndWrite();
    return r;
  }));
  EXPECT_EQ(lock->Lock().WriterThreadID(), 0u);
  EXPECT_TRUE(OnOtherThread([&] {
    const bool got = lock->Lock().TryBeginWrite();
    if (got) lock->Lock().EndWrite();
    return got;
  }));
  sync->EndWrite();
}

TEST(KVSimpleLock, SwitchedOnItPassesEveryOperationOn) {
  // The switch is global. The inner block ends the lock's life before it is turned off again, so
  // each begin and its end see the same setting.
  gKVSimpleLockOff = false;
  {
    TKVSimpleLock lock;
    EXPECT_TRUE(lock.BeginWrite());
    EXPECT_EQ(lock.Lock().WriterThreadID(), static_cast<uint32_t>(::gettid()));
    lock.EndWrite();
    EXPECT_EQ(lock.Lock().WriterThreadID(), 0u);
    lock.BeginRead();
    // A read begun through the wrapper must keep a writer off the inner lock, which proves that
    // the call was passed on.
    EXPECT_FALSE(OnOtherThread([&] { return lock.Lock().TryBeginWrite(); }));
    lock.EndRead();
    EXPECT_TRUE(OnOtherThread([&] {
      const bool got = lock.Lock().TryBeginWrite();
      if (got) lock.Lock().EndWrite();
      return got;
    }));
  }
  gKVSimpleLockOff = true;
}
