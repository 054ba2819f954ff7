/*
 * Computes instants, durations and calendar dates, and converts them to and from text with Go's
 * reference layouts. A Time holds whole seconds, a nanosecond part and a zone offset in seconds;
 * the offset changes the fields that are shown, not the instant. Calendar work goes through a
 * count of days since 1970, which DaysFromCivil and CivilFromDays convert in opposite directions.
 * Format and ParseTime both walk a layout with NextChunk, so they agree on what counts as an
 * element. RFC 3339 text has direct routes that fall back to that walk. The clocks at the end
 * supply current instants.
 */
#include "base/time.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/strings.h"

namespace velnor {
namespace {

constexpr int64_t kNano = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year. For 2024-02-29 y becomes 2023 and doy comes out as 365.
  y -= m <= 2;
  // An era is 400 years. Division truncates toward zero, so negative years are shifted first: -1
  // gives era -1, and yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * n + 2) / 5 is the number of days before month n, with March as 0: April gives 31 and
  // May gives 61.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 Gregorian years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// A calendar date with month from 1 to 12 and day from 1 to 31, as CivilFromDays fills it.
struct Civil {
  int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil: finds the 400-year era, the year within it and then the
// March-based month, undoing each step. Days before 1970 are negative and work too.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // an era: for doe 146096 it gives 145999 / 365 = 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 0 to 9 are March to December, and 10 and 11 are January and February.
  // Those two belong to the next calendar year, hence the year correction below.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{y + (m <= 2), static_cast<int>(m), static_cast<int>(d)};
}

// Division rounded toward negative infinity, where C++ rounds toward zero. One second before 1970
// must fall on day -1: FloorDiv(-1, 86400) is -1, while -1 / 86400 is 0. The divisor must not be
// zero; the callers here pass positive constants.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char* const kLongMonths[] = {"January", "February", "March", "April",
                                   "May", "June", "July", "August",
                                   "September", "October", "November", "December"};

// Go's time package quote: non-ASCII and control bytes as \xHH.
std::string TimeQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type keeps bytes from 0x80 up positive, which both the comparison and the index
  // into kHex need. Escaping goes byte by byte, so a two-byte character becomes two \x escapes.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

// ---------------------------------------------------------------- Duration

namespace {
// Writes the lowest prec decimal digits of v as a fraction, backwards and ending at w, and returns
// the new start. Trailing zeros are dropped, and the point too if nothing remains. v is left
// holding the integer part: 1500 with prec 3 writes ".5" and leaves 1.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes v in decimal so that it ends just before w and returns the new start. Zero needs its own
// branch because the loop would write no digit for it.
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}
}  // namespace

