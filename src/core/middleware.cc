/*
 * Wraps a handler in layers, each a closure that owns the next handler and acts before or after
 * calling it. The logging layer is the largest: it gives the request an id, then passes inward a
 * counting body and a writer that both feed one shared LogRecord. The record becomes a log line
 * when the handler returns or, if the response was detached, when its stream ends. An exception
 * passes through the logging layer without a line of its own, and a recovery layer further out
 * turns it into an error line and a 500.
 */
#include "core/middleware.h"

#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <exception>

#include "base/encoding.h"

namespace velnor::core::http {

// The logger is kept as a bare pointer, so it must outlive the returned handler.
Handler WrapHandlerWithRecovery(StructuredLogger* log, Handler next) {
  return [log, next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string what;
    try {
      next(w, r);
      return;
    } catch (const AbortHandler&) {
      // Without this clause the catch-all below would turn a deliberate abort into a logged 500.
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (const std::string& s) {
      what = s;
    } catch (const char* s) {
      what = s;
    } catch (...) {
      // Reached for thrown values of other types, such as an int, which carry no text to log.
      what = "unknown exception";
    }
    // A null log only drops the line; the 500 is still sent.
    if (log != nullptr) {
      log->Error("panic_recovered", {{"error", what},
                                     {"method", r.method},
                                     {"path", r.path},
                                     {"request_id", RequestIDFromContext(r.context())}});
    }
    w.WriteHeader(500);
  };
}

Handler WrapHandlerWithSecurityHeaders(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    // The headers are set before next runs because they must be in place when it sends the
    // response head. Set replaces a value left by an outer layer, and next can still replace
    // these.
    Header& h = w.header();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Referrer-Policy", "no-referrer");
    // The max-age is in seconds: 63072000 / 86400 is 730 days.
    if (r.tls) h.Set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
    next(w, r);
  };
}

std::string NewRequestID() {
  // Kernel random bytes fetched 4 KiB at a time per thread: one system call
  // per 256 ids, each id still 16 bytes nobody else saw.
  struct Pool {
    unsigned char bytes[4096];
    // Starting at the full size marks the pool as empty, so a thread's first call fills it.
    size_t used = sizeof bytes;
    // Wipes the unused bytes when the thread ends; unlike memset, explicit_bzero is not optimized
    // away.
    ~Pool() { explicit_bzero(bytes, sizeof bytes); }
  };
  thread_local Pool pool;
  constexpr size_t kIDBytes = 16;
  // After 256 ids used is 4096, and 4096 + 16 exceeds the pool, so call 257 refills it.
  if (pool.used + kIDBytes > sizeof pool.bytes) {
    size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until the pool is full.
    while (got < sizeof pool.bytes) {
      ssize_t n = getrandom(pool.bytes + got, sizeof pool.bytes - got, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        // used still marks the pool as empty here, so a partly filled pool is never handed out and
        // the next call tries again.
        return "fallback-" + std::to_string(SystemClock().Now().UnixNano());
      }
      got += static_cast<size_t>(n);
    }
    pool.used = 0;
  }
  const unsigned char* id = pool.bytes + pool.used;
  std::string out = HexEncode(std::string_view(reinterpret_cast<const char*>(id), kIDBytes));
  // Each slice is wiped as soon as it is encoded, so the pool keeps no trace of ids already given
  // out.
  explicit_bzero(pool.bytes + pool.used, kIDBytes);
  pool.used += kIDBytes;
  return out;
}

namespace {

// Counts the body bytes that inner handlers read.
class CountingBody : public Body {
 public:
  explicit CountingBody(std::shared_ptr<Body> rc) : rc_(std::move(rc)) {}
  size_t Read(char* buf, size_t n) override {
    if (!rc_) return 0;
    size_t k = rc_->Read(buf, n);
    // Relaxed order is enough, as the count is a plain tally and no other data is published
    // through it.
    n_.fetch_add(static_cast<int64_t>(k), std::memory_order_relaxed);
    return k;
  }
  void Close() override {
    if (rc_) rc_->Close();
  }
  int64_t count() const { return n_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<Body> rc_;
  std::atomic<int64_t> n_{0};
};

// What the request log line needs once the response is finished.
struct LogRecord {
  StructuredLogger* log;
  // The texts are copies because a detached stream can end long after the request is gone.
  std::string method;
  std::string path;
  std::string request_id;
  int64_t start_ns;
  std::shared_ptr<CountingBody> body;
  // 200 stands when the handler never sets a status.
  std::atomic<int> status{200};
  std::atomic<int64_t> bytes{0};
  // Not a once_flag: its completion costs a futex wake on every request.
  std::atomic<bool> emitted{false};

