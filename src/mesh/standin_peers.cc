/*
 * Runs the far ends of mesh connections inside a test process: a node, a relay and a plain TCP
 * echo service. An acceptor thread hands each connection to a thread of its own, and for QUIC each
 * stream gets a further thread that reads a request, answers it, and then echoes bytes or splices
 * them to a TCP socket through the Pipe interface. Each peer keeps its state in a heap-allocated
 * Impl that its threads use by reference, so the destructors stop the acceptors first, then end
 * connections and sockets to wake blocked threads, and join them last.
 */
#include "mesh/standin_peers.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "base/hostport.h"
#include "base/json.h"
#include "core/crypto.h"
#include "mesh/hybrid.h"
#include "mesh/hybrid_quic.h"
#include "mesh/wire.h"

namespace velnor::mesh::standin {

namespace {

// A byte pipe: a QUIC stream or a TCP socket.
class Pipe {
 public:
  virtual ~Pipe() = default;
  // Returns 0 at the end of the input; Pump and Echo rely on this to tell an end from a failure.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Status Write(std::string_view data) = 0;
  virtual void CloseWrite() = 0;
  virtual void Abort() = 0;  // ends both directions
};

class QuicPipe : public Pipe {
 public:
  explicit QuicPipe(std::unique_ptr<quic::Stream> s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override { return s_->Read(buf, n); }
  Status Write(std::string_view data) override { return s_->Write(data); }
  void CloseWrite() override { s_->Close().IgnoreError("test peer"); }
  void Abort() override {
    s_->CloseRead();
    s_->Close().IgnoreError("test peer");
  }

 private:
  std::unique_ptr<quic::Stream> s_;
};

// The TCP sockets a peer has open, ended together when it goes.
class Sockets {
 public:
  void Add(int fd) {
    MutexLock l(mu_);
    fds_.push_back(fd);
  }
  void Remove(int fd) {
    MutexLock l(mu_);
    // Waits for a running ShutdownAll, so a descriptor is not closed and its number reused while
    // that loop still holds it.
    std::erase(fds_, fd);
  }
  void ShutdownAll() {
    MutexLock l(mu_);
    // Shuts down without closing: a blocked recv returns, and the TcpPipe that owns the descriptor
    // still closes it.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  Mutex mu_;
  std::vector<int> fds_;
};

// Owns fd from construction on and keeps it listed in sockets, which must outlive the pipe.
class TcpPipe : public Pipe {
 public:
  TcpPipe(int fd, Sockets& sockets) : fd_(fd), sockets_(sockets) { sockets_.Add(fd); }
  ~TcpPipe() override {
    sockets_.Remove(fd_);
    ::close(fd_);
  }
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return Fail(Errorf("recv: {}", std::strerror(errno)));
    }
  }
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
      // end the whole process. send may take only part of the data, so the loop goes on with the
      // rest.
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("send: {}", std::strerror(errno)));
      }
      data.remove_prefix(static_cast<size_t>(r));
    }
    return Ok();
  }
  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }
  void Abort() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  Sockets& sockets_;
};

Result<int> DialTcp(const std::string& addr) {
  VELNOR_ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(addr));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rv = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res); rv != 0) {
    // getaddrinfo reports through its return value, which gai_strerror explains, not strerror.
    return Fail(Errorf("lookup {}: {}", addr, gai_strerror(rv)));
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rv = fd < 0 ? -1 : ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (rv != 0) {
    if (fd >= 0) ::close(fd);
    return Fail(Errorf("dial tcp {}: {}", addr, std::strerror(errno)));
  }
  return fd;
}

// Takes a numeric IPv4 address and returns the listening socket, which the caller owns, with the
// address really bound.
Result<std::pair<int, std::string>> ListenTcp(const std::string& addr) {
  VELNOR_ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(addr));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(hp.port.c_str())));
  if (::inet_pton(AF_INET, hp.host.c_str(), &a.sin_addr) != 1) return Fail(Errorf("listen tcp {}: bad address", addr));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 64) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(Errorf("listen tcp {}: {}", addr, std::strerror(err)));
  }
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char host[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof(host));
  return std::make_pair(fd, fmt::format("{}:{}", host, ntohs(a.sin_port)));
}

