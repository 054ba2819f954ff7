/*
 * Runs QUIC connections by passing UDP packets between a socket, ngtcp2 and per-stream buffers.
 * For stream data, application threads change state under the connection's mutex and schedule a
 * flush; the event loop thread reads packets, runs timers and writes the data out. ngtcp2 reports
 * back through Callbacks, which fill the buffers and wake blocked threads. A client goes through
 * InitClient, Start and WaitHandshake in that order; a server connection is set up by InitServer
 * and fed by OnPackets. EndLocked stores the first failure or close for later operations to
 * return.
 */
#include "mesh/quic_conn.h"

#include <gnutls/crypto.h>
#include <netinet/udp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/hostport.h"

namespace velnor::mesh::quic {

const Error ErrTimeout("i/o timeout");
const Error ErrStreamClosed("stream closed");

namespace internal {

namespace {

constexpr size_t kMaxPacket = 1452;  // UDP payload we send at most
constexpr size_t kMaxSegments = 40;  // datagrams in one segmented send (under 64 KiB)
constexpr size_t kRecvCompact = 64 * 1024;

int64_t Now() { return MonotonicNanos(); }

// A wall-clock deadline as a MonotonicNanos() instant; 0 for none, 1 for
// one already passed.
int64_t ToMono(Time t) {
  if (t.IsZero()) return 0;
  // The remaining time is measured once on the wall clock and then added to the monotonic clock,
  // so a later change of the system time does not move the deadline. A passed deadline becomes 1,
  // because 0 already means none.
  int64_t left = t.Sub(SystemClock().Now()).count();
  if (left <= 0) return 1;
  return Now() + left;
}

bool Passed(int64_t deadline) { return deadline != 0 && Now() >= deadline; }

// Waits on cv until signalled or deadline (0: none).
void WaitUntil(CondVar& cv, Mutex& mu, int64_t deadline) REQUIRES(mu) {
  if (deadline == 0) {
    cv.Wait(mu);
  } else {
    cv.WaitUntil(mu, deadline);
  }
}

// The secret behind stateless reset tokens, one per process.
const uint8_t* ResetSecret() {
  static uint8_t secret[32];
  // A function-local static initialises once even when several threads arrive together, so all
  // tokens of the process derive from the same bytes.
  static bool init = [] {
    gnutls_rnd(GNUTLS_RND_RANDOM, secret, sizeof(secret));
    return true;
  }();
  (void)init;
  return secret;
}

std::string SelectedAlpn(gnutls_session_t s) {
  gnutls_datum_t d{};
  if (gnutls_alpn_get_selected_protocol(s, &d) != 0) return "";
  return std::string(reinterpret_cast<char*>(d.data), d.size);
}

ngtcp2_cid RandomCid(size_t n) {
  ngtcp2_cid cid;
  cid.datalen = n;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, n);
  return cid;
}

}  // namespace

// ---- Addresses. -------------------------------------------------------------

std::string SocketAddress::String() const {
  char host[INET6_ADDRSTRLEN] = "";
  if (storage.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "";
}

bool SocketAddress::operator==(const SocketAddress& o) const {
  return len == o.len && std::memcmp(&storage, &o.storage, len) == 0;
}

// Uses only the first result of the lookup. An empty host is passed as a null node, which without
// AI_PASSIVE yields the loopback address. The call blocks until the resolver answers, so keep it
// off the loop thread.
Result<SocketAddress> ResolveUDP(std::string_view addr) {
  VELNOR_ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(addr));
  if (hp.port.empty()) return Fail(Errorf("address {}: missing port in address", addr));
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rv = ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (rv != 0) {
    if (rv == EAI_SERVICE) return Fail(Errorf("address {}: unknown port", addr));
    return Fail(Errorf("lookup {}: {}", hp.host, gai_strerror(rv)));
  }
  SocketAddress out;
  std::memcpy(&out.storage, res->ai_addr, res->ai_addrlen);
  out.len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return out;
}

// Best effort: only an interrupted call is repeated, since QUIC's loss recovery resends what did
// not leave. A negative fd, as after DetachFromListener, sends nothing.
void SendPacket(int fd, bool connected, const SocketAddress& to, const uint8_t* data, size_t n) {
  if (fd < 0) return;
  for (;;) {
    ssize_t r = connected ? ::send(fd, data, n, 0) : ::sendto(fd, data, n, 0, to.get(), to.len);
    if (r >= 0 || errno != EINTR) return;
  }
}

namespace {
// Cleared when the kernel refuses segmentation offload once.
std::atomic<bool> gso_usable{true};
}  // namespace

// Sends n bytes as datagrams of seg bytes, of which only the last may be shorter: n = 3000 and seg
// = 1452 give 1452, 1452 and 96. One sendmsg with UDP_SEGMENT lets the kernel cut them; a single
// datagram, or a kernel that refused once, takes the loop at the end.
void SendSegments(int fd, bool connected, const SocketAddress& to, const uint8_t* data, size_t n, size_t seg) {
  if (fd < 0 || n == 0) return;
  if (n > seg && gso_usable.load(std::memory_order_relaxed)) {
    iovec iov{const_cast<uint8_t*>(data), n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    if (!connected) {
      msg.msg_name = const_cast<sockaddr*>(to.get());
      msg.msg_namelen = to.len;
    }
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t size = static_cast<uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &size, sizeof(size));
    for (;;) {
      ssize_t r = ::sendmsg(fd, &msg, 0);
      if (r >= 0) return;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return;  // QUIC retransmits
      break;
    }
    // The refused sendmsg sent nothing, so the loop below starts at offset 0 without repeating a
    // datagram. The flag is process-wide, so other connections stop trying too.
    gso_usable.store(false, std::memory_order_relaxed);  // EIO, EINVAL, ENOPROTOOPT: send one by one
  }
  for (size_t off = 0; off < n; off += seg) SendPacket(fd, connected, to, data + off, std::min(seg, n - off));
}

void EnableReceiveCoalescing(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one));
}

Received ReceiveSegments(int fd, uint8_t* buf, size_t cap, SocketAddress* from) {
  iovec iov{buf, cap};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  if (from) {
    msg.msg_name = from->get();
    msg.msg_namelen = sizeof(from->storage);
  }
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  Received r;
  for (;;) {
    r.n = ::recvmsg(fd, &msg, 0);
    if (r.n >= 0 || errno != EINTR) break;
  }
  if (r.n < 0) {
    r.err = errno;
    return r;
  }
  if (from) from->len = msg.msg_namelen;
  // Without a UDP_GRO message the whole read is one datagram. With it, n = 3000 and size = 1200
  // mean datagrams of 1200, 1200 and 600 bytes, which the callers cut apart. An empty datagram
  // gives n = 0 and seg = 0, and their loops over n then do not run.
  r.seg = static_cast<size_t>(r.n);
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
      if (size > 0) r.seg = static_cast<size_t>(size);
    }
  }
  return r;
}

