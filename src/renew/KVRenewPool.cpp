/*
 * Lets a thread give up a mutex from deep inside a call chain: a thread-local pointer records the
 * lock it holds, so TOutside can release and retake it without being handed the section.
 * RunSideBySide supplies the threads, which draw indexes from one shared counter.
 */
#include "KVRenewPool.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "KV.OpenSSL.h"

namespace kv {

namespace {

thread_local std::unique_lock<std::mutex>* tHeld = nullptr;

}  // namespace

TKVSerialSection::TInside::TInside(TKVSerialSection& ASection)
    : FLock(ASection.FMutex), FOuter(tHeld) {
  tHeld = &FLock;
}

TKVSerialSection::TInside::~TInside() {
  tHeld = FOuter;
}

TKVSerialSection::TOutside::TOutside() : FLock(tHeld) {
  // FLock stays set only if this object did the unlocking, so a nested TOutside leaves relocking
  // to the outer one.
  if (FLock != nullptr && FLock->owns_lock())
    FLock->unlock();
  else
    FLock = nullptr;
}

TKVSerialSection::TOutside::~TOutside() {
  if (FLock != nullptr) FLock->lock();
}

void RunSideBySide(size_t ACount, int AParallel, const std::function<void(size_t)>& AWork,
                   const std::function<bool()>& AStop) {
  const size_t threads = std::min<size_t>(ACount, static_cast<size_t>(std::max(1, AParallel)));
  if (threads <= 1) {
    for (size_t i = 0; i < ACount && !(AStop && AStop()); ++i) AWork(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (;;) {
        if (AStop && AStop()) break;
        // The atomic increment gives each index to one thread.
        const size_t i = next.fetch_add(1);
        if (i >= ACount) break;
        AWork(i);
      }
      // What the crypto library keeps for this thread goes with it.
      ReleaseOpenSSLThreadState();
    });
  }
  for (std::thread& t : pool) t.join();
}

}  // namespace kv