// Copies a to b until a ends, then ends b's sending direction.
void Pump(Pipe& from, Pipe& to) {
  char buf[16384];
  for (;;) {
    auto n = from.Read(buf, sizeof(buf));
    if (!n) {
      // A failed read aborts the other side, so that its peer does not take cut-off data for a
      // normal end.
      to.Abort();
      return;
    }
    if (*n == 0) break;
    if (!to.Write(std::string_view(buf, *n))) {
      // Nothing more can be delivered, so the source is ended too, which stops its sender and the
      // pump of the other direction.
      from.Abort();
      return;
    }
  }
  to.CloseWrite();
}

// Copies both ways at once and returns when both directions have ended, so callers may pass pipes
// that live on their stack.
void Splice(Pipe& a, Pipe& b) {
  std::thread back([&] { Pump(b, a); });
  Pump(a, b);
  back.join();
}

void Echo(Pipe& p) {
  char buf[16384];
  for (;;) {
    auto n = p.Read(buf, sizeof(buf));
    if (!n || *n == 0) break;
    if (!p.Write(std::string_view(buf, *n))) return;
  }
  p.CloseWrite();
}

// Threads of a peer, joined when it goes.
class Threads {
 public:
  void Add(std::function<void()> fn) {
    MutexLock l(mu_);
    threads_.emplace_back(std::move(fn));
  }
  // Takes the list under the lock but joins outside it, so a running thread can still call Add. It
  // repeats until a pass finds the list empty, which catches threads added during the joins.
  void JoinAll() {
    std::vector<std::thread> ts;
    for (;;) {
      {
        MutexLock l(mu_);
        ts = std::move(threads_);
        threads_.clear();
      }
      if (ts.empty()) return;
      for (auto& t : ts) t.join();
    }
  }

 private:
  Mutex mu_;
  // Finished threads stay here until JoinAll. Destroying the list with unjoined threads would
  // terminate the process, so the owner calls JoinAll first.
  std::vector<std::thread> threads_;
};

// A journal with its lock and a condition variable that wakes waiters when a close is recorded.
struct JournalBox {
  mutable Mutex mu;
  CondVar cv;
  Journal j;
  void Close(const std::shared_ptr<quic::Connection>& c) {
    auto info = c->CloseReason();
    // Closes that this side made, or a connection without a close reason, leave no entry.
    if (!info || !info->by_peer) return;
    MutexLock l(mu);
    j.closes.push_back(info->reason);
    cv.SignalAll();
  }
  bool WaitForCloses(size_t n, Duration timeout) const {
    // A fixed end time keeps wakeups that bring too few closes from extending the wait.
    int64_t until = MonotonicNanos() + timeout.count();
    MutexLock l(mu);
    while (j.closes.size() < n) {
      if (MonotonicNanos() >= until) return false;
      // Waiting changes the condition variable, while this method is const for the peers' const
      // WaitForCloses.
      const_cast<CondVar&>(cv).WaitUntil(mu, until);
    }
    return true;
  }
};

}  // namespace

// ---- Node. -----------------------------------------------------------------------

struct Node::Impl {
  NodeOptions options;
  std::unique_ptr<quic::Listener> listener;
  CancelableContext ctx = WithCancel(Context());
  int relay_fd = -1;
  JournalBox box;
  Sockets sockets;
  // Guards status and silent, which tests may change while streams are being served.
  Mutex status_mu;
  std::optional<uint8_t> status;
  bool silent = false;
  Threads threads;
  std::thread acceptor, relay_acceptor;

