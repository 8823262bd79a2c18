/*
 * Fixes how a comma text is split into names and how a quoted text survives that split. Whole
 * lists are compared, so empty names count too.
 */
#include <gtest/gtest.h>

#include "KV.Common.Strings.h"

using namespace kv;
using V = std::vector<std::string>;

TEST(SplitCommaText, Rules) {
  struct Case {
    const char* text;
    V names;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a b", {"a", "b"}},
      {"  a ,  b  ", {"a", "b"}},
      {"a,", {"a", ""}},
      {"a,,b", {"a", "", "b"}},
      {"\"x y\",z", {"x y", "z"}},
      {"\"a,b\"", {"a,b"}},
      {"\"say \"\"hi\"\"\",\"\"", {"say \"hi\"", ""}},
      {"\"unterminated", {"unterminated"}},
      {"\"\",\"\",\"Mar 1\",\"x\",\"y\"", {"", "", "Mar 1", "x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommaText(c.text), c.names) << c.text;
}

// Each text is joined to itself, so a quote closed too early or left open would spoil the second
// name as well.
TEST(QuotedStr, RoundTripsThroughTheSplitter) {
  for (std::string s : {"", "plain", "with \"quote\"", "a, b c", "\"\""}) {
    EXPECT_EQ(SplitCommaText(QuotedStr(s) + "," + QuotedStr(s)), (V{s, s})) << s;
  }
  EXPECT_EQ(QuotedStr("a\"b"), "\"a\"\"b\"");
}
