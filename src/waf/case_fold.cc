/*
 * Folds and compares UTF-8 text one code point at a time. EqualFold and FoldString step through
 * their input with At and map what it finds through FoldRune. At reports malformed bytes with a
 * length of 0, and both callers then handle one raw byte and move on, so bad input cannot stall
 * their loops.
 */
#include "waf/case_fold.h"

#include <algorithm>

#include "base/strings.h"

namespace velnor::waf {
namespace {

// The code point at text[i] and its length; a length of 0 when the bytes
// there are not valid UTF-8.
struct Rune {
  uint32_t cp = 0;
  size_t len = 0;
};

Rune At(std::string_view s, size_t i) {
  size_t width = 0;
  char32_t r = DecodeRune(s, i, &width);
  // A width of 1 marks a decoding failure; U+FFFD really present in the text takes three bytes and
  // stays a valid rune.
  if (r == 0xFFFD && width == 1) return {};
  return {static_cast<uint32_t>(r), width};
}

}  // namespace

uint32_t FoldRune(uint32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  const internal::CaseFoldPair* begin = internal::kCaseFoldPairs;
  const internal::CaseFoldPair* end = begin + internal::kCaseFoldPairCount;
  auto it = std::lower_bound(begin, end, cp, [](const internal::CaseFoldPair& p, uint32_t v) { return p.from < v; });
  return it != end && it->from == cp ? it->to : cp;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = At(a, i);
    Rune rb = At(b, j);
    if (ra.len == 0 || rb.len == 0) {
      if (ra.len != rb.len || a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    if (ra.cp != rb.cp && FoldRune(ra.cp) != FoldRune(rb.cp)) return false;
    // Each side advances by its own length, since folded equals may differ in size: the Kelvin
    // sign U+212A takes three bytes, the k it folds to only one.
    i += ra.len;
    j += rb.len;
  }
  return i == a.size() && j == b.size();
}

std::string FoldString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Rune r = At(text, i);
    if (r.len == 0) {
      out.push_back(text[i++]);
      continue;
    }
    i += r.len;
    AppendRune(out, FoldRune(r.cp));
  }
  return out;
}

}  // namespace velnor::waf
