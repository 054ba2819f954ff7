#include "core/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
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

struct Logger::Args {
  std::string_view level;
  std::string_view event;
  LogFields fields;
};

namespace {

// Where writing goes on in a line, and where its reservation ends. Held in
// locals: a store into the line may alias anything in memory, so state kept
// there would be reloaded after every store.
struct Room {
  char* p;
  char* limit;
};

// The line under construction: on the stack, moved to the heap when a line
// outgrows it. Writers reserve what a piece can take at most before writing
// it. Past every reservation lie kSlack more bytes, so short copies may store
// whole blocks beyond their end, and the held-back bytes, so the parts every
// line has need no reservation of their own.
class LineBuffer {
 public:
  static constexpr size_t kSlack = 64;

  LineBuffer() : base_(stack_), end_(stack_ + sizeof(stack_)) {}
  ~LineBuffer() { delete[] heap_; }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  char* data() const { return base_; }

  // The room at the start, with held bytes spare beyond every reservation.
  Room Start(size_t held) {
    held_ = held;
    if (held + kSlack > static_cast<size_t>(end_ - base_)) return Grow(base_, 0);
    return Room{base_, end_ - kSlack - held};
  }

  // Room for n bytes at p.
  [[gnu::noinline]] Room Grow(char* p, size_t n) {
    const size_t used = static_cast<size_t>(p - base_);
    const size_t cap = static_cast<size_t>(end_ - base_);
    const size_t want = std::max(2 * cap, used + n + held_ + kSlack);
    char* heap = new char[want];
    std::memcpy(heap, base_, used);
    delete[] heap_;
    heap_ = heap;
    base_ = heap;
    end_ = heap + want;
    return Room{heap + used, end_ - kSlack - held_};
  }

 private:
  char* base_;
  char* end_;
  size_t held_ = 0;
  char* heap_ = nullptr;
  char stack_[2048];
};

// r.p may lie past r.limit once held-back bytes have been used.
inline void Reserve(LineBuffer& line, Room& r, size_t n) {
  if (r.limit - r.p < static_cast<ptrdiff_t>(n)) [[unlikely]] r = line.Grow(r.p, n);
}

}  // namespace

class Logger::Line : public LineBuffer {};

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

// Copies n bytes in 16-byte blocks, at least two: the source must be
// readable, and the destination writable, up to max(32, n rounded up to 16).
inline char* CopyBlocks(char* p, const char* src, size_t n) {
#if defined(__SSE2__)
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), b);
  for (size_t i = 32; i < n; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
  }
#else
  std::memcpy(p, src, n);
#endif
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
// 0xff in each byte of x that is not plain.
inline __m128i SpecialMask(__m128i x) {
  // Signed: below 0x20 are the control bytes and all bytes from 0x80.
  __m128i m = _mm_cmpgt_epi8(_mm_set1_epi8(0x20), x);
  // x | 4 is 0x26 for " and &; x | 2 is 0x3e for < and >.
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(4)), _mm_set1_epi8(0x26)));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(2)), _mm_set1_epi8(0x3e)));
  return _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
}

// One bit per byte of x that is not plain.
inline unsigned SpecialBits(__m128i x) { return static_cast<unsigned>(_mm_movemask_epi8(SpecialMask(x))); }

inline unsigned SpecialBits(uint64_t lo, uint64_t hi) {
  return SpecialBits(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)));
}
#endif

