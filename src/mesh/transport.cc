/*
 * Opens service streams to mesh hosts over QUIC: on a cached direct connection if there is one,
 * else by dialing the host's direct endpoints, and failing those through a relay.
 * DialServiceStream drives this and hands out a stream only after the node accepted the service
 * header. Direct connections live in conns_, with lru_ holding their order of use, and relay
 * connections in relay_cache_, keyed by the peer's host and not by the relay. Both are guarded by
 * mu_, which is released before dialing. An optional reaper thread closes idle connections;
 * Close() joins it before closing what is cached.
 */
#include "mesh/transport.h"

#include "base/strings.h"
#include "mesh/hybrid.h"
#include "mesh/hybrid_quic.h"
#include "mesh/wire.h"
#include "types/addressing.h"

namespace velnor::mesh {

// Marks a relay's refusal, as opposed to a failure to reach the relay or to read its reply; the
// two predicates below test for it.
const Error ErrRelayForwardFailed("relay forward failed");

namespace {

constexpr std::string_view kAlpn = "VELNOR";
constexpr std::string_view kRelayServerName = "VELNOR";
constexpr int kHealthPruneFailures = 5;

// Accepts IP literals only: a host name fails to parse and is refused, with no lookup.
bool IsMeshHost(std::string_view host) {
  auto ip = types::IP::Parse(host);
  if (!ip) return false;
  if (ip->Is4()) return types::ParseMeshIP(ip->String()).has_value();
  return types::IsMeshIPv6(*ip);
}

// The "relay forward failed:" prefix is also what IsRelayForwardResponseFailure searches for, so
// the two texts must change together.
Error RelayRefusal(std::string_view text) {
  return WrapWith(ErrRelayForwardFailed, fmt::format("relay forward failed: {}", text));
}

// The returned function refers to s, so the stream must outlive it.
wire::ReadFn StreamReader(quic::Stream& s) {
  return [&s](char* buf, size_t n) { return s.Read(buf, n); };
}

}  // namespace

// The text search also catches an error that kept the message but no longer matches
// ErrRelayForwardFailed.
bool IsRelayForwardResponseFailure(const Error& err) {
  return err.Is(ErrRelayForwardFailed) || err.message().find("relay forward failed:") != std::string::npos;
}

// Tells a refusal about the target itself from other refusals by the relay's wording, in either
// case of letters: "Target not found" counts, while a failed dial doesn't, as it lacks the
// ErrRelayForwardFailed mark.
bool RelayTargetUnavailable(const Error& err) {
  if (!err.Is(ErrRelayForwardFailed)) return false;
  std::string lower = AsciiLower(err.message());
  return lower.find("target not found") != std::string::npos ||
         lower.find("target disconnected") != std::string::npos;
}

quic::Config MeshQuicConfig() {
  quic::Config c;
  c.datagrams = true;
  c.handshake_timeout = Duration::Seconds(10);
  c.max_idle_timeout = Duration::Seconds(30);
  // Must stay below max_idle_timeout, here 15 s against 30 s, or a quiet connection could time out
  // before a keep-alive goes out.
  c.keep_alive_with_streams = Duration::Seconds(15);
  return c;
}

// ---- Life. ---------------------------------------------------------------------

std::shared_ptr<MeshTransport> MeshTransport::New(Enrollment enrollment, std::shared_ptr<PeerRegistry> registry,
                                                  TransportOptions options) {
  std::shared_ptr<MeshTransport> t(new MeshTransport(std::move(enrollment), std::move(registry), std::move(options)));
  // The thread gets a raw pointer because a shared_ptr would keep the transport alive and its
  // destructor from running. The pointer stays valid since the destructor joins the thread through
  // Close().
  if (t->options_.reaper) t->reaper_ = std::thread([raw = t.get()] { raw->RunReaper(); });
  return t;
}

MeshTransport::MeshTransport(Enrollment enrollment, std::shared_ptr<PeerRegistry> registry,
                             TransportOptions options)
    : enrollment_(std::move(enrollment)), registry_(std::move(registry)), options_(std::move(options)) {}

MeshTransport::~MeshTransport() { Close().IgnoreError("always succeeds"); }

// Sleeps one period, sweeps, and repeats until Close() sets reaper_stop_. The period is measured
// from the end of the last sweep in monotonic time, while idleness is judged by options_.clock, so
// changing that clock doesn't wake the thread.
void MeshTransport::RunReaper() {
  MutexLock l(reaper_mu_);
  for (;;) {
    int64_t until = MonotonicNanos() + options_.reaper_period.count();
    while (!reaper_stop_ && MonotonicNanos() < until) reaper_cv_.WaitUntil(reaper_mu_, until);
    if (reaper_stop_) return;
    // Released for the sweep, so Close() can set the stop flag meanwhile; it then waits for the
    // sweep in join().
    l.Unlock();
    ReapIdle();
    l.Lock();
  }
}

// Ends the transport once. reaper_stop_ doubles as the "already closed" mark, even when no reaper
// was started, so a second call, such as the destructor's, returns at once.
Status MeshTransport::Close() {
  {
    MutexLock l(reaper_mu_);
    if (reaper_stop_) return Ok();
    reaper_stop_ = true;
    reaper_cv_.SignalAll();
  }
  // Joined before mu_ is taken: a sweep in progress needs mu_ to finish, and holding it here would
  // deadlock.
  if (reaper_.joinable()) reaper_.join();
  MutexLock l(mu_);
  // Dials still under way see this flag and leave their connections out of the emptied caches.
  closed_ = true;
  for (auto& [host, c] : conns_) c.conn->Close(0, "transport closing");
  for (auto& [host, r] : relay_cache_) {
    if (r.conn) r.conn->Close(0, "transport closing");
  }
  conns_.clear();
  lru_.clear();
  relay_cache_.clear();
  return Ok();
}

// Trims the addresses and drops blanks and repeats, keeping the order, which is the order relays
// are tried in: {" a:1", "a:1", "", "b:2"} becomes {"a:1", "b:2"}.
void MeshTransport::SeedRelayAddresses(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    std::string t(TrimSpace(a));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  // A list with nothing usable leaves the former addresses in place.
  if (out.empty()) return;
  MutexLock l(mu_);
  relay_addrs_ = std::move(out);
}

// Returns a copy, so a caller can go through the relays without holding mu_.
std::vector<std::string> MeshTransport::RelayAddresses() const {
  MutexLock l(mu_);
  return relay_addrs_;
}

size_t MeshTransport::CachedConnections() const {
  MutexLock l(mu_);
  return conns_.size();
}

size_t MeshTransport::CachedRelayConnections() const {
  MutexLock l(mu_);
  return relay_cache_.size();
}

// May return a connection that has already ended, and doesn't count as a use: neither the idle
// mark nor the eviction order moves.
std::shared_ptr<quic::Connection> MeshTransport::CachedConnection(std::string_view host) const {
  MutexLock l(mu_);
  auto it = conns_.find(std::string(host));
  return it == conns_.end() ? nullptr : it->second.conn;
}

// ---- Service streams. ----------------------------------------------------------

Result<std::unique_ptr<StreamConn>> MeshTransport::DialServiceStream(const Context& ctx, std::string_view host_in,
                                                                     std::string_view service_in,
                                                                     std::string_view target_peer_id) {
  std::string host(TrimSpace(host_in));
  std::string_view service_id = TrimSpace(service_in);
  if (host.empty() || !IsMeshHost(host)) return Fail("mesh service stream requires a mesh IP host");
  if (service_id.empty()) return Fail("mesh service stream requires service_id");
  VELNOR_ASSIGN_OR_RETURN(Opened opened, OpenServiceStream(ctx, host, target_peer_id));
  if (auto st = WriteBridgeHandshake(ctx, *opened.stream, host, service_id); !st) {
    // The node turned the service down or didn't answer. Only the stream is closed; a cached
    // connection under it stays for later dials.
    opened.stream->Close().IgnoreError("the stream failed already");
    return Fail(st.error());
  }
  std::optional<std::string> local, remote;
  // A relayed stream comes without a connection here, so its addresses stay absent.
  if (opened.conn) {
    local = opened.conn->LocalAddr();
    remote = opened.conn->RemoteAddr();
  }
  return std::make_unique<StreamConn>(std::move(opened.stream), std::move(local), std::move(remote));
}

// Makes at most two attempts to open a stream. A cached connection may be dead without showing it
// yet, so a failed open drops it from the cache and the second attempt dials anew. A failed dial
// is returned at once, without another attempt.
Result<MeshTransport::Opened> MeshTransport::OpenServiceStream(const Context& ctx, const std::string& host,
                                                               std::string_view target) {
  std::shared_ptr<quic::Connection> conn;
  {
    MutexLock l(mu_);
    if (auto it = conns_.find(host); it != conns_.end()) {
      if (it->second.conn->Done()) {
        EraseConnLocked(it);
      } else {
        // Marked as used before the stream is opened, so the reaper doesn't take the connection
        // for idle in between.
        TouchConnLocked(it, options_.clock->Now());
        conn = it->second.conn;
      }
    }
  }
  for (int attempt = 0;; ++attempt) {
    if (!conn) {
      VELNOR_ASSIGN_OR_RETURN(Dialed d, DialPeerWithRelay(ctx, host, target));
      if (!d.direct) return Opened{nullptr, std::move(d.relayed)};
      // The result may be another thread's connection to the same host, with d.direct closed as
      // redundant, so the stream must be opened on what is returned.
      conn = CacheDirectConn(host, std::move(d.direct));
    }
    auto s = conn->OpenStream(ctx);
    if (s) return Opened{conn, std::move(*s)};
    // Leaves the cache without being closed, since other streams may still run on it.
    RemoveCachedConn(host, conn);
    if (attempt == 1) return Fail(s.error());
    conn = nullptr;
  }
}

// Tries the direct endpoints that are neither unreachable by class nor backing off, and falls back
// to a relay when none is left or none answers. The caller tells the cases apart by which Dialed
// field is set: direct holds a connection, relayed a stream already spliced to the target.
Result<MeshTransport::Dialed> MeshTransport::DialPeerWithRelay(const Context& ctx, const std::string& host,
                                                               std::string_view target) {
  std::vector<std::string> endpoints = registry_->EndpointsForIP(host);
  std::vector<std::string> dialable;
  if (!endpoints.empty()) {
    std::vector<IPPrefix> local = options_.local_subnets ? options_.local_subnets() : DefaultLocalSubnets();
    for (auto& ep : endpoints) {
      EndpointClass c = ClassifyEndpointAddress(ep, local);
      if (EndpointClassSkippable(c)) {
        LogEndpointSkippedOnce(host, ep, c);
      } else {
        dialable.push_back(std::move(ep));
      }
    }
  }
  if (!dialable.empty()) {
    // An error here ends the dial without a relay attempt; the relay endpoint is built from the
    // same certificate and key.
    VELNOR_ASSIGN_OR_RETURN(const quic::Endpoint* ep, DirectEndpoint());
    size_t start = EndpointIndex(host);
    size_t n = dialable.size();
    for (size_t j = 0; j < n; ++j) {
      // Each dial starts one endpoint further, to spread the load. With three endpoints and start
      // 4 the order is 1, 2, 0.
      const std::string& addr = dialable[(start + j) % n];
      if (EndpointFailedRecently(addr)) continue;
      auto conn = options_.direct_dialer ? options_.direct_dialer(ctx, *ep, addr, host)
                                         : DialDirectPeerEndpoint(ctx, *ep, addr, host);
      if (conn) {
        RecordEndpointSuccess(addr);
        return Dialed{std::move(*conn), nullptr};
      }
      RecordEndpointFailure(addr);
      if (options_.logger) {
        options_.logger->Error("mesh_dial_endpoint_error",
                               {{"host", host}, {"endpoint", addr}, {"error", conn.error()}});
      }
    }
  }
  return DialPeerViaRelay(ctx, host, target);
}

// Dials addr and then runs the hybrid handshake as the client. The two steps have separate time
// limits, both under ctx, so a slow dial doesn't eat into the handshake's allowance unless the
// caller's own deadline is near.
Result<std::shared_ptr<quic::Connection>> MeshTransport::DialDirectPeerEndpoint(const Context& ctx,
                                                                                const quic::Endpoint& ep,
                                                                                std::string_view addr,
                                                                                std::string_view host) {
  auto dial_ctx = WithTimeout(ctx, kDirectEndpointDialTimeout);
  auto conn = ep.DialAs(dial_ctx.ctx, addr, host);
  dial_ctx.cancel();
  if (!conn) return conn;
  auto hy_ctx = WithTimeout(ctx, kDirectHybridHandshakeTimeout);
  hybrid::HandshakeOptions opts;
  // Keeps the per-stream limit from outlasting the handshake context.
  opts.stream_timeout = std::min(kDirectHybridHandshakeTimeout, hy_ctx.ctx.Remaining());
  auto session = hybrid::Handshake(hy_ctx.ctx, hybrid::WrapConnection(*conn).get(), false, opts);
  hy_ctx.cancel();
  // TLS is up but the hybrid gate wasn't passed, so the connection must not reach a caller or the
  // cache.
  if (!session) {
    (*conn)->Close(0, "hybrid handshake failed");
    return Fail(Wrap(session.error(), "hybrid handshake"));
  }
  // The session is not kept: the gate proved both ends share this TLS
  // session and the hybrid secrets; stream bytes travel under QUIC's TLS.
  return conn;
}

// Adds c to the pool and returns the connection to use, which need not be c. conns_ and lru_ must
// stay in step: one list node per cached host, reached through the iterator in its map entry.
std::shared_ptr<quic::Connection> MeshTransport::CacheDirectConn(const std::string& host,
                                                                 std::shared_ptr<quic::Connection> c) {
  std::shared_ptr<quic::Connection> evicted;
  MutexLock l(mu_);
  if (closed_) return c;  // a dial that outlived Close: used, never cached
  Time now = options_.clock->Now();
  if (auto it = conns_.find(host); it != conns_.end()) {
    // Two threads may dial the same host at once, as no lock is held while dialing. The first to
    // arrive here wins, and the later connection is closed before a stream was opened for its
    // caller.
    if (!it->second.conn->Done()) {
      c->Close(0, "redundant connection");
      TouchConnLocked(it, now);
      return it->second.conn;
    }
    EraseConnLocked(it);
  }
  if (conns_.size() >= kMaxConns) {
    // The front of lru_ is the host used longest ago. Evicting before inserting keeps the pool at
    // kMaxConns or below.
    auto oldest = conns_.find(lru_.front());
    oldest->second.conn->Close(0, "evicted from pool");
    EraseConnLocked(oldest);
  }
  lru_.push_back(host);
  // The node has to be in the list already, so that std::prev(lru_.end()) points at this host.
  conns_[host] = CachedConn{c, now, std::prev(lru_.end())};
  return c;
}

// Caller holds mu_. The mark and the list position move together, which keeps lru_ sorted from
// oldest to newest use; ReapIdle stops early relying on that. splice moves the node without
// invalidating the stored iterator.
void MeshTransport::TouchConnLocked(ConnIter it, Time now) {
  it->second.last_active = now;
  lru_.splice(lru_.end(), lru_, it->second.lru);
}

// Caller holds mu_. The list node goes first, because its iterator is stored in the map entry
// erased next.
void MeshTransport::EraseConnLocked(ConnIter it) {
  lru_.erase(it->second.lru);
  conns_.erase(it);
}

// Compares the connection as well as the host, so a newer one cached by another thread in the
// meantime is kept.
void MeshTransport::RemoveCachedConn(const std::string& host, const std::shared_ptr<quic::Connection>& c) {
  MutexLock l(mu_);
  auto it = conns_.find(host);
  if (it != conns_.end() && it->second.conn == c) EraseConnLocked(it);
}

// Sends the service header and waits for the node's single status byte. Only wire::kStatusAccepted
// succeeds; a failed write, a failed read or another status becomes an error that names the host.
Status MeshTransport::WriteBridgeHandshake(const Context& ctx, quic::Stream& s, const std::string& host,
                                           std::string_view service_id) {
  // A node that never answers must not hold the dial (and the request
  // behind it) for ever.
  s.SetDeadline(ctx.Deadline().value_or(SystemClock().Now().Add(kServiceHeaderTimeout)));
  // Lifts the deadline on every way out. Left in place, it would later fail the reads and writes
  // of whoever receives the stream.
  struct ClearDeadline {
    quic::Stream& s;
    ~ClearDeadline() { s.SetDeadline(Time()); }
  } clear{s};
  if (auto st = s.Write(wire::ServiceHeader(service_id)); !st) {
    if (options_.header_write_failures) options_.header_write_failures->Inc();
    if (options_.logger) options_.logger->Error("mesh_handshake_write_error", {{"host", host}, {"error", st.error()}});
    return Fail(Wrap(st.error(), fmt::format("handshake write to {}", host)));
  }
  char status = 0;
  if (auto st = wire::ReadFull(StreamReader(s), &status, 1); !st) {
    if (options_.logger) {
      options_.logger->Error("mesh_handshake_ack_read_error", {{"host", host}, {"error", st.error()}});
    }
    return Fail(Wrap(st.error(), fmt::format("handshake ack read from {}", host)));
  }
  switch (static_cast<uint8_t>(status)) {
    case wire::kStatusAccepted:
      return Ok();
    case wire::kStatusUnauthorized:
      return Fail(Errorf("mesh target {} unauthorized (Resource ID unavailable)", host));
    case wire::kStatusVersionMismatch:
      return Fail(Errorf("mesh transport {} version mismatch", host));
    // The cast to uint8_t matters where char is signed: a status byte of 0xfe would otherwise be
    // the number -2.
    default:
      return Fail(Errorf("mesh transport {} unexpected ack: 0x{:02x}", host, static_cast<uint8_t>(status)));
  }
}

// ---- TLS and endpoint memory. ----------------------------------------------------

namespace {

// Builds a client endpoint from the node's enrollment. An unusable key pair is reported through
// CredentialsError() and not by New(), so both are checked before the endpoint is handed out.
Result<std::unique_ptr<quic::Endpoint>> MakeEndpoint(const Enrollment& e, std::string_view server_name,
                                                     const quic::Config& config) {
  if (e.mesh_cert.empty() || e.mesh_key.empty()) return Fail("node not enrolled for mesh connectivity");
  auto tls = std::make_shared<quic::ClientTlsConfig>();
  tls->cert_pem = e.mesh_cert;
  tls->key_pem = e.mesh_key;
  tls->ca_pem = e.mesh_ca_cert;
  tls->server_name = std::string(server_name);
  tls->alpn = {std::string(kAlpn)};
  VELNOR_ASSIGN_OR_RETURN(auto ep, quic::Endpoint::New(tls, config));
  if (const auto& err = ep->CredentialsError()) return Fail(Wrap(*err, "load mesh keypair"));
  return ep;
}

}  // namespace

// Made on first use and then kept, failure included: !direct_ep_ means not tried yet, !*direct_ep_
// means tried and failed, and later calls get that same error. The transport keeps ownership of
// the endpoint behind the pointer.
Result<const quic::Endpoint*> MeshTransport::DirectEndpoint() {
  MutexLock l(endpoints_mu_);
  // No server name is fixed, because this one endpoint serves all direct peers; each dial passes
  // the host to DialAs.
  if (!direct_ep_) direct_ep_ = MakeEndpoint(enrollment_, "", options_.quic);
  if (!*direct_ep_) return Fail(direct_ep_->error());
  return direct_ep_->value().get();
}

// Cached like the direct endpoint, but with a fixed server name: relays are dialed by address
// while their certificate is checked against kRelayServerName.
Result<const quic::Endpoint*> MeshTransport::RelayEndpoint() {
  MutexLock l(endpoints_mu_);
  if (!relay_ep_) relay_ep_ = MakeEndpoint(enrollment_, kRelayServerName, options_.quic);
  if (!*relay_ep_) return Fail(Wrap(relay_ep_->error(), "create relay TLS config"));
  return relay_ep_->value().get();
}

// Hands out a running count per host, 0, 1, 2 and so on; the caller reduces it modulo the number
// of endpoints, which may change between dials.
size_t MeshTransport::EndpointIndex(const std::string& host) {
  MutexLock l(mu_);
  return endpoint_idx_[host]++;
}

bool MeshTransport::EndpointFailedRecently(const std::string& addr) {
  MutexLock l(mu_);
  auto it = endpoint_health_.find(addr);
  // The endpoint may be dialed again from skip_until itself onward.
  return it != endpoint_health_.end() && options_.clock->Now() < it->second.skip_until;
}

void MeshTransport::RecordEndpointFailure(const std::string& addr) {
  MutexLock l(mu_);
  EndpointHealth& h = endpoint_health_[addr];
  h.failures++;
  Time now = options_.clock->Now();
  h.last_fail = now;
  // Doubles with each failure in a row: the first waits 1 time the initial back-off, the fourth 8
  // times, the seventh and later 64 times, before the cap at kEndpointMaxBackoff. Limiting the
  // shift to 6 keeps a long run of failures from overflowing it.
  Duration backoff = kEndpointInitialBackoff * (int64_t{1} << std::min(h.failures - 1, 6));
  h.skip_until = now.Add(std::min(backoff, kEndpointMaxBackoff));
}

void MeshTransport::RecordEndpointSuccess(const std::string& addr) {
  MutexLock l(mu_);
  // Forgets the whole history, so the next failure starts again at the initial back-off.
  endpoint_health_.erase(addr);
}

void MeshTransport::LogEndpointSkippedOnce(const std::string& host, const std::string& endpoint, EndpointClass c) {
  // Returns before asking the gate, so the gate is consulted only when a line can be written.
  if (!options_.logger) return;
  EndpointSkipLogger& gate = options_.skip_logger ? *options_.skip_logger : EndpointSkipLogger::Shared();
  if (!gate.ShouldLog(host + "|" + endpoint)) return;
  options_.logger->Info("mesh_endpoint_skipped_unreachable",
                        {{"host", host},
                         {"endpoint", endpoint},
                         {"class", EndpointClassName(c)},
                         {"reason", "private_off_link"},
                         {"fallback", "relay"},
                         {"note", "T2-5: private endpoint not on any local link; direct dial statically unreachable "
                                  "from this node"}});
}

// ---- Reaper. ------------------------------------------------------------------------

void MeshTransport::ReapIdle() {
  // Works in two steps: candidates are gathered under mu_, then each is looked up again, taken out
  // of its cache under the lock and closed after the lock is released.
  std::vector<std::string> direct, relayed;
  Time now = options_.clock->Now();
  auto idle = [&](Time last) { return now.Sub(last) > kIdleLimit; };
  {
    MutexLock l(mu_);
    // A connection under an open stream stays: a remote SSH session keeps
    // one stream for hours, and nothing else moves the idle marks.
    for (const auto& host : lru_) {
      // The lookup needs no check, since a host in lru_ has an entry in conns_.
      const CachedConn& c = conns_.find(host)->second;
      if (!idle(c.last_active)) break;  // and so is every one after it
      if (c.conn->OpenStreams() == 0) direct.push_back(host);
    }
    for (auto it = endpoint_health_.begin(); it != endpoint_health_.end();) {
      // Drops the record of an endpoint with six or more failures once its back-off has run out,
      // so addresses no longer in use don't pile up. If it is dialed and fails again, it starts
      // over at the initial back-off.
      if (it->second.failures > kHealthPruneFailures && !(now < it->second.skip_until)) {
        it = endpoint_health_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [host, r] : relay_cache_) {
      // relay_cache_ has no order of use, so all its entries are examined.
      if (r.conn && idle(r.last_used) && r.conn->OpenStreams() == 0) relayed.push_back(host);
    }
  }
  for (const auto& host : direct) {
    std::shared_ptr<quic::Connection> c;
    {
      MutexLock l(mu_);
      auto it = conns_.find(host);
      // The lock was released since the host was listed. A dial that reused or replaced the
      // connection has a fresh mark, and the entry is then left alone.
      if (it == conns_.end() || !idle(it->second.last_active)) continue;
      c = std::move(it->second.conn);
      EraseConnLocked(it);
    }
    c->Close(0, "idle timeout");
    if (options_.logger) options_.logger->Info("closing_idle_mesh_connection", {{"host", host}});
  }
  for (const auto& host : relayed) {
    std::shared_ptr<quic::Connection> c;
    {
      MutexLock l(mu_);
      auto it = relay_cache_.find(host);
      if (it == relay_cache_.end() || !it->second.conn || !idle(it->second.last_used)) continue;
      c = std::move(it->second.conn);
      relay_cache_.erase(it);
    }
    c->Close(0, "relay idle timeout");
  }
}

// ---- Relay forwarding. ---------------------------------------------------------------

std::shared_ptr<Mutex> MeshTransport::RelayDialLock(const std::string& host) {
  MutexLock l(mu_);
  // One mutex per host, shared so that a caller can hold it after mu_ is released. The entry stays
  // in the map, so later dials to the host meet on the same mutex.
  auto& m = relay_dial_locks_[host];
  if (!m) m = std::make_shared<Mutex>();
  return m;
}

// Gets a stream to the target through a relay: first on the cached relay connection, then by
// trying the relay addresses in order until one forwards. Without a target ID the registry must
// supply one for the host, since relays are asked by ID and not by IP.
Result<MeshTransport::Dialed> MeshTransport::DialPeerViaRelay(const Context& ctx, const std::string& host,
                                                              std::string_view target_in) {
  std::string target(target_in);
  if (target.empty()) target = registry_->IDForIP(host);
  if (target.empty()) return Fail(Errorf("relay fallback: cannot resolve agent ID for mesh IP {}", host));
  // An empty optional means "dial afresh"; a value is the final answer, be it a stream or an
  // error.
  if (auto handled = TryOpenCachedRelayStream(ctx, host, target)) return std::move(*handled);

  std::shared_ptr<Mutex> dial_lock = RelayDialLock(host);
  MutexLock serial(*dial_lock);
  // Looked up again under the dial lock: a thread that held it before may have cached a
  // connection, which saves a second dial to the relay.
  if (auto handled = TryOpenCachedRelayStream(ctx, host, target)) return std::move(*handled);

  std::vector<std::string> addrs = RelayAddresses();
  if (addrs.empty()) return Fail(Errorf("no relay client configured for fallback to {}", host));
  std::optional<Error> last;
  for (const auto& addr : addrs) {
    auto fw = DialRelayAndForward(ctx, nullptr, addr, target);
    // A refusal counts like a failed dial here: the next relay may still know the target.
    if (!fw) {
      if (options_.logger) {
        options_.logger->Warn("relay_fallback_candidate_failed",
                              {{"peer_ip", host}, {"relay_addr", addr}, {"error", fw.error()}});
      }
      last = fw.error();
      continue;
    }
    std::shared_ptr<quic::Connection> replaced;
    {
      MutexLock l(mu_);
      // After Close() the stream is still returned, but its connection isn't cached.
      if (!closed_) {
        RelayEntry& e = relay_cache_[host];
        // Moved out under the lock and closed after it.
        if (e.conn && e.conn != fw->conn) replaced = std::move(e.conn);
        e = RelayEntry{fw->conn, options_.clock->Now()};
      }
    }
    if (replaced) replaced->Close(0, "relay cache replaced");
    if (options_.logger) {
      options_.logger->Info("mesh_relay_fallback_established", {{"peer_ip", host}, {"relay_addr", addr}});
    }
    return Dialed{nullptr, std::move(fw->stream)};
  }
  // last is set here: addrs isn't empty, and each pass either returned or stored its error. Only
  // the last relay's error is carried on, so that one decides what RelayTargetUnavailable says.
  return Fail(WrapWith(*last, fmt::format("relay fallback to {}: all {} relay candidates failed (last: {})", host,
                                          addrs.size(), last->message())));
}

// Tries to reuse the relay connection cached for host. Returns nothing when there is none, when it
// has ended, or when it failed in a way a fresh dial may cure.
std::optional<Result<MeshTransport::Dialed>> MeshTransport::TryOpenCachedRelayStream(const Context& ctx,
                                                                                      const std::string& host,
                                                                                      std::string_view target) {
  std::shared_ptr<quic::Connection> conn;
  {
    MutexLock l(mu_);
    auto it = relay_cache_.find(host);
    if (it == relay_cache_.end() || !it->second.conn) return std::nullopt;
    if (!it->second.conn->Done()) {
      it->second.last_used = options_.clock->Now();
      conn = it->second.conn;
    }
  }
  if (!conn) {
    // Ended: drop whichever connection the entry still holds.
    MutexLock l(mu_);
    auto it = relay_cache_.find(host);
    // The entry may have been replaced since the lock was released, so Done() is asked again and a
    // live connection stays.
    if (it != relay_cache_.end() && it->second.conn && it->second.conn->Done()) relay_cache_.erase(it);
    return std::nullopt;
  }
  // A dead cached connection may delay a dial by this much at most.
  auto reuse = ctx.Remaining() <= kCachedRelayStreamOpenTimeout ? WithCancel(ctx)
                                                               : WithTimeout(ctx, kCachedRelayStreamOpenTimeout);
  auto fw = DialRelayAndForward(reuse.ctx, conn, "", target);
  reuse.cancel();
  if (fw) {
    MutexLock l(mu_);
    auto it = relay_cache_.find(host);
    // Refreshes the mark only if the entry still holds this connection.
    if (it != relay_cache_.end() && it->second.conn == conn) it->second.last_used = options_.clock->Now();
    return Result<Dialed>(Dialed{nullptr, std::move(fw->stream)});
  }
  RemoveCachedRelayConn(host, conn);
  // Tests the caller's ctx, not the shorter reuse context: running out of reuse time alone leads
  // to a fresh dial. A refusal by the relay is final here, as is an expired or cancelled ctx.
  if (ctx.Done() || IsRelayForwardResponseFailure(fw.error())) {
    return Result<Dialed>(Fail(Wrap(fw.error(), fmt::format("relay fallback to {} via cached relay", host))));
  }
  if (options_.logger) {
    options_.logger->Warn("cached_relay_stream_failed_retrying_fresh", {{"peer_ip", host}, {"error", fw.error()}});
  }
  return std::nullopt;
}

// Removes and closes the entry if it holds c; a null c matches whatever is cached. The close comes
// after mu_ is released.
void MeshTransport::RemoveCachedRelayConn(const std::string& host, const std::shared_ptr<quic::Connection>& c) {
  std::shared_ptr<quic::Connection> gone;
  {
    MutexLock l(mu_);
    auto it = relay_cache_.find(host);
    if (it == relay_cache_.end() || (c && it->second.conn != c)) return;
    gone = std::move(it->second.conn);
    relay_cache_.erase(it);
  }
  if (gone) gone->Close(0, "relay cache stale");
}

// Asks a relay to splice a new stream to target, over existing if given, else over a new
// connection to relay_addr. On failure it closes a connection it dialed itself but leaves existing
// to the caller, who has it in the cache.
Result<MeshTransport::Forwarded> MeshTransport::DialRelayAndForward(const Context& ctx,
                                                                    std::shared_ptr<quic::Connection> existing,
                                                                    std::string_view relay_addr,
                                                                    std::string_view target) {
  bool fresh = !existing;
  std::shared_ptr<quic::Connection> conn = std::move(existing);
  if (fresh) {
    VELNOR_ASSIGN_OR_RETURN(const quic::Endpoint* ep, RelayEndpoint());
    auto dialed = ep->Dial(ctx, relay_addr);
    if (!dialed) return Fail(Wrap(dialed.error(), "dial relay"));
    conn = std::move(*dialed);
  }
  auto close_fresh = [&](std::string_view reason) {
    if (fresh) conn->Close(0, reason);
  };
  auto opened = conn->OpenStream(ctx);
  if (!opened) {
    close_fresh("stream open failed");
    return Fail(Wrap(opened.error(), "open stream to relay"));
  }
  std::unique_ptr<quic::Stream> s = std::move(*opened);
  // Bounds the forward exchange by the caller's deadline, if it has one. It is lifted again before
  // the stream is returned, since the spliced stream is meant to outlive this dial.
  if (auto deadline = ctx.Deadline()) s->SetDeadline(*deadline);
  if (auto st = s->Write(wire::ForwardRequest(target)); !st) {
    s->SetDeadline(Time());
    s->Close().IgnoreError("the stream failed already");
    close_fresh("forward message failed");
    return Fail(Wrap(st.error(), "send forward message"));
  }
  auto reply = wire::ReadForwardReply(StreamReader(*s));
  s->SetDeadline(Time());
  if (!reply) {
    s->Close().IgnoreError("the stream failed already");
    close_fresh("forward response failed");
    return Fail(Wrap(reply.error(), "read forward response"));
  }
  if (!reply->ok) {
    s->Close().IgnoreError("the relay refused");
    close_fresh("forward failed: " + reply->refusal);
    return Fail(RelayRefusal(reply->refusal));
  }
  // From here on the stream's bytes are exchanged with the target node, so the service header can
  // follow on it.
  return Forwarded{std::move(conn), std::move(s)};
}

}  // namespace velnor::mesh
