/*
 * Builds the common set of metric families, enters it in a registry and serves that registry as a
 * Prometheus text page. NewWithRegistry settles on a registry, the caller's or one of its own, and
 * RegisterAll then hands it the address of each family. The set and its handlers hold the registry
 * by plain pointer, so one supplied by the caller must outlive them both.
 */
#include "metrics/common.h"

namespace velnor::metrics {

// The service name is used only when registry is null and a new one is made; a registry passed in
// keeps its own name.
std::unique_ptr<Metrics> Metrics::NewWithRegistry(std::string_view service, MetricsRegistry* registry) {
  std::unique_ptr<Metrics> m(new Metrics());
  if (registry == nullptr) {
    // Owned by the set and freed with it; Registry below is then just a second pointer to the same
    // object.
    m->owned_registry_ = std::make_unique<MetricsRegistry>(std::string(service));
    registry = m->owned_registry_.get();
  }
  // Must come before RegisterAll, which goes through this pointer.
  m->Registry = registry;
  m->RegisterAll();
  return m;
}

// A family left out of this list can still be counted but does not reach the page by way of this
// set. When two sets share a registry, the second keeps counting in its own objects while the page
// shows the families of the first.
void Metrics::RegisterAll() {
  // A shared registry may hold these names already; the first family stays.
  constexpr const char* kKeepFirst = "a name taken already keeps the first family";
  // Each result is dropped separately, so one taken name does not keep the families after it from
  // being registered.
  Registry->Register(&HTTPRequestsTotal).IgnoreError(kKeepFirst);
  Registry->Register(&HTTPRequestDuration).IgnoreError(kKeepFirst);
  Registry->Register(&EnrollsTotal).IgnoreError(kKeepFirst);
  Registry->Register(&HeartbeatsTotal).IgnoreError(kKeepFirst);
  // EnhancedMetrics has a member of the same name; that is a separate object and is not registered
  // here.
  Registry->Register(&AuthFailuresTotal).IgnoreError(kKeepFirst);
  Registry->Register(&QuicDatagramsInTotal).IgnoreError(kKeepFirst);
  Registry->Register(&QuicDatagramsOutTotal).IgnoreError(kKeepFirst);
  Registry->Register(&QuicDatagramsDroppedTotal).IgnoreError(kKeepFirst);
  Registry->Register(&QuicConnectionsActive).IgnoreError(kKeepFirst);
  Registry->Register(&QuicConnectionsTotal).IgnoreError(kKeepFirst);
  Registry->Register(&QuicConnectionDuration).IgnoreError(kKeepFirst);
  Registry->Register(&QuicBytesInTotal).IgnoreError(kKeepFirst);
  Registry->Register(&QuicBytesOutTotal).IgnoreError(kKeepFirst);
  Registry->Register(&QuicConnectionsRejectedTotal).IgnoreError(kKeepFirst);
  Registry->Register(&QuicRateLimitDecisionsTotal).IgnoreError(kKeepFirst);
  Registry->Register(&QuicRateLimitTrackerSize).IgnoreError(kKeepFirst);
  Registry->Register(&SSEConnections).IgnoreError(kKeepFirst);
  Registry->Register(&MeshIngressStreamsTotal).IgnoreError(kKeepFirst);
  Registry->Register(&MeshIngressProxyErrorsTotal).IgnoreError(kKeepFirst);
  Registry->Register(&MeshIngressHandshakeFailuresTotal).IgnoreError(kKeepFirst);
  Registry->Register(&HeartbeatLatency).IgnoreError(kKeepFirst);
  Registry->Register(&CertificateRenewalDuration).IgnoreError(kKeepFirst);
  Registry->Register(&CertificateExpiryDays).IgnoreError(kKeepFirst);
  Registry->Register(&DatabaseConnectionsActive).IgnoreError(kKeepFirst);
  Registry->Register(&DatabaseConnectionsIdle).IgnoreError(kKeepFirst);
  Registry->Register(&DatabaseConnectionsMax).IgnoreError(kKeepFirst);
  Registry->Register(&DatabaseConnectionWaitCount).IgnoreError(kKeepFirst);
  Registry->Register(&DatabaseConnectionWaitSeconds).IgnoreError(kKeepFirst);
  Registry->Register(&DatabaseSQLiteReadOps).IgnoreError(kKeepFirst);
  Registry->Register(&DatabaseSQLiteWriteOps).IgnoreError(kKeepFirst);
  Registry->Register(&DatabaseSQLiteLockContention).IgnoreError(kKeepFirst);
  Registry->Register(&RelayCommandQueueDepth).IgnoreError(kKeepFirst);
  Registry->Register(&PeersTotal).IgnoreError(kKeepFirst);
  Registry->Register(&PeersOnline).IgnoreError(kKeepFirst);
  Registry->Register(&PeersOffline).IgnoreError(kKeepFirst);
  Registry->Register(&AvailabilityPercent).IgnoreError(kKeepFirst);
  Registry->Register(&QuicAcceptErrorsTotal).IgnoreError(kKeepFirst);
  Registry->Register(&RelayAgentIdentifyTotal).IgnoreError(kKeepFirst);
  Registry->Register(&RelayStreamForwardTotal).IgnoreError(kKeepFirst);
  Registry->Register(&RelayRedirectCommandsTotal).IgnoreError(kKeepFirst);
  Registry->Register(&RelayCertRenewalTotal).IgnoreError(kKeepFirst);
  Registry->Register(&RelayHeartbeatFailuresTotal).IgnoreError(kKeepFirst);
  Registry->Register(&RelayRateLimitViolationsTotal).IgnoreError(kKeepFirst);
  Registry->Register(&RelaySendLoopTimeoutsTotal).IgnoreError(kKeepFirst);
  Registry->Register(&AFXDPRecvErrorsTotal).IgnoreError(kKeepFirst);
  Registry->Register(&AFXDPDroppedTotal).IgnoreError(kKeepFirst);
  Registry->Register(&AFXDPTxErrorsTotal).IgnoreError(kKeepFirst);
  Registry->Register(&AFXDPReady).IgnoreError(kKeepFirst);
  Registry->Register(&IngressRequestsTotal).IgnoreError(kKeepFirst);
  Registry->Register(&IngressRequestDuration).IgnoreError(kKeepFirst);
  Registry->Register(&TCPRelayStarted).IgnoreError(kKeepFirst);
  Registry->Register(&TCPRelayEnded).IgnoreError(kKeepFirst);
  Registry->Register(&TCPRelayBytesIn).IgnoreError(kKeepFirst);
  Registry->Register(&TCPRelayBytesOut).IgnoreError(kKeepFirst);
  Registry->Register(&TCPRelayDialError).IgnoreError(kKeepFirst);
  Registry->Register(&TCPRelayRejected).IgnoreError(kKeepFirst);
  Registry->Register(&UDPRelayStarted).IgnoreError(kKeepFirst);
  Registry->Register(&UDPRelayEnded).IgnoreError(kKeepFirst);
  Registry->Register(&UDPRelayBytesIn).IgnoreError(kKeepFirst);
  Registry->Register(&UDPRelayBytesOut).IgnoreError(kKeepFirst);
  Registry->Register(&UDPRelayDialError).IgnoreError(kKeepFirst);
}

// The handler keeps the registry pointer and not the set. If the set owns the registry, the
// handler must not be called once the set is gone.
core::http::Handler Metrics::Handler() const { return PrometheusHandler(Registry); }

// Label values go by position, component first. A refused request for component "quic" adds one to
// the series "quic", "blocked".
void Metrics::RecordRateLimitDecision(std::string_view component, bool allowed) {
  QuicRateLimitDecisionsTotal.WithLabelValues({component, allowed ? "allowed" : "blocked"}).Inc();
}

// Overwrites the last size and does not add to it. The conversion to double is exact up to 2^53.
void Metrics::SetRateLimitTrackerSize(std::string_view component, int64_t size) {
  QuicRateLimitTrackerSize.WithLabelValues({component}).Set(static_cast<double>(size));
}

// A null registry is accepted here and checked on each request, so the route can be installed
// anyway and answers 503.
core::http::Handler PrometheusHandler(const MetricsRegistry* registry) {
  return [registry](core::http::ResponseWriter& w, core::http::Request&) {
    if (registry == nullptr) {
      core::http::Error(w, "metrics unavailable", 503);
      return;
    }
    // Set before the first write, because headers go out ahead of the body. Version 0.0.4 names
    // the Prometheus text format, not this program.
    w.header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    // The text reaches the response through this callback. A write that takes fewer bytes than it
    // was given is turned into an error, so a cut-off page is not reported to the renderer as
    // success.
    Status st = registry->WritePrometheus([&w](std::string_view text) -> Status {
      if (w.Write(text) < text.size()) return Fail("short write");
      return Ok();
    });
    if (!st) core::http::Error(w, "failed to render metrics", 500);
  };
}

}  // namespace velnor::metrics
