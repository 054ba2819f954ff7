// Connections: the only translation unit that sees Asio.
//
// Each connection is one coroutine on one I/O thread. Handlers run on the
// worker pool; the coroutine waits for them on a timer used as an event, so
// no I/O thread blocks. While a handler runs, one read stays pending on the
// socket: an error there means the client went away, which cancels the
// request's context (and ends a stream); the end of its input (a
// half-close) cancels the context too, but the answer is still written.
// Bytes that arrive instead are kept as the start of the next request.
#include "core/http_server.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <charconv>
#include <memory>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/hostport.h"
#include "core/http2_session.h"
#include "core/http_response.h"
#include "core/http_wire.h"

namespace velnor::core::http {

const ::velnor::Error ErrServerClosed("http: Server closed");

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using asio::awaitable;
using Executor = asio::any_io_executor;
using SslStream = asio::ssl::stream<tcp::socket>;
using internal::ConnBase;
using internal::EndReason;
using internal::Exchange;
using internal::ServerCore;
using internal::ServerWriter;
using internal::StreamImpl;
using wire::BodyAllowed;
using wire::Framing;

constexpr auto kAwait = asio::use_awaitable;
// Connections one wake-up of the accept loop takes at most.
constexpr int kAcceptBatch = 128;

std::chrono::nanoseconds Chrono(Duration d) { return std::chrono::nanoseconds(d.count()); }

tcp::socket& Sock(tcp::socket& s) { return s; }
tcp::socket& Sock(SslStream& s) { return s.next_layer(); }

// Logs what ended a connection's coroutine or the accept loop; the server
// has no logger of its own, so this goes to standard error.
void LogEscaped(const char* where, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "http: %s ended by an error: %s\n", where, x.what());
  } catch (...) {
    std::fprintf(stderr, "http: %s ended by an error\n", where);
  }
}

}  // namespace

class Server::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(Handler h, ServerOptions o, SSL_CTX* tls)
      : core(std::make_shared<ServerCore>(std::move(h), std::move(o))), acceptor(ioc) {
    contexts.push_back(&ioc);
    if (tls != nullptr) {
      SSL_CTX_up_ref(tls);
      ssl.emplace(tls);
    }
  }

  // Adds c; the count before it is returned.
  size_t Register(ConnBase* c, std::weak_ptr<ConnBase> w) {
    std::lock_guard lock(mu);
    size_t before = conns.size();
    conns.emplace(c, std::move(w));
    return before;
  }
  void Unregister(ConnBase* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    if (conns.empty()) cv.notify_all();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return conns.size();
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
  // Serves a socket just accepted.
  void Take(tcp::socket sock);
  template <class Stream>
  void StartConn(Stream stream);
  void StopAccepting();
  void Close();

  std::shared_ptr<ServerCore> core;
  // One context per I/O thread: a connection lives on one of them, so its
  // handlers never hop between threads and need no strand.
  asio::io_context ioc{1};  // accepts, and serves connections like the others
  std::vector<std::unique_ptr<asio::io_context>> extra;
  std::vector<asio::io_context*> contexts;
  size_t next_context = 0;
  std::optional<asio::ssl::context> ssl;
  tcp::acceptor acceptor;
  tcp protocol = tcp::v4();  // the listener's, set by Listen
  std::string addr;
  std::vector<std::thread> io_threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;

  std::mutex mu;
  std::condition_variable cv;
  std::map<ConnBase*, std::weak_ptr<ConnBase>> conns;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};
  // Orders Serve's start of the I/O threads against StopAccepting, which
  // may run on another thread at the same moment.
  std::mutex serve_mu;
  bool io_stopped = false;  // under mu
  StopSignal stopped;       // Shutdown or Close began
};

