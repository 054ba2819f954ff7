// Number and boolean parsing with Go's strconv rules and error texts, for
// settings and flags whose syntax is defined by those rules.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace velnor {

// Causes of the parse errors below; test with Is().
extern const Error ErrSyntax;  // "invalid syntax"
extern const Error ErrRange;   // "value out of range"

// Go's strconv.ParseInt(s, base, 64). base is 0 or 2..36. With base 0 the
// prefix picks the base (0x, 0o, 0b, a leading 0 for octal, else decimal) and
// underscores may separate digits. No blanks are allowed anywhere.
// Errors read `strconv.ParseInt: parsing "s": invalid syntax` (or
// "value out of range") and wrap ErrSyntax or ErrRange.
Result<int64_t> ParseInt(std::string_view s, int base = 10);
// Go's strconv.ParseUint(s, base, 64); no sign allowed.
Result<uint64_t> ParseUint(std::string_view s, int base = 10);
// Go's strconv.ParseBool: 1, t, T, TRUE, true, True and 0, f, F, FALSE,
// false, False; anything else fails with
// `strconv.ParseBool: parsing "s": invalid syntax`.
Result<bool> ParseBool(std::string_view s);

}  // namespace velnor
