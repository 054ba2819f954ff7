/*
 * Converts bytes to and from base64 and hex text. The public base64 functions choose an alphabet
 * and whether padding is used, and share one encoder and one strict decoder. Decoding looks
 * characters up in tables built at compile time from the same alphabets, and malformed input comes
 * back as an error, never as partial output.
 */
#include "base/encoding.h"

#include <array>

namespace velnor {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts to uint8_t keep bytes of 0x80 and above from being sign-extended where char is
    // signed, which would spill ones over the neighbouring bytes.
    uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One or two bytes left over give two or three characters, with the missing low bits zero: "fo"
  // becomes 0x666F00, whose sextets 25, 38 and 60 give "Zm8", then "=" if padded.
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

using Reverse = std::array<int8_t, 256>;

// Maps each byte to its 6-bit value, or -1 outside the alphabet. '=' is -1 too, so padding in the
// wrong place fails as a bad character.
constexpr Reverse MakeReverse(const char* alphabet) {
  Reverse rev{};
  rev.fill(-1);
  for (int i = 0; i < 64; i++) rev[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return rev;
}

constexpr Reverse kStdReverse = MakeReverse(kStd);
constexpr Reverse kURLReverse = MakeReverse(kURL);

Result<std::string> Decode(std::string_view text, const char* alphabet, bool pad) {
  // Compares pointers, not text: alphabet must be kURL itself to get the URL table.
  const Reverse& rev = alphabet == kURL ? kURLReverse : kStdReverse;
  if (pad) {
    if (text.size() % 4 != 0) return Fail("illegal base64 data at input byte " + std::to_string(text.size()));
    size_t n = 0;
    // Strips at most two signs, so "Z===" becomes "Z=" and fails in the loop at byte 1.
    while (n < 2 && !text.empty() && text.back() == '=') {
      text.remove_suffix(1);
      n++;
    }
  }
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail("illegal base64 data at input byte " + std::to_string(text.size()));
  std::string out(text.size() * 3 / 4, '\0');
  char* o = out.data();
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); i++) {
    int8_t v = rev[static_cast<uint8_t>(text[i])];
    if (v < 0) return Fail("illegal base64 data at input byte " + std::to_string(i));
    // Old bits simply shift out of the top of acc; only the lowest bits, counted by bits, are
    // still to be written.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  // Trailing bits must be zero, as strict decoders require.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Fail("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return Encode(data, kURL, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return Decode(text, kURL, false); }
std::string Base64RawEncode(std::string_view data) { return Encode(data, kStd, false); }
Result<std::string> Base64RawDecode(std::string_view text) { return Decode(text, kStd, false); }

std::string HexEncode(std::string_view data) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  char* p = out.data();
  for (unsigned char c : data) {
    *p++ = kHex[c >> 4];
    *p++ = kHex[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int a = nib(text[i]), b = nib(text[i + 1]);
    // Both digits are checked before they are combined, since -1 would otherwise corrupt the byte.
    if (a < 0 || b < 0) return Fail("encoding/hex: invalid byte");
    out.push_back(static_cast<char>(a << 4 | b));
  }
  return out;
}

}  // namespace velnor
