// The accepting side: one UDP socket whose datagrams are routed to server
// connections by destination connection id.

#include <gnutls/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "base/signal.h"
#include "mesh/quic_conn.h"

namespace velnor::mesh::quic {

namespace {

using internal::ConnImpl;
using internal::SocketAddress;

std::string CidKey(const ngtcp2_cid& cid) { return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen); }

class ListenerImpl : public Listener, public internal::ServerHooks {
 public:
  ListenerImpl(EventLoop& loop, ServerTlsConfig tls, Config config) : loop_(loop), tls_(std::move(tls)), config_(config) {}

  Status Init(std::string_view addr) {
    VELNOR_ASSIGN_OR_RETURN(cred_, internal::Credentials::ForServer(tls_));
    VELNOR_ASSIGN_OR_RETURN(local_, internal::ResolveUDP(addr));
    fd_ = ::socket(local_.storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
    int buf = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    internal::EnableReceiveCoalescing(fd_);
    if (::bind(fd_, local_.get(), local_.len) != 0) {
      return Fail(Errorf("listen udp {}: {}", addr, std::strerror(errno)));
    }
    local_.len = sizeof(local_.storage);
    ::getsockname(fd_, local_.get(), &local_.len);
    StopSignal added;
    Status st = Ok();
    loop_.Post([&] {
      st = loop_.AddFd(fd_, [this] { OnReadable(); });
      added.Fire();
    });
    added.Wait();
    return st;
  }

  ~ListenerImpl() override {
    std::vector<std::shared_ptr<ConnImpl>> conns;
    {
      MutexLock l(mu_);
      closed_ = true;
      for (auto& [k, c] : routes_) conns.push_back(c);
      accept_.clear();
      cv_.SignalAll();
    }
    for (auto& c : conns) c->Close(0, "listener closed");
    // Unhook on the loop thread, where connections leave the loop, so that
    // no connection reaches this listener or its socket afterwards.
    StopSignal done;
    loop_.Post([&] {
      if (fd_ >= 0) loop_.RemoveFd(fd_);
      for (auto& c : conns) c->DetachFromListener();
      done.Fire();
    });
    done.Wait();
    if (fd_ >= 0) ::close(fd_);
  }

  Result<std::shared_ptr<Connection>> Accept(const Context& ctx) override {
    Registration reg = ctx.OnDone([this] {
      MutexLock l(mu_);
      cv_.SignalAll();
    });
    for (;;) {
      std::shared_ptr<ConnImpl> c;
      {
        MutexLock l(mu_);
        while (!closed_ && accept_.empty() && !ctx.Done()) cv_.Wait(mu_);
        if (closed_) return Fail("listener closed");
        if (accept_.empty()) return Fail(ctx.Err().value_or(ErrCanceled));
        c = accept_.front();
        accept_.pop_front();
      }
      // Outside our mutex: connections take it while holding theirs.
      if (!c->Done()) return std::shared_ptr<Connection>(c);
    }
  }

  std::string Addr() const override { return local_.String(); }

  size_t ConnectionCount() const override {
    MutexLock l(mu_);
    std::set<ConnImpl*> live;
    for (const auto& [k, c] : routes_) live.insert(c.get());
    return live.size();
  }

  // ServerHooks: called by connections with their own mutex held, so this
  // listener never calls into a connection while holding mu_.
  void AddConnectionID(const ngtcp2_cid& cid, std::shared_ptr<ConnImpl> conn) override {
    MutexLock l(mu_);
    if (!closed_) routes_[CidKey(cid)] = std::move(conn);
  }
  void RemoveConnectionID(const ngtcp2_cid& cid) override {
    MutexLock l(mu_);
    routes_.erase(CidKey(cid));
  }
  void HandshakeDone(std::shared_ptr<ConnImpl> conn) override {
    MutexLock l(mu_);
    if (closed_) return;
    accept_.push_back(std::move(conn));
    cv_.SignalAll();
  }
  void Ended(ConnImpl* conn) override {
    MutexLock l(mu_);
    for (auto it = routes_.begin(); it != routes_.end();) {
      it = it->second.get() == conn ? routes_.erase(it) : std::next(it);
    }
  }

 private:
  void OnReadable() {
    static thread_local uint8_t buf[65536];
    // Each connection writes once after the burst: its acknowledgements and
    // answers then cover every packet read, not one each.
    std::vector<std::shared_ptr<ConnImpl>> touched;
    for (int i = 0; i < 256; ++i) {
      SocketAddress from;
      internal::Received r = internal::ReceiveSegments(fd_, buf, sizeof(buf), &from);
      if (r.n < 0) break;
      size_t n = static_cast<size_t>(r.n);
      for (size_t off = 0; off < n;) {
        // The datagrams that follow for the same connection id go along, to
        // be read under one lock.
        size_t end = off + std::min(r.seg, n - off);
        while (end < n && SameCid(buf + off, r.seg, buf + end, std::min(r.seg, n - end))) end += r.seg;
        end = std::min(end, n);
        auto conn = Route(from, buf + off, end - off, r.seg);
        if (conn && std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(conn);
        off = end;
      }
    }
    for (auto& c : touched) c->Flush();
  }

  static bool SameCid(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
    ngtcp2_version_cid va, vb;
    if (ngtcp2_pkt_decode_version_cid(&va, a, alen, internal::kServerCidLen) != 0 ||
        ngtcp2_pkt_decode_version_cid(&vb, b, blen, internal::kServerCidLen) != 0) {
      return false;
    }
    return va.dcidlen == vb.dcidlen && std::memcmp(va.dcid, vb.dcid, va.dcidlen) == 0;
  }

  // Hands n bytes of datagrams of seg bytes each, all for one connection
  // id, to their connection (made for a client's Initial); the connection,
  // or null when they were dropped.
  std::shared_ptr<ConnImpl> Route(const SocketAddress& from, const uint8_t* data, size_t n, size_t seg) {
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, std::min(seg, n), internal::kServerCidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      SendVersionNegotiation(from, vc);
      return nullptr;
    }
    if (rv != 0) return nullptr;
    std::shared_ptr<ConnImpl> conn;
    {
      MutexLock l(mu_);
      if (closed_) return nullptr;
      auto it = routes_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
      if (it != routes_.end()) conn = it->second;
    }
    if (!conn) {
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, data, std::min(seg, n)) != 0) return nullptr;  // not a client's Initial: drop
      conn = std::make_shared<ConnImpl>(loop_, config_, true);
      if (!conn->InitServer(fd_, local_, from, hd, tls_, cred_, this)) {
        Ended(conn.get());
        return nullptr;
      }
    }
    conn->OnPackets(from, data, n, seg);
    return conn;
  }