// Copies the plain bytes at the start of s[0, n) to p; returns how many
// there are. May also store bytes after them, never past p + n.
inline size_t CopyPlain(char* p, const char* s, size_t n) {
#if defined(__SSE2__)
  auto load = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  auto store = [](char* at, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), x); };
  if (n >= 16 && n <= 48) {
    // Two or three overlapping blocks, checked together; where a byte
    // needs escaping is looked for only then.
    const __m128i a = load(s), c = load(s + n - 16);
    store(p, a);
    store(p + n - 16, c);
    __m128i m = _mm_or_si128(SpecialMask(a), SpecialMask(c));
    if (n > 32) {
      const __m128i b = load(s + 16);
      store(p + 16, b);
      m = _mm_or_si128(m, SpecialMask(b));
    }
    if (_mm_movemask_epi8(m) == 0) [[likely]] return n;
    size_t i = 0;
    while (kPlainByte[static_cast<unsigned char>(s[i])]) i++;
    return i;
  }
  if (n > 48) {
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
  // Up to three bytes: first, middle and last, which cover them.
  if (n > 0) {
    const unsigned char a = s[0], b = s[n / 2], c = s[n - 1];
    p[0] = static_cast<char>(a);
    p[n / 2] = static_cast<char>(b);
    p[n - 1] = static_cast<char>(c);
    if (kPlainByte[a] && kPlainByte[b] && kPlainByte[c]) return n;
    return !kPlainByte[a] ? 0 : (!kPlainByte[static_cast<unsigned char>(s[1])] ? 1 : 2);
  }
  return 0;
#else
  size_t i = 0;
  for (; i < n && kPlainByte[static_cast<unsigned char>(s[i])]; i++) p[i] = s[i];
  return i;
#endif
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

// From the first byte that needs escaping on, and the closing quote: the
// rare path, apart so the plain path stays small.
[[gnu::noinline]] Room QuoteRest(LineBuffer& line, Room r, const char* s, size_t n) {
  Reserve(line, r, 6 * n + 1);
  r.p = Escape(r.p, s, n);
  *r.p++ = '"';
  return r;
}

// s as a JSON text, as json::AppendQuoted writes it, with room for
// s.size() + 2 bytes reserved.
inline void WriteQuotedReserved(LineBuffer& line, Room& r, std::string_view s) {
  const size_t n = s.size();
  char* p = r.p;
  *p++ = '"';
  const size_t plain = CopyPlain(p, s.data(), n);
  if (plain == n) [[likely]] {
    p[n] = '"';
    r.p = p + n + 1;
    return;
  }
  r.p = p + plain;
  r = QuoteRest(line, r, s.data() + plain, n - plain);
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void Put2(char* p, uint64_t v) { std::memcpy(p, kDigitPairs + 2 * v, 2); }

// Two decimal digits of v < 100 as a little-endian word.
inline uint64_t DigitPair(uint64_t v) {
  uint16_t pair;
  std::memcpy(&pair, kDigitPairs + 2 * v, 2);
  return pair;
}

// The decimal digits of v; numbers below 10000 (statuses, counts, sizes)
// the short way.
inline char* WriteUint(char* p, uint64_t v) {
  if (v < 100) {
    if (v < 10) {
      *p = static_cast<char>('0' + v);
      return p + 1;
    }
    Put2(p, v);
    return p + 2;
  }
  if (v < 10000) {
    if (v < 1000) {
      *p = static_cast<char>('0' + v / 100);
      Put2(p + 1, v % 100);
      return p + 3;
    }
    Store32(p, static_cast<uint32_t>(DigitPair(v / 100) | DigitPair(v % 100) << 16));
    return p + 4;
  }
  return std::to_chars(p, p + 20, v).ptr;
}

inline char* WriteInt(char* p, int64_t v) {
  if (v < 0) {
    *p++ = '-';
    return WriteUint(p, 0 - static_cast<uint64_t>(v));
  }
  return WriteUint(p, static_cast<uint64_t>(v));
}

// The eight ASCII digits of v < 10^8 in a word, first digit lowest: the
// halves, quarters and digits split in all lanes at once (each lane is
// wide enough for its products). Built in a register, stored at once and
// not read back: bytes just stored in pieces and read as one word stall.
inline uint64_t EightDigits(uint64_t v) {
  uint64_t x = v / 10000 | (v % 10000) << 32;
  uint64_t q = (x * 10486 >> 20) & 0x0000007F0000007FULL;  // x / 100 in 32-bit lanes
  x = q | (x - q * 100) << 16;
  q = (x * 103 >> 10) & 0x000F000F000F000FULL;  // x / 10 in 16-bit lanes
  x = q | (x - q * 10) << 8;
  return x | 0x3030303030303030ULL;
}

// The bytes up to the last one that is not '0' among the n ASCII digits in
// w; 0 when all are '0'.
inline size_t TrimZeros(uint64_t w, unsigned n) {
  const uint64_t z = (w ^ 0x3030303030303030ULL) & (n == 8 ? ~0ULL : (1ULL << (8 * n)) - 1);
  return z == 0 ? 0 : static_cast<size_t>((63 - __builtin_clzll(z)) / 8 + 1);
}

// Numbers with at most six decimals (durations in milliseconds, ratios,
// most measurements) are written without the general shortest-digits
// search: when m / 10^6 rounds back to v, it is v's shortest form with its
// trailing zeros dropped (below 2^50 no other m of six decimals does).
// At most 40 bytes.
char* WriteDouble(char* p, double v) {
  const double a = v < 0 ? -v : v;
  if (a >= 1e-6 && a < 0x1p50 / 1e6) {
    const uint64_t m = static_cast<uint64_t>(a * 1e6 + 0.5);
    if (static_cast<double>(m) / 1e6 == a) {
      if (v < 0) *p++ = '-';
      p = WriteUint(p, m / 1000000);
      const uint64_t frac = EightDigits(m % 1000000) >> 16;
      const size_t n = TrimZeros(frac, 6);
      if (n == 0) return p;
      *p = '.';
      Store64(p + 1, frac);
      return p + 1 + n;
    }
  } else if (a >= 0x1p50 / 1e6 && a < 0x1p53 && a == static_cast<double>(static_cast<uint64_t>(a))) {
    // A whole number: exact, its digits are its shortest form.
    if (v < 0) *p++ = '-';
    return WriteUint(p, static_cast<uint64_t>(a));
  }
  if (char* end = json::WriteDouble(p, v)) return end;
  // A number JSON cannot carry is written as text rather than losing the
  // whole line.
  std::string_view text = std::isnan(v) ? "\"NaN\"" : (v > 0 ? "\"+Inf\"" : "\"-Inf\"");
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// The head of a security-event line ("security_event event=...") is what
// the host's fail2ban filters look for. In a field value its blank is
// written "\u0020": the value reads the same once parsed, but the raw line
// never shows that head outside the message of its own writer.
constexpr std::string_view kSecurityEventHead = "security_event ";
constexpr size_t kHeadUnderscore = 8;  // where "_" stands in the head

[[gnu::noinline]] bool FindSecurityEventHead(std::string_view s) {
  for (size_t i = s.find('_', kHeadUnderscore); i != std::string_view::npos; i = s.find('_', i + 1)) {
    if (i - kHeadUnderscore + kSecurityEventHead.size() > s.size()) return false;
    if (s.substr(i - kHeadUnderscore, kSecurityEventHead.size()) == kSecurityEventHead) return true;
  }
  return false;
}

// The head is looked for by its underscore, which is rare in values: most
// values have none, which a few overlapping 16-byte blocks show.
inline bool HoldsSecurityEventHead(std::string_view s) {
  const size_t n = s.size();
  if (n < kSecurityEventHead.size()) return false;
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i underscore = _mm_set1_epi8('_');
    auto has = [&](size_t at) {
      return _mm_movemask_epi8(
          _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at)), underscore));
    };
    int any = has(n - 16);
    for (size_t i = 0; i + 16 < n; i += 16) any |= has(i);
    if (any == 0) [[likely]] return false;
  }
