// Unicode simple case folding (CaseFolding.txt, status C and S), for the
// case-insensitive comparisons of condition rules. Pure functions; safe
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velnor::waf {

// The simple case folding of one code point (itself when it has none).
uint32_t FoldRune(uint32_t cp);

// Whether a and b are equal once every code point of each is folded.
// Bytes that do not form valid UTF-8 compare as themselves.
bool EqualFold(std::string_view a, std::string_view b);

// text with every code point folded; invalid bytes kept as they are.
std::string FoldString(std::string_view text);

namespace internal {
struct CaseFoldPair {
  uint32_t from;
  uint32_t to;
};
// Sorted by from (generated into case_fold_table.cc by gen_case_fold.py).
extern const CaseFoldPair kCaseFoldPairs[];
extern const size_t kCaseFoldPairCount;
}  // namespace internal

}  // namespace velnor::waf