// The text is built from the end of the buffer toward the front, since the smallest unit is split
// off first. The longest result, "-2562047h47m16.854775808s", takes 25 of the 32 bytes.
std::string Duration::String() const {
  char buf[32];
  size_t w = sizeof(buf);
  uint64_t u = static_cast<uint64_t>(ns_);
  bool neg = ns_ < 0;
  // Negating the unsigned copy is defined even for the lowest int64_t, whose magnitude of 2^63
  // does not fit in a signed value.
  if (neg) u = -u;
  // Below one second a single smaller unit is used, chosen so that the number before the point is
  // not zero: 1500000 ns gives "1.5ms".
  if (u < static_cast<uint64_t>(kNano)) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte before 's' for the unit's prefix, or for the digit of "0s".
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The micro sign is two bytes in UTF-8, so one more byte is needed besides the one already
      // reserved.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    // Minutes and hours appear only if the value reaches them, but with hours present the smaller
    // units are written even when zero: 3600 seconds gives "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

// Adds up a run of number and unit pairs such as "1h15m30.5s" after one optional sign. The sum is
// held as an unsigned magnitude, and the sign is applied at the end. Units may come in any order
// and may repeat.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail("time: invalid duration " + TimeQuote(orig)); };
  // 2^63 is one more than the largest int64_t and exactly the magnitude of the lowest, so the most
  // negative duration can still be read.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. The sign is already gone, so "-0" and "+0"
  // pass as well.
  if (s == "0") return Duration();
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Leading integer.
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Testing before the multiplication keeps v * 10 plus a digit within uint64_t; the test
      // after it then catches the last few values above the limit.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i != 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        // Once the fraction holds as many digits as fit, the rest are consumed but ignored. scale
        // grows only with the digits kept, so f / scale remains the right fraction.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) { overflow = true; continue; }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) { overflow = true; continue; }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    // Digits may be missing on one side of the point but not on both: "1.s" and ".5s" pass, ".s"
    // does not.
    if (!pre && !post) return invalid();
    size_t k = 0;
    // The unit is everything up to the next digit or point. A sign inside the text therefore
    // becomes part of the unit: "1h-5m" is refused for the unknown unit "h-".
    for (; k < s.size(); k++) {
      char c = s[k];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return Fail("time: missing unit in duration " + TimeQuote(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    // Microseconds have three spellings: "us", the micro sign U+00B5 and the Greek letter mu
    // U+03BC.
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = kNano;
    else if (u == "m") unit = 60 * kNano;
    else if (u == "h") unit = 3600 * kNano;
    else return Fail("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
    // Dividing the limit avoids the overflow that multiplying first could cause.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale is 10, which adds 5 * (3600 s / 10) = 1800 s to the 3600 s
      // from the integer part. What is left below a nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // The unsigned negation turns a magnitude of 2^63 into the lowest int64_t; a positive value of
  // that size does not fit and is refused below.
  if (neg) return Duration::Nanoseconds(static_cast<int64_t>(-d));
  if (d > kLimit - 1) return invalid();
  return Duration::Nanoseconds(static_cast<int64_t>(d));
}

// -------------------------------------------------------------------- Time

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // Accepts any nsec and carries whole seconds over, so that the stored part is 0 to 999999999.
  // With sec 0 and nsec -1 the result is second -1 and nanosecond 999999999.
  if (nsec < 0 || nsec >= kNano) {
    int64_t n = FloorDiv(nsec, kNano);
    sec += n;
    nsec -= n * kNano;
  }
  return FromInternal(sec + kUnixToInternal, static_cast<int32_t>(nsec), 0);
}

// Rounding the seconds down keeps the remainder non-negative for instants before 1970: -1 becomes
// second -1 plus 999999999 ns.
Time Time::FromUnixNano(int64_t ns) { return FromUnix(FloorDiv(ns, kNano), ns - FloorDiv(ns, kNano) * kNano); }

// The same split by 1000: -1 ms becomes second -1 plus 999 ms.
Time Time::FromUnixMilli(int64_t ms) { return FromUnix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1000000); }

// Builds an instant from fields read as UTC, and fields out of range carry over instead of
// failing. Month 14 and day 30 of 2023 become February 30, 2024, which is March 1. AddDate relies
// on this; ParseTime checks its fields itself before it calls here.
Time Time::Date(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec) {
  int64_t m = month - 1;
  year += FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  int64_t s = static_cast<int64_t>(sec) + FloorDiv(nsec, kNano);
  nsec -= FloorDiv(nsec, kNano) * kNano;
  // Only the first of the month goes through the calendar formula. The day is added as a plain
  // count, so zero, negative and oversized days move into neighbouring months.
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(m + 1), 1) + (day - 1);
  int64_t unix = days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(min) * 60 + s;
  return FromUnix(unix, nsec);
}

// int64_t nanoseconds cover roughly the years 1677 to 2262. Instants outside are clamped to the
// nearest end, which the 128-bit product makes possible to detect.
int64_t Time::UnixNano() const {
  __int128 v = static_cast<__int128>(Unix()) * kNano + nsec_;
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

int64_t Time::UnixMilli() const { return Unix() * 1000 + nsec_ / 1000000; }

// The remainder has the sign of d, so the sum of the nanosecond parts lies between -1 s and 2 s
// and a single carry is enough. Adding -0.5 s to a part of 0.2 s gives -0.3 s, which becomes one
// second less and 0.7 s. The copy keeps the zone offset.
Time Time::Add(Duration d) const {
  int64_t dsec = d.count() / kNano;
  int64_t nsec = nsec_ + d.count() % kNano;
  if (nsec >= kNano) { dsec++; nsec -= kNano; }
  else if (nsec < 0) { dsec--; nsec += kNano; }
  Time t = *this;
  t.sec_ += dsec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

// Compares instants, so the zone offsets play no part. A difference too large for a Duration is
// clamped to its largest or smallest value.
Duration Time::Sub(const Time& u) const {
  __int128 d = (static_cast<__int128>(sec_) - u.sec_) * kNano + (nsec_ - u.nsec_);
  if (d > INT64_MAX) return Duration::Nanoseconds(INT64_MAX);
  if (d < INT64_MIN) return Duration::Nanoseconds(INT64_MIN);
  return Duration::Nanoseconds(static_cast<int64_t>(d));
}

// Rounds down to a multiple of d counted from the zero of sec_, not from 1970 and not from local
// midnight. The offset is left out of the sum, so the same instant is cut at the same place in
// each zone. A zero or negative d returns the time unchanged.
Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  __int128 total = static_cast<__int128>(sec_) * kNano + nsec_;
  __int128 r = total % d.count();
  if (r < 0) r += d.count();
  total -= r;
  Time t = *this;
  t.sec_ = static_cast<int64_t>(total / kNano);
  t.nsec_ = static_cast<int32_t>(total % kNano);
  return t;
}

namespace {
// Local seconds since 1970 in the time's zone.
int64_t LocalUnix(const Time& t) { return t.Unix() + t.Offset(); }
}  // namespace

// Works on the local calendar date and keeps the time of day and the offset. Date carries what
// does not fit: one month after 2023-01-31 is February 31, which becomes March 3.
Time Time::AddDate(int years, int months, int days) const {
  int64_t local = LocalUnix(*this);
  int64_t day = FloorDiv(local, 86400);
  int64_t secs = local - day * 86400;
  Civil c = CivilFromDays(day);
  Time u = Date(c.year + years, c.month + months, c.day + days, static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60), nsec_);
  // Date took the local fields as if they were UTC, so the offset is subtracted to reach the real
  // instant. Setting offset_ afterwards changes only how it is shown.
  u = u.Add(Duration::Seconds(-offset_));
  u.offset_ = offset_;
  return u;
}

int64_t Time::Year() const { return CivilFromDays(FloorDiv(LocalUnix(*this), 86400)).year; }
Month Time::GetMonth() const { return static_cast<Month>(CivilFromDays(FloorDiv(LocalUnix(*this), 86400)).month); }
int Time::Day() const { return CivilFromDays(FloorDiv(LocalUnix(*this), 86400)).day; }
// Hour, Minute and Second take the seconds since local midnight. FloorDiv keeps that count within
// 0 to 86399 before 1970 too: local second -1 reads as 23:59:59.
int Time::Hour() const { int64_t l = LocalUnix(*this); return static_cast<int>((l - FloorDiv(l, 86400) * 86400) / 3600); }
int Time::Minute() const { int64_t l = LocalUnix(*this); return static_cast<int>((l - FloorDiv(l, 86400) * 86400) / 60 % 60); }
int Time::Second() const { int64_t l = LocalUnix(*this); return static_cast<int>((l - FloorDiv(l, 86400) * 86400) % 60); }
// Counts from 1, so January 1 is day 1 and December 31 is 365 or 366.
int Time::YearDay() const {
  int64_t day = FloorDiv(LocalUnix(*this), 86400);
  Civil c = CivilFromDays(day);
  return static_cast<int>(day - DaysFromCivil(c.year, 1, 1)) + 1;
}
int Time::Weekday() const {
  int64_t day = FloorDiv(LocalUnix(*this), 86400);  // 1970-01-01 was a Thursday
  // Adding 4 makes Sunday 0, the order of kLongDays: day 0 gives 4, Thursday. The remainder can be
  // negative before 1970, so day -5 gives -1 and is raised to 6, Saturday.
  int64_t w = (day + 4) % 7;
  if (w < 0) w += 7;
  return static_cast<int>(w);
}

// ------------------------------------------------------------------ layouts

namespace {

// The kinds of element a layout can hold, with kNone for "no further element". Format and
// ParseTime treat a kind without its own case as a numeric zone, so a new kind that is not a zone
// needs a case in both.
enum class Std {
  kNone, kLongMonth, kMonth, kNumMonth, kZeroMonth, kLongWeekDay, kWeekDay,
  kDay, kUnderDay, kZeroDay, kUnderYearDay, kZeroYearDay, kHour, kHour12,
  kZeroHour12, kMinute, kZeroMinute, kSecond, kZeroSecond, kLongYear, kYear,
  kPM, kpm, kTZ, kISO8601TZ, kISO8601SecondsTZ, kISO8601ShortTZ, kISO8601ColonTZ,
  kISO8601ColonSecondsTZ, kNumTZ, kNumSecondsTz, kNumShortTZ, kNumColonTZ,
  kNumColonSecondsTZ, kFracSecond0, kFracSecond9,
};

// One step of the walk: literal text, the element after it and the rest of the layout. The views
// point into the layout, which must outlive them. frac_digits and frac_sep carry meaning only for
// the two fractional kinds.
struct Chunk {
  std::string_view prefix;
  Std std = Std::kNone;
  int frac_digits = 0;
  char frac_sep = '.';
  std::string_view suffix;
};

bool StartsWith(std::string_view s, size_t i, std::string_view p) { return s.substr(i, p.size()) == p; }

// Tells a short name from the start of an ordinary word. The end of the layout counts as no
// lower-case letter.
bool StartsWithLowerCase(std::string_view s, size_t i) {
  if (i >= s.size()) return false;
  return s[i] >= 'a' && s[i] <= 'z';
}

// Go's nextStdChunk.
Chunk NextChunk(std::string_view layout) {
  // Stops at the leftmost element. Within a case the longer spellings are tested before their own
  // beginnings, and this order must be kept when elements are added.
  for (size_t i = 0; i < layout.size(); i++) {
    char c = layout[i];
    auto hit = [&](Std std, size_t len) {
      return Chunk{layout.substr(0, i), std, 0, '.', layout.substr(i + len)};
    };
    switch (c) {
      case 'J':
        if (StartsWith(layout, i, "Jan")) {
          if (StartsWith(layout, i, "January")) return hit(Std::kLongMonth, 7);
          // In "Janet" the letters "Jan" stay literal because a lower-case letter follows; "Jan"
          // before a space or the end is the month.
          if (!StartsWithLowerCase(layout, i + 3)) return hit(Std::kMonth, 3);
        }
        break;
      case 'M':
        if (StartsWith(layout, i, "Mon")) {
          if (StartsWith(layout, i, "Monday")) return hit(Std::kLongWeekDay, 6);
          if (!StartsWithLowerCase(layout, i + 3)) return hit(Std::kWeekDay, 3);
        }
        if (StartsWith(layout, i, "MST")) return hit(Std::kTZ, 3);
        break;
      case '0':
        // "01" to "06" are month, day, 12-hour hour, minute, second and two-digit year, in the
        // order of the table, which is indexed by the second digit.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static const Std kStd0[] = {Std::kZeroMonth, Std::kZeroDay, Std::kZeroHour12,
                                      Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return hit(kStd0[layout[i + 1] - '1'], 2);
        }
        if (StartsWith(layout, i, "002")) return hit(Std::kZeroYearDay, 3);
        break;
      case '1':
        // "15" has to be tried before the single "1", or an hour would be read as a month followed
        // by a literal-looking 5. The same holds for "2006" and "2" below.
        if (StartsWith(layout, i, "15")) return hit(Std::kHour, 2);
        return hit(Std::kNumMonth, 1);
      case '2':
        if (StartsWith(layout, i, "2006")) return hit(Std::kLongYear, 4);
        return hit(Std::kDay, 1);
      case '_':
        if (StartsWith(layout, i, "_2")) {
          // In "_2006" the underscore is literal text in front of a four-digit year, not a
          // space-padded day followed by "006".
          if (StartsWith(layout, i, "_2006")) {
            return Chunk{layout.substr(0, i + 1), Std::kLongYear, 0, '.', layout.substr(i + 5)};
          }
          return hit(Std::kUnderDay, 2);
        }
        if (StartsWith(layout, i, "__2")) return hit(Std::kUnderYearDay, 3);
        break;
      // A lone 3, 4 or 5 is an element wherever it stands, so these digits cannot serve as literal
      // text in a layout.
      case '3': return hit(Std::kHour12, 1);
      case '4': return hit(Std::kMinute, 1);
      case '5': return hit(Std::kSecond, 1);
      case 'P':
        if (StartsWith(layout, i, "PM")) return hit(Std::kPM, 2);
        break;
      case 'p':
        if (StartsWith(layout, i, "pm")) return hit(Std::kpm, 2);
        break;
      case '-':
        // "-070000" must come before "-0700", and that before "-07"; otherwise the shorter form
        // would match and leave zeros behind as separate text.
        if (StartsWith(layout, i, "-070000")) return hit(Std::kNumSecondsTz, 7);
        if (StartsWith(layout, i, "-07:00:00")) return hit(Std::kNumColonSecondsTZ, 9);
        if (StartsWith(layout, i, "-0700")) return hit(Std::kNumTZ, 5);
        if (StartsWith(layout, i, "-07:00")) return hit(Std::kNumColonTZ, 6);
        if (StartsWith(layout, i, "-07")) return hit(Std::kNumShortTZ, 3);
        break;
      case 'Z':
        if (StartsWith(layout, i, "Z070000")) return hit(Std::kISO8601SecondsTZ, 7);
        if (StartsWith(layout, i, "Z07:00:00")) return hit(Std::kISO8601ColonSecondsTZ, 9);
        if (StartsWith(layout, i, "Z0700")) return hit(Std::kISO8601TZ, 5);
        if (StartsWith(layout, i, "Z07:00")) return hit(Std::kISO8601ColonTZ, 6);
        if (StartsWith(layout, i, "Z07")) return hit(Std::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) j++;
          // A run of zeros or nines is a fraction only if no other digit follows. In ".005" it is
          // not one: the point stays literal and the "05" is later found as seconds.
          bool digit_after = j < layout.size() && layout[j] >= '0' && layout[j] <= '9';
          if (!digit_after) {
            Chunk ch_out{layout.substr(0, i), ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9,
                         static_cast<int>(j - (i + 1)), c, layout.substr(j)};
            return ch_out;
          }
        }
        break;
      default:
        break;
    }
  }
  // No element is left: the rest of the layout is literal, and kNone ends the caller's loop.
  return Chunk{layout, Std::kNone, 0, '.', {}};
}