  // RFC 9000 5.2.2: a long-header datagram of a version we do not speak,
  // large enough to open a connection (ngtcp2 checks the 1200 bytes), is
  // answered with the versions we do, so that the client need not idle
  // out. The ids are the client's, swapped. Nothing is kept.
  void SendVersionNegotiation(const SocketAddress& to, const ngtcp2_version_cid& vc) {
    static constexpr uint32_t kVersions[] = {NGTCP2_PROTO_VER_V1};
    uint8_t unused = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    uint8_t pkt[1 + 4 + 1 + 255 + 1 + 255 + sizeof(kVersions)];
    ngtcp2_ssize len = ngtcp2_pkt_write_version_negotiation(pkt, sizeof(pkt), unused, vc.scid, vc.scidlen, vc.dcid,
                                                           vc.dcidlen, kVersions, std::size(kVersions));
    if (len > 0) internal::SendPacket(fd_, false, to, pkt, static_cast<size_t>(len));
  }

  EventLoop& loop_;
  const ServerTlsConfig tls_;
  const Config config_;
  std::shared_ptr<internal::Credentials> cred_;
  SocketAddress local_;
  int fd_ = -1;

  mutable Mutex mu_;
  CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::shared_ptr<ConnImpl>> routes_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<ConnImpl>> accept_ GUARDED_BY(mu_);
};

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view addr, const ServerTlsConfig& tls,
                                                   const Config& config) {
  auto l = std::make_unique<ListenerImpl>(EventLoop::Shared(), tls, config);
  VELNOR_RETURN_IF_ERROR(l->Init(addr));
  return std::unique_ptr<Listener>(std::move(l));
}

}  // namespace velnor::mesh::quic
