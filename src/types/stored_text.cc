/*
 * Checks text in one pass, decoding each UTF-8 sequence by hand and stopping at the first bad
 * byte; the second function turns the result into a message for a named field.
 */
#include "types/stored_text.h"

#include <cstdint>

namespace velnor::types {

bool IsStorableText(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len;
    uint32_t cp;
    // Leads 0xC0 and 0xC1 could only begin overlong forms, so two-byte sequences need no minimum
    // check below.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;  // a continuation byte, an overlong lead or past U+10FFFF
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; k++) {
      auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The bytes E0 80 AF decode to 0x2F, below 0x800, so they are refused as overlong.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

std::string StorableTextProblem(std::string_view field, std::string_view s) {
  if (IsStorableText(s)) return "";
  return std::string(field) + " must be valid UTF-8 without NUL";
}

}  // namespace velnor::types
