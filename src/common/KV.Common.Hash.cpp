/*
 * Converts between bytes and hexadecimal text and computes SHA-256 and MD5 digests. SHA-256 runs
 * as Start, then Add as often as needed, then Finish, over a context that holds the state, the bit
 * count and the unfinished block; CalcHash wraps the three for data held in one piece. The block
 * work goes through a function pointer shared by the whole process, chosen on first use from what
 * the processor offers and changeable with SelectEngine. MD5 is one-shot and keeps its state and
 * last block in the object.
 */
#include "KV.Common.Hash.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "KV.Common.RTL.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Only says that the accelerated code is compiled in. Whether it runs is decided at run time from
// the processor's feature bits.
#define KV_HAVE_X86_SHA 1
#else
#define KV_HAVE_X86_SHA 0
#endif

namespace kv {

// ---------------------------------------------------------------------------------------------
// Hexadecimal text

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Value of a hexadecimal digit, or -1.
constexpr int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Number of UTF-16 code units of a UTF-8 text: one per sequence, two for a 4-byte one.
size_t Utf16Length(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    // Continuation bytes have the form 10xxxxxx and are not counted. The two bytes C3 A9 count 1;
    // a four-byte sequence starting with F0 counts 2.
    if ((c & 0xC0) != 0x80) ++n;  // lead bytes and ASCII
    if (c >= 0xF0) ++n;           // outside the basic plane: a surrogate pair
  }
  return n;
}

// Guards the conversion to unsigned: -1 would otherwise become a length of nearly 2^64 bytes.
uint64_t CheckedSize(int64_t size) {
  if (size < 0) throw Exception("The size of the data to hash is negative");
  return static_cast<uint64_t>(size);
}

inline uint32_t LoadBE32(const uint8_t* p) {
  uint32_t v;
  // Copying instead of casting the pointer allows any alignment; callers pass addresses in the
  // middle of user data.
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

inline void StoreBE32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline uint32_t LoadLE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void StoreLE32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// Zero fill that the compiler may not drop.
void Wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

}  // namespace

// Two lower-case digits per byte, high half first: 0x4F gives "4f". No bytes give empty text.
std::string BytesToHex(const uint8_t* data, size_t size) {
  std::string text(size * 2, '\0');
  char* out = text.data();
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0x0F];
  }
  return text;
}

std::string BytesToHex(const TBytes& bytes) {
  return BytesToHex(bytes.data(), bytes.size());
}

