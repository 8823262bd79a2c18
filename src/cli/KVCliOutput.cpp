/*
 * Formats list output: TTable measures the header and every row first and only then prints, and
 * IsoTime renders a time in UTC.
 */
#include "KVCliOutput.h"

#include <algorithm>
#include <ostream>

namespace kv::cli {

namespace {

// Columns are measured in characters, not bytes (UTF-8 subjects).
size_t Width(const std::string& text) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "é" (C3 A9) counts as 1.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

void TTable::Print(std::ostream& out) const {
  std::vector<size_t> widths(FHeader.size(), 0);
  auto measure = [&](const std::vector<std::string>& row) {
    // Cells beyond the header's columns are neither measured nor printed; short rows are filled
    // with empty cells.
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], Width(row[i]));
  };
  measure(FHeader);
  for (const auto& row : FRows) measure(row);
  auto print = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < widths.size(); ++i) {
      const std::string cell = i < row.size() ? row[i] : std::string();
      line += cell;
      if (i + 1 < widths.size()) line += std::string(widths[i] - Width(cell) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << "\n";
  };
  print(FHeader);
  for (const auto& row : FRows) print(row);
}

std::string IsoTime(std::time_t time) {
  if (time == 0) return {};
  std::tm tm{};
  ::gmtime_r(&time, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace kv::cli