  // One service stream: header, status, then the service.
  void ServePipe(Pipe& p) {
    char header[wire::kServiceHeaderSize];
    // A stream that ends before a full header is dropped and not counted.
    if (!wire::ReadFull([&p](char* b, size_t n) { return p.Read(b, n); }, header, sizeof(header))) return;
    {
      MutexLock l(box.mu);
      box.j.streams++;
    }
    bool mute;
    {
      MutexLock l(status_mu);
      mute = silent;
    }
    if (mute) {
      // Reads and discards until the peer ends the stream or it fails, so the stream stays open
      // without an answer.
      char b;
      while (auto n = p.Read(&b, 1)) {
        if (*n == 0) break;
      }
      return;
    }
    std::string_view digest(header + 1, 16);
    const std::string* target = nullptr;
    // With no services configured, any digest is accepted and target stays null, which leads to
    // the echo below.
    bool found = options.services.empty();
    for (const auto& [id, t] : options.services) {
      // The header carries the first 16 bytes of the SHA-256 of the service id, not the id, so
      // each configured id is hashed and compared.
      if (core::SHA256(id).substr(0, 16) == digest) {
        found = true;
        target = &t;
      }
    }
    // The version is checked before the service, so a wrong version with an unknown id answers
    // kStatusVersionMismatch.
    uint8_t answer = static_cast<uint8_t>(header[0]) != wire::kServiceHeaderVersion ? wire::kStatusVersionMismatch
                     : found                                                      ? wire::kStatusAccepted
                                                                                  : wire::kStatusUnauthorized;
    {
      MutexLock l(status_mu);
      // A set status replaces the computed one. Forcing kStatusAccepted for an unknown id leaves
      // target null, so that stream is echoed.
      if (status) answer = *status;
    }
    if (!p.Write(std::string(1, static_cast<char>(answer)))) return;
    if (answer != wire::kStatusAccepted) {
      p.CloseWrite();
      return;
    }
    if (target == nullptr || target->empty()) return Echo(p);
    auto fd = DialTcp(*target);
    // The accepted status is already sent, so a failed dial can be shown only by aborting the
    // stream.
    if (!fd) return p.Abort();
    TcpPipe service(*fd, sockets);
    Splice(p, service);
  }

  void Serve(std::shared_ptr<quic::Connection> c) {
    if (options.hybrid) {
      // The session is used just to learn whether the handshake worked. A failed one returns
      // before the journal counts the connection.
      auto session = hybrid::Handshake(Context(), hybrid::WrapConnection(c).get(), true);
      if (!session) {
        c->Close(0, "hybrid handshake failed");
        return;
      }
    }
    {
      MutexLock l(box.mu);
      box.j.connections++;
    }
    Threads streams;
    for (;;) {
      auto s = c->AcceptStream(Context());
      if (!s) break;
      // std::function needs a copyable callable, so the move-only stream is held through a
      // shared_ptr.
      streams.Add([this, st = std::make_shared<QuicPipe>(std::move(*s))] { ServePipe(*st); });
    }
    // Recorded before the streams are joined, so a splice that is still running does not delay
    // WaitForCloses.
    box.Close(c);
    streams.JoinAll();
  }
};

