#include "metrics/common.h"

namespace velnor::metrics {

std::unique_ptr<Metrics> Metrics::NewWithRegistry(std::string_view service, MetricsRegistry* registry) {
  std::unique_ptr<Metrics> m(new Metrics());
  if (registry == nullptr) {
    m->owned_registry_ = std::make_unique<MetricsRegistry>(std::string(service));
    registry = m->owned_registry_.get();
  }
  m->Registry = registry;
  m->RegisterAll();
  return m;
}

void Metrics::RegisterAll() {
  // A name taken already keeps the first family; the result is not used.
  (void)Registry->Register(&HTTPRequestsTotal);
  (void)Registry->Register(&HTTPRequestDuration);
  (void)Registry->Register(&EnrollsTotal);
  (void)Registry->Register(&HeartbeatsTotal);
  (void)Registry->Register(&AuthFailuresTotal);
  (void)Registry->Register(&QuicDatagramsInTotal);
  (void)Registry->Register(&QuicDatagramsOutTotal);
  (void)Registry->Register(&QuicDatagramsDroppedTotal);
  (void)Registry->Register(&QuicConnectionsActive);
  (void)Registry->Register(&QuicConnectionsTotal);
  (void)Registry->Register(&QuicConnectionDuration);
  (void)Registry->Register(&QuicBytesInTotal);
  (void)Registry->Register(&QuicBytesOutTotal);
  (void)Registry->Register(&QuicConnectionsRejectedTotal);
  (void)Registry->Register(&QuicRateLimitDecisionsTotal);
  (void)Registry->Register(&QuicRateLimitTrackerSize);
  (void)Registry->Register(&SSEConnections);
  (void)Registry->Register(&MeshIngressStreamsTotal);
  (void)Registry->Register(&MeshIngressProxyErrorsTotal);
  (void)Registry->Register(&MeshIngressHandshakeFailuresTotal);
  (void)Registry->Register(&HeartbeatLatency);
  (void)Registry->Register(&CertificateRenewalDuration);
  (void)Registry->Register(&CertificateExpiryDays);
  (void)Registry->Register(&DatabaseConnectionsActive);
  (void)Registry->Register(&DatabaseConnectionsIdle);
  (void)Registry->Register(&DatabaseConnectionsMax);
  (void)Registry->Register(&DatabaseConnectionWaitCount);
  (void)Registry->Register(&DatabaseConnectionWaitSeconds);
  (void)Registry->Register(&DatabaseSQLiteReadOps);
  (void)Registry->Register(&DatabaseSQLiteWriteOps);
  (void)Registry->Register(&DatabaseSQLiteLockContention);
  (void)Registry->Register(&RelayCommandQueueDepth);
  (void)Registry->Register(&PeersTotal);
  (void)Registry->Register(&PeersOnline);
  (void)Registry->Register(&PeersOffline);
  (void)Registry->Register(&AvailabilityPercent);
  (void)Registry->Register(&QuicAcceptErrorsTotal);
  (void)Registry->Register(&RelayAgentIdentifyTotal);
  (void)Registry->Register(&RelayStreamForwardTotal);
  (void)Registry->Register(&RelayRedirectCommandsTotal);
  (void)Registry->Register(&RelayCertRenewalTotal);
  (void)Registry->Register(&RelayHeartbeatFailuresTotal);
  (void)Registry->Register(&RelayRateLimitViolationsTotal);
  (void)Registry->Register(&RelaySendLoopTimeoutsTotal);
  (void)Registry->Register(&AFXDPRecvErrorsTotal);
  (void)Registry->Register(&AFXDPDroppedTotal);
  (void)Registry->Register(&AFXDPTxErrorsTotal);
  (void)Registry->Register(&AFXDPReady);
  (void)Registry->Register(&IngressRequestsTotal);
  (void)Registry->Register(&IngressRequestDuration);
  (void)Registry->Register(&TCPRelayStarted);
  (void)Registry->Register(&TCPRelayEnded);
  (void)Registry->Register(&TCPRelayBytesIn);
  (void)Registry->Register(&TCPRelayBytesOut);
  (void)Registry->Register(&TCPRelayDialError);
  (void)Registry->Register(&TCPRelayRejected);
  (void)Registry->Register(&UDPRelayStarted);
  (void)Registry->Register(&UDPRelayEnded);
  (void)Registry->Register(&UDPRelayBytesIn);
  (void)Registry->Register(&UDPRelayBytesOut);
  (void)Registry->Register(&UDPRelayDialError);
}

core::http::Handler Metrics::Handler() const { return PrometheusHandler(Registry); }

void Metrics::RecordRateLimitDecision(std::string_view component, bool allowed) {
  QuicRateLimitDecisionsTotal.WithLabelValues({component, allowed ? "allowed" : "blocked"}).Inc();
}

void Metrics::SetRateLimitTrackerSize(std::string_view component, int64_t size) {
  QuicRateLimitTrackerSize.WithLabelValues({component}).Set(static_cast<double>(size));
}

core::http::Handler PrometheusHandler(const MetricsRegistry* registry) {
  return [registry](core::http::ResponseWriter& w, core::http::Request&) {
    if (registry == nullptr) {
      core::http::Error(w, "metrics unavailable", 503);
      return;
    }
    w.header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    Status st = registry->WritePrometheus([&w](std::string_view text) -> Status {
      if (w.Write(text) < text.size()) return Fail("short write");
      return Ok();
    });
    if (!st) core::http::Error(w, "failed to render metrics", 500);
  };
}

}  // namespace velnor::metrics
