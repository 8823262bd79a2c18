#include "KV.Common.Strings.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kv {

namespace {
inline bool IsBlank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}
}  // namespace

void AppendQuotedStr(std::string& out, std::string_view text) {
  out += '"';
  // The runs between inner quotes are copied whole; each quote is copied and then doubled.
  size_t from = 0;
  for (size_t q = text.find('"'); q != std::string_view::npos; q = text.find('"', from)) {
    out.append(text, from, q + 1 - from);
    out += '"';
    from = q + 1;
  }
  out.append(text, from);
  out += '"';
}

std::string QuotedStr(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2 + std::count(text.begin(), text.end(), '"'));
  AppendQuotedStr(out, text);
  return out;
}

std::vector<std::string> SplitCommaText(std::string_view text) {
  std::vector<std::string> names;
  size_t p = 0;
  // Characters past an embedded zero are not part of the text.
  const size_t end = std::min(text.size(), text.find('\0'));
  while (p < end && IsBlank(text[p])) ++p;
  while (p < end) {
    std::string name;
    if (text[p] == '"') {
      ++p;
      while (p < end) {
        if (text[p] == '"') {
          if (p + 1 < end && text[p + 1] == '"') {
            name.push_back('"');
            p += 2;
            continue;
          }
          ++p;  // the closing quote
          break;
        }
        name.push_back(text[p++]);
      }
    } else {
      const size_t start = p;
      while (p<end&& static_cast<unsigned char>(text[p])> 32 && text[p] != ',') ++p;
      name.assign(text.substr(start, p - start));
    }
    names.push_back(std::move(name));
    while (p < end && IsBlank(text[p])) ++p;
    if (p < end && text[p] == ',') {
      if (p + 1 == end) names.emplace_back();
      do {
        ++p;
      } while (p < end && IsBlank(text[p]));
    }
  }
  return names;
}

std::string Trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
  return std::string(text.substr(b, e - b));
}

int CompareTextNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int ca = std::toupper(static_cast<unsigned char>(a[i]));
    const int cb = std::toupper(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
  }
  return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

// ---------------------------------------------------------------------------------------------
// FastStringReplace

namespace {

// Case mapping of one code point by the C library's Unicode tables.
locale_t Utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Decodes one UTF-8 sequence at p (n bytes available); returns its length, 0 when malformed.
size_t DecodeUtf8(const unsigned char* p, size_t n, char32_t& cp) {
  const unsigned char c = p[0];
  size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c < 0xE0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c < 0xF0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c < 0xF5) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

size_t EncodeUtf8(char32_t cp, unsigned char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

// The text with every letter mapped to upper (or lower) case, byte for byte the same length,
// so that positions found in it are positions in the original. A letter whose other case
// takes a different number of UTF-8 bytes, and any malformed byte, stays as it is.
std::string MapCaseSameLength(std::string_view text, bool upper) {
  std::string out(text);
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  const size_t n = out.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) p[i] = c ^ 0x20;
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = DecodeUtf8(p + i, n - i, cp);
    if (len == 0) {
      ++i;
      continue;
    }
    const locale_t loc = Utf8Locale();
    if (loc != static_cast<locale_t>(0)) {
      const auto mapped = static_cast<char32_t>(upper ? towupper_l(static_cast<wint_t>(cp), loc)
                                                      : towlower_l(static_cast<wint_t>(cp), loc));
      unsigned char buf[4];
      if (mapped != cp && EncodeUtf8(mapped, buf) == len) std::memcpy(p + i, buf, len);
    }
    i += len;
  }
  return out;
}

// Bytes 1 .. m-2 of a candidate whose first and last byte already agree.
inline bool MiddleEquals(const char* a, const char* b, size_t m) {
  size_t i = 1;
  const size_t end = m - 1;
  for (; i + 8 <= end; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  for (; i < end; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Receives the match positions, left to right. A match may start only behind the previous one,
// and after the first one only when all matches are wanted. The list starts with room for 32
// positions and doubles whenever it is full.
struct MatchList {
  std::vector<size_t>& out;
  const size_t m;
  const bool all;
  size_t next = 0;  // first position a new match may start at
  bool stopped = false;

  // Takes a candidate whose first and last byte agree with the pattern; false once done.
  inline bool Offer(const char* h, const char* p, size_t pos) {
    if (pos < next || !MiddleEquals(h + pos, p, m)) return true;
    if (out.size() == out.capacity()) out.reserve(out.empty() ? 32 : out.capacity() * 2);
    out.push_back(pos);
    next = pos + m;
    stopped = !all;
    return all;
  }
};

// The vector scans test the pattern's first and last byte at many positions at once; only where
// both agree are the bytes between compared. Each returns the position where it stopped.

#if defined(__SSE2__)
size_t ScanSSE2(const char* h, const char* p, size_t lastStart, MatchList& list, size_t i) {
  const size_t m = list.m;
  const __m128i first = _mm_set1_epi8(p[0]);
  const __m128i last = _mm_set1_epi8(p[m - 1]);
  while (i + 31 <= lastStart) {
    const char* q = h + i;
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + m - 1));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + m + 15));
    const unsigned lo = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a0, first), _mm_cmpeq_epi8(b0, last))));
    const unsigned hi = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a1, first), _mm_cmpeq_epi8(b1, last))));
    uint32_t mask = lo | (hi << 16);
    while (mask != 0) {
      if (!list.Offer(h, p, i + static_cast<unsigned>(__builtin_ctz(mask)))) return i;
      mask &= mask - 1;
    }
    i = std::max(i + 32, list.next);
  }
  return i;
}
#endif

