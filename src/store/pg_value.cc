/*
 * Converts column values into C++ destinations, and text arrays and timestamps to and from
 * PostgreSQL's text forms. Server text enters through AssignPgText and typed values through
 * ScanValues. Both handle NULL first, and typed values without a direct conversion are turned into
 * text and sent through TextAssigner, so the two paths share their parsing rules. The parsers know
 * nothing of columns; the entry points add the index and name to their errors.
 */
#include "store/pg_value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/strings.h"

namespace velnor::store {
namespace {

// These names are only used in error messages. A new alternative in Target needs an overload here
// and in TextAssigner, since std::visit must be able to call the visitor with each one.
const char* TargetTypeName(const SqlDest::Target& t) {
  struct V {
    const char* operator()(SqlDest::Discard) const { return "nothing"; }
    const char* operator()(std::string*) const { return "string"; }
    const char* operator()(int64_t*) const { return "int64"; }
    const char* operator()(int32_t*) const { return "int32"; }
    const char* operator()(uint64_t*) const { return "uint64"; }
    const char* operator()(double*) const { return "float64"; }
    const char* operator()(bool*) const { return "bool"; }
    const char* operator()(Time*) const { return "time.Time"; }
    const char* operator()(SqlBytes*) const { return "[]byte"; }
    const char* operator()(SqlDest::TextArray) const { return "stringArray"; }
    const char* operator()(SqlNullString*) const { return "sqlNullString"; }
    const char* operator()(std::optional<std::string>*) const { return "*string"; }
    const char* operator()(std::optional<int64_t>*) const { return "*int64"; }
    const char* operator()(std::optional<int32_t>*) const { return "*int32"; }
    const char* operator()(std::optional<double>*) const { return "*float64"; }
    const char* operator()(std::optional<bool>*) const { return "*bool"; }
    const char* operator()(std::optional<Time>*) const { return "*time.Time"; }
  };
  return std::visit(V{}, t);
}

Error ColumnError(int column, std::string_view name, std::string_view what) {
  return Errorf("scan error on column index {}, name {}: {}", column, Quote(name), what);
}

// std::from_chars does not take a leading plus, so it is skipped by hand. The whole text must be
// used up: "+5" gives 5, while "", "+" and "5x" are refused.
Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (!s.empty() && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec == std::errc::result_out_of_range) return Fail(Errorf("converting {} to int64: value out of range", Quote(s)));
  if (ec != std::errc() || p != e || b == e) return Fail(Errorf("converting {} to int64: invalid syntax", Quote(s)));
  return v;
}

// No sign is accepted here: std::from_chars reads a minus only for signed types and a plus not at
// all.
Result<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return Fail(Errorf("converting {} to uint64: invalid syntax", Quote(s)));
  return v;
}

// The special words are matched first and in any letter case. Other text must be a complete
// number, so "1.5x" fails.
Result<double> ParseDouble(std::string_view s) {
  std::string lower = AsciiLower(s);
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (lower == "infinity" || lower == "inf" || lower == "+infinity") return std::numeric_limits<double>::infinity();
  if (lower == "-infinity" || lower == "-inf") return -std::numeric_limits<double>::infinity();
  double v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (!s.empty() && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return Fail(Errorf("converting {} to float64: invalid syntax", Quote(s)));
  return v;
}

// PostgreSQL sends "t" and "f". The match is exact, so words such as "yes" or "on" and numbers
// other than 1 and 0 are refused.
Result<bool> ParseBool(std::string_view s) {
  if (s == "t" || s == "true" || s == "TRUE" || s == "True" || s == "T" || s == "1") return true;
  if (s == "f" || s == "false" || s == "FALSE" || s == "False" || s == "F" || s == "0") return false;
  return Fail(Errorf("converting {} to bool: invalid syntax", Quote(s)));
}

// Accepts both text forms of bytea: a leading \x selects hex, and other input is read as the
// escape form.
Result<std::string> DecodeByteaHex(std::string_view s) {
  if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') return HexDecode(s.substr(2));
  // The old escape form: backslash-octal and doubled backslashes.
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      i++;
    } else if (i + 3 < s.size()) {
      // Three octal digits make one byte: \101 is (1 * 8 + 0) * 8 + 1 = 65, the letter A. The
      // length test above guarantees that all three can be read.
      int v = 0;
      for (int k = 1; k <= 3; k++) {
        char c = s[i + k];
        if (c < '0' || c > '7') return Fail("invalid bytea escape");
        v = v * 8 + (c - '0');
      }
      out.push_back(static_cast<char>(v));
      // Skips the digits only; the loop's own i++ steps over the backslash.
      i += 3;
    } else {
      return Fail("invalid bytea escape");
    }
  }
  return out;
}

