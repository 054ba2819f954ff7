// The only translation unit that sees Asio and Beast.
//
// Each connection is one coroutine on its own strand. Handlers run on the
// worker pool; the coroutine waits for them on a timer used as an event, so
// no I/O thread blocks. While a handler runs, one read stays pending on the
// socket: an error there means the client went away, which cancels the
// request's context (and ends a stream). Bytes that arrive instead are kept
// as the start of the next request.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include "core/http_server.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <semaphore>
#include <thread>

#include "base/hostport.h"
#include "base/strings.h"

namespace velnor::core::http {

const ::velnor::Error ErrServerClosed("http: Server closed");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using asio::awaitable;
using Executor = asio::any_io_executor;
using SslStream = asio::ssl::stream<tcp::socket>;

constexpr auto kAwait = asio::use_awaitable;

std::chrono::nanoseconds Chrono(Duration d) { return std::chrono::nanoseconds(d.count()); }

tcp::socket& Sock(tcp::socket& s) { return s; }
tcp::socket& Sock(SslStream& s) { return s.next_layer(); }

// ------------------------------------------------------------ worker pool

// Threads are started on demand up to a maximum and then kept. Each thread
// holds the shared state, so a handler that never returns cannot keep the
// server from being destroyed. An idle worker sleeps on a semaphore of its
// own; Submit wakes the one that went idle last (its cache is warm), and a
// worker that just finished looks briefly for more work before sleeping.
class WorkerPool {
 public:
  explicit WorkerPool(int max) : st_(std::make_shared<State>()) { st_->max = std::max(1, max); }
  ~WorkerPool() { Stop(); }

  void Submit(std::function<void()> fn) {
    Worker* wake = nullptr;
    {
      std::lock_guard lock(st_->mu);
      st_->queue.push_back(std::move(fn));
      st_->queued.fetch_add(1, std::memory_order_release);
      if (!st_->idle.empty()) {
        wake = st_->idle.back();
        st_->idle.pop_back();
      } else if (st_->queued.load(std::memory_order_acquire) > st_->spinning.load(std::memory_order_acquire) &&
                 st_->threads < st_->max) {
        // More waiting tasks than spinning workers to take them.
        ++st_->threads;
        std::thread([st = st_] { Loop(st); }).detach();
      }
    }
    if (wake != nullptr) wake->sem.release();
  }

  // Lets idle threads end; waits a moment for them.
  void Stop() {
    std::vector<Worker*> idle;
    {
      std::lock_guard lock(st_->mu);
      st_->stop = true;
      idle.swap(st_->idle);
    }
    for (Worker* w : idle) w->sem.release();
    std::unique_lock lock(st_->mu);
    st_->done_cv.wait_for(lock, std::chrono::seconds(2), [&] { return st_->threads == 0; });
  }

 private:
  struct Worker {
    std::binary_semaphore sem{0};
  };
  struct State {
    std::mutex mu;
    std::condition_variable done_cv;
    std::deque<std::function<void()>> queue;
    std::vector<Worker*> idle;  // most recently idle last
    std::atomic<int> queued{0};
    std::atomic<int> spinning{0};
    int threads = 0, max = 1;
    bool stop = false;
  };

  // Takes the next task; false when there is none. Caller holds mu.
  static bool Take(State& st, std::function<void()>& fn) {
    if (st.queue.empty()) return false;
    fn = std::move(st.queue.front());
    st.queue.pop_front();
    st.queued.fetch_sub(1, std::memory_order_release);
    return true;
  }

  static void Loop(std::shared_ptr<State> st) {
    Worker self;
    std::function<void()> fn;
    std::unique_lock lock(st->mu);
    for (;;) {
      if (!Take(*st, fn)) {
        if (st->stop) break;
        // Under load the next task comes within microseconds.
        lock.unlock();
        st->spinning.fetch_add(1, std::memory_order_acq_rel);
        int64_t until = MonotonicNanos() + 30000;
        while (st->queued.load(std::memory_order_acquire) == 0 && MonotonicNanos() < until) {
#if defined(__x86_64__)
          __builtin_ia32_pause();
#endif
        }
        st->spinning.fetch_sub(1, std::memory_order_acq_rel);
        lock.lock();
        if (!Take(*st, fn)) {
          if (st->stop) break;
          st->idle.push_back(&self);
          lock.unlock();
          self.sem.acquire();
          lock.lock();
          continue;
        }
      }
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
    --st->threads;
    st->done_cv.notify_all();
  }

  std::shared_ptr<State> st_;
};


// ------------------------------------------------------------ formatting

const char* DateNow() {
  thread_local time_t cached = 0;
  thread_local char buf[40];
  time_t now = time(nullptr);
  if (now != cached) {
    cached = now;
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return buf;
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

bool ValidFieldName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (c <= ' ' || c == ':' || c >= 127) return false;
  }
  return true;
}

void AppendHeaderValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

enum class Framing { kLength, kChunked, kClose, kNone };

// Serializes the status line and header. Sets Date and the framing
// headers; h is the handler's header map (already sniffed).
std::string BuildHead(int status, const Header& h, Framing framing, size_t length, bool close, bool keep_alive_10) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out.push_back(' ');
  std::string_view text = StatusText(status);
  if (text.empty()) {
    out += "status code ";
    out += std::to_string(status);
  } else {
    out += text;
  }
  out += "\r\n";
  bool has_date = false;
  for (const auto& [name, values] : h.fields()) {
    if (!ValidFieldName(name)) continue;
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection") continue;
    if (name == "Date") has_date = true;
    for (const auto& v : values) {
      out += name;
      out += ": ";
      AppendHeaderValue(out, v);
      out += "\r\n";
    }
  }
  if (!has_date) {
    out += "Date: ";
    out += DateNow();
    out += "\r\n";
  }
  switch (framing) {
    case Framing::kLength:
      out += "Content-Length: ";
      out += std::to_string(length);
      out += "\r\n";
      break;
    case Framing::kChunked:
      out += "Transfer-Encoding: chunked\r\n";
      break;
    case Framing::kClose:
    case Framing::kNone:
      break;
  }
  if (close) {
    out += "Connection: close\r\n";
  } else if (keep_alive_10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

void AppendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  char hex[24];
  int n = std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
  out.append(hex, static_cast<size_t>(n));
  out.append(data);
  out += "\r\n";
}

// A body over the bytes read before the handler ran.
class BufferBody : public Body {
 public:
  explicit BufferBody(std::string data) : data_(std::move(data)) {}
  size_t Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

// ------------------------------------------------------------ connections

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Both post to the connection's strand.
  virtual void BeginShutdown() = 0;
  virtual void ForceClose() = 0;
  // Wakes the connection's coroutine (stream data, handler done).
  virtual void Wake() = 0;
  // Writes bytes for a worker that flushes, blocking the worker until done.
  virtual bool WriteFromWorker(std::string data) = 0;
  // A stream's reader fell too far behind: resets that HTTP/2 stream, or
  // drops an HTTP/1 connection (h2_id 0).
  virtual void Abort(int32_t h2_id) = 0;
};

class Server::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(Handler h, ServerOptions o, SSL_CTX* tls)
      : handler(std::move(h)), opts(std::move(o)), acceptor(ioc), pool(opts.max_workers) {
    contexts.push_back(&ioc);
    if (tls != nullptr) {
      SSL_CTX_up_ref(tls);
      ssl.emplace(tls);
    }
  }

