/*
 * Runs each reader/writer lock on pthread's lock or on a critical section, chosen in the
 * constructor and kept for life: a set FCS takes every call, a null one leaves them to FLock. Over
 * pthread's lock, the writer's thread id and a count add the nesting that lock lacks.
 * TKVSimpleLock forwards to such a lock only while gKVSimpleLockOff is false.
 */
#include "KV.Common.Threads.h"

#include <dlfcn.h>
#include <unistd.h>

#include "KV.Common.RTL.h"

namespace kv {

namespace {

// Set once, by the first lock created (or a test's override).
std::once_flag gLookedUp;
std::atomic<bool> gSlimAvailable{false};

void LookUpSlimLocks() {
  std::call_once(gLookedUp, [] {
    // The try-function decides: a platform without it gets the fallback.
    gSlimAvailable.store(::dlsym(RTLD_DEFAULT, "pthread_rwlock_trywrlock") != nullptr &&
                         ::dlsym(RTLD_DEFAULT, "pthread_rwlock_tryrdlock") != nullptr);
  });
}

uint32_t CurrentThreadID() {
  return static_cast<uint32_t>(::gettid());
}

}  // namespace

bool TKVSlimReaderWriter::SlimLocksAvailable() {
  LookUpSlimLocks();
  return gSlimAvailable.load();
}

void TKVSlimReaderWriter::OverrideSlimLocksAvailable(bool available) {
  // The lookup is used up first; otherwise the first lock created later would run it and overwrite
  // the override.
  LookUpSlimLocks();
  gSlimAvailable.store(available);
}

TKVSlimReaderWriter::TKVSlimReaderWriter() : FLock() {
  if (!SlimLocksAvailable()) {
    FCS = std::make_unique<TKVCriticalSection>();
    return;
  }
  // Waiting writers keep new readers out, so a writer is not starved.
  pthread_rwlockattr_t attr;
  ::pthread_rwlockattr_init(&attr);
  ::pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int rc = ::pthread_rwlock_init(&FLock, &attr);
  ::pthread_rwlockattr_destroy(&attr);
  // pthread calls return their error code instead of setting errno. Throwing here skips the
  // destructor, so a lock that was never initialised is not destroyed.
  if (rc != 0) RaiseOSError(ErrnoToWinError(rc));
}

TKVSlimReaderWriter::~TKVSlimReaderWriter() {
  if (!FCS) ::pthread_rwlock_destroy(&FLock);
}

void TKVSlimReaderWriter::BeginRead() {
  if (FCS) {
    FCS->Acquire();
  } else {
    ::pthread_rwlock_rdlock(&FLock);
  }
}

void TKVSlimReaderWriter::EndRead() {
  if (FCS) {
    FCS->Release();
  } else {
    ::pthread_rwlock_unlock(&FLock);
  }
}

void TKVSlimReaderWriter::BeginWrite() {
  if (FCS) {
    FCS->Acquire();
    return;
  }
  const uint32_t self = CurrentThreadID();
  // Only this thread can have written its own id here, so the unlocked read is safe.
  if (FThreadID.load(std::memory_order_relaxed) == self) {
    ++FLockCount;
    return;
  }
  ::pthread_rwlock_wrlock(&FLock);
  // Id and count are changed only while the write lock is held, which is why the count needs no
  // atomic.
  FThreadID.store(self, std::memory_order_relaxed);
  FLockCount = 1;
}

void TKVSlimReaderWriter::EndWrite() {
  if (FCS) {
    FCS->Release();
    return;
  }
  if (FThreadID.load(std::memory_order_relaxed) != CurrentThreadID()) return;
  // After two BeginWrite calls the count is 2: the first EndWrite leaves 1 and keeps the lock, the
  // second releases it.
  if (FLockCount-- == 1) {
    // The id is cleared before the unlock; afterwards the next writer may have stored its own,
    // which a late clear would erase.
    FThreadID.store(0, std::memory_order_relaxed);
    ::pthread_rwlock_unlock(&FLock);
  }
}

bool TKVSlimReaderWriter::TryBeginRead() {
  if (FCS) return FCS->TryEnter();
  return ::pthread_rwlock_tryrdlock(&FLock) == 0;
}

bool TKVSlimReaderWriter::TryBeginWrite() {
  if (FCS) return FCS->TryEnter();
  const uint32_t self = CurrentThreadID();
  if (FThreadID.load(std::memory_order_relaxed) == self) {
    ++FLockCount;
    return true;
  }
  // A failed try returns without touching the owner's id or count.
  if (::pthread_rwlock_trywrlock(&FLock) != 0) return false;
  FThreadID.store(self, std::memory_order_relaxed);
  FLockCount = 1;
  return true;
}

TKVSimpleLock::TKVSimpleLock() : FLock(std::make_unique<TKVSlimReaderWriter>()) {}

void TKVSimpleLock::BeginRead() {
  // The switch is read afresh in each call, so it must not change between a Begin and its End, or
  // only one of them reaches the lock.
  if (!gKVSimpleLockOff.load(std::memory_order_relaxed)) FLock->BeginRead();
}

void TKVSimpleLock::EndRead() {
  if (!gKVSimpleLockOff.load(std::memory_order_relaxed)) FLock->EndRead();
}

bool TKVSimpleLock::BeginWrite() {
  if (!gKVSimpleLockOff.load(std::memory_order_relaxed)) FLock->BeginWrite();
  return true;
}

void TKVSimpleLock::EndWrite() {
  if (!gKVSimpleLockOff.load(std::memory_order_relaxed)) FLock->EndWrite();
}

}  // namespace kv
