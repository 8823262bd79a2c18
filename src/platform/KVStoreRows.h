// Inside the machine stores: what the store layer shares between its units (not for callers).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

// The largest certificate file a store reads.
inline constexpr size_t kMaxCertFile = 1u << 20;

// Forty lower-case hex digits: the name of a certificate file without ".cer".
inline bool IsHexThumbprint(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// After this process changed the folder: the next look reads it again, and the row of `thumb`
// is read again.
void ForgetFolder(const std::string& folder, const std::string& thumb);

}  // namespace kv
