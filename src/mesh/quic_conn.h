// The connection and stream machinery behind quic.h (internal). One
// ConnImpl per QUIC connection: its ngtcp2_conn, GnuTLS session and stream
// states, all guarded by its mutex. The event loop feeds it packets and
// timer expiries; user threads block on its condition variables.
#pragma once

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "mesh/event_loop.h"
#include "mesh/quic.h"
#include "mesh/quic_tls.h"

namespace velnor::mesh::quic::internal {

// Length of the connection ids we choose; the listener routes by it.
inline constexpr size_t kServerCidLen = 18;

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  std::string String() const;
  bool operator==(const SocketAddress& o) const;
};

// Resolves "host:port" for UDP. Errors name the address like Go's net
// package: "address x: missing port in address", "lookup h: <reason>".
Result<SocketAddress> ResolveUDP(std::string_view addr);

// Sends one datagram; errors other than a full buffer are ignored (QUIC
// retransmits).
void SendPacket(int fd, bool connected, const SocketAddress& to, const uint8_t* data, size_t n);

// Sends n bytes holding datagrams of seg bytes each (the last may be
// shorter) with one system call where the kernel segments them (UDP GSO),
// else one by one.
void SendSegments(int fd, bool connected, const SocketAddress& to, const uint8_t* data, size_t n, size_t seg);

// Asks the kernel to hand over coalesced datagrams (UDP GRO); best effort.
void EnableReceiveCoalescing(int fd);
// Receives into buf: the bytes, the size of each datagram in them (the
// last may be shorter), and the sender when from is given. Errors are
// errno values (EAGAIN when nothing is waiting).
struct Received {
  ssize_t n = -1;
  size_t seg = 0;
  int err = 0;
};
Received ReceiveSegments(int fd, uint8_t* buf, size_t cap, SocketAddress* from);

struct StreamState;
class ConnImpl;

// Hooks of the listener that owns a server connection.
class ServerHooks {
 public:
  virtual ~ServerHooks() = default;
  virtual void AddConnectionID(const ngtcp2_cid& cid, std::shared_ptr<ConnImpl> conn) = 0;
  virtual void RemoveConnectionID(const ngtcp2_cid& cid) = 0;
  virtual void HandshakeDone(std::shared_ptr<ConnImpl> conn) = 0;
  virtual void Ended(ConnImpl* conn) = 0;
};

