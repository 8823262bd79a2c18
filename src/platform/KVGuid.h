// Globally unique identifiers: the 16-byte record, its braced text form, and new random ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};

  bool IsEmpty() const noexcept;
  friend bool operator==(const TGUID&, const TGUID&) = default;
};

// A new random identifier (version 4, variant 1) from the system's random source.
// Raises EOSError when the system cannot deliver random bytes.
TGUID CreateGUID();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": 38 characters, upper-case hexadecimal digits.
std::string GUIDToString(const TGUID& guid);

// Reads the 38-character braced form (digits of either case). False, leaving `guid` as it was,
// for any other text.
bool TryStringToGUID(std::string_view text, TGUID& guid);

// As TryStringToGUID; raises Exception "'<text>' is not a valid GUID value" for bad text.
TGUID StringToGUID(std::string_view text);

}  // namespace kv