// Converts a text into a non-optional target.
struct TextAssigner {
  // A view, so the caller's buffer must stay alive until the visit returns.
  std::string_view text;
  // True when text is the encoded form of a bytea column. The std::string and SqlBytes overloads
  // then decode it, and so does an optional string, which goes through the former.
  bool bytea;
  // The text is not looked at, so a discarded column cannot fail to convert.
  Status operator()(SqlDest::Discard) const { return Ok(); }
  Status operator()(std::string* p) const {
    if (bytea) {
      VELNOR_ASSIGN_OR_RETURN(*p, DecodeByteaHex(text));
    } else {
      p->assign(text);
    }
    return Ok();
  }
  Status operator()(int64_t* p) const {
    VELNOR_ASSIGN_OR_RETURN(*p, ParseInt(text));
    return Ok();
  }
  Status operator()(int32_t* p) const {
    VELNOR_ASSIGN_OR_RETURN(int64_t v, ParseInt(text));
    // Parsing at 64 bits first lets this test see the real number: 3000000000 is refused instead
    // of wrapping in the cast.
    if (v < INT32_MIN || v > INT32_MAX) return Fail(Errorf("converting {} to int32: value out of range", Quote(text)));
    *p = static_cast<int32_t>(v);
    return Ok();
  }
  Status operator()(uint64_t* p) const {
    VELNOR_ASSIGN_OR_RETURN(*p, ParseUint(text));
    return Ok();
  }
  Status operator()(double* p) const {
    VELNOR_ASSIGN_OR_RETURN(*p, ParseDouble(text));
    return Ok();
  }
  Status operator()(bool* p) const {
    VELNOR_ASSIGN_OR_RETURN(*p, ParseBool(text));
    return Ok();
  }
  Status operator()(Time* p) const {
    VELNOR_ASSIGN_OR_RETURN(*p, ParsePgTimestamp(text));
    return Ok();
  }
  Status operator()(SqlBytes* p) const {
    if (bytea) {
      VELNOR_ASSIGN_OR_RETURN(p->data, DecodeByteaHex(text));
    } else {
      p->data.assign(text);
    }
    return Ok();
  }
  Status operator()(SqlDest::TextArray a) const { return ParsePostgresTextArray(text, *a.out); }
  Status operator()(SqlNullString* p) const {
    p->value.assign(text);
    p->valid = true;
    return Ok();
  }
  // Parses into a local through the overload for T*, so a failed conversion leaves the optional as
  // it was.
  template <typename T>
  Status operator()(std::optional<T>* p) const {
    T v{};
    VELNOR_RETURN_IF_ERROR((*this)(&v));
    *p = std::move(v);
    return Ok();
  }
};

Status AssignFromString(const SqlDest::Target& t, std::string_view text, bool bytea) {
  return std::visit(TextAssigner{text, bytea}, t);
}

// NULL into a target: optional targets become absent, the rest refuse.
Status AssignNull(const SqlDest::Target& t, int column, std::string_view name) {
  if (std::holds_alternative<SqlDest::Discard>(t)) return Ok();
  // A NULL array becomes an empty vector, so the caller cannot tell it from '{}'.
  if (auto a = std::get_if<SqlDest::TextArray>(&t)) {
    a->out->clear();
    return Ok();
  }
  if (auto p = std::get_if<SqlNullString*>(&t)) {
    (*p)->value.clear();
    (*p)->valid = false;
    return Ok();
  }
  // std::get_if matches one exact alternative, so each optional type needs its own line. Without
  // one, a new optional target would refuse NULL at the end of this function.
  if (auto p = std::get_if<std::optional<std::string>*>(&t)) { (*p)->reset(); return Ok(); }
  if (auto p = std::get_if<std::optional<int64_t>*>(&t)) { (*p)->reset(); return Ok(); }
  if (auto p = std::get_if<std::optional<int32_t>*>(&t)) { (*p)->reset(); return Ok(); }
  if (auto p = std::get_if<std::optional<double>*>(&t)) { (*p)->reset(); return Ok(); }
  if (auto p = std::get_if<std::optional<bool>*>(&t)) { (*p)->reset(); return Ok(); }
  if (auto p = std::get_if<std::optional<Time>*>(&t)) { (*p)->reset(); return Ok(); }
  return Fail(ColumnError(column, name, fmt::format("converting NULL to {} is unsupported", TargetTypeName(t))));
}