#endif
  return FindSecurityEventHead(s);
}

}  // namespace

void DefuseSecurityEventHeads(std::string& json_text) {
  constexpr std::string_view kDefused = "security_event\\u0020";
  for (size_t at = json_text.find(kSecurityEventHead); at != std::string::npos;
       at = json_text.find(kSecurityEventHead, at + kDefused.size())) {
    json_text.replace(at, kSecurityEventHead.size(), kDefused);
  }
}

namespace {

[[gnu::noinline]] void WriteDefused(LineBuffer& line, Room& r, std::string_view s) {
  std::string quoted;
  json::AppendQuoted(quoted, s);
  DefuseSecurityEventHeads(quoted);
  Reserve(line, r, quoted.size());
  std::memcpy(r.p, quoted.data(), quoted.size());
  r.p += quoted.size();
}

// A field's text.
[[gnu::always_inline]] inline void WriteText(LineBuffer& line, Room& r, std::string_view s) {
  if (HoldsSecurityEventHead(s)) [[unlikely]] return WriteDefused(line, r, s);
  Reserve(line, r, s.size() + 2);
  WriteQuotedReserved(line, r, s);
}

inline void WriteValue(LineBuffer& line, Room& r, const LogValue& value) {
  const LogValue::Storage& v = value.storage();
  // Texts first: most values are.
  if (const std::string_view* s = std::get_if<std::string_view>(&v)) [[likely]] return WriteText(line, r, *s);
  switch (v.index()) {
    case 0:
      Reserve(line, r, 4);
      std::memcpy(r.p, "null", 4);
      r.p += 4;
      return;
    case 1:
      return WriteText(line, r, *std::get_if<1>(&v));
    case 2:
      return WriteText(line, r, *std::get_if<2>(&v));
    case 3:
      Reserve(line, r, 24);
      r.p = WriteInt(r.p, *std::get_if<3>(&v));
      return;
    case 4:
      Reserve(line, r, 24);
      r.p = WriteUint(r.p, *std::get_if<4>(&v));
      return;
    case 5:
      Reserve(line, r, 40);
      r.p = WriteDouble(r.p, *std::get_if<5>(&v));
      return;
    case 6: {
      const bool b = *std::get_if<6>(&v);
      Reserve(line, r, 5);
      std::memcpy(r.p, b ? "true" : "false", 5);
      r.p += b ? 4 : 5;
      return;
    }
    default: {
      const std::string& text = std::get_if<7>(&v)->text;
      Reserve(line, r, text.size());
      std::memcpy(r.p, text.data(), text.size());
      r.p += text.size();
      return;
    }
  }
}

// A line's shape: everything but the call values and the time. It depends
// only on the level, the event, the call's keys (in call order) and the
// base fields. Texts alternate with values: each slot takes the next
// text_len bytes of the text, then its value; the last slot (kEnd) only
// text. The text is readable 32 bytes past its end.
//
// A slot's value is a field's value, by its byte offset in the fields (no
// multiplication when writing), or one of these.
enum SlotValue : uint32_t { kEventValue = UINT32_MAX - 2, kTsValue, kEnd };
struct Slot {
  uint32_t text_len;
  uint32_t value;
};
struct Shape {
  const char* text;
  uint32_t text_len;
  const Slot* slots;
};

// The shape of a line of level, event and fields (their keys) with the base
// fields node_id and service; built with the general encoder, as rarely as
// shapes change. event_slot: the event is a value (kEventValue), not text.
void BuildShape(std::string_view level, std::string_view event, LogFields fields, std::string_view node_id,
                std::string_view service, std::string& text, std::vector<Slot>& slots, bool event_slot) {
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
    std::string_view value;
    bool ts = false;
  };
  const Member members[] = {{"error", ""},  {"level", level},     {"msg", event},        {"node_id", node_id},
                            {"peer_id", ""}, {"request_id", ""}, {"service", service}, {"ts", {}, true}};
  size_t slot_end = 0;
  auto slot = [&](uint32_t value) {
    slots.push_back(Slot{static_cast<uint32_t>(text.size() - slot_end), value});
    slot_end = text.size();
  };
  auto call = [&](uint32_t i) {
    text.push_back(',');
    json::AppendQuoted(text, key(i));
    text.push_back(':');
    slot(static_cast<uint32_t>(i * sizeof(LogField)));
  };
  size_t c = 0;
  for (const Member& m : members) {
    for (; c < order.size() && key(order[c]) <= m.key; c++) call(order[c]);
    if (c > 0 && key(order[c - 1]) == m.key) continue;
    text.push_back(',');
    json::AppendQuoted(text, m.key);
    text.push_back(':');
    if (m.ts) {
      text.push_back('"');
      slot(kTsValue);
      text.push_back('"');
    } else if (event_slot && m.key == "msg") {
      slot(kEventValue);
    } else {
      json::AppendQuoted(text, m.value);
    }
  }
  for (; c < order.size(); c++) call(order[c]);
  text[0] = '{';  // every member came with a leading comma
  text.push_back('}');
  slot(kEnd);
}

