/*
 * Checks durations, instants, their text forms and the clocks against fixed expected values,
 * mostly through tables of rows walked by a loop. Results that hold a value or an error are
 * asserted before they are dereferenced in the loops, so a failed parse ends that test with its
 * message. Where two routes produce the same thing, such as the direct RFC 3339 writer and the
 * layout formatter, one serves as the reference for the other. Equality of times ignores the zone
 * offset, so offsets are checked through the formatted text or by a separate comparison.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(DurationTest, StringMatchesGoForms) {
  struct Case { int64_t ns; const char* want; };
  // The bytes C2 B5 are the UTF-8 micro sign. Rows above one minute show that zero units in the
  // middle are dropped only below the leading one: 8 minutes plus 1 ns gives "8m0.000000001s",
  // with the seconds kept. INT64_MIN matters because its magnitude does not fit in int64_t, so
  // printing it by simply negating the count would overflow.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {2200000, "2.2ms"},
      {3300000000, "3.3s"},
      {4 * 60000000000LL + 5000000000LL, "4m5s"},
      {4 * 60000000000LL + 5001000000LL, "4m5.001s"},
      {5 * 3600000000000LL + 6 * 60000000000LL + 7001000000LL, "5h6m7.001s"},
      {8 * 60000000000LL + 1, "8m0.000000001s"},
      {-1500000000, "-1.5s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Duration::Nanoseconds(c.ns).String(), c.want) << c.ns;
  }
}

TEST(DurationTest, ParseAcceptsGoSyntax) {
  struct Case { const char* in; int64_t ns; };
  // Both micro spellings are accepted, C2 B5 (micro sign) and CE BC (Greek mu). The minimum needs
  // its own row because its digits, 9223372036854775808, are one more than a positive int64_t can
  // hold. In the last row the exact product lies about 0.0000001 ns below 1200000000000, so
  // cutting off the exact value would give 1199999999999; the expected result is the full 20
  // minutes.
  const Case cases[] = {
      {"0", 0}, {"5s", 5000000000}, {"+5s", 5000000000}, {"-5s", -5000000000},
      {"1.5h", 5400000000000}, {"2h45m", 9900000000000}, {".5s", 500000000}, {"1.s", 1000000000},
      {"10us", 10000}, {"10\xC2\xB5s", 10000}, {"10\xCE\xBCs", 10000}, {"100ns", 100},
      {"1h1m1s1ms1us1ns", 3661001001001}, {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN}, {"0.3333333333333333333h", 1200000000000},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
}

TEST(DurationTest, ParseErrorsReadAsGo) {
  struct Case { const char* in; const char* err; };
  // A bare "3" lacks a unit, although a bare "0" parses. The count 9223372036854775808ns is
  // refused here without a sign, while the same digits after a minus are valid. The byte FF is not
  // valid UTF-8 and must appear in the message as the four characters \xff, not raw.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"1\xFFs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().message(), c.err);
  }
}

TEST(DurationTest, SecondsSatHoldsAtTheLimits) {
  // The limit is 9223372036 seconds. That times 1e9 is 9223372036000000000 and still fits, while
  // one second more would pass INT64_MAX, so the neighbouring rows test both sides of the cut for
  // each sign.
  constexpr int64_t kLimit = INT64_MAX / 1000000000;
  struct Case {
    int64_t seconds;
    int64_t want_ns;
  } cases[] = {
      {0, 0},
      {5400, 5400000000000},
      {-5400, -5400000000000},
      {kLimit, kLimit * 1000000000},
      {kLimit + 1, INT64_MAX},
      {INT64_MAX, INT64_MAX},
      {-kLimit, -kLimit * 1000000000},
      {-kLimit - 1, INT64_MIN},
      {INT64_MIN, INT64_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(Duration::SecondsSat(c.seconds).count(), c.want_ns) << c.seconds;
}

TEST(TimeTest, ZeroTimeAndRFC3339Forms) {
  EXPECT_EQ(Time().FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
  Time t = Time::Date(2026, 3, 4, 5, 6, 7);
  EXPECT_EQ(t.FormatRFC3339Nano(), "2026-03-04T05:06:07Z");
  EXPECT_EQ(t.Add(Duration::Milliseconds(120)).FormatRFC3339Nano(), "2026-03-04T05:06:07.12Z");
  EXPECT_EQ(t.Add(Duration::Nanoseconds(1)).FormatRFC3339Nano(), "2026-03-04T05:06:07.000000001Z");
  // The form without a fraction drops the 120 ms instead of rounding.
  EXPECT_EQ(t.Add(Duration::Milliseconds(120)).FormatRFC3339(), "2026-03-04T05:06:07Z");
  EXPECT_EQ(t.WithOffset(2 * 3600).FormatRFC3339(), "2026-03-04T07:06:07+02:00");
  // Taking 5h30m from 05:06:07 crosses midnight, so the date has to move back along with the clock
  // time.
  EXPECT_EQ(t.WithOffset(-(5 * 3600 + 30 * 60)).FormatRFC3339(), "2026-03-03T23:36:07-05:30");
  EXPECT_EQ(t.Format("2006-01-02 15:04:05"), "2026-03-04 05:06:07");
  EXPECT_EQ(t.Format("20060102-150405"), "20260304-050607");
  EXPECT_EQ(t.Format("2006_01"), "2026_03");
  // The _2 field pads a one-digit day with a space, which is why two spaces stand before the 4.
  EXPECT_EQ(t.Format("Mon Jan _2 3:04PM MST"), "Wed Mar  4 5:06AM UTC");
  // A fraction written with zeros has a fixed width, so 5 ms gives .005; one written with nines
  // would lose trailing zeros.
  EXPECT_EQ(t.Add(Duration::Milliseconds(5)).Format("05.000"), "07.005");
}

// The direct form is the layout's, byte for byte, and refuses the years
// RFC 3339 cannot carry.
TEST(TimeTest, DirectRFC3339NanoMatchesTheLayout) {
  const Time base = Time::Date(2026, 3, 4, 5, 6, 7);
  // The rows cover the first and last accepted years, an instant before 1970, a leap day and
  // offsets that are not whole minutes, which an hh:mm zone cannot express exactly. In the last
  // row the offset moves 23:00 back to 22:00, so the local year stays 9999.
  const Time cases[] = {
      Time(),
      base,
      base.Add(Duration::Nanoseconds(1)),
      base.Add(Duration::Nanoseconds(123456789)),
      base.Add(Duration::Milliseconds(120)),
      Time::Date(0, 1, 1),
      Time::Date(9999, 12, 31, 23, 59, 59, 999999999),
      Time::Date(1969, 12, 31, 23, 59, 59),
      Time::Date(2024, 2, 29, 12),
      base.WithOffset(2 * 3600),
      base.WithOffset(-(5 * 3600 + 30 * 60)),
      base.WithOffset(-30),
      base.WithOffset(14 * 3600 + 45 * 60 + 17),
      Time::Date(9999, 12, 31, 23).WithOffset(-3600),
  };
  for (const Time& t : cases) {
    char buf[Time::kRFC3339NanoMax];
    char* end = t.AppendRFC3339Nano(buf);
    ASSERT_NE(end, nullptr) << t.Format(kRFC3339Nano);
    // The text is bounded by the returned end, not by a terminator.
    EXPECT_EQ(std::string(buf, end), t.Format(kRFC3339Nano));
    EXPECT_EQ(t.FormatRFC3339Nano(), t.Format(kRFC3339Nano));
  }
  // The limit applies to the local year: 9999-12-31 23:00 UTC at +01:00 is already year 10000. The
  // 100-hour offset is refused although its year is fine, since two digits cannot hold the hours.
  for (const Time& t : {Time::Date(-1, 12, 31), Time::Date(10000, 1, 1), Time::Date(9999, 12, 31, 23).WithOffset(3600),
                        Time::Date(2026, 1, 1).WithOffset(100 * 3600)}) {
    char buf[Time::kRFC3339NanoMax];
    EXPECT_EQ(t.AppendRFC3339Nano(buf), nullptr) << t.Format(kRFC3339Nano);
    // The string form must still give a result where the buffer form refuses.
    EXPECT_EQ(t.FormatRFC3339Nano(), t.Format(kRFC3339Nano));
  }
}

TEST(TimeTest, ParseRFC3339RoundTripsAndKeepsOffset) {
  // The texts are already in the shortest form, without trailing fraction zeros, so output can be
  // compared with input directly. The 9999 row at -01:00 is an instant in year 10000 UTC, yet must
  // print with its local year.
  const char* texts[] = {"2026-03-04T05:06:07Z", "2026-03-04T05:06:07.123456789Z", "2026-03-04T07:06:07+02:00",
                         "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.5-01:00", "2024-02-29T00:00:00Z",
                         "2026-03-04T05:06:07+23:59", "2026-03-04T05:06:07-23:59"};
  for (const char* text : texts) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t) << text << ": " << t.error().message();
    EXPECT_EQ(t->FormatRFC3339Nano(), text);
  }
  auto a = ParseRFC3339("2026-03-04T07:06:07+02:00");
  auto b = ParseRFC3339("2026-03-04T05:06:07Z");
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  for (const char* bad : {"2026-03-04", "2026-03-04T05:06:07", "2026-02-30T00:00:00Z", "2026-13-01T00:00:00Z",
                          "2026-03-04T25:00:00Z", "x", "2026-03-04T05:06:07Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

// The direct reading of the usual form gives what the layout walk gives,
// and leaves every other text (and every error) to it.
TEST(TimeTest, ParseRFC3339MatchesTheLayoutWalk) {
  const char* texts[] = {"2026-03-04T05:06:07Z",          "2026-03-04T05:06:07.1Z",
                         "2026-03-04T05:06:07.123456789Z", "2026-03-04T05:06:07.1234567891234Z",
                         "2026-03-04T05:06:07,5Z",         "2026-03-04T05:06:07.000000000Z",
                         "2026-03-04T05:06:07+02:00",      "2026-03-04T05:06:07-05:30",
                         "2026-03-04T05:06:07.25-00:00",   "2024-02-29T23:59:59Z",
                         "0000-01-01T00:00:00Z",           "9999-12-31T23:59:59.999999999+23:59",
                         "2026-03-04t05:06:07z",           "2026-03-04T05:06:07.Z",
                         "2026-03-04T05:06:07+2:00",       "2026-03-04T05:06:07+24:00",
                         "2026-03-04T05:06:07+02:60",      "2026-03-04T05:06:07+02:00x",
                         "2023-02-29T00:00:00Z",           "2026-04-31T00:00:00Z",
                         "2026-00-10T00:00:00Z",           "2026-03-04T24:00:00Z",
                         "2026-03-04T05:60:00Z",           "2026-03-04T05:06:60Z",
                         "2026-03-04T05:06:07",            "20260-03-04T05:06:07Z",
                         "2026-03-04T05:06:07.123",        "2026-03-04T05:06:07+02"};
  for (const char* text : texts) {
    auto got = ParseRFC3339(text);
    auto walk = ParseTime(kRFC3339, text);
    std::string upper(text);
    // Lower-case t and z are accepted by the direct parser but not necessarily by the layout, so a
    // failed walk is retried with capitals. Index 10 is overwritten whatever it holds; in the
    // five-digit year row it is a day digit, and that text still fails on its year.
    if (upper.size() > 10) upper[10] = 'T';
    if (!upper.empty() && upper.back() == 'z') upper.back() = 'Z';
    if (!walk) walk = ParseTime(kRFC3339, upper);
    ASSERT_EQ(got.has_value(), walk.has_value()) << text;
    if (!got) continue;
    EXPECT_EQ(*got, *walk) << text;
    // Needed besides the equality above, which would pass with the wrong offset.
    EXPECT_EQ(got->Offset(), walk->Offset()) << text;
  }
}

// An accepted offset must be written back in a form that parses again, or a
// record holding it could not be restored.
TEST(TimeTest, ZoneOffsetsOutOfRangeAreRefused) {
  for (const char* bad : {"2026-03-04T05:06:07+24:00", "2026-03-04T05:06:07+24:60", "2026-03-04T05:06:07-24:00",
                          "2026-03-04T05:06:07+00:60", "2026-03-04T05:06:07-12:99"}) {
    auto t = ParseRFC3339(bad);
    // The streamed text is evaluated only when the expectation fails, that is when t holds a
    // value, so the dereference is valid.
    EXPECT_FALSE(t) << bad << " read as " << t->FormatRFC3339();
  }
  // This layout has a seconds part in the zone, and 60 is just past its range.
  auto t = ParseTime("2006-01-02 15:04:05 -07:00:00", "2026-03-04 05:06:07 +01:00:60");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "parsing time \"2026-03-04 05:06:07 +01:00:60\": time zone offset out of range");
}

TEST(TimeTest, ParseLayouts) {
  auto t = ParseTime(kDateTime, "2026-12-15 10:11:12");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, Time::Date(2026, 12, 15, 10, 11, 12));
  auto d = ParseTime("2006-01-02", "2026-12-15");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Unix(), Time::Date(2026, 12, 15).Unix());
  EXPECT_FALSE(ParseTime("2006-01-02", "2026-12-15 extra"));
  // A zone abbreviation names the zone; the numeric offset beside it is the
  // instant's, and an unknown one alone reads as UTC.
  constexpr std::string_view kGoString = "2006-01-02 15:04:05.999999999 -0700 MST";
  // 11:11:12.5 at +01:00 is 10:11:12.5 UTC, the instant expected below.
  auto cet = ParseTime(kGoString, "2026-12-15 11:11:12.5 +0100 CET");
  ASSERT_TRUE(cet) << cet.error().message();
  EXPECT_EQ(*cet, Time::Date(2026, 12, 15, 10, 11, 12, 500000000));
  EXPECT_EQ(ParseTime("2006-01-02 15:04:05 MST", "2026-12-15 10:11:12 ChST").value(),
            Time::Date(2026, 12, 15, 10, 11, 12));
  // Abbreviations in lower case or of only two letters are refused, even with a valid numeric
  // offset beside them.
  EXPECT_FALSE(ParseTime(kGoString, "2026-12-15 11:11:12 +0100 cet"));
  EXPECT_FALSE(ParseTime(kGoString, "2026-12-15 11:11:12 +0100 CE"));
}

TEST(TimeTest, ArithmeticAndCivilFields) {
  Time t = Time::Date(2026, 1, 31, 23, 59, 59, 999999999);
  // One nanosecond carries through seconds, minutes, hours and day into the next month.
  EXPECT_EQ(t.Add(Duration::Nanoseconds(1)), Time::Date(2026, 2, 1));
  EXPECT_EQ(Time::Date(2026, 13, 1), Time::Date(2027, 1, 1));
  // The month is added first, giving February 31, which normalises past the 28 days of February
  // 2026 to March 3.
  EXPECT_EQ(Time::Date(2026, 1, 31).AddDate(0, 1, 0), Time::Date(2026, 3, 3));
  EXPECT_EQ(t.Year(), 2026);
  EXPECT_EQ(t.GetMonth(), Month::kJanuary);
  EXPECT_EQ(t.Day(), 31);
  EXPECT_EQ(t.Weekday(), 6);  // a Saturday
  EXPECT_EQ(Time::Date(2026, 12, 15).Sub(Time::Date(2026, 12, 14)), Duration::Hours(24));
  // The gap is about 6.4e19 ns, beyond the 9.2e18 that int64_t can hold.
  EXPECT_EQ(Time().Sub(Time::Date(2026, 1, 1)).count(), INT64_MIN);  // saturates
  EXPECT_EQ(Time::Date(2026, 5, 5, 10, 37).Truncate(Duration::Hours(1)), Time::Date(2026, 5, 5, 10));
  EXPECT_EQ(Time::FromUnix(0).FormatRFC3339(), "1970-01-01T00:00:00Z");
  // Nanoseconds stay in [0, 1e9), so -1 must split into second -1 and 999999999 ns, rounding down
  // and not toward zero.
  EXPECT_EQ(Time::FromUnixNano(-1).FormatRFC3339Nano(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::FromUnixMilli(1700000000123).UnixMilli(), 1700000000123);
}

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  // The clock stores Unix nanoseconds in an int64_t, so the times given to it must lie within
  // roughly 1677 to 2262.
  FakeClock clock(Time::Date(2026, 1, 1));
  Time a = clock.Now();
  clock.Advance(Duration::Minutes(5));
  EXPECT_EQ(clock.Now().Sub(a), Duration::Minutes(5));
  clock.Set(Time::Date(2030, 1, 1));
  EXPECT_EQ(clock.Now().Year(), 2030);
  // The real clock has no exact expected value, so only a lower bound is checked; it relies on the
  // machine's date being set.
  EXPECT_GT(SystemClock().Now().Year(), 2020);
}

}  // namespace
}  // namespace velnor
