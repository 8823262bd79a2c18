/*
 * Compares the SHA-256 and MD5 classes with published digests and with OpenSSL as an independent
 * oracle, and checks the hex conversions that the digest comparisons rely on. Most SHA-256 tests
 * run inside ForEachEngine, which switches a process-wide engine choice and puts it back
 * afterwards. Streaming use follows a fixed order of Start, any number of Add calls, then Finish,
 * and the message sizes are picked around the points where padding spills into another block.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <random>
#include <string>

#include "KV.Common.Hash.h"
#include "KV.Common.RTL.h"

using namespace kv;
using Engine = TKVSHA256Hash::TEngine;

namespace {

// The digest length comes back in `len`, 32 bytes for SHA-256 and 16 for MD5, so one helper serves
// both algorithms.
std::string OracleHex(const EVP_MD* md, const void* data, size_t size) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data, size, out, &len, md, nullptr), 1);
  return BytesToHex(out, len);
}

// Runs `body` once with each compression engine the processor offers, then restores the choice.
void ForEachEngine(const std::function<void(const char*)>& body) {
  const Engine saved = TKVSHA256Hash::ActiveEngine();
  int ran = 0;
  for (auto [engine, name] : {std::pair{Engine::Portable, "portable"},
                              std::pair{Engine::ShaExtensions, "sha-extensions"}}) {
    // SelectEngine returns false for an engine that cannot be used here; it is skipped, not
    // counted as a failure.
    if (!TKVSHA256Hash::SelectEngine(engine)) continue;
    ++ran;
    SCOPED_TRACE(name);
    body(name);
  }
  // An ASSERT that fails inside `body` returns only from `body`, so the saved engine is still
  // restored here.
  TKVSHA256Hash::SelectEngine(saved);
  // Without this check a run in which no engine could be selected would pass without testing
  // anything.
  EXPECT_GE(ran, 1);
}

// `partial` carries up to 7 extra message bits in its high end, and `bits` tells how many of them
// count. The defaults hash whole bytes only.
std::string Sha256Hex(std::string_view msg, uint8_t partial = 0, unsigned bits = 0) {
  TKVSHA256Hash::TContext ctx;
  uint8_t d[32];
  TKVSHA256Hash::Start(ctx);
  TKVSHA256Hash::Add(ctx, msg.data(), msg.size());
  TKVSHA256Hash::Finish(ctx, d, partial, bits);
  return BytesToHex(d, 32);
}

// The fixed seed and the standardised mt19937 sequence give the same bytes on every run, so a
// failure can be repeated.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

}  // namespace

TEST(SHA256, KnownDigestsOnEveryEngine) {
  // The 56-byte message is the shortest kind that needs a second block for padding, and the
  // million letters fill exactly 15625 blocks, leaving padding alone in the last one.
  const struct {
    std::string msg;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  ForEachEngine([&](const char*) {
    for (const auto& c : cases) {
      EXPECT_EQ(TKVSHA256Hash::HashAsString(c.msg), c.hex) << c.msg.size();
    }
    EXPECT_TRUE(TKVSHA256Hash().SelfTest());
  });
}

TEST(SHA256, BlockBoundariesAndLargeBufferMatchOpenSSL) {
  const auto data = RandomBytes(5 * 1024 * 1024 + 13, 1);
  ForEachEngine([&](const char*) {
    // Padding takes at least 9 bytes, one marker and an 8-byte length. So 55 bytes still fit one
    // block (55 + 9 = 64) while 56 need two, and 119 and 120 repeat that edge one block later.
    for (size_t n : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u, 1000u}) {
      EXPECT_EQ(BytesToHex(TKVSHA256Hash().CalcHash(data.data(), static_cast<int64_t>(n))),
                OracleHex(EVP_sha256(), data.data(), n))
          << n;
    }
    const std::string expected = OracleHex(EVP_sha256(), data.data(), data.size());
    EXPECT_EQ(BytesToHex(TKVSHA256Hash::Hash(data)), expected);
    // The same message added in uneven pieces, crossing block edges in every way.
    TKVSHA256Hash::TContext ctx;
    TKVSHA256Hash::Start(ctx);
    size_t pos = 0, step = 1;
    while (pos < data.size()) {
      const size_t take = std::min(step, data.size() - pos);
      TKVSHA256Hash::Add(ctx, data.data() + pos, take);
      pos += take;
      // The piece sizes run 1, 8, 57, 400, 759 and so on, staying within 1 to 1021. The added 1
      // keeps the step from becoming 0, which would stop the loop from advancing.
      step = step * 7 % 1021 + 1;
    }
    uint8_t d[32];
    TKVSHA256Hash::Finish(ctx, d);
    EXPECT_EQ(BytesToHex(d, 32), expected);
  });
}

TEST(SHA256, PartialLastByte) {
  // Digests of bit-sized messages from an independent bit-level implementation.
  const struct {
    std::string bytes;
    uint8_t partial;
    unsigned bits;
    const char* hex;
  } cases[] = {
      {"", 0x00, 1, "bd4f9e98beb68c6ead3243b1b4c7fed75fa4feaab1f84795cbd8a98676a2a375"},
      {"", 0x50, 4, "f1541deb68d134eba99f82cfd87e2ab31d33af4b6de0086a9bed15c2ec69cccb"},
      // Bits below the valid ones are ignored.
      {"", 0x5F, 4, "f1541deb68d134eba99f82cfd87e2ab31d33af4b6de0086a9bed15c2ec69cccb"},
      {"abc", 0x50, 4, "647b3f82c3d7748e916e1ac383f431a61d932e4b5a694975f8376799aa94d87f"},
      // The partial byte fills the block: the length goes into a block of its own.
      {std::string(63, 'q'), 0x80, 1,
       "d1e665272bb3b45563f80d5ca73079b720af1b66453ac6b2fbfb04bde320ef35"},
      // 56 bytes used with the partial byte: the length still fits.
      {std::string(55, 'q'), 0xAA, 7,
       "447b0649a32ce55e703bbc639ecae2e4e1ad973f4b798e633486964845b5b630"},
      {std::string(56, 'q'), 0xC0, 3,
       "318a53f5b887efec09176404c1c5bc0992bd10c5cecf3247f97c03c81c2f9be0"},
      // Without a partial byte (0 or an out-of-range count) the message ends on a whole byte.
      {"abc", 0xFF, 0, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abc", 0xFF, 8, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  ForEachEngine([&](const char*) {
    for (const auto& c : cases) {
      EXPECT_EQ(Sha256Hex(c.bytes, c.partial, c.bits), c.hex)
          << c.bytes.size() << " bytes + " << c.bits << " bits";
    }
  });
}

TEST(SHA256, FinishWipesTheContext) {
  TKVSHA256Hash::TContext ctx;
  TKVSHA256Hash::Start(ctx);
  TKVSHA256Hash::Add(ctx, "secret", 6);
  uint8_t d[32];
  TKVSHA256Hash::Finish(ctx, d);
  const auto* p = reinterpret_cast<const uint8_t*>(&ctx);
  // Counts zero bytes over the whole object, padding between members included, so a member added
  // to TContext must be wiped too. A wiped context needs Start before it is used again.
  EXPECT_EQ(std::count(p, p + sizeof ctx, 0), static_cast<long>(sizeof ctx));
}

TEST(SHA256, TextIsHashedAsItsUtf8Bytes) {
  // The literal is split because a hex escape takes every hex digit that follows; "\x9Fe" would be
  // read as one number.
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e";  // "Grüße"
  EXPECT_EQ(TKVSHA256Hash::Hash(text), TKVSHA256Hash::Hash(TBytes(text.begin(), text.end())));
  EXPECT_EQ(TKVSHA256Hash::HashAsString(text), OracleHex(EVP_sha256(), text.data(), text.size()));
  EXPECT_EQ(TKVSHA256Hash::HashAsString(TBytes{}).size(), 64u);
  EXPECT_THROW(TKVSHA256Hash().CalcHash("x", -1), Exception);
}

TEST(MD5, Rfc1321Suite) {
  const struct {
    const char* msg;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(TKVMD5Hash::HashAsString(c.msg), c.hex) << c.msg;
}

TEST(MD5, BlockBoundariesLargeBufferAndReuseMatchOpenSSL) {
  // 3 MiB is a multiple of the 64-byte block, so the extra 7 bytes leave an unfinished block at
  // the end.
  const auto data = RandomBytes(3 * 1024 * 1024 + 7, 2);
  TKVMD5Hash reused;  // one instance for every digest: each starts afresh
  for (size_t n : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{57}, size_t{63}, size_t{64},
                   size_t{65}, size_t{119}, size_t{120}, size_t{128}, size_t{4096}, data.size()}) {
    EXPECT_EQ(BytesToHex(reused.CalcHash(data.data(), static_cast<int64_t>(n))),
              OracleHex(EVP_md5(), data.data(), n))
        << n;
  }
  const std::string text = "seed{0123}host/usr/bin/x";
  EXPECT_EQ(TKVMD5Hash::Hash(text), TKVMD5Hash::Hash(TBytes(text.begin(), text.end())));
  EXPECT_EQ(TKVMD5Hash::HashAsString(TBytes{}).size(), 32u);
  EXPECT_THROW(reused.CalcHash("x", -5), Exception);
}

TEST(Hex, BytesToHex) {
  EXPECT_EQ(BytesToHex(TBytes{0x0A, 0xFF}), "0aff");
  EXPECT_EQ(BytesToHex(TBytes{}), "");
  // Every byte value is converted once. Two digits per byte put the last four bytes, from 0xFC on,
  // at position 252 * 2 = 504.
  TBytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  const std::string hex = BytesToHex(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(504), "fcfdfeff");
  EXPECT_EQ(HexToBytes(hex), all);
}

TEST(Hex, HexToBytesRules) {
  // The result has half as many bytes as the text has UTF-16 units, rounded down, and everything
  // from the first bad pair on stays zero. "12zz34" gives 6 / 2 = 3 bytes, and its valid "34" is
  // not decoded. The emoji text has 2 + 2 = 4 units and gives 2 bytes, where counting its 6 UTF-8
  // bytes would give 3.
  const struct {
    const char* text;
    TBytes bytes;
  } cases[] = {
      {"", {}},
      {"0aff", {0x0A, 0xFF}},
      {"0AFF", {0x0A, 0xFF}},
      {"0aFf", {0x0A, 0xFF}},
      {"abc", {0xAB}},  // the unpaired last character is ignored
      {"a", {}},
      {"12zz34", {0x12, 0, 0}},  // stops at the first bad pair
      {"1z3456", {0, 0, 0}},
      {"12 34", {0x12, 0}},
      {"0x12", {0, 0}},
      {"12\xC3\xA9"
       "4",
       {0x12, 0}},  // "12é4": four characters
      {"\xC3\xA9"
       "1234",
       {0, 0}},  // "é1234": five characters
      {"\xF0\x9F\x98\x80"
       "12",
       {0, 0}},  // an emoji counts as two UTF-16 units
  };
  for (const auto& c : cases) EXPECT_EQ(HexToBytes(c.text), c.bytes) << c.text;
}
