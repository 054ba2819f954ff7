// The request-metrics middleware of the common set.

#include <atomic>
#include <charconv>
#include <exception>
#include <mutex>

#include "base/time.h"
#include "metrics/common.h"

namespace velnor::metrics {
namespace {

using core::http::Header;
using core::http::Request;
using core::http::ResponseStream;
using core::http::ResponseWriter;

// Puts each method outside the list under one shared label, so odd method names cannot add metric
// series without limit. The match is exact, so "get" counts as other. A match returns the constant
// and not the argument, so the label does not depend on the request's lifetime.
std::string_view MethodLabel(std::string_view m) {
  static constexpr std::string_view kKnown[] = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                                "DELETE", "CONNECT", "OPTIONS", "TRACE"};
  for (std::string_view k : kKnown) {
    if (m == k) return k;
  }
  return kOtherMethodLabel;
}

// The route's path: the pattern without its method. Requests the router did
// not match carry no pattern.
std::string_view PathLabel(const Request& r) {
  // "GET /items/{id}" gives "/items/{id}", and a pattern without a space is returned whole. The
  // result points into the request, so Detach copies it for a record that may outlive the request.
  std::string_view p = r.pattern;
  if (p.empty()) return kUnmatchedPathLabel;
  if (size_t sp = p.find(' '); sp != std::string_view::npos) {
    p.remove_prefix(sp + 1);
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
  }
  return p;
}

void Record(Metrics& m, std::string_view method, std::string_view path, int status, int64_t start_ns) {
  // The longest 32-bit int takes 11 characters, so the conversion fits and its error code needs no
  // check.
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, status);
  std::string_view values[3] = {method, path, std::string_view(buf, res.ptr - buf)};
  double seconds = static_cast<double>(MonotonicNanos() - start_ns) / 1e9;
  m.HTTPRequestsTotal.WithLabelValues(values, 3).Inc();
  m.HTTPRequestDuration.WithLabelValues(values, 3).Observe(seconds);
}

// A detached response is counted once both the handler has returned and
// the stream has ended, in whichever order these happen; never when the
// handler threw.
class DetachedRecord {
 public:
  DetachedRecord(Metrics& m, std::string_view method, std::string path, int status, int64_t start_ns)
      : m_(m), method_(method), path_(std::move(path)), status_(status), start_ns_(start_ns) {}

  void SetStatus(int status) { status_.store(status, std::memory_order_relaxed); }
  void HandlerReturned() { Step(&handler_returned_); }
  void StreamEnded() { Step(&stream_ended_); }
  // Marks the record as done without counting it, so stream events that follow find nothing left
  // to do.
  void Abandon() {
    std::lock_guard lock(mu_);
    done_ = true;
  }

 private:
  // The handler and the stream may end on different threads. Whichever sets the second flag passes
  // the check, and done_ turns away later calls. Record runs after the lock is released, and the
  // time it measures reaches to the later of the two ends.
  void Step(bool* flag) {
    {
      std::lock_guard lock(mu_);
      *flag = true;
      if (done_ || !handler_returned_ || !stream_ended_) return;
      done_ = true;
    }
    Record(m_, method_, path_, status_.load(std::memory_order_relaxed), start_ns_);
  }

  Metrics& m_;
  std::string_view method_;  // one of the static method labels
  std::string path_;
  std::atomic<int> status_;
  int64_t start_ns_;
  std::mutex mu_;
  bool handler_returned_ = false;
  bool stream_ended_ = false;
  bool done_ = false;
};

class CountingStream final : public core::http::ForwardingStream {
 public:
  CountingStream(std::shared_ptr<ResponseStream> inner, std::shared_ptr<DetachedRecord> rec)
      : ForwardingStream(inner), inner_(std::move(inner)), rec_(std::move(rec)) {
    // The context ending, Close and the destructor all report the end of the stream; repeats are
    // harmless because the record counts once. The callback holds the record and not this object,
    // so it does not depend on the stream still existing.
    done_ = inner_->context().OnDone([rec = rec_] { rec->StreamEnded(); });
  }
  ~CountingStream() override { rec_->StreamEnded(); }

  Header& header() override { return inner_->header(); }
  void WriteHeader(int status) override {
    // A status sent after detaching passes through here and not through StatusWriter, so the
    // record has to be told separately.
    rec_->SetStatus(status);
    inner_->WriteHeader(status);
  }
  bool Write(std::string data) override { return inner_->Write(std::move(data)); }
  void Close() override {
    inner_->Close();
    rec_->StreamEnded();
  }
  bool Closed() const override { return inner_->Closed(); }
  Context context() const override { return inner_->context(); }
  void SetWriteTimeout(Duration d) override { inner_->SetWriteTimeout(d); }

 private:
  std::shared_ptr<ResponseStream> inner_;
  std::shared_ptr<DetachedRecord> rec_;
  Registration done_;
};

class StatusWriter final : public ResponseWriter {
 public:
  StatusWriter(ResponseWriter& inner, Metrics& m, const Request& r, int64_t start_ns)
      : inner_(inner), m_(m), r_(r), start_ns_(start_ns) {}

  Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override {
    status_ = status;
    inner_.WriteHeader(status);
  }
  size_t Write(std::string_view data) override { return inner_.Write(data); }
  size_t WriteOwned(std::string data) override { return inner_.WriteOwned(std::move(data)); }
  void Flush() override { inner_.Flush(); }
  ResponseWriter* Unwrap() override { return &inner_; }
  std::shared_ptr<ResponseStream> Detach() override {
    std::shared_ptr<ResponseStream> s = inner_.Detach();
    if (s == nullptr) return nullptr;
    // A second Detach reuses the record, so one request is counted at most once. The status known
    // so far is its starting value.
    if (detached_ == nullptr) {
      // The labels are taken now: the router has matched by the time the
      // handler detaches.
      detached_ = std::make_shared<DetachedRecord>(m_, MethodLabel(r_.method), std::string(PathLabel(r_)),
                                                   status_, start_ns_);
    }
    return std::make_shared<CountingStream>(std::move(s), detached_);
  }

  int status() const { return status_; }
  const std::shared_ptr<DetachedRecord>& detached() const { return detached_; }

 private:
  ResponseWriter& inner_;
  Metrics& m_;
  const Request& r_;
  int64_t start_ns_;
  // A handler that writes a body without calling WriteHeader is counted as 200.
  int status_ = 200;
  std::shared_ptr<DetachedRecord> detached_;
};

}  // namespace

// The returned handler keeps a pointer to this object, which must outlive it.
core::http::Handler Metrics::WrapHandler(core::http::Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    int64_t start = MonotonicNanos();
    StatusWriter sw(w, *this, r, start);
    // Taken before the call so the guard can tell a throw from next apart from an exception that
    // was already in flight; a plain "greater than 0" would confuse the two.
    int unwinding = std::uncaught_exceptions();
    struct Guard {
      StatusWriter& sw;
      int unwinding;
      ~Guard() {
        // A handler that threw after detaching leaves its stream uncounted.
        if (sw.detached() != nullptr && std::uncaught_exceptions() > unwinding) sw.detached()->Abandon();
      }
    } guard{sw, unwinding};
    next(sw, r);
    // Reached only if next returned normally, so a handler that threw is not counted, detached or
    // not. A detached response is left to its record, which waits for the stream to end.
    if (sw.detached() != nullptr) {
      sw.detached()->HandlerReturned();
      return;
    }
    // The labels are read after the call because the router fills in the pattern while next runs.
    Record(*this, MethodLabel(r.method), PathLabel(r), sw.status(), start);
  };
}

}  // namespace velnor::metrics