// Up to 16 bytes of a text as two words, loaded as its length suggests
// (overlapping loads, no byte loop): texts of equal length are equal in
// these bytes when their words are.
struct KeyWords {
  uint64_t a;
  uint64_t b;
};

inline KeyWords KeyWordsOf(const char* s, size_t n) {
  if (n >= 16) return {Load64(s), Load64(s + 8)};
  if (n >= 8) return {Load64(s), Load64(s + n - 8)};
  if (n >= 4) return {Load32(s), Load32(s + n - 4)};
  if (n == 0) return {0, 0};
  return {static_cast<unsigned char>(s[0]) | static_cast<uint64_t>(static_cast<unsigned char>(s[n - 1])) << 8 |
              static_cast<uint64_t>(static_cast<unsigned char>(s[n / 2])) << 16,
          0};
}

struct CachedKey {
  uint64_t a;
  uint64_t b;
  uint64_t len;
};

// Not zero when text differs from the cached one in its length or first 16
// bytes.
inline uint64_t KeyDiff(const CachedKey& k, std::string_view text) {
  const KeyWords w = KeyWordsOf(text.data(), text.size());
  return (w.a ^ k.a) | (w.b ^ k.b) | (text.size() ^ k.len);
}

// A shape a thread keeps, in one heap block with its arrays. The texts it
// was made for are the level, the event and the field keys, in this order.
struct CachedShape {
  uint64_t version;  // of the base fields
  // The field count and the level's, event's and first and last keys'
  // addresses, mixed: a quick guess at which shape fits (their bytes still
  // decide).
  uint64_t guess;
  uint32_t field_count;
  uint32_t text_len;
  bool long_texts;  // some text is longer than 16 bytes: its rest follows text
  CachedKey* keys;  // field_count + 2
  Slot* slots;
  char* text;
};