// The case numbers follow the order of the alternatives in SqlValue::Storage, so a change of order
// there must be repeated here.
const char* ValueTypeName(const SqlValue::Storage& v) {
  switch (v.index()) {
    case 0: return "<nil>";
    case 1: return "string";
    case 2: return "int64";
    case 3: return "float64";
    case 4: return "bool";
    case 5: return "time.Time";
    case 6: return "[]uint8";
    default: return "[]string";
  }
}

// The special values use spellings that ParseDouble reads back. For the rest, fmt writes the
// shortest text that gives the same double again, so 0.1 stays "0.1".
std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", v);
}

// Converts a typed value into a non-optional target.
Status AssignTyped(const SqlDest::Target& t, const SqlValue::Storage& v) {
  // A string value is parsed like column text, so "42" can fill an int64_t. The false says it is
  // not encoded bytea: a string that starts with \x is stored unchanged.
  if (auto s = std::get_if<std::string>(&v)) return AssignFromString(t, *s, false);
  // Bytes are copied as they are into SqlBytes; for other targets they are treated as plain text.
  if (auto b = std::get_if<SqlBytes>(&v)) {
    if (auto p = std::get_if<SqlBytes*>(&t)) {
      (*p)->data = b->data;
      return Ok();
    }
    return AssignFromString(t, b->data, false);
  }
  if (std::holds_alternative<SqlDest::Discard>(t)) return Ok();
  // Strings and bytes have returned by now and were parsed as array literals. Of the remaining
  // kinds, only a real array fits.
  if (auto a = std::get_if<SqlDest::TextArray>(&t)) {
    if (auto arr = std::get_if<std::vector<std::string>>(&v)) {
      *a->out = *arr;
      return Ok();
    }
    return Fail(Errorf("stringArray.Scan: unsupported source type {}", ValueTypeName(v)));
  }
  // Strings and bytes were stored above, so only numbers, bools, times and arrays get here.
  if (auto p = std::get_if<SqlNullString*>(&t)) {
    // Any other kind still counts as present and keeps the old text.
    (*p)->valid = true;
    return Ok();
  }
  if (auto i = std::get_if<int64_t>(&v)) {
    // Done directly because ParseBool knows only "1" and "0" as numbers; here 5 becomes true.
    if (auto p = std::get_if<bool*>(&t)) {
      **p = *i != 0;
      return Ok();
    }
    if (auto p = std::get_if<double*>(&t)) {
      **p = static_cast<double>(*i);
      return Ok();
    }
    // Going through text reuses the range checks of the parsers: -1 is refused for uint64_t, and
    // 3000000000 for int32_t.
    return AssignFromString(t, std::to_string(*i), false);
  }
  if (auto d = std::get_if<double>(&v)) {
    if (auto p = std::get_if<double*>(&t)) {
      **p = *d;
      return Ok();
    }
    if (std::holds_alternative<int64_t*>(t) || std::holds_alternative<int32_t*>(t) ||
        std::holds_alternative<uint64_t*>(t)) {
      // Whole numbers are written as integers because FormatDouble may use an exponent: 1e16
      // becomes "1e+16", which ParseInt refuses. The bound lies just below 2^63, so the cast
      // cannot overflow, and NaN and infinities fail the test. A value such as 2.5 goes on as
      // "2.5" and is refused by the integer parsers.
      if (std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) return AssignFromString(t, std::to_string(static_cast<int64_t>(*d)), false);
    }
    return AssignFromString(t, FormatDouble(*d), false);
  }
  if (auto b = std::get_if<bool>(&v)) {
    if (auto p = std::get_if<bool*>(&t)) {
      **p = *b;
      return Ok();
    }
    if (auto p = std::get_if<int64_t*>(&t)) {
      **p = *b ? 1 : 0;
      return Ok();
    }
    return AssignFromString(t, *b ? "true" : "false", false);
  }
  if (auto tm = std::get_if<Time>(&v)) {
    if (auto p = std::get_if<Time*>(&t)) {
      **p = *tm;
      return Ok();
    }
    // The text is RFC 3339, not the form that FormatPgTimestamp writes.
    if (auto p = std::get_if<std::string*>(&t)) {
      **p = tm->FormatRFC3339Nano();
      return Ok();
    }
    return Fail(Errorf("unsupported Scan, storing driver.Value type time.Time into type {}", TargetTypeName(t)));
  }
  // Array targets were served above, so this writes the array as a literal: a string target
  // receives {"a","b"}.
  if (auto arr = std::get_if<std::vector<std::string>>(&v)) {
    return AssignFromString(t, FormatPostgresTextArray(*arr), false);
  }
  return Fail("unsupported source value");
}

