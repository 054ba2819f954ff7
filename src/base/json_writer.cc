#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velnor::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return n >= 2 && cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3 || !cont(1) || !cont(2)) return 0;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// The ASCII bytes written as they are.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

}  // namespace

namespace {

// The index of the first byte of s at or after i that is not written as it
// is (s.size() when there is none). Sixteen bytes at a time where SSE2 is
// there: most strings need no escape at all.
size_t PlainRun(std::string_view s, size_t i) {
  const char* p = s.data();
  const size_t n = s.size();
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // As signed bytes, those from 0x80 up are negative: one comparison
    // finds them and the control bytes.
    __m128i m = _mm_cmplt_epi8(v, below);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, quote));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, backslash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, lt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, gt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, amp));
    if (int bits = _mm_movemask_epi8(m)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
  }
#endif
  while (i < n && kPlain[static_cast<unsigned char>(p[i])]) i++;
  return i;
}

// Appends what fn writes at the end of out, at most max bytes; fn returns
// the end of what it wrote. One capacity check for the whole run.
template <typename Fn>
void AppendRaw(std::string& out, size_t max, Fn&& fn) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + max, [&](char* p, size_t) { return static_cast<size_t>(fn(p + old) - p); });
}

char* PutQuoted(char* p, std::string_view s) {
  *p++ = '"';
  std::memcpy(p, s.data(), s.size());
  p += s.size();
  *p++ = '"';
  return p;
}

// AppendQuoted from the first byte that needs an escape, i.
void AppendEscaped(std::string& out, std::string_view s, size_t i) {
  out.push_back('"');
  size_t start = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      i = PlainRun(s, i);
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      i++;
      start = i;
      continue;
    }
    size_t len = Utf8Len(s, i);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      i++;
      start = i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out.append("\\u202");
      out.push_back(kHex[static_cast<unsigned char>(s[i + 2]) & 0xF]);
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

}  // namespace

bool IsPlain(std::string_view s) { return PlainRun(s, 0) == s.size(); }

void AppendQuoted(std::string& out, std::string_view s) {
  size_t i = PlainRun(s, 0);
  if (i < s.size()) {
    AppendEscaped(out, s, i);
    return;
  }
  AppendRaw(out, s.size() + 2, [&](char* p) { return PutQuoted(p, s); });
}

void Writer::Key(std::string_view key) {
  size_t i = PlainRun(key, 0);
  if (i == key.size()) {
    PlainKey(key);
    return;
  }
  Sep();
  comma_ = false;
  AppendEscaped(*out_, key, i);
  out_->push_back(':');
}

void Writer::PlainKey(std::string_view key) {
  const bool comma = comma_;
  comma_ = false;
  AppendRaw(*out_, key.size() + 4, [&](char* p) {
    if (comma) *p++ = ',';
    p = PutQuoted(p, key);
    *p++ = ':';
    return p;
  });
}

namespace {
// Writes v into buf (at least 32 bytes); returns the end, or nullptr for
// NaN and infinities.
// Fixed form from the shortest round-trip digits, padded with zeros. Past
// the last exactly spaced integer, to_chars' fixed form writes the binary
// value's exact digits instead ("12345678901234567168" for 1.2345678901234567e19,
// where the reference encoder writes "12345678901234567000").
template <typename F>
char* WritePaddedInteger(char* buf, F v) {
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  // "-d.ddde+XX": digits without the point, then the exponent.
  char* out = buf;
  const char* p = sci;
  if (*p == '-') *out++ = *p++;
  char* digits = out;
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') *out++ = *p;
    ++p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp);
  int n = static_cast<int>(out - digits);
  if (exp + 1 < n) return std::to_chars(buf, buf + 32, v, std::chars_format::fixed).ptr;  // not an integer
  for (int i = n; i < exp + 1; ++i) *out++ = '0';
  return out;
}

template <typename F>
char* WriteFloating(char* buf, F v, double lo, double hi) {
  if (!std::isfinite(v)) return nullptr;
  double a = std::fabs(static_cast<double>(v));
  bool sci = a != 0 && (a < lo || a >= hi);
  // From 2^mantissa-bits on, neighbouring values are more than 1 apart.
  constexpr double kExactIntegers = std::is_same_v<F, float> ? 16777216.0 : 9007199254740992.0;
  if (!sci && a >= kExactIntegers) return WritePaddedInteger(buf, v);
  auto r = std::to_chars(buf, buf + 32, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  char* end = r.ptr;
  if (sci) {
    // "1e-07" -> "1e-7", as the reference encoder writes it.
    size_t n = static_cast<size_t>(end - buf);
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --end;
    }
  }
  return end;
}

template <typename F>
bool AppendFloating(std::string& out, F v, double lo, double hi) {
  char buf[64];
  char* end = WriteFloating(buf, v, lo, hi);
  if (end == nullptr) return false;
  out.append(buf, end);
  return true;
}
}  // namespace

char* WriteDouble(char* buf, double v) { return WriteFloating(buf, v, 1e-6, 1e21); }

bool AppendDouble(std::string& out, double v) { return AppendFloating(out, v, 1e-6, 1e21); }
bool AppendFloat(std::string& out, float v) { return AppendFloating(out, v, 1e-6, 1e21); }

template <typename Integer>
void Writer::Integral(Integer v) {
  const bool comma = comma_;
  comma_ = depth_ > 0;
  AppendRaw(*out_, 24, [&](char* p) {
    if (comma) *p++ = ',';
    return std::to_chars(p, p + 21, v).ptr;
  });
}

void Writer::Int(int64_t v) { Integral(v); }
void Writer::Uint(uint64_t v) { Integral(v); }

void Writer::Double(double v) {
  Sep();
  if (!AppendDouble(*out_, v)) {
    ok_ = false;
    out_->append("null");
  }
}

void Writer::Float(float v) {
  Sep();
  if (!AppendFloat(*out_, v)) {
    ok_ = false;
    out_->append("null");
  }
}

}  // namespace velnor::json
