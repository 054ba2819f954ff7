// The server's side of a response, shared by the HTTP/1.1 connection and
// the HTTP/2 session: what a connection offers its responses, the exchange
// of one request, the detached stream and the HTTP/1.1 writer. Internal to
// the server; no sockets here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/http.h"
#include "core/http_server.h"
#include "core/http_wire.h"
#include "core/http_worker_pool.h"

namespace velnor::core::http::internal {

// A bound on bytes held in memory, shared by many holders.
class ByteBudget {
 public:
  explicit ByteBudget(int64_t limit) : limit_(limit) {}
  // Takes n bytes; false (nothing taken) when that would pass the limit.
  bool TryTake(int64_t n);
  void Give(int64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  int64_t limit_;
  std::atomic<int64_t> used_{0};
};

// Bytes taken from one or two budgets, given back on destruction.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(std::shared_ptr<ByteBudget> a, std::shared_ptr<ByteBudget> b) : a_(std::move(a)), b_(std::move(b)) {}
  ~BudgetHold() { Release(); }
  BudgetHold(BudgetHold&& o) noexcept { *this = std::move(o); }
  BudgetHold& operator=(BudgetHold&& o) noexcept;
  // Grows the hold to total bytes; false (unchanged) when a budget is spent.
  bool GrowTo(int64_t total);
  void Release();

 private:
  std::shared_ptr<ByteBudget> a_, b_;
  int64_t held_ = 0;
};

// What every connection of one server shares.
struct ServerCore {
  ServerCore(Handler h, ServerOptions o);
  Handler handler;
  ServerOptions opts;
  WorkerPool pool;
  std::shared_ptr<ByteBudget> body_budget;  // request bodies of the whole server
};

// What a response may ask of its connection. Callable from any thread.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Both post to the connection's I/O thread.
  virtual void BeginShutdown() = 0;
  virtual void ForceClose() = 0;
  // Wakes the connection (stream data, handler done).
  virtual void Wake() = 0;
  // Writes bytes for a worker that flushes, blocking the worker until done.
  // False when the connection failed.
  virtual bool WriteFromWorker(std::string data) = 0;
  // A stream's reader fell too far behind: resets that HTTP/2 stream, or
  // drops an HTTP/1 connection (h2_id 0).
  virtual void Abort(int32_t h2_id) = 0;
  // A handler of an HTTP/2 stream has returned (h2_id 0: HTTP/1).
  virtual void HandlerDone(int32_t h2_id) = 0;
  // Whether SendNow can work here (plain TCP; TLS state belongs to the
  // I/O thread).
  virtual bool CanSendNow() const = 0;
  // From a worker: sends what the socket takes at once of data and then
  // more, without a trip through the I/O thread. Returns the bytes sent
  // (0 when closed).
  virtual size_t SendNow(std::string_view data, std::string_view more = {}) = 0;
  // True when the next answer must close the connection (shutdown, the
  // client's input ended).
  virtual bool MustClose() const = 0;
};

enum class EndReason { kNone, kClosed, kClientGone, kShutdown, kOverflow, kWriteFailed };

class StreamImpl;

// One request and its response, shared by the connection and the worker.
struct Exchange {
  Request req;
  CancelableContext ctx;
  bool head = false;
  bool http10 = false;
  bool keep_alive_10 = false;
  std::weak_ptr<ConnBase> conn;
  std::shared_ptr<ServerCore> core;
  int32_t h2_id = 0;  // the HTTP/2 stream, 0 for HTTP/1
  BudgetHold body_hold;  // the request body's bytes, until the exchange ends

  // Set by the worker, read by the connection after done.
  std::atomic<bool> done{false};
  bool aborted = false;
  std::shared_ptr<StreamImpl> stream;

  // A plain HTTP/1 answer the worker built and sent itself, so that the
  // connection need not be woken for it.
  static constexpr int kDone = 1, kConnWaiting = 2;
  std::atomic<int> phase{0};
  bool keep_alive = true;  // what the request asked
  bool prebuilt = false;
  std::string out;   // the answer (or its head)...
  std::string body;  // ...the body handed over whole, when not in out...
  size_t sent = 0;   // ...and how much of both went out
  bool close_after = false;
  int64_t done_ns = 0;
};

// Runs the handler of ex with w on the calling (worker) thread. Nothing
// escapes: AbortHandler and any other exception mark ex aborted (the latter
// once on standard error, as the server has no logger of its own).
void RunHandler(Exchange& ex, ResponseWriter& w);