// Does not report bad input. Conversion stops at the first pair with a non-digit and the remaining
// bytes stay zero: "4fzz01" gives 4f 00 00. An odd last digit is dropped, so "abc" gives the
// single byte ab.
TBytes HexToBytes(std::string_view text) {
  // The result is sized by the text's UTF-16 length. Every byte of a non-ASCII character is a
  // non-digit, so up to the first such character bytes and UTF-16 units line up one to one, and
  // conversion stops there.
  TBytes bytes(Utf16Length(text) / 2, 0);
  for (size_t i = 0; i < bytes.size() && 2 * i + 1 < text.size(); ++i) {
    const int hi = HexValue(static_cast<unsigned char>(text[2 * i]));
    const int lo = HexValue(static_cast<unsigned char>(text[2 * i + 1]));
    if (hi < 0 || lo < 0) break;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// SHA-256

namespace {

// The alignment is required, not just faster: the accelerated code reads this table with
// _mm_load_si128, which faults on an address that is not a multiple of 16.
alignas(64) constexpr uint32_t kSHA256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t kSHA256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

using CompressFn = void (*)(uint32_t* state, const uint8_t* blocks, size_t count);

// Works on any processor. Both compress functions take the state as the eight words a to h in
// plain order and leave it so, which makes them interchangeable between calls.
void SHA256CompressPortable(uint32_t* state, const uint8_t* p, size_t count) {
  // Holds only the last 16 schedule words, as a ring indexed modulo 16, instead of all 64.
  uint32_t w[16];
  for (; count > 0; --count, p += 64) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
// Two Boolean functions are written in shorter equal forms: g ^ (e & (f ^ g)) picks f where e has
// a 1 bit and g elsewhere, and (a & b) | (c & (a | b)) is the majority of the three bits. The
// macro reads and changes the local variables a to h.
#define KV_SHA_ROUND(i, wi)                                                                  \
  do {                                                                                       \
    const uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) +        \
                        (g ^ (e & (f ^ g))) + kSHA256K[i] + (wi);                            \
    const uint32_t t2 =                                                                      \
        (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) | (c & (a | b))); \
    h = g;                                                                                   \
    g = f;                                                                                   \
    f = e;                                                                                   \
    e = d + t1;                                                                              \
    d = c;                                                                                   \
    c = b;                                                                                   \
    b = a;                                                                                   \
    a = t1 + t2;                                                                             \
  } while (0)
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      // Message words are big-endian in SHA-256, whatever the host's order.
      w[i] = LoadBE32(p + 4 * i);
      KV_SHA_ROUND(i, w[i]);
    }
#pragma GCC unroll 48
    for (int i = 16; i < 64; ++i) {
      const uint32_t w15 = w[(i - 15) & 15], w2 = w[(i - 2) & 15];
      const uint32_t s0 = std::rotr(w15, 7) ^ std::rotr(w15, 18) ^ (w15 >> 3);
      const uint32_t s1 = std::rotr(w2, 17) ^ std::rotr(w2, 19) ^ (w2 >> 10);
      // The slot still holds the word from 16 rounds ago, so += supplies that term. For i = 16,
      // slot 0 holds word 0 and the code adds words 1 (through s0), 9, and 14 (through s1).
      w[i & 15] += s0 + w[(i - 7) & 15] + s1;
      KV_SHA_ROUND(i, w[i & 15]);
    }
#undef KV_SHA_ROUND
    // Adding the state from before the block completes it; the sums wrap modulo 2^32 as the
    // algorithm requires.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if KV_HAVE_X86_SHA

// The x86 SHA extensions keep the state as the two vectors ABEF and CDGH.
__attribute__((target("sha,sse4.1,ssse3"))) void SHA256CompressShaExt(uint32_t* state,
                                                                      const uint8_t* p,
                                                                      size_t count) {
  // Shuffle mask that reverses the bytes inside each 32-bit word, the vector counterpart of
  // LoadBE32.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The round instructions need the words in a different arrangement from state[0..7]. They are
  // rearranged once here and put back once after the loop, so the cost does not grow with the
  // number of blocks.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));         // ABCD
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));  // EFGH
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                                             // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);                                       // HGFE
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                               // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                    // CDGH

  for (; count > 0; --count, p += 64) {
    const __m128i abefSaved = state0;
    const __m128i cdghSaved = state1;
    __m128i w[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      __m128i& cur = w[g & 3];
      // The first four groups come straight from the 64-byte block. The later twelve are computed
      // in a ring of four vectors, where w[g & 3] still holds the group from 16 words earlier.
      if (g < 4) {
        cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)),
                               byteSwap);
      } else {
        // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four words at a time.
        __m128i t = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
        // Shifting the two previous groups by one word yields W[t-7] to W[t-4]. The msg2 step that
        // follows must come last, because its upper two words depend on the lower two it has just
        // produced.
        t = _mm_add_epi32(t, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
        cur = _mm_sha256msg2_epu32(t, w[(g + 3) & 3]);
      }
      __m128i msg =
          _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(kSHA256K + 4 * g)));
      // One instruction does two rounds and uses only the low two words of msg. The shuffle then
      // moves the upper two down for the second call. The vectors swap roles at each call, so
      // after both calls, four rounds, each name again holds its own half.
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
    }
    state0 = _mm_add_epi32(state0, abefSaved);
    state1 = _mm_add_epi32(state1, cdghSaved);
  }

  // Undoes the arrangement made before the loop, so the state returns to the order the portable
  // code uses.
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

