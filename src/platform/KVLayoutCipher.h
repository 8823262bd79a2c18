// Deciphering of the window's layout resource: a SHA-1 derived 128-bit RC4 key and one
// continuous RC4 key stream over the whole resource, processed in blocks of 4096 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kv {

// RC4 key stream. Successive Apply calls continue the same stream.
class TKVRC4 {
 public:
  // `key` holds 1 to 256 bytes; raises Exception otherwise.
  explicit TKVRC4(std::span<const uint8_t> key);
  ~TKVRC4();
  TKVRC4(const TKVRC4&) = delete;
  TKVRC4& operator=(const TKVRC4&) = delete;

  // XORs `data` in place with the next data.size() bytes of the key stream.
  void Apply(std::span<uint8_t> data) noexcept;

 private:
  std::array<uint8_t, 256> FState{};
  uint8_t FI = 0;
  uint8_t FJ = 0;
};

// The layout cipher: key = first 16 bytes of SHA-1 over the pass phrase's UTF-16LE bytes (two
// bytes a character, no terminator); RC4 is its own inverse, so Decipher also enciphers.
class TKVLayoutCipher {
 public:
  static constexpr size_t kBlockSize = 4096;
  static constexpr size_t kKeySize = 16;

  // Raises Exception when SHA-1 is not available.
  explicit TKVLayoutCipher(std::u16string_view passPhrase);

  // The derived 128-bit key.
  static std::array<uint8_t, kKeySize> DeriveKey(std::u16string_view passPhrase);

  // Deciphers `data` in place, block after block; a later call continues the key stream.
  void Decipher(std::span<uint8_t> data) noexcept;

 private:
  TKVRC4 FStream;
};

// UTF-16 form of a UTF-8 text (the build's settings are UTF-8). Raises Exception on
// malformed UTF-8.
std::u16string Utf8ToUtf16(std::string_view utf8);

}  // namespace kv
