#include "core/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velnor::core {

const ContextKey<std::string> kRequestIDKey("request_id");

std::string RequestIDFromContext(const Context& ctx) {
  const std::string* id = ctx.Value(kRequestIDKey);
  return id ? *id : std::string();
}

void FdSink::Write(std::string_view line) {
  // One write per line keeps lines from different threads whole.
  [[maybe_unused]] ssize_t n = ::write(fd_, line.data(), line.size());
}

void MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

// The line under construction: on the stack, moved to the heap when a line
// outgrows it. Writers reserve what a piece can take at most before writing
// it. Past every reservation lie kSlack more bytes, so short copies may store
// whole blocks beyond their end, and the held-back bytes, so the members
// every line has need no reservation of their own.
class Logger::Line {
 public:
  static constexpr size_t kSlack = 64;

  Line() : base_(stack_), end_(stack_ + sizeof(stack_)), limit_(end_ - kSlack) {}
  ~Line() { delete[] heap_; }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  char* data() { return base_; }
  // Keeps n bytes spare beyond every later reservation.
  void HoldBack(size_t n) {
    if (n + kSlack > static_cast<size_t>(end_ - base_)) Grow(base_, n);
    held_ = n;
    limit_ = end_ - kSlack - n;
  }
  // Makes room for n bytes at p (a position in the line); returns p's place
  // afterwards. p may lie past limit_ when held-back bytes have been used.
  char* Reserve(char* p, size_t n) {
    if (limit_ - p < static_cast<ptrdiff_t>(n)) [[unlikely]] return Grow(p, n);
    return p;
  }

 private:
  [[gnu::noinline]] char* Grow(char* p, size_t n) {
    const size_t used = static_cast<size_t>(p - base_);
    const size_t cap = static_cast<size_t>(end_ - base_);
    const size_t want = std::max(2 * cap, used + n + held_ + kSlack);
    char* heap = new char[want];
    std::memcpy(heap, base_, used);
    delete[] heap_;
    heap_ = heap;
    base_ = heap;
    end_ = heap + want;
    limit_ = end_ - kSlack - held_;
    return heap + used;
  }

  char* base_;
  char* end_;
  char* limit_;
  size_t held_ = 0;
  char* heap_ = nullptr;
  char stack_[2048];
};

namespace {

FdSink* StdoutSink() {
  static FdSink* sink = new FdSink(STDOUT_FILENO);
  return sink;
}

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void Store64(char* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline void Store32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The n <= 8 bytes at p as a little-endian word, zero above; overlapping
// loads instead of a byte loop or a library call.
inline uint64_t LoadUpTo8(const char* p, size_t n) {
  if (n >= 4) return Load32(p) | (static_cast<uint64_t>(Load32(p + n - 4)) << (8 * (n - 4)));
  if (n == 0) return 0;
  auto byte = [p](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i); };
  return byte(0) | byte(n / 2) | byte(n - 1);
}

// Copies n bytes through 16-byte blocks, at least two: the source must be
// readable, and the destination writable, up to max(32, n rounded up to 16).
inline char* CopyBlocks(char* p, const char* src, size_t n) {
  char block[32];
  std::memcpy(block, src, 32);
  std::memcpy(p, block, 32);
  for (size_t i = 32; i < n; i += 16) {
    std::memcpy(block, src + i, 16);
    std::memcpy(p + i, block, 16);
  }
  return p + n;
}

// Bytes that a JSON text carries as they are (json::AppendQuoted escapes
// control characters, quote, backslash, <, > and &, and checks UTF-8).
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

#if defined(__SSE2__)
// One bit per byte of x that is not plain.
inline unsigned SpecialBits(__m128i x) {
  // Signed: below 0x20 are the control bytes and all bytes from 0x80.
  __m128i m = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  // x | 4 is 0x26 for " and &; x | 2 is 0x3e for < and >.
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(4)), _mm_set1_epi8(0x26)));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(2)), _mm_set1_epi8(0x3e)));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

