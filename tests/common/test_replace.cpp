#include <gtest/gtest.h>

#include <random>
#include <string>

#include "KV.Common.Strings.h"

using namespace kv;

namespace {

// Straightforward reference: search from the left, resume behind each match.
std::string ReferenceReplace(const std::string& s, const std::string& oldP, const std::string& newP,
                             bool all, bool ignoreCase) {
  if (s.empty() || oldP.empty()) return s;
  auto up = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
  };
  const std::string hay = ignoreCase ? up(s) : s, needle = ignoreCase ? up(oldP) : oldP;
  std::string r;
  size_t done = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, done)) {
    r += s.substr(done, pos - done) + newP;
    done = pos + needle.size();
    if (!all) break;
  }
  return r + s.substr(done);
}

}  // namespace

TEST(FastStringReplace, Rules) {
  const auto all = rfReplaceAll, ic = rfIgnoreCase, both = rfReplaceAll | rfIgnoreCase;
  const struct {
    const char *s, *oldP, *newP;
    ReplaceFlags flags;
    const char* expected;
  } cases[] = {
      {"a.b.c", ".", "_", all, "a_b_c"},
      {"a.b.c", ".", "_", rfNone, "a_b.c"},
      {"xXx", "X", "Y", both, "YYY"},
      {"xXx", "X", "Y", ic, "YXx"},
      {"xXx", "X", "Y", all, "xYx"},
      {"a.b.c", ".", "_", both, "a_b_c"},  // no letters: the same with the ignore-case flag
      {"aaa", "aa", "b", all, "ba"},       // resumes behind each match
      {"aaaa", "aa", "b", all, "bb"},
      {"abc", "", "x", all, "abc"},
      {"", "a", "b", all, ""},
      {"a.b.c", ".", "", all, "abc"},
      {"a.b", ".", "<->", all, "a<->b"},
      {".a.", ".", "__", all, "__a__"},
      {"ab", "abc", "x", all, "ab"},
      {"abc", "abc", "", all, ""},
      {"no match here", "xyz", "q", both, "no match here"},
      {"Hello hello HELLO", "hello", "bye", both, "bye bye bye"},
      // Non-ASCII letters compare without case too ("Grüße" and "GRÜßE").
      {"Gr\xC3\xBC\xC3\x9F"
       "e GR\xC3\x9C\xC3\x9F"
       "E",
       "gr\xC3\xBC\xC3\x9F"
       "e",
       "X", both, "X X"},
      // A letter whose upper case is shorter in UTF-8 (dotless i) keeps its place.
      {"\xC4\xB1iI", "I", "Y", both, "\xC4\xB1YY"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FastStringReplace(c.s, c.oldP, c.newP, c.flags), c.expected)
        << c.s << " / " << c.oldP << " / flags " << c.flags;
  }
}

TEST(FastStringReplace, AgreesWithReferenceOnRandomTexts) {
  // Small alphabets give dense and overlapping matches; texts and patterns long enough to
  // cross every block width the search uses, and far more matches than the first 32.
  std::mt19937 gen(5);
  auto randomText = [&](size_t n, const std::string& alphabet) {
    std::string t(n, ' ');
    for (char& c : t) c = alphabet[gen() % alphabet.size()];
    return t;
  };
  for (int round = 0; round < 400; ++round) {
    const bool ignoreCase = round % 2 == 1;
    const std::string alphabet = ignoreCase ? "abAB" : (round % 3 ? "ab" : "abcdefgh");
    const std::string s = randomText(gen() % 3000, alphabet);
    std::string oldP = randomText(1 + gen() % 70, alphabet);
    if (round % 5 == 0 && s.size() > 80) oldP = s.substr(gen() % 40, 1 + gen() % 40);
    const std::string newP = randomText(gen() % 5, "XY");
    for (bool all : {true, false}) {
      ReplaceFlags flags = all ? rfReplaceAll : rfNone;
      if (ignoreCase) flags = flags | rfIgnoreCase;
      ASSERT_EQ(FastStringReplace(s, oldP, newP, flags),
                ReferenceReplace(s, oldP, newP, all, ignoreCase))
          << "round " << round << " pattern " << oldP;
    }
  }
}

TEST(FastStringReplace, MatchesAtTheVeryEndOfLongTexts) {
  // The last possible position, right after the vector blocks end, and a text that is one
  // byte shorter than the pattern.
  for (size_t n = 60; n < 200; ++n) {
    std::string s(n, '.');
    s.replace(n - 11, 11, "$(HostName)");
    EXPECT_EQ(FastStringReplace(s, "$(HostName)", "h", rfReplaceAll),
              std::string(n - 11, '.') + "h")
        << n;
    EXPECT_EQ(FastStringReplace(s.substr(n - 10), "$(HostName)", "h", rfReplaceAll),
              s.substr(n - 10));
  }
}
