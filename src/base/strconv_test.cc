/*
 * Tests the integer and boolean parsers against tables of accepted and rejected text, checking
 * values, error causes and exact messages. Each result is asserted before its value or error is
 * read inside the table loops.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(StrconvTest, ParseIntBaseZero) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // Covers each prefix in base 0, with signs and underscores, and both ends of the int64_t range.
  // "017" is octal 15, and "-0b1_1" is binary 11 negated, -3.
  const Case ok[] = {
      {"0", 0},          {"42", 42},      {"-42", -42},     {"+7", 7},
      {"0x1F", 31},      {"0X1f", 31},    {"0o17", 15},     {"017", 15},
      {"0b101", 5},      {"1_000", 1000}, {"0x_ff", 255},   {"-0b1_1", -3},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : ok) {
    auto r = ParseInt(c.in, 0);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // "08" fails because a leading 0 selects octal, and "0x" because a prefix needs at least one
  // digit after it.
  const char* syntax[] = {"", " 1", "1 ", "0x", "08", "1__0", "_1", "1_", "0b2", "abc", "--1", "1.0"};
  for (const char* in : syntax) {
    auto r = ParseInt(in, 0);
    ASSERT_FALSE(r) << in;
    EXPECT_TRUE(Is(r.error(), ErrSyntax)) << in;
  }
  // The two decimal values lie one past either end of int64_t; they fit in uint64_t, so ParseInt's
  // own bounds reject them.
  for (const char* in : {"9223372036854775808", "-9223372036854775809", "0xffffffffffffffffff"}) {
    auto r = ParseInt(in, 0);
    ASSERT_FALSE(r) << in;
    EXPECT_TRUE(Is(r.error(), ErrRange)) << in;
  }
}

TEST(StrconvTest, ParseIntDecimalRejectsPrefixesAndUnderscores) {
  // With an explicit base 10, leading zeros do not select octal.
  EXPECT_EQ(*ParseInt("-0012", 10), -12);
  for (const char* in : {"0x10", "1_000", "12 ", "+", "1e3"}) EXPECT_FALSE(ParseInt(in, 10)) << in;
  auto r = ParseInt("abc", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "strconv.ParseInt: parsing \"abc\": invalid syntax");
  // Too large even for uint64_t, so the error arises in the shared digit loop and must still name
  // ParseInt.
  r = ParseInt("99999999999999999999", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
}

TEST(StrconvTest, ParseUint) {
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  // One above UINT64_MAX: the last digit makes the sum wrap, which is the check after the
  // multiplication.
  EXPECT_TRUE(Is(ParseUint("18446744073709551616").error(), ErrRange));
  EXPECT_TRUE(Is(ParseUint("-1").error(), ErrSyntax));
}

TEST(StrconvTest, ParseBoolAcceptsGoWordsOnly) {
  for (const char* in : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(in)) << in;
  for (const char* in : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(in)) << in;
  // Other mixed-case spellings and surrounding blanks are refused, as matching is exact.
  for (const char* in : {"yes", "on", "tRUE", " true", ""}) EXPECT_FALSE(ParseBool(in)) << in;
  EXPECT_EQ(ParseBool("yes").error().message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

}  // namespace
}  // namespace velnor