Result<std::unique_ptr<Node>> Node::Start(NodeOptions options) {
  std::unique_ptr<Node> n(new Node());
  // The threads keep a reference to Impl; on the heap its address stays the same when the caller
  // moves the returned pointer.
  n->impl_ = std::make_shared<Impl>();
  Impl& impl = *n->impl_;
  impl.options = std::move(options);
  // Copied out of options so that the setters change these under status_mu, while the threads read
  // options without a lock.
  impl.status = impl.options.status;
  impl.silent = impl.options.silent;
  VELNOR_ASSIGN_OR_RETURN(impl.listener, quic::Listener::Listen(impl.options.listen, impl.options.tls,
                                                                impl.options.quic));
  n->addr_ = impl.listener->Addr();
  if (!impl.options.relay_listen.empty()) {
    VELNOR_ASSIGN_OR_RETURN(auto l, ListenTcp(impl.options.relay_listen));
    impl.relay_fd = l.first;
    n->relay_addr_ = l.second;
    impl.relay_acceptor = std::thread([&impl] {
      for (;;) {
        int fd = ::accept4(impl.relay_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          // An interrupted call or a client that gave up early does not end the loop. Other errors
          // do, including the one caused by the shutdown in the destructor.
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        impl.threads.Add([&impl, pipe = std::make_shared<TcpPipe>(fd, impl.sockets)] { impl.ServePipe(*pipe); });
      }
    });
  }
  impl.acceptor = std::thread([&impl] {
    for (;;) {
      auto c = impl.listener->Accept(impl.ctx.ctx);
      // Cancelling ctx in the destructor makes Accept fail, which ends this thread.
      if (!c) return;
      impl.threads.Add([&impl, conn = *c] { impl.Serve(conn); });
    }
  });
  return n;
}

// A Start that failed leaves its threads unstarted: only started ones are
// joined (joining another throws, and from a destructor that aborts).
Node::~Node() {
  Impl& impl = *impl_;
  // Both acceptors are joined before anything else is torn down, so no new connection thread can
  // be added after that.
  impl.ctx.cancel();
  if (impl.acceptor.joinable()) impl.acceptor.join();
  // shutdown wakes the blocked accept4; the descriptor is closed after the join, so the acceptor
  // cannot use a reused number.
  if (impl.relay_fd >= 0) {
    ::shutdown(impl.relay_fd, SHUT_RDWR);
    if (impl.relay_acceptor.joinable()) impl.relay_acceptor.join();
    ::close(impl.relay_fd);
  }
  impl.listener.reset();  // ends every connection
  impl.sockets.ShutdownAll();
  impl.threads.JoinAll();
}

Journal Node::journal() const {
  MutexLock l(impl_->box.mu);
  // Returns a copy made under the lock, which later events do not change.
  return impl_->box.j;
}

bool Node::WaitForCloses(size_t n, Duration timeout) const { return impl_->box.WaitForCloses(n, timeout); }

// An empty value brings back the computed answer. Streams that have already picked their answer
// keep it.
void Node::SetStatus(std::optional<uint8_t> status) {
  MutexLock l(impl_->status_mu);
  impl_->status = status;
}

void Node::SetSilent(bool silent) {
  MutexLock l(impl_->status_mu);
  impl_->silent = silent;
}

// ---- Relay. ------------------------------------------------------------------------

struct Relay::Impl {
  RelayOptions options;
  std::unique_ptr<quic::Listener> listener;
  CancelableContext ctx = WithCancel(Context());
  JournalBox box;
  Sockets sockets;
  // Guards reply alone; the journal has its own lock in box.
  Mutex reply_mu;
  std::optional<std::string> reply;
  Threads threads;
  std::thread acceptor;

  void Forward(Pipe& p, int nth) {
    std::string line;
    char c;
    // Reads single bytes so that nothing after the newline is consumed: those bytes belong to the
    // splice. The bound keeps a line without a newline from growing past 4096 bytes.
    while (line.size() < 4096) {
      auto n = p.Read(&c, 1);
      if (!n || *n == 0) return;
      if (c == '\n') break;
      line.push_back(c);
    }
    {
      MutexLock l(box.mu);
      box.j.streams++;
    }
    // nth counts a connection's streams from 1, so the first is answered without delay. The sleep
    // holds up this stream's thread alone.
    if (nth > 1 && options.later_reply_delay > Duration()) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(options.later_reply_delay.count()));
    }
    // Copied so that the lock is not held while writing to the stream.
    std::optional<std::string> scripted;
    {
      MutexLock l(reply_mu);
      scripted = reply;
    }
    if (scripted) {
      p.Write(*scripted).IgnoreError("test peer");
      p.CloseWrite();
      return;
    }
    std::string target;
    // Text that is not a JSON object, or has no string target_id, leaves target empty, and the
    // empty id is looked up like any other.
    if (auto v = json::Parse(line); v && v->is_object()) {
      if (auto* t = v->as_object().if_contains("target_id"); t && t->is_string()) target = t->get_string().c_str();
    }
    auto it = options.targets.find(target);
    if (it == options.targets.end()) {
      p.Write("target not found\n").IgnoreError("test peer");
      p.CloseWrite();
      return;
    }
    // Dials before answering, so that a failure can still be told as a text line.
    auto fd = DialTcp(it->second);
    if (!fd) {
      p.Write("target disconnected\n").IgnoreError("test peer");
      p.CloseWrite();
      return;
    }
    // Sent before the splice starts; otherwise bytes from the node could reach the client ahead of
    // the answer.
    if (!p.Write("ok\n")) return;
    TcpPipe node(*fd, sockets);
    Splice(p, node);
  }

  void Serve(std::shared_ptr<quic::Connection> c) {
    {
      MutexLock l(box.mu);
      box.j.connections++;
    }
    Threads streams;
    int nth = 0;
    for (;;) {
      auto s = c->AcceptStream(Context());
      if (!s) break;
      ++nth;
      // nth is captured by value because the loop goes on counting while this thread runs.
      streams.Add([this, nth, st = std::make_shared<QuicPipe>(std::move(*s))] { Forward(*st, nth); });
    }
    box.Close(c);
    streams.JoinAll();
  }
};