  void Register(ConnBase* c, std::weak_ptr<ConnBase> w) {
    std::lock_guard lock(mu);
    conns.emplace(c, std::move(w));
  }
  void Unregister(ConnBase* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    if (conns.empty()) cv.notify_all();
  }
  std::vector<std::shared_ptr<ConnBase>> Snapshot() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<ConnBase>> out;
    for (auto& [p, w] : conns) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  // Posts fn to ex unless the I/O threads are gone for good (then nothing
  // would ever run it, and what it holds would never be freed).
  template <class F>
  bool Post(const Executor& ex, F&& fn) {
    std::lock_guard lock(mu);
    if (io_stopped) return false;
    asio::post(ex, std::forward<F>(fn));
    return true;
  }

  awaitable<void> AcceptLoop();
  void StopAccepting();
  void Close();

  Handler handler;
  ServerOptions opts;
  // One context per I/O thread: a connection lives on one of them, so its
  // handlers never hop between threads and need no strand.
  asio::io_context ioc{1};  // accepts, and serves connections like the others
  std::vector<std::unique_ptr<asio::io_context>> extra;
  std::vector<asio::io_context*> contexts;
  size_t next_context = 0;
  std::optional<asio::ssl::context> ssl;
  tcp::acceptor acceptor;
  std::string addr;
  WorkerPool pool;
  std::vector<std::thread> io_threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;

  std::mutex mu;
  std::condition_variable cv;
  std::map<ConnBase*, std::weak_ptr<ConnBase>> conns;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};
  bool io_stopped = false;  // under mu
  StopSignal stopped;  // Shutdown or Close began
};

namespace {

class StreamImpl;

// One request and its response, shared by the connection and the worker.
struct Exchange {
  Request req;
  CancelableContext ctx;
  bool head = false;
  bool http10 = false;
  bool keep_alive_10 = false;
  std::weak_ptr<ConnBase> conn;
  size_t stream_limit = 0;
  Duration stream_write_timeout;
  int32_t h2_id = 0;  // the HTTP/2 stream, 0 for HTTP/1

  // Set by the worker, read by the connection after done.
  std::atomic<bool> done{false};
  bool aborted = false;
  std::shared_ptr<StreamImpl> stream;
};

enum class EndReason { kNone, kClosed, kClientGone, kShutdown, kOverflow, kWriteFailed };

// A detached response. The handler side queues; the connection coroutine
// drains on its strand.
class StreamImpl : public ResponseStream {
 public:
  StreamImpl(const std::shared_ptr<Exchange>& ex, Header h, int status, bool headers_sent, Framing framing)
      : cancel_(ex->ctx.cancel), conn_(ex->conn), h2_id_(ex->h2_id), ctx_(ex->ctx.ctx), header_(std::move(h)), status_(status),
        headers_sent_(headers_sent), framing_(framing), limit_(ex->stream_limit),
        write_timeout_(ex->stream_write_timeout) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    if (wrote_status_ || headers_sent_ || reason_ != EndReason::kNone) return;
    wrote_status_ = true;
    status_ = status;
  }
  bool Write(std::string data) override {
    {
      std::lock_guard lock(mu_);
      if (reason_ != EndReason::kNone || close_requested_) return false;
      if (queued_ + data.size() > limit_) {
        reason_ = EndReason::kOverflow;
      } else {
        queued_ += data.size();
        queue_.push_back(std::move(data));
      }
    }
    if (Ended()) {
      // The reader is too slow: this stream ends now, the server goes on.
      cancel_();
      if (auto c = conn_.lock()) c->Abort(h2_id_);
      return false;
    }
    WakeConn();
    return true;
  }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (close_requested_ || reason_ != EndReason::kNone) return;
      close_requested_ = true;
    }
    WakeConn();
  }
  bool Closed() const override {
    std::lock_guard lock(mu_);
    return close_requested_ || reason_ != EndReason::kNone;
  }
  Context context() const override { return ctx_; }
  void SetWriteTimeout(Duration d) override {
    std::lock_guard lock(mu_);
    write_timeout_ = d;
  }

  // ---- connection side (strand) ----
  struct Batch {
    std::vector<std::string> data;
    size_t bytes = 0;
    bool close = false;
    EndReason reason = EndReason::kNone;
    Duration timeout;
  };
  Batch Take() {
    std::lock_guard lock(mu_);
    Batch b;
    b.data.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    b.close = close_requested_;
    b.reason = reason_;
    b.timeout = write_timeout_;
    for (auto& d : b.data) b.bytes += d.size();
    return b;
  }
  void Written(size_t n) {
    std::lock_guard lock(mu_);
    queued_ -= n;
  }
  // Ends the stream for reason (first reason wins) and cancels its context.
  void End(EndReason reason) {
    {
      std::lock_guard lock(mu_);
      if (reason_ == EndReason::kNone) reason_ = reason;
    }
    cancel_();
  }
  bool Ended() const {
    std::lock_guard lock(mu_);
    return reason_ != EndReason::kNone;
  }
  int status() const {
    std::lock_guard lock(mu_);
    return status_;
  }
  bool headers_sent() const { return headers_sent_; }
  void set_headers_sent() { headers_sent_ = true; }
  Framing framing() const { return framing_; }
  void set_framing(Framing f) { framing_ = f; }

 private:
  void WakeConn() {
    if (auto c = conn_.lock()) c->Wake();
  }

  std::function<void()> cancel_;
  std::weak_ptr<ConnBase> conn_;
  int32_t h2_id_;
  Context ctx_;
  mutable std::mutex mu_;
  Header header_;
  int status_;
  bool wrote_status_ = false;
  bool headers_sent_;  // strand only
  Framing framing_;    // strand only
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  size_t limit_;
  bool close_requested_ = false;
  EndReason reason_ = EndReason::kNone;
  Duration write_timeout_;
};