// ---- Stream state. ------------------------------------------------------------

// Everything here is guarded by the owning connection's mutex.
struct StreamState {
  explicit StreamState(int64_t id) : id(id) {}
  const int64_t id;
  CondVar cv;

  // Receiving: recv[recv_pos, size) is unread.
  std::string recv;
  size_t recv_pos = 0;
  bool recv_fin = false;
  bool read_closed = false;
  std::optional<uint64_t> reset_code;
  int64_t read_deadline = 0;

  // Sending: chunks hold the bytes from offset chunks_base to end; ngtcp2
  // keeps pointers into them until acked, so a chunk never moves or changes.
  std::deque<std::string> chunks;
  // A deque leaves its other elements in place when one is added at the back or removed at the
  // front, which keeps ngtcp2's pointers valid, even those into short strings stored inside the
  // object. While the stream is open, chunks_base <= acked <= next <= end.
  uint64_t chunks_base = 0;
  uint64_t acked = 0;  // contiguous prefix the peer acknowledged
  uint64_t next = 0;   // first byte not yet handed to ngtcp2
  uint64_t end = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  // True while the id is in send_queue_, which keeps a stream from being queued twice.
  bool queued = false;
  std::optional<uint64_t> stop_code;
  int64_t write_deadline = 0;

  bool closed = false;     // ngtcp2 is done with the stream
  bool user_gone = false;  // the handle was destroyed
  bool discard = false;    // a peer's unidirectional stream: read and drop
  bool wake_queued = false;  // in the connection's wake-up list

  // A FIN alone counts as pending, so a stream closed with an empty buffer still gets a packet.
  bool HasPending() const { return next < end || (fin_wanted && !fin_sent); }
};

namespace {

class StreamHandle : public Stream {
 public:
  // Made with the connection's mutex held.
  StreamHandle(std::shared_ptr<ConnImpl> conn, std::shared_ptr<StreamState> st) NO_THREAD_SAFETY_ANALYSIS
      : Stream(st->id),
        conn_(std::move(conn)),
        st_(std::move(st)) {
    conn_->HandleMadeLocked();
  }

  // A live stream is ended gracefully and its state stays in the connection's map, so that
  // buffered bytes and the FIN can still go out; StreamClose erases it once ngtcp2 is done. If the
  // stream or connection has already ended, the entry is erased here instead. The lock is released
  // before conn_ is dropped, which matters because the connection's destructor takes the same
  // mutex.
  ~StreamHandle() override {
    MutexLock l(conn_->mu());
    conn_->HandleGoneLocked();
    StreamState& s = *st_;
    s.user_gone = true;
    if (s.closed || conn_->ErrLocked()) {
      conn_->ReleaseStream(s.id);
      return;
    }
    if (!s.fin_wanted) {
      s.fin_wanted = true;
      conn_->QueueSend(&s);
    }
    if (!s.recv_fin && !s.reset_code && !s.read_closed) StopReadingLocked();
    conn_->ScheduleFlush();
  }

  // The order of the checks decides what a reader sees. Buffered bytes come before end of stream
  // and before the connection's error, so data that arrived earlier can still be read after the
  // connection ended; a passed deadline, CloseRead or a peer's reset wins over buffered bytes.
  // Each wake-up runs all checks again, since one condition variable serves readers, writers and
  // deadline changes.
  Result<size_t> Read(char* buf, size_t n) override {
    MutexLock l(conn_->mu());
    StreamState& s = *st_;
    for (;;) {
      if (Passed(s.read_deadline)) return Fail(ErrTimeout);
      if (s.read_closed) return Fail(ErrStreamClosed);
      if (s.reset_code) return Fail(Errorf("stream reset by peer (code {})", *s.reset_code));
      if (s.recv_pos < s.recv.size()) {
        size_t k = std::min(n, s.recv.size() - s.recv_pos);
        std::memcpy(buf, s.recv.data() + s.recv_pos, k);
        s.recv_pos += k;
        if (s.recv_pos == s.recv.size()) {
          s.recv.clear();
          s.recv_pos = 0;
        }
        if (!s.closed && !conn_->ErrLocked()) {
          // The peer may send as much more as was read.
          ngtcp2_conn_extend_max_stream_offset(conn_->conn(), s.id, k);
          ngtcp2_conn_extend_max_offset(conn_->conn(), k);
          conn_->CreditGivenLocked(k);
        }
        return k;
      }
      if (s.recv_fin) return size_t{0};
      if (auto err = conn_->ErrLocked()) return Fail(*err);
      if (s.closed) return Fail(ErrStreamClosed);
      WaitUntil(s.cv, conn_->mu(), s.read_deadline);
    }
  }

  Status Write(std::string_view data) override {
    MutexLock l(conn_->mu());
    StreamState& s = *st_;
    // At least 1, since a limit of 0 would never let a byte in.
    size_t limit = std::max<size_t>(conn_->config().stream_send_buffer, 1);
    size_t off = 0;
    while (off < data.size()) {
      if (Passed(s.write_deadline)) return Fail(ErrTimeout);
      if (s.fin_wanted) return Fail(ErrStreamClosed);
      if (s.stop_code) return Fail(Errorf("stream stopped by peer (code {})", *s.stop_code));
      if (auto err = conn_->ErrLocked()) return Fail(*err);
      if (s.closed) return Fail(ErrStreamClosed);
      // Counts bytes until they are acknowledged, not just sent, as they must be kept for
      // retransmission. With a limit of 1048576, a write of 1500000 bytes stores 1048576 at once
      // and waits; the rest goes in as Acked frees space.
      uint64_t buffered = s.end - s.acked;
      if (buffered < limit) {
        size_t k = std::min<size_t>(data.size() - off, limit - buffered);
        // ngtcp2 points into this copy later, so the caller's buffer is free again once Write
        // returns.
        s.chunks.emplace_back(data.substr(off, k));
        s.end += k;
        off += k;
        conn_->QueueSend(&s);
        conn_->ScheduleFlush();
        continue;
      }
      WaitUntil(s.cv, conn_->mu(), s.write_deadline);
    }
    return Ok();
  }

  Status Close() override {
    MutexLock l(conn_->mu());
    StreamState& s = *st_;
    // Checked before the connection's error, so a repeated Close reports success even after the
    // connection ended.
    if (s.fin_wanted) return Ok();
    if (auto err = conn_->ErrLocked()) return Fail(*err);
    s.fin_wanted = true;
    if (!s.closed) {
      conn_->QueueSend(&s);
      conn_->ScheduleFlush();
    }
    return Ok();
  }

