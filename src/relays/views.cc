// The relay telemetry views: the summary of the last heartbeat, the peers
// the relay carried, and the history of its scraped figures.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <set>

#include "relays/handlers_internal.h"

namespace velnor::relays::internal {
namespace {

// One entry of the telemetry top list. total_bytes is bytes_in plus bytes_out, stored so that the
// sort and the JSON use the same figure.
struct PeerTraffic {
  std::string peer_node_id;
  int64_t bytes_in = 0;
  int64_t bytes_out = 0;
  int64_t total_bytes = 0;
};
VELNOR_JSON(PeerTraffic,
            F("peer_node_id", &PeerTraffic::peer_node_id),
            F("bytes_in", &PeerTraffic::bytes_in),
            F("bytes_out", &PeerTraffic::bytes_out),
            F("total_bytes", &PeerTraffic::total_bytes))

struct TelemetryResponse {
  int64_t uptime_seconds = 0;
  int64_t current_connections = 0;
  int64_t total_handshakes = 0;
  int64_t bandwidth_in_bytes = 0;
  int64_t bandwidth_out_bytes = 0;
  // Whole milliseconds: the relay's fractional figure is cut, not rounded, so 12.9 is reported as
  // 12.
  int64_t p95_latency_ms = 0;
  int64_t p99_latency_ms = 0;
  // A percentage from 0 to 100 of the relay's connection limit. It stays 0 when the relay has no
  // limit of at least 1 or carries no connection.
  int64_t load_score = 0;
  // Counts every activity row seen within the last day, not just the ones that make the top list.
  int64_t last_24h_peer_count = 0;
  json::List<PeerTraffic> top_peers_by_traffic;
};
VELNOR_JSON(TelemetryResponse,
            F("uptime_seconds", &TelemetryResponse::uptime_seconds),
            F("current_connections", &TelemetryResponse::current_connections),
            F("total_handshakes", &TelemetryResponse::total_handshakes),
            F("bandwidth_in_bytes", &TelemetryResponse::bandwidth_in_bytes),
            F("bandwidth_out_bytes", &TelemetryResponse::bandwidth_out_bytes),
            F("p95_latency_ms", &TelemetryResponse::p95_latency_ms),
            F("p99_latency_ms", &TelemetryResponse::p99_latency_ms),
            F("load_score", &TelemetryResponse::load_score),
            F("last_24h_peer_count", &TelemetryResponse::last_24h_peer_count),
            F("top_peers_by_traffic", &TelemetryResponse::top_peers_by_traffic))

struct PeerActivityResponse {
  std::string relay_id;
  std::string peer_node_id;
  Time first_seen;
  Time last_seen;
  int64_t total_connects = 0;
  int64_t bytes_in = 0;
  int64_t bytes_out = 0;
  int64_t last_latency_ms = 0;
  json::List<std::string> fallback_reasons;
};
VELNOR_JSON(PeerActivityResponse,
            F("relay_id", &PeerActivityResponse::relay_id),
            F("peer_node_id", &PeerActivityResponse::peer_node_id),
            F("first_seen", &PeerActivityResponse::first_seen),
            F("last_seen", &PeerActivityResponse::last_seen),
            F("total_connects", &PeerActivityResponse::total_connects),
            F("bytes_in", &PeerActivityResponse::bytes_in),
            F("bytes_out", &PeerActivityResponse::bytes_out),
            F("last_latency_ms", &PeerActivityResponse::last_latency_ms),
            F("fallback_reasons", &PeerActivityResponse::fallback_reasons))

struct HistoryPoint {
  // The start of the bucket as RFC 3339 text in UTC.
  std::string timestamp;
  int64_t connections_active = 0;
  int64_t bandwidth_in_bytes = 0;
  int64_t bandwidth_out_bytes = 0;
  // The one mean that keeps its fraction; the other figures are cut to whole numbers.
  double latency_p95_ms = 0;
  int64_t handshakes_total = 0;
};
VELNOR_JSON(HistoryPoint,
            F("timestamp", &HistoryPoint::timestamp),
            F("connections_active", &HistoryPoint::connections_active),
            F("bandwidth_in_bytes", &HistoryPoint::bandwidth_in_bytes),
            F("bandwidth_out_bytes", &HistoryPoint::bandwidth_out_bytes),
            F("latency_p95_ms", &HistoryPoint::latency_p95_ms),
            F("handshakes_total", &HistoryPoint::handshakes_total))

constexpr int64_t kMaxHistoryHours = 8760;

// The relay the path names, nullopt when there is none; false after an
// answer of 503 when the store could not be read.
bool RelayOf(core::http::ResponseWriter& w, const HandlerOptions& o, const core::http::Request& r,
             std::string_view suffix, std::optional<types::Relay>& relay) {
  // A path without an id counts as success with relay left empty, so the caller answers 404
  // through the same check as for an unknown id.
  std::string id = RelayIDFromPath(r, suffix);
  if (id.empty()) return true;
  auto found = o.store->GetRelay(id);
  // Any failed read is answered with 503 here. The caller must then return at once, since the
  // response has already been written.
  if (!found) {
    SendUnavailable(w);
    return false;
  }
  // The store's nullopt for an unknown relay is passed on as it is.
  relay = std::move(*found);
  return true;
}

// Answers from the relay record, whose figures come from its last heartbeat, and adds the per-peer
// figures from the stored activity rows.
void Telemetry(core::http::ResponseWriter& w, core::http::Request& r, const HandlerOptions& o) {
  if (r.method != "GET") return Bare(w, 405);
  std::optional<types::Relay> relay;
  if (!RelayOf(w, o, r, "/telemetry", relay)) return;
  if (!relay) return Bare(w, 404);
  TelemetryResponse out;
  out.uptime_seconds = relay->uptime_sec;
  out.current_connections = relay->connections;
  out.total_handshakes = relay->handshakes_total;
  out.bandwidth_in_bytes = relay->bytes_in_total;
  out.bandwidth_out_bytes = relay->bytes_out_total;
  out.p95_latency_ms = static_cast<int64_t>(std::trunc(relay->p95_ms));
  out.p99_latency_ms = static_cast<int64_t>(std::trunc(relay->p99_ms));
  // Both guards matter: without the first, a limit of 0 would divide by zero. With 45 connections
  // of 60 the score is 75; 90 of 60 gives 150 and is capped at 100; 1 of 1000 gives 0.1 and rounds
  // to 0.
  if (relay->max_connections >= 1 && relay->connections >= 1) {
    double score = std::round(static_cast<double>(relay->connections) /
                              static_cast<double>(relay->max_connections) * 100);
    out.load_score = std::min<int64_t>(static_cast<int64_t>(score), 100);
  }
  auto activity = o.store->ListRelayPeerActivity(relay->id);
  // Only an outage stops the view. Any other error leaves the rows empty, so the heartbeat summary
  // is still sent, with a peer count of 0 and no top peers.
  if (!activity && IsOutage(activity.error())) return SendUnavailable(w);
  std::vector<types::RelayPeerActivity> rows = activity ? std::move(*activity) : std::vector<types::RelayPeerActivity>{};
  Time since = o.clock->Now().Add(-Duration::Hours(24));
  std::vector<PeerTraffic> top;
  for (const auto& a : rows) {
    // Strictly after: a peer last seen exactly 24 hours ago is not counted.
    if (a.last_seen.After(since)) out.last_24h_peer_count++;
    top.push_back({a.peer_node_id, a.bytes_in, a.bytes_out, a.bytes_in + a.bytes_out});
  }
  // Largest total first. The stable sort leaves peers with equal totals in the store's order, most
  // recently seen first.
  std::stable_sort(top.begin(), top.end(),
                   [](const PeerTraffic& a, const PeerTraffic& b) { return a.total_bytes > b.total_bytes; });
  // Cut only after sorting, so that the five kept are the largest.
  if (top.size() > 5) top.resize(5);
  out.top_peers_by_traffic = std::move(top);
  SendJSON(w, 200, out);
}

// Lists every activity row of the relay, each joined with the fallback reasons its node reports.
// Here a failed activity query of any kind ends in an error answer, as there is nothing else to
// show.
void Peers(core::http::ResponseWriter& w, core::http::Request& r, const HandlerOptions& o) {
  if (r.method != "GET") return Bare(w, 405);
  std::optional<types::Relay> relay;
  if (!RelayOf(w, o, r, "/peers", relay)) return;
  if (!relay) return Bare(w, 404);
  auto activity = o.store->ListRelayPeerActivity(relay->id);
  if (!activity && IsOutage(activity.error())) return SendUnavailable(w);
  if (!activity) return SendError(w, 500, "failed to query peer activities");
  json::List<PeerActivityResponse> out = json::List<PeerActivityResponse>::Empty();
  for (const auto& a : *activity) {
    // The set drops repeated reasons and puts them in alphabetical order, so the answer doesn't
    // depend on the order of the routes.
    std::set<std::string> reasons;
    // A peer whose node is gone, or has reported no stats, is still listed, just without reasons.
    if (auto node = o.store->GetNode(a.peer_node_id); node && node->stats) {
      for (const auto& route : node->stats->mesh_routes) {
        if (route.path == "relay" && !route.fallback_reason.empty()) reasons.insert(route.fallback_reason);
      }
    }
    PeerActivityResponse p{a.relay_id,      a.peer_node_id, a.first_seen, a.last_seen, a.total_connects,
                           a.bytes_in,      a.bytes_out,    a.last_latency_ms,
                           json::List<std::string>::Empty()};
    p.fallback_reasons.assign(reasons.begin(), reasons.end());
    out.push_back(std::move(p));
  }
  SendJSON(w, 200, out);
}

// Builds evenly spaced buckets from start to end and gives the mean of each series in each bucket.
// The answer has exactly count points, whether or not samples exist.
void History(core::http::ResponseWriter& w, core::http::Request& r, const HandlerOptions& o,
             const std::shared_ptr<HistoryReader>& reader) {
  if (r.method != "GET") return Bare(w, 405);
  std::optional<types::Relay> relay;
  if (!RelayOf(w, o, r, "/history", relay)) return;
  if (!relay) return Bare(w, 404);
  if (!reader) return SendError(w, 503, "metrics history not configured");
  int64_t hours = HistoryRangeHours(r.QueryValue("range"));
  Time end = o.clock->Now().UTC();
  Time start = end.Add(-Duration::Hours(hours));
  // At least 24 buckets: a range of 1 hour gives 24 buckets of 150 seconds, while 48 hours gives
  // 48 buckets of one hour.
  int64_t count = std::max<int64_t>(hours, 24);
  // The bucket width in nanoseconds. Even the longest range, 8760 hours, is about 3.2e16 and fits
  // an int64_t.
  int64_t width = end.Sub(start).count() / count;
  // The order is fixed: the position of a name here is the index handed to mean() below, so a
  // reordering must be made in both places.
  static constexpr std::string_view kSeries[] = {
      "velnor_relay_connections_active", "velnor_relay_bandwidth_in_bytes", "velnor_relay_bandwidth_out_bytes",
      "velnor_relay_latency_p95_ms", "velnor_relay_handshakes_total"};
  constexpr size_t kN = std::size(kSeries);
  // One pass over each series: a point lands in the bucket it lies strictly
  // inside; a point on a boundary counts in none.
  std::vector<std::array<double, kN>> sums(static_cast<size_t>(count), std::array<double, kN>{});
  // The number of points behind each sum, needed for the mean and to tell an empty bucket.
  std::vector<std::array<int64_t, kN>> counts(static_cast<size_t>(count), std::array<int64_t, kN>{});
  for (size_t s = 0; s < kN; s++) {
    auto points = reader->QueryMetrics(r.context(), kSeries[s], start, end, {{"relay_id", relay->id}});
    if (!points && IsOutage(points.error())) return SendUnavailable(w);
    // A series that fails for a reason other than an outage is skipped and shows as zeros, while
    // the other series are still filled.
    if (!points || width <= 0) continue;
    for (const auto& p : *points) {
      int64_t offset = p.timestamp.Sub(start).count();
      // With buckets of 150 seconds, a point 160 seconds after start goes to bucket 1, while one
      // at exactly 150 seconds is left out, as is one at start itself.
      if (offset <= 0 || offset % width == 0) continue;
      int64_t i = offset / width;
      // Keeps the index inside the vectors should a reader return a point later than end.
      if (i >= count) continue;
      sums[static_cast<size_t>(i)][s] += p.value;
      counts[static_cast<size_t>(i)][s]++;
    }
  }
  json::List<HistoryPoint> out = json::List<HistoryPoint>::Empty();
  for (int64_t i = 0; i < count; i++) {
    // The mean for series s in bucket i. A bucket without points gives 0 rather than dividing by
    // zero.
    auto mean = [&](size_t s) {
      auto n = counts[static_cast<size_t>(i)][s];
      return n == 0 ? 0.0 : sums[static_cast<size_t>(i)][s] / static_cast<double>(n);
    };
    HistoryPoint p;
    p.timestamp = start.Add(Duration::Nanoseconds(i * width)).UTC().FormatRFC3339();
    // The cast cuts the fraction: samples of 3 and 4 have a mean of 3.5 and are shown as 3.
    p.connections_active = static_cast<int64_t>(mean(0));
    p.bandwidth_in_bytes = static_cast<int64_t>(mean(1));
    p.bandwidth_out_bytes = static_cast<int64_t>(mean(2));
    p.latency_p95_ms = mean(3);
    p.handshakes_total = static_cast<int64_t>(mean(4));
    out.push_back(std::move(p));
  }
  SendJSON(w, 200, out);
}

// Answers every series with no points: the history view without a stored
// history.
class NoHistory : public HistoryReader {
 public:
  // Succeeds with an empty list, so History answers 200 with all its buckets at zero instead of
  // 503.
  Result<std::vector<MetricPoint>> QueryMetrics(const Context&, std::string_view, Time, Time,
                                                const std::map<std::string, std::string>&) override {
    return std::vector<MetricPoint>{};
  }
};

}  // namespace

// The handler holds its own options, because it is called long after this function has returned.
core::http::Handler TelemetryHandler(HandlerOptions o) {
  return [o = std::move(o)](core::http::ResponseWriter& w, core::http::Request& r) { Telemetry(w, r, o); };
}

core::http::Handler PeersHandler(HandlerOptions o) {
  return [o = std::move(o)](core::http::ResponseWriter& w, core::http::Request& r) { Peers(w, r, o); };
}

core::http::Handler HistoryHandler(HandlerOptions o) {
  // Made once and shared by all requests; it has no state.
  auto none = std::make_shared<NoHistory>();
  return [o = std::move(o), none](core::http::ResponseWriter& w, core::http::Request& r) {
    // The reader is asked for on each request, so one that becomes available later is used without
    // building the handler again.
    std::shared_ptr<HistoryReader> reader = o.history ? o.history() : nullptr;
    History(w, r, o, reader ? reader : none);
  };
}

}  // namespace velnor::relays::internal

namespace velnor::relays {

// Reads the range as a plain whole number of hours from 1 to 8760. "48" gives 48 and "9999999"
// gives 8760; an empty text, "0", "-3", "24h" or a number too large for int64_t gives 24.
int64_t HistoryRangeHours(std::string_view range) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(range.data(), range.data() + range.size(), v);
  // from_chars stops at the first character that isn't a digit, so the end is compared too;
  // otherwise "12abc" would pass as 12.
  if (range.empty() || ec != std::errc() || end != range.data() + range.size() || v < 1) return 24;
  return std::min(v, internal::kMaxHistoryHours);
}

}  // namespace velnor::relays