// The writer a handler gets. Used by the worker thread only.
class ServerWriter : public ResponseWriter {
 public:
  ServerWriter(std::shared_ptr<Exchange> ex, ConnBase* conn) : ex_(std::move(ex)), conn_(conn) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_header_ || detached_) return;
    wrote_header_ = true;
    status_ = status;
  }
  size_t Write(std::string_view data) override {
    if (detached_ || failed_) return 0;
    if (!wrote_header_) WriteHeader(200);
    if (!BodyAllowed(status_)) return 0;
    written_ += data.size();
    if (ex_->head) {
      if (sniff_.size() < 512) sniff_.append(data.substr(0, 512 - sniff_.size()));
      return data.size();
    }
    body_.append(data);
    // Large bodies go out in pieces instead of piling up in memory.
    if (body_.size() >= kStreamThreshold) {
      Flush();
      if (failed_) return 0;
    }
    return data.size();
  }
  void Flush() override {
    if (detached_ || failed_ || ex_->head) return;
    if (!wrote_header_) WriteHeader(200);
    std::string out;
    if (!sent_head_) {
      PrepareTypes(body_);
      framing_ = ChooseStreamingFraming();
      out = BuildHead(status_, header_, framing_, promised_length_, framing_ == Framing::kClose, false);
      sent_head_ = true;
    }
    if (framing_ == Framing::kChunked) {
      AppendChunk(out, body_);
    } else {
      out += body_;
    }
    body_.clear();
    if (out.empty()) return;
    if (!conn_->WriteFromWorker(std::move(out))) failed_ = true;
  }
  std::shared_ptr<ResponseStream> Detach() override {
    if (detached_) return nullptr;
    detached_ = true;
    Framing f = sent_head_ ? framing_ : Framing::kNone;
    auto s = std::make_shared<StreamImpl>(ex_, header_, wrote_header_ ? status_ : 200, sent_head_, f);
    if (!body_.empty()) s->Write(std::exchange(body_, {}));
    ex_->stream = s;
    return s;
  }

  // ---- after the handler returned, on the connection's strand ----
  bool detached() const { return detached_; }
  bool sent_head() const { return sent_head_; }
  bool failed() const { return failed_; }
  Framing framing() const { return framing_; }
  int status() const { return wrote_header_ ? status_ : 200; }
  std::string& body() { return body_; }
  Header& headers() { return header_; }

  // Content-Type sniffing, as clients of the original server expect.
  void PrepareTypes(std::string_view first) {
    std::string_view sample = ex_->head ? std::string_view(sniff_) : first;
    if (!header_.Has("Content-Type") && BodyAllowed(status_) && !sample.empty() &&
        !header_.Has("Transfer-Encoding")) {
      header_.Set("Content-Type", DetectContentType(sample));
    }
  }
  // The complete response, when nothing was flushed before.
  std::string BuildComplete(bool close) {
    int st = status();
    PrepareTypes(body_);
    std::string out;
    if (!BodyAllowed(st)) {
      out = BuildHead(st, header_, Framing::kNone, 0, close, ex_->keep_alive_10);
    } else if (ex_->head) {
      // A HEAD reply announces the length the body would have had.
      std::string cl = header_.Get("Content-Length");
      Framing f = (written_ > 0 || !cl.empty()) ? Framing::kLength : Framing::kNone;
      size_t len = written_ > 0 ? written_ : static_cast<size_t>(std::atoll(cl.c_str()));
      out = BuildHead(st, header_, f, len, close, ex_->keep_alive_10);
    } else {
      out = BuildHead(st, header_, Framing::kLength, body_.size(), close, ex_->keep_alive_10);
      out += body_;
    }
    return out;
  }
  // The rest of a response that was flushed before.
  std::string BuildTail() {
    std::string out;
    if (framing_ == Framing::kChunked) {
      AppendChunk(out, body_);
      out += "0\r\n\r\n";
    } else {
      out += body_;
    }
    body_.clear();
    return out;
  }

 private:
  static constexpr size_t kStreamThreshold = 1 << 20;

  Framing ChooseStreamingFraming() {
    if (!BodyAllowed(status_)) return Framing::kNone;
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty() && cl.find_first_not_of("0123456789") == std::string::npos && cl.size() < 19) {
      promised_length_ = static_cast<size_t>(std::stoll(cl));
      return Framing::kLength;  // the handler promised the length; bytes go out as they are
    }
    if (ex_->http10) return Framing::kClose;
    return Framing::kChunked;
  }

  std::shared_ptr<Exchange> ex_;
  ConnBase* conn_;
  Header header_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool detached_ = false;
  bool sent_head_ = false;
  bool failed_ = false;
  size_t promised_length_ = 0;
  Framing framing_ = Framing::kLength;
  std::string body_;
  std::string sniff_;
  size_t written_ = 0;
};

// The writer of an HTTP/2 request: the response is kept until the handler
// returns (or detaches), then handed to the session.
class H2Writer : public ResponseWriter {
 public:
  explicit H2Writer(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_header_ || detached_) return;
    wrote_header_ = true;
    status_ = status;
  }
  size_t Write(std::string_view data) override {
    if (detached_) return 0;
    if (!wrote_header_) WriteHeader(200);
    if (!BodyAllowed(status_)) return 0;
    written_ += data.size();
    if (body_.size() < 512 || !ex_->head) body_.append(data);
    return data.size();
  }
  void Flush() override {}
  std::shared_ptr<ResponseStream> Detach() override {
    if (detached_) return nullptr;
    detached_ = true;
    auto s = std::make_shared<StreamImpl>(ex_, header_, wrote_header_ ? status_ : 200, false, Framing::kNone);
    if (!body_.empty()) s->Write(std::exchange(body_, {}));
    ex_->stream = s;
    return s;
  }
  bool detached() const { return detached_; }
  int status() const { return wrote_header_ ? status_ : 200; }
  Header& headers() { return header_; }
  std::string& body() { return body_; }
  size_t written() const { return written_; }

 private:
  std::shared_ptr<Exchange> ex_;
  Header header_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool detached_ = false;
  std::string body_;
  size_t written_ = 0;
};