  void CloseRead() override {
    MutexLock l(conn_->mu());
    if (st_->read_closed || conn_->ErrLocked() || st_->closed) {
      st_->read_closed = true;
      return;
    }
    StopReadingLocked();
    conn_->ScheduleFlush();
  }

  void SetReadDeadline(Time t) override {
    MutexLock l(conn_->mu());
    st_->read_deadline = ToMono(t);
    // Readers and writers both wake; each loop looks at its own deadline again before it waits on.
    st_->cv.SignalAll();
  }
  void SetWriteDeadline(Time t) override {
    MutexLock l(conn_->mu());
    st_->write_deadline = ToMono(t);
    st_->cv.SignalAll();
  }

 private:
  // The bytes dropped unread were counted against the connection's window, so their credit is
  // handed back, or other streams would run short. Stream credit is not renewed, as the peer is
  // asked to stop. STOP_SENDING only leaves with the next flush, which the callers schedule.
  void StopReadingLocked() REQUIRES(conn_->mu()) {
    StreamState& s = *st_;
    s.read_closed = true;
    size_t unread = s.recv.size() - s.recv_pos;
    s.recv.clear();
    s.recv_pos = 0;
    ngtcp2_conn_shutdown_stream_read(conn_->conn(), s.id, 0);
    ngtcp2_conn_extend_max_offset(conn_->conn(), unread);
    s.cv.SignalAll();
  }

  std::shared_ptr<ConnImpl> conn_;
  std::shared_ptr<StreamState> st_;
};

}  // namespace

// ---- ngtcp2 callbacks: run inside ngtcp2 calls, with the mutex held. --------

struct Callbacks {
  // Whoever called into ngtcp2 already holds the mutex; locking it again here would deadlock, so
  // this only asserts it.
  static ConnImpl* Self(void* ud) NO_THREAD_SAFETY_ANALYSIS {
    auto* c = static_cast<ConnImpl*>(ud);
    c->mu_.AssertHeld();
    return c;
  }

  // ngtcp2's crypto helpers start from the GnuTLS session; its session pointer is conn_ref_, which
  // leads them to the ngtcp2_conn.
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) NO_THREAD_SAFETY_ANALYSIS {
    return static_cast<ConnImpl*>(ref->user_data)->conn_;
  }

  static int RecvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset, const uint8_t* data,
                            size_t len, void* ud) NO_THREAD_SAFETY_ANALYSIS {
    ConnImpl* c = Self(ud);
    // After the release only session tickets can come (QUIC has no TLS
    // KeyUpdate or post-handshake authentication); no session is resumed.
    if (c->tls_ == nullptr) return 0;
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
  }

  // Keeps the exporter master secret, then logs as GnuTLS would
  // (SSLKEYLOGFILE).
  static int KeyLog(gnutls_session_t s, const char* label, const gnutls_datum_t* secret) NO_THREAD_SAFETY_ANALYSIS {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    ConnImpl* c = Self(ref->user_data);
    if (std::strcmp(label, "EXPORTER_SECRET") == 0) {
      c->exporter_secret_.assign(reinterpret_cast<const char*>(secret->data), secret->size);
    }
    return c->prev_keylog_ != nullptr ? c->prev_keylog_(s, label, secret) : 0;
  }

  static int RecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                            size_t len, void* ud, void*) NO_THREAD_SAFETY_ANALYSIS {
    ConnImpl* c = Self(ud);
    auto it = c->streams_.find(id);
    StreamState* st = it == c->streams_.end() ? nullptr : it->second.get();
    // Discarded bytes still use up flow control, so both windows are extended at once; without
    // that the peer would stall, in the end on every stream of the connection.
    if (!st || st->read_closed || st->discard) {
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    // Erasing moves the unread rest, so it waits until more than 64 KiB and more than half of the
    // buffer has been read: 100 KiB read of 180 KiB is erased, 70 KiB of 200 KiB stays.
    if (st->recv_pos > kRecvCompact && st->recv_pos * 2 > st->recv.size()) {
      st->recv.erase(0, st->recv_pos);
      st->recv_pos = 0;
    }
    st->recv.append(reinterpret_cast<const char*>(data), len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->recv_fin = true;
    c->WakeLaterLocked(it->second);
    return 0;
  }

  // Runs for streams the peer opened; OpenStream enters local ones into the map itself.
  static int StreamOpen(ngtcp2_conn* conn, int64_t id, void* ud) NO_THREAD_SAFETY_ANALYSIS {
    ConnImpl* c = Self(ud);
    auto st = std::make_shared<StreamState>(id);
    c->streams_[id] = st;
    if (ngtcp2_is_bidi_stream(id)) {
      c->accept_queue_.push_back(st);
      c->cv_.SignalAll();
    } else {
      st->discard = true;  // we speak no unidirectional protocol
    }
    (void)conn;
    return 0;
  }

  static int Acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t datalen, void* ud,
                   void*) NO_THREAD_SAFETY_ANALYSIS {
    ConnImpl* c = Self(ud);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    StreamState& s = *it->second;
    s.acked = std::max(s.acked, offset + datalen);
    // Frees whole chunks only. With chunks of 1000 and 500 bytes from base 0, acked = 1200 removes
    // the first and moves the base to 1000; the second stays until 1500, since ngtcp2 may still
    // resend from it.
    while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
      s.chunks_base += s.chunks.front().size();
      s.chunks.pop_front();
    }
    c->WakeLaterLocked(it->second);
    return 0;
  }

  static int StreamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud,
                         void*) NO_THREAD_SAFETY_ANALYSIS {
    ConnImpl* c = Self(ud);
    // ngtcp2 gives no stream credit back by itself: without this a peer
    // could open only the initial limit of streams in the connection's life.
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
      if (ngtcp2_is_bidi_stream(id)) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      } else {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
      }
    }
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    StreamState& s = *it->second;
    // Received bytes are kept so that a reader can finish them. The id may still sit in
    // send_queue_ or blocked_; WritePacketsLocked looks it up again and drops it when it is
    // unknown or closed.
    s.closed = true;
    s.chunks.clear();
    s.cv.SignalAll();
    // With a handle still held, its destructor erases the entry through ReleaseStream.
    if (s.user_gone || s.discard) c->streams_.erase(it);
    return 0;
  }

  static int StreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) NO_THREAD_SAFETY_ANALYSIS {
    ConnImpl* c = Self(ud);
    if (auto st = c->StateLocked(id)) {
      st->reset_code = code;
      st->cv.SignalAll();
    }
    return 0;
  }

  static int StopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void*) NO_THREAD_SAFETY_ANALYSIS {
    ConnImpl* c = Self(ud);
    if (auto st = c->StateLocked(id)) {
      st->stop_code = code;
      st->cv.SignalAll();
    }
    return 0;
  }

  // Wakes OpenStream callers that wait because the peer's stream limit was reached; each tries
  // again and may have to wait once more.
  static int ExtendStreams(ngtcp2_conn*, uint64_t, void* ud) NO_THREAD_SAFETY_ANALYSIS {
    Self(ud)->cv_.SignalAll();
    return 0;
  }

  static void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

  static int NewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                             void* ud) NO_THREAD_SAFETY_ANALYSIS {
    ConnImpl* c = Self(ud);
    *cid = RandomCid(cidlen);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, ResetSecret(), 32, cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // The route is entered before the peer learns the id, so the first packet sent to it finds the
    // connection. The list lets EndLocked remove the routes.
    if (c->hooks_ != nullptr) {
      c->hooks_->AddConnectionID(*cid, c->shared_from_this());
      c->server_cids_.push_back(*cid);
    }
    return 0;
  }

  static int RemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) NO_THREAD_SAFETY_ANALYSIS {
    ConnImpl* c = Self(ud);
    if (c->hooks_ != nullptr) c->hooks_->RemoveConnectionID(*cid);
    return 0;
  }

  static int HandshakeCompleted(ngtcp2_conn*, void* ud) NO_THREAD_SAFETY_ANALYSIS {
    ConnImpl* c = Self(ud);
    c->handshake_done_ = true;
    c->cv_.SignalAll();
    if (c->hooks_ != nullptr) c->hooks_->HandshakeDone(c->shared_from_this());
    return 0;
  }
};

