/*
 * Serves host and peer telemetry over HTTP and builds the live status cards for the server,
 * coordinator, ingress and relay. The cards are assembled on each call from the host collector,
 * node heartbeats, the store, the metrics registry and persisted history, all reached through the
 * Handler. MonitoringHistoryReader adapts that history to the interface the monitoring package's
 * history builders read from. Each card takes the time once and uses it for its query windows and
 * for the ages it works out itself, so these agree with each other. A card whose source is absent
 * still comes back, with status or note saying so.
 */
#include "api/telemetry.h"

#include <algorithm>
#include <cmath>

#include "api/handler.h"
#include "api/ingress_status.h"
#include "api/node_store.h"
#include "base/strings.h"
#include "core/http_json.h"
#include "monitoring/host_history.h"
#include "store/parts/db_health_ops.h"
#include "store/parts/relays_ops.h"

namespace velnor::api {
namespace {

using core::http::Request;
using core::http::ResponseWriter;
using monitoring::LiveFreshnessFrom;
using monitoring::LiveServerResponse;
using monitoring::LiveServiceResponse;
using monitoring::RoundHalfAway;

// The clock in the handler's services wins, and the system clock steps in only when none is set.
Time Now(const Handler& h) {
  const Clock* clock = h.services().clock != nullptr ? h.services().clock : &SystemClock();
  return clock->Now().UTC();
}

// Rounds first and then holds the result within 0 to 100, so 74.6 becomes 75, 104.2 becomes 100
// and -3 becomes 0.
int64_t Pct(double v) { return monitoring::ClampInt(RoundHalfAway(v), 0, 100); }

template <typename T>
void WriteJSON(ResponseWriter& w, int status, const T& v) {
  // Encoding comes before any part of the response is written, so a failure can still be answered
  // with a 500.
  auto body = json::Encode(v);
  if (!body) return core::httpjson::SendError(w, 500, "internal server error");
  core::http::WriteJSONText(w, status, *body);
}

// --------------------------------------------------------------- peer card

struct PeerTelemetryPeer {
  // handlePeerTelemetry fills this struct by position, so the order of the members must match its
  // initializer list. Many neighbours share a type, and a swapped pair would still compile.
  std::string id, name, mesh_ip, mesh_ipv6, dns_name;
  Time registered_at, last_seen;
  json::List<std::string> endpoints;
  std::string os, env, agent_version;
  bool is_exit_node = false, can_be_exit_node = false;
  std::string selected_exit_node_id;
};
VELNOR_JSON(PeerTelemetryPeer,
            F("id", &PeerTelemetryPeer::id),
            F("name", &PeerTelemetryPeer::name),
            F("mesh_ip", &PeerTelemetryPeer::mesh_ip),
            F("mesh_ipv6", &PeerTelemetryPeer::mesh_ipv6, kOmitEmpty),
            F("dns_name", &PeerTelemetryPeer::dns_name),
            F("registered_at", &PeerTelemetryPeer::registered_at),
            F("last_seen", &PeerTelemetryPeer::last_seen),
            F("endpoints", &PeerTelemetryPeer::endpoints, kOmitEmpty),
            F("os", &PeerTelemetryPeer::os),
            F("env", &PeerTelemetryPeer::env),
            F("agent_version", &PeerTelemetryPeer::agent_version, kOmitEmpty),
            F("is_exit_node", &PeerTelemetryPeer::is_exit_node),
            F("can_be_exit_node", &PeerTelemetryPeer::can_be_exit_node),
            F("selected_exit_node_id", &PeerTelemetryPeer::selected_exit_node_id, kOmitEmpty))

struct PeerTelemetryRuntime {
  // Also filled by position in handlePeerTelemetry; the three percentages and the two byte
  // counters are the pairs a reordering would silently mix up.
  double cpu_usage_percent = 0, memory_usage_percent = 0, disk_usage_percent = 0;
  uint64_t network_rx_bytes = 0, network_tx_bytes = 0;
  json::List<types::NodeNetworkStats> network;
  json::List<types::MeshRouteStats> mesh_routes;
  std::optional<types::AgentCapabilities> capabilities;
  uint64_t uptime_seconds = 0;
};
VELNOR_JSON(PeerTelemetryRuntime,
            F("cpu_usage_percent", &PeerTelemetryRuntime::cpu_usage_percent),
            F("memory_usage_percent", &PeerTelemetryRuntime::memory_usage_percent),
            F("disk_usage_percent", &PeerTelemetryRuntime::disk_usage_percent),
            F("network_rx_bytes", &PeerTelemetryRuntime::network_rx_bytes),
            F("network_tx_bytes", &PeerTelemetryRuntime::network_tx_bytes),
            F("network", &PeerTelemetryRuntime::network, kOmitEmpty),
            F("mesh_routes", &PeerTelemetryRuntime::mesh_routes, kOmitEmpty),
            F("capabilities", &PeerTelemetryRuntime::capabilities, kOmitEmpty),
            F("uptime_seconds", &PeerTelemetryRuntime::uptime_seconds))

struct PeerTelemetryResponse {
  Time updated_at;
  PeerTelemetryPeer peer;
  // Stays unset for a node that has no stats, which drops the key from the JSON instead of showing
  // zeros that look like measurements.
  std::optional<PeerTelemetryRuntime> runtime;
  std::optional<types::NodeInventory> inventory;
  metrics::HostFreshness freshness;
  std::string note;
};
VELNOR_JSON(PeerTelemetryResponse,
            F("updated_at", &PeerTelemetryResponse::updated_at),
            F("peer", &PeerTelemetryResponse::peer),
            F("runtime", &PeerTelemetryResponse::runtime, kOmitEmpty),
            F("inventory", &PeerTelemetryResponse::inventory, kOmitEmpty),
            F("freshness", &PeerTelemetryResponse::freshness),
            F("note", &PeerTelemetryResponse::note, kOmitEmpty))

// From the heartbeat's time: a time in the future keeps its negative age.
metrics::HostFreshness PeerFreshness(Time t, Time now) {
  // The age is cut to whole seconds, but staleness is judged on the full duration. Exactly 30 s is
  // still fresh, while 30.5 s shows an age of 30 and is stale. A heartbeat 5 s in the future gives
  // -5 and counts as fresh.
  Duration age = now.Sub(t);
  return metrics::HostFreshness{t.UTC(), age.count() / Duration::Seconds(1).count(), age > Duration::Seconds(30)};
}

}  // namespace

// ------------------------------------------------------------ history

Status MonitoringHistoryReader::Scan(const Context& ctx, std::string_view name, Time start, Time end,
                                     const monitoring::Labels& labels,
                                     const std::function<Status(const monitoring::HistoryPoint&)>& sink) {
  return history_->ScanMetrics(ctx, name, start, end, labels, [&](const store::MetricDataPoint& p) {
    // The stored type string shrinks to one flag, true for "histogram" alone. The sink's status is
    // handed back to the scan.
    return sink(monitoring::HistoryPoint{p.timestamp, p.value, p.count, p.type == "histogram"});
  });
}

Status MonitoringHistoryReader::SumBuckets(const Context& ctx, std::string_view name,
                                           const monitoring::Labels& labels, const monitoring::BucketWindow& w,
                                           monitoring::GaugeBuckets& out) {
  // Only a history that can fold points into buckets itself is asked to; for others the base class
  // version does the work.
  if (!history_->FoldsBuckets()) return HistoryReader::SumBuckets(ctx, name, labels, w, out);
  // Replaces whatever the caller had in out, so sums from an earlier call cannot leak into this
  // one.
  out = monitoring::GaugeBuckets(w.count);
  VELNOR_RETURN_IF_ERROR(history_->SumBuckets(ctx, name, w.start, w.end, w.width_ns, w.count, labels, out.sum, out.n));
  // The history fills only the sums and the counts per bucket, so the total is added up here:
  // counts of 2, 0 and 3 give 5 points.
  for (int64_t n : out.n) out.points += n;
  return Ok();
}

// Adds the per-second rates of two counters, each taken from its first and last point in the
// window. If one goes from 1000 to 4000 over 600 s and the other from 0 to 1200, the rates are 5
// and 2 and the result is 7.
std::optional<int64_t> CounterRateFromHistory(const Context& ctx, store::MetricsHistoryReader& history,
                                              std::string_view in, std::string_view out, Time start, Time end) {
  auto rate = [&](std::string_view name, bool* failed) -> std::optional<double> {
    auto points = history.QueryMetrics(ctx, name, start, end, {});
    if (!points) {
      *failed = true;
      return std::nullopt;
    }
    // One point spans no time, so there is no rate. That is missing data and not a failure, and
    // the flag stays untouched.
    if (points->size() < 2) return std::nullopt;
    // The first and last points decide the result, so the order is made certain here and not taken
    // from the query.
    std::stable_sort(points->begin(), points->end(),
                     [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
    double span = static_cast<double>(points->back().timestamp.Sub(points->front().timestamp).count()) / 1e9;
    if (span <= 0) return std::nullopt;
    // A counter that restarted inside the window can end lower than it began; 5000 falling to 200
    // gives 0 and not a negative rate.
    return std::max(0.0, points->back().value - points->front().value) / span;
  };
  bool failed = false;
  std::optional<double> a = rate(in, &failed);
  std::optional<double> b = rate(out, &failed);
  // A failed query drops the whole figure, since half a sum would pass for the full one. A counter
  // that merely has too few points counts as 0 beside the other.
  if (failed || (!a && !b)) return std::nullopt;
  return monitoring::ClampInt(RoundHalfAway(a.value_or(0) + b.value_or(0)), 0, monitoring::kMaxSeriesThroughput);
}

// ------------------------------------------------------------- live cards

Result<LiveServerResponse> MonitoringLiveProvider::ServerSnapshot(const Context& ctx) {
  LiveServerResponse r;
  r.updated_at = Now(h_);
  if (metrics::Collector* collector = h_.host_telemetry()) {
    metrics::Collected c = collector->Snapshot(ctx);
    // The collector's answer is used if it succeeded or if its snapshot carries a collection time.
    // Only a failure with no time at all falls through to the node heartbeats; a failure that does
    // carry one ends in the error return below.
    if (c.status || !c.snapshot.CollectedAt.IsZero()) {
      const metrics::Snapshot& s = c.snapshot;
      r.source_node_id = "local-host";
      r.source_node_name = s.Identity.Hostname;
      r.cpu_usage_percent = RoundHalfAway(s.Totals.CPUUsagePercent);
      r.memory_usage_percent = RoundHalfAway(s.Totals.MemoryUsagePercent);
      r.disk_usage_percent = RoundHalfAway(s.Totals.DiskUsagePercent);
      r.network_rx_bytes = s.Totals.NetworkRXBytes;
      r.network_tx_bytes = s.Totals.NetworkTXBytes;
      r.uptime_seconds = s.Identity.UptimeSeconds;
      r.freshness = {s.Freshness.CollectedAt, s.Freshness.AgeSeconds, s.Freshness.Stale};
      r.note = "server snapshot sourced from shared local host telemetry";
      if (!c.status) return Fail(c.status.error());
      return r;
    }
  }
  std::vector<types::Node> nodes;
  if (h_.store()) {
    // A failed listing leaves the vector empty, and the call ends in the unavailable card at the
    // bottom and not in an error.
    auto all = NodeStore(h_.store()).ListNodes();
    if (all) nodes = std::move(*all);
  }
  // The time of the stats is preferred because the card shows stats; last_seen stands in when they
  // are absent or undated.
  auto at = [](const types::Node& n) {
    return n.stats && !n.stats->collected_at.IsZero() ? n.stats->collected_at : n.last_seen;
  };
  // Orders by server environment first, then by having stats, then by newest time. A server node
  // with stats an hour old therefore comes before a laptop whose stats are a second old. Ties keep
  // the listing's order.
  std::stable_sort(nodes.begin(), nodes.end(), [&](const types::Node& a, const types::Node& b) {
    bool sa = EqualFoldAscii(a.env, "server"), sb = EqualFoldAscii(b.env, "server");
    if (sa != sb) return sa;
    if (a.stats.has_value() != b.stats.has_value()) return a.stats.has_value();
    return at(a) > at(b);
  });
  for (const types::Node& n : nodes) {
    // Environment outranks stats in the sort, so a server node without stats can stand before
    // other nodes that have them. It is passed over, not taken as the end of the usable ones.
    if (!n.stats) continue;
    r.source_node_id = n.id;
    r.source_node_name = n.name;
    r.cpu_usage_percent = RoundHalfAway(n.stats->cpu_usage);
    r.memory_usage_percent = RoundHalfAway(n.stats->memory_usage);
    r.disk_usage_percent = RoundHalfAway(n.stats->disk_usage);
    r.network_rx_bytes = n.stats->network_rx_bytes;
    r.network_tx_bytes = n.stats->network_tx_bytes;
    r.uptime_seconds = n.stats->uptime_seconds;
    r.freshness = LiveFreshnessFrom(n.stats->collected_at, r.updated_at);
    r.note = "server snapshot sourced from freshest server-class agent heartbeat";
    return r;
  }
  // The zero time stands for figures that were never collected.
  r.freshness = LiveFreshnessFrom(Time(), r.updated_at);
  r.note = "server snapshot unavailable: no server node heartbeat with stats";
  return r;
}

Result<LiveServiceResponse> MonitoringLiveProvider::ServiceSnapshot(const Context& ctx, std::string_view service) {
  Time now = Now(h_);
  // Trimming and lower-casing serve the comparison only: " Relay " reaches the relay card, while
  // an unknown name is echoed back as it was given.
  std::string name = AsciiLower(TrimSpace(service));
  if (name == "coordinator") return Coordinator(ctx, now);
  if (name == "ingress") return Ingress(ctx, now);
  if (name == "relay") return Relay(ctx, now);
  LiveServiceResponse r;
  r.updated_at = now;
  r.service = std::string(service);
  r.status = "unknown";
  r.freshness = LiveFreshnessFrom(Time(), now);
  r.note = "unknown service";
  return r;
}

std::map<std::string, double> MonitoringLiveProvider::IngressDetails(const Context& ctx) {
  // Without the history no figure is known; the status view that asks
  // reads the history itself and answers its failure.
  auto card = Ingress(ctx, Now(h_));
  return card ? card->details : std::map<std::string, double>{};
}

Result<LiveServiceResponse> MonitoringLiveProvider::Coordinator(const Context& ctx, Time now) {
  // A failed count returns here, before any gauge further down has been set.
  VELNOR_ASSIGN_OR_RETURN(monitoring::NodeCounts c, h_.nodeCounts());
  int64_t availability = monitoring::PeerAvailability(c);
  monitoring::RegistryFigures fig =
      monitoring::ReadRegistry(h_.metrics() != nullptr ? h_.metrics()->Registry : nullptr);

  double active = 0, idle = 0, max = 0, wait_count = 0, wait_seconds = 0;
  double reads = 0, writes = 0, contention = 0;
  int64_t pending = 0;
  // The hybrid store is preferred, and the handler's general store is used when there is none.
  std::shared_ptr<store::HybridStore> st = h_.hybrid_store() ? h_.hybrid_store() : h_.store();
  if (st) {
    store::DatabaseMetrics m = store::GetDatabaseMetrics(*st);
    active = static_cast<double>(m.PGActiveConnections);
    idle = static_cast<double>(m.PGIdleConnections);
    max = static_cast<double>(m.PGMaxConnections);
    wait_count = static_cast<double>(m.PGWaitCount);
    // The duration counts nanoseconds; the card and the gauge both carry seconds.
    wait_seconds = static_cast<double>(m.PGWaitDuration.count()) / 1e9;
    reads = static_cast<double>(m.SQLiteReadOps);
    writes = static_cast<double>(m.SQLiteWriteOps);
    contention = m.SQLiteLockContention;
    pending = store::PendingRelayCommandsCount(*st);
  } else {
    // With no store at hand the database figures come from the registry's gauges, and pending
    // stays 0.
    active = fig.Gauge("velnor_db_connections_active");
    idle = fig.Gauge("velnor_db_connections_idle");
    max = fig.Gauge("velnor_db_connections_max");
    wait_count = fig.Gauge("velnor_db_connection_wait_count");
    wait_seconds = fig.Gauge("velnor_db_connection_wait_seconds");
    reads = fig.Gauge("velnor_db_sqlite_read_ops");
    writes = fig.Gauge("velnor_db_sqlite_write_ops");
    contention = fig.Gauge("velnor_db_sqlite_lock_contention_percent");
  }
  double queue = fig.Gauge("velnor_relay_command_queue_depth");
  // The count of pending commands fills in only when the gauge reads 0. With a gauge of 0 and 12
  // pending the depth is 12; with a gauge of 3 it stays 3.
  if (queue == 0 && pending > 0) queue = static_cast<double>(pending);
  int64_t util = monitoring::UtilizationPercent(active, max, queue);

  // Building this card also publishes its figures to the metrics, so a call is not a pure read.
  // The queue depth and utilization are already settled by this point.
  if (metrics::Metrics* m = h_.metrics()) {
    m->PeersTotal.Set(static_cast<double>(c.total_peers));
    m->PeersOnline.Set(static_cast<double>(c.online));
    m->PeersOffline.Set(static_cast<double>(c.offline));
    m->AvailabilityPercent.Set(static_cast<double>(availability));
    m->DatabaseConnectionsActive.Set(active);
    m->DatabaseConnectionsIdle.Set(idle);
    m->DatabaseConnectionsMax.Set(max);
    m->DatabaseConnectionWaitCount.Set(wait_count);
    m->DatabaseConnectionWaitSeconds.Set(wait_seconds);
    m->RelayCommandQueueDepth.Set(queue);
    m->DatabaseSQLiteReadOps.Set(reads);
    m->DatabaseSQLiteWriteOps.Set(writes);
    m->DatabaseSQLiteLockContention.Set(contention);
  }

  LiveServiceResponse r;
  r.updated_at = now;
  r.service = "coordinator";
  r.status = monitoring::StatusFromUtilization(util);
  // A fixed value, not a measurement. How many peers can be reached is told separately in the
  // details.
  r.availability_percent = 100;
  r.utilization_percent = util;
  r.latency_ms = fig.heartbeat_latency_ms;
  // Covers the last ten minutes. Without a history, or when its query fails, the throughput stays
  // unset and the rest of the card still goes out.
  if (store::MetricsHistoryReader* hist = h_.metrics_history()) {
    r.throughput_per_second = CounterRateFromHistory(ctx, *hist, "velnor_quic_datagrams_in_total",
                                                     "velnor_quic_datagrams_out_total",
                                                     now.Add(-Duration::Minutes(10)), now);
  }
  r.freshness = {now, 0, false};
  r.details = {{"db_connections_active", active},
               {"db_connections_idle", idle},
               {"db_connections_max", max},
               {"db_wait_count", wait_count},
               {"db_wait_seconds", wait_seconds},
               {"relay_command_queue", queue},
               {"pending_relay_commands", static_cast<double>(pending)},
               {"mesh_peers_total", static_cast<double>(c.total_peers)},
               {"mesh_peers_online", static_cast<double>(c.online)},
               {"mesh_peers_offline", static_cast<double>(c.offline)},
               {"nodes_total", static_cast<double>(c.nodes)},
               {"services_total", static_cast<double>(c.services)},
               {"users_total", static_cast<double>(c.users)},
               {"teams_total", static_cast<double>(c.teams)},
               {"sqlite_read_ops", reads},
               {"sqlite_write_ops", writes},
               {"sqlite_lock_contention", contention}};
  // With no peers registered a percentage has no meaning, so the key is left out.
  if (c.total_peers > 0) r.details["peer_availability_percent"] = static_cast<double>(availability);
  r.note = "coordinator snapshot sourced from the live handler, hybrid store, and native metrics registry";
  return r;
}

Result<LiveServiceResponse> MonitoringLiveProvider::Ingress(const Context& ctx, Time now) {
  LiveServiceResponse r;
  r.updated_at = now;
  r.service = "ingress";
  store::MetricsHistoryReader* hist = h_.metrics_history();
  if (hist == nullptr) {
    r.status = "unknown";
    // The age of 0 comes with the stale flag set, so the card does not pass for a current one.
    r.freshness = {now, 0, true};
    r.note = "ingress snapshot unavailable: metrics history not configured";
    return r;
  }
  // The two arrays run in parallel, and the code after the loop reads v by fixed index: 0 and 1
  // are CPU and memory, 2 the request rate, 3 and 4 the active and unhealthy backends. A new or
  // moved entry must change both arrays, the loop bound and those indexes together.
  const char* names[] = {"velnor_ingress_cpu_usage_percent",    "velnor_ingress_memory_usage_percent",
                         "velnor_ingress_requests_per_second",  "velnor_ingress_backends_active",
                         "velnor_ingress_backends_unhealthy",   "velnor_ingress_active_connections"};
  const char* keys[] = {"cpu_usage_percent", "memory_usage_percent", "requests_per_second",
                        "backends_active",   "backends_unhealthy",   "active_connections"};
  double v[6] = {};
  Time collected;
  Time start = now.Add(-Duration::Minutes(10));
  for (int i = 0; i < 6; i++) {
    // A failed read ends the whole card with its error. A gauge with no point in the window is no
    // failure; it stays 0 and still appears in the details.
    VELNOR_ASSIGN_OR_RETURN(auto m, LatestMetricValue(ctx, *hist, names[i], start, now));
    if (m) {
      v[i] = m->value;
      // The newest time among the six gauges becomes the card's collection time, so single figures
      // may be older than the freshness shown.
      if (m->at > collected) collected = m->at;
    }
    r.details[keys[i]] = v[i];
  }
  double active = v[3], unhealthy = v[4];
  // Three active backends and one unhealthy give 75. With neither reported the availability stays
  // unset, which is different from 0, and the status is chosen another way below.
  if ((active > 0 || unhealthy > 0) && active + unhealthy > 0) {
    r.availability_percent = Pct(active / (active + unhealthy) * 100);
  }
  // The busier of CPU and memory sets the utilization: 40 and 72 give 72.
  r.utilization_percent = Pct(std::max(v[0], v[1]));
  // Without backend counts, having seen at least one dated gauge in the window is enough for
  // healthy; seeing none leaves the state unknown.
  if (r.availability_percent) r.status = monitoring::StatusFromAvailability(*r.availability_percent);
  else r.status = collected.IsZero() ? "unknown" : "healthy";
  r.throughput_per_second = RoundHalfAway(v[2]);
  r.freshness = LiveFreshnessFrom(collected, now);
  r.note = "ingress snapshot sourced from latest persisted observability gauges";
  return r;
}

Result<LiveServiceResponse> MonitoringLiveProvider::Relay(const Context& ctx, Time now) {
  LiveServiceResponse r;
  r.updated_at = now;
  r.service = "relay";
  std::vector<types::Relay> relays;
  // An unreadable list is no "no relay yet".
  if (h_.relayStore()) {
    // Without a relay store the list stays empty and leads to the "no relay heartbeat yet" card,
    // while a store that fails to answer returns its error.
    VELNOR_ASSIGN_OR_RETURN(relays, h_.relayStore()->ListRelays());
  }
  // The card describes one relay, the one heard from last, and not a sum over all of them.
  std::stable_sort(relays.begin(), relays.end(),
                   [](const types::Relay& a, const types::Relay& b) { return a.last_seen > b.last_seen; });
  if (relays.empty()) {
    r.status = "unknown";
    r.freshness = {now, 0, true};
    r.note = "relay snapshot unavailable: no relay heartbeat yet";
    return r;
  }
  const types::Relay& relay = relays.front();
  // A relay that states no limit gets 0, which also avoids dividing by zero. Otherwise 50 of 200
  // connections give 25.
  r.utilization_percent =
      relay.max_connections > 0
          ? Pct(static_cast<double>(relay.connections) / static_cast<double>(relay.max_connections) * 100)
          : 0;
  if (store::MetricsHistoryReader* hist = h_.metrics_history()) {
    VELNOR_ASSIGN_OR_RETURN(
        auto m, LatestMetricValue(ctx, *hist, "velnor_relay_latency_p95_seconds", now.Add(-Duration::Minutes(10)), now));
    // The metric is kept in seconds, so 0.042 becomes 42 ms. With no point in the window the
    // latency stays unset, while a failed read has already ended the card.
    if (m) r.latency_ms = RoundHalfAway(m->value * 1000);
  }
  // A single relay is either up or down, so the availability is 100 or 0 with nothing between.
  int64_t availability = relay.healthy ? 100 : 0;
  r.availability_percent = availability;
  r.status = monitoring::StatusFromAvailability(availability);
  r.throughput_per_second = relay.datagrams_ps;
  r.freshness = LiveFreshnessFrom(relay.last_seen, now);
  r.details = {{"connections_active", static_cast<double>(relay.connections)},
               {"connections_max", static_cast<double>(relay.max_connections)},
               {"datagrams_per_second", static_cast<double>(relay.datagrams_ps)}};
  r.note = "relay snapshot sourced from latest relay heartbeat and persisted latency metric";
  return r;
}

// -------------------------------------------------------- handler routes

void Handler::handleHostTelemetry(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return w.WriteHeader(405);
  if (host_telemetry_ == nullptr) return core::http::WriteJSONText(w, 501, "{\"error\":\"host telemetry unavailable\"}");
  metrics::Collected c = host_telemetry_->Snapshot(r.context());
  // A failed collection is still served if its snapshot carries a collection time; the 500 is kept
  // for when there is nothing dated to show. ServerSnapshot differs here and returns the error.
  if (!c.status && c.snapshot.CollectedAt.IsZero()) {
    return core::http::WriteJSONText(w, 500, "{\"error\":\"failed to collect host telemetry\"}");
  }
  WriteJSON(w, 200, c.snapshot);
}

void Handler::handleHostTelemetryHistory(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return w.WriteHeader(405);
  // Defaults to 24 hours within 1 to 8760, the latter being 365 days. The bucket count has its own
  // limits of 3 to 180, which bound the size of the answer.
  int64_t hours = monitoring::ClampHistoryInt(r.QueryValue("hours"), 24, 1, 8760);
  int64_t buckets = monitoring::ClampHistoryInt(r.QueryValue("buckets"), 24, 3, 180);
  std::unique_ptr<MonitoringHistoryReader> reader;
  // The reader stays null when no history is configured, and the builder is called all the same
  // and has to cope with that.
  if (metrics_history_ != nullptr) reader = std::make_unique<MonitoringHistoryReader>(metrics_history_);
  bool built = false;
  auto doc = monitoring::BuildHostTelemetryHistory(r.context(), reader.get(), hours, buckets, Now(*this), &built);
  auto body = json::Encode(doc);
  if (!body) {
    // The client gets the same 500 in either case; only the log entry depends on the flag the
    // builder set.
    if (built) logger_->Error("host_telemetry_history_encode_error", {{"error", body.error()}});
    return core::httpjson::SendError(w, 500, "internal server error");
  }
  core::http::WriteJSONText(w, 200, *body);
}

void Handler::handleHostNetworkHistory(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return w.WriteHeader(405);
  int64_t hours = monitoring::ClampHistoryInt(r.QueryValue("hours"), 24, 1, 8760);
  int64_t buckets = monitoring::ClampHistoryInt(r.QueryValue("buckets"), 24, 3, 180);
  // May be empty after trimming, and is passed to the builder as it is.
  std::string name(TrimSpace(r.QueryValue("interface")));
  std::unique_ptr<MonitoringHistoryReader> reader;
  if (metrics_history_ != nullptr) reader = std::make_unique<MonitoringHistoryReader>(metrics_history_);
  bool built = false;
  auto doc = monitoring::BuildHostNetworkHistory(r.context(), reader.get(), name, hours, buckets, Now(*this), &built);
  auto body = json::Encode(doc);
  if (!body) {
    if (built) logger_->Error("host_network_history_encode_error", {{"error", body.error()}});
    return core::httpjson::SendError(w, 500, "internal server error");
  }
  core::http::WriteJSONText(w, 200, *body);
}

void Handler::handleTelemetryExport(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return w.WriteHeader(405);
  // The cast yields null both when no storage is set and when it is of another type, so the one
  // test below covers both.
  auto* history = dynamic_cast<store::PostgresStorage*>(observability_storage_);
  if (history == nullptr) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(501);
    w.Write("{\"error\": \"observability storage unavailable\"}");
    return;
  }
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Disposition", "attachment; filename=\"telemetry_export.json\"");
  // The status and headers go out before the first metric is read, since the export is streamed
  // and not gathered in memory. From here on a failure cannot change the response code; it can
  // only cut the body short and be logged.
  w.WriteHeader(200);
  w.Flush();
  Status st = history->ExportRawMetrics(r.context(), [&w](std::string_view piece) -> Status {
    // A short write is taken as a lost connection, and the error tells the export to stop
    // producing pieces.
    if (w.Write(piece) != piece.size()) return Fail("client went away");
    return Ok();
  });
  if (!st) logger_->Error("telemetry_export_failed", {{"error", st.error()}});
}

void Handler::handlePeerTelemetry(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return w.WriteHeader(405);
  if (!store_) return w.WriteHeader(503);
  std::string_view path = r.path;
  // Cuts the id out of the path: "/v1/nodes/abc/telemetry" becomes "abc/telemetry" and then "abc".
  // Both literals are 10 characters long, so each number must change with its text. The slash is
  // dropped last to catch one left in front of the suffix.
  if (path.starts_with("/v1/nodes/")) path.remove_prefix(10);
  if (path.ends_with("/telemetry")) path.remove_suffix(10);
  if (path.ends_with("/")) path.remove_suffix(1);
  std::string id(TrimSpace(path));
  if (id.empty()) return w.WriteHeader(404);
  auto node = NodeStore(store_).GetNode(id);
  // The result has two layers: a failed lookup is answered as unavailable, while a lookup that
  // worked but found no node is a 404.
  if (!node) return core::httpjson::SendUnavailable(w);
  if (!node->has_value()) return w.WriteHeader(404);
  const types::Node& n = **node;
  Time now = Now(*this);
  PeerTelemetryResponse resp;
  resp.updated_at = now;
  resp.peer = {n.id,        n.name,     n.mesh_ip,        n.mesh_ipv6,          n.dns_name,
               n.registered_at, n.last_seen, n.endpoints,   n.os,                 n.env,
               n.agent_version, n.is_exit_node, n.can_be_exit_node, n.selected_exit_node_id};
  resp.freshness = PeerFreshness(n.last_seen, now);
  if (n.stats) {
    const types::NodeStats& s = *n.stats;
    resp.runtime = PeerTelemetryRuntime{s.cpu_usage,   s.memory_usage, s.disk_usage,   s.network_rx_bytes,
                                        s.network_tx_bytes, s.network, s.mesh_routes, s.capabilities,
                                        s.uptime_seconds};
    // Replaces the freshness taken from last_seen, because the runtime figures are as old as their
    // own collection time, which may differ from the last contact.
    resp.freshness = PeerFreshness(s.collected_at, now);
  }
  if (n.inventory) resp.inventory = *n.inventory;
  resp.note = "peer telemetry sourced from node heartbeat, lightweight runtime stats, and peer device inventory";
  WriteJSON(w, 200, resp);
}

}  // namespace velnor::api