// Tests the same three features that the target attribute of SHA256CompressShaExt names; running
// it without any of them would end in an illegal instruction. A processor that lacks one of the
// queried leaves counts as having no support.
bool CpuHasShaExtensions() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & bit_SHA) != 0;
}

#else

bool CpuHasShaExtensions() {
  return false;
}

#endif

CompressFn CompressFor(TKVSHA256Hash::TEngine engine) {
#if KV_HAVE_X86_SHA
  if (engine == TKVSHA256Hash::TEngine::ShaExtensions) return SHA256CompressShaExt;
#endif
  (void)engine;
  return SHA256CompressPortable;
}

// The two atomics are separate: `fn` is what hashing uses, `engine` is what ActiveEngine reports.
// `shaAvailable` is set once in the constructor and only read afterwards.
struct EngineChoice {
  std::atomic<CompressFn> fn;
  std::atomic<TKVSHA256Hash::TEngine> engine;
  bool shaAvailable;
  EngineChoice() : shaAvailable(CpuHasShaExtensions()) {
    const auto e =
        shaAvailable ? TKVSHA256Hash::TEngine::ShaExtensions : TKVSHA256Hash::TEngine::Portable;
    engine.store(e);
    fn.store(CompressFor(e));
  }
};

EngineChoice& Engine() {
  // Built on first use and thread-safe by the language, so hashing also works from static
  // initializers of other modules.
  static EngineChoice choice;
  return choice;
}

}  // namespace

bool TKVSHA256Hash::EngineAvailable(TEngine engine) {
  return engine == TEngine::Portable || Engine().shaAvailable;
}

TKVSHA256Hash::TEngine TKVSHA256Hash::ActiveEngine() {
  return Engine().engine.load();
}

bool TKVSHA256Hash::SelectEngine(TEngine engine) {
  // Refusing here keeps the accelerated function from ever being stored on a processor that cannot
  // execute it; the current choice then stays.
  if (!EngineAvailable(engine)) return false;
  // Takes effect for the whole process at the next Add or Finish, even in the middle of a message,
  // which works because the state has the same layout in both engines.
  Engine().fn.store(CompressFor(engine));
  Engine().engine.store(engine);
  return true;
}

void TKVSHA256Hash::Start(TContext& ctx) {
  std::memcpy(ctx.State, kSHA256Init, sizeof ctx.State);
  ctx.BitCount = 0;
  std::memset(ctx.Buffer, 0, sizeof ctx.Buffer);
  ctx.Fill = 0;
}

// Between calls Fill is 0 to 63: a full buffer is compressed at once. Example with Fill 60 and 100
// bytes: 4 bytes complete the buffer, one block of 64 is taken directly from the input, and the
// last 32 are stored, leaving Fill 32.
void TKVSHA256Hash::Add(TContext& ctx, const void* data, size_t size) {
  // Lets a null pointer pass with size 0, which memcpy does not permit.
  if (size == 0) return;
  // Relaxed order is enough, since the pointer leads to code and publishes no other data. It is
  // loaded once, so one call uses one engine throughout.
  const CompressFn compress = Engine().fn.load(std::memory_order_relaxed);
  auto p = static_cast<const uint8_t*>(data);
  ctx.BitCount += static_cast<uint64_t>(size) * 8;
  if (ctx.Fill > 0) {
    const size_t take = std::min<size_t>(size, 64 - ctx.Fill);
    std::memcpy(ctx.Buffer + ctx.Fill, p, take);
    ctx.Fill += static_cast<uint32_t>(take);
    p += take;
    size -= take;
    // The input ran out before the block was full, so there is nothing to compress yet.
    if (ctx.Fill < 64) return;
    compress(ctx.State, ctx.Buffer, 1);
    ctx.Fill = 0;
  }
  if (size >= 64) {
    // Whole blocks are hashed where they lie, without a detour through the buffer.
    compress(ctx.State, p, size / 64);
    p += size & ~size_t{63};
    size &= 63;
  }
  if (size > 0) {
    std::memcpy(ctx.Buffer, p, size);
    ctx.Fill = static_cast<uint32_t>(size);
  }
}