// ---- The connection. ----------------------------------------------------------

ConnImpl::ConnImpl(EventLoop& loop, const Config& config, bool is_server)
    : loop_(loop), config_(config), is_server_(is_server) {
  conn_ref_.get_conn = &Callbacks::GetConn;
  conn_ref_.user_data = this;
}

ConnImpl::~ConnImpl() {
  MutexLock l(mu_);
  if (!error_ && conn_ != nullptr && handshake_done_) {
    // Dropped while alive: tell the peer instead of leaving it to time out.
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
    SendCloseLocked(cc);
  }
  if (timer_id_ != 0) loop_.CancelTimer(timer_id_);
  // Deleted before the TLS session, which it may still refer to through its native handle.
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
  gnutls_memset(exporter_secret_.data(), 0, exporter_secret_.size());
  // A server connection sends through the listener's socket and must not close it.
  if (own_fd_ && fd_ >= 0) {
    int fd = fd_;
    EventLoop* loop = &loop_;
    // The job captures only the loop and the descriptor, because the object is gone when it runs.
    // The loop forgets the descriptor before it is closed, since another socket could reuse the
    // number at once.
    loop_.Post([loop, fd] {
      loop->RemoveFd(fd);
      ::close(fd);
    });
  }
}

// Needs tls_, local_ and remote_ set beforehand. hd is the header of the client's first packet and
// is required on a server; a client passes null and two ids of its own choice.
Status ConnImpl::InitConn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* hd) {
  ngtcp2_callbacks cb{};
  if (is_server_) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = &Callbacks::RecvCryptoData;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_stream_data = &Callbacks::RecvStreamData;
  cb.stream_open = &Callbacks::StreamOpen;
  cb.acked_stream_data_offset = &Callbacks::Acked;
  cb.stream_close = &Callbacks::StreamClose;
  cb.stream_reset = &Callbacks::StreamReset;
  cb.stream_stop_sending = &Callbacks::StopSending;
  cb.extend_max_local_streams_bidi = &Callbacks::ExtendStreams;
  cb.rand = &Callbacks::Rand;
  cb.get_new_connection_id = &Callbacks::NewConnectionID;
  cb.remove_connection_id = &Callbacks::RemoveConnectionID;
  cb.handshake_completed = &Callbacks::HandshakeCompleted;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the timestamps of later calls, since ngtcp2 compares them.
  settings.initial_ts = static_cast<ngtcp2_tstamp>(Now());
  settings.handshake_timeout = static_cast<ngtcp2_duration>(config_.handshake_timeout.count());
  settings.max_tx_udp_payload_size = kMaxPacket;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // One value covers the streams we open, the other those the peer opens; both get the same
  // window.
  params.initial_max_stream_data_bidi_local = config_.stream_window;
  params.initial_max_stream_data_bidi_remote = config_.stream_window;
  params.initial_max_stream_data_uni = 64 * 1024;
  params.initial_max_data = config_.connection_window;
  params.initial_max_streams_bidi = config_.max_streams_bidi;
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(config_.max_idle_timeout.count());
  params.max_datagram_frame_size = config_.datagrams ? 65535 : 0;
  params.active_connection_id_limit = 4;

  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local_.get());
  path.local.addrlen = local_.len;
  path.remote.addr = const_cast<sockaddr*>(remote_.get());
  path.remote.addrlen = remote_.len;

  int rv;
  if (is_server_) {
    // The client checks this transport parameter against the id it first sent to, so a wrong value
    // fails the handshake.
    params.original_dcid = hd->dcid;
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ResetSecret(), 32, &scid);
    // The client's source id is the destination id of our packets, hence hd->scid in that place.
    rv = ngtcp2_conn_server_new(&conn_, &hd->scid, &scid, &path, hd->version, &cb, &settings, &params, nullptr, this);
  } else {
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                this);
  }
  if (rv != 0) return Fail(Errorf("quic: new connection: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  if (config_.keep_alive > Duration()) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(config_.keep_alive.count()));
  }
  return Ok();
}

