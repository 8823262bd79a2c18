// The waits between two looks at an authorization or an order: CAs often validate and issue
// within milliseconds, so the first look comes soon and later ones back off to the poll
// interval.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kv {

// The first look after a challenge was answered comes after about a second.
inline constexpr int32_t kFirstPollMs = 1000;

class TKVPollBackoff {
 public:
  // Waits of AFirstMs, then twice as long each time, never more than AMaxMs (nor less than 1).
  TKVPollBackoff(int32_t AFirstMs, int32_t AMaxMs)
      : FMax(std::max<int32_t>(1, AMaxMs)), FNext(std::clamp<int32_t>(AFirstMs, 1, FMax)) {}
  // The wait before the next look.
  int32_t Next() {
    const int32_t wait = FNext;
    FNext = FNext >= FMax / 2 ? FMax : FNext * 2;
    return wait;
  }

 private:
  int32_t FMax;
  int32_t FNext;
};

}  // namespace kv