// One HTTP/2 stream of a connection.
struct H2Stream {
  int32_t id = 0;
  Request req;
  std::string body;
  bool body_too_large = false;
  bool dispatched = false;
  bool handler_done = false;
  bool submitted = false;
  std::shared_ptr<Exchange> ex;
  std::shared_ptr<H2Writer> writer;
  std::shared_ptr<StreamImpl> stream;  // when detached
  std::string out;                     // response bytes not yet taken by the session
  size_t out_off = 0;
  bool eof = false;                    // no more bytes after out
};

template <class Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(std::shared_ptr<Server::Impl> srv, Stream stream)
      : srv_(std::move(srv)), stream_(std::move(stream)), ex_(Sock(stream_).get_executor()),
        read_timer_(ex_), write_timer_(ex_), event_(ex_) {
    error_code ec;
    auto ep = Sock(stream_).remote_endpoint(ec);
    if (!ec) {
      remote_ = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                     : ep.address().to_string() + ":" + std::to_string(ep.port());
    }
  }
  ~Conn() override { srv_->Unregister(this); }

  static void Start(std::shared_ptr<Conn> self) {
    self->srv_->Register(self.get(), self);
    if (self->srv_->shutting_down.load()) {
      // Raced with shutdown; refuse politely by closing.
      error_code ec;
      Sock(self->stream_).close(ec);
      return;
    }
    auto ex = self->ex_;
    asio::co_spawn(ex, Run(std::move(self)), asio::detached);
  }

  void BeginShutdown() override {
    asio::post(ex_, [self = this->shared_from_this()] {
      self->closing_ = true;
      if (self->state_ == State::kIdle) self->CloseSocket();
      if (self->state_ == State::kStreaming && self->stream_impl_) self->stream_impl_->End(EndReason::kShutdown);
      self->Signal();
    });
  }
  void ForceClose() override {
    asio::post(ex_, [self = this->shared_from_this()] {
      self->closing_ = true;
      self->forced_ = true;
      if (self->stream_impl_) self->stream_impl_->End(EndReason::kShutdown);
      if (self->exchange_) self->exchange_->ctx.cancel();
      self->CloseSocket();
      self->Signal();
    });
  }
  void Abort(int32_t h2_id) override {
    asio::post(ex_, [self = this->shared_from_this(), h2_id] {
      if (h2_id == 0 || self->h2_session_ == nullptr) {
        self->Die();
        return;
      }
      self->Signal();  // the session loop resets the stream
    });
  }
  void Wake() override {
    if (wake_posted_.exchange(true)) return;
    asio::post(ex_, [self = this->shared_from_this()] {
      self->wake_posted_.store(false);
      self->Signal();
    });
  }
  bool WriteFromWorker(std::string data) override {
    if (srv_->closed.load()) return false;
    auto done = std::make_shared<std::promise<bool>>();
    auto fut = done->get_future();
    auto buf = std::make_shared<std::string>(std::move(data));
    bool posted = srv_->Post(ex_, [self = this->shared_from_this(), buf, done] {
      if (self->dead_) {
        done->set_value(false);
        return;
      }
      self->ArmWrite(self->srv_->opts.write_timeout);
      asio::async_write(self->stream_, asio::buffer(*buf), [self, buf, done](error_code ec, size_t) {
        self->write_timer_.cancel();
        if (ec) self->Die();
        done->set_value(!ec);
      });
    });
    if (!posted) return false;
    return fut.get();
  }

 private:
  enum class State { kNew, kIdle, kActive, kStreaming };

  void CloseSocket() {
    dead_ = true;
    error_code ec;
    Sock(stream_).shutdown(tcp::socket::shutdown_both, ec);
    Sock(stream_).close(ec);
    read_timer_.cancel();
    write_timer_.cancel();
  }
  // The socket failed or the client left.
  void Die() {
    // The stream is marked ended before its context fires, so that code
    // woken by the context sees a closed stream.
    if (stream_impl_) stream_impl_->End(EndReason::kClientGone);
    if (exchange_ && exchange_->done.load() && exchange_->stream) exchange_->stream->End(EndReason::kClientGone);
    if (exchange_) exchange_->ctx.cancel();
    for (auto& [id, st] : h2_streams_) {
      if (st->stream) st->stream->End(EndReason::kClientGone);
      if (st->ex) st->ex->ctx.cancel();
    }
    CloseSocket();
    Signal();
  }

  void ArmRead(Duration d) {
    read_timer_.expires_after(Chrono(d));
    read_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->Die();
    });
  }
  void ArmWrite(Duration d) {
    if (d.count() <= 0) {
      write_timer_.cancel();
      return;
    }
    write_timer_.expires_after(Chrono(d));
    write_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) {
        if (self->stream_impl_) self->stream_impl_->End(EndReason::kWriteFailed);
        self->Die();
      }
    });
  }

  // Wakes WaitEvent, now or (when the coroutine is busy elsewhere) at its
  // next call. Strand only.
  void Signal() {
    signalled_ = true;
    event_.cancel();
  }
  // Waits until Signal; returns at once when it came meanwhile.
  awaitable<void> WaitEvent() {
    if (!signalled_) {
      event_.expires_at(asio::steady_timer::time_point::max());
      error_code ec;
      co_await event_.async_wait(asio::redirect_error(kAwait, ec));
    }
    signalled_ = false;
  }

  // Keeps one read pending: it completes with the next request's first
  // bytes or with the error that says the client is gone.
  void StartRead() {
    if (read_pending_ || dead_) return;
    read_pending_ = true;
    read_ec_ = {};
    // The buffer must not change while this read is pending.
    stream_.async_read_some(buf_.prepare(1024),
                            [self = this->shared_from_this()](error_code ec, size_t n) {
                              self->read_pending_ = false;
                              self->buf_.commit(n);
                              if (ec) {
                                self->read_ec_ = ec;
                                self->Die();
                              }
                              self->Signal();
                            });
  }

  awaitable<error_code> Write(std::string data, Duration timeout) {
    if (dead_) co_return asio::error::not_connected;
    ArmWrite(timeout);
    error_code ec;
    co_await asio::async_write(stream_, asio::buffer(data), asio::redirect_error(kAwait, ec));
    write_timer_.cancel();
    if (ec) Die();
    co_return ec;
  }

  awaitable<bool> Handshake() {
    if constexpr (std::is_same_v<Stream, SslStream>) {
      ArmRead(srv_->opts.read_header_timeout);
      error_code ec;
      co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(kAwait, ec));
      read_timer_.cancel();
      if (ec) {
        if (!dead_ && ec != asio::error::eof) {
          std::fprintf(stderr, "http: TLS handshake error from %s: %s\n", remote_.c_str(), ec.message().c_str());
        }
        CloseSocket();
        co_return false;
      }
      SSL* ssl = stream_.native_handle();
      TLSState st;
      if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) st.server_name = sni;
      const unsigned char* alpn = nullptr;
      unsigned alpn_len = 0;
      SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
      st.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
      if (SSL_get0_peer_certificate(ssl) != nullptr && SSL_get_verify_result(ssl) == X509_V_OK) {
        if (STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl)) {
          for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509* c = sk_X509_value(chain, i);
            int n = i2d_X509(c, nullptr);
            if (n <= 0) continue;
            std::string der(static_cast<size_t>(n), '\0');
            unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
            i2d_X509(c, &p);
            st.peer_certificates.push_back(std::move(der));
          }
        }
      }
      tls_ = std::move(st);
      if (tls_->negotiated_protocol == "acme-tls/1") {
        // The challenge is answered by the handshake itself.
        CloseSocket();
        co_return false;
      }
    }
    co_return true;
  }

  static awaitable<void> Run(std::shared_ptr<Conn> self) { co_await self->Loop(); }

  // ---------------------------------------------------------------- HTTP/2

  static Conn* Self(void* user) { return static_cast<Conn*>(user); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_unique<H2Stream>();
    st->id = frame->hd.stream_id;
    Self(user)->h2_streams_[st->id] = std::move(st);
    return 0;
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = Self(user);
    auto it = c->h2_streams_.find(frame->hd.stream_id);
    if (it == c->h2_streams_.end()) return 0;
    Request& r = it->second->req;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      r.method = std::string(v);
    } else if (n == ":path") {
      r.request_uri = std::string(v);
    } else if (n == ":authority") {
      r.host = std::string(v);
    } else if (n == "host") {
      if (r.host.empty()) r.host = std::string(v);
    } else if (!n.starts_with(":")) {
      r.header.Add(n, v);
    }
    return 0;
  }
  static int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* c = Self(user);
    auto it = c->h2_streams_.find(id);
    if (it == c->h2_streams_.end()) return 0;
    H2Stream& st = *it->second;
    if (st.body.size() + len > static_cast<size_t>(c->srv_->opts.max_body_bytes)) {
      if (!st.body_too_large) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      st.body_too_large = true;
      return 0;
    }
    st.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = Self(user);
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto it = c->h2_streams_.find(frame->hd.stream_id);
      if (it != c->h2_streams_.end() && !it->second->dispatched && !it->second->body_too_large) {
        c->h2_ready_.push_back(frame->hd.stream_id);
      }
    }
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* c = Self(user);
    auto it = c->h2_streams_.find(id);
    if (it == c->h2_streams_.end()) return 0;
    H2Stream& st = *it->second;
    if (st.stream) st.stream->End(st.eof ? EndReason::kClosed : EndReason::kClientGone);
    if (st.ex) st.ex->ctx.cancel();
    c->h2_streams_.erase(it);
    return 0;
  }
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto* c = Self(user);
    auto it = c->h2_streams_.find(id);
    if (it == c->h2_streams_.end()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    H2Stream& st = *it->second;
    size_t n = std::min(length, st.out.size() - st.out_off);
    std::memcpy(buf, st.out.data() + st.out_off, n);
    st.out_off += n;
    if (st.out_off == st.out.size()) {
      st.out.clear();
      st.out_off = 0;
      if (st.eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  void H2Dispatch(nghttp2_session* session, H2Stream& st) {
    st.dispatched = true;
    Request& r = st.req;
    auto ex = std::make_shared<Exchange>();
    std::string target = r.request_uri;
    if (r.method.empty() || target.empty() || !SetRequestTarget(r, target)) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_PROTOCOL_ERROR);
      return;
    }
    r.proto = "HTTP/2.0";
    r.remote_addr = remote_;
    r.tls = tls_;
    r.content_length = r.header.Has("Content-Length") ? static_cast<int64_t>(st.body.size()) : -1;
    if (st.body.empty()) r.content_length = 0;
    r.body = std::make_shared<BufferBody>(std::move(st.body));
    ex->ctx = WithCancel(Context::Background());
    r.ctx = ex->ctx.ctx;
    ex->req = std::move(r);
    ex->head = ex->req.method == "HEAD";
    ex->conn = this->weak_from_this();
    ex->stream_limit = srv_->opts.stream_buffer_bytes;
    ex->stream_write_timeout = srv_->opts.stream_write_timeout;
    ex->h2_id = st.id;
    st.ex = ex;
    st.writer = std::make_shared<H2Writer>(ex);
    int32_t id = st.id;
    srv_->pool.Submit([self = this->shared_from_this(), ex, writer = st.writer, srv = srv_, id] {
      try {
        srv->handler(*writer, ex->req);
      } catch (const AbortHandler&) {
        ex->aborted = true;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http2: panic serving %s: %s\n", ex->req.remote_addr.c_str(), e.what());
        ex->aborted = true;
      } catch (...) {
        ex->aborted = true;
      }
      ex->done.store(true);
      srv->Post(self->ex_, [self, id] {
        self->h2_done_.push_back(id);
        self->Signal();
      });
    });
  }

  // Sends the head of a response (and arranges its body).
  void H2Submit(nghttp2_session* session, H2Stream& st, int status, Header& h, bool has_body, size_t length) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status));
    bool has_type = h.Has("Content-Type");
    for (const auto& [name, values] : h.fields()) {
      std::string lower = AsciiLower(name);
      if (lower == "connection" || lower == "transfer-encoding" || lower == "keep-alive" || lower == "upgrade" ||
          lower == "proxy-connection" || lower == "content-length" || !ValidFieldName(name)) {
        continue;
      }
      for (const auto& v : values) fields.emplace_back(lower, v);
    }
    (void)has_type;
    if (length != std::string::npos) fields.emplace_back("content-length", std::to_string(length));
    if (!h.Has("Date")) fields.emplace_back("date", DateNow());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prd{};
    prd.read_callback = ReadBody;
    nghttp2_submit_response(session, st.id, nva.data(), nva.size(), has_body ? &prd : nullptr);
    st.submitted = true;
  }

  void H2Finish(nghttp2_session* session, H2Stream& st) {
    Exchange& ex = *st.ex;
    H2Writer& w = *st.writer;
    if (ex.aborted) {
      if (ex.stream) ex.stream->End(EndReason::kClientGone);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    if (w.detached()) {
      st.stream = ex.stream;
      ex.stream.reset();
      if (closing_) st.stream->End(EndReason::kShutdown);
      H2Pump(session, st);
      return;
    }
    int status = w.status();
    Header& h = w.headers();
    std::string& body = w.body();
    if (!h.Has("Content-Type") && BodyAllowed(status) && !body.empty()) {
      h.Set("Content-Type", DetectContentType(body));
    }
    bool allowed = BodyAllowed(status);
    size_t length = allowed ? w.written() : std::string::npos;
    if (ex.head) {
      st.eof = true;
      H2Submit(session, st, status, h, false, w.written() > 0 ? w.written() : std::string::npos);
      return;
    }
    st.out = std::move(body);
    st.eof = true;
    H2Submit(session, st, status, h, allowed && !st.out.empty(), length);
  }

  // Moves what a detached stream queued into the session.
  void H2Pump(nghttp2_session* session, H2Stream& st) {
    StreamImpl& s = *st.stream;
    auto b = s.Take();
    bool ending = b.reason != EndReason::kNone;
    if (b.reason == EndReason::kOverflow || b.reason == EndReason::kWriteFailed) {
      // Its reader fell behind: this stream is reset, the others go on.
      s.Written(b.bytes);
      if (!st.eof) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
      st.eof = true;
      st.out.clear();
      st.out_off = 0;
      return;
    }
    for (auto& d : b.data) st.out += d;
    s.Written(b.bytes);
    if (b.close || ending) st.eof = true;
    if (!st.submitted) {
      if (st.out.empty() && !st.eof) return;
      Header& h = s.header();
      int status = s.status();
      if (!h.Has("Content-Type") && BodyAllowed(status) && !st.out.empty()) {
        h.Set("Content-Type", DetectContentType(st.out));
      }
      H2Submit(session, st, status, h, BodyAllowed(status), std::string::npos);
      return;
    }
    nghttp2_session_resume_data(session, st.id);
  }

  awaitable<void> ServeH2() {
    const ServerOptions& o = srv_->opts;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
    nghttp2_session* session = nullptr;
    nghttp2_session_server_new(&session, cbs, this);
    h2_session_ = session;
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
                                   {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, o.max_header_bytes}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, 2);
    state_ = State::kStreaming;
    bool goaway = false;
    for (;;) {
      // Feed what was read.
      if (buf_.size() > 0) {
        auto data = buf_.data();
        ssize_t rv = nghttp2_session_mem_recv(session, static_cast<const uint8_t*>(data.data()), data.size());
        buf_.consume(buf_.size());
        if (rv < 0) break;
      }
      for (int32_t id : std::exchange(h2_ready_, {})) {
        auto it = h2_streams_.find(id);
        if (it != h2_streams_.end()) H2Dispatch(session, *it->second);
      }
      for (int32_t id : std::exchange(h2_done_, {})) {
        auto it = h2_streams_.find(id);
        if (it != h2_streams_.end() && !it->second->submitted) H2Finish(session, *it->second);
      }
      for (auto& [id, st] : h2_streams_) {
        if (st->stream) {
          if (closing_) st->stream->End(EndReason::kShutdown);
          H2Pump(session, *st);
        }
      }
      if (closing_ && !goaway) {
        nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        goaway = true;
      }
      // Send what the session has.
      std::string out;
      for (;;) {
        const uint8_t* p = nullptr;
        ssize_t n = nghttp2_session_mem_send(session, &p);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      }
      if (!out.empty()) {
        if (co_await Write(std::move(out), o.write_timeout)) break;
        continue;  // sending may have opened flow-control windows
      }
      if (dead_) break;
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
      if (goaway && h2_streams_.empty()) break;
      if (buf_.size() == 0) StartRead();
      if (h2_streams_.empty()) {
        state_ = State::kIdle;
        ArmRead(o.idle_timeout);
      } else {
        state_ = State::kStreaming;
        read_timer_.cancel();
      }
      co_await WaitEvent();
      state_ = State::kStreaming;
      if (dead_ && buf_.size() == 0) break;
    }
    read_timer_.cancel();
    for (auto& [id, st] : h2_streams_) {
      if (st->stream) st->stream->End(EndReason::kClientGone);
      if (st->ex) st->ex->ctx.cancel();
    }
    h2_streams_.clear();
    h2_session_ = nullptr;
    nghttp2_session_del(session);
  }

  awaitable<void> Loop() {
    if (!co_await Handshake()) co_return;
    if (tls_ && tls_->negotiated_protocol == "h2") {
      co_await ServeH2();
      CloseSocket();
      co_return;
    }
    const ServerOptions& o = srv_->opts;
    bool first = true;
    for (;;) {
      // Wait for the first byte of the next request.
      state_ = first ? State::kNew : State::kIdle;
      if (closing_) break;
      if (buf_.size() == 0) {
        ArmRead(first ? o.read_header_timeout : o.idle_timeout);
        StartRead();
        while (read_pending_ && !dead_) co_await WaitEvent();
        read_timer_.cancel();
        if (dead_ || buf_.size() == 0) break;
      }
      first = false;
      state_ = State::kActive;
      int64_t start = MonotonicNanos();

      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(o.max_header_bytes);
      parser.body_limit(static_cast<uint64_t>(o.max_body_bytes));
      ArmRead(o.read_header_timeout);
      error_code ec;
      co_await bhttp::async_read_header(stream_, buf_, parser, asio::redirect_error(kAwait, ec));
      if (ec) {
        read_timer_.cancel();
        if (!dead_) co_await RejectParse(ec);
        break;
      }
      auto& msg = parser.get();
      if (beast::iequals(msg[bhttp::field::expect], "100-continue") && !parser.is_done()) {
        if (msg.version() >= 11) {
          if (co_await Write("HTTP/1.1 100 Continue\r\n\r\n", o.write_timeout)) break;
        }
      }
      ArmRead(o.read_timeout - Duration::Nanoseconds(MonotonicNanos() - start));
      if (!parser.is_done()) {
        co_await bhttp::async_read(stream_, buf_, parser, asio::redirect_error(kAwait, ec));
      }
      read_timer_.cancel();
      if (ec) {
        if (!dead_) co_await RejectParse(ec);
        break;
      }

      auto ex = MakeExchange(parser);
      if (!ex) {
        co_await Reply(400, "400 Bad Request", true);
        break;
      }
      bool keep_alive = msg.keep_alive();
      exchange_ = ex;

      // Run the handler on a worker; keep watching the socket meanwhile.
      auto writer = std::make_shared<ServerWriter>(ex, this);
      srv_->pool.Submit([self = this->shared_from_this(), ex, writer, srv = srv_] {
        try {
          srv->handler(*writer, ex->req);
        } catch (const AbortHandler&) {
          ex->aborted = true;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "http: panic serving %s: %s\n", ex->req.remote_addr.c_str(), e.what());
          ex->aborted = true;
        } catch (...) {
          std::fprintf(stderr, "http: panic serving %s\n", ex->req.remote_addr.c_str());
          ex->aborted = true;
        }
        ex->done.store(true);
        srv->Post(self->ex_, [self] { self->Signal(); });
      });
      if (buf_.size() == 0) StartRead();
      while (!ex->done.load() && !forced_) co_await WaitEvent();
      if (forced_) break;

      bool close = closing_ || !keep_alive || writer->headers().Get("Connection") == "close" || dead_;
      if (ex->aborted || dead_) {
        if (ex->stream) ex->stream->End(EndReason::kClientGone);
        ex->ctx.cancel();
        CloseSocket();
        break;
      }
      if (writer->detached()) {
        stream_impl_ = ex->stream;
        bool ok = co_await ServeStream(*ex, *writer, close);
        stream_impl_.reset();
        ex->stream.reset();
        ex->ctx.cancel();
        exchange_.reset();
        if (!ok) break;
      } else {
        std::string out = writer->sent_head() ? writer->BuildTail() : writer->BuildComplete(close);
        if (writer->sent_head() && writer->framing() == Framing::kClose) close = true;
        error_code wec;
        if (!writer->failed()) wec = co_await Write(std::move(out), o.write_timeout);
        ex->ctx.cancel();
        exchange_.reset();
        if (wec || writer->failed()) break;
      }
      if (close) break;
    }
    // Half-close so the client reads everything before the socket goes.
    if (!dead_) {
      error_code ec;
      Sock(stream_).shutdown(tcp::socket::shutdown_send, ec);
    }
    CloseSocket();
    if (exchange_) exchange_->ctx.cancel();
    exchange_.reset();
  }

  // Drains a detached response until it ends. True when the connection
  // may serve another request.
  awaitable<bool> ServeStream(Exchange& ex, ServerWriter& writer, bool& close) {
    StreamImpl& s = *ex.stream;
    state_ = State::kStreaming;
    if (closing_) s.End(EndReason::kShutdown);
    for (;;) {
      if (buf_.size() == 0) StartRead();
      auto b = s.Take();
      bool ending = b.reason != EndReason::kNone;
      std::string out;
      if (!s.headers_sent() && (!b.data.empty() || b.close || ending)) {
        Header& h = s.header();
        int status = s.status();
        std::string first = b.data.empty() ? std::string() : b.data.front();
        if (!h.Has("Content-Type") && BodyAllowed(status) && !first.empty()) {
          h.Set("Content-Type", DetectContentType(first));
        }
        Framing f;
        if (!BodyAllowed(status)) {
          f = Framing::kNone;
        } else if (b.close && !ending) {
          f = Framing::kLength;  // the whole answer is known: no chunking needed
        } else if (h.Has("Content-Length")) {
          f = Framing::kClose;
          close = true;
        } else if (ex.http10) {
          f = Framing::kClose;
          close = true;
        } else {
          f = Framing::kChunked;
        }
        s.set_framing(f);
        out = BuildHead(status, h, f, b.bytes, close || ending, ex.keep_alive_10);
        s.set_headers_sent();
      }
      (void)writer;
      for (auto& d : b.data) {
        if (s.framing() == Framing::kChunked) {
          AppendChunk(out, d);
        } else if (s.framing() != Framing::kNone && !ex.head) {
          out += d;
        }
      }
      bool finish = b.close || ending;
      if (finish && s.framing() == Framing::kChunked) out += "0\r\n\r\n";
      if (!out.empty()) {
        Duration t = b.timeout;
        if (ending) t = std::min(t.count() > 0 ? t : Duration::Seconds(1), Duration::Seconds(1));
        error_code ec = co_await Write(std::move(out), t);
        s.Written(b.bytes);
        if (ec) {
          s.End(EndReason::kWriteFailed);
          co_return false;
        }
      }
      if (finish) {
        s.End(ending ? b.reason : EndReason::kClosed);
        if (s.framing() == Framing::kClose) close = true;
        co_return !ending && !dead_ && !closing_;
      }
      if (dead_) {
        s.End(EndReason::kClientGone);
        co_return false;
      }
      co_await WaitEvent();
    }
  }

  std::shared_ptr<Exchange> MakeExchange(bhttp::request_parser<bhttp::string_body>& parser) {
    auto& msg = parser.get();
    auto ex = std::make_shared<Exchange>();
    Request& r = ex->req;
    r.method = std::string(msg.method_string());
    if (!SetRequestTarget(r, msg.target())) return nullptr;
    r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) {
      std::string_view name = f.name_string();
      if (beast::iequals(name, "Host")) {
        if (r.host.empty()) r.host = std::string(f.value());
        continue;
      }
      r.header.Add(name, f.value());
    }
    if (msg.version() >= 11 && r.host.empty()) return nullptr;
    r.remote_addr = remote_;
    r.tls = tls_;
    bool chunked = msg.chunked();
    r.content_length = chunked ? -1 : static_cast<int64_t>(msg.body().size());
    r.body = std::make_shared<BufferBody>(std::move(msg.body()));
    ex->ctx = WithCancel(Context::Background());
    r.ctx = ex->ctx.ctx;
    ex->head = r.method == "HEAD";
    ex->http10 = msg.version() == 10;
    ex->keep_alive_10 = ex->http10 && msg.keep_alive();
    ex->conn = this->weak_from_this();
    ex->stream_limit = srv_->opts.stream_buffer_bytes;
    ex->stream_write_timeout = srv_->opts.stream_write_timeout;
    return ex;
  }

  awaitable<void> RejectParse(error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset) {
      co_return;
    }
    if (ec == bhttp::error::header_limit) {
      co_await Reply(431, "431 Request Header Fields Too Large", true);
    } else if (ec == bhttp::error::body_limit) {
      co_await Reply(413, "413 Request Entity Too Large", true);
    } else {
      co_await Reply(400, "400 Bad Request", true);
    }
  }

  awaitable<void> Reply(int status, std::string_view body, bool close) {
    Header h;
    h.Set("Content-Type", "text/plain; charset=utf-8");
    std::string out = BuildHead(status, h, Framing::kLength, body.size(), close, false);
    out += body;
    co_await Write(std::move(out), srv_->opts.write_timeout);
  }

  std::shared_ptr<Server::Impl> srv_;
  Stream stream_;
  Executor ex_;
  beast::flat_buffer buf_;
  asio::steady_timer read_timer_, write_timer_, event_;
  std::string remote_;
  std::optional<TLSState> tls_;
  State state_ = State::kNew;
  bool closing_ = false;
  bool forced_ = false;
  bool signalled_ = false;
  bool dead_ = false;
  bool read_pending_ = false;
  error_code read_ec_;
  std::atomic<bool> wake_posted_{false};
  std::shared_ptr<Exchange> exchange_;
  std::shared_ptr<StreamImpl> stream_impl_;
  // HTTP/2 (strand only)
  std::map<int32_t, std::unique_ptr<H2Stream>> h2_streams_;
  std::vector<int32_t> h2_ready_;
  std::vector<int32_t> h2_done_;
  nghttp2_session* h2_session_ = nullptr;
};

}  // namespace