// Whether level, event and fields' keys are the texts the shape was made for.
[[gnu::always_inline]] inline bool Fits(const CachedShape& s, std::string_view level, std::string_view event, const LogField* fields,
                 size_t n) {
  if (s.field_count != n) return false;
  uint64_t diff = KeyDiff(s.keys[0], level) | KeyDiff(s.keys[1], event);
  for (size_t i = 0; i < n; i++) diff |= KeyDiff(s.keys[i + 2], fields[i].key);
  if (diff != 0) return false;
  if (s.long_texts) [[unlikely]] {
    const char* tail = s.text + s.text_len;
    auto rest_same = [&](std::string_view t) {
      if (t.size() <= 16) return true;
      const bool same = std::memcmp(t.data() + 16, tail, t.size() - 16) == 0;
      tail += t.size() - 16;
      return same;
    };
    if (!rest_same(level) || !rest_same(event)) return false;
    for (size_t i = 0; i < n; i++) {
      if (!rest_same(fields[i].key)) return false;
    }
  }
  return true;
}

inline uint64_t GuessOf(std::string_view level, std::string_view event, const LogField* fields, size_t n) {
  uint64_t g = reinterpret_cast<uintptr_t>(event.data()) ^ std::rotl(reinterpret_cast<uintptr_t>(level.data()), 16) ^ n;
  if (n > 0) {
    g ^= std::rotl(reinterpret_cast<uintptr_t>(fields[0].key.data()), 32) ^
         std::rotl(reinterpret_cast<uintptr_t>(fields[n - 1].key.data()), 48);
  }
  return g;
}

// The shapes a thread has met, on the heap, in sets chosen by the guess;
// each set holds the most recently used first. Freed when the thread ends.
constexpr size_t kShapeSets = 16;
constexpr size_t kShapeWays = 2;
// Lines with more fields or text are shaped for themselves alone.
constexpr size_t kCachedFields = 64;
constexpr size_t kCachedText = 8192;

