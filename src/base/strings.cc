/*
 * UTF-8 and ASCII text helpers. DecodeRune is the base for TrimSpace and Quote, which step through
 * text by the width it reports, while the counting and truncating functions only look at lead
 * bytes. Case functions change ASCII letters alone, so multi-byte text passes through them intact.
 */
#include "base/strings.h"

namespace velnor {

// Needs i < s.size(). Malformed input gives U+FFFD with width 1, so callers always advance; a
// genuine U+FFFD has width 3, which tells the two apart. The bytes C3 A9 give (3 << 6) | 0x29 =
// 0xE9.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The bounds test comes first, so a sequence cut off by the end of s counts as malformed and is
  // not read past.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (c < 0x80) { *width = 1; return c; }
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80, which take
  // one byte.
  if (c >= 0xC2 && c < 0xE0 && cont(1)) { *width = 2; return (static_cast<char32_t>(c & 0x1F) << 6) | b(1); }
  if (c >= 0xE0 && c < 0xF0 && cont(1) && cont(2)) {
    char32_t r = (static_cast<char32_t>(c & 0x0F) << 12) | (b(1) << 6) | b(2);
    // Rejects overlong forms and surrogates; these fall through to the width 1 result.
    if (r >= 0x800 && !(r >= 0xD800 && r <= 0xDFFF)) { *width = 3; return r; }
  }
  if (c >= 0xF0 && c < 0xF5 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (static_cast<char32_t>(c & 0x07) << 18) | (b(1) << 12) | (b(2) << 6) | b(3);
    if (r >= 0x10000 && r <= 0x10FFFF) { *width = 4; return r; }
  }
  *width = 1;
  return 0xFFFD;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  // Counts bytes that are not continuation bytes, so the text is not validated and a stray
  // continuation byte adds nothing.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void TruncateCodePoints(std::string& s, size_t max) {
  // There are never more code points than bytes, so short text needs no scan.
  if (s.size() <= max) return;
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Finds the first byte of code point number max + 1 and cuts there, never inside a sequence.
    // For "aéb" and max 2, 'b' at index 3 is reached with seen = 2, leaving "aé".
    if (seen++ == max) {
      s.resize(i);
      return;
    }
  }
}

// The ranges pick the shortest encoding; U+20AC, for example, becomes E2 82 AC. Surrogate values
// are not filtered out.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}
}  // namespace

// Returns a view into s, so the caller's text must outlive the result. Text that is all white
// space gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  // Every white space rune but the ASCII ones starts with a byte of 0x80 or
  // more, so ASCII non-space at both ends leaves the text as it is.
  auto plain = [](unsigned char c) { return c > ' ' && c < 0x80; };
  if (s.empty() || (plain(static_cast<unsigned char>(s.front())) && plain(static_cast<unsigned char>(s.back())))) {
    return s;
  }
  size_t start = 0;
  while (start < s.size()) {
    size_t w;
    char32_t r = DecodeRune(s, start, &w);
    if (!IsSpaceRune(r) || (r == 0xFFFD && w == 1)) break;
    start += w;
  }
  size_t end = s.size();
  while (end > start) {
    // Walk back to the start of the last rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) k--;
    size_t w;
    char32_t r = DecodeRune(s, k, &w);
    // The rune must end exactly at end; otherwise the last bytes are malformed and stay in the
    // text.
    if (k + w != end || !IsSpaceRune(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator splits into single bytes, not code points, and an empty s then gives no
  // parts.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      // The rest is added even when empty, so with a separator there is at least one part: "a,,b"
      // gives "a", "" and "b", and "" gives one empty part.
      out.emplace_back(s.substr(pos));
      break;
    }
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Folding ASCII case never changes the length, so different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    // Width 1 marks an undecodable byte, written as \x and two hex digits to keep its value
    // visible; a real U+FFFD is printed as it is.
    if (r == 0xFFFD && w == 1) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i++;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default: {
        // Leaves out control characters, the no-break space, the soft hyphen, zero-width and
        // direction marks and private-use characters, so that they show up as escapes.
        bool printable = (r >= 0x20 && r < 0x7F) ||
                         (r >= 0xA1 && r != 0xAD && !(r >= 0x2028 && r <= 0x202E) && r != 0xFEFF &&
                          !(r >= 0x200B && r <= 0x200F) && !(r >= 0x2060 && r <= 0x206F) &&
                          !(r >= 0xFFF9 && r <= 0xFFFB) && !(r >= 0xE000 && r <= 0xF8FF));
        if (printable) {
          out.append(s.substr(i, w));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out += kHex[(r >> 4) & 15];
          out += kHex[r & 15];
        } else if (r < 0x10000) {
          out += "\\u";
          for (int k = 12; k >= 0; k -= 4) out += kHex[(r >> k) & 15];
        } else {
          out += "\\U";
          for (int k = 28; k >= 0; k -= 4) out += kHex[(r >> k) & 15];
        }
      }
    }
    i += w;
  }
  out += '"';
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position without moving pos, and the loop would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t next = s.find(from, pos);
    if (next == std::string_view::npos) break;
    out.append(s.substr(pos, next - pos)).append(to);
    // Continues after the match in s, so inserted text is not searched again: replacing "aa" by
    // "b" in "aaa" gives "ba".
    pos = next + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace velnor