awaitable<void> Server::Impl::AcceptLoop() {
  auto self = shared_from_this();
  Duration backoff;
  for (;;) {
    error_code ec;
    asio::io_context& target = *contexts[next_context++ % contexts.size()];
    tcp::socket sock = co_await acceptor.async_accept(target, asio::redirect_error(kAwait, ec));
    if (ec) {
      if (!acceptor.is_open() || shutting_down.load() || closed.load()) break;
      // Out of descriptors and the like: wait a little and go on.
      backoff = backoff.count() == 0 ? Duration::Milliseconds(5) : std::min(backoff * 2, Duration::Seconds(1));
      asio::steady_timer t(ioc, Chrono(backoff));
      co_await t.async_wait(asio::redirect_error(kAwait, ec));
      continue;
    }
    backoff = Duration();
    sock.set_option(tcp::no_delay(true), ec);
    if (ssl) {
      auto c = std::make_shared<Conn<SslStream>>(self, SslStream(std::move(sock), *ssl));
      Conn<SslStream>::Start(std::move(c));
    } else {
      auto c = std::make_shared<Conn<tcp::socket>>(self, std::move(sock));
      Conn<tcp::socket>::Start(std::move(c));
    }
  }
}

void Server::Impl::StopAccepting() {
  if (io_threads.empty()) {
    error_code ec;
    acceptor.close(ec);
    return;
  }
  // The acceptor belongs to the I/O threads once serving.
  auto done = std::make_shared<std::promise<void>>();
  asio::post(ioc, [this, done] {
    error_code ec;
    acceptor.close(ec);
    done->set_value();
  });
  done->get_future().wait();
}