struct ShapeCache {
  CachedShape* sets[kShapeSets][kShapeWays] = {};

  ShapeCache() = default;
  ShapeCache(const ShapeCache&) = delete;
  ShapeCache& operator=(const ShapeCache&) = delete;
  ~ShapeCache() {
    for (auto& set : sets) {
      for (CachedShape* s : set) ::operator delete(s);
    }
  }
};

inline size_t SetOf(uint64_t guess) { return static_cast<size_t>((guess * 0x9E3779B97F4A7C15ULL) >> 60); }

// The cached shape met under guess for these texts, or nullptr.
[[gnu::always_inline]] inline const CachedShape* Guessed(const ShapeCache* cache, uint64_t guess, uint64_t version,
                                                         std::string_view level, std::string_view event,
                                                         const LogField* fields, size_t n) {
  if (cache == nullptr) [[unlikely]] return nullptr;
  for (const CachedShape* s : cache->sets[SetOf(guess)]) {
    if (s != nullptr && s->guess == guess && s->version == version && Fits(*s, level, event, fields, n)) return s;
  }
  return nullptr;
}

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

constexpr size_t kTimestampMax = 48;

// A new second: its text into the thread's copy, or, for years the short
// form cannot hold, the whole timestamp at p; then returns its end, else
// nullptr.
[[gnu::noinline]] char* NewSecond(char* p, int64_t sec, uint32_t ns) {
  const Time t = Time::FromUnix(sec);
  const int64_t year = t.Year();
  if (year < 0 || year > 9999) {
    std::string text = Time::FromUnix(sec, ns).FormatRFC3339Nano();
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
  }
  char* buf = tls.second_text;
  Put2(buf, static_cast<uint64_t>(year / 100));
  Put2(buf + 2, static_cast<uint64_t>(year % 100));
  buf[4] = '-';
  Put2(buf + 5, static_cast<uint64_t>(t.GetMonth()));
  buf[7] = '-';
  Put2(buf + 8, static_cast<uint64_t>(t.Day()));
  buf[10] = 'T';
  int64_t s = sec % 86400;
  if (s < 0) s += 86400;
  Put2(buf + 11, static_cast<uint64_t>(s / 3600));
  buf[13] = ':';
  Put2(buf + 14, static_cast<uint64_t>(s / 60 % 60));
  buf[16] = ':';
  Put2(buf + 17, static_cast<uint64_t>(s % 60));
  tls.second = sec;
  return nullptr;
}

// RFC 3339 in UTC with trimmed nanoseconds; at most kTimestampMax bytes
// (the general form, for years beyond 9999, takes at most 40). The date and
// time of day change once a second, so each thread keeps the last second's
// text.
inline char* WriteTimestamp(char* p, int64_t sec, uint32_t ns) {
  if (tls.second != sec) [[unlikely]] {
    if (char* end = NewSecond(p, sec, ns)) return end;
  }
  CopyBlocks(p, tls.second_text, 19);
  p += 19;
  if (ns != 0) {
    const uint32_t last = ns % 10;
    const uint64_t w = EightDigits(ns / 10);
    *p = '.';
    Store64(p + 1, w);
    p[9] = static_cast<char>('0' + last);
    p += 1 + (last != 0 ? 9 : TrimZeros(w, 8));
  }
  *p++ = 'Z';
  return p;
}

// Each base-field state of every logger gets its own number, so a thread's
// shapes can be reused while the number is unchanged.
std::atomic<uint64_t> next_base_version{1};

// The shape of a line that no cached shape fits: built for it alone.
struct OwnShape {
  std::string text;
  std::vector<Slot> slots;
};