// Pads the message, writes the 32-byte digest and clears the context, which needs Start before it
// is used again. A message may end in 1 to 7 extra bits, given as the high bits of partialByte;
// any other partialBits value means the message ends on a whole byte.
void TKVSHA256Hash::Finish(TContext& ctx, uint8_t* digest, uint8_t partialByte,
                           unsigned partialBits) {
  const CompressFn compress = Engine().fn.load(std::memory_order_relaxed);
  uint8_t last = 0x80;
  if (partialBits >= 1 && partialBits <= 7) {
    // Keep the valid high bits, put the completion bit right behind them.
    const uint8_t keep = static_cast<uint8_t>(0xFF00u >> partialBits);
    // With partialByte 0x50 and 4 bits, `keep` is 0xF0 and the completion bit is 0x08, so the byte
    // becomes 0x58. Bits below the valid ones are masked off and cannot change the digest.
    last = static_cast<uint8_t>((partialByte & keep) | (0x80u >> partialBits));
    ctx.BitCount += partialBits;
  }
  // There is room for this byte because Add leaves at most 63 in the buffer.
  ctx.Buffer[ctx.Fill++] = last;
  // The last 8 bytes of the final block are reserved for the length. After 55 message bytes Fill
  // is 56 and one block suffices; after 56 it is 57, so this block is filled with zeros and the
  // length goes into another one.
  if (ctx.Fill > 56) {
    std::memset(ctx.Buffer + ctx.Fill, 0, 64 - ctx.Fill);
    compress(ctx.State, ctx.Buffer, 1);
    ctx.Fill = 0;
  }
  std::memset(ctx.Buffer + ctx.Fill, 0, 56 - ctx.Fill);
  // The length is in bits, big-endian, high word first. It includes the partial bits added above
  // but not the padding.
  StoreBE32(ctx.Buffer + 56, static_cast<uint32_t>(ctx.BitCount >> 32));
  StoreBE32(ctx.Buffer + 60, static_cast<uint32_t>(ctx.BitCount));
  compress(ctx.State, ctx.Buffer, 1);
  for (int i = 0; i < 8; ++i) StoreBE32(digest + 4 * i, ctx.State[i]);
  // Clears the state and buffered message bytes through volatile writes; a plain memset before the
  // context goes out of use could be optimized away.
  Wipe(&ctx, sizeof ctx);
}

TBytes TKVSHA256Hash::CalcHash(const void* AData, int64_t ASize) {
  const uint64_t size = CheckedSize(ASize);
  TContext ctx;
  Start(ctx);
  Add(ctx, AData, static_cast<size_t>(size));
  TBytes digest(32);
  Finish(ctx, digest.data());
  return digest;
}

TBytes TKVSHA256Hash::Hash(const TBytes& ABytes) {
  TKVSHA256Hash h;
  return h.CalcHash(ABytes.data(), static_cast<int64_t>(ABytes.size()));
}

TBytes TKVSHA256Hash::Hash(std::string_view AString) {
  TKVSHA256Hash h;
  // The bytes of the text are hashed as they stand, with no change of encoding and no terminating
  // zero.
  return h.CalcHash(AString.data(), static_cast<int64_t>(AString.size()));
}

std::string TKVSHA256Hash::HashAsString(const TBytes& ABytes) {
  return BytesToHex(Hash(ABytes));
}

std::string TKVSHA256Hash::HashAsString(std::string_view AString) {
  return BytesToHex(Hash(AString));
}

