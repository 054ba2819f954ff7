/*
 * Parses integers and booleans from text and reports failures as errors that quote the input and
 * wrap ErrSyntax or ErrRange. ParseInt strips one sign and shares its digit loop with ParseUint,
 * then checks the signed bounds itself. Base prefixes and underscores are accepted only with base
 * 0.
 */
#include "base/strconv.h"

#include "base/strings.h"

namespace velnor {

const Error ErrSyntax("invalid syntax");
const Error ErrRange("value out of range");

namespace {

Error NumError(std::string_view fn, std::string_view num, const Error& cause) {
  return WrapWith(cause, fmt::format("strconv.{}: parsing {}: {}", fn, Quote(num), cause.message()));
}

// Sets the bit that separates the ASCII cases. Non-letters may change too, but none lands in 'a'
// to 'z', so range checks on the result hold.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores must sit between digits (a base prefix counts as a digit).
bool UnderscoreOK(std::string_view s) {
  // The class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else. In "1__0" the second underscore finds '_' rather than
  // '0' and fails.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ParseUint's body; errors are reported against fn and num.
Result<uint64_t> ParseUintAs(std::string_view s, int base, std::string_view fn, std::string_view num) {
  if (s.empty()) return Fail(NumError(fn, num, ErrSyntax));
  const bool base0 = base == 0;
  // Kept with its prefix for UnderscoreOK, which must see the "0x" of "0x_ff" to allow the
  // underscore after it.
  const std::string_view s0 = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // Also takes "0", whose empty rest gives 0, and a bare "0x", whose 'x' is then no octal
        // digit and fails as syntax.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Fail(Errorf("strconv.{}: parsing {}: invalid base {}", fn, Quote(num), base));
  }
  // The smallest n for which n * base overflows. For base 10 it is 1844674407370955162.
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return Fail(NumError(fn, num, ErrSyntax));
    }
    if (d >= static_cast<unsigned>(base)) return Fail(NumError(fn, num, ErrSyntax));
    if (n >= cutoff) return Fail(NumError(fn, num, ErrRange));
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + d;
    // The product fits but adding the digit may wrap: 18446744073709551610 + 6 becomes 0, which is
    // less than n.
    if (n1 < n) return Fail(NumError(fn, num, ErrRange));
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return Fail(NumError(fn, num, ErrSyntax));
  return n;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base) { return ParseUintAs(s, base, "ParseUint", s); }

Result<int64_t> ParseInt(std::string_view s, int base) {
  const std::string_view s0 = s;
  if (s.empty()) return Fail(NumError("ParseInt", s0, ErrSyntax));
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // Passing s0 keeps the sign in the error text. A second sign, or nothing after the first, fails
  // in there as a syntax error.
  auto un = ParseUintAs(s, base, "ParseInt", s0);
  if (!un) return Fail(un.error());
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && *un >= kCutoff) return Fail(NumError("ParseInt", s0, ErrRange));
  if (neg && *un > kCutoff) return Fail(NumError("ParseInt", s0, ErrRange));
  // The magnitude 2^63 has no positive int64_t, so it cannot be converted and negated like the
  // others.
  if (neg) return *un == kCutoff ? INT64_MIN : -static_cast<int64_t>(*un);
  return static_cast<int64_t>(*un);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(NumError("ParseBool", s, ErrSyntax));
}

}  // namespace velnor
