// EKVException: the foundation's exception with a details text, and its one-line guards.
#pragma once

#include <string>

#include "KV.Common.RTL.h"

namespace kv {

// Guards that raise a new exception of the class they are called on (`Self`), made with
// the message alone. A class deriving from an exception that has guards re-exposes them
// for itself with `using KVGuards<Derived>::...` (see EKVException).
template <class Self>
struct KVGuards {
  static void IfAssigned(const void* check, const std::string& msg) {
    if (check != nullptr) throw Self(msg);
  }
  static void IfFalse(bool check, const std::string& msg) {
    if (!check) throw Self(msg);
  }
  // `methodName` does not enter the message.
  static void IfNotAssigned(const void* check, const std::string& msg,
                            const std::string& /*methodName*/ = {}) {
    if (check == nullptr) throw Self(msg);
  }
  // Both bounds belong to the range.
  static void IfNotInRange(int32_t value, int32_t min, int32_t max, const std::string& msg) {
    if (value < min || value > max) throw Self(msg);
  }
  static void IfTrue(bool check, const std::string& msg) {
    if (check) throw Self(msg);
  }
};

class EKVException : public Exception, public KVGuards<EKVException> {
 public:
  using Exception::Exception;
  const std::string& Details() const noexcept { return mDetails; }

 protected:
  std::string mDetails;
};

}  // namespace kv
