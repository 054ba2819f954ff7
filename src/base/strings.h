// Small text helpers with the semantics the rest of the code expects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// Removes leading and trailing white space: ASCII space, \t, \n, \v, \f, \r
// and the Unicode spaces U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
std::string_view TrimSpace(std::string_view s);
// Splits on every occurrence of sep (empty pieces kept); "" gives {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Double-quoted with Go's %q escapes: \a \b \f \n \r \t \v \\ \", \xHH for
// bytes that are not UTF-8, \uHHHH for other unprintable characters.
std::string Quote(std::string_view s);
// Replaces every occurrence of from with to.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Decodes the UTF-8 rune at s[i]; returns U+FFFD with width 1 when invalid.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width);
void AppendRune(std::string& out, char32_t r);
// The code points of valid UTF-8 s: its length in characters, as a
// database column counts them.
size_t CodePoints(std::string_view s);
// Cuts valid UTF-8 s to at most max code points, at a character's start.
void TruncateCodePoints(std::string& s, size_t max);

}  // namespace velnor
