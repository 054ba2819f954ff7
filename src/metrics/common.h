// The common metric set: the 61 "velnor_" families that "/metrics" shows,
// the request-metrics middleware and the handler that renders the registry.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/http.h"
#include "metrics/family.h"
#include "metrics/metric.h"
#include "metrics/registry.h"

namespace velnor::metrics {

// Label values the middleware uses for requests whose method or path would
// otherwise come straight from the client: a method outside the standard
// set, and a request that matched no route (404 and 405 of the router).
inline constexpr std::string_view kOtherMethodLabel = "OTHER";
inline constexpr std::string_view kUnmatchedPathLabel = "unmatched";

// The families are created with the set and live as long as it does; all
// recording is thread-safe. Not copyable.
class Metrics {
 public:
  // A set registered in registry (not owned; must outlive the set), or in a
  // registry of its own named service when registry is nullptr. A family
  // whose name is already registered under its kind stays unregistered.
  static std::unique_ptr<Metrics> NewWithRegistry(std::string_view service, MetricsRegistry* registry);

  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Serves each request through next and counts it in HTTPRequestsTotal and
  // HTTPRequestDuration with the labels method, path and status. The path
  // label is the path of the route that matched (Request::pattern without a
  // method); requests that matched none count as kUnmatchedPathLabel, and
  // non-standard methods as kOtherMethodLabel, so clients cannot add
  // series at will. A detached response is counted when its stream ends. A
  // handler that throws is not counted. The set must outlive the handler.
  core::http::Handler WrapHandler(core::http::Handler next);

  // Renders Registry as Prometheus text (see PrometheusHandler).
  core::http::Handler Handler() const;

  // +1 on QuicRateLimitDecisionsTotal for component and "allowed" or
  // "blocked".
  void RecordRateLimitDecision(std::string_view component, bool allowed);
  // Sets QuicRateLimitTrackerSize for component.
  void SetRateLimitTrackerSize(std::string_view component, int64_t size);

  // Accepts metric objects and does nothing with them.
  template <typename... Ts>
  void MustRegister(Ts*...) {}

  // The registry the families are registered in. Never null.
  MetricsRegistry* Registry = nullptr;

