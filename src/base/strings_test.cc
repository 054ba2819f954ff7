/*
 * Pins the text helpers down by fixed inputs and expected outputs: Unicode-aware trimming,
 * Go-style quoting, splitting, joining, ASCII case and cutting by character. Non-ASCII input is
 * mostly spelled as UTF-8 bytes.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(StringsTest, TrimSpaceHandlesUnicodeSpaces) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  // C2 A0 is U+00A0 and E3 80 80 is U+3000, so trimming has to work on whole characters from both
  // ends.
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  // A multi-byte letter at the edge must come back whole.
  EXPECT_EQ(TrimSpace("\xC3\xA9"), "\xC3\xA9");
}

TEST(StringsTest, QuoteLikeGo) {
  struct Case { std::string in; const char* want; };
  const Case cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\a\v", R"("\n\t\a\v")"},
      {std::string("\x01", 1), R"("\x01")"},
      {"\xFF", R"("\xff")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xC2\xA0", R"("\u00a0")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(StringsTest, SplitJoinReplace) {
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Join({"a", "b"}, "+"), "a+b");
  EXPECT_EQ(ReplaceAll("a-b-c", "-", "--"), "a--b--c");
  EXPECT_TRUE(EqualFoldAscii("Hello", "hELLO"));
  EXPECT_EQ(AsciiUpper("ab-c"), "AB-C");
}

// Cut by characters, never inside one: a cut in bytes left half a
// character, which no UTF-8 column takes.
TEST(StringsTest, CodePointsAndTheirCut) {
  const std::string mixed = "GET\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80x";  // G E T é € 😀 x
  // The string is 13 bytes but 7 characters: three of 1 byte, then 2, 3, 4 and 1.
  EXPECT_EQ(CodePoints(mixed), 7u);
  const std::pair<size_t, std::string> cuts[] = {
      {10, mixed}, {7, mixed}, {6, "GET\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}, {4, "GET\xc3\xa9"}, {3, "GET"}, {0, ""},
  };
  for (const auto& [max, want] : cuts) {
    std::string s = mixed;
    TruncateCodePoints(s, max);
    EXPECT_EQ(s, want) << max;
  }
}

}  // namespace
}  // namespace velnor
