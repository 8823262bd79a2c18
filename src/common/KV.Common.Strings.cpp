#include "KV.Common.Strings.h"

#include <algorithm>
#include <cctype>

namespace kv {

namespace {
inline bool IsBlank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}
}  // namespace

std::string QuotedStr(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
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
      while (p < end && static_cast<unsigned char>(text[p]) > 32 && text[p] != ',') ++p;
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

}  // namespace kv