Status ConnImpl::InitClient(const SocketAddress& remote, const ClientTlsConfig& tls,
                            std::shared_ptr<Credentials> cred, const std::string& dial_host) {
  cred_ = std::move(cred);
  remote_ = remote;
  MutexLock l(mu_);
  fd_ = ::socket(remote.storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  // Set as soon as the socket exists, so that after a later failure the destructor still closes
  // it.
  own_fd_ = true;
  int buf = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  EnableReceiveCoalescing(fd_);
  // Connecting a UDP socket sends nothing. It fixes the peer, so that only its packets are
  // delivered, and lets getsockname report the local address that the ngtcp2 path needs.
  if (::connect(fd_, remote.get(), remote.len) != 0) {
    return Fail(Errorf("dial udp {}: {}", remote.String(), std::strerror(errno)));
  }
  local_.len = sizeof(local_.storage);
  ::getsockname(fd_, local_.get(), &local_.len);
  verify_name_ = tls.server_name.empty() ? dial_host : tls.server_name;
  VELNOR_ASSIGN_OR_RETURN(tls_, NewClientSession(*cred_, tls, verify_name_));
  // Must precede the first packets: the crypto helpers and KeyLog find the connection through this
  // pointer. The previous key log function is kept so that KeyLog can pass secrets on to it.
  gnutls_session_set_ptr(tls_, &conn_ref_);
  prev_keylog_ = gnutls_session_get_keylog_function(tls_);
  gnutls_session_set_keylog_function(tls_, &Callbacks::KeyLog);
  return InitConn(RandomCid(kServerCidLen), RandomCid(kServerCidLen), nullptr);
}

// Needs an owning shared_ptr, as it hands shared_from_this() to the listener. The socket belongs
// to the listener, so own_fd_ is not set here and packets are sent with an explicit address.
Status ConnImpl::InitServer(int listener_fd, const SocketAddress& local, const SocketAddress& remote,
                            const ngtcp2_pkt_hd& hd, const ServerTlsConfig& tls, std::shared_ptr<Credentials> cred,
                            ServerHooks* hooks) {
  cred_ = std::move(cred);
  local_ = local;
  remote_ = remote;
  MutexLock l(mu_);
  fd_ = listener_fd;
  hooks_ = hooks;
  VELNOR_ASSIGN_OR_RETURN(tls_, NewServerSession(*cred_, tls));
  gnutls_session_set_ptr(tls_, &conn_ref_);
  prev_keylog_ = gnutls_session_get_keylog_function(tls_);
  gnutls_session_set_keylog_function(tls_, &Callbacks::KeyLog);
  ngtcp2_cid scid = RandomCid(kServerCidLen);
  VELNOR_RETURN_IF_ERROR(InitConn(ngtcp2_cid{}, scid, &hd));
  // The client addresses us by its own choice of id until it learns ours.
  hooks_->AddConnectionID(hd.dcid, shared_from_this());
  hooks_->AddConnectionID(scid, shared_from_this());
  server_cids_.push_back(hd.dcid);
  server_cids_.push_back(scid);
  return Ok();
}

// Afterwards sends are dropped for want of a descriptor and the callbacks skip the routes, so the
// connection no longer touches the listener while handles to it live on.
void ConnImpl::DetachFromListener() {
  MutexLock l(mu_);
  hooks_ = nullptr;
  fd_ = -1;
}

void ConnImpl::Start() {
  // The job and the read handler hold weak references: the loop must not keep a connection alive
  // that its users have dropped.
  std::weak_ptr<ConnImpl> weak = shared_from_this();
  loop_.Post([weak] {
    auto self = weak.lock();
    if (!self) return;
    MutexLock l(self->mu_);
    auto st = self->loop_.AddFd(self->fd_, [weak] {
      if (auto s = weak.lock()) s->OnReadable();
    });
    if (!st) {
      self->EndLocked(st.error(), std::nullopt);
      return;
    }
    // Sends the client's first handshake packet; from here on incoming packets and timers drive
    // the handshake.
    self->WritePacketsLocked();
  });
}

Status ConnImpl::WaitHandshake(const Context& ctx) {
  // Registered before the mutex is taken, because the callback takes it too; on return the lock
  // goes first and the registration after it, by reverse order of declaration.
  Registration reg = ctx.OnDone([this] {
    MutexLock l(mu_);
    cv_.SignalAll();
  });
  MutexLock l(mu_);
  while (!handshake_done_ && !error_ && !ctx.Done()) cv_.Wait(mu_);
  if (error_) return Fail(*error_);
  // A finished handshake wins over a context that ended at the same moment. Otherwise the peer is
  // told, with 13 as the length of the text, and the connection ends with the context's error.
  if (!handshake_done_) {
    Error err = ctx.Err().value_or(ErrCanceled);
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(&cc, 0, reinterpret_cast<const uint8_t*>("dial canceled"), 13);
    SendCloseLocked(cc);
    EndLocked(err, std::nullopt);
    return Fail(err);
  }
  return Ok();
}

void ConnImpl::OnReadable() {
  static thread_local uint8_t buf[65536];
  std::vector<std::shared_ptr<StreamState>> wake;
  MutexLock l(mu_);
  // At most 64 reads per call, so one busy socket cannot hold up the other connections on the
  // shared loop.
  for (int i = 0; i < 64; ++i) {
    Received r = ReceiveSegments(fd_, buf, sizeof(buf), nullptr);
    if (r.n < 0) break;  // EAGAIN, or an ICMP error: QUIC's timers decide
    if (error_) continue;  // drain and drop
    ngtcp2_path path{};
    path.local.addr = const_cast<sockaddr*>(local_.get());
    path.local.addrlen = local_.len;
    path.remote.addr = const_cast<sockaddr*>(remote_.get());
    path.remote.addrlen = remote_.len;
    ngtcp2_pkt_info pi{};
    size_t n = static_cast<size_t>(r.n);
    // HandleErrorLocked always sets error_, so the remaining segments are skipped after a failure.
    for (size_t off = 0; off < n && !error_; off += r.seg) {
      int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, buf + off, std::min(r.seg, n - off),
                                    static_cast<ngtcp2_tstamp>(Now()));
      if (rv != 0) HandleErrorLocked(rv);
    }
  }
  if (!error_) WritePacketsLocked();
  // Done only after ngtcp2 has returned: the handshake callbacks run while the TLS session may be
  // in use further up the stack.
  ReleaseTlsLocked();
  wake = TakeWakeupsLocked();
  // Readers and writers are signalled without the mutex, so they do not wake just to block on it.
  l.Unlock();
  WakeAll(wake);
}

// The counterpart to OnReadable for packets that arrive on a listener's socket. It writes nothing
// itself; acknowledgements and replies leave with a later Flush or timer.
void ConnImpl::OnPackets(const SocketAddress& remote, const uint8_t* data, size_t n, size_t seg) {
  std::vector<std::shared_ptr<StreamState>> wake;
  MutexLock l(mu_);
  if (error_ || conn_ == nullptr) return;
  SocketAddress from = remote;
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local_.get());
  path.local.addrlen = local_.len;
  path.remote.addr = from.get();
  path.remote.addrlen = from.len;
  ngtcp2_pkt_info pi{};
  for (size_t off = 0; off < n && !error_; off += seg) {
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data + off, std::min(seg, n - off),
                                  static_cast<ngtcp2_tstamp>(Now()));
    if (rv != 0) HandleErrorLocked(rv);
  }
  ReleaseTlsLocked();
  wake = TakeWakeupsLocked();
  l.Unlock();
  WakeAll(wake);
}

// Needs the mutex. Writes made before the loop gets to run share one job. The job owns a
// reference, so bytes buffered just before the last handle is dropped still get a write.
void ConnImpl::ScheduleFlush() {
  if (flush_pending_ || error_) return;
  flush_pending_ = true;
  loop_.Post([self = shared_from_this()] { self->Flush(); });
}

