#include "core/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

namespace {

FdSink* StdoutSink() {
  static FdSink* sink = new FdSink(STDOUT_FILENO);
  return sink;
}

void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// The line is written through a raw pointer into space sized by an upper
// bound, so each piece costs a copy and not a string append.
//
// Longest forms: a text escapes to at most 6 bytes per input byte plus its
// quotes; numbers and the timestamp fit in 64 bytes.
constexpr size_t kNumberBound = 64;
constexpr size_t QuotedBound(size_t n) { return 6 * n + 2; }

// RFC 3339 in UTC with trimmed nanoseconds, without the general formatter:
// this runs for every line. The date and time of day change once a second,
// so each thread keeps the last second's text.
char* WriteTimestamp(char* p, const Time& t) {
  struct SecondText {
    int64_t unix = INT64_MIN;
    char text[19];
  };
  thread_local SecondText cached;
  const int64_t unix = t.Unix();
  if (cached.unix != unix) {
    int64_t year = t.Year();
    if (year < 0 || year > 9999) {
      std::string text = t.UTC().FormatRFC3339Nano();
      std::memcpy(p, text.data(), text.size());
      return p + text.size();
    }
    char* buf = cached.text;
    buf[0] = static_cast<char>('0' + year / 1000);
    buf[1] = static_cast<char>('0' + year / 100 % 10);
    buf[2] = static_cast<char>('0' + year / 10 % 10);
    buf[3] = static_cast<char>('0' + year % 10);
    buf[4] = '-';
    Put2(buf + 5, static_cast<int>(t.GetMonth()));
    buf[7] = '-';
    Put2(buf + 8, t.Day());
    buf[10] = 'T';
    int64_t s = unix % 86400;
    if (s < 0) s += 86400;
    Put2(buf + 11, static_cast<int>(s / 3600));
    buf[13] = ':';
    Put2(buf + 14, static_cast<int>(s / 60 % 60));
    buf[16] = ':';
    Put2(buf + 17, static_cast<int>(s % 60));
    cached.unix = unix;
  }
  std::memcpy(p, cached.text, 19);
  p += 19;
  const uint32_t ns = static_cast<uint32_t>(t.Nanosecond());
  if (ns != 0) {
    char digits[9];
    Put2(digits, static_cast<int>(ns / 10000000));
    Put2(digits + 2, static_cast<int>(ns / 100000 % 100));
    Put2(digits + 4, static_cast<int>(ns / 1000 % 100));
    Put2(digits + 6, static_cast<int>(ns / 10 % 100));
    digits[8] = static_cast<char>('0' + ns % 10);
    int len = 9;
    while (digits[len - 1] == '0') len--;
    *p++ = '.';
    std::memcpy(p, digits, static_cast<size_t>(len));
    p += len;
  }
  *p++ = 'Z';
  return p;
}

// Bytes that JSON text can carry as they are (the encoder escapes control
// characters, quote, backslash, <, > and &, and checks UTF-8).
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// s as a JSON text, as json::AppendQuoted writes it. Plain bytes are copied
// while they are checked; from the first other byte on, the general encoder
// takes over (the bytes before it are ASCII, so no character is split).
// True when one of the 8 bytes of x needs escaping or a UTF-8 check: a
// control byte, a byte >= 0x80, or one of " \ < > &.
inline bool HasSpecialByte(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  if (x & kHigh) return true;
  uint64_t special = ((x - 0x20 * kOnes) & ~x & kHigh) | has_zero(x ^ ('"' * kOnes)) | has_zero(x ^ ('\\' * kOnes)) |
                     has_zero(x ^ ('<' * kOnes)) | has_zero(x ^ ('>' * kOnes)) | has_zero(x ^ ('&' * kOnes));
  return special != 0;
}

// s as a JSON text, as json::AppendQuoted writes it. Plain bytes are copied
// while they are checked, eight at a time where they can be; from the first
// other byte on, the general encoder takes over (the bytes before it are
// ASCII, so no character is split).
char* WriteQuoted(char* p, std::string_view s) {
  *p++ = '"';
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (HasSpecialByte(x)) break;
    std::memcpy(p + i, &x, 8);
  }
  for (; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kPlainByte[c]) break;
    p[i] = static_cast<char>(c);
  }
  if (i == n) {
    p[n] = '"';
    return p + n + 1;
  }
  thread_local std::string rest;
  rest.clear();
  json::AppendQuoted(rest, s.substr(i));  // with its own opening quote
  std::memcpy(p + i, rest.data() + 1, rest.size() - 1);
  return p + i + rest.size() - 1;
}

