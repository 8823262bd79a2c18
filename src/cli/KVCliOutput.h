// Output of the list subcommands: an aligned table for people, a JSON document for scripts.
#pragma once

#include <ctime>
#include <iosfwd>
#include <string>
#include <vector>

namespace kv::cli {

// A table with a header line; each column as wide as its widest cell, the last one unpadded.
class TTable {
 public:
  explicit TTable(std::vector<std::string> header) : FHeader(std::move(header)) {}
  void Add(std::vector<std::string> row) { FRows.push_back(std::move(row)); }
  bool Empty() const { return FRows.empty(); }
  void Print(std::ostream& out) const;

 private:
  std::vector<std::string> FHeader;
  std::vector<std::vector<std::string>> FRows;
};

// "2027-03-01T12:00:00Z"; empty for 0.
std::string IsoTime(std::time_t time);

}  // namespace kv::cli