// A cached copy of a built shape for level, event and fields.
CachedShape* CacheShape(const OwnShape& own, uint64_t version, uint64_t guess, std::string_view level,
                        std::string_view event, LogFields fields) {
  const size_t n = fields.size();
  std::string tails;
  auto add_tail = [&](std::string_view t) {
    if (t.size() > 16) tails.append(t.substr(16));
  };
  add_tail(level);
  add_tail(event);
  for (const LogField& f : fields) add_tail(f.key);
  const size_t keys_size = (n + 2) * sizeof(CachedKey);
  const size_t slots_size = own.slots.size() * sizeof(Slot);
  char* block = static_cast<char*>(
      ::operator new(sizeof(CachedShape) + keys_size + slots_size + own.text.size() + tails.size() + 32));
  auto* s = new (block) CachedShape{};
  s->version = version;
  s->guess = guess;
  s->field_count = static_cast<uint32_t>(n);
  s->text_len = static_cast<uint32_t>(own.text.size());
  s->long_texts = !tails.empty();
  s->keys = reinterpret_cast<CachedKey*>(block + sizeof(CachedShape));
  s->slots = reinterpret_cast<Slot*>(block + sizeof(CachedShape) + keys_size);
  s->text = block + sizeof(CachedShape) + keys_size + slots_size;
  auto key = [](std::string_view t) {
    const KeyWords w = KeyWordsOf(t.data(), t.size());
    return CachedKey{w.a, w.b, t.size()};
  };
  s->keys[0] = key(level);
  s->keys[1] = key(event);
  for (size_t i = 0; i < n; i++) s->keys[i + 2] = key(fields.begin()[i].key);
  std::copy(own.slots.begin(), own.slots.end(), s->slots);
  char* out = std::copy(own.text.begin(), own.text.end(), s->text);
  out = std::copy(tails.begin(), tails.end(), out);
  std::memset(out, 0, 32);
  return s;
}

// Puts s first in the set of its guess; a shape pushed out of the set is
// dropped.
void Promote(ShapeCache& cache, CachedShape* s) {
  static_assert(kShapeWays == 2);
  CachedShape** set = cache.sets[SetOf(s->guess)];
  if (set[0] == s) return;
  if (set[1] == s) {
    std::swap(set[0], set[1]);
    return;
  }
  if (set[0] == nullptr) {
    set[0] = s;
    return;
  }
  ::operator delete(set[1]);
  set[1] = set[0];
  set[0] = s;
}

// An event with a blank is a message whose text changes from line to line
// (a security-event line holds the client's address): its shape holds it as
// a value and is cached under this text instead, so such lines share one
// shape and push no other out of the cache.
constexpr std::string_view kMessageEvent = "\x01message";

