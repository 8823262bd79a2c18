// SHA-256 and MD5 digests computed by our own code, and hexadecimal text of byte arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

using TBytes = std::vector<uint8_t>;

// Two lower-case hexadecimal digits per byte, high nibble first, no separators.
std::string BytesToHex(const uint8_t* data, size_t size);
std::string BytesToHex(const TBytes& bytes);

// Converts successive pairs of hexadecimal digits (either case) into bytes. The result holds
// (length of the text in UTF-16 code units) / 2 bytes; conversion stops at the first pair with a
// character that is not a hexadecimal digit, leaving that byte and all later ones 0. A final
// unpaired character is ignored.
TBytes HexToBytes(std::string_view text);

// SHA-256 (FIPS 180-4). Whole 64-byte blocks are compressed straight from the caller's memory;
// the compression uses the processor's SHA extensions when present, else portable code.
class TKVSHA256Hash {
 public:
  // Working context of one digest.
  struct TContext {
    uint32_t State[8];
    uint64_t BitCount;
    uint8_t Buffer[64];
    uint32_t Fill;
  };

  // The compression code in use; process-wide, chosen from the processor at start.
  enum class TEngine { Portable, ShaExtensions };

  // Digest of exactly `ASize` bytes at `AData` (32 bytes). A negative size hashes nothing.
  TBytes CalcHash(const void* AData, int64_t ASize);
  static TBytes Hash(const TBytes& ABytes);
  // Digest of the text's UTF-8 bytes.
  static TBytes Hash(std::string_view AString);
  static std::string HashAsString(const TBytes& ABytes);
  static std::string HashAsString(std::string_view AString);
  // True when the code reproduces four known digests, two of them of bit-sized messages.
  bool SelfTest();

  // The engine under CalcHash, usable step by step.
  static void Start(TContext& ctx);
  static void Add(TContext& ctx, const void* data, size_t size);
  // Completes the message and writes the 32-byte digest, then wipes the context. With
  // `partialBits` 1 to 7, the most significant `partialBits` bits of `partialByte` are the
  // message's last bits; with 0 the message ends on a whole byte.
  static void Finish(TContext& ctx, uint8_t* digest, uint8_t partialByte = 0,
                     unsigned partialBits = 0);

  static bool EngineAvailable(TEngine engine);
  static TEngine ActiveEngine();
  // Selects the compression code for the whole process (tests and benchmarks compare the two).
  // Returns false, changing nothing, when the processor lacks the engine.
  static bool SelectEngine(TEngine engine);
};

// MD5 (RFC 1321) over data wholly in memory. One instance may compute several digests in turn,
// but not from two threads at once.
class TKVMD5Hash {
 public:
  struct T4x4LongWordRecord {
    uint32_t A, B, C, D;
  };

  TKVMD5Hash();
  // Digest of exactly `ASize` bytes at `AData` (16 bytes). A negative size hashes nothing.
  TBytes CalcHash(const void* AData, int64_t ASize);
  static TBytes Hash(const TBytes& ABytes);
  // Digest of the text's UTF-8 bytes.
  static TBytes Hash(std::string_view AString);
  static std::string HashAsString(const TBytes& ABytes);
  static std::string HashAsString(std::string_view AString);

 private:
  TBytes FCBuffer;
  T4x4LongWordRecord FState;
};

}  // namespace kv