// Lets AssignTypedAny tell optional targets from the others at compile time.
template <typename T>
struct IsOptionalPtr : std::false_type {};
template <typename T>
struct IsOptionalPtr<std::optional<T>*> : std::true_type {};

// AssignTyped has direct conversions only for plain targets, so the value is converted into a
// plain T first. That way an int64 5 reaches an optional bool as true, where the text path would
// refuse "5". On failure *p keeps its old value.
template <typename T>
Status AssignOptional(std::optional<T>* p, const SqlValue::Storage& v) {
  T inner{};
  VELNOR_RETURN_IF_ERROR(AssignTyped(SqlDest::Target(&inner), v));
  *p = std::move(inner);
  return Ok();
}

Status AssignTypedAny(const SqlDest::Target& t, const SqlValue::Storage& v) {
  // The lambda takes x by value so that decltype(x) is the bare pointer type; a reference would
  // never match IsOptionalPtr.
  return std::visit(
      [&](auto x) -> Status {
        if constexpr (IsOptionalPtr<decltype(x)>::value) return AssignOptional(x, v);
        else return AssignTyped(t, v);
      },
      t);
}

}  // namespace

namespace detail {

// A null pointer stands for SQL NULL. A non-null text of length 0 is a present, empty value, which
// a string target takes and a numeric one refuses.
Status AssignPgText(const SqlDest& dest, const char* text, size_t len, bool bytea, int column,
                    std::string_view name) {
  if (text == nullptr) return AssignNull(dest.target(), column, name);
  auto st = AssignFromString(dest.target(), std::string_view(text, len), bytea);
  // AssignNull puts the column into its own error, so only conversion errors are wrapped here.
  if (!st) return Fail(ColumnError(column, name, st.error().message()));
  return Ok();
}

}  // namespace detail

// Fills the destinations from left to right and stops at the first error, so those before the
// failing column already hold their new values.
Status ScanValues(std::span<const SqlValue> columns, std::span<const SqlDest> dests,
                  std::span<const std::string> names) {
  // The loop uses one index for both spans, so their sizes must agree before it starts.
  if (columns.size() != dests.size()) {
    return Fail(Errorf("expected {} destination arguments in Scan, not {}", columns.size(), dests.size()));
  }
  for (size_t i = 0; i < columns.size(); i++) {
    // names may be shorter than columns; a column without a name is reported with an empty one.
    std::string_view name = i < names.size() ? std::string_view(names[i]) : std::string_view();
    const auto& v = columns[i].storage();
    const auto& t = dests[i].target();
    if (std::holds_alternative<SqlNull>(v)) {
      VELNOR_RETURN_IF_ERROR(AssignNull(t, static_cast<int>(i), name));
      continue;
    }
    Status st = AssignTypedAny(t, v);
    if (!st) {
      // The stringArray message stands alone, as its callers expect.
      if (std::holds_alternative<SqlDest::TextArray>(t)) return st;
      return Fail(ColumnError(static_cast<int>(i), name, st.error().message()));
    }
  }
  return Ok();
}

// Reads a one-dimensional array literal. {a,"b,c",""} gives three elements: a, then b,c because
// commas inside quotes are kept, then an empty string. The elements are collected in a local list,
// so out is unchanged when the literal is refused.
Status ParsePostgresTextArray(std::string_view text, std::vector<std::string>& out) {
  std::string_view s = TrimSpace(text);
  if (s.empty() || s == "{}") {
    out.clear();
    return Ok();
  }
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') {
    return Fail(Errorf("parsePostgresTextArray: invalid literal {}", Quote(s)));
  }
  std::string_view body = s.substr(1, s.size() - 2);
  std::vector<std::string> list;
  std::string buf;
  bool in_quotes = false;
  bool quote_seen = false;
  for (size_t i = 0; i < body.size(); i++) {
    char c = body[i];
    if (in_quotes) {
      if (c == '\\') {
        if (i + 1 < body.size()) {
          buf.push_back(body[i + 1]);
          i++;
        } else {
          buf.push_back(c);
        }
      } else if (c == '"') {
        in_quotes = false;
        quote_seen = true;
      } else {
        buf.push_back(c);
      }
    } else if (c == '"') {
      in_quotes = true;
    } else if (c == ',') {
      list.push_back(std::move(buf));
      // A moved-from string has an unspecified value, so it is cleared before the next element is
      // collected.
      buf.clear();
    } else {
      buf.push_back(c);
    }
  }
  // No comma follows the last element, so it is added here. quote_seen is needed for {""}, where
  // buf and list are both empty and yet there is one empty element.
  if (!buf.empty() || !list.empty() || quote_seen) list.push_back(std::move(buf));
  out = std::move(list);
  return Ok();
}

