// Go-like Duration and Time, and the injectable Clock.
//
// Duration is a signed count of nanoseconds. Time is an instant with
// nanosecond precision that can represent the zero time (year 1, January 1,
// 00:00:00 UTC) and keeps the zone offset it was parsed or converted with, so
// a stored "+02:00" text is written back the same way. Comparisons look at the
// instant only.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velnor {

class Duration {
 public:
  constexpr Duration() = default;
  static constexpr Duration Nanoseconds(int64_t n) { return Duration(n); }
  static constexpr Duration Microseconds(int64_t n) { return Duration(n * 1000); }
  static constexpr Duration Milliseconds(int64_t n) { return Duration(n * 1000000); }
  static constexpr Duration Seconds(int64_t n) { return Duration(n * 1000000000); }
  static constexpr Duration Minutes(int64_t n) { return Duration(n * 60000000000); }
  static constexpr Duration Hours(int64_t n) { return Duration(n * 3600000000000); }
  static constexpr Duration Max() { return Duration(INT64_MAX); }
  // n seconds, held at the longest duration of its sign where n * 1e9
  // would overflow: for counts that come from outside.
  static constexpr Duration SecondsSat(int64_t n) {
    constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
    if (n > kMaxSeconds) return Max();
    if (n < -kMaxSeconds) return Duration(INT64_MIN);
    return Seconds(n);
  }

  constexpr int64_t count() const { return ns_; }  // nanoseconds
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  double SecondsF() const { return static_cast<double>(ns_) / 1e9; }
  double MillisecondsF() const { return static_cast<double>(ns_) / 1e6; }
  constexpr int64_t WholeSeconds() const { return ns_ / 1000000000; }
  constexpr int64_t WholeMinutes() const { return ns_ / 60000000000; }
  constexpr int64_t WholeHours() const { return ns_ / 3600000000000; }

  // Go's Duration.String(): "1h2m3.5s", "1.5ms", "2µs", "0s".
  std::string String() const;

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns_ * k); }
  constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }
  constexpr Duration& operator+=(Duration o) { ns_ += o.ns_; return *this; }
  constexpr Duration& operator-=(Duration o) { ns_ -= o.ns_; return *this; }

 private:
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  int64_t ns_ = 0;
};

// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m", units ns, us, µs, μs,
// ms, s, m, h. Errors read as Go's ("time: invalid duration \"x\"").
Result<Duration> ParseDuration(std::string_view text);

enum class Month { kJanuary = 1, kFebruary, kMarch, kApril, kMay, kJune, kJuly,
                   kAugust, kSeptember, kOctober, kNovember, kDecember };

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t ns);
  static Time FromUnixMilli(int64_t ms);
  // A UTC instant from civil fields; out-of-range fields are normalised as
  // Go's time.Date does (month 13 is January of the next year).
  static Time Date(int64_t year, int month, int day, int hour = 0, int min = 0,
                   int sec = 0, int64_t nsec = 0);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const { return sec_ - kUnixToInternal; }
  int64_t UnixNano() const;  // saturates outside the int64 range
  int64_t UnixMilli() const;
  int32_t Nanosecond() const { return nsec_; }
  // Zone offset east of UTC in seconds (0 for UTC).
  int32_t Offset() const { return offset_; }

  Time UTC() const { Time t = *this; t.offset_ = 0; return t; }
  Time WithOffset(int32_t offset_seconds) const { Time t = *this; t.offset_ = offset_seconds; return t; }

  Time Add(Duration d) const;
  Time AddDate(int years, int months, int days) const;  // in the time's own zone
  // Saturating difference, as Go's Sub.
  Duration Sub(const Time& earlier) const;
  // Rounds down to a multiple of d since the zero time (Go's Truncate).
  Time Truncate(Duration d) const;

  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return *this > o; }
  bool Equal(const Time& o) const { return *this == o; }

  // Civil fields in the time's own zone.
  int64_t Year() const;
  Month GetMonth() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int YearDay() const;
  int Weekday() const;  // 0 = Sunday

  // "2006-01-02T15:04:05Z07:00".
  std::string FormatRFC3339() const;
  // "2006-01-02T15:04:05.999999999Z07:00": trailing zeros of the fraction
  // removed, no fraction when it is zero.
  std::string FormatRFC3339Nano() const;
  // FormatRFC3339Nano into buf (kRFC3339NanoMax bytes), for years 0 to
  // 9999 (the ones RFC 3339 can carry); returns the end, or nullptr (buf
  // untouched) for other years.
  static constexpr size_t kRFC3339NanoMax = 40;
  char* AppendRFC3339Nano(char* buf) const;
  // Go layout formatting with the reference time Mon Jan 2 15:04:05 MST 2006.
  std::string Format(std::string_view layout) const;

  // Instant comparison (the zone offset does not count).
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // Seconds since the zero time; used by the formatter and parser.
  int64_t InternalSeconds() const { return sec_; }
  static Time FromInternal(int64_t sec, int32_t nsec, int32_t offset) {
    Time t; t.sec_ = sec; t.nsec_ = nsec; t.offset_ = offset; return t;
  }

  static constexpr int64_t kUnixToInternal = 62135596800;

 private:
  int64_t sec_ = 0;     // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;    // [0, 1e9)
  int32_t offset_ = 0;  // zone offset for civil fields and formatting
};

// RFC 3339 with an optional fraction (Go's time.RFC3339 parse, which also
// takes RFC3339Nano texts). Keeps the text's zone offset.
Result<Time> ParseRFC3339(std::string_view text);
// Go layout parsing for the layouts this program uses ("2006-01-02 15:04:05",
// "2006-01-02", RFC 3339 and similar numeric layouts). Texts without a zone
// are UTC.
Result<Time> ParseTime(std::string_view layout, std::string_view text);

inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kDateTime = "2006-01-02 15:04:05";

// The source of the current time. Code with time rules takes a Clock so tests
// can move time instead of sleeping. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The real wall clock (UTC). Never destroyed.
const Clock& SystemClock();

// A clock that moves only when told to. Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::Date(2026, 1, 1)) : now_ns_(start.UnixNano()) {}
  Time Now() const override;
  void Set(Time t);
  void Advance(Duration d);

 private:
  std::atomic<int64_t> now_ns_;
};

// Monotonic nanoseconds for measuring elapsed time (not wall time).
int64_t MonotonicNanos();

}  // namespace velnor
