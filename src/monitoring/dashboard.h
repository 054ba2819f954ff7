// The console's dashboard views: the monitoring summary and series, and the
// live cards of the server, the coordinator, the ingress and the relays.
//
//   "/v1/monitoring/summary"  totals, availability, datagram counters and
//                             the five series of the last 12 hours
//   "/v1/monitoring/series"   the five series of one service (?service=,
//                             ?hours= 1..168, ?buckets= 3..96)
//   "/v1/monitoring/live/*"   one card each, built by the LiveProvider
//
// The series come from the metric history where it has them; otherwise the
// summary and the coordinator's series are derived from the latest events
// and the registry's current values, and other services are unavailable.
// GET only (else 405 without a body). Nothing is kept between requests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "core/http.h"
#include "metrics/registry.h"
#include "monitoring/history.h"
#include "monitoring/series.h"
#include "monitoring/store.h"
#include "types/monitoring.h"

namespace velnor::monitoring {

// The mesh figures of the summary and the coordinator card.
struct NodeCounts {
  int64_t total_peers = 0;
  int64_t online = 0;
  int64_t offline = 0;
  int64_t nodes = 0;
  int64_t acls = 0;
  int64_t services = 0;
  int64_t users = 0;
  int64_t teams = 0;
  bool operator==(const NodeCounts&) const = default;
};

// round(online / total * 100), 0 without peers.
int64_t PeerAvailability(const NodeCounts& c);

// What one walk of the registry gives the dashboard.
struct RegistryFigures {
  std::optional<int64_t> datagrams_in, datagrams_out;  // the counters' totals
  // Mean of every child of the heartbeat latency histogram, in ms; absent
  // when nothing was observed.
  std::optional<int64_t> heartbeat_latency_ms;
  // Any type, the later entry of a name winning.
  double db_active = 0, db_max = 0, queue_depth = 0;
  // The first gauge of each name.
  std::map<std::string, double, std::less<>> gauges;
  double Gauge(std::string_view name) const;
};
RegistryFigures ReadRegistry(const metrics::MetricsRegistry* registry);
// max(active / max * 100 (0 without a max), 5 * queue), rounded, 0..100.
int64_t UtilizationPercent(double active, double max, double queue);

// The series derived from events (at most the latest 200, oldest first)
// and the registry's figures over the 12 hours before now.
SummarySeries BuildSummarySeries(const std::vector<types::MonitoringEvent>& events, const RegistryFigures& figures,
                                 int64_t base_availability, Time now);

struct LiveFreshness {
  Time collected_at;
  int64_t age_seconds = 0;
  bool stale = false;
};
VELNOR_JSON(LiveFreshness,
            F("collected_at", &LiveFreshness::collected_at),
            F("age_seconds", &LiveFreshness::age_seconds),
            F("stale", &LiveFreshness::stale))

struct LiveServerResponse {
  Time updated_at;
  std::string source_node_id;
  std::string source_node_name;
  std::optional<int64_t> cpu_usage_percent;
  std::optional<int64_t> memory_usage_percent;
  std::optional<int64_t> disk_usage_percent;
  std::optional<uint64_t> network_rx_bytes;
  std::optional<uint64_t> network_tx_bytes;
  std::optional<uint64_t> uptime_seconds;
  LiveFreshness freshness;
  std::string note;
};
VELNOR_JSON(LiveServerResponse,
            F("updated_at", &LiveServerResponse::updated_at),
            F("source_node_id", &LiveServerResponse::source_node_id, kOmitEmpty),
            F("source_node_name", &LiveServerResponse::source_node_name, kOmitEmpty),
            F("cpu_usage_percent", &LiveServerResponse::cpu_usage_percent, kOmitEmpty),
            F("memory_usage_percent", &LiveServerResponse::memory_usage_percent, kOmitEmpty),
            F("disk_usage_percent", &LiveServerResponse::disk_usage_percent, kOmitEmpty),
            F("network_rx_bytes", &LiveServerResponse::network_rx_bytes, kOmitEmpty),
            F("network_tx_bytes", &LiveServerResponse::network_tx_bytes, kOmitEmpty),
            F("uptime_seconds", &LiveServerResponse::uptime_seconds, kOmitEmpty),
            F("freshness", &LiveServerResponse::freshness),
            F("note", &LiveServerResponse::note, kOmitEmpty))

struct LiveServiceResponse {
  Time updated_at;
  std::string service;
  std::string status;  // "healthy", "degraded", "critical" or "unknown"
  std::optional<int64_t> availability_percent;
  std::optional<int64_t> utilization_percent;
  std::optional<int64_t> latency_ms;
  std::optional<int64_t> throughput_per_second;
  LiveFreshness freshness;
  std::map<std::string, double> details;
  std::string note;
};
VELNOR_JSON(LiveServiceResponse,
            F("updated_at", &LiveServiceResponse::updated_at),
            F("service", &LiveServiceResponse::service),
            F("status", &LiveServiceResponse::status),
            F("availability_percent", &LiveServiceResponse::availability_percent, kOmitEmpty),
            F("utilization_percent", &LiveServiceResponse::utilization_percent, kOmitEmpty),
            F("latency_ms", &LiveServiceResponse::latency_ms, kOmitEmpty),
            F("throughput_per_second", &LiveServiceResponse::throughput_per_second, kOmitEmpty),
            F("freshness", &LiveServiceResponse::freshness),
            F("details", &LiveServiceResponse::details, kOmitEmpty),
            F("note", &LiveServiceResponse::note, kOmitEmpty))

// The freshness of data collected at t (zero: unknown and stale), stale
// past bound.
LiveFreshness LiveFreshnessFrom(Time t, Time now, Duration bound = Duration::Seconds(30));
// >= 97 "healthy", >= 85 "degraded", > 0 "critical", else "unknown".
std::string StatusFromAvailability(int64_t a);
// >= 95 "critical", >= 85 "degraded", else "healthy".
std::string StatusFromUtilization(int64_t u);

// Builds the cards; the composition root implements it. Safe for
// concurrent calls. An error fails the request (500).
class LiveProvider {
 public:
  virtual ~LiveProvider() = default;
  virtual Result<LiveServerResponse> ServerSnapshot(const Context& ctx) = 0;
  // Never fails for an unknown name: its card says "unknown service".
  virtual Result<LiveServiceResponse> ServiceSnapshot(const Context& ctx, std::string_view service) = 0;
};

struct DashboardOptions {
  std::shared_ptr<Store> store;                  // the events; may be null
  const metrics::MetricsRegistry* registry = nullptr;  // may be null
  // May be empty: all zeros. An error when the store cannot be read
  // (answered 503: the figures are never shown as zeros then).
  std::function<Result<NodeCounts>()> counts;
  // The metric history, asked at each request; null without PostgreSQL.
  std::function<std::shared_ptr<HistoryReader>()> history;
  std::shared_ptr<LiveProvider> live;            // null: the cards answer 501
  const Clock* clock = nullptr;                  // null: the system clock
};

struct DashboardHandlers {
  core::http::Handler Summary, Series, ServerLive, CoordinatorLive, IngressLive, RelayLive;
};

DashboardHandlers NewDashboardHandlers(DashboardOptions options);

}  // namespace velnor::monitoring