#if defined(__x86_64__) || defined(__i386__)
#define KV_HAVE_AVX2_SCAN 1
__attribute__((target("avx2,bmi"))) size_t ScanAVX2(const char* h, const char* p, size_t lastStart,
                                                    MatchList& list, size_t i) {
  const size_t m = list.m;
  const __m256i first = _mm256_set1_epi8(p[0]);
  const __m256i last = _mm256_set1_epi8(p[m - 1]);
  while (i + 63 <= lastStart) {
    const char* q = h + i;
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + m - 1));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + m + 31));
    const uint64_t lo = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a0, first), _mm256_cmpeq_epi8(b0, last))));
    const uint64_t hi = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a1, first), _mm256_cmpeq_epi8(b1, last))));
    uint64_t mask = lo | (hi << 32);
    while (mask != 0) {
      if (!list.Offer(h, p, i + static_cast<unsigned>(__builtin_ctzll(mask)))) return i;
      mask &= mask - 1;
    }
    i = std::max(i + 64, list.next);
  }
  return i;
}

bool CpuHasAVX2() {
  static const bool has = [] {
    __builtin_cpu_init();  // may run before the C library's own start-up has done it
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
  }();
  return has;
}
#endif

// Collects the positions of `pat` in `s` into `out` (see MatchList).
void CollectMatches(std::string_view s, std::string_view pat, bool all, std::vector<size_t>& out) {
  const size_t n = s.size(), m = pat.size();
  if (m == 0 || m > n) return;
  const char* h = s.data();
  const char* p = pat.data();
  const size_t lastStart = n - m;  // last position a match may start at
  MatchList list{out, m, all};
  size_t i = 0;
#if defined(KV_HAVE_AVX2_SCAN)
  if (CpuHasAVX2()) i = ScanAVX2(h, p, lastStart, list, i);
#endif
#if defined(__SSE2__)
  if (!list.stopped) i = ScanSSE2(h, p, lastStart, list, i);
#endif
  if (list.stopped) return;
  for (i = std::max(i, list.next); i <= lastStart; ++i) {
    if (h[i] == p[0] && h[i + m - 1] == p[m - 1]) {
      if (!list.Offer(h, p, i)) return;
      if (list.next > i) i = list.next - 1;  // resume behind the match just taken
    }
  }
}

}  // namespace

std::string FastStringReplace(std::string_view s, std::string_view oldPattern,
                              std::string_view newPattern, ReplaceFlags flags) {
  if (s.empty() || oldPattern.empty()) return std::string(s);

  std::string upperText, upperPattern;
  std::string_view searchIn = s, searchFor = oldPattern;
  if (flags & rfIgnoreCase) {
    upperPattern = MapCaseSameLength(oldPattern, true);
    searchFor = upperPattern;
    if (upperPattern != MapCaseSameLength(oldPattern, false)) {
      upperText = MapCaseSameLength(s, true);
      searchIn = upperText;
    }
  }

  std::vector<size_t> matches;
  CollectMatches(searchIn, searchFor, (flags & rfReplaceAll) != 0, matches);
  const size_t m = oldPattern.size();
  if (matches.empty()) return std::string(s);

  if (newPattern.size() == m) {
    std::string result(s);
    for (size_t pos : matches) std::memcpy(result.data() + pos, newPattern.data(), m);
    return result;
  }

  // One allocation of the final size, filled in one pass.
  std::string result;
  result.reserve(s.size() - matches.size() * m + matches.size() * newPattern.size());
  size_t done = 0;
  for (size_t pos : matches) {
    result.append(s.data() + done, pos - done);
    result.append(newPattern);
    done = pos + m;
  }
  result.append(s.data() + done, s.size() - done);
  return result;
}

}  // namespace kv
