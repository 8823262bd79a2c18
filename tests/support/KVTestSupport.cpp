/*
 * Turns values into text that tests can compare: an exception into its message, and raw bytes held
 * in strings into hex or base64url and back. The helpers keep no state. OpenSSL handles standard
 * base64, and the code around it swaps the two differing characters and removes or restores the
 * padding.
 */
#include "KVTestSupport.h"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>

namespace kvtest {

std::string MessageOf(const std::function<void()>& run, const std::string& ANothing) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  // Reached only when nothing was thrown; exceptions not derived from std::exception pass through.
  return ANothing;
}

std::string Hex(const std::string& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned, so bytes from 0x80 up do not become negative indexes.
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string B64UrlEncode(const std::string& bytes) {
  // Four characters for each three bytes begun, plus the zero byte EVP_EncodeBlock appends: two
  // bytes need 5.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string B64UrlDecode(const std::string& text) {
  std::string b64 = text;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  const size_t pad = (4 - b64.size() % 4) % 4;
  // One character left over holds only six bits, so no valid text has this length.
  if (pad == 3) return {};
  b64.append(pad, '=');
  std::string out(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as zero bytes: "AQI=" gives 3, cut to 2.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace kvtest
