/*
 * Makes random 16-byte identifiers and converts them to and from the braced text. D1 to D3 are
 * handled as numbers, not as raw memory, with the high byte or digit first throughout, so the text
 * does not depend on the machine's byte order. StringToGUID is TryStringToGUID with an exception
 * in place of false.
 */
#include "KVGuid.h"

#include <sys/random.h>

#include <cerrno>

#include "KV.Common.RTL.h"

namespace kv {

bool TGUID::IsEmpty() const noexcept {
  return *this == TGUID{};
}

TGUID CreateGUID() {
  uint8_t b[16];
  size_t got = 0;
  // getrandom may be interrupted by a signal or deliver fewer bytes than asked, so the loop goes
  // on until all 16 are there.
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError(errno);
    }
    got += static_cast<size_t>(n);
  }
  TGUID g;
  g.D1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  g.D2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  // The version replaces the top four bits: b[6] = 0xAB becomes 0x4B. The variant below replaces
  // the top two, so 0xFF becomes 0xBF and the fourth group starts with 8, 9, A or B.
  g.D3 = static_cast<uint16_t>((((b[6] & 0x0F) | 0x40) << 8) | b[7]);
  g.D4[0] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  for (int i = 1; i < 8; ++i) g.D4[i] = b[8 + i];
  return g;
}

std::string GUIDToString(const TGUID& g) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Starts as 38 dashes; the bare ++p steps pass over positions 9, 14, 19 and 24, which keep
  // theirs.
  std::string s(38, '-');
  size_t p = 0;
  auto put = [&](uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) s[p++] = kHex[(v >> (4 * i)) & 15];
  };
  s[p++] = '{';
  put(g.D1, 8);
  ++p;
  put(g.D2, 4);
  ++p;
  put(g.D3, 4);
  ++p;
  put(g.D4[0], 2);
  put(g.D4[1], 2);
  ++p;
  for (int i = 2; i < 8; ++i) put(g.D4[i], 2);
  s[p] = '}';
  return s;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hexadecimal digits at `p`; false when one is not a digit.
bool ReadHex(std::string_view text, size_t p, int digits, uint32_t& out) {
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) {
    const int h = HexValue(text[p + static_cast<size_t>(i)]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  out = v;
  return true;
}
}  // namespace

bool TryStringToGUID(std::string_view t, TGUID& guid) {
  // ReadHex does not check bounds: the exact length tested here keeps its offsets, 36 at most,
  // inside the text.
  if (t.size() != 38 || t[0] != '{' || t[9] != '-' || t[14] != '-' || t[19] != '-' ||
      t[24] != '-' || t[37] != '}')
    return false;
  TGUID g;
  uint32_t v;
  if (!ReadHex(t, 1, 8, v)) return false;
  g.D1 = v;
  if (!ReadHex(t, 10, 4, v)) return false;
  g.D2 = static_cast<uint16_t>(v);
  if (!ReadHex(t, 15, 4, v)) return false;
  g.D3 = static_cast<uint16_t>(v);
  // Where each digit pair starts; the step from 22 to 25 passes over the dash at 24.
  static constexpr size_t kD4[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(t, kD4[i], 2, v)) return false;
    g.D4[i] = static_cast<uint8_t>(v);
  }
  guid = g;
  return true;
}

TGUID StringToGUID(std::string_view text) {
  TGUID g;
  if (!TryStringToGUID(text, g))
    throw Exception("'" + std::string(text) + "' is not a valid GUID value");
  return g;
}

}  // namespace kv