void ConnImpl::Flush() {
  MutexLock l(mu_);
  // Cleared before writing, so that WritePacketsLocked can schedule the next flush when it stops
  // at its quantum.
  flush_pending_ = false;
  if (!error_) WritePacketsLocked();
  auto wake = TakeWakeupsLocked();
  l.Unlock();
  WakeAll(wake);
}

void ConnImpl::OnTimer() {
  MutexLock l(mu_);
  // The fired timer no longer exists, so its id is forgotten; UINT64_MAX stands for no timer and
  // makes ArmTimerLocked set a new one for any real expiry.
  timer_id_ = 0;
  timer_at_ = UINT64_MAX;
  if (error_) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, static_cast<ngtcp2_tstamp>(Now()));
  if (rv != 0) {
    HandleErrorLocked(rv);
  } else {
    WritePacketsLocked();
  }
  auto wake = TakeWakeupsLocked();
  l.Unlock();
  WakeAll(wake);
}

// Frees the GnuTLS session after the handshake and keeps what is asked for later: the PRF hash and
// exporter secret for ExportKeyingMaterial, and the ALPN text. If the secret was not captured or
// the hash is unknown, the session stays and serves those calls itself. ngtcp2's handle is cleared
// before the session is freed, so that it keeps no dangling pointer.
void ConnImpl::ReleaseTlsLocked() {
  if (tls_ == nullptr || !handshake_done_ || error_ || exporter_secret_.empty()) return;
  prf_hash_ = gnutls_prf_hash_get(tls_);
  if (prf_hash_ == GNUTLS_DIG_UNKNOWN) return;
  alpn_ = SelectedAlpn(tls_);
  ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
  gnutls_deinit(tls_);
  tls_ = nullptr;
}

// Collects streams to signal once the mutex is released. The flag keeps a stream that gets many
// packets in one read from being listed twice.
void ConnImpl::WakeLaterLocked(const std::shared_ptr<StreamState>& st) {
  if (st->wake_queued) return;
  st->wake_queued = true;
  wake_.push_back(st);
}

std::vector<std::shared_ptr<StreamState>> ConnImpl::TakeWakeupsLocked() {
  for (auto& st : wake_) st->wake_queued = false;
  return std::exchange(wake_, {});
}

void ConnImpl::WakeAll(const std::vector<std::shared_ptr<StreamState>>& streams) {
  // The state they wait on changed under the mutex: a waiter either saw it
  // or is already waiting.
  for (const auto& st : streams) st->cv.SignalAll();
}

void ConnImpl::CreditGivenLocked(size_t n) {
  credit_unsent_ += n;
  // ngtcp2 announces credit once a good part of a window was read, and the
  // packets written for what arrives carry it; a write of its own is
  // needed only when the peer has stopped for want of it, which an eighth
  // of the smaller window always reaches.
  uint64_t step = std::max<uint64_t>(std::min(config_.stream_window, config_.connection_window) / 8, 1);
  // With the default windows step is min(1 MiB, 4 MiB) / 8 = 131072 bytes; smaller reads add up
  // until they reach it or WritePacketsLocked resets the count.
  if (credit_unsent_ >= step) ScheduleFlush();
}

// Stores the id, not the state, so the write loop notices a stream that was erased meanwhile.
// Nothing is sent until a flush, which the caller schedules.
void ConnImpl::QueueSend(StreamState* s) {
  if (s->queued || s->closed) return;
  s->queued = true;
  send_queue_.push_back(s->id);
}

void ConnImpl::ReleaseStream(int64_t id) { streams_.erase(id); }

void ConnImpl::HandleMadeLocked() {
  // Only the steps between zero and one handle can change the keep-alive choice.
  if (++open_handles_ == 1) ApplyKeepAliveLocked();
}

void ConnImpl::HandleGoneLocked() {
  if (open_handles_ > 0 && --open_handles_ == 0) ApplyKeepAliveLocked();
}

void ConnImpl::ApplyKeepAliveLocked() {
  if (conn_ == nullptr || error_) return;
  Duration ka = config_.keep_alive;
  Duration with_streams = config_.keep_alive_with_streams;
  // Picks the shorter interval while handles are open, treating 0 as off: keep_alive 0 with 15 s
  // for streams gives 15 s with an open stream and none without, while 10 s and 15 s give 10 s
  // either way. The timer is armed again below, as the new interval can move the expiry.
  if (open_handles_ > 0 && with_streams > Duration() && (ka <= Duration() || with_streams < ka)) ka = with_streams;
  ngtcp2_conn_set_keep_alive_timeout(conn_, ka > Duration() ? static_cast<ngtcp2_duration>(ka.count()) : 0);
  ArmTimerLocked();
}