// Pads with zeros to width digits, not counting the sign: -5 with width 2 gives "-05". Longer
// numbers are written in full, so width 0 means no padding.
void AppendInt(std::string& b, int64_t x, int width) {
  if (x < 0) {
    b += '-';
    x = -x;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + x % 10);
    x /= 10;
  } while (x > 0);
  for (int i = n; i < width; i++) b += '0';
  while (n > 0) b += buf[--n];
}

void AppendZone(std::string& b, int32_t offset, Std std) {
  // The kinds written with a leading Z in the layout show UTC as "Z"; the numeric kinds write
  // "+00:00" or its like.
  bool iso = std == Std::kISO8601TZ || std == Std::kISO8601ColonTZ || std == Std::kISO8601SecondsTZ ||
             std == Std::kISO8601ShortTZ || std == Std::kISO8601ColonSecondsTZ;
  if (iso && offset == 0) {
    b += 'Z';
    return;
  }
  // Hours and minutes come from the offset in whole minutes: -19800 gives -330, which is written
  // as "-05:30" in the colon form.
  int zone = offset / 60;
  int absoff = offset;
  if (zone < 0) {
    b += '-';
    zone = -zone;
    absoff = -absoff;
  } else {
    b += '+';
  }
  AppendInt(b, zone / 60, 2);
  if (std == Std::kISO8601ColonTZ || std == Std::kNumColonTZ || std == Std::kISO8601ColonSecondsTZ ||
      std == Std::kNumColonSecondsTZ) {
    b += ':';
  }
  if (std != Std::kNumShortTZ && std != Std::kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
  if (std == Std::kISO8601SecondsTZ || std == Std::kNumSecondsTz || std == Std::kNumColonSecondsTZ ||
      std == Std::kISO8601ColonSecondsTZ) {
    if (std == Std::kNumColonSecondsTZ || std == Std::kISO8601ColonSecondsTZ) b += ':';
    AppendInt(b, absoff % 60, 2);
  }
}

}  // namespace