void Server::Impl::Close() {
  if (closed.exchange(true)) return;
  shutting_down.store(true);
  StopAccepting();
  for (auto& c : Snapshot()) c->ForceClose();
  stopped.Fire();
}

Server::Server(Handler handler, ServerOptions opts, SSL_CTX* tls)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(opts), tls)) {}

Server::~Server() {
  impl_->Close();
  impl_->work.clear();
  for (auto& t : impl_->io_threads) t.join();
  impl_->io_threads.clear();
  {
    std::lock_guard lock(impl_->mu);
    impl_->io_stopped = true;
  }
  // Run what was posted last so that nothing stays queued holding a
  // connection (and through it this server).
  for (asio::io_context* c : impl_->contexts) {
    c->restart();
    c->poll();
  }
  impl_->pool.Stop();
}

Status Server::Listen(std::string_view addr) {
  auto fail = [&](std::string_view op, const error_code& ec) {
    std::string msg = ec.message();
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return Fail("listen tcp " + std::string(addr) + ": " + std::string(op) + ": " + msg);
  };
  auto split = SplitHostPort(addr);
  if (!split || split->port.empty()) {
    return Fail("listen tcp " + std::string(addr) + ": address " + std::string(addr) + ": missing port in address");
  }
  const auto& [host, port] = *split;
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, "", tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return Fail("listen tcp " + std::string(addr) + ": lookup " + host + ": no such host");
    ep = results.begin()->endpoint();
  }
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || p > 65535) return Fail("listen tcp " + std::string(addr) + ": invalid port");
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return Fail("listen tcp " + std::string(addr) + ": invalid port");
  ep.port(static_cast<unsigned short>(p));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (host.empty()) a.set_option(asio::ip::v6_only(false), ec);
  a.bind(ep, ec);
  if (ec) {
    a.close();
    return fail("bind", ec);
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return fail("listen", ec);
  }
  auto local = a.local_endpoint(ec);
  std::string ip = local.address().to_string();
  if (local.address().is_v6()) {
    auto v6 = local.address().to_v6();
    ip = v6.is_v4_mapped() ? asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() : "[" + ip + "]";
  }
  impl_->addr = ip + ":" + std::to_string(local.port());
  return Ok();
}