inline unsigned SpecialBits(uint64_t lo, uint64_t hi) {
  return SpecialBits(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)));
}
#endif

// Copies the plain bytes at the start of s[0, n) to p; returns how many
// there are. May also store bytes after them, never past p + n.
inline size_t CopyPlain(char* p, const char* s, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), x);
      if (unsigned bits = SpecialBits(x)) return i + static_cast<size_t>(__builtin_ctz(bits));
    }
    if (i < n) {
      // The last, partly checked block again, ending at n.
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + n - 16), x);
      if (unsigned bits = SpecialBits(x)) return n - 16 + static_cast<size_t>(__builtin_ctz(bits));
    }
    return n;
  }
  // Two overlapping halves, checked together.
  if (n >= 8) {
    uint64_t a = Load64(s), b = Load64(s + n - 8);
    Store64(p, a);
    Store64(p + n - 8, b);
    unsigned bits = SpecialBits(a, b);
    if (bits == 0) return n;
    return (bits & 0xff) ? static_cast<size_t>(__builtin_ctz(bits)) : n - 8 + static_cast<size_t>(__builtin_ctz(bits >> 8));
  }
  if (n >= 4) {
    uint32_t a = Load32(s), b = Load32(s + n - 4);
    Store32(p, a);
    Store32(p + n - 4, b);
    unsigned bits = SpecialBits(a | (static_cast<uint64_t>(b) << 32), 0) & 0xff;
    if (bits == 0) return n;
    return (bits & 0xf) ? static_cast<size_t>(__builtin_ctz(bits)) : n - 4 + static_cast<size_t>(__builtin_ctz(bits >> 4));
  }
