/*
 * Derives an RC4 key from a pass phrase and XORs its key stream over data in place; a separate
 * function converts UTF-8 to UTF-16. The pass phrase goes through DeriveKey into FStream, whose
 * permutation and two indices carry over between calls. Data must therefore arrive in its original
 * order, and restarting at the first byte needs a new object.
 */
#include "KVLayoutCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "KV.Common.RTL.h"

namespace kv {

TKVRC4::TKVRC4(std::span<const uint8_t> key) {
  if (key.empty() || key.size() > 256) throw Exception("RC4 key must hold 1 to 256 bytes");
  for (size_t i = 0; i < 256; ++i) FState[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  // The key repeats until all 256 entries are mixed: with 16 bytes, i = 17 uses key[1]. The casts
  // wrap j modulo 256.
  for (size_t i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + FState[i] + key[i % key.size()]);
    std::swap(FState[i], FState[j]);
  }
}

TKVRC4::~TKVRC4() {
  OPENSSL_cleanse(FState.data(), FState.size());
}

void TKVRC4::Apply(std::span<uint8_t> data) noexcept {
  uint8_t i = FI, j = FJ;
  for (uint8_t& b : data) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + FState[i]);
    std::swap(FState[i], FState[j]);
    b ^= FState[static_cast<uint8_t>(FState[i] + FState[j])];
  }
  FI = i;
  FJ = j;
}

std::array<uint8_t, TKVLayoutCipher::kKeySize> TKVLayoutCipher::DeriveKey(
    std::u16string_view passPhrase) {
  std::vector<uint8_t> bytes;
  bytes.reserve(passPhrase.size() * 2);
  for (char16_t c : passPhrase) {
    // Low byte first whatever the host's byte order: U+20AC gives AC 20.
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  const int ok = EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha1(), nullptr);
  // Wiped before the result is checked, so the throw below cannot skip it.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (ok != 1 || len < kKeySize) throw Exception("SHA-1 of the layout pass phrase failed");
  std::array<uint8_t, kKeySize> key{};
  std::copy_n(digest.begin(), kKeySize, key.begin());
  OPENSSL_cleanse(digest.data(), digest.size());
  return key;
}

namespace {
// The temporary lives until FStream is constructed, so the span given to TKVRC4 stays valid; the
// key is wiped right after.
struct TKeyHolder {
  std::array<uint8_t, TKVLayoutCipher::kKeySize> key;
  ~TKeyHolder() { OPENSSL_cleanse(key.data(), key.size()); }
};
}  // namespace

TKVLayoutCipher::TKVLayoutCipher(std::u16string_view passPhrase)
    : FStream(TKeyHolder{DeriveKey(passPhrase)}.key) {}

void TKVLayoutCipher::Decipher(std::span<uint8_t> data) noexcept {
  for (size_t pos = 0; pos < data.size(); pos += kBlockSize) {
    FStream.Apply(data.subspan(pos, std::min(kBlockSize, data.size() - pos)));
  }
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t i = 0;
  auto bad = [] { throw Exception("Malformed UTF-8 text"); };
  while (i < utf8.size()) {
    const auto b0 = static_cast<uint8_t>(utf8[i]);
    uint32_t cp = 0;
    size_t n = 0;
    if (b0 < 0x80) {
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      n = 1;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      n = 2;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07;
      n = 3;
    } else {
      bad();
    }
    // i + n is the index of the last byte needed: a three-byte sequence at 5 in a 7-byte text is
    // cut off.
    if (n > 0 && i + n >= utf8.size()) bad();
    for (size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<uint8_t>(utf8[i + k]);
      if ((b & 0xC0) != 0x80) bad();
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin refuses overlong forms: C0 80 decodes to 0, below the two-byte minimum of 0x80.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) bad();
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n + 1;
  }
  return out;
}

}  // namespace kv