// After RunHandler of an HTTP/1 request, on the worker: builds a complete,
// unflushed answer and sends what the socket takes at once. False when the
// connection must do the rest (a stream, a flushed or failed answer, TLS).
class ServerWriter;
bool SendFromWorker(Exchange& ex, ServerWriter& w, ConnBase& c);

// A detached response. The handler side queues; the connection drains on
// its I/O thread.
class StreamImpl : public ResponseStream {
 public:
  StreamImpl(const std::shared_ptr<Exchange>& ex, Header h, int status, bool headers_sent, wire::Framing framing);

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string data) override;
  bool WriteShared(std::shared_ptr<const std::string> data) override;
  bool WriteSharedAll(std::span<const std::shared_ptr<const std::string>> data) override;
  void Close() override;
  bool Closed() const override;
  Context context() const override { return ctx_; }
  void SetWriteTimeout(Duration d) override;
  bool Run(std::function<void()> work) override;
  size_t Buffered() const override;
  void OnDrained(std::function<void()> fn) override;

  // ---- connection side ----
  struct Batch {
    std::vector<std::shared_ptr<const std::string>> data;
    size_t bytes = 0;
    bool close = false;
    EndReason reason = EndReason::kNone;
    Duration timeout;
  };
  Batch Take();
  // Queues data once everything queued before has been written, waiting up
  // to the write timeout: for a worker that flushes, so one piece at a time
  // is held whatever the buffer limit. False when the stream has ended or
  // the wait timed out (the stream then ends).
  bool WriteWait(std::string data);
  // n bytes of what Take returned have been written (or dropped).
  void Written(size_t n);
  // Ends the stream for reason (first reason wins) and cancels its context.
  void End(EndReason reason);
  bool Ended() const;
  int status() const;
  bool headers_sent() const { return headers_sent_; }
  void set_headers_sent() { headers_sent_ = true; }
  wire::Framing framing() const { return framing_; }
  void set_framing(wire::Framing f) { framing_ = f; }

 private:
  void WakeConn();
  // Hands drained callbacks to the workers. Caller holds no lock.
  void Dispatch(std::vector<std::function<void()>> fns);

  std::function<void()> cancel_;
  std::weak_ptr<ConnBase> conn_;
  std::shared_ptr<ServerCore> core_;
  int32_t h2_id_;
  Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable drained_cv_;
  Header header_;
  int status_;
  bool wrote_status_ = false;
  bool headers_sent_;     // connection side only
  wire::Framing framing_;  // connection side only
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queued_ = 0;
  size_t limit_;
  bool close_requested_ = false;
  EndReason reason_ = EndReason::kNone;
  Duration write_timeout_;
  std::vector<std::function<void()>> drained_;
};

// The writer an HTTP/1 handler gets. Used by the worker thread only until
// the handler returns, then by the connection.
class ServerWriter : public ResponseWriter {
 public:
  ServerWriter(std::shared_ptr<Exchange> ex, ConnBase* conn) : ex_(std::move(ex)), conn_(conn) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  size_t Write(std::string_view data) override;
  size_t WriteOwned(std::string data) override;
  void Flush() override;
  std::shared_ptr<ResponseStream> Detach() override;

  // ---- after the handler returned ----
  bool detached() const { return detached_; }
  bool sent_head() const { return sent_head_; }
  bool failed() const { return failed_; }
  wire::Framing framing() const { return framing_; }
  int status() const { return wrote_header_ ? status_ : 200; }
  Header& headers() { return header_; }
  // Whether the handler asked with "Connection: close" to close after this
  // answer (read before Detach moved the headers to the stream).
  bool AsksClose() const { return detached_ ? asks_close_ : header_.Get("Connection") == "close"; }
  // The complete response, when nothing was flushed before. With body, a
  // body handed over whole moves there and the result is the head alone.
  std::string BuildComplete(bool close, std::string* body = nullptr);
  // The rest of a response that was flushed before.
  std::string BuildTail();

 private:
  static constexpr size_t kStreamThreshold = 1 << 20;
  // A body at least this large is sent beside its head, not copied after it.
  static constexpr size_t kOwnedBodyApart = 64 << 10;

  // Labels an untyped body from its first bytes, as browsers and clients
  // would otherwise guess it themselves.
  void PrepareTypes(std::string_view first);
  wire::Framing ChooseStreamingFraming();

  std::shared_ptr<Exchange> ex_;
  ConnBase* conn_;
  Header header_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool detached_ = false;
  bool asks_close_ = false;
  bool sent_head_ = false;
  bool failed_ = false;
  size_t promised_length_ = 0;
  wire::Framing framing_ = wire::Framing::kLength;
  std::string body_;
  std::string sniff_;
  size_t written_ = 0;
};

}  // namespace velnor::core::http::internal
