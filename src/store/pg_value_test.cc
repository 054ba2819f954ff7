/*
 * Checks the conversions between column values and C++ values without a database: array literals,
 * timestamps and whole rows are built and read in memory. Most of the work is done by tables of
 * inputs with their wanted results, so a failing case prints its own input. Targets often start
 * with a leftover value, which shows whether a call replaces, clears or keeps what was there.
 */
#include "store/pg_value.h"

#include <gtest/gtest.h>

namespace velnor::store {
namespace {

using Strings = std::vector<std::string>;

TEST(TextArrayTest, ReadsLiteralsAsPostgresPrintsThem) {
  struct Case {
    std::string in;
    Strings want;
  };
  // Outside quotes a backslash is an ordinary character, so {a\b} stays a\b, and spaces count as
  // part of the element. Only the outer braces are removed, which is why {{a,b}} splits into "{a"
  // and "b}". An unclosed quote runs to the closing brace, and a backslash with nothing after it
  // is kept.
  const Case cases[] = {
      {"", {}},
      {"{}", {}},
      {"  {}  ", {}},
      {"{a,b}", {"a", "b"}},
      {"{a, b}", {"a", " b"}},
      {"{NULL}", {"NULL"}},
      {"{\"\"}", {""}},
      {"{a,}", {"a", ""}},
      {"{,}", {"", ""}},
      {"{a\"b\"c}", {"abc"}},
      {"{\"a,b\",\"c\\\"d\",\"e\\\\f\"}", {"a,b", "c\"d", "e\\f"}},
      {"{\"unclosed,x}", {"unclosed,x"}},
      {"{{a,b}}", {"{a", "b}"}},
      {"{a\\b}", {"a\\b"}},
      {"{\"tail\\}", {"tail\\"}},
  };
  for (const auto& c : cases) {
    Strings out = {"old"};
    ASSERT_TRUE(ParsePostgresTextArray(c.in, out)) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(TextArrayTest, RefusesTextWithoutBraces) {
  // A lone "{" is refused because one character cannot serve as both the opening and the closing
  // brace.
  for (std::string in : {"{", "a", "{a", "a}", "[a]"}) {
    Strings out = {"kept"};
    auto st = ParsePostgresTextArray(in, out);
    ASSERT_FALSE(st) << in;
    EXPECT_EQ(st.error().message(), "parsePostgresTextArray: invalid literal \"" + in + "\"");
    EXPECT_EQ(out, Strings{"kept"});
  }
}

TEST(TextArrayTest, FormattedLiteralReadsBack) {
  // Most of these elements would change or split if written bare: the comma separates, quote and
  // backslash are syntax, and PostgreSQL reads an unquoted NULL as a null element.
  Strings in = {"", "a b", "x,y", "q\"uote", "back\\slash", "{brace}", "NULL", "ünï"};
  Strings out;
  ASSERT_TRUE(ParsePostgresTextArray(FormatPostgresTextArray(in), out));
  EXPECT_EQ(out, in);
  ASSERT_TRUE(ParsePostgresTextArray(FormatPostgresTextArray({}), out));
  EXPECT_TRUE(out.empty());
}

TEST(PgTimestampTest, FormatsUtcWithMicroseconds) {
  EXPECT_EQ(FormatPgTimestamp(Time()), "0001-01-01 00:00:00.000000+00");
  // WithOffset changes the zone shown, not the instant, so the output is still 13:45 UTC. The
  // nanoseconds 123456789 become .123456; rounding would have given .123457.
  Time t = Time::Date(2024, 5, 1, 13, 45, 0, 123456789).WithOffset(3600);
  EXPECT_EQ(FormatPgTimestamp(t), "2024-05-01 13:45:00.123456+00");
}

TEST(PgTimestampTest, ParsesServerAndSideStoreForms) {
  struct Case {
    std::string in;
    Time want;
  };
  // Offsets are subtracted to reach UTC: 19:15 at +05:30 is 13:45, and 13:45:00 at -01:00:30 is
  // 14:45:30. The year 1 BC is year 0 for Time::Date.
  const Case cases[] = {
      {"2024-05-01 13:45:00+00", Time::Date(2024, 5, 1, 13, 45)},
      {"2024-05-01 13:45:00.5+00", Time::Date(2024, 5, 1, 13, 45, 0, 500000000)},
      {"2024-05-01 19:15:00+05:30", Time::Date(2024, 5, 1, 13, 45)},
      {"2024-05-01 13:45:00-01:00:30", Time::Date(2024, 5, 1, 14, 45, 30)},
      {"2024-05-01 13:45:00", Time::Date(2024, 5, 1, 13, 45)},
      {"2024-05-01T13:45:00Z", Time::Date(2024, 5, 1, 13, 45)},
      {"2024-05-01 13:45:00.123456789+0000", Time::Date(2024, 5, 1, 13, 45, 0, 123456789)},
      {"2024-05-01", Time::Date(2024, 5, 1)},
      {"0001-01-01 00:00:00+00", Time()},
      {"0001-01-01 00:00:00+00 BC", Time::Date(0, 1, 1)},
  };
  for (const auto& c : cases) {
    auto t = ParsePgTimestamp(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.in;
    EXPECT_EQ(t->Offset(), 0) << c.in;
  }
  for (std::string bad : {"", "yesterday", "2024-13-01", "2024-05-01 13", "2024-05-01 13:45:00+", "infinity"}) {
    EXPECT_FALSE(ParsePgTimestamp(bad)) << bad;
  }
}

TEST(ScanValuesTest, ConvertsTypedColumns) {
  std::string s;
  int64_t i = 0;
  bool b = false;
  double d = 0;
  Time t;
  // Preset so that the NULL column has something to clear.
  std::optional<std::string> os = "x";
  std::optional<Time> ot;
  Strings arr;
  SqlArgs cols = {SqlValue(int64_t{42}), SqlValue("17"), SqlValue(int64_t{1}), SqlValue("2.5"),
                  SqlValue("2024-05-01 13:45:00"), SqlValue(), SqlValue("2024-05-01T13:45:00Z"),
                  SqlValue("{a,b}")};
  // Columns and destinations pair up by position: the integer 42 goes to text, "17" to an integer,
  // 1 to a flag.
  SqlDest dests[] = {&s, &i, &b, &d, &t, &os, &ot, ScanTextArray(&arr)};
  ASSERT_TRUE(ScanValues(cols, dests));
  EXPECT_EQ(s, "42");
  EXPECT_EQ(i, 17);
  EXPECT_TRUE(b);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(t, Time::Date(2024, 5, 1, 13, 45));
  EXPECT_FALSE(os.has_value());
  ASSERT_TRUE(ot.has_value());
  EXPECT_EQ(*ot, Time::Date(2024, 5, 1, 13, 45));
  EXPECT_EQ(arr, (Strings{"a", "b"}));
}

TEST(ScanValuesTest, NullIntoPlainTargetFails) {
  std::string s;
  std::vector<std::string> names = {"name"};
  SqlArgs cols = {SqlValue()};
  SqlDest dests[] = {&s};
  auto st = ScanValues(cols, dests, names);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "scan error on column index 0, name \"name\": converting NULL to string is unsupported");
}

TEST(ScanValuesTest, ArrayAndNullStringSources) {
  Strings arr = {"kept"};
  SqlArgs ints = {SqlValue(int64_t{5})};
  SqlDest to_arr[] = {ScanTextArray(&arr)};
  auto st = ScanValues(ints, to_arr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stringArray.Scan: unsupported source type int64");

  SqlArgs nul = {SqlValue()};
  ASSERT_TRUE(ScanValues(nul, to_arr));
  EXPECT_TRUE(arr.empty());

  // An integer source sets the flag but leaves the text alone, so "old" must survive the first
  // scan; the NULL after it clears both.
  SqlNullString ns{"old", false};
  SqlDest to_ns[] = {&ns};
  ASSERT_TRUE(ScanValues(ints, to_ns));
  EXPECT_TRUE(ns.valid);
  EXPECT_EQ(ns.value, "old");
  ASSERT_TRUE(ScanValues(nul, to_ns));
  EXPECT_FALSE(ns.valid);
  EXPECT_EQ(ns.value, "");
  SqlArgs text = {SqlValue("x")};
  ASSERT_TRUE(ScanValues(text, to_ns));
  EXPECT_TRUE(ns.valid);
  EXPECT_EQ(ns.value, "x");
}

TEST(ScanValuesTest, CountMismatchFails) {
  std::string s;
  SqlArgs cols = {SqlValue("a"), SqlValue("b")};
  SqlDest dests[] = {&s};
  EXPECT_FALSE(ScanValues(cols, dests));
}

}  // namespace
}  // namespace velnor::store
