/*
 * Lower-cases UTF-8 text by decoding one code point at a time, mapping it through a table of
 * ranges and encoding the result; ASCII skips both the decoder and the table.
 */
#include "types/unicode_lower.h"

#include <algorithm>

#include "base/strings.h"

namespace velnor::types {

// The binary search needs kLowerRanges sorted by hi, with no overlaps.
char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const detail::LowerRange* begin = detail::kLowerRanges;
  const detail::LowerRange* end = begin + detail::kLowerRangeCount;
  // First range whose hi is not below r.
  const detail::LowerRange* it =
      std::lower_bound(begin, end, r, [](const detail::LowerRange& g, char32_t v) { return g.hi < v; });
  if (it == end || r < it->lo) return r;
  // With lo 0x100 and stride 2, 0x101 has offset 1 and is returned unchanged.
  if ((r - it->lo) % static_cast<char32_t>(it->stride) != 0) return r;
  return static_cast<char32_t>(static_cast<int32_t>(r) + it->delta);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      i++;
      continue;
    }
    size_t width = 1;
    char32_t r = DecodeRune(s, i, &width);
    AppendRune(out, ToLowerRune(r));
    i += width;
  }
  return out;
}

}  // namespace velnor::types
