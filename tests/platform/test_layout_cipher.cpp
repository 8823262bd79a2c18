/*
 * Checks the RC4 key stream, the layout cipher with its key derivation, and the conversion from
 * UTF-8 to UTF-16, mostly against fixed known answers. The cipher tests run buffers of zeros
 * through the cipher, so the output is the key stream itself and can be compared as hex. Both
 * ciphers work in place and move on through their stream with each call, so a test that needs the
 * stream from its start makes a new object.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KV.Common.RTL.h"
#include "KVLayoutCipher.h"

using namespace kv;

namespace {

// Takes two digits at a time; an odd last digit is dropped, and std::stoi throws on a pair that
// does not start with a hex digit.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Writes lower-case digits, which the expected strings have to use too.
std::string ToHex(std::span<const uint8_t> bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

}  // namespace

// RFC 6229 test vectors: key stream bytes at the given offsets, for a 40-bit and a 128-bit key.
// The offsets 4080 and 4096 sit on both sides of the cipher's 4096-byte block boundary.
TEST(TKVRC4, Rfc6229KeyStream) {
  struct Vector {
    const char* key;
    size_t offset;
    const char* stream;
  } vectors[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
      {"0102030405", 1520, "3294f744d8f9790507e70f62e5bbceea"},
      {"0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
      {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
      {"0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
      {"0102030405060708090a0b0c0d0e0f10", 2048, "8a44126411eaa78bd51e8d87a8879bf5"},
      {"0102030405060708090a0b0c0d0e0f10", 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
      {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
  };
  for (const auto& v : vectors) {
    TKVRC4 rc4(FromHex(v.key));
    // The buffer covers all bytes up to the offset plus the 16 compared: for offset 4080 that is
    // 4096 bytes, of which the last 16 are checked.
    std::vector<uint8_t> zeros(v.offset + 16, 0);
    rc4.Apply(zeros);
    EXPECT_EQ(ToHex(std::span(zeros).subspan(v.offset)), v.stream) << v.key << " @" << v.offset;
  }
}

TEST(TKVRC4, RefusesEmptyAndOversizedKeys) {
  EXPECT_THROW(TKVRC4(std::span<const uint8_t>{}), Exception);
  std::vector<uint8_t> big(257, 1);
  EXPECT_THROW(TKVRC4{big}, Exception);
  // The limit itself: 256 bytes is the longest key accepted, and one more is refused.
  std::vector<uint8_t> max(256, 1);
  EXPECT_NO_THROW(TKVRC4{max});
}

// The key is SHA-1 over UTF-16LE (not UTF-16BE, not UTF-8, no terminator), cut to 16 bytes.
TEST(TKVLayoutCipher, DeriveKeyHashesUtf16LittleEndian) {
  // The last phrase mixes characters of different UTF-8 lengths; its final one needs a surrogate
  // pair, so four characters make five UTF-16 units, or 10 bytes to hash.
  struct Case {
    std::u16string passPhrase;
    const char* key;
  } cases[] = {
      {u"", "da39a3ee5e6b4b0d3255bfef95601890"},
      {u"abc", "9f04f41a848514162050e3d68c1a7abb"},
      {u"Kv7#LayoutPass-2026!", "eb97c873b583c3dc5bd0a98dd3e18975"},
      {u"p\u00e9\u20ac\U0001F600", "4af3d102a2a514c5088e498a0fb50da4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(TKVLayoutCipher::DeriveKey(c.passPhrase)), c.key);
  }
}

// Known answer for the whole cipher (key from "abc"), and one continuous key stream whatever
// the chunking of the calls: block boundaries never restart the stream.
TEST(TKVLayoutCipher, OneContinuousKeyStreamAcrossBlocks) {
  const std::vector<uint8_t> plain(8200, 0);
  std::vector<uint8_t> whole = plain;
  TKVLayoutCipher(u"abc").Decipher(whole);
  EXPECT_EQ(ToHex(std::span(whole).subspan(0, 16)), "26e62e86b9691dbf72bf471656ca0ff9");
  // Bytes 4088 to 4103 lie across the first block boundary at 4096; the next check does the same
  // at 8192, up to the end of the buffer.
  EXPECT_EQ(ToHex(std::span(whole).subspan(4088, 16)), "f5113653fdded447b1454f40dfd7df4c");
  EXPECT_EQ(ToHex(std::span(whole).subspan(8184, 16)), "d6501ea5b569bdc21a0ced3f95b80c72");

  // Splits after the first byte, just before, on and just after the boundary, and well inside the
  // second block.
  for (size_t split : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{5000}}) {
    std::vector<uint8_t> pieces = plain;
    // One object handles both pieces, so the second call must go on where the first stopped.
    TKVLayoutCipher cipher(u"abc");
    cipher.Decipher(std::span(pieces).subspan(0, split));
    cipher.Decipher(std::span(pieces).subspan(split));
    EXPECT_EQ(pieces, whole) << "split at " << split;
  }

  // Deciphering what was enciphered gives the plain text back.
  std::vector<uint8_t> text(10000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<uint8_t> round = text;
  TKVLayoutCipher(u"pass").Decipher(round);
  EXPECT_NE(round, text);
  // A new object restarts the key stream; using the first one again would continue it and not
  // restore the text.
  TKVLayoutCipher(u"pass").Decipher(round);
  EXPECT_EQ(round, text);
}

TEST(Utf8ToUtf16, ConvertsAndRefusesMalformedText) {
  EXPECT_EQ(Utf8ToUtf16(""), u"");
  EXPECT_EQ(Utf8ToUtf16("abc"), u"abc");
  EXPECT_EQ(Utf8ToUtf16("p\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"p\u00e9\u20ac\U0001F600");
  // In order: a stray continuation byte, two sequences cut short, an overlong form of the slash,
  // an encoded surrogate, and a lead byte that UTF-8 does not allow.
  for (const char* bad : {"\x80", "\xC3", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF8\x88"}) {
    EXPECT_THROW(Utf8ToUtf16(bad), Exception) << bad;
  }
}