std::shared_ptr<StreamState> ConnImpl::StateLocked(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Packs stream data and whatever ngtcp2 itself has to send into packets until nothing is left,
// congestion control says stop or the quantum is used up. The front stream of send_queue_ keeps
// its place until its bytes are out or it cannot go on, so streams are served one after another.
void ConnImpl::WritePacketsLocked() {
  if (error_ || conn_ == nullptr) return;
  // Streams that flow control held back get another try: the credit may
  // have come with the packets just read.
  for (int64_t id : blocked_) {
    if (auto st = StateLocked(id); st && st->HasPending()) QueueSend(st.get());
  }
  blocked_.clear();

  credit_unsent_ = 0;
  // Packets of one size go out together, segmented by the kernel; ngtcp2
  // writes each in place.
  static thread_local uint8_t batch[kMaxSegments * kMaxPacket];
  size_t used = 0, seg = 0, nseg = 0;
  // The lambda is outside the lock analysis; the lock is held here.
  const int fd = fd_;
  auto send_batch = [&] {
    SendSegments(fd, own_fd_, remote_, batch, used, seg);
    used = seg = nseg = 0;
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = static_cast<ngtcp2_tstamp>(Now());
  size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  size_t sent = 0;
  for (;;) {
    std::shared_ptr<StreamState> st;
    // Finds the first stream with something to send and drops finished, closed or erased ones on
    // the way.
    while (!send_queue_.empty()) {
      auto s = StateLocked(send_queue_.front());
      if (s && s->HasPending() && !s->closed) {
        st = s;
        break;
      }
      if (s) s->queued = false;
      send_queue_.pop_front();
    }
    ngtcp2_vec vec[16];
    size_t nvec = 0;
    // With -1 the call carries no stream data but still writes acknowledgements and control
    // frames, and completes a packet left open by an earlier WRITE_MORE.
    int64_t sid = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (st) {
      sid = st->id;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      // Gathers up to 16 pieces from next onwards. With chunks_base = 1000, chunks of 500 and 300
      // bytes and next = 1200, the first piece skips 200 bytes and has 300, the second has 300.
      // FIN is set only when the pieces reach end, here 1800; with chunks left over it waits for a
      // later round.
      uint64_t off = st->chunks_base;
      uint64_t covered = st->next;
      for (const std::string& c : st->chunks) {
        uint64_t c_end = off + c.size();
        if (c_end > covered && nvec < 16) {
          size_t skip = static_cast<size_t>(covered - off);
          vec[nvec].base = reinterpret_cast<uint8_t*>(const_cast<char*>(c.data())) + skip;
          vec[nvec].len = c.size() - skip;
          covered = c_end;
          ++nvec;
        }
        off = c_end;
      }
      if (st->fin_wanted && covered == st->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, batch + used, kMaxPacket, &ndatalen, flags,
                                                    sid, vec, nvec, ts);
    if (nwrite < 0) {
      // The packet has room left and stays open inside ngtcp2, so the next call must use the same
      // place in the batch: used does not move.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        ConsumedLocked(st.get(), ndatalen, flags);
        continue;
      }
      // Only this stream cannot go on; it leaves the queue and the others get their turn. One held
      // back by flow control is remembered for the next run.
      if (st && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                 nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        st->queued = false;
        send_queue_.pop_front();
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) blocked_.push_back(st->id);
        continue;
      }
      // Packets already written leave before the close that HandleErrorLocked may send.
      send_batch();
      HandleErrorLocked(static_cast<int>(nwrite));
      return;
    }
    ConsumedLocked(st.get(), ndatalen, flags);
    // Nothing to send, or congestion control allows no more; a stream still pending stays queued
    // for the next run.
    if (nwrite == 0) break;
    size_t k = static_cast<size_t>(nwrite);
    if (nseg > 0 && k > seg) {
      // Larger than the batch's segments: it starts the next batch.
      uint8_t pkt[kMaxPacket];
      // Segments before the last must all have the size of the first. After a 1200-byte packet,
      // one of 1452 is set aside, the batch leaves, and the larger packet moves to the start of
      // the buffer.
      std::memcpy(pkt, batch + used, k);
      send_batch();
      std::memcpy(batch, pkt, k);
    }
    used += k;
    if (nseg++ == 0) seg = k;
    // A shorter packet can only be the last segment: 1452, 1452 and 300 leave as one batch. The
    // segment limit also keeps kMaxPacket bytes free at batch + used for the next write.
    if (k < seg || nseg == kMaxSegments) send_batch();
    sent += k;
    if (sent >= quantum) {
      // More may be waiting; go on after the loop's other work instead of
      // relying on an acknowledgement to come back.
      if (!send_queue_.empty()) ScheduleFlush();
      break;
    }
  }
  send_batch();
  // Gives ngtcp2 the send time for pacing, which can change the expiry, so the timer is armed
  // after it.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  ArmTimerLocked();
}

// Records what went into a packet. ndatalen is -1 when the packet took no stream frame and 0 for a
// lone FIN. The FIN flag is only an offer: with 600 bytes left and 400 taken, next is short of end
// and the FIN remains to be sent.
void ConnImpl::ConsumedLocked(StreamState* st, int64_t ndatalen, uint32_t flags) {
  if (st == nullptr || ndatalen < 0) return;
  st->next += static_cast<uint64_t>(ndatalen);
  if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->next == st->end) st->fin_sent = true;
  if (!st->HasPending()) {
    // It is the queue's front: the write loop took it from there.
    st->queued = false;
    send_queue_.pop_front();
  }
}

// Keeps one timer at ngtcp2's next deadline, an absolute time on the clock of Now(). An unchanged
// deadline leaves the timer alone, which saves a cancel and an add.
void ConnImpl::ArmTimerLocked() {
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == timer_at_) return;
  if (timer_id_ != 0) loop_.CancelTimer(timer_id_);
  timer_id_ = 0;
  timer_at_ = expiry;
  if (expiry == UINT64_MAX) return;
  std::weak_ptr<ConnImpl> weak = shared_from_this();
  timer_id_ = loop_.AddTimer(static_cast<int64_t>(expiry), [weak] {
    if (auto s = weak.lock()) s->OnTimer();
  });
}

// Sends the close packet at once, without the batch or a flush. Call it before EndLocked, after
// which nothing more is written; the packet is not repeated if it gets lost.
void ConnImpl::SendCloseLocked(const ngtcp2_connection_close_error& ccerr) {
  if (conn_ == nullptr) return;
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof(buf), &ccerr,
                                                      static_cast<ngtcp2_tstamp>(Now()));
  if (n > 0) SendPacket(fd_, own_fd_, remote_, buf, static_cast<size_t>(n));
}

// Turns an ngtcp2 failure into the connection's final error. A close by the peer, an idle or
// handshake timeout and a dropped connection end without a packet; TLS failures and the remaining
// codes send a CONNECTION_CLOSE first.
void ConnImpl::HandleErrorLocked(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn_, &cc);
      CloseInfo info;
      info.by_peer = true;
      info.application = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      info.code = cc.error_code;
      info.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
      Error err = Errorf("connection closed by peer: {} error {}: {}", info.application ? "application" : "transport",
                         info.code, info.reason);
      EndLocked(err, info);
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      EndLocked(Error("idle timeout: no recent network activity"), std::nullopt);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      EndLocked(Error("handshake timeout"), std::nullopt);
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_CLOSING:
      EndLocked(Error("connection closed"), std::nullopt);
      return;
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      SendCloseLocked(cc);
      EndLocked(Error("tls: " + (tls_ != nullptr ? HandshakeFailure(tls_) : std::string("handshake failed"))),
                std::nullopt);
      return;
    }
    default: {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      SendCloseLocked(cc);
      EndLocked(Errorf("quic: {}", ngtcp2_strerror(rv)), std::nullopt);
      return;
    }
  }
}

void ConnImpl::EndLocked(Error err, std::optional<CloseInfo> info) {
  // The first cause wins, so a failure after Close does not replace its error. Everyone who waits
  // is then woken to see error_: connection-level waiters through cv_, readers and writers through
  // their stream.
  if (error_) return;
  error_ = std::move(err);
  close_info_ = std::move(info);
  cv_.SignalAll();
  for (auto& [id, st] : streams_) st->cv.SignalAll();
  for (auto& st : accept_queue_) st->cv.SignalAll();
  if (timer_id_ != 0) loop_.CancelTimer(timer_id_);
  timer_id_ = 0;
  timer_at_ = UINT64_MAX;
  // Leave the loop from the loop thread: drop the socket registration and
  // the listener's routes.
  std::weak_ptr<ConnImpl> weak = weak_from_this();
  loop_.Post([weak] {
    auto self = weak.lock();
    if (!self) return;
    ServerHooks* hooks;
    std::vector<ngtcp2_cid> cids;
    {
      // The hooks and ids are taken out under the mutex and used after its release, so this job
      // does not call the listener with mu_ held.
      MutexLock l(self->mu_);
      if (self->left_loop_) return;
      self->left_loop_ = true;
      hooks = self->hooks_;
      cids = std::move(self->server_cids_);
    }
    if (hooks != nullptr) {
      for (const auto& c : cids) hooks->RemoveConnectionID(c);
      hooks->Ended(self.get());
    }
  });
}

