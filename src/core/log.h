// Structured logging: one JSON object per line on standard output.
//
// Every line carries "ts" (RFC 3339 with nanoseconds), "level", "msg" and
// always "service", "node_id", "peer_id", "request_id" and "error" (empty
// when unset); keys come out sorted. A call field overrides a base field of
// the same name, which overrides the fixed members.
#pragma once

#include <atomic>
#include <cmath>
#include <initializer_list>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace velnor::core {

// Writes the blank of every "security_event " in json_text (JSON: a quoted
// text or an encoded value) as "\u0020". Field values pass through it, so
// no value a client sends shows the head of a security-event line in the
// raw log, which the host's fail2ban filters read; the parsed value is the
// same.
void DefuseSecurityEventHeads(std::string& json_text);

// One field value. Texts are held by view: a LogValue lives only for the
// call it is passed to. Any other encodable type is encoded on the spot.
class LogValue {
 public:
  struct Null {};
  struct RawJson { std::string text; };
  using Storage = std::variant<Null, std::string_view, std::string, int64_t, uint64_t, double, bool, RawJson>;

  LogValue() : v_(Null{}) {}
  LogValue(std::nullptr_t) : v_(Null{}) {}
  LogValue(const char* s) : v_(std::string_view(s)) {}
  LogValue(std::string_view s) : v_(s) {}
  LogValue(const std::string& s) : v_(std::string_view(s)) {}
  LogValue(std::string&& s) : v_(std::move(s)) {}
  LogValue(bool b) : v_(b) {}
  LogValue(int v) : v_(static_cast<int64_t>(v)) {}
  LogValue(long v) : v_(static_cast<int64_t>(v)) {}
  LogValue(long long v) : v_(static_cast<int64_t>(v)) {}
  LogValue(unsigned v) : v_(static_cast<uint64_t>(v)) {}
  LogValue(unsigned long v) : v_(static_cast<uint64_t>(v)) {}
  LogValue(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}
  LogValue(double v) : v_(v) {}
  LogValue(float v) : v_(static_cast<double>(v)) {}
  // Durations as whole nanoseconds, times as RFC 3339 with nanoseconds,
  // errors as their message.
  LogValue(Duration d) : v_(d.count()) {}
  LogValue(const Time& t) : v_(t.FormatRFC3339Nano()) {}
  LogValue(const Error& e) : v_(std::string_view(e.message())) {}
  template <typename T>
    requires(!std::is_convertible_v<T, std::string_view> && !std::is_arithmetic_v<T>)
  LogValue(const T& v) : v_(Encode(v)) {}

  const Storage& storage() const { return v_; }

 private:
  template <typename T>
  static Storage Encode(const T& v) {
    std::string out;
    json::Writer w(&out);
    json::Write(w, v);
    if (!w.ok()) return Null{};
    DefuseSecurityEventHeads(out);
    return RawJson{std::move(out)};
  }
  Storage v_;
};

struct LogField {
  std::string_view key;
  LogValue value;
};
using LogFields = std::initializer_list<LogField>;

// The logging interface that components hold. Thread-safe.
class StructuredLogger {
 public:
  virtual ~StructuredLogger() = default;
  virtual void Error(std::string_view event, LogFields fields = {}) = 0;
  // Writes the line and ends the process at once with status 1.
  [[noreturn]] virtual void Fatal(std::string_view event, LogFields fields = {}) = 0;
  virtual void Info(std::string_view event, LogFields fields = {}) = 0;
  virtual void Warn(std::string_view event, LogFields fields = {}) = 0;
};

// Where finished lines go; Write receives one whole line per call.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes each line with one write(2) on a file descriptor; errors ignored.
class FdSink : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
};

class Logger : public StructuredLogger {
 public:
  // A logger for service writing to standard output.
  explicit Logger(std::string service);
  // Same, writing to sink (not owned; must outlive the logger), with clock
  // for "ts". For tests.
  Logger(std::string service, LogSink* sink, const Clock* clock = &SystemClock());

  void Error(std::string_view event, LogFields fields = {}) override;
  [[noreturn]] void Fatal(std::string_view event, LogFields fields = {}) override;
  void Info(std::string_view event, LogFields fields = {}) override;
  void Warn(std::string_view event, LogFields fields = {}) override;

  // Sets the base field "node_id" for every later line.
  void SetNodeID(std::string_view node_id);

  // The line that a call would write, without the line feed. Exposed for
  // tests and benchmarks.
  void Render(std::string& out, std::string_view level, std::string_view event, LogFields fields);

 private:
  class Line;  // the line being built
  struct Args;  // a call's level, event and fields, passed by reference

  void Log(const Args& args);
  // Writes the line into line; returns its end.
  char* Compose(Line& line, const Args& args);

  std::shared_mutex mu_;
  // The base fields that can be non-empty; "error", "peer_id" and
  // "request_id" are always empty.
  std::string service_;
  std::string node_id_;
  std::atomic<uint64_t> base_version_;  // changes with the base fields, under mu_
  LogSink* sink_;
  const Clock* clock_;
  bool system_clock_;  // clock_ is SystemClock(): read directly
};

// The context key of the request id set by the request-log layer.
extern const ContextKey<std::string> kRequestIDKey;
// The request id of ctx, or "" when it has none.
std::string RequestIDFromContext(const Context& ctx);

// A sink that keeps lines in memory (tests).
class MemorySink : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines();
  void Clear();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace velnor::core
