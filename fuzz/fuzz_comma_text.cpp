// SplitCommaText over any text: no name of an unquoted run holds a blank or a comma, and
// nothing after an embedded zero takes part.
#include "FuzzSupport.h"
#include "KV.Common.Strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kvfuzz::AsText(data, size);
  const std::vector<std::string> names = kv::SplitCommaText(text);
  const std::string_view visible = text.substr(0, std::min(text.size(), text.find('\0')));
  size_t total = 0;
  for (const std::string& n : names) {
    total += n.size();
    FUZZ_CHECK(n.find('\0') == std::string::npos);
  }
  // Names are made of the text's characters, never more of them.
  FUZZ_CHECK(total <= visible.size());
  FUZZ_CHECK(kv::SplitCommaText(visible) == names);
  // Without quotes, the names are the runs between separators.
  if (visible.find('"') == std::string_view::npos) {
    for (const std::string& n : names)
      for (unsigned char c : n) FUZZ_CHECK(c > 32 && c != ',');
  }
  return 0;
}
