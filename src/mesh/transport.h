// The client side of the mesh data plane: a byte stream to a service on a
// node, by the node's mesh address. The node is reached directly over QUIC
// with mesh mutual TLS and the hybrid handshake at one of the endpoints it
// reported, else through a relay that splices a stream to it. One QUIC
// connection per mesh host carries every service stream to that host;
// failing endpoints are skipped for a growing time; connections unused for
// five minutes are closed, unless they still carry open streams.
//
// Thread safety: every method may be called from many threads at once.
// One mutex guards the caches and is never held over network work; fresh
// relay dials are serialised per target host.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "core/log.h"
#include "mesh/endpoint_class.h"
#include "mesh/enrollment.h"
#include "mesh/peer_registry.h"
#include "mesh/quic.h"
#include "mesh/stream_conn.h"
#include "metrics/metric.h"

namespace velnor::mesh {

// A relay refused a FORWARD request; the error reads "relay forward
// failed: <the relay's text>". Compare with Is().
extern const Error ErrRelayForwardFailed;
// True when err is a relay refusal (or its text says it is one).
bool IsRelayForwardResponseFailure(const Error& err);
// True for a refusal saying the target node is unknown to the relay or
// gone ("target not found", "target disconnected").
bool RelayTargetUnavailable(const Error& err);

// The QUIC settings of every mesh dial: handshake 10 s, idle 30 s,
// datagrams, and a PING every 15 s while streams are open (so a quiet
// terminal outlives the idle limit).
quic::Config MeshQuicConfig();

// Dials one direct endpoint of host and passes the hybrid gate; replaceable
// for tests of the caches.
using DirectDialer = std::function<Result<std::shared_ptr<quic::Connection>>(
    const Context& ctx, const quic::Endpoint& endpoint, std::string_view addr, std::string_view host)>;

struct TransportOptions {
  core::StructuredLogger* logger = nullptr;  // null: nothing is logged; must outlive the transport
  // Raised when a service-stream header cannot be written; may be null.
  metrics::Counter* header_write_failures = nullptr;
  const Clock* clock = &SystemClock();  // endpoint memory and idleness; must outlive it
  // This host's link prefixes; empty: DefaultLocalSubnets.
  std::function<std::vector<IPPrefix>()> local_subnets;
  EndpointSkipLogger* skip_logger = nullptr;  // null: EndpointSkipLogger::Shared()
  quic::Config quic = MeshQuicConfig();
  // Runs ReapIdle every reaper_period; off in tests that drive it.
  bool reaper = true;
  Duration reaper_period = Duration::Seconds(60);
  DirectDialer direct_dialer;  // empty: QUIC, TLS and the hybrid handshake
};

class MeshTransport {
 public:
  static constexpr size_t kMaxConns = 1000;
  static constexpr Duration kDirectEndpointDialTimeout = Duration::Seconds(2);
  static constexpr Duration kDirectHybridHandshakeTimeout = Duration::Seconds(10);
  static constexpr Duration kEndpointInitialBackoff = Duration::Seconds(5);
  static constexpr Duration kEndpointMaxBackoff = Duration::Seconds(60);
  static constexpr Duration kIdleLimit = Duration::Seconds(300);
  static constexpr Duration kCachedRelayStreamOpenTimeout = Duration::Milliseconds(750);
  // Bound on the service-stream header exchange when the caller gives none.
  static constexpr Duration kServiceHeaderTimeout = Duration::Seconds(10);

  // A transport for enrollment's mesh identity (copied). registry must not
  // be null. Starts the reaper unless options say otherwise.
  static std::shared_ptr<MeshTransport> New(Enrollment enrollment, std::shared_ptr<PeerRegistry> registry,
                                            TransportOptions options = {});
  ~MeshTransport();  // Close()
  MeshTransport(const MeshTransport&) = delete;
  MeshTransport& operator=(const MeshTransport&) = delete;

  // A stream connected to service_id on the node at host (a mesh address,
  // no port or brackets); target_peer_id is the node's id for a relay (""
  // looks it up in the registry). ctx bounds the dial, the stream opening,
  // the relay exchange and the header exchange. Errors: "mesh service
  // stream requires a mesh IP host", "mesh service stream requires
  // service_id", "node not enrolled for mesh connectivity", "load mesh
  // keypair: ...", the relay fallback's errors (direct failures are only
  // logged), the stream-open error, "handshake write to <host>: ...",
  // "handshake ack read from <host>: ...", "mesh target <host>
  // unauthorized (Resource ID unavailable)", "mesh transport <host> version
  // mismatch", "mesh transport <host> unexpected ack: 0x<hh>".
  Result<std::unique_ptr<StreamConn>> DialServiceStream(const Context& ctx, std::string_view host,
                                                        std::string_view service_id,
                                                        std::string_view target_peer_id);

  // Replaces the relay addresses with addrs trimmed, without empty and
  // repeated entries (first wins), in order; an empty result keeps the
  // previous list.
  void SeedRelayAddresses(const std::vector<std::string>& addrs);
  std::vector<std::string> RelayAddresses() const;

  // Closes every cached connection ("transport closing") and stops the
  // reaper. Later calls do nothing. Dials under way are not waited for.
  Status Close();