class ConnImpl : public Connection, public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(EventLoop& loop, const Config& config, bool is_server);
  ~ConnImpl() override;

  // Client: a connected socket of its own. Loop registration follows in
  // Start().
  Status InitClient(const SocketAddress& remote, const ClientTlsConfig& tls, std::shared_ptr<Credentials> cred,
                    const std::string& dial_host);
  // Server: packets come from the listener's socket.
  Status InitServer(int listener_fd, const SocketAddress& local, const SocketAddress& remote,
                    const ngtcp2_pkt_hd& hd, const ServerTlsConfig& tls, std::shared_ptr<Credentials> cred,
                    ServerHooks* hooks);
  // Server: forget the listener and its socket (loop thread, when the
  // listener goes away).
  void DetachFromListener();
  // Client: registers the socket with the loop and sends the first flight.
  void Start();
  // Blocks until the handshake completed, the connection ended or ctx is
  // done (which ends the connection).
  Status WaitHandshake(const Context& ctx);

  // Loop thread: n bytes of datagrams of seg bytes each (the last may be
  // shorter) from remote, read under one lock. What they call for waits
  // for Flush (the listener writes once per burst it read).
  void OnPackets(const SocketAddress& remote, const uint8_t* data, size_t n, size_t seg);
  // Loop thread: writes what is pending.
  void Flush();

  // Connection
  Result<std::unique_ptr<Stream>> OpenStream(const Context& ctx) override;
  Result<std::unique_ptr<Stream>> AcceptStream(const Context& ctx) override;
  Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context, size_t length) override;
  void Close(uint64_t code, std::string_view reason) override;
  bool Done() const override;
  std::optional<CloseInfo> CloseReason() const override;
  std::optional<Error> Err() const override;
  size_t OpenStreams() const override;
  std::string LocalAddr() const override { return local_.String(); }
  std::string RemoteAddr() const override { return remote_.String(); }
  std::string Alpn() const override;

  // For the stream handles.
  Mutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }
  void ScheduleFlush() REQUIRES(mu_);
  ngtcp2_conn* conn() REQUIRES(mu_) { return conn_; }
  std::optional<Error> ErrLocked() const REQUIRES(mu_) { return error_; }
  void QueueSend(StreamState* s) REQUIRES(mu_);
  void ReleaseStream(int64_t id) REQUIRES(mu_);
  // A stream handle was made or destroyed: keeps the open-stream count and
  // the keep-alive that depends on it.
  void HandleMadeLocked() REQUIRES(mu_);
  void HandleGoneLocked() REQUIRES(mu_);
  // Read gave the peer n more bytes of credit: announced with the next
  // packets written, and a write is scheduled once enough has gathered.
  void CreditGivenLocked(size_t n) REQUIRES(mu_);
  const Config& config() const { return config_; }

 private:
  friend struct Callbacks;

  Status InitConn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* hd) REQUIRES(mu_);
  void OnTimer();
  void OnReadable();
  // Writes what ngtcp2 has to send, within its send quantum, and re-arms
  // the timer.
  void WritePacketsLocked() REQUIRES(mu_);
  void ArmTimerLocked() REQUIRES(mu_);
  // Records that ngtcp2 took ndatalen bytes (and the FIN when flagged) of
  // the stream at the send queue's front.
  void ConsumedLocked(StreamState* st, int64_t ndatalen, uint32_t flags) REQUIRES(mu_);
  void HandleErrorLocked(int rv) REQUIRES(mu_);
  // Once the handshake completed: keeps what the session still answers
  // (exporter, ALPN) and frees it, about 11 KiB a connection.
  void ReleaseTlsLocked() REQUIRES(mu_);
  void ApplyKeepAliveLocked() REQUIRES(mu_);
  // Ends the connection: records why, wakes every waiter and leaves the
  // loop.
  void EndLocked(Error err, std::optional<CloseInfo> info) REQUIRES(mu_);
  void SendCloseLocked(const ngtcp2_connection_close_error& ccerr) REQUIRES(mu_);
  // Wakes a stream's waiters once the current burst is processed (one
  // wake-up per burst instead of one per packet).
  void WakeLaterLocked(const std::shared_ptr<StreamState>& st) REQUIRES(mu_);
  // The streams to wake; signalled by WakeAll after the mutex is released,
  // so that the woken thread does not block on it at once.
  std::vector<std::shared_ptr<StreamState>> TakeWakeupsLocked() REQUIRES(mu_);
  static void WakeAll(const std::vector<std::shared_ptr<StreamState>>& streams);
  std::shared_ptr<StreamState> StateLocked(int64_t id) REQUIRES(mu_);

  EventLoop& loop_;
  const Config config_;
  const bool is_server_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  int fd_ GUARDED_BY(mu_) = -1;
  bool own_fd_ = false;
  SocketAddress local_, remote_;
  ServerHooks* hooks_ GUARDED_BY(mu_) = nullptr;  // server only, until detached
  std::shared_ptr<Credentials> cred_;
  std::string verify_name_;  // GnuTLS points into it for the session's life

  mutable Mutex mu_;
  CondVar cv_;  // handshake, stream credit, accept queue, end
  ngtcp2_conn* conn_ GUARDED_BY(mu_) = nullptr;
  gnutls_session_t tls_ GUARDED_BY(mu_) = nullptr;  // null once released
  gnutls_keylog_func prev_keylog_ GUARDED_BY(mu_) = nullptr;
  std::string exporter_secret_ GUARDED_BY(mu_);
  gnutls_digest_algorithm_t prf_hash_ GUARDED_BY(mu_) = GNUTLS_DIG_UNKNOWN;
  std::string alpn_ GUARDED_BY(mu_);
  bool handshake_done_ GUARDED_BY(mu_) = false;
  std::optional<Error> error_ GUARDED_BY(mu_);
  std::optional<CloseInfo> close_info_ GUARDED_BY(mu_);
  bool left_loop_ GUARDED_BY(mu_) = false;
  bool flush_pending_ GUARDED_BY(mu_) = false;
  uint64_t timer_id_ GUARDED_BY(mu_) = 0;
  uint64_t timer_at_ GUARDED_BY(mu_) = UINT64_MAX;
  std::map<int64_t, std::shared_ptr<StreamState>> streams_ GUARDED_BY(mu_);
  // Lists, not deques: an empty deque holds a 512-byte block, and most
  // connections sit idle with both queues empty.
  std::list<std::shared_ptr<StreamState>> accept_queue_ GUARDED_BY(mu_);
  std::list<int64_t> send_queue_ GUARDED_BY(mu_);
  std::vector<int64_t> blocked_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<StreamState>> wake_ GUARDED_BY(mu_);
  uint64_t credit_unsent_ GUARDED_BY(mu_) = 0;
  std::vector<ngtcp2_cid> server_cids_ GUARDED_BY(mu_);
  size_t open_handles_ GUARDED_BY(mu_) = 0;
};

}  // namespace velnor::mesh::quic::internal