namespace {

template <class Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  // shed: the server is past its connection limit; the first request is
  // answered 503 and the connection closes.
  Conn(std::shared_ptr<Server::Impl> srv, Stream stream, bool shed)
      : srv_(std::move(srv)),
        core_(srv_->core),
        stream_(std::move(stream)),
        ex_(Sock(stream_).get_executor()),
        read_timer_(ex_),
        write_timer_(ex_),
        event_(ex_),
        idle_timer_(ex_),
        shed_(shed) {
    fd_ = Sock(stream_).native_handle();
    error_code ec;
    // StartRead reads plain TCP after a wait, never blocking.
    if constexpr (std::is_same_v<Stream, tcp::socket>) stream_.non_blocking(true, ec);
    auto ep = Sock(stream_).remote_endpoint(ec);
    if (!ec) {
      remote_ = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                     : ep.address().to_string() + ":" + std::to_string(ep.port());
    }
  }
  ~Conn() override { srv_->Unregister(this); }

  static void Start(std::shared_ptr<Conn> self) {
    auto ex = self->ex_;
    asio::co_spawn(ex, Run(std::move(self)), [](std::exception_ptr e) { LogEscaped("connection", e); });
  }

  void BeginShutdown() override {
    asio::post(ex_, [self = this->shared_from_this()] {
      self->closing_ = true;
      self->must_close_.store(true);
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
      if (h2_id == 0 || self->h2_ == nullptr) {
        self->Die();
        return;
      }
      self->Signal();  // the session resets the stream
    });
  }
  void Wake() override {
    if (wake_posted_.exchange(true)) return;
    asio::post(ex_, [self = this->shared_from_this()] {
      self->wake_posted_.store(false);
      self->Signal();
    });
  }
  void HandlerDone(int32_t h2_id) override {
    srv_->Post(ex_, [self = this->shared_from_this(), h2_id] {
      if (h2_id != 0 && self->h2_) self->h2_->HandlerEvent(h2_id);
      self->Signal();
    });
  }
  bool CanSendNow() const override { return std::is_same_v<Stream, tcp::socket>; }
  size_t SendNow(std::string_view data, std::string_view more) override {
    std::lock_guard lock(fd_mu_);
    size_t off = 0, total = data.size() + more.size();
    while (fd_ >= 0 && off < total) {
      iovec iov[2];
      int n_iov = 0;
      if (off < data.size()) iov[n_iov++] = {const_cast<char*>(data.data() + off), data.size() - off};
      size_t in_more = off > data.size() ? off - data.size() : 0;
      if (in_more < more.size()) {
        iov[n_iov++] = {const_cast<char*>(more.data() + in_more), more.size() - in_more};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(n_iov);
      ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    return off;
  }
  bool MustClose() const override { return must_close_.load() || srv_->shutting_down.load(); }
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
      self->ArmWrite(self->core_->opts.write_timeout);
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
    must_close_.store(true);
    {
      // A worker may be sending on the descriptor this very moment.
      std::lock_guard lock(fd_mu_);
      fd_ = -1;
    }
    error_code ec;
    Sock(stream_).shutdown(tcp::socket::shutdown_both, ec);
    Sock(stream_).close(ec);
    read_timer_.cancel();
    write_timer_.cancel();
    idle_timer_.cancel();
  }
  // The socket failed or the client left.
  void Die() {
    // The stream is marked ended before its context fires, so that code
    // woken by the context sees a closed stream.
    if (stream_impl_) stream_impl_->End(EndReason::kClientGone);
    if (exchange_ && exchange_->done.load() && exchange_->stream) exchange_->stream->End(EndReason::kClientGone);
    if (exchange_) exchange_->ctx.cancel();
    if (h2_) h2_->EndAll();
    CloseSocket();
    Signal();
  }
  // The client has sent all it will. A request being served is cancelled
  // but still answered; a stream has nobody to tell it goes on, so it ends.
  void PeerDone() {
    eof_ = true;
    must_close_.store(true);
    if (h2_ || stream_impl_ || (exchange_ && exchange_->done.load() && exchange_->stream)) {
      Die();
      return;
    }
    if (exchange_) exchange_->ctx.cancel();
  }

  // A read deadline d from now. On expiry an HTTP/1 connection closes; an
  // HTTP/2 one looks for the streams that ran out of time.
  void ArmRead(Duration d) {
    read_timer_.expires_after(Chrono(d));
    bool h2 = h2_ != nullptr && h2_->streams() > 0;
    read_timer_.async_wait([self = this->shared_from_this(), h2](error_code ec) {
      if (ec) return;
      if (h2) {
        self->h2_deadline_ = true;
        self->Signal();
      } else {
        self->Die();
      }
    });
  }
  // The idle timeout while a request is served: a running handler keeps
  // the connection; once it is done, the time since counts.
  void ArmBusy(const std::shared_ptr<Exchange>& ex, Duration d = Duration()) {
    Duration idle = core_->opts.idle_timeout;
    read_timer_.expires_after(Chrono(d.count() > 0 ? d : idle));
    read_timer_.async_wait([self = this->shared_from_this(), weak = std::weak_ptr<Exchange>(ex), idle](error_code ec) {
      auto ex = weak.lock();
      if (ec || !ex || self->exchange_ != ex) return;
      if (!ex->done.load()) return self->ArmBusy(ex);
      int64_t left = idle.count() - (MonotonicNanos() - ex->done_ns);
      if (left > 0) return self->ArmBusy(ex, Duration::Nanoseconds(left));
      self->Die();
    });
  }
  // The idle timeout between HTTP/1 requests. The timer is not set again
  // for every request: once armed it runs on, and when it fires it looks at
  // how long the connection has really been waiting.
  void WaitIdle() {
    idle_since_ns_ = MonotonicNanos();
    idle_waiting_ = true;
    if (!idle_armed_) ArmIdle(core_->opts.idle_timeout);
  }
  void ArmIdle(Duration d) {
    idle_armed_ = true;
    idle_timer_.expires_after(Chrono(d));
    idle_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      self->idle_armed_ = false;
      if (ec || self->dead_ || !self->idle_waiting_) return;  // busy: the next wait arms it again
      int64_t left = self->core_->opts.idle_timeout.count() - (MonotonicNanos() - self->idle_since_ns_);
      if (left > 0) return self->ArmIdle(Duration::Nanoseconds(left));
      self->Die();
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
  // next call.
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

  size_t Unread() const { return in_.size() - in_off_; }
  std::string_view UnreadView() const { return std::string_view(in_).substr(in_off_); }
  void Consume(size_t n) {
    in_off_ += n;
    if (in_off_ == in_.size()) {
      in_.clear();
      in_off_ = 0;
    } else if (in_off_ > (64u << 10)) {
      in_.erase(0, in_off_);
      in_off_ = 0;
    }
  }

  // Keeps one read pending: it completes with more bytes, with the end of
  // the client's input, or with the error that says the client is gone.
  void StartRead() {
    if (read_pending_ || dead_ || eof_) return;
    read_pending_ = true;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      // Plain TCP waits for bytes without a buffer of its own and reads
      // them into the I/O thread's: thousands of open streams, each with a
      // read pending all the time, then hold no read buffers.
      stream_.async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](error_code ec) {
        self->read_pending_ = false;
        if (ec) {
          self->Die();
          self->Signal();
          return;
        }
        thread_local std::array<char, 16384> buf;
        error_code rec;
        size_t n = self->stream_.read_some(asio::buffer(buf), rec);
        if (rec == asio::error::would_block || rec == asio::error::try_again) return self->StartRead();
        self->Received(buf.data(), n, rec);
      });
    } else {
      if (!rbuf_) rbuf_ = std::make_unique<std::array<char, 4096>>();
      stream_.async_read_some(asio::buffer(*rbuf_), [self = this->shared_from_this()](error_code ec, size_t n) {
        self->read_pending_ = false;
        self->Received(self->rbuf_->data(), n, ec);
      });
    }
  }
  void Received(const char* data, size_t n, error_code ec) {
    if (n > 0) in_.append(data, n);
    if (ec == asio::error::eof) {
      PeerDone();
    } else if (ec) {
      Die();
    }
    Signal();
  }
  // Reads more; false when nothing more will come.
  awaitable<bool> ReadMore() {
    size_t before = Unread();
    StartRead();
    while (read_pending_ && !dead_) co_await WaitEvent();
    co_return Unread() > before;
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

  // Write for pieces the caller keeps alive until it returns.
  awaitable<error_code> WriteBuffers(const std::vector<asio::const_buffer>& bufs, Duration timeout) {
    if (dead_) co_return asio::error::not_connected;
    ArmWrite(timeout);
    error_code ec;
    co_await asio::async_write(stream_, bufs, asio::redirect_error(kAwait, ec));
    write_timer_.cancel();
    if (ec) Die();
    co_return ec;
  }

  // "<size in hex>\r\n" at the start of line; its length. Once a frame,
  // where snprintf showed in the profile.
  static size_t ChunkLine(size_t size, std::array<char, 24>& line) {
    char* end = std::to_chars(line.data(), line.data() + line.size() - 2, size, 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    return static_cast<size_t>(end - line.data());
  }

  // A stream's write. On plain TCP what the socket takes goes out at once,
  // in one sendmsg: asio's gathered write passes 16 pieces a call, and a
  // paced write of many frames (three pieces each) then went out as many
  // packets, each a trip through the reader's side of the stack and a wake
  // of the reader. What the socket does not take goes as before.
  awaitable<error_code> WriteStreamPieces(std::vector<asio::const_buffer>& bufs, Duration timeout) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (dead_) co_return asio::error::not_connected;
      size_t first = 0, sent = 0;
      std::array<iovec, 256> iov;
      while (first < bufs.size()) {
        size_t n = 0;
        for (size_t i = first; i < bufs.size() && n < iov.size(); i++, n++) {
          iov[n] = {const_cast<void*>(bufs[i].data()), bufs[i].size()};
        }
        iov[0].iov_base = static_cast<char*>(iov[0].iov_base) + sent;
        iov[0].iov_len -= sent;
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = n;
        ssize_t got = ::sendmsg(Sock(stream_).native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // full, or failed: the write below finds out which
        for (size_t left = static_cast<size_t>(got) + sent; first < bufs.size();) {
          if (left < bufs[first].size()) {
            sent = left;
            break;
          }
          left -= bufs[first].size();
          first++;
          sent = 0;
        }
      }
      if (first == bufs.size()) co_return error_code();
      bufs.erase(bufs.begin(), bufs.begin() + static_cast<std::ptrdiff_t>(first));
      bufs.front() += sent;
    }
    co_return co_await WriteBuffers(bufs, timeout);
  }

  awaitable<bool> Handshake() {
    if constexpr (std::is_same_v<Stream, SslStream>) {
      ArmRead(core_->opts.read_header_timeout);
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

  // Nothing escapes the connection: whatever is thrown is logged once and
  // the connection closes.
  static awaitable<void> Run(std::shared_ptr<Conn> self) {
    std::exception_ptr failed;
    try {
      co_await self->Loop();
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      LogEscaped("connection", failed);
      self->Die();
    }
  }

  awaitable<void> Loop() {
    if (!co_await Handshake()) co_return;
    if (tls_ && tls_->negotiated_protocol == "h2") {
      co_await ServeH2();
      CloseSocket();
      co_return;
    }
    co_await ServeH1();
    // Half-close so the client reads everything before the socket goes.
    if (!dead_) {
      error_code ec;
      Sock(stream_).shutdown(tcp::socket::shutdown_send, ec);
    }
    CloseSocket();
    if (exchange_) exchange_->ctx.cancel();
    exchange_.reset();
  }

  // ---------------------------------------------------------------- HTTP/1

  awaitable<void> ServeH1() {
    const ServerOptions& o = core_->opts;
    bool first = true;
    for (;;) {
      // Wait for the first byte of the next request.
      state_ = first ? State::kNew : State::kIdle;
      if (closing_) break;
      if (Unread() == 0) {
        if (first) {
          ArmRead(o.read_header_timeout);
        } else {
          WaitIdle();
        }
        bool got = co_await ReadMore();
        if (first) read_timer_.cancel();
        idle_waiting_ = false;
        if (!got || dead_) break;
      }
      first = false;
      state_ = State::kActive;
      int64_t start = MonotonicNanos();

      wire::RequestParser parser(o.max_header_bytes, o.max_body_bytes);
      internal::BudgetHold hold(nullptr, core_->body_budget);
      // The header deadline is armed only when more must be read: a request
      // that came whole costs no timer.
      bool armed = false;
      bool in_body = false;
      int fail = 0;
      for (;;) {
        Consume(parser.Feed(UnreadView()));
        if (parser.state() == wire::RequestParser::State::kError) {
          fail = parser.error_status();
          break;
        }
        if (parser.state() != wire::RequestParser::State::kHeader &&
            !hold.GrowTo(static_cast<int64_t>(parser.body_bytes()))) {
          fail = 503;  // the server holds all the bodies it may
          break;
        }
        if (parser.state() == wire::RequestParser::State::kDone) break;
        if (parser.state() == wire::RequestParser::State::kBody && !in_body) {
          in_body = true;
          if (parser.expects_continue() && !parser.http10()) {
            if (co_await Write("HTTP/1.1 100 Continue\r\n\r\n", o.write_timeout)) break;
          }
          ArmRead(o.read_timeout - Duration::Nanoseconds(MonotonicNanos() - start));
          armed = true;
        }
        if (!armed) {
          ArmRead(o.read_header_timeout - Duration::Nanoseconds(MonotonicNanos() - start));
          armed = true;
        }
        if (!co_await ReadMore()) break;
      }
      if (armed) read_timer_.cancel();
      if (fail != 0) {
        hold.Release();
        if (!dead_) co_await Reply(fail, true);
        break;
      }
      if (dead_ || parser.state() != wire::RequestParser::State::kDone) break;

      auto ex = MakeExchange(parser);
      if (!ex) {
        co_await Reply(400, true);
        break;
      }
      if (shed_) {
        co_await Reply(503, true);
        break;
      }
      ex->body_hold = std::move(hold);
      bool keep_alive = parser.keep_alive();
      ex->keep_alive = keep_alive;

      // Run the handler on a worker; keep watching the socket meanwhile.
      // A worker that sent the whole answer itself wakes this coroutine
      // only when it must close or was asked to: otherwise the next
      // request's bytes do.
      auto writer = std::make_shared<ServerWriter>(ex, this);
      bool ran_inline = o.run_inline && o.run_inline(ex->req);
      bool queued = true;
      if (ran_inline) {
        ex->req.on_io_thread = true;
        internal::RunHandler(*ex, *writer);
        internal::SendFromWorker(*ex, *writer, *this);
        ex->done_ns = MonotonicNanos();
        ex->done.store(true);
      } else {
        queued = core_->pool.TrySubmit([ex, writer] {
          internal::RunHandler(*ex, *writer);
          auto conn = ex->conn.lock();
          bool wake = true;
          if (conn && internal::SendFromWorker(*ex, *writer, *conn)) {
            wake = ex->close_after || ex->sent < ex->out.size() + ex->body.size();
          }
          ex->done_ns = MonotonicNanos();
          ex->done.store(true);
          int before = ex->phase.fetch_or(Exchange::kDone, std::memory_order_acq_rel);
          if (conn && (wake || (before & Exchange::kConnWaiting))) conn->HandlerDone(0);
        });
      }
      if (!queued) {
        // Shed instead of queueing without bound, the body let go first.
        writer.reset();
        ex.reset();
        bool close = closing_ || !keep_alive || eof_;
        if (co_await Reply(503, close) || close) break;
        continue;
      }
      exchange_ = ex;
      if (!ran_inline) {
        if (Unread() == 0) StartRead();
        ArmBusy(ex);
        // Without a pending read (pipelined bytes wait, or the input ended)
        // nothing but the worker can wake us, so it is asked to at once.
        bool asked = !read_pending_;
        if (asked) ex->phase.fetch_or(Exchange::kConnWaiting, std::memory_order_acq_rel);
        while (!ex->done.load() && !forced_) {
          co_await WaitEvent();
          if (forced_ || ex->done.load() || asked) continue;
          // Woken by something else: from now on the worker wakes us.
          asked = true;
          ex->phase.fetch_or(Exchange::kConnWaiting, std::memory_order_acq_rel);
        }
        read_timer_.cancel();
        if (forced_) break;
      }

      // The server's flag is set before its connections are told, so an
      // answer finished meanwhile already says the connection closes.
      if (srv_->shutting_down.load()) closing_ = true;
      bool close = closing_ || !keep_alive || writer->AsksClose() || dead_ || eof_;
      if (ex->aborted || dead_) {
        if (ex->stream) ex->stream->End(EndReason::kClientGone);
        ex->ctx.cancel();
        CloseSocket();
        break;
      }
      if (writer->detached()) {
        stream_impl_ = ex->stream;
        bool ok = co_await ServeStream(*ex, close);
        stream_impl_.reset();
        ex->stream.reset();
        ex->ctx.cancel();
        exchange_.reset();
        if (!ok) break;
      } else if (ex->prebuilt) {
        error_code wec;
        if (ex->sent < ex->out.size() + ex->body.size()) {
          // The rest goes out from where the worker stopped, uncopied.
          std::vector<asio::const_buffer> rest;
          if (ex->sent < ex->out.size()) rest.push_back(asio::buffer(ex->out) + ex->sent);
          size_t in_body = ex->sent > ex->out.size() ? ex->sent - ex->out.size() : 0;
          if (in_body < ex->body.size()) rest.push_back(asio::buffer(ex->body) + in_body);
          wec = co_await WriteBuffers(rest, o.write_timeout);
        }
        if (ex->close_after) close = true;
        ex->ctx.cancel();
        exchange_.reset();
        if (wec) break;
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
  }

  // Drains a detached response until it ends. True when the connection
  // may serve another request.
  awaitable<bool> ServeStream(Exchange& ex, bool& close) {
    StreamImpl& s = *ex.stream;
    state_ = State::kStreaming;
    if (closing_) s.End(EndReason::kShutdown);
    if (eof_) {
      s.End(EndReason::kClientGone);
      co_return false;
    }
    for (;;) {
      if (Unread() == 0) StartRead();
      auto b = s.Take();
      bool ending = b.reason != EndReason::kNone;
      std::string out;
      if (!s.headers_sent() && (!b.data.empty() || b.close || ending)) {
        Header& h = s.header();
        int status = s.status();
        std::string_view first = b.data.empty() ? std::string_view() : std::string_view(*b.data.front());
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
        out = wire::BuildHead(status, h, f, b.bytes, close || ending, ex.keep_alive_10);
        s.set_headers_sent();
      }
      // The queued pieces go out as they are, between their chunk lines:
      // a piece shared by many streams is never copied per stream.
      static constexpr std::string_view kCRLF = "\r\n", kLastChunk = "0\r\n\r\n";
      const bool chunked = s.framing() == Framing::kChunked;
      std::vector<std::array<char, 24>> sizes;  // reserved: the buffers point into it
      std::vector<asio::const_buffer> bufs;
      sizes.reserve(chunked ? b.data.size() : 0);
      bufs.reserve(3 * b.data.size() + 2);
      if (!out.empty()) bufs.push_back(asio::buffer(out));
      for (auto& d : b.data) {
        if (d->empty() || ex.head || s.framing() == Framing::kNone) continue;
        if (chunked) {
          auto& line = sizes.emplace_back();
          bufs.push_back(asio::buffer(line.data(), ChunkLine(d->size(), line)));
          bufs.push_back(asio::buffer(*d));
          bufs.push_back(asio::buffer(kCRLF.data(), kCRLF.size()));
        } else {
          bufs.push_back(asio::buffer(*d));
        }
      }
      bool finish = b.close || ending;
      if (finish && chunked) bufs.push_back(asio::buffer(kLastChunk.data(), kLastChunk.size()));
      if (!bufs.empty()) {
        Duration t = b.timeout;
        if (ending) t = std::min(t.count() > 0 ? t : Duration::Seconds(1), Duration::Seconds(1));
        error_code ec = co_await WriteStreamPieces(bufs, t);
        s.Written(b.bytes);
        if (ec) {
          s.End(EndReason::kWriteFailed);
          co_return false;
        }
      } else if (b.bytes > 0) {
        s.Written(b.bytes);  // a HEAD stream's body is not sent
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

  std::shared_ptr<Exchange> MakeExchange(wire::RequestParser& parser) {
    auto ex = std::make_shared<Exchange>();
    Request& r = ex->req;
    if (!parser.Take(r)) return nullptr;
    r.remote_addr = remote_;
    r.tls = tls_;
    ex->ctx = WithCancel(Context::Background());
    r.ctx = ex->ctx.ctx;
    ex->head = r.method == "HEAD";
    ex->http10 = parser.http10();
    ex->keep_alive_10 = ex->http10 && parser.keep_alive();
    ex->conn = this->weak_from_this();
    ex->core = core_;
    return ex;
  }

  // The server's own short answers; 503 asks the client to come back.
  awaitable<error_code> Reply(int status, bool close) {
    Header h;
    if (status == 503) h.Set("Retry-After", "1");
    co_return co_await Write(wire::SimpleReply(status, std::move(h), close), core_->opts.write_timeout);
  }

  // ---------------------------------------------------------------- HTTP/2

  awaitable<void> ServeH2() {
    const ServerOptions& o = core_->opts;
    h2_ = std::make_unique<internal::H2Session>(core_, this->weak_from_this(), remote_, tls_);
    // Past the connection limit the client is told at once to go elsewhere.
    if (shed_) closing_ = true;
    state_ = State::kStreaming;
    for (;;) {
      if (Unread() > 0) {
        bool ok = h2_->Receive(UnreadView());
        Consume(Unread());
        if (!ok) break;
      }
      if (h2_deadline_) {
        h2_deadline_ = false;
        if (h2_->ExpireReads(MonotonicNanos())) break;
      }
      h2_->Process(closing_);
      std::string out = h2_->TakeOutput();
      if (!out.empty()) {
        if (co_await Write(std::move(out), o.write_timeout)) break;
        continue;  // sending may have opened flow-control windows
      }
      if (dead_ || eof_) break;
      if (!h2_->Alive()) break;
      if (h2_->goaway_sent() && h2_->streams() == 0) break;
      if (Unread() == 0) StartRead();
      if (h2_->streams() == 0) {
        state_ = State::kIdle;
        ArmRead(o.idle_timeout);
      } else if (int64_t d = h2_->ReadDeadline(); d != 0) {
        state_ = State::kStreaming;
        ArmRead(Duration::Nanoseconds(std::max<int64_t>(0, d - MonotonicNanos())));
      } else {
        // Every request has arrived: their handlers and streams set the pace.
        state_ = State::kStreaming;
        read_timer_.cancel();
      }
      co_await WaitEvent();
      state_ = State::kStreaming;
      if (dead_ && Unread() == 0) break;
    }
    read_timer_.cancel();
    h2_->EndAll();
    h2_.reset();
  }

  std::shared_ptr<Server::Impl> srv_;
  std::shared_ptr<ServerCore> core_;
  Stream stream_;
  std::mutex fd_mu_;
  int fd_;  // the socket's descriptor for SendNow, -1 once closed
  std::atomic<bool> must_close_{false};
  Executor ex_;
  std::string in_;  // bytes read and not yet parsed, from in_off_
  size_t in_off_ = 0;
  std::unique_ptr<std::array<char, 4096>> rbuf_;  // TLS only
  asio::steady_timer read_timer_, write_timer_, event_, idle_timer_;
  bool idle_armed_ = false;
  bool idle_waiting_ = false;
  int64_t idle_since_ns_ = 0;
  std::string remote_;
  std::optional<TLSState> tls_;
  State state_ = State::kNew;
  bool shed_;
  bool closing_ = false;
  bool forced_ = false;
  bool signalled_ = false;
  bool dead_ = false;
  bool eof_ = false;
  bool read_pending_ = false;
  bool h2_deadline_ = false;
  std::atomic<bool> wake_posted_{false};
  std::shared_ptr<Exchange> exchange_;
  std::shared_ptr<StreamImpl> stream_impl_;
  std::unique_ptr<internal::H2Session> h2_;
};

}  // namespace

template <class Stream>
void Server::Impl::StartConn(Stream stream) {
  int64_t max = core->opts.max_connections;
  size_t open = Count();
  // Far past the limit a connection is not even answered.
  if (max > 0 && static_cast<int64_t>(open) >= max + max / 8 + 16) {
    error_code ec;
    Sock(stream).close(ec);
    return;
  }
  bool shed = max > 0 && static_cast<int64_t>(open) >= max;
  auto c = std::make_shared<Conn<Stream>>(shared_from_this(), std::move(stream), shed);
  Register(c.get(), c);
  if (shutting_down.load()) {
    // Raced with shutdown; refuse politely by closing.
    return;
  }
  Conn<Stream>::Start(std::move(c));
}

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
    Take(std::move(sock));
    // One wake-up takes every connection already waiting, up to a bound:
    // taking one per turn of this I/O thread's queue kept new clients
    // behind all of its busy connections, up to a second under load.
    // (Asio's own accept would wait in poll after ECONNABORTED.)
    for (int i = 1; i < kAcceptBatch && acceptor.is_open(); ++i) {
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;  // none waits; any other error meets the next async accept
      tcp::socket next(*contexts[next_context++ % contexts.size()]);
      next.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      Take(std::move(next));
    }
  }
}

void Server::Impl::Take(tcp::socket sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  if (ssl) {
    StartConn(SslStream(std::move(sock), *ssl));
  } else {
    StartConn(std::move(sock));
  }
}

void Server::Impl::StopAccepting() {
  std::lock_guard serve_lock(serve_mu);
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
  impl_->core->pool.Stop();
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
  // The accept loop takes waiting connections without waiting itself.
  a.non_blocking(true, ec);
  if (ec) {
    a.close();
    return fail("listen", ec);
  }
  impl_->protocol = ep.protocol();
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
  std::unique_lock serve_lock(s.serve_mu);
  // A shutdown that came first has closed the acceptor already: that is
  // a closed server, not one that never listened.
  if (s.closed.load() || s.shutting_down.load()) return Fail(ErrServerClosed);
  if (!s.acceptor.is_open()) return Fail("http: Serve called before Listen");
  int n = s.core->opts.io_threads > 0 ? s.core->opts.io_threads
                                      : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  for (int i = 1; i < n; ++i) {
    s.extra.push_back(std::make_unique<asio::io_context>(1));
    s.contexts.push_back(s.extra.back().get());
  }
  for (asio::io_context* c : s.contexts) s.work.push_back(asio::make_work_guard(*c));
  asio::co_spawn(s.ioc, s.AcceptLoop(), [](std::exception_ptr e) { LogEscaped("accept loop", e); });
  for (asio::io_context* c : s.contexts) s.io_threads.emplace_back([c] { c->run(); });
  serve_lock.unlock();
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

size_t Server::ConnectionCount() const { return impl_->Count(); }

ServerStats Server::Stats() const {
  ServerStats st;
  st.connections = impl_->Count();
  st.workers = impl_->core->pool.threads();
  st.queued = impl_->core->pool.queued();
  st.body_bytes = impl_->core->body_budget->used();
  return st;
}

bool Server::WaitWorkersAtMost(int n, Duration timeout) const {
  return impl_->core->pool.WaitThreadsAtMost(n, timeout);
}

}  // namespace velnor::core::http
