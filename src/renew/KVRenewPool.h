// Renewals side by side: a few at a time, each on a thread of its own, with one serial section
// that the parts touching shared state (the store, the bindings, the live files, the web
// servers, the output) run in, one renewal at a time. A renewal leaves the section only while
// it waits for its CA.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

namespace kv {

// The renewals a run does side by side unless told otherwise.
inline constexpr int kDefaultParallelRenewals = 4;
inline constexpr int kMaxParallelRenewals = 32;

class TKVSerialSection {
 public:
  // Holds the section for the calling thread while the object lives.
  class TInside {
   public:
    explicit TInside(TKVSerialSection& ASection);
    ~TInside();
    TInside(const TInside&) = delete;
    TInside& operator=(const TInside&) = delete;

   private:
    std::unique_lock<std::mutex> FLock;
    std::unique_lock<std::mutex>* FOuter;
  };
  // Leaves the section the calling thread holds (if any) while the object lives: for the wait
  // on the CA. Does nothing on a thread that holds none.
  class TOutside {
   public:
    TOutside();
    ~TOutside();
    TOutside(const TOutside&) = delete;
    TOutside& operator=(const TOutside&) = delete;

   private:
    std::unique_lock<std::mutex>* FLock;
  };

 private:
  std::mutex FMutex;
};

// Runs AWork(0) ... AWork(ACount - 1), at most AParallel at a time (each index once, roughly in
// order), and returns when all have ended. AWork must not raise. With AParallel <= 1 (or one
// item) everything runs on the calling thread. AStop is asked before each item starts.
void RunSideBySide(size_t ACount, int AParallel, const std::function<void(size_t)>& AWork,
                   const std::function<bool()>& AStop);

}  // namespace kv
