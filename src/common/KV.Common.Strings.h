// Text utilities: the program's text replacement routine and the quoted comma text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Replace flags of FastStringReplace.
enum ReplaceFlags : uint32_t { rfNone = 0, rfReplaceAll = 1, rfIgnoreCase = 2 };
inline ReplaceFlags operator|(ReplaceFlags a, ReplaceFlags b) {
  return static_cast<ReplaceFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

// The program's one text replacement routine: every replacement calls it. Finds all matches
// first (non-overlapping, left to right), then builds the result in one allocation.
std::string FastStringReplace(std::string_view s, std::string_view oldPattern,
                              std::string_view newPattern, ReplaceFlags flags);

// `text` between double quotes, inner double quotes doubled: a"b -> "a""b".
std::string QuotedStr(std::string_view text);
// Appends QuotedStr(text) to `out`.
void AppendQuotedStr(std::string& out, std::string_view text);

// Splits the class library's comma text: names separated by commas or by characters 1..32;
// a name that begins with a double quote runs to the next lone double quote ("" inside stands
// for one, commas and blanks belong to it); a comma at the very end adds one empty name.
// Serves the certificate and binding rows (five quoted fields) and the CA file lists.
std::vector<std::string> SplitCommaText(std::string_view text);

// Trims characters 0..32 from both ends.
std::string Trim(std::string_view text);

// ASCII case-insensitive compare (<0, 0, >0), as the plain A-Z text compare.
int CompareTextNoCase(std::string_view a, std::string_view b);

}  // namespace kv