std::string Time::Format(std::string_view layout) const {
  std::string b;
  b.reserve(layout.size() + 10);
  // The local fields are worked out once for the whole layout. Weekday and YearDay repeat the
  // calculation when an element asks for them.
  int64_t local = LocalUnix(*this);
  int64_t day = FloorDiv(local, 86400);
  int64_t secs = local - day * 86400;
  Civil c = CivilFromDays(day);
  int hour = static_cast<int>(secs / 3600), min = static_cast<int>(secs / 60 % 60),
      sec = static_cast<int>(secs % 60);
  // Each round copies the literal text, writes one element and goes on with the rest; trailing
  // literal text arrives with kNone and is copied before the loop ends.
  while (!layout.empty()) {
    Chunk ch = NextChunk(layout);
    b.append(ch.prefix);
    if (ch.std == Std::kNone) break;
    layout = ch.suffix;
    switch (ch.std) {
      // Adding 100 keeps the two digits non-negative for years below zero: -1 gives 99.
      case Std::kYear: AppendInt(b, ((c.year % 100) + 100) % 100, 2); break;
      case Std::kLongYear: AppendInt(b, c.year, 4); break;
      case Std::kMonth: b.append(std::string_view(kLongMonths[c.month - 1]).substr(0, 3)); break;
      case Std::kLongMonth: b.append(kLongMonths[c.month - 1]); break;
      case Std::kNumMonth: AppendInt(b, c.month, 0); break;
      case Std::kZeroMonth: AppendInt(b, c.month, 2); break;
      case Std::kWeekDay: b.append(std::string_view(kLongDays[Weekday()]).substr(0, 3)); break;
      case Std::kLongWeekDay: b.append(kLongDays[Weekday()]); break;
      case Std::kDay: AppendInt(b, c.day, 0); break;
      case Std::kUnderDay:
        if (c.day < 10) b += ' ';
        AppendInt(b, c.day, 0);
        break;
      case Std::kZeroDay: AppendInt(b, c.day, 2); break;
      case Std::kUnderYearDay: {
        int yd = YearDay();
        if (yd < 100) { b += ' '; if (yd < 10) b += ' '; }
        AppendInt(b, yd, 0);
        break;
      }
      case Std::kZeroYearDay: AppendInt(b, YearDay(), 3); break;
      case Std::kHour: AppendInt(b, hour, 2); break;
      // On a 12-hour dial hours 0 and 12 both read 12, and 13 reads 1.
      case Std::kHour12: { int hr = hour % 12; AppendInt(b, hr == 0 ? 12 : hr, 0); break; }
      case Std::kZeroHour12: { int hr = hour % 12; AppendInt(b, hr == 0 ? 12 : hr, 2); break; }
      case Std::kMinute: AppendInt(b, min, 0); break;
      case Std::kZeroMinute: AppendInt(b, min, 2); break;
      case Std::kSecond: AppendInt(b, sec, 0); break;
      case Std::kZeroSecond: AppendInt(b, sec, 2); break;
      case Std::kPM: b += hour >= 12 ? "PM" : "AM"; break;
      case Std::kpm: b += hour >= 12 ? "pm" : "am"; break;
      case Std::kTZ:
        // A Time carries an offset but no zone name, so any offset other than zero is written as a
        // number: 3600 gives "+01" and 19800 gives "+0530".
        if (offset_ == 0) {
          b += "UTC";
        } else {
          AppendZone(b, offset_, Std::kNumShortTZ);
          if (offset_ % 3600 != 0) AppendInt(b, std::abs(offset_ / 60 % 60), 2);
        }
        break;
      case Std::kFracSecond0:
      case Std::kFracSecond9: {
        char digits[10];
        int32_t ns = nsec_;
        // Fills all nine places from the right, so leading zeros are kept: 5000000 ns becomes
        // "005000000".
        for (int i = 8; i >= 0; i--) { digits[i] = static_cast<char>('0' + ns % 10); ns /= 10; }
        // There are only nine digits to give, so a longer run in the layout is held to nine and
        // the copies below stay inside the array.
        int n = std::min(ch.frac_digits, 9);
        if (ch.std == Std::kFracSecond9) {
          int len = n;
          while (len > 0 && digits[len - 1] == '0') len--;
          // With nines the trailing zeros are dropped, and the separator goes as well if nothing
          // is left. For ".999", 120 ms gives ".12", while 500 ns gives no text at all.
          if (len == 0) break;
          b += ch.frac_sep;
          b.append(digits, static_cast<size_t>(len));
        } else {
          b += ch.frac_sep;
          b.append(digits, static_cast<size_t>(n));
        }
        break;
      }
      default:
        AppendZone(b, offset_, ch.std);
        break;
    }
  }
  return b;
}

