// HexToBytes over any text: the size follows the text's UTF-16 length, the bytes spell the
// leading hex digits, and every byte after the first pair that is not hex stays 0.
#include <cctype>

#include "FuzzSupport.h"
#include "KV.Common.Hash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kvfuzz::AsText(data, size);
  const kv::TBytes bytes = kv::HexToBytes(text);
  // At most two UTF-16 units a byte (a malformed lead byte of four counts as a pair).
  FUZZ_CHECK(bytes.size() <= text.size());

  // The leading run of hex digits, as pairs.
  size_t digits = 0;
  while (digits < text.size() && std::isxdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  const size_t pairs = std::min(digits / 2, bytes.size());
  std::string lower(text.substr(0, 2 * pairs));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  FUZZ_CHECK(kv::BytesToHex(bytes.data(), pairs) == lower);
  for (size_t i = pairs; i < bytes.size(); ++i) FUZZ_CHECK(bytes[i] == 0);

  // Plain ASCII text: one UTF-16 unit per byte.
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) FUZZ_CHECK(bytes.size() == text.size() / 2);
  return 0;
}