// Tests the engine active at the moment, so checking both means selecting each one first. It
// returns false at the first digest that differs and changes no shared state.
bool TKVSHA256Hash::SelfTest() {
  // The one-bit message "0" and the four-bit message "0101".
  static constexpr uint8_t kOneZeroBit[32] = {0xbd, 0x4f, 0x9e, 0x98, 0xbe, 0xb6, 0x8c, 0x6e,
                                              0xad, 0x32, 0x43, 0xb1, 0xb4, 0xc7, 0xfe, 0xd7,
                                              0x5f, 0xa4, 0xfe, 0xaa, 0xb1, 0xf8, 0x47, 0x95,
                                              0xcb, 0xd8, 0xa9, 0x86, 0x76, 0xa2, 0xa3, 0x75};
  static constexpr uint8_t kFourBits0101[32] = {0xf1, 0x54, 0x1d, 0xeb, 0x68, 0xd1, 0x34, 0xeb,
                                                0xa9, 0x9f, 0x82, 0xcf, 0xd8, 0x7e, 0x2a, 0xb3,
                                                0x1d, 0x33, 0xaf, 0x4b, 0x6d, 0xe0, 0x08, 0x6a,
                                                0x9b, 0xed, 0x15, 0xc2, 0xec, 0x69, 0xcc, 0xcb};
  static constexpr uint8_t kAbc[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                                       0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                                       0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c,
                                       0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  static constexpr uint8_t kTwoBlocks[32] = {0x24, 0x8d, 0x6a, 0x61, 0xd2, 0x06, 0x38, 0xb8,
                                             0xe5, 0xc0, 0x26, 0x93, 0x0c, 0x3e, 0x60, 0x39,
                                             0xa3, 0x3c, 0xe4, 0x59, 0x64, 0xff, 0x21, 0x67,
                                             0xf6, 0xec, 0xed, 0xd4, 0x19, 0xdb, 0x06, 0xc1};

  TContext ctx;
  uint8_t digest[32];
  // Covers the partial-bit path of Finish: the message consists only of the given bits, so Add is
  // not called.
  auto bits = [&](uint8_t partial, unsigned count, const uint8_t* expected) {
    Start(ctx);
    Finish(ctx, digest, partial, count);
    return std::memcmp(digest, expected, 32) == 0;
  };
  // Hashes each message twice, in one piece and byte by byte, so that the buffering in Add is
  // shown to give the same digest as a single call.
  auto bytes = [&](std::string_view msg, const uint8_t* expected) {
    Start(ctx);
    Add(ctx, msg.data(), msg.size());
    Finish(ctx, digest);
    if (std::memcmp(digest, expected, 32) != 0) return false;
    Start(ctx);
    for (char c : msg) Add(ctx, &c, 1);
    Finish(ctx, digest);
    return std::memcmp(digest, expected, 32) == 0;
  };
  // "abc" fits in one block. The longer text has 56 bytes, the smallest length whose padding
  // spills into a second block.
  return bits(0x00, 1, kOneZeroBit) && bits(0x50, 4, kFourBits0101) && bytes("abc", kAbc) &&
         bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", kTwoBlocks);
}

// ---------------------------------------------------------------------------------------------
// MD5

namespace {

// One pass of the four rounds over `count` 64-byte blocks.
void MD5Compress(TKVMD5Hash::T4x4LongWordRecord& st, const uint8_t* p, size_t count) {
  uint32_t a = st.A, b = st.B, c = st.C, d = st.D;
  for (; count > 0; --count, p += 64) {
    uint32_t x[16];
    // MD5 reads its words little-endian, the opposite of SHA-256 above.
    for (int i = 0; i < 16; ++i) x[i] = LoadLE32(p + 4 * i);
    // Kept so that the state from before the block can be added after the four rounds.
    const uint32_t aa = a, bb = b, cc = c, dd = d;
    // Each step adds the message word and constant first: they do not wait on the previous step.
#define KV_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define KV_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define KV_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to several statements, so it must stand as a full statement and not as the body of an
// unbraced if. Callers rotate the argument order (a,b,c,d, then d,a,b,c and so on) instead of
// moving values between the variables.
#define KV_MD5_STEP(f, a, b, c, d, w, t, s) \
  a += (w) + (t);                           \
  a += f(b, c, d);                          \
  a = std::rotl(a, s) + (b)
    // G as two disjoint terms, so the additions need not wait for both.
#define KV_MD5_GSTEP(a, b, c, d, w, t, s) \
  a += (w) + (t);                         \
  a += (c) & ~(d);                        \
  a += (b) & (d);                         \
  a = std::rotl(a, s) + (b)

    // First round: message words in their natural order, 0 to 15.
    KV_MD5_STEP(KV_MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    KV_MD5_STEP(KV_MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    KV_MD5_STEP(KV_MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    KV_MD5_STEP(KV_MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    KV_MD5_STEP(KV_MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    KV_MD5_STEP(KV_MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    KV_MD5_STEP(KV_MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    KV_MD5_STEP(KV_MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    KV_MD5_STEP(KV_MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    KV_MD5_STEP(KV_MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    KV_MD5_STEP(KV_MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    KV_MD5_STEP(KV_MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    KV_MD5_STEP(KV_MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    KV_MD5_STEP(KV_MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    KV_MD5_STEP(KV_MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    KV_MD5_STEP(KV_MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    // Second round: the word index starts at 1 and grows by 5 modulo 16, giving 1, 6, 11, 0, 5 and
    // so on.
    KV_MD5_GSTEP(a, b, c, d, x[1], 0xf61e2562, 5);
    KV_MD5_GSTEP(d, a, b, c, x[6], 0xc040b340, 9);
    KV_MD5_GSTEP(c, d, a, b, x[11], 0x265e5a51, 14);
    KV_MD5_GSTEP(b, c, d, a, x[0], 0xe9b6c7aa, 20);
    KV_MD5_GSTEP(a, b, c, d, x[5], 0xd62f105d, 5);
    KV_MD5_GSTEP(d, a, b, c, x[10], 0x02441453, 9);
    KV_MD5_GSTEP(c, d, a, b, x[15], 0xd8a1e681, 14);
    KV_MD5_GSTEP(b, c, d, a, x[4], 0xe7d3fbc8, 20);
    KV_MD5_GSTEP(a, b, c, d, x[9], 0x21e1cde6, 5);
    KV_MD5_GSTEP(d, a, b, c, x[14], 0xc33707d6, 9);
    KV_MD5_GSTEP(c, d, a, b, x[3], 0xf4d50d87, 14);
    KV_MD5_GSTEP(b, c, d, a, x[8], 0x455a14ed, 20);
    KV_MD5_GSTEP(a, b, c, d, x[13], 0xa9e3e905, 5);
    KV_MD5_GSTEP(d, a, b, c, x[2], 0xfcefa3f8, 9);
    KV_MD5_GSTEP(c, d, a, b, x[7], 0x676f02d9, 14);
    KV_MD5_GSTEP(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // Third round: the index starts at 5 and grows by 3 modulo 16, giving 5, 8, 11, 14, 1 and so
    // on.
    KV_MD5_STEP(KV_MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    KV_MD5_STEP(KV_MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    KV_MD5_STEP(KV_MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    KV_MD5_STEP(KV_MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    KV_MD5_STEP(KV_MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    KV_MD5_STEP(KV_MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    KV_MD5_STEP(KV_MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    KV_MD5_STEP(KV_MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    KV_MD5_STEP(KV_MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    KV_MD5_STEP(KV_MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    KV_MD5_STEP(KV_MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    KV_MD5_STEP(KV_MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    KV_MD5_STEP(KV_MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    KV_MD5_STEP(KV_MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    KV_MD5_STEP(KV_MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    KV_MD5_STEP(KV_MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    // Fourth round: the index starts at 0 and grows by 7 modulo 16, giving 0, 7, 14, 5, 12 and so
    // on.
    KV_MD5_STEP(KV_MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    KV_MD5_STEP(KV_MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    KV_MD5_STEP(KV_MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    KV_MD5_STEP(KV_MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    KV_MD5_STEP(KV_MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    KV_MD5_STEP(KV_MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    KV_MD5_STEP(KV_MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    KV_MD5_STEP(KV_MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    KV_MD5_STEP(KV_MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    KV_MD5_STEP(KV_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    KV_MD5_STEP(KV_MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    KV_MD5_STEP(KV_MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    KV_MD5_STEP(KV_MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    KV_MD5_STEP(KV_MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    KV_MD5_STEP(KV_MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    KV_MD5_STEP(KV_MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);
#undef KV_MD5_F
#undef KV_MD5_H
#undef KV_MD5_I
#undef KV_MD5_STEP
#undef KV_MD5_GSTEP
    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  st = {a, b, c, d};
}

}  // namespace

// The buffer must be exactly one block long: CalcHash builds the padded end of the message in it
// without checking its size.
TKVMD5Hash::TKVMD5Hash() : FCBuffer(64, 0), FState{0, 0, 0, 0} {}

// Each call starts from a fresh state, so one object can hash several messages in turn. The state
// and buffer are members, so two threads must not share an object.
TBytes TKVMD5Hash::CalcHash(const void* AData, int64_t ASize) {
  const uint64_t size = CheckedSize(ASize);
  auto p = static_cast<const uint8_t*>(AData);
  FState = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const uint64_t whole = size / 64;
  if (whole > 0) MD5Compress(FState, p, static_cast<size_t>(whole));
  const size_t rest = static_cast<size_t>(size % 64);
  uint8_t* block = FCBuffer.data();
  // Skipped when nothing is left, which also keeps a null pointer of an empty message away from
  // memcpy.
  if (rest > 0) std::memcpy(block, p + whole * 64, rest);
  block[rest] = 0x80;
  size_t used = rest + 1;
  // Same rule as in SHA-256: 55 remaining bytes plus the 0x80 byte make 56 and fit in one block,
  // while 56 make 57 and need a second block for the length.
  if (used > 56) {
    std::memset(block + used, 0, 64 - used);
    MD5Compress(FState, block, 1);
    used = 0;
  }
  std::memset(block + used, 0, 56 - used);
  const uint64_t bits = size * 8;
  // The bit length is stored little-endian with the low word first, the reverse of the SHA-256
  // order.
  StoreLE32(block + 56, static_cast<uint32_t>(bits));
  StoreLE32(block + 60, static_cast<uint32_t>(bits >> 32));
  MD5Compress(FState, block, 1);
  TBytes digest(16);
  // The digest is the four state words A to D, each written little-endian, 16 bytes in all.
  StoreLE32(digest.data(), FState.A);
  StoreLE32(digest.data() + 4, FState.B);
  StoreLE32(digest.data() + 8, FState.C);
  StoreLE32(digest.data() + 12, FState.D);
  return digest;
}

TBytes TKVMD5Hash::Hash(const TBytes& ABytes) {
  TKVMD5Hash h;
  return h.CalcHash(ABytes.data(), static_cast<int64_t>(ABytes.size()));
}

TBytes TKVMD5Hash::Hash(std::string_view AString) {
  TKVMD5Hash h;
  return h.CalcHash(AString.data(), static_cast<int64_t>(AString.size()));
}

std::string TKVMD5Hash::HashAsString(const TBytes& ABytes) {
  return BytesToHex(Hash(ABytes));
}

std::string TKVMD5Hash::HashAsString(std::string_view AString) {
  return BytesToHex(Hash(AString));
}

}  // namespace kv