// The shape for a line when the thread's guess failed: one of its shapes
// for the same texts at other addresses, or a new one. For that the base
// fields are copied under the read lock and encoded outside it; the shape
// is cached when it is not too large, else kept in own.
[[gnu::noinline]] Shape FindShape(std::shared_mutex& mu, const std::string& node_id_field,
                                  const std::string& service_field, const std::atomic<uint64_t>& base_version,
                                  uint64_t version, std::string_view level, std::string_view line_event,
                                  LogFields fields, uint64_t guess, std::unique_ptr<OwnShape>& own) {
  const bool message = line_event.find(' ') != std::string_view::npos;
  const std::string_view event = message ? kMessageEvent : line_event;
  ShapeCache* cache = tls.shapes;
  if (message) {
    guess = GuessOf(level, event, fields.begin(), fields.size());
    if (const CachedShape* s = Guessed(cache, guess, version, level, event, fields.begin(), fields.size())) {
      return Shape{s->text, s->text_len, s->slots};
    }
  }
  if (cache != nullptr) {
    for (auto& set : cache->sets) {
      for (CachedShape*& s : set) {
        if (s != nullptr && s->version == version && Fits(*s, level, event, fields.begin(), fields.size())) {
          CachedShape* found = s;
          s = nullptr;  // moves to the set of its new guess
          found->guess = guess;
          Promote(*cache, found);
          return Shape{found->text, found->text_len, found->slots};
        }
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
  BuildShape(level, line_event, fields, node_id, service, own->text, own->slots, message);
  if (fields.size() <= kCachedFields && own->text.size() <= kCachedText) {
    if (cache == nullptr) cache = NewShapeCache();
    if (cache != nullptr) {
      CachedShape* s = CacheShape(*own, version, guess, level, event, fields);
      Promote(*cache, s);
      own.reset();
      return Shape{s->text, s->text_len, s->slots};
    }
  }
  own->text.append(32, '\0');
  return Shape{own->text.data(), static_cast<uint32_t>(own->text.size() - 32), own->slots.data()};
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

char* Logger::Compose(Line& line, const Args& args) {
  // The system clock is read first: its ordered read of the time-stamp
  // counter waits for the instructions in flight, which are few here. For
  // SystemClock() this is what its Now() reads, without the virtual call.
  timespec now{};
  if (system_clock_) clock_gettime(CLOCK_REALTIME, &now);
  const int64_t now_sec = now.tv_sec;
  const uint32_t now_ns = static_cast<uint32_t>(now.tv_nsec);

  // Pointers and sizes copied once: read through args they would be read
  // again after every store into the line.
  const LogField* const fields = args.fields.begin();
  const size_t count = args.fields.size();
  const std::string_view level = args.level;
  const std::string_view event = args.event;

  // The line's shape: while the base fields are unchanged, one this thread
  // has met, found by the texts' addresses and checked against their bytes;
  // else found by the bytes alone, or new.
  const uint64_t version = base_version_.load(std::memory_order_acquire);
  const uint64_t guess = GuessOf(level, event, fields, count);
  const CachedShape* hit = Guessed(tls.shapes, guess, version, level, event, fields, count);
  std::unique_ptr<OwnShape> own;
  const Shape shape = hit != nullptr ? Shape{hit->text, hit->text_len, hit->slots}
                                     : FindShape(mu_, node_id_, service_, base_version_, version, level, event,
                                                 args.fields, guess, own);
  const char* const text = shape.text;
  const Slot* const slots = shape.slots;

  // Texts and values in turn. The texts, the timestamp and the line feed
  // are held back, so only call values reserve room.
  Room r = line.Start(shape.text_len + kTimestampMax + 1);
  const char* src = text;
  for (const Slot* slot = slots;; slot++) {
    const uint32_t len = slot->text_len;
    const uint32_t value = slot->value;
    r.p = CopyBlocks(r.p, src, len);
    src += len;
    if (value < kEventValue) [[likely]] {
      WriteValue(line, r, reinterpret_cast<const LogField*>(reinterpret_cast<const char*>(fields) + value)->value);
    } else if (value == kEventValue) {
      Reserve(line, r, event.size() + 2);
      WriteQuotedReserved(line, r, event);
    } else if (value == kTsValue) {
      if (system_clock_) {
        r.p = WriteTimestamp(r.p, now_sec, now_ns);
      } else {
        const Time t = clock_->Now();
        r.p = WriteTimestamp(r.p, t.Unix(), static_cast<uint32_t>(t.Nanosecond()));
      }
    } else {
      return r.p;
    }
  }
}

void Logger::Render(std::string& out, std::string_view level, std::string_view event, LogFields fields) {
  Line line;
  char* end = Compose(line, Args{level, event, fields});
  out.append(line.data(), static_cast<size_t>(end - line.data()));
}

inline void Logger::Log(const Args& args) {
  Line line;
  char* p = Compose(line, args);
  *p++ = '\n';  // held back
  sink_->Write(std::string_view(line.data(), static_cast<size_t>(p - line.data())));
}

// Level, event and fields travel by reference: seven words as arguments
// would go through the stack and be read back in a way that stalls.
void Logger::Info(std::string_view event, LogFields fields) { Log(Args{"info", event, fields}); }
void Logger::Warn(std::string_view event, LogFields fields) { Log(Args{"warn", event, fields}); }
void Logger::Error(std::string_view event, LogFields fields) { Log(Args{"error", event, fields}); }

void Logger::Fatal(std::string_view event, LogFields fields) {
  Log(Args{"fatal", event, fields});
  std::_Exit(1);
}

}  // namespace velnor::core