#endif
  size_t i = 0;
  for (; i < n && kPlainByte[static_cast<unsigned char>(s[i])]; i++) p[i] = s[i];
  return i;
}

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t Utf8Len(const char* s, size_t n, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t left = n - i;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return left >= 2 && cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && at(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && at(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && at(1) < 0x90) return 0;
    if (c == 0xF4 && at(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// s[0, n) escaped as json::AppendQuoted escapes it, without quotes. Room
// for 6 bytes per input byte must be reserved.
char* Escape(char* p, const char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    size_t plain = CopyPlain(p, s + i, n - i);
    p += plain;
    i += plain;
    if (i == n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      *p++ = '\\';
      switch (c) {
        case '"': *p++ = '"'; break;
        case '\\': *p++ = '\\'; break;
        case '\b': *p++ = 'b'; break;
        case '\f': *p++ = 'f'; break;
        case '\n': *p++ = 'n'; break;
        case '\r': *p++ = 'r'; break;
        case '\t': *p++ = 't'; break;
        default:
          std::memcpy(p, "u00", 3);
          p[3] = kHex[c >> 4];
          p[4] = kHex[c & 0xF];
          p += 5;
      }
      i++;
      continue;
    }
    size_t len = Utf8Len(s, n, i);
    if (len == 0) {
      std::memcpy(p, "\\ufffd", 6);
      p += 6;
      i++;
    } else if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 break JavaScript string literals.
      std::memcpy(p, "\\u202", 5);
      p[5] = kHex[static_cast<unsigned char>(s[i + 2]) & 0xF];
      p += 6;
      i += 3;
    } else {
      for (size_t k = 0; k < len; k++) p[k] = s[i + k];
      p += len;
      i += len;
    }
  }
  return p;
}

// From the first byte that needs escaping on: the rare path, apart so the
// plain path stays small.
template <typename L>
[[gnu::noinline]] char* QuoteRest(L& line, char* p, const char* s, size_t n) {
  p = line.Reserve(p, 6 * n + 1);
  p = Escape(p, s, n);
  *p++ = '"';
  return p;
}

// s as a JSON text, as json::AppendQuoted writes it, with room for
// s.size() + 2 bytes reserved.
template <typename L>
inline char* WriteQuotedReserved(L& line, char* p, std::string_view s) {
  const size_t n = s.size();
  *p++ = '"';
  size_t plain = CopyPlain(p, s.data(), n);
  if (plain == n) [[likely]] {
    p[n] = '"';
    return p + n + 1;
  }
  return QuoteRest(line, p + plain, s.data() + plain, n - plain);
}

template <typename L>
inline char* WriteQuoted(L& line, char* p, std::string_view s) {
  return WriteQuotedReserved(line, line.Reserve(p, s.size() + 2), s);
}

// Short decimals (durations in milliseconds, ratios) are written without
// the general shortest-digits search: with d fraction digits, m / 10^d is
// the shortest form of v when it rounds back to v and d is the least that
// does. Below 2^50 at most one such m exists for each d.
constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr uint64_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

char* WriteDouble(char* p, double v) {
  const double a = v < 0 ? -v : v;
  if (a >= 1e-6 && a < 0x1p50) {
    for (int d = 0; d < 10; d++) {
      const double scaled = a * kPow10[d];
      if (scaled >= 0x1p50) break;
      const uint64_t m = static_cast<uint64_t>(scaled + 0.5);
      if (static_cast<double>(m) / kPow10[d] != a) continue;
      if (v < 0) *p++ = '-';
      p = std::to_chars(p, p + 24, m / kPow10Int[d]).ptr;
      if (d > 0) {
        uint64_t frac = m % kPow10Int[d];
        *p = '.';
        for (int k = d; k > 0; k--) {
          p[k] = static_cast<char>('0' + frac % 10);
          frac /= 10;
        }
        p += d + 1;
      }
      return p;
    }
  }
  if (char* end = json::WriteDouble(p, v)) return end;
  // A number JSON cannot carry is written as text rather than losing the
  // whole line.
  std::string_view text = std::isnan(v) ? "\"NaN\"" : (v > 0 ? "\"+Inf\"" : "\"-Inf\"");
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

template <typename L>
inline char* WriteValue(L& line, char* p, const LogValue& value) {
  const LogValue::Storage& v = value.storage();
  switch (v.index()) {
    case 0:
      p = line.Reserve(p, 4);
      std::memcpy(p, "null", 4);
      return p + 4;
    case 1:
      return WriteQuoted(line, p, *std::get_if<1>(&v));
    case 2:
      return WriteQuoted(line, p, *std::get_if<2>(&v));
    case 3:
      p = line.Reserve(p, 24);
      return std::to_chars(p, p + 24, *std::get_if<3>(&v)).ptr;
    case 4:
      p = line.Reserve(p, 24);
      return std::to_chars(p, p + 24, *std::get_if<4>(&v)).ptr;
    case 5:
      p = line.Reserve(p, 64);
      return WriteDouble(p, *std::get_if<5>(&v));
    case 6: {
      const bool b = *std::get_if<6>(&v);
      p = line.Reserve(p, 5);
      std::memcpy(p, b ? "true" : "false", 5);
      return p + (b ? 4 : 5);
    }
    default: {
      const std::string& text = std::get_if<7>(&v)->text;
      p = line.Reserve(p, text.size());
      std::memcpy(p, text.data(), text.size());
      return p + text.size();
    }
  }
}

constexpr size_t kTimestampMax = 48;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void Put2(char* p, uint32_t v) { std::memcpy(p, kDigitPairs + 2 * v, 2); }

// A line's shape: everything but the values, which depends only on the
// call's keys (in call order) and the base fields. Texts alternate with
// values: slot i's value follows text [slot[i - 1].text_end, slot[i].text_end),
// and the text after the last slot ends the line. The text is readable 32
// bytes past its end.
enum SlotValue : uint32_t { kLevelValue = UINT32_MAX - 2, kMsgValue, kTsValue };  // or a field index
struct Slot {
  uint32_t text_end;
  uint32_t value;
};
struct Shape {
  const char* text;
  uint32_t text_len;
  uint32_t slot_count;
  const Slot* slots;
};

// The shape of a line of fields (keys) with the base fields node_id and
// service; built with the general encoder, as rarely as the shape changes.
void BuildShape(LogFields fields, std::string_view node_id, std::string_view service, std::string& text,
                std::vector<Slot>& slots) {
  text.clear();
  slots.clear();
  // Call fields in key order; of equal keys the last one is written.
  std::vector<uint32_t> order(fields.size());
  for (uint32_t i = 0; i < order.size(); i++) order[i] = i;
  auto key = [&](uint32_t i) { return fields.begin()[i].key; };
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
  size_t kept = 0;
  for (size_t i = 0; i < order.size(); i++) {
    if (i + 1 < order.size() && key(order[i + 1]) == key(order[i])) continue;
    order[kept++] = order[i];
  }
  order.resize(kept);

  // Merged with the members every line has; a call field replaces the member
  // of its key.
  struct Member {
    std::string_view key;
    std::string_view base;  // the base field's value, or a slot for "level", "msg", "ts"
    uint32_t slot;
  };
  const Member members[] = {{"error", "", 0},         {"level", {}, kLevelValue}, {"msg", {}, kMsgValue},
                            {"node_id", node_id, 0},  {"peer_id", "", 0},         {"request_id", "", 0},
                            {"service", service, 0},  {"ts", {}, kTsValue}};
  auto slot = [&](uint32_t value) { slots.push_back(Slot{static_cast<uint32_t>(text.size()), value}); };
  size_t c = 0;
  for (const Member& m : members) {
    for (; c < order.size() && key(order[c]) <= m.key; c++) {
      text.push_back(',');
      json::AppendQuoted(text, key(order[c]));
      text.push_back(':');
      slot(order[c]);
    }
    if (c > 0 && key(order[c - 1]) == m.key) continue;
    text.push_back(',');
    json::AppendQuoted(text, m.key);
    text.push_back(':');
    if (m.slot == 0) {
      json::AppendQuoted(text, m.base);
    } else if (m.slot == kTsValue) {
      text.push_back('"');
      slot(kTsValue);
      text.push_back('"');
    } else {
      slot(m.slot);
    }
  }
  for (; c < order.size(); c++) {
    text.push_back(',');
    json::AppendQuoted(text, key(order[c]));
    text.push_back(':');
    slot(order[c]);
  }
  text[0] = '{';  // every member came with a leading comma
  text.push_back('}');
}

// Up to 16 bytes of a key as two words, loaded as its length suggests
// (overlapping loads, no byte loop): keys of equal length are equal in
// these bytes when their words are.
struct KeyWords {
  uint64_t a;
  uint64_t b;
};

inline KeyWords KeyWordsOf(const char* s, size_t n) {
  if (n >= 16) return {Load64(s), Load64(s + 8)};
  if (n >= 8) return {Load64(s), Load64(s + n - 8)};
  if (n >= 4) return {Load32(s), Load32(s + n - 4)};
  return {LoadUpTo8(s, n), 0};
}

// The shapes a thread has met, on the heap: a few kilobytes per thread that
// logs, freed when it ends.
constexpr size_t kShapeFields = 24;
constexpr size_t kShapeText = 1024;
constexpr size_t kShapes = 8;
struct CachedKey {
  uint64_t a;
  uint64_t b;
  uint64_t len;
};
struct CachedShape {
  uint64_t version = 0;  // of the base fields; 0 is empty
  // The call keys' addresses and lengths, mixed: a quick guess at which
  // shape fits (the keys' bytes still decide).
  uint64_t guess = 0;
  uint32_t field_count = 0;
  uint32_t slot_count = 0;
  uint32_t text_len = 0;
  bool long_keys = false;  // some key is longer than 16 bytes
  CachedKey keys[kShapeFields];
  Slot slots[kShapeFields + 3];
  // The shape's text, then the bytes past 16 of long keys, back to back.
  char text[kShapeText + 32];
};
struct ShapeCache {
  CachedShape shapes[kShapes];
  size_t next = 0;  // replaced next
};

// What each thread keeps between lines. Constant-initialised and trivially
// destructible, so a thread reaches it without any set-up check.
struct ThreadState {
  ShapeCache* shapes = nullptr;
  bool shapes_gone = false;  // the thread is ending: no more caching
  // The Unix second whose "YYYY-MM-DDTHH:MM:SS" is in second_text; no
  // Time has INT64_MAX Unix seconds.
  int64_t second = INT64_MAX;
  char second_text[32] = {};
};
constinit thread_local ThreadState tls;

struct ShapeCacheOwner {
  ~ShapeCacheOwner() {
    delete tls.shapes;
    tls.shapes = nullptr;
    tls.shapes_gone = true;
  }
};

ShapeCache* NewShapeCache() {
  if (tls.shapes_gone) return nullptr;
  thread_local ShapeCacheOwner owner;
  (void)owner;
  tls.shapes = new ShapeCache();
  return tls.shapes;
}

// RFC 3339 in UTC with trimmed nanoseconds; at most kTimestampMax bytes
// (the general form, for years beyond 9999, takes at most 40). The date and
// time of day change once a second, so each thread keeps the last second's
// text.
char* WriteTimestamp(char* p, int64_t sec, uint32_t ns) {
  if (tls.second != sec) [[unlikely]] {
    const Time t = Time::FromUnix(sec);
    const int64_t year = t.Year();
    if (year < 0 || year > 9999) {
      std::string text = Time::FromUnix(sec, ns).FormatRFC3339Nano();
      std::memcpy(p, text.data(), text.size());
      return p + text.size();
    }
    char* buf = tls.second_text;
    Put2(buf, static_cast<uint32_t>(year / 100));
    Put2(buf + 2, static_cast<uint32_t>(year % 100));
    buf[4] = '-';
    Put2(buf + 5, static_cast<uint32_t>(t.GetMonth()));
    buf[7] = '-';
    Put2(buf + 8, static_cast<uint32_t>(t.Day()));
    buf[10] = 'T';
    int64_t s = sec % 86400;
    if (s < 0) s += 86400;
    Put2(buf + 11, static_cast<uint32_t>(s / 3600));
    buf[13] = ':';
    Put2(buf + 14, static_cast<uint32_t>(s / 60 % 60));
    buf[16] = ':';
    Put2(buf + 17, static_cast<uint32_t>(s % 60));
    tls.second = sec;
  }
  CopyBlocks(p, tls.second_text, 19);
  p += 19;
  if (ns != 0) {
    *p = '.';
    char* digits = p + 1;
    const uint32_t r1 = ns % 10000000, r2 = r1 % 100000, r3 = r2 % 1000;
    Put2(digits, ns / 10000000);
    Put2(digits + 2, r1 / 100000);
    Put2(digits + 4, r2 / 1000);
    Put2(digits + 6, r3 / 10);
    digits[8] = static_cast<char>('0' + r3 % 10);
    size_t len = 9;
    if (digits[8] == '0') {
      // The last non-zero digit among the first eight (one is non-zero).
      const uint64_t w = Load64(digits) ^ 0x3030303030303030ULL;
      len = static_cast<size_t>((63 - __builtin_clzll(w)) / 8 + 1);
    }
    p += 1 + len;
  }
  *p++ = 'Z';
  return p;
}

// Each base-field state of every logger gets its own number, so a thread's
// copy of the base fields can be reused while the number is unchanged.
std::atomic<uint64_t> next_base_version{1};

// The shape of a line that no cached shape fits: built for it alone.
struct OwnShape {
  std::string text;
  std::vector<Slot> slots;
};

// Whether the call's keys are the shape's keys.
inline bool KeysMatch(const CachedShape& s, LogFields fields) {
  if (s.field_count != fields.size()) return false;
  uint64_t diff = 0;
  for (size_t i = 0; i < fields.size(); i++) {
    const std::string_view key = fields.begin()[i].key;
    const KeyWords w = KeyWordsOf(key.data(), key.size());
    diff |= (w.a ^ s.keys[i].a) | (w.b ^ s.keys[i].b) | (key.size() ^ s.keys[i].len);
  }
  if (diff != 0) return false;
  if (s.long_keys) [[unlikely]] {
    size_t tail = s.text_len;
    for (const LogField& f : fields) {
      if (f.key.size() <= 16) continue;
      const size_t n = f.key.size() - 16;
      if (std::memcmp(f.key.data() + 16, s.text + tail, n) != 0) return false;
      tail += n;
    }
  }
  return true;
}

inline uint64_t GuessOf(LogFields fields) {
  uint64_t h = fields.size();
  for (const LogField& f : fields) h = std::rotl(h, 17) ^ reinterpret_cast<uintptr_t>(f.key.data()) ^ f.key.size();
  return h;
}

// The shape for fields when the thread's guess failed: one of its shapes
// with the same keys at other addresses, or a new one. For that the base
// fields are copied under the read lock and encoded outside it; the shape
// is cached when it fits, else kept in own.
[[gnu::noinline]] Shape FindShape(std::shared_mutex& mu, const std::string& node_id_field,
                                  const std::string& service_field, const std::atomic<uint64_t>& base_version,
                                  uint64_t version, LogFields fields, uint64_t guess, std::unique_ptr<OwnShape>& own) {
  ShapeCache* cache = tls.shapes;
  if (cache != nullptr) {
    for (CachedShape& s : cache->shapes) {
      if (s.version == version && KeysMatch(s, fields)) {
        s.guess = guess;
        return Shape{s.text, s.text_len, s.slot_count, s.slots};
      }
    }
  }
  std::string node_id, service;
  {
    std::shared_lock lock(mu);
    node_id = node_id_field;
    service = service_field;
    version = base_version.load(std::memory_order_relaxed);
  }
  own = std::make_unique<OwnShape>();
  BuildShape(fields, node_id, service, own->text, own->slots);
  const size_t text_len = own->text.size();
  size_t tails = 0;
  for (const LogField& f : fields) tails += f.key.size() > 16 ? f.key.size() - 16 : 0;
  if (fields.size() <= kShapeFields && text_len + tails <= kShapeText) {
    if (cache == nullptr) cache = NewShapeCache();
    if (cache != nullptr) {
      CachedShape& s = cache->shapes[cache->next];
      cache->next = (cache->next + 1) % kShapes;
      s.version = version;
      s.guess = guess;
      s.field_count = static_cast<uint32_t>(fields.size());
      s.slot_count = static_cast<uint32_t>(own->slots.size());
      s.text_len = static_cast<uint32_t>(text_len);
      s.long_keys = tails > 0;
      for (size_t i = 0; i < fields.size(); i++) {
        const std::string_view key = fields.begin()[i].key;
        const KeyWords w = KeyWordsOf(key.data(), key.size());
        s.keys[i] = CachedKey{w.a, w.b, key.size()};
      }
      std::copy(own->slots.begin(), own->slots.end(), s.slots);
      char* out = std::copy(own->text.begin(), own->text.end(), s.text);
      for (const LogField& f : fields) {
        if (f.key.size() > 16) out = std::copy(f.key.begin() + 16, f.key.end(), out);
      }
      own.reset();
      return Shape{s.text, s.text_len, s.slot_count, s.slots};
    }
  }
  own->text.append(32, '\0');
  return Shape{own->text.data(), static_cast<uint32_t>(text_len), static_cast<uint32_t>(own->slots.size()),
               own->slots.data()};
}

}  // namespace

Logger::Logger(std::string service) : Logger(std::move(service), StdoutSink()) {}

Logger::Logger(std::string service, LogSink* sink, const Clock* clock)
    : service_(std::move(service)),
      base_version_(next_base_version.fetch_add(1)),
      sink_(sink),
      clock_(clock),
      system_clock_(clock == &SystemClock()) {}

void Logger::SetNodeID(std::string_view node_id) {
  std::unique_lock lock(mu_);
  node_id_ = node_id;
  base_version_.store(next_base_version.fetch_add(1), std::memory_order_release);
}

char* Logger::Compose(Line& line, std::string_view level, std::string_view event, LogFields fields) {
  // The line's shape: while the base fields are unchanged, one this thread
  // has met, found by the keys' addresses and checked against their bytes;
  // else found by the bytes alone, or new.
  const uint64_t version = base_version_.load(std::memory_order_acquire);
  const uint64_t guess = GuessOf(fields);
  const CachedShape* hit = nullptr;
  if (const ShapeCache* cache = tls.shapes) [[likely]] {
    for (const CachedShape& s : cache->shapes) {
      if (s.guess == guess && s.version == version && KeysMatch(s, fields)) {
        hit = &s;
        break;
      }
    }
  }
  Shape shape;
  std::unique_ptr<OwnShape> own;
  if (hit != nullptr) [[likely]] {
    shape = Shape{hit->text, hit->text_len, hit->slot_count, hit->slots};
  } else {
    shape = FindShape(mu_, node_id_, service_, base_version_, version, fields, guess, own);
  }

  // Texts and values in turn. The texts, level and event (unescaped), the
  // timestamp and the line feed are held back in the line, so only call
  // values reserve room.
  line.HoldBack(shape.text_len + level.size() + event.size() + 4 + kTimestampMax + 1);
  char* p = line.data();
  uint32_t from = 0;
  for (uint32_t i = 0; i < shape.slot_count; i++) {
    const Slot slot = shape.slots[i];
    p = CopyBlocks(p, shape.text + from, slot.text_end - from);
    from = slot.text_end;
    if (slot.value < kLevelValue) [[likely]] {
      p = WriteValue(line, p, fields.begin()[slot.value].value);
    } else if (slot.value == kLevelValue) {
      p = WriteQuotedReserved(line, p, level);
    } else if (slot.value == kMsgValue) {
      p = WriteQuotedReserved(line, p, event);
    } else {
      int64_t sec;
      uint32_t ns;
      if (system_clock_) {
        // What SystemClock().Now() reads, without the virtual call.
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        sec = now.tv_sec;
        ns = static_cast<uint32_t>(now.tv_nsec);
      } else {
        const Time now = clock_->Now();
        sec = now.Unix();
        ns = static_cast<uint32_t>(now.Nanosecond());
      }
      p = WriteTimestamp(p, sec, ns);
    }
  }
  return CopyBlocks(p, shape.text + from, shape.text_len - from);
}

void Logger::Render(std::string& out, std::string_view level, std::string_view event, LogFields fields) {
  Line line;
  char* end = Compose(line, level, event, fields);
  out.append(line.data(), static_cast<size_t>(end - line.data()));
}

void Logger::Log(std::string_view level, std::string_view event, LogFields fields) {
  Line line;
  char* p = Compose(line, level, event, fields);
  *p++ = '\n';  // the slack holds it
  sink_->Write(std::string_view(line.data(), static_cast<size_t>(p - line.data())));
}

void Logger::Info(std::string_view event, LogFields fields) { Log("info", event, fields); }
void Logger::Warn(std::string_view event, LogFields fields) { Log("warn", event, fields); }
void Logger::Error(std::string_view event, LogFields fields) { Log("error", event, fields); }

void Logger::Fatal(std::string_view event, LogFields fields) {
  Log("fatal", event, fields);
  std::_Exit(1);
}

}  // namespace velnor::core
