#include "base/strings.h"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(StringsTest, TrimSpaceHandlesUnicodeSpaces) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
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

}  // namespace
}  // namespace velnor