std::string Time::FormatRFC3339() const { return Format(kRFC3339); }
std::string Time::FormatRFC3339Nano() const {
  char buf[kRFC3339NanoMax];
  // The direct writer returns null for years and offsets it cannot write in fixed widths; the
  // layout walk then handles them.
  if (char* end = AppendRFC3339Nano(buf)) return std::string(buf, end);
  return Format(kRFC3339Nano);
}

namespace {
// Writes exactly two digits and returns the position after them; v must be from 0 to 99.
char* TwoDigits(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}
}  // namespace

// Format(kRFC3339Nano) without reading the layout: snapshots and answers
// carry many instants, and the layout walk was most of writing one.
char* Time::AppendRFC3339Nano(char* buf) const {
  // Writes at most 35 bytes, adds no terminating zero and returns the end of the text. The caller
  // provides the room, and on null nothing has been written.
  int64_t local = LocalUnix(*this);
  // 0000-01-01 and 10000-01-01 in Unix seconds.
  if (local < -62167219200 || local >= 253402300800) return nullptr;
  int zone = offset_ / 60;
  // The hour of the offset has two places, so anything beyond 99 is left to Format.
  if (zone / 60 > 99 || zone / 60 < -99) return nullptr;
  int64_t day = FloorDiv(local, 86400);
  int secs = static_cast<int>(local - day * 86400);
  Civil c = CivilFromDays(day);
  char* p = buf;
  int year = static_cast<int>(c.year);
  p = TwoDigits(p, year / 100);
  p = TwoDigits(p, year % 100);
  *p++ = '-';
  p = TwoDigits(p, c.month);
  *p++ = '-';
  p = TwoDigits(p, c.day);
  *p++ = 'T';
  p = TwoDigits(p, secs / 3600);
  *p++ = ':';
  p = TwoDigits(p, secs / 60 % 60);
  *p++ = ':';
  p = TwoDigits(p, secs % 60);
  if (nsec_ != 0) {
    char digits[9];
    int32_t ns = nsec_;
    for (int i = 8; i >= 0; i--) {
      digits[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    // This stops at the latest on the first digit, because nsec_ is not zero and so at least one
    // digit is not '0'.
    int len = 9;
    while (digits[len - 1] == '0') len--;
    *p++ = '.';
    std::memcpy(p, digits, static_cast<size_t>(len));
    p += len;
  }
  if (offset_ == 0) {
    *p++ = 'Z';
    return p;
  }
  *p++ = zone < 0 ? '-' : '+';
  zone = std::abs(zone);
  p = TwoDigits(p, zone / 60);
  *p++ = ':';
  return TwoDigits(p, zone % 60);
}

// ------------------------------------------------------------------ parsing

namespace {

// Reads exactly n digits without consuming them, so callers remove the prefix themselves. On
// failure out keeps its old value.
bool Digits(std::string_view s, size_t n, int64_t& out) {
  if (s.size() < n) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Up to two digits, at least one (Go's getnum with fixed=false).
bool Num(std::string_view& s, bool fixed, int64_t& out) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  // With fixed set, two digits are required; otherwise "7" is taken as one digit. Digits are
  // consumed only on success, and a third digit is left for whatever follows in the layout.
  if (s.size() < 2 || s[1] < '0' || s[1] > '9') {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Finds the first name that s starts with, ignoring ASCII case, and consumes it. A len of 3
// compares short names such as "Jan", and 0 compares full ones. Returns the index from 0, or -1
// with s unchanged.
int LookupName(std::string_view& s, const char* const* names, int count, size_t len) {
  for (int i = 0; i < count; i++) {
    std::string_view n = names[i];
    if (len) n = n.substr(0, len);
    if (s.size() >= n.size() && EqualFoldAscii(s.substr(0, n.size()), n)) {
      s.remove_prefix(n.size());
      return i;
    }
  }
  return -1;
}

}  // namespace

// The length of a time-zone abbreviation at the start of value (Go's
// parseTimeZone): three upper-case letters, four ending in "T" (or
// "WITA"), five ending in "T", or "ChST" and "MeST"; 0 for anything else.
static size_t ZoneAbbreviationLength(std::string_view value) {
  if (value.size() < 3) return 0;
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  // Counting stops at six, which is enough to tell a run that is too long: six or more capitals
  // fall to the default and give 0.
  size_t upper = 0;
  while (upper < value.size() && upper < 6 && value[upper] >= 'A' && value[upper] <= 'Z') upper++;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return value[3] == 'T' || value.substr(0, 4) == "WITA" ? 4 : 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// Walks the layout and the value side by side, consuming from both. Each element only stores its
// field. Whatever depends on several fields, such as AM and PM, the day of the year, the length of
// the month and the zone, waits until the end because elements may come in any order.
Result<Time> ParseTime(std::string_view layout, std::string_view value) {
  const std::string_view orig_layout = layout, orig_value = value;
  // Captures value by reference, so the message quotes what was left to read at the moment of
  // failure.
  auto bad = [&](std::string_view elem) {
    return Fail("parsing time " + TimeQuote(orig_value) + " as " + TimeQuote(orig_layout) +
                ": cannot parse " + TimeQuote(value) + " as " + TimeQuote(elem));
  };
  // Fields the layout does not mention keep these values, so a layout with only a time gives
  // January 1 of year 1. A yday of -1 means none was read.
  int64_t year = 1, month = 1, day = 1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool pm_set = false, pm = false, zone_set = false;
  int32_t zone_offset = 0;
  while (true) {
    Chunk ch = NextChunk(layout);
    // The element as spelled in the layout, cut out between prefix and suffix for use in the error
    // message.
    std::string_view std_str = layout.substr(ch.prefix.size(), layout.size() - ch.prefix.size() - ch.suffix.size());
    // Prefix must match literally (Go skips runs of spaces loosely; we are exact).
    if (value.substr(0, ch.prefix.size()) != ch.prefix) return bad(ch.prefix);
    value.remove_prefix(ch.prefix.size());
    if (ch.std == Std::kNone) {
      if (!value.empty()) {
        return Fail("parsing time " + TimeQuote(orig_value) + ": extra text: " + TimeQuote(value));
      }
      break;
    }
    layout = ch.suffix;
    // An element may consume part of the text before it fails. Restoring this copy makes the
    // message quote the text from the start of that element.
    std::string_view hold = value;
    bool ok = true;
    switch (ch.std) {
      case Std::kYear: {
        int64_t y;
        if (!Digits(value, 2, y)) { ok = false; break; }
        value.remove_prefix(2);
        // Two-digit years turn over at 69: "69" is 1969 and "68" is 2068.
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case Std::kLongYear:
        if (!Digits(value, 4, year)) { ok = false; break; }
        value.remove_prefix(4);
        break;
      case Std::kMonth:
      case Std::kLongMonth: {
        int m = LookupName(value, kLongMonths, 12, ch.std == Std::kMonth ? 3 : 0);
        if (m < 0) ok = false; else month = m + 1;
        break;
      }
      case Std::kNumMonth:
      case Std::kZeroMonth:
        // The range must be checked here, because month later indexes the table of month lengths.
        ok = Num(value, ch.std == Std::kZeroMonth, month) && month >= 1 && month <= 12;
        break;
      case Std::kWeekDay:
      case Std::kLongWeekDay:
        // The weekday must be a known name, but it is not compared with the date.
        ok = LookupName(value, kLongDays, 7, ch.std == Std::kWeekDay ? 3 : 0) >= 0;
        break;
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        if (ch.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // Only the digits are read here; the range depends on the month and year, which may follow
        // later.
        ok = Num(value, ch.std == Std::kZeroDay, day);
        break;
      case Std::kUnderYearDay:
      case Std::kZeroYearDay: {
        while (ch.std == Std::kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        int64_t v = 0;
        size_t n = 0;
        while (n < 3 && n < value.size() && value[n] >= '0' && value[n] <= '9') { v = v * 10 + (value[n] - '0'); n++; }
        // The zero-padded form needs exactly three digits, the space-padded one takes one to
        // three.
        if (n == 0 || (ch.std == Std::kZeroYearDay && n != 3)) { ok = false; break; }
        value.remove_prefix(n);
        yday = v;
        break;
      }
      case Std::kHour:
        ok = Num(value, false, hour) && hour < 24;
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        ok = Num(value, ch.std == Std::kZeroHour12, hour) && hour <= 12;
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        ok = Num(value, ch.std == Std::kZeroMinute, min) && min < 60;
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        ok = Num(value, ch.std == Std::kZeroSecond, sec) && sec < 60;
        if (!ok) break;
        // A fractional second in the value after a seconds field that the
        // layout does not mention is accepted (as Go does).
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && value[1] >= '0' && value[1] <= '9') {
          // If the layout's next element is a fraction, the digits are left for that element to
          // read.
          Chunk next = NextChunk(layout);
          if (next.std == Std::kFracSecond0 || next.std == Std::kFracSecond9) break;
          size_t n = 1;
          while (n < value.size() && value[n] >= '0' && value[n] <= '9') n++;
          int64_t ns = 0;
          for (size_t i = 1; i < n && i <= 9; i++) ns = ns * 10 + (value[i] - '0');
          // Pads to nine digits: for ".5" n is 2 and ns is 5, and eight multiplications give
          // 500000000. Digits after the ninth were skipped above but are still consumed.
          for (size_t i = n - 1; i < 9; i++) ns *= 10;
          nsec = ns;
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kPM:
      case Std::kpm:
        if (value.size() < 2) { ok = false; break; }
        if (value.substr(0, 2) == "PM" || value.substr(0, 2) == "pm") pm = true;
        else if (value.substr(0, 2) != "AM" && value.substr(0, 2) != "am") { ok = false; break; }
        pm_set = true;
        value.remove_prefix(2);
        break;
      case Std::kFracSecond0: {
        // The separator plus exactly as many digits as the layout has zeros. Point and comma are
        // interchangeable here, whichever the layout uses.
        size_t n = 1 + static_cast<size_t>(ch.frac_digits);
        if (value.size() < n || (value[0] != '.' && value[0] != ',')) { ok = false; break; }
        int64_t ns = 0;
        for (size_t i = 1; i < n; i++) {
          if (value[i] < '0' || value[i] > '9') { ok = false; break; }
          if (i <= 9) ns = ns * 10 + (value[i] - '0');
        }
        // The break inside the loop left only the loop, so the failure has to be tested again
        // before nsec is set.
        if (!ok) break;
        for (size_t i = n - 1; i < 9; i++) ns *= 10;
        nsec = ns;
        value.remove_prefix(n);
        break;
      }
      case Std::kFracSecond9: {
        // A fraction written with nines is optional: without one, nothing is consumed and ok stays
        // true.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || value[1] < '0' || value[1] > '9') break;
        size_t n = 1;
        while (n < 10 && n < value.size() && value[n] >= '0' && value[n] <= '9') n++;
        int64_t ns = 0;
        for (size_t i = 1; i < n; i++) ns = ns * 10 + (value[i] - '0');
        for (size_t i = n - 1; i < 9; i++) ns *= 10;
        nsec = ns;
        value.remove_prefix(n);
        break;
      }
      case Std::kTZ:
        if (value.size() >= 3 && value.substr(0, 3) == "UTC") { value.remove_prefix(3); zone_set = true; zone_offset = 0; }
        else if (size_t n = ZoneAbbreviationLength(value); n > 0) {
          // As Go: an abbreviation only names the zone; a numeric offset
          // beside it decides the instant, and without one it reads as UTC.
          value.remove_prefix(n);
          if (!zone_set) { zone_set = true; zone_offset = 0; }
        } else ok = false;
        break;
      default: {
        // Numeric zones.
        bool iso = ch.std == Std::kISO8601TZ || ch.std == Std::kISO8601ColonTZ || ch.std == Std::kISO8601SecondsTZ ||
                   ch.std == Std::kISO8601ShortTZ || ch.std == Std::kISO8601ColonSecondsTZ;
        if (iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          zone_set = true;
          zone_offset = 0;
          break;
        }
        // The kind of element fixes the shape that is accepted: whether colons are required and
        // whether minutes and seconds must follow.
        bool colon = ch.std == Std::kISO8601ColonTZ || ch.std == Std::kNumColonTZ ||
                     ch.std == Std::kISO8601ColonSecondsTZ || ch.std == Std::kNumColonSecondsTZ;
        bool short_tz = ch.std == Std::kNumShortTZ || ch.std == Std::kISO8601ShortTZ;
        bool with_secs = ch.std == Std::kISO8601SecondsTZ || ch.std == Std::kNumSecondsTz ||
                         ch.std == Std::kISO8601ColonSecondsTZ || ch.std == Std::kNumColonSecondsTZ;
        if (value.empty() || (value[0] != '+' && value[0] != '-')) { ok = false; break; }
        int sign = value[0] == '-' ? -1 : 1;
        value.remove_prefix(1);
        int64_t hh = 0, mm = 0, ss = 0;
        if (!Digits(value, 2, hh)) { ok = false; break; }
        value.remove_prefix(2);
        if (!short_tz) {
          if (colon) { if (value.empty() || value[0] != ':') { ok = false; break; } value.remove_prefix(1); }
          if (!Digits(value, 2, mm)) { ok = false; break; }
          value.remove_prefix(2);
        }
        if (with_secs) {
          if (colon) { if (value.empty() || value[0] != ':') { ok = false; break; } value.remove_prefix(1); }
          if (!Digits(value, 2, ss)) { ok = false; break; }
          value.remove_prefix(2);
        }
        // A wider offset would be written back as one no parser takes
        // (24:60 as "+25:00"): only offsets that can be written are taken.
        if (hh > 23 || mm > 59 || ss > 59) {
          return Fail("parsing time " + TimeQuote(orig_value) + ": time zone offset out of range");
        }
        zone_set = true;
        // The offset is seconds east of UTC: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
        zone_offset = static_cast<int32_t>(sign * (hh * 3600 + mm * 60 + ss));
        break;
      }
    }
    if (!ok) {
      value = hold;
      return bad(std_str);
    }
  }
  if (pm_set) {
    // 3 PM becomes 15, 12 PM stays 12 and 12 AM becomes 0.
    if (pm && hour < 12) hour += 12;
    else if (!pm && hour == 12) hour = 0;
  }
  if (yday >= 0) {
    // Only now is the year certain, and with it whether day 366 exists. A day of the year replaces
    // any month and day that were read: day 60 of 2023 is March 1.
    int64_t days_in_year = IsLeap(year) ? 366 : 365;
    if (yday < 1 || yday > days_in_year) {
      return Fail("parsing time " + TimeQuote(orig_value) + ": day-of-year out of range");
    }
    Time t = Time::Date(year, 1, static_cast<int>(yday));
    month = static_cast<int>(t.GetMonth());
    day = t.Day();
  }
  static const int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int64_t dim = kDaysIn[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
  if (day < 1 || day > dim) {
    return Fail("parsing time " + TimeQuote(orig_value) + ": day out of range");
  }
  Time t = Time::Date(year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
                      static_cast<int>(min), static_cast<int>(sec), nsec);
  // The fields are local time, so the offset is subtracted to get the instant: 12:00 at +02:00 is
  // 10:00 UTC. WithOffset then makes it show as 12:00 again. Without a zone the fields stand as
  // UTC.
  if (zone_set) {
    t = t.Add(Duration::Seconds(-zone_offset)).WithOffset(zone_offset);
  }
  return t;
}

namespace {

// ParseTime(kRFC3339, text) for the form every writer of this program
// produces ("2006-01-02T15:04:05.999999999Z" or with "+07:00"), without the
// layout walk: nullopt for anything else, which the walk then reads (and
// refuses) as before.
std::optional<Time> ParseCanonicalRFC3339(std::string_view text) {
  const size_t n = text.size();
  // The shortest form, "2006-01-02T15:04:05Z", has 20 characters, so the fixed positions read
  // below all exist.
  if (n < 20) return std::nullopt;
  auto digit = [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  auto two = [&](size_t i) { return (text[i] - '0') * 10 + (text[i + 1] - '0'); };
  // These are the digit positions of the date and time. They are tested first because two() does
  // no checking of its own.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!digit(i)) return std::nullopt;
  }
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  const int64_t year = two(0) * 100 + two(2);
  const int month = two(5), day = two(8), hour = two(11), min = two(14), sec = two(17);
  if (month < 1 || month > 12 || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  static const int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day < 1 || day > kDaysIn[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0)) return std::nullopt;
  size_t i = 19;
  int64_t nsec = 0;
  if ((text[i] == '.' || text[i] == ',') && i + 1 < n && digit(i + 1)) {
    size_t digits = 0;
    for (i++; i < n && digit(i); i++, digits++) {
      // Digits after the ninth are counted and skipped, so the text is cut to whole nanoseconds,
      // not rounded.
      if (digits < 9) nsec = nsec * 10 + (text[i] - '0');
    }
    for (; digits < 9; digits++) nsec *= 10;
  }
  int32_t offset = 0;
  // The zone must end exactly at the end of the text, so trailing characters send the text to the
  // slower route.
  if (i + 1 == n && text[i] == 'Z') {
    // UTC
  } else if (i + 6 == n && (text[i] == '+' || text[i] == '-') && digit(i + 1) && digit(i + 2) && text[i + 3] == ':' &&
             digit(i + 4) && digit(i + 5)) {
    const int hh = two(i + 1), mm = two(i + 4);
    if (hh > 23 || mm > 59) return std::nullopt;
    offset = static_cast<int32_t>((text[i] == '-' ? -1 : 1) * (hh * 3600 + mm * 60));
  } else {
    return std::nullopt;
  }
  return Time::Date(year, month, day, hour, min, sec, nsec).Add(Duration::Seconds(-offset)).WithOffset(offset);
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view text) {
  // The direct reader answers for the common form; nullopt is not yet an error, only a reason to
  // try the general route.
  if (auto t = ParseCanonicalRFC3339(text)) return *t;
  // Go's RFC 3339 parser is stricter than its layout parser: two-digit fields
  // everywhere and a mandatory zone.
  auto fail = [&] { return Fail("parsing time " + TimeQuote(text) + " as " + TimeQuote(kRFC3339) + ": cannot parse " + TimeQuote(text) + " as " + TimeQuote(kRFC3339)); };
  // The length test comes first, so the positions after it can be indexed. It also keeps out
  // one-digit hours, which the layout's "15" would accept.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':') {
    return fail();
  }
  auto r = ParseTime(kRFC3339, text);
  if (!r) {
    // Accept the lower-case 't' and 'z' that RFC 3339 permits.
    std::string upper(text);
    // The text is first tried as it stands and changed only after that fails. On a second failure
    // the message quotes the caller's text, not this changed copy.
    upper[10] = 'T';
    if (upper.back() == 'z') upper.back() = 'Z';
    r = ParseTime(kRFC3339, upper);
    if (!r) return fail();
  }
  return r;
}

// ------------------------------------------------------------------- clocks

namespace {
// Reads the system's wall clock, which can jump when it is set; intervals are better measured with
// MonotonicNanos.
class RealClock : public Clock {
 public:
  Time Now() const override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return Time::FromUnix(ts.tv_sec, ts.tv_nsec);
  }
};
}  // namespace

const Clock& SystemClock() {
  // Created once on first use, which C++ makes thread-safe, and not deleted, so the reference
  // stays valid even while other static objects are being destroyed at exit.
  static const RealClock* clock = new RealClock();
  return *clock;
}

// The instant is kept as a single count of Unix nanoseconds, so a zone offset given to Set is not
// returned by Now. Set also inherits the clamping of UnixNano.
Time FakeClock::Now() const { return Time::FromUnixNano(now_ns_.load()); }
void FakeClock::Set(Time t) { now_ns_.store(t.UnixNano()); }
// Adds in one atomic step, so advances from several threads all count.
void FakeClock::Advance(Duration d) { now_ns_.fetch_add(d.count()); }

// Has an arbitrary starting point and does not follow changes of the wall clock. Only differences
// between two readings on the same machine have meaning.
int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNano + ts.tv_nsec;
}

}  // namespace velnor