void AppendQuoted(std::string& out, std::string_view s) {
  size_t start = out.size();
  out.resize_and_overwrite(start + QuotedBound(s.size()),
                           [&](char* p, size_t) { return static_cast<size_t>(WriteQuoted(p + start, s) - p); });
}

size_t ValueBound(const LogValue& v) {
  return std::visit(
      [](const auto& x) -> size_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
          return QuotedBound(x.size());
        } else if constexpr (std::is_same_v<T, LogValue::RawJson>) {
          return x.text.size();
        } else {
          return kNumberBound;
        }
      },
      v.storage());
}

char* WriteValue(char* p, const LogValue& v) {
  return std::visit(
      [p](const auto& x) -> char* {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, LogValue::Null>) {
          std::memcpy(p, "null", 4);
          return p + 4;
        } else if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
          return WriteQuoted(p, x);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_chars(p, p + kNumberBound, x).ptr;
        } else if constexpr (std::is_same_v<T, double>) {
          // A number JSON cannot carry is written as text rather than losing
          // the whole line.
          if (char* end = json::WriteDouble(p, x)) return end;
          std::string_view text = std::isnan(x) ? "\"NaN\"" : (x > 0 ? "\"+Inf\"" : "\"-Inf\"");
          std::memcpy(p, text.data(), text.size());
          return p + text.size();
        } else if constexpr (std::is_same_v<T, bool>) {
          std::memcpy(p, x ? "true" : "false", x ? 4 : 5);
          return p + (x ? 4 : 5);
        } else {
          std::memcpy(p, x.text.data(), x.text.size());
          return p + x.text.size();
        }
      },
      v.storage());
}

// Key order, byte by byte: keys are short, and this runs a few dozen times
// per line.
inline int CompareKeys(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; i++) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}


// The first 8 bytes of a key, big-endian, zero-padded: keys whose prefixes
// differ are ordered as their prefixes are, so most comparisons are one
// integer comparison.
inline uint64_t KeyPrefix(std::string_view k) {
  if (k.size() >= 8) {
    uint64_t v;
    std::memcpy(&v, k.data(), 8);
    return __builtin_bswap64(v);
  }
  uint64_t v = 0;
  for (size_t i = 0; i < k.size(); i++) v |= static_cast<uint64_t>(static_cast<unsigned char>(k[i])) << (56 - 8 * i);
  return v;
}

struct Key {
  uint64_t prefix;
  std::string_view text;
};

inline int CompareKeys(const Key& a, const Key& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
  return CompareKeys(a.text, b.text);
}

// Each base-field state of every logger gets its own number, so a thread's
// copy of the base fields can be reused while the number is unchanged.
std::atomic<uint64_t> next_base_version{1};

}  // namespace

Logger::Logger(std::string service) : Logger(std::move(service), StdoutSink()) {}

Logger::Logger(std::string service, LogSink* sink, const Clock* clock)
    : base_version_(next_base_version.fetch_add(1)), sink_(sink), clock_(clock) {
  base_ = {{"error", ""}, {"node_id", ""}, {"peer_id", ""}, {"request_id", ""}, {"service", std::move(service)}};
}

void Logger::SetNodeID(std::string_view node_id) {
  std::unique_lock lock(mu_);
  for (auto& [k, v] : base_) {
    if (k == "node_id") v = node_id;
  }
  base_version_.store(next_base_version.fetch_add(1), std::memory_order_release);
}