  CounterVec HTTPRequestsTotal{
      "velnor_http_requests_total", "Total number of HTTP requests.", {"method", "path", "status"}};
  HistogramVec HTTPRequestDuration{"velnor_http_request_duration_seconds",
                                   "HTTP request duration in seconds.",
                                   {"method", "path", "status"},
                                   DefaultBuckets()};
  Counter EnrollsTotal{"velnor_enrolls_total", "Total number of successful enrollments."};
  Counter HeartbeatsTotal{"velnor_heartbeats_total", "Total number of successful heartbeats."};
  CounterVec AuthFailuresTotal{
      "velnor_auth_failures_total", "Total number of authentication failures.", {"reason"}};
  Counter QuicDatagramsInTotal{"velnor_quic_datagrams_in_total", "Total number of QUIC datagrams received."};
  Counter QuicDatagramsOutTotal{"velnor_quic_datagrams_out_total", "Total number of QUIC datagrams sent."};
  CounterVec QuicDatagramsDroppedTotal{
      "velnor_quic_datagrams_dropped_total", "Total number of QUIC datagrams dropped.", {"reason"}};
  Gauge QuicConnectionsActive{"velnor_quic_connections_active", "Current number of active QUIC connections."};
  Counter QuicConnectionsTotal{"velnor_quic_connections_total",
                               "Total number of QUIC connections accepted over lifetime."};
  Histogram QuicConnectionDuration{"velnor_quic_connection_duration_seconds",
                                   "Duration of QUIC connections in seconds.",
                                   {1, 5, 30, 60, 300, 900, 3600, 14400, 86400}};
  Counter QuicBytesInTotal{"velnor_quic_bytes_in_total", "Total bytes received via QUIC."};
  Counter QuicBytesOutTotal{"velnor_quic_bytes_out_total", "Total bytes sent via QUIC."};
  CounterVec QuicConnectionsRejectedTotal{
      "velnor_quic_connections_rejected_total", "Total number of rejected QUIC connections.", {"reason"}};
  CounterVec QuicRateLimitDecisionsTotal{"velnor_quic_rate_limit_decisions_total",
                                         "Total QUIC rate limiting decisions.",
                                         {"component", "decision"}};
  GaugeVec QuicRateLimitTrackerSize{
      "velnor_quic_rate_limit_tracker_size", "Current size of rate limiter IP tracker map.", {"component"}};
  Gauge SSEConnections{"velnor_sse_connections", "Number of active SSE connections."};
  Counter MeshIngressStreamsTotal{"velnor_mesh_ingress_streams_total",
                                  "Total number of mesh ingress streams opened."};
  Counter MeshIngressProxyErrorsTotal{"velnor_mesh_ingress_proxy_errors_total",
                                      "Total number of mesh ingress proxy errors."};
  Counter MeshIngressHandshakeFailuresTotal{"velnor_mesh_ingress_handshake_failures_total",
                                            "Total number of mesh ingress handshake failures."};
  HistogramVec HeartbeatLatency{"velnor_heartbeat_latency_seconds",
                                "Heartbeat round-trip latency by component and outcome.",
                                {"component", "status"},
                                {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}};
  HistogramVec CertificateRenewalDuration{"velnor_certificate_renewal_duration_seconds",
                                          "Certificate renewal latency by component and outcome.",
                                          {"component", "status"},
                                          {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60}};
  GaugeVec CertificateExpiryDays{
      "velnor_certificate_expiry_days", "Days until certificate expiry by component.", {"component"}};
  Gauge DatabaseConnectionsActive{"velnor_db_connections_active", "Active database connections in use."};
  Gauge DatabaseConnectionsIdle{"velnor_db_connections_idle", "Idle database connections in pool."};
  Gauge DatabaseConnectionsMax{"velnor_db_connections_max", "Maximum configured database connections."};
  Gauge DatabaseConnectionWaitCount{"velnor_db_connection_wait_count",
                                    "Cumulative number of waits for a database connection."};
  Gauge DatabaseConnectionWaitSeconds{"velnor_db_connection_wait_seconds",
                                      "Cumulative time spent waiting for a database connection."};
  Gauge DatabaseSQLiteReadOps{"velnor_db_sqlite_read_ops",
                              "Total SQLite read operations observed by the hybrid store."};
  Gauge DatabaseSQLiteWriteOps{"velnor_db_sqlite_write_ops",
                               "Total SQLite write operations observed by the hybrid store."};
  Gauge DatabaseSQLiteLockContention{"velnor_db_sqlite_lock_contention_percent",
                                     "Estimated SQLite lock contention percentage."};
  Gauge RelayCommandQueueDepth{"velnor_relay_command_queue_depth",
                               "Total pending relay control commands queued by the coordinator."};
  Gauge PeersTotal{"velnor_peers_total", "Current total number of peers known to the coordinator."};
  Gauge PeersOnline{"velnor_peers_online", "Current number of peers considered online by the coordinator."};
  Gauge PeersOffline{"velnor_peers_offline",
                     "Current number of peers considered offline by the coordinator."};
  Gauge AvailabilityPercent{"velnor_availability_percent",
                            "Current coordinator peer availability percentage."};
  Counter QuicAcceptErrorsTotal{"velnor_quic_accept_errors_total",
                                "Total number of QUIC accept loop errors."};
  CounterVec RelayAgentIdentifyTotal{
      "velnor_relay_agent_identify_total", "Total agent identification attempts.", {"status"}};
  CounterVec RelayStreamForwardTotal{
      "velnor_relay_stream_forward_total", "Total stream forward attempts.", {"status"}};
  CounterVec RelayRedirectCommandsTotal{
      "velnor_relay_redirect_commands_total", "Total redirect commands processed.", {"status"}};
  CounterVec RelayCertRenewalTotal{
      "velnor_relay_cert_renewal_total", "Total certificate renewal attempts.", {"status"}};
  Counter RelayHeartbeatFailuresTotal{"velnor_relay_heartbeat_failures_total",
                                      "Total relay heartbeat failures."};
  Counter RelayRateLimitViolationsTotal{
      "velnor_relay_rate_limit_violations_total",
      "Total rate limit violations (datagrams dropped due to rate limiting)."};
  Counter RelaySendLoopTimeoutsTotal{"velnor_relay_send_loop_timeouts_total",
                                     "Total send loop timeouts due to QUIC flow control."};
  Counter AFXDPRecvErrorsTotal{"velnor_af_xdp_rx_errors_total", "Total number of AF_XDP receive errors."};
  Counter AFXDPDroppedTotal{"velnor_af_xdp_drops_total", "Total number of AF_XDP packets dropped."};
  Counter AFXDPTxErrorsTotal{"velnor_af_xdp_tx_errors_total", "Total number of AF_XDP transmit errors."};
  Gauge AFXDPReady{"velnor_af_xdp_ready", "AF_XDP readiness status."};
  CounterVec IngressRequestsTotal{"velnor_ingress_requests_total",
                                  "Total number of ingress requests per resource.",
                                  {"resource_id", "host", "mode", "status"}};
  HistogramVec IngressRequestDuration{"velnor_ingress_request_duration_seconds",
                                      "Ingress request duration per resource.",
                                      {"resource_id", "host", "mode"},
                                      DefaultBuckets()};
  CounterVec TCPRelayStarted{"velnor_tcp_relay_started_total",
                             "Total number of TCP relay sessions started.",
                             {"resource_id", "host", "mode"}};
  HistogramVec TCPRelayEnded{"velnor_tcp_relay_duration_seconds",
                             "Duration of TCP relay sessions.",
                             {"resource_id", "host", "mode"},
                             {0.1, 1, 10, 60, 300, 3600}};
  CounterVec TCPRelayBytesIn{"velnor_tcp_relay_bytes_in_total",
                             "Total bytes received via TCP relay.",
                             {"resource_id", "host", "mode"}};
  CounterVec TCPRelayBytesOut{
      "velnor_tcp_relay_bytes_out_total", "Total bytes sent via TCP relay.", {"resource_id", "host", "mode"}};
  CounterVec TCPRelayDialError{
      "velnor_tcp_relay_dial_errors_total", "Total TCP relay dial errors.", {"resource_id", "host", "mode"}};
  CounterVec TCPRelayRejected{"velnor_tcp_relay_rejected_total",
                              "Total TCP relay rejections.",
                              {"resource_id", "host", "mode", "reason"}};
  CounterVec UDPRelayStarted{"velnor_udp_relay_started_total",
                             "Total number of UDP relay sessions started.",
                             {"resource_id", "host", "mode"}};
  HistogramVec UDPRelayEnded{"velnor_udp_relay_duration_seconds",
                             "Duration of UDP relay sessions.",
                             {"resource_id", "host", "mode"},
                             {0.1, 1, 10, 60, 300, 3600}};
  CounterVec UDPRelayBytesIn{"velnor_udp_relay_bytes_in_total",
                             "Total bytes received via UDP relay.",
                             {"resource_id", "host", "mode"}};
  CounterVec UDPRelayBytesOut{
      "velnor_udp_relay_bytes_out_total", "Total bytes sent via UDP relay.", {"resource_id", "host", "mode"}};
  CounterVec UDPRelayDialError{
      "velnor_udp_relay_dial_errors_total", "Total UDP relay dial errors.", {"resource_id", "host", "mode"}};

 private:
  Metrics() = default;
  void RegisterAll();

  std::unique_ptr<MetricsRegistry> owned_registry_;
};

// The "/metrics" handler over registry: Content-Type "text/plain;
// version=0.0.4; charset=utf-8" and the whole page in one write; 503
// "metrics unavailable" without a registry; 500 "failed to render metrics"
// when the write fails. The registry must outlive the handler.
core::http::Handler PrometheusHandler(const MetricsRegistry* registry);

}  // namespace velnor::metrics
