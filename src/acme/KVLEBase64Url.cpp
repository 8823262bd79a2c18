/*
 * Writes data as unpadded base64url, from raw bytes, from hex digits or from ordinary base64 text.
 * Hex is first turned into bytes and then takes the byte path, while base64 is only respelled,
 * never decoded, so its content is not checked. The functions keep no state.
 */
#include "KVLEBase64Url.h"

#include <algorithm>
#include <cstdint>

#include "KV.Common.Strings.h"

namespace kv {

std::string Base64UrlOfBytes(const std::string& ABytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((ABytes.size() + 2) / 3 * 4);
  // The step through uint8_t matters where char is signed: a byte such as 0xFF would otherwise
  // widen to 0xFFFFFFFF and spoil its neighbours' bits.
  const auto byte = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<uint8_t>(ABytes[k]));
  };
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < ABytes.size(); i += 3) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters, two give three, with zero bits filling the last: 0x66
  // splits into 25 and 32, so "Zg".
  if (i + 1 == ABytes.size()) {
    const uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == ABytes.size()) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string Base64UrlOfBase64(const std::string& ABase64) {
  // Line breaks go first, since one after the padding would hide the "=" from the loop below:
  // "+/8=" with a line break becomes "-_8".
  std::string s = FastStringReplace(ABase64, "\r\n", "", rfReplaceAll);
  s = FastStringReplace(s, "\r", "", rfReplaceAll);
  s = FastStringReplace(s, "\n", "", rfReplaceAll);
  while (!s.empty() && s.back() == '=') s.pop_back();
  s = FastStringReplace(s, "+", "-", rfReplaceAll);
  return FastStringReplace(s, "/", "_", rfReplaceAll);
}

std::string Base64UrlOfHex(const std::string& AHex) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  // Halving the size drops an odd last digit: "0aFf1" gives the bytes 0A FF, hence "Cv8".
  std::string bytes(AHex.size() / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((nibble(AHex[2 * i]) << 4) | nibble(AHex[2 * i + 1]));
  return Base64UrlOfBytes(bytes);
}

bool IsBase64UrlToken(const std::string& AToken) {
  // Needed because all_of is true for an empty range.
  if (AToken.empty()) return false;
  return std::all_of(AToken.begin(), AToken.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

}  // namespace kv