Result<std::unique_ptr<Stream>> ConnImpl::OpenStream(const Context& ctx) {
  Registration reg = ctx.OnDone([this] {
    MutexLock l(mu_);
    cv_.SignalAll();
  });
  MutexLock l(mu_);
  for (;;) {
    if (error_) return Fail(*error_);
    if (auto err = ctx.Err()) return Fail(*err);
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      // No flush is scheduled: the peer learns of the stream only when something is sent on it.
      auto st = std::make_shared<StreamState>(id);
      streams_[id] = st;
      return std::unique_ptr<Stream>(new StreamHandle(shared_from_this(), st));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return Fail(Errorf("quic: open stream: {}", ngtcp2_strerror(rv)));
    // Out of stream credit: ExtendStreams, the context or EndLocked wakes this, and everything is
    // checked again.
    cv_.Wait(mu_);
  }
}

Result<std::unique_ptr<Stream>> ConnImpl::AcceptStream(const Context& ctx) {
  Registration reg = ctx.OnDone([this] {
    MutexLock l(mu_);
    cv_.SignalAll();
  });
  MutexLock l(mu_);
  for (;;) {
    // Checked before the error and the context, so streams that had already arrived are still
    // handed out after the connection ended.
    if (!accept_queue_.empty()) {
      auto st = accept_queue_.front();
      accept_queue_.pop_front();
      return std::unique_ptr<Stream>(new StreamHandle(shared_from_this(), st));
    }
    if (error_) return Fail(*error_);
    if (auto err = ctx.Err()) return Fail(*err);
    cv_.Wait(mu_);
  }
}

Result<std::string> ConnImpl::ExportKeyingMaterial(std::string_view label, std::string_view context, size_t length) {
  MutexLock l(mu_);
  if (!handshake_done_) return Fail("tls: handshake not complete");
  // After ReleaseTlsLocked the session is gone and the value is computed from the kept exporter
  // secret; before it GnuTLS does the work.
  if (tls_ == nullptr) return Tls13Export(prf_hash_, exporter_secret_, label, context, length);
  std::string out(length, '\0');
  int rv = gnutls_prf_rfc5705(tls_, label.size(), label.data(), context.size(), context.data(), length, out.data());
  if (rv != 0) return Fail(Errorf("tls: exporter: {}", gnutls_strerror(rv)));
  return out;
}

void ConnImpl::Close(uint64_t code, std::string_view reason) {
  MutexLock l(mu_);
  if (error_) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  SendCloseLocked(cc);
  CloseInfo info;
  info.application = true;
  info.code = code;
  info.reason = std::string(reason);
  EndLocked(Errorf("connection closed: {}", reason), info);
}

bool ConnImpl::Done() const {
  MutexLock l(mu_);
  return error_.has_value();
}

// Set by a close from the peer or by Close; after a timeout or a local protocol failure it stays
// nullopt and Err() tells the cause.
std::optional<CloseInfo> ConnImpl::CloseReason() const {
  MutexLock l(mu_);
  return close_info_;
}

std::optional<Error> ConnImpl::Err() const {
  MutexLock l(mu_);
  return error_;
}

size_t ConnImpl::OpenStreams() const {
  MutexLock l(mu_);
  return open_handles_;
}

std::string ConnImpl::Alpn() const {
  MutexLock l(mu_);
  return tls_ == nullptr ? alpn_ : SelectedAlpn(tls_);
}

}  // namespace internal

// ---- Dialling. ------------------------------------------------------------------

namespace {

Result<std::shared_ptr<Connection>> DialWith(const Context& ctx, std::string_view addr, const ClientTlsConfig& tls,
                                             std::shared_ptr<internal::Credentials> cred, const Config& config) {
  if (addr.empty()) return Fail("address is empty");
  VELNOR_ASSIGN_OR_RETURN(internal::SocketAddress remote, internal::ResolveUDP(addr));
  // The lookup can take long; a caller whose context ended meanwhile gets no socket.
  if (auto err = ctx.Err()) return Fail(*err);
  auto conn = std::make_shared<internal::ConnImpl>(EventLoop::Shared(), config, false);
  VELNOR_RETURN_IF_ERROR(conn->InitClient(remote, tls, std::move(cred), HostWithoutPort(addr)));
  conn->Start();
  VELNOR_RETURN_IF_ERROR(conn->WaitHandshake(ctx));
  return std::shared_ptr<Connection>(std::move(conn));
}

}  // namespace

Result<std::shared_ptr<Connection>> Dial(const Context& ctx, std::string_view addr, const ClientTlsConfig& tls,
                                         const Config& config) {
  // Checked here as well as in DialWith, so that an empty address is reported before any
  // credential is loaded.
  if (addr.empty()) return Fail("address is empty");
  VELNOR_ASSIGN_OR_RETURN(auto cred, internal::Credentials::ForClient(tls));
  return DialWith(ctx, addr, tls, std::move(cred), config);
}

Result<std::unique_ptr<Endpoint>> Endpoint::New(std::shared_ptr<const ClientTlsConfig> tls,
                                                std::optional<Config> config) {
  if (!tls) return Fail("tls config is nil");
  std::unique_ptr<Endpoint> ep(new Endpoint(tls, config.value_or(Config())));
  auto cred = internal::Credentials::ForClient(*tls);
  // A certificate or key that does not load does not fail New: the error is kept and returned when
  // dialling.
  if (cred) {
    ep->cred_ = std::move(*cred);
  } else {
    ep->cred_error_ = cred.error();
  }
  return ep;
}

Result<std::shared_ptr<Connection>> Endpoint::Dial(const Context& ctx, std::string_view addr) const {
  if (addr.empty()) return Fail("address is empty");
  if (cred_error_) return Fail(*cred_error_);
  return DialWith(ctx, addr, *tls_, cred_, config_);
}

Result<std::shared_ptr<Connection>> Endpoint::DialAs(const Context& ctx, std::string_view addr,
                                                     std::string_view server_name) const {
  if (addr.empty()) return Fail("address is empty");
  if (cred_error_) return Fail(*cred_error_);
  // A copy, because tls_ is const and shared; only the name differs, so cred_ still fits. An empty
  // server_name makes InitClient fall back to the host in addr, not to the endpoint's configured
  // name.
  ClientTlsConfig tls = *tls_;
  tls.server_name = std::string(server_name);
  return DialWith(ctx, addr, tls, cred_, config_);
}

}  // namespace velnor::mesh::quic
