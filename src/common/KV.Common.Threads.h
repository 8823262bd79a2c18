// Locks of the foundation: a re-entrant mutual-exclusion lock, a reader/writer lock with
// re-entrant write locking, and a reference-counted read/write synchronisation object.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kv {

// Mutual exclusion; the owning thread may enter again (each enter needs its release).
class TKVCriticalSection {
 public:
  void Acquire() { FSection.lock(); }
  void Release() { FSection.unlock(); }
  void Enter() { Acquire(); }
  void Leave() { Release(); }
  bool TryEnter() { return FSection.try_lock(); }
  // BasicLockable, for std::lock_guard and friends.
  void lock() { Acquire(); }
  void unlock() { Release(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex FSection;
  [[maybe_unused]] uint8_t FDummy[68] = {};
};

// Reader/writer lock over the platform's reader/writer lock, or over a TKVCriticalSection when
// the platform offers none (then reading and writing exclude each other alike, and every
// combination may nest). Over the platform's lock, write locking nests on the owning thread
// (counted), read locking does not nest, and a thread holding one kind must not ask for the other.
// EndWrite from a thread that does not hold the write lock is ignored.
class TKVSlimReaderWriter {
 public:
  TKVSlimReaderWriter();
  ~TKVSlimReaderWriter();
  TKVSlimReaderWriter(const TKVSlimReaderWriter&) = delete;
  TKVSlimReaderWriter& operator=(const TKVSlimReaderWriter&) = delete;

  void BeginRead();
  void EndRead();
  void BeginWrite();
  void EndWrite();
  bool TryBeginRead();
  bool TryBeginWrite();

  // The thread (kernel thread id) holding the write lock, 0 when none; how often it entered.
  uint32_t WriterThreadID() const { return FThreadID.load(std::memory_order_relaxed); }
  int32_t WriteLockCount() const { return FLockCount; }
  // False when this lock runs on the fallback critical section.
  bool UsesSlimLock() const { return !FCS; }

  // Whether the platform's reader/writer lock is available; looked up once per process.
  static bool SlimLocksAvailable();
  // Tests only: pretend the platform lacks (false) or offers (true) the lock; applies to locks
  // created afterwards.
  static void OverrideSlimLocksAvailable(bool available);

 private:
  std::unique_ptr<TKVCriticalSection> FCS;  // only without the platform's lock
  pthread_rwlock_t FLock;
  std::atomic<uint32_t> FThreadID{0};
  int32_t FLockCount = 0;
};

// The class library's read/write synchronisation interface.
class IReadWriteSync {
 public:
  virtual ~IReadWriteSync() = default;
  virtual void BeginRead() = 0;
  virtual void EndRead() = 0;
  virtual bool BeginWrite() = 0;
  virtual void EndWrite() = 0;
};

// Module switch of TKVSimpleLock: while true (from the start, and nothing in the program changes
// it) the four operations do nothing; while false they are passed to the inner lock.
inline std::atomic<bool> gKVSimpleLockOff{true};

// IReadWriteSync over a TKVSlimReaderWriter that it owns; share it through std::shared_ptr.
class TKVSimpleLock : public IReadWriteSync {
 public:
  TKVSimpleLock();
  void BeginRead() override;
  void EndRead() override;
  // Always true.
  bool BeginWrite() override;
  void EndWrite() override;
  TKVSlimReaderWriter& Lock() { return *FLock; }

 private:
  std::unique_ptr<TKVSlimReaderWriter> FLock;
};

}  // namespace kv
