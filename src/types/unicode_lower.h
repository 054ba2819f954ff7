// Unicode simple lower-case mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velnor::types {

// The simple lower-case mapping of r (one code point to one code point), or r
// itself when it has none. U+0130 gives "i" and the Kelvin sign gives "k".
char32_t ToLowerRune(char32_t r);

// Lower-cases every character of s with ToLowerRune. Bytes that are not
// valid UTF-8 become U+FFFD, each on its own.
std::string ToLower(std::string_view s);

namespace detail {
// Every stride-th code point from lo to hi maps to itself plus delta.
struct LowerRange {
  char32_t lo;
  char32_t hi;
  int32_t delta;
  int32_t stride;
};
extern const LowerRange kLowerRanges[];
extern const size_t kLowerRangeCount;
}  // namespace detail

}  // namespace velnor::types
