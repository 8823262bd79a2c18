// The certificate and binding rows: fields quoted with QuotedStr and joined by commas split
// back into exactly those fields, whatever they hold (the input's lines are the fields).
#include "FuzzSupport.h"
#include "KV.Common.Strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = kvfuzz::AsText(data, size);
  std::vector<std::string> fields;
  while (!rest.empty() && fields.size() < 64) {
    auto [field, after] = kvfuzz::CutAt(rest, '\n');
    std::string f(field);
    std::erase(f, '\0');  // a row is text: it holds no zero
    fields.push_back(std::move(f));
    if (after.data() == nullptr) break;
    rest = after;
  }
  std::string row;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) row += ',';
    row += kv::QuotedStr(fields[i]);
  }
  const std::vector<std::string> back = kv::SplitCommaText(row);
  if (back != fields) {
    std::fprintf(stderr, "row: %s\n", row.c_str());
    FUZZ_CHECK(back == fields);
  }
  // The same row with blanks around the separators reads the same.
  std::string spaced;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) spaced += " , ";
    spaced += kv::QuotedStr(fields[i]);
  }
  FUZZ_CHECK(kv::SplitCommaText(" " + spaced + " ") == fields);
  return 0;
}
