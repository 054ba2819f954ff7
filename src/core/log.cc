#include "core/log.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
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

// RFC 3339 in UTC with trimmed nanoseconds, without the general formatter:
// this runs for every line.
void AppendTimestamp(std::string& out, const Time& t) {
  int64_t year = t.Year();
  if (year < 0 || year > 9999) {
    out.append(t.UTC().FormatRFC3339Nano());
    return;
  }
  char buf[40];
  buf[0] = static_cast<char>('0' + year / 1000);
  buf[1] = static_cast<char>('0' + year / 100 % 10);
  buf[2] = static_cast<char>('0' + year / 10 % 10);
  buf[3] = static_cast<char>('0' + year % 10);
  buf[4] = '-';
  Put2(buf + 5, static_cast<int>(t.GetMonth()));
  buf[7] = '-';
  Put2(buf + 8, t.Day());
  buf[10] = 'T';
  int64_t s = t.Unix() % 86400;
  if (s < 0) s += 86400;
  Put2(buf + 11, static_cast<int>(s / 3600));
  buf[13] = ':';
  Put2(buf + 14, static_cast<int>(s / 60 % 60));
  buf[16] = ':';
  Put2(buf + 17, static_cast<int>(s % 60));
  size_t n = 19;
  int32_t ns = t.Nanosecond();
  if (ns != 0) {
    char digits[9];
    for (int i = 8; i >= 0; i--) {
      digits[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (digits[len - 1] == '0') len--;
    buf[n++] = '.';
    for (int i = 0; i < len; i++) buf[n++] = digits[i];
  }
  buf[n++] = 'Z';
  out.append(buf, n);
}

// Entries of one line: the value is either a JSON text to copy (pre-quoted or
// raw) or a LogValue.
struct Entry {
  std::string_view key;
  const LogValue* value = nullptr;  // call field
  std::string_view text;            // plain text value (base fields, level, msg)
  bool is_ts = false;
};

void AppendValue(std::string& out, const LogValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, LogValue::Null>) {
          out.append("null");
        } else if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
          json::AppendQuoted(out, x);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof(buf), x);
          out.append(buf, r.ptr);
        } else if constexpr (std::is_same_v<T, double>) {
          // A number JSON cannot carry is written as text rather than losing
          // the whole line.
          if (!json::AppendDouble(out, x)) {
            out.append(std::isnan(x) ? "\"NaN\"" : (x > 0 ? "\"+Inf\"" : "\"-Inf\""));
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else {
          out.append(x.text);
        }
      },
      v.storage());
}

}  // namespace

Logger::Logger(std::string service) : Logger(std::move(service), StdoutSink()) {}

Logger::Logger(std::string service, LogSink* sink, const Clock* clock) : sink_(sink), clock_(clock) {
  base_ = {{"error", ""}, {"node_id", ""}, {"peer_id", ""}, {"request_id", ""}, {"service", std::move(service)}};
}

void Logger::SetNodeID(std::string_view node_id) {
  std::unique_lock lock(mu_);
  for (auto& [k, v] : base_) {
    if (k == "node_id") v = node_id;
  }
}

void Logger::Render(std::string& out, std::string_view level, std::string_view event, LogFields fields) {
  // Base values are copied under the read lock so encoding happens outside.
  thread_local std::vector<std::pair<std::string, std::string>> base;
  {
    std::shared_lock lock(mu_);
    base.resize(base_.size());
    for (size_t i = 0; i < base_.size(); i++) {
      base[i].first.assign(base_[i].first);
      base[i].second.assign(base_[i].second);
    }
  }
  thread_local std::vector<Entry> entries;
  entries.clear();
  entries.push_back(Entry{"ts", nullptr, {}, true});
  entries.push_back(Entry{"level", nullptr, level, false});
  entries.push_back(Entry{"msg", nullptr, event, false});
  auto put = [&](Entry e) {
    for (auto& x : entries) {
      if (x.key == e.key) {
        x = e;
        return;
      }
    }
    entries.push_back(e);
  };
  for (const auto& [k, v] : base) put(Entry{k, nullptr, v, false});
  for (const auto& f : fields) put(Entry{f.key, &f.value, {}, false});
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  out.push_back('{');
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendQuoted(out, e.key);
    out.push_back(':');
    if (e.is_ts) {
      out.push_back('"');
      AppendTimestamp(out, clock_->Now());
      out.push_back('"');
    } else if (e.value != nullptr) {
      AppendValue(out, *e.value);
    } else {
      json::AppendQuoted(out, e.text);
    }
  }
  out.push_back('}');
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