  void Emit() {
    // exchange returns the old value, so only the first caller sees false and writes the line.
    if (emitted.exchange(true, std::memory_order_acq_rel)) return;
    int64_t bytes_in = body ? body->count() : 0;
    // The latency is cut to whole milliseconds: 1999999 ns is logged as 1.
    log->Info("http_request", {{"method", method},
                               {"path", path},
                               {"status", status.load()},
                               {"latency_ms", (MonotonicNanos() - start_ns) / 1000000},
                               {"bytes_in", bytes_in},
                               {"bytes_out", bytes.load()},
                               {"request_id", request_id}});
  }
};

// A detached response seen through the request log.
class LoggedStream : public ForwardingStream {
 public:
  LoggedStream(std::shared_ptr<ResponseStream> inner, std::shared_ptr<LogRecord> rec)
      : ForwardingStream(std::move(inner)), rec_(std::move(rec)) {}
  void WriteHeader(int status) override {
    // A status set after the stream has closed is not recorded.
    if (!inner().Closed()) rec_->status.store(status);
    inner().WriteHeader(status);
  }
  bool Write(std::string data) override {
    // The size is read before data is moved away, and it counts only if the stream accepts the
    // write.
    int64_t n = static_cast<int64_t>(data.size());
    bool ok = inner().Write(std::move(data));
    if (ok) rec_->bytes.fetch_add(n);
    return ok;
  }
  bool WriteShared(std::shared_ptr<const std::string> data) override {
    int64_t n = data ? static_cast<int64_t>(data->size()) : 0;
    bool ok = inner().WriteShared(std::move(data));
    if (ok) rec_->bytes.fetch_add(n);
    return ok;
  }
  bool WriteSharedAll(std::span<const std::shared_ptr<const std::string>> data) override {
    // The batch counts as a whole: its total is added on success, and nothing is added on failure.
    // Null entries count as zero.
    int64_t n = 0;
    for (const auto& d : data) n += d ? static_cast<int64_t>(d->size()) : 0;
    bool ok = inner().WriteSharedAll(data);
    if (ok) rec_->bytes.fetch_add(n);
    return ok;
  }

 private:
  std::shared_ptr<LogRecord> rec_;
};

// The writer the request log hands inward.
class LoggingWriter : public ResponseWriter {
 public:
  LoggingWriter(ResponseWriter& inner, std::shared_ptr<LogRecord> rec) : inner_(inner), rec_(std::move(rec)) {}
  Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override {
    rec_->status.store(status);
    inner_.WriteHeader(status);
  }
  size_t Write(std::string_view data) override {
    // Counts what the inner writer reports as taken, which need not be data.size().
    size_t n = inner_.Write(data);
    rec_->bytes.fetch_add(static_cast<int64_t>(n));
    return n;
  }
  size_t WriteOwned(std::string data) override {
    size_t n = inner_.WriteOwned(std::move(data));
    rec_->bytes.fetch_add(static_cast<int64_t>(n));
    return n;
  }
  void Flush() override { inner_.Flush(); }
  ResponseWriter* Unwrap() override { return &inner_; }
  std::shared_ptr<ResponseStream> Detach() override {
    auto s = inner_.Detach();
    // With no stream, detached_ stays false and the line is written when the handler returns.
    if (!s) return nullptr;
    detached_ = true;
    std::shared_ptr<LogRecord> rec = rec_;
    // The line is written when the stream ends, whoever ends it.
    s->context().OnDone([rec] { rec->Emit(); }).Release();
    // The stream gets the record itself and no pointer to this writer, which lives on the
    // handler's stack and is gone once the call returns.
    return std::make_shared<LoggedStream>(std::move(s), rec_);
  }
  bool detached() const { return detached_; }

 private:
  ResponseWriter& inner_;
  std::shared_ptr<LogRecord> rec_;
  bool detached_ = false;
};

}  // namespace

Handler WrapHandlerWithLogging(StructuredLogger* log, Handler next) {
  return [log, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (log == nullptr) {
      next(w, r);
      return;
    }
    std::string id = r.header.Get("X-Request-Id");
    // A header that is absent or sent empty both lead to a new id.
    if (id.empty()) id = NewRequestID();
    w.header().Set("X-Request-Id", id);

    auto rec = std::make_shared<LogRecord>();
    rec->log = log;
    rec->method = r.method;
    rec->path = r.path;
    rec->request_id = id;
    // The inner handlers get this very request with the id in its context
    // and a counted body, not a copy of it (every field and header copied
    // on each request); the caller's context and body come back however
    // they return.
    struct Restore {
      Request& r;
      Context ctx;
      std::shared_ptr<Body> body;
      // Being a destructor, this also runs while an exception unwinds, so outer layers never see
      // the id's context or the counting body.
      ~Restore() {
        r.ctx = std::move(ctx);
        r.body = std::move(body);
      }
    } restore{r, r.ctx, r.body};
    // The id is moved here, so this has to stay its last use.
    r.ctx = r.context().WithValue(kRequestIDKey, std::move(id));
    if (r.body) {
      // The record keeps its own hold on the counting body, so the count can still be read after
      // r.body is restored.
      rec->body = std::make_shared<CountingBody>(r.body);
      r.body = rec->body;
    }
    rec->start_ns = MonotonicNanos();
    LoggingWriter lw(w, rec);
    next(lw, r);
    // Not reached when next throws, so a failed request that wasn't detached gets no line from
    // this layer.
    if (!lw.detached()) rec->Emit();
  };
}

}  // namespace velnor::core::http