// Quoting every element means commas, braces, empty strings and the word NULL need no special
// care; only quotes and backslashes are escaped. An empty vector gives {}.
std::string FormatPostgresTextArray(const std::vector<std::string>& elems) {
  std::string out = "{";
  for (size_t i = 0; i < elems.size(); i++) {
    if (i) out.push_back(',');
    out.push_back('"');
    for (char c : elems[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

// Writes the time in UTC with microseconds; finer digits are cut off, so 1999 ns becomes .000001.
std::string FormatPgTimestamp(const Time& t) {
  Time u = t.UTC();
  int64_t year = u.Year();
  bool bc = year <= 0;
  // PostgreSQL has no year 0: year 0 is written as 1 BC and year -43 as 44 BC.
  if (bc) year = 1 - year;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}+00{}", year,
                     static_cast<int>(u.GetMonth()), u.Day(), u.Hour(), u.Minute(), u.Second(),
                     u.Nanosecond() / 1000, bc ? " BC" : "");
}

Result<Time> ParsePgTimestamp(std::string_view text) {
  std::string_view s = text;
  auto bad = [&]() { return Fail(Errorf("cannot parse {} as a timestamp", Quote(text))); };
  size_t i = 0;
  // Reads at most max digits from position i, moves i past them and reports whether there were at
  // least min. Stopping at max is what lets an offset written as 0530 be read as two pairs.
  auto digits = [&](size_t min, size_t max, int64_t& v) -> bool {
    size_t start = i;
    v = 0;
    while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    return i - start >= min;
  };
  // Moves on only when the character matches, so it also serves to test for optional parts.
  auto expect = [&](char c) -> bool {
    if (i < s.size() && s[i] == c) {
      i++;
      return true;
    }
    return false;
  };
  int64_t year, month, day, hour = 0, minute = 0, second = 0, nsec = 0;
  if (!digits(4, 9, year) || !expect('-') || !digits(2, 2, month) || !expect('-') || !digits(2, 2, day)) return bad();
  // The digit after the separator is required so that in "0044-03-15 BC" the space is left for the
  // era check below.
  if (i < s.size() && (s[i] == ' ' || s[i] == 'T') && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
    i++;
    if (!digits(2, 2, hour) || !expect(':') || !digits(2, 2, minute)) return bad();
    if (expect(':')) {
      if (!digits(2, 2, second)) return bad();
      if (expect('.')) {
        size_t start = i;
        int64_t frac = 0;
        int n = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          // Digits after the ninth are read but dropped. Shorter fractions are then scaled to
          // nanoseconds: .5 starts as 5 and is multiplied by ten eight times, giving 500000000.
          if (n < 9) {
            frac = frac * 10 + (s[i] - '0');
            n++;
          }
          i++;
        }
        if (i == start) return bad();
        while (n < 9) {
          frac *= 10;
          n++;
        }
        nsec = frac;
      }
    }
  }
  // Text without a zone is taken as UTC. Offsets may be written as +05, +0530, +05:30 or
  // +05:30:15.
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // The sign is kept apart from the digits because an hour of 00 cannot carry it: -00:30 must
    // give -1800 seconds.
    int sign = s[i] == '-' ? -1 : 1;
    i++;
    int64_t oh = 0, om = 0, os = 0;
    if (!digits(2, 2, oh)) return bad();
    if (expect(':')) {
      if (!digits(2, 2, om)) return bad();
      if (expect(':') && !digits(2, 2, os)) return bad();
    } else if (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (!digits(2, 2, om)) return bad();
    }
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  bool bc = false;
  // The era comes last, after any offset. Whatever else is left unread makes the text invalid.
  if (s.substr(i) == " BC") {
    bc = true;
    i = s.size();
  }
  if (i != s.size()) return bad();
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 60) return bad();
  // Reverses the mapping in FormatPgTimestamp: 44 BC becomes year -43.
  if (bc) year = 1 - year;
  Time t = Time::Date(year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
                      static_cast<int>(minute), static_cast<int>(second), nsec);
  // The fields are local time, so the offset is subtracted to reach UTC: 12:00+05:30 has an offset
  // of 19800 seconds and becomes 06:30.
  return t.Add(Duration::Seconds(-offset)).UTC();
}

}  // namespace velnor::store
