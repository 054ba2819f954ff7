/*
 * Runs a table of accepted and refused byte strings through the storable text check, with one
 * refused case for each kind of malformed UTF-8, then checks the message helper.
 */
#include "types/stored_text.h"

#include <gtest/gtest.h>

namespace velnor::types {
namespace {

TEST(StorableText, UTF8WithoutNULOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The NUL case passes its length explicitly, because a plain literal would end at "a" and be
  // storable.
  const Case cases[] = {
      {"", true},
      {"edge-1", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {std::string("a\0b", 3), false},
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\x80", false},              // a lone continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsStorableText(c.text), c.ok) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(StorableTextProblem("name", "ok"), "");
  EXPECT_EQ(StorableTextProblem("name", std::string("\0", 1)), "name must be valid UTF-8 without NUL");
}

}  // namespace
}  // namespace velnor::types