  // One reaper pass: closes direct ("idle timeout") and relay ("relay idle
  // timeout") connections on which no stream was opened for more than five
  // minutes and that carry no open stream, and forgets endpoints that
  // failed more than five times once their skip time passed.
  void ReapIdle();

  // For tests and benchmarks.
  size_t CachedConnections() const;
  size_t CachedRelayConnections() const;
  std::shared_ptr<quic::Connection> CachedConnection(std::string_view host) const;

 private:
  struct CachedConn {
    std::shared_ptr<quic::Connection> conn;
    Time last_active;
    std::list<std::string>::iterator lru;  // its place in lru_
  };
  struct EndpointHealth {
    int failures = 0;
    Time last_fail;
    Time skip_until;
  };
  struct RelayEntry {
    std::shared_ptr<quic::Connection> conn;
    Time last_used;
  };
  // A direct connection with a new stream on it, or a relayed stream (conn
  // null).
  struct Opened {
    std::shared_ptr<quic::Connection> conn;
    std::unique_ptr<quic::Stream> stream;
  };
  struct Dialed {
    std::shared_ptr<quic::Connection> direct;  // else relayed
    std::unique_ptr<quic::Stream> relayed;
  };

  MeshTransport(Enrollment enrollment, std::shared_ptr<PeerRegistry> registry, TransportOptions options);
  void RunReaper();

  Result<Opened> OpenServiceStream(const Context& ctx, const std::string& host, std::string_view target);
  Result<Dialed> DialPeerWithRelay(const Context& ctx, const std::string& host, std::string_view target);
  Result<std::shared_ptr<quic::Connection>> DialDirectPeerEndpoint(const Context& ctx, const quic::Endpoint& ep,
                                                                   std::string_view addr, std::string_view host);
  std::shared_ptr<quic::Connection> CacheDirectConn(const std::string& host, std::shared_ptr<quic::Connection> c);
  void RemoveCachedConn(const std::string& host, const std::shared_ptr<quic::Connection>& c);
  using ConnIter = std::unordered_map<std::string, CachedConn>::iterator;
  void TouchConnLocked(ConnIter it, Time now) REQUIRES(mu_);
  void EraseConnLocked(ConnIter it) REQUIRES(mu_);
  Status WriteBridgeHandshake(const Context& ctx, quic::Stream& s, const std::string& host,
                              std::string_view service_id);
  // The mesh TLS endpoints, built once: direct dials name the host, relay
  // dials "VELNOR".
  Result<const quic::Endpoint*> DirectEndpoint();
  Result<const quic::Endpoint*> RelayEndpoint();
  size_t EndpointIndex(const std::string& host);
  bool EndpointFailedRecently(const std::string& addr);
  void RecordEndpointFailure(const std::string& addr);
  void RecordEndpointSuccess(const std::string& addr);
  void LogEndpointSkippedOnce(const std::string& host, const std::string& endpoint, EndpointClass c);

  // Relay forwarding.
  Result<Dialed> DialPeerViaRelay(const Context& ctx, const std::string& host, std::string_view target);
  // nullopt when the cache could not settle the request.
  std::optional<Result<Dialed>> TryOpenCachedRelayStream(const Context& ctx, const std::string& host,
                                                         std::string_view target);
  struct Forwarded {
    std::shared_ptr<quic::Connection> conn;
    std::unique_ptr<quic::Stream> stream;
  };
  Result<Forwarded> DialRelayAndForward(const Context& ctx, std::shared_ptr<quic::Connection> existing,
                                        std::string_view relay_addr, std::string_view target);
  void RemoveCachedRelayConn(const std::string& host, const std::shared_ptr<quic::Connection>& c);
  std::shared_ptr<Mutex> RelayDialLock(const std::string& host);

  const Enrollment enrollment_;
  const std::shared_ptr<PeerRegistry> registry_;
  const TransportOptions options_;

  Mutex endpoints_mu_;  // builds the two endpoints once
  std::optional<Result<std::unique_ptr<quic::Endpoint>>> direct_ep_ GUARDED_BY(endpoints_mu_);
  std::optional<Result<std::unique_ptr<quic::Endpoint>>> relay_ep_ GUARDED_BY(endpoints_mu_);

  mutable Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::unordered_map<std::string, CachedConn> conns_ GUARDED_BY(mu_);
  // The hosts of conns_, least recently active first: eviction takes the
  // front, and a reaper tick stops at the first host still in use.
  std::list<std::string> lru_ GUARDED_BY(mu_);
  std::unordered_map<std::string, size_t> endpoint_idx_ GUARDED_BY(mu_);
  std::unordered_map<std::string, EndpointHealth> endpoint_health_ GUARDED_BY(mu_);
  std::vector<std::string> relay_addrs_ GUARDED_BY(mu_);
  std::unordered_map<std::string, RelayEntry> relay_cache_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<Mutex>> relay_dial_locks_ GUARDED_BY(mu_);

  Mutex reaper_mu_;
  CondVar reaper_cv_;
  bool reaper_stop_ GUARDED_BY(reaper_mu_) = false;
  std::thread reaper_;
};

}  // namespace velnor::mesh