void Logger::Render(std::string& out, std::string_view level, std::string_view event, LogFields fields) {
  // The members every line has: the base fields, copied under the read lock
  // so encoding happens outside, merged in key order with "level", "msg"
  // and "ts" (a base field of one of those names wins). Each thread keeps
  // its copy, base fields already encoded, until SetNodeID changes them.
  enum class Kind { kBase, kLevel, kMsg, kTs };
  struct Member {
    std::string key;
    uint64_t prefix;
    Kind kind;
    std::string json;  // `"key":value` for a base field, `"key":` otherwise
  };
  struct Members {
    uint64_t version = 0;
    std::vector<Member> list;
  };
  thread_local Members fixed;
  if (fixed.version != base_version_.load(std::memory_order_acquire)) {
    std::shared_lock lock(mu_);
    fixed.list.clear();
    for (const auto& [k, v] : base_) {
      Member m{k, KeyPrefix(k), Kind::kBase, {}};
      AppendQuoted(m.json, k);
      m.json.push_back(':');
      AppendQuoted(m.json, v);
      fixed.list.push_back(std::move(m));
    }
    for (auto [k, kind] : {std::pair{"level", Kind::kLevel}, std::pair{"msg", Kind::kMsg}, std::pair{"ts", Kind::kTs}}) {
      bool overridden = false;
      for (const auto& m : fixed.list) overridden = overridden || m.key == k;
      if (overridden) continue;
      Member m{k, KeyPrefix(k), kind, {}};
      AppendQuoted(m.json, k);
      m.json.push_back(':');
      fixed.list.push_back(std::move(m));
    }
    std::sort(fixed.list.begin(), fixed.list.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    fixed.version = base_version_.load(std::memory_order_relaxed);
  }

  // Call fields sorted by key, stably, so the last of equal keys wins.
  struct Call {
    Key key;
    const LogField* field;
  };
  thread_local std::vector<Call> calls;
  calls.clear();
  size_t bound = 2 + kNumberBound + QuotedBound(level.size()) + QuotedBound(event.size());
  for (const auto& f : fields) {
    calls.push_back(Call{{KeyPrefix(f.key), f.key}, &f});
    bound += QuotedBound(f.key.size()) + ValueBound(f.value) + 2;
  }
  for (const auto& m : fixed.list) bound += m.json.size() + 1;
  for (size_t i = 1; i < calls.size(); i++) {
    const Call x = calls[i];
    size_t j = i;
    for (; j > 0 && CompareKeys(calls[j - 1].key, x.key) > 0; j--) calls[j] = calls[j - 1];
    calls[j] = x;
  }

  const size_t start = out.size();
  out.resize_and_overwrite(start + bound, [&](char* buf, size_t) {
    char* p = buf + start;
    *p++ = '{';
    bool first = true;
    auto separate = [&] {
      if (!first) *p++ = ',';
      first = false;
    };
    // Two sorted lists merged; a call field beats a member of the same key.
    size_t c = 0;
    const size_t nc = calls.size();
    auto same = [&](size_t i, size_t j) { return CompareKeys(calls[i].key, calls[j].key) == 0; };
    auto write_calls_before = [&](const Key& key) {
      while (c < nc) {
        int cmp = CompareKeys(calls[c].key, key);
        if (cmp > 0) return false;
        // The last of a run of equal keys is the one written.
        while (c + 1 < nc && same(c + 1, c)) c++;
        const LogField* f = calls[c++].field;
        separate();
        p = WriteQuoted(p, f->key);
        *p++ = ':';
        p = WriteValue(p, f->value);
        if (cmp == 0) return true;
      }
      return false;
    };
    for (const Member& m : fixed.list) {
      if (write_calls_before(Key{m.prefix, m.key})) continue;
      separate();
      std::memcpy(p, m.json.data(), m.json.size());
      p += m.json.size();
      switch (m.kind) {
        case Kind::kBase:
          break;
        case Kind::kLevel:
          p = WriteQuoted(p, level);
          break;
        case Kind::kMsg:
          p = WriteQuoted(p, event);
          break;
        case Kind::kTs:
          *p++ = '"';
          p = WriteTimestamp(p, clock_->Now());
          *p++ = '"';
          break;
      }
    }
    while (c < nc) {
      while (c + 1 < nc && same(c + 1, c)) c++;
      const LogField* f = calls[c++].field;
      separate();
      p = WriteQuoted(p, f->key);
      *p++ = ':';
      p = WriteValue(p, f->value);
    }
    *p++ = '}';
    return static_cast<size_t>(p - buf);
  });
}

void Logger::Log(std::string_view level, std::string_view event, LogFields fields) {
  thread_local std::string line;
  line.clear();
  Render(line, level, event, fields);
  line.push_back('\n');
  sink_->Write(line);
}

void Logger::Info(std::string_view event, LogFields fields) { Log("info", event, fields); }
void Logger::Warn(std::string_view event, LogFields fields) { Log("warn", event, fields); }
void Logger::Error(std::string_view event, LogFields fields) { Log("error", event, fields); }

void Logger::Fatal(std::string_view event, LogFields fields) {
  Log("fatal", event, fields);
  std::_Exit(1);
}

}  // namespace velnor::core