std::string Server::Addr() const { return impl_->addr; }

Status Server::Serve() {
  Impl& s = *impl_;
  if (!s.acceptor.is_open()) return Fail("http: Serve called before Listen");
  if (s.closed.load() || s.shutting_down.load()) return Fail(ErrServerClosed);
  int n = s.opts.io_threads > 0 ? s.opts.io_threads
                                : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  for (int i = 1; i < n; ++i) {
    s.extra.push_back(std::make_unique<asio::io_context>(1));
    s.contexts.push_back(s.extra.back().get());
  }
  for (asio::io_context* c : s.contexts) s.work.push_back(asio::make_work_guard(*c));
  asio::co_spawn(s.ioc, s.AcceptLoop(), asio::detached);
  for (asio::io_context* c : s.contexts) s.io_threads.emplace_back([c] { c->run(); });
  s.stopped.Wait();
  return Fail(ErrServerClosed);
}

Status Server::Shutdown(Duration timeout) {
  Impl& s = *impl_;
  int64_t deadline = MonotonicNanos() + timeout.count();
  if (!s.shutting_down.exchange(true)) {
    s.StopAccepting();
    s.stopped.Fire();
  }
  for (auto& c : s.Snapshot()) c->BeginShutdown();
  std::unique_lock lock(s.mu);
  bool ok = s.cv.wait_for(lock, std::chrono::nanoseconds(std::max<int64_t>(0, deadline - MonotonicNanos())),
                          [&] { return s.conns.empty(); });
  if (!ok) return Fail(ErrDeadlineExceeded);
  return Ok();
}

void Server::Close() { impl_->Close(); }

size_t Server::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

}  // namespace velnor::core::http