Result<std::unique_ptr<Relay>> Relay::Start(RelayOptions options) {
  std::unique_ptr<Relay> r(new Relay());
  r->impl_ = std::make_shared<Impl>();
  Impl& impl = *r->impl_;
  impl.options = std::move(options);
  // The live copy that SetReply changes; options stays as it was given.
  impl.reply = impl.options.reply;
  VELNOR_ASSIGN_OR_RETURN(impl.listener, quic::Listener::Listen(impl.options.listen, impl.options.tls,
                                                                impl.options.quic));
  r->addr_ = impl.listener->Addr();
  impl.acceptor = std::thread([&impl] {
    for (;;) {
      auto c = impl.listener->Accept(impl.ctx.ctx);
      if (!c) return;
      impl.threads.Add([&impl, conn = *c] { impl.Serve(conn); });
    }
  });
  return r;
}

// Follows the order of ~Node: stop accepting, end connections, wake the sockets, then join. The
// joinable check covers a Start that failed before the acceptor began.
Relay::~Relay() {
  impl_->ctx.cancel();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  impl_->listener.reset();
  impl_->sockets.ShutdownAll();
  impl_->threads.JoinAll();
}

Journal Relay::journal() const {
  MutexLock l(impl_->box.mu);
  return impl_->box.j;
}

bool Relay::WaitForCloses(size_t n, Duration timeout) const { return impl_->box.WaitForCloses(n, timeout); }

// Affects streams that have not yet copied the reply; an empty value returns to real forwarding.
void Relay::SetReply(std::optional<std::string> reply) {
  MutexLock l(impl_->reply_mu);
  impl_->reply = std::move(reply);
}

// ---- TCP echo. ----------------------------------------------------------------------

struct TcpEcho::Impl {
  // Stays -1 until listening succeeds, which the destructor uses to tell whether the acceptor was
  // started.
  int fd = -1;
  Sockets sockets;
  Threads threads;
  std::thread acceptor;
};

Result<std::unique_ptr<TcpEcho>> TcpEcho::Start(std::string listen) {
  std::unique_ptr<TcpEcho> e(new TcpEcho());
  e->impl_ = std::make_shared<Impl>();
  Impl& impl = *e->impl_;
  VELNOR_ASSIGN_OR_RETURN(auto l, ListenTcp(listen));
  impl.fd = l.first;
  e->addr_ = l.second;
  impl.acceptor = std::thread([&impl] {
    for (;;) {
      int fd = ::accept4(impl.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // The pipe takes over the accepted descriptor and closes it when the last reference goes.
      impl.threads.Add([pipe = std::make_shared<TcpPipe>(fd, impl.sockets)] { Echo(*pipe); });
    }
  });
  return e;
}

TcpEcho::~TcpEcho() {
  if (impl_->fd < 0) return;  // Start failed before anything ran
  ::shutdown(impl_->fd, SHUT_RDWR);
  // Needs no joinable check: once fd is set, Start goes straight on to create this thread.
  impl_->acceptor.join();
  ::close(impl_->fd);
  impl_->sockets.ShutdownAll();
  impl_->threads.JoinAll();
}

}  // namespace velnor::mesh::standin
