/*
 * Serves the monitoring views by merging node counts, registry metrics, recent events and metric
 * history into JSON replies. NewDashboardHandlers binds its handlers to one shared Dashboard.
 * Summary and Series first ask BuildHistoricalSummarySeries; if that is not ok, the coordinator's
 * series are computed by BuildSummarySeries from the events, the ReadRegistry figures and the
 * online share. The live handlers pass the call to the LiveProvider and turn its errors into
 * status codes. The free functions after the class hold the arithmetic and keep no state, so they
 * can be called without HTTP.
 */
#include "monitoring/dashboard.h"

#include <algorithm>
#include <cmath>

#include "base/strconv.h"
#include "base/strings.h"
#include "core/http_json.h"
#include "types/store_error.h"

namespace velnor::monitoring {
namespace {

using core::http::Request;
using core::http::ResponseWriter;
using core::httpjson::SendError;

// Summary fills this by position from NodeCounts. The fields share one type, so a reordered or
// inserted field would shift the figures without a compile error.
struct SummaryTotals {
  int64_t peers = 0, online = 0, offline = 0, nodes = 0, acls = 0, services = 0, users = 0, teams = 0;
};
VELNOR_JSON(SummaryTotals,
            F("peers", &SummaryTotals::peers),
            F("online", &SummaryTotals::online),
            F("offline", &SummaryTotals::offline),
            F("nodes", &SummaryTotals::nodes),
            F("acls", &SummaryTotals::acls),
            F("services", &SummaryTotals::services),
            F("users", &SummaryTotals::users),
            F("teams", &SummaryTotals::teams))

struct SummaryQuality {
  int64_t availability_percent = 0;
};
VELNOR_JSON(SummaryQuality, F("availability_percent", &SummaryQuality::availability_percent))

struct SummaryTraffic {
  std::optional<int64_t> datagrams_in, datagrams_out;  // null when absent
};
// Without kOmitEmpty both keys stay in the reply, so a client can tell a missing counter (null)
// from a count of 0.
VELNOR_JSON(SummaryTraffic,
            F("datagrams_in", &SummaryTraffic::datagrams_in),
            F("datagrams_out", &SummaryTraffic::datagrams_out))

struct SummaryResponse {
  Time updated_at;
  SummaryTotals totals;
  SummaryQuality quality;
  SummaryTraffic traffic;
  SummarySeries series;
  std::string series_status;
  StatusMap series_statuses;
  ValidityMap series_validity;
  std::string series_note;
};
VELNOR_JSON(SummaryResponse,
            F("updated_at", &SummaryResponse::updated_at),
            F("totals", &SummaryResponse::totals),
            F("quality", &SummaryResponse::quality),
            F("traffic", &SummaryResponse::traffic),
            F("series", &SummaryResponse::series),
            F("series_status", &SummaryResponse::series_status),
            F("series_statuses", &SummaryResponse::series_statuses),
            F("series_validity", &SummaryResponse::series_validity),
            F("series_note", &SummaryResponse::series_note))

struct HistoricalSeriesResponse {
  Time updated_at;
  int64_t range_hours = 0;
  // Repeats the clamped request, not the length of the series: the derived fallback sends 12
  // points even when this says 48.
  int64_t bucket_count = 0;
  std::string service;
  SummarySeries series;
  std::string series_status;
  StatusMap series_statuses;
  ValidityMap series_validity;
  std::string series_note;
};
VELNOR_JSON(HistoricalSeriesResponse,
            F("updated_at", &HistoricalSeriesResponse::updated_at),
            F("range_hours", &HistoricalSeriesResponse::range_hours),
            F("bucket_count", &HistoricalSeriesResponse::bucket_count),
            F("service", &HistoricalSeriesResponse::service),
            F("series", &HistoricalSeriesResponse::series),
            F("series_status", &HistoricalSeriesResponse::series_status),
            F("series_statuses", &HistoricalSeriesResponse::series_statuses),
            F("series_validity", &HistoricalSeriesResponse::series_validity),
            F("series_note", &HistoricalSeriesResponse::series_note))

constexpr const char* kDerivedNote = "series derived from recent coordinator events and live native counters";

// Encodes the whole value before anything is written, so a failed encoding can still be answered
// with a 500.
template <typename T>
void ReplyJSON(ResponseWriter& w, const T& v) {
  auto body = json::Encode(v);
  if (!body) return SendError(w, 500, "internal server error");
  core::http::WriteJSONText(w, 200, *body);
}

// The parameter as a signed decimal (blanks trimmed), else fallback.
int64_t QueryInt(const Request& r, std::string_view name, int64_t fallback) {
  std::string value = r.QueryValue(name);
  // raw is a view into value, so value has to stay a named local; trimming the temporary directly
  // would leave raw dangling.
  std::string_view raw = TrimSpace(value);
  if (raw.empty()) return fallback;
  size_t i = raw[0] == '+' || raw[0] == '-' ? 1 : 0;
  // A lone "+" or "-" has no digits to check below and would otherwise reach ParseInt.
  if (i == raw.size()) return fallback;
  // Text such as "12h" or "0x10" gives the fallback here, whatever ParseInt itself would accept.
  for (size_t j = i; j < raw.size(); j++) {
    if (raw[j] < '0' || raw[j] > '9') return fallback;
  }
  // Digits alone can still be too many for int64_t; a failed parse gives the fallback too, not a
  // value for the caller to clamp.
  auto v = ParseInt(raw, 10);
  return v ? *v : fallback;
}

// An unknown name is not an error: " Relay " becomes "relay", while "nope" or no parameter at all
// becomes "coordinator". The reply repeats the name that was used.
std::string QueryService(const Request& r) {
  std::string s = AsciiLower(TrimSpace(r.QueryValue("service")));
  if (s == "agent" || s == "relay" || s == "ingress") return s;
  return "coordinator";
}

class Dashboard {
 public:
  explicit Dashboard(DashboardOptions o) : o_(std::move(o)) {
    // The handlers use the clock without a null check and rely on this default.
    if (o_.clock == nullptr) o_.clock = &SystemClock();
  }

  void Summary(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return w.WriteHeader(405);
    // One clock reading serves both the bucket ages and updated_at, so the two agree within a
    // reply.
    Time now = o_.clock->Now().UTC();
    auto counted = o_.counts ? o_.counts() : Result<NodeCounts>(NodeCounts{});
    if (!counted) return core::httpjson::SendUnavailable(w);
    const NodeCounts& c = *counted;
    SummaryResponse resp;
    resp.totals = {c.total_peers, c.online, c.offline, c.nodes, c.acls, c.services, c.users, c.teams};
    resp.quality.availability_percent = PeerAvailability(c);
    // Read before the history is tried, because the traffic figures are needed either way; the
    // fallback reuses the same figures.
    RegistryFigures fig = ReadRegistry(o_.registry);
    resp.traffic = {fig.datagrams_in, fig.datagrams_out};
    // The local shared_ptr keeps the reader alive while the builder works with the raw pointer.
    // Without a history the pointer is null and the derived branch answers.
    std::shared_ptr<HistoryReader> history = o_.history ? o_.history() : nullptr;
    HistoricalSeries h = BuildHistoricalSummarySeries(r.context(), history.get(), "coordinator", 12, 12, now);
    if (h.ok) {
      resp.series = std::move(h.series);
      // Has to come before the statuses are moved out on the next line.
      resp.series_status = AggregateStatus(h.statuses);
      resp.series_statuses = std::move(h.statuses);
      resp.series_validity = std::move(h.validity);
      resp.series_note = "series sourced from PostgreSQL-backed native metrics history";
    } else {
      auto events = Events();
      if (!events) return core::httpjson::SendUnavailable(w);
      resp.series = BuildSummarySeries(*events, fig, resp.quality.availability_percent, now);
      resp.series_statuses = SummarySeriesStatuses("derived");
      // The validity is worked out from the statuses set just above; 12 is the fixed length of the
      // derived series.
      resp.series_validity = SummarySeriesValidity(resp.series_statuses, 12);
      resp.series_status = "derived";
      resp.series_note = kDerivedNote;
    }
    resp.updated_at = now;
    ReplyJSON(w, resp);
  }

  void Series(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return w.WriteHeader(405);
    Time now = o_.clock->Now().UTC();
    HistoricalSeriesResponse resp;
    // Clamped after parsing, so "-5" gives 1 and "1000" gives 168, while "abc" gives the default
    // of 12.
    resp.range_hours = ClampInt(QueryInt(r, "hours", 12), 1, 168);
    resp.bucket_count = ClampInt(QueryInt(r, "buckets", 12), 3, 96);
    resp.service = QueryService(r);
    std::shared_ptr<HistoryReader> history = o_.history ? o_.history() : nullptr;
    HistoricalSeries h =
        BuildHistoricalSummarySeries(r.context(), history.get(), resp.service, resp.range_hours, resp.bucket_count, now);
    if (h.ok) {
      resp.series = std::move(h.series);
      resp.series_status = AggregateStatus(h.statuses);
      resp.series_statuses = std::move(h.statuses);
      resp.series_validity = std::move(h.validity);
      resp.series_note = "series sourced from PostgreSQL-backed native metrics history for " + resp.service;
    } else if (resp.service == "coordinator") {
      auto events = Events();
      if (!events) return core::httpjson::SendUnavailable(w);
      // The base availability is the peers' online share, as the summary's.
      auto counted = o_.counts ? o_.counts() : Result<NodeCounts>(NodeCounts{});
      if (!counted) return core::httpjson::SendUnavailable(w);
      int64_t base = PeerAvailability(*counted);
      resp.series = BuildSummarySeries(*events, ReadRegistry(o_.registry), base, now);
      resp.series_statuses = SummarySeriesStatuses("derived");
      // The derived series has 12 hourly buckets whatever hours and buckets were asked for, so the
      // validity uses 12 and not bucket_count.
      resp.series_validity = SummarySeriesValidity(resp.series_statuses, 12);
      resp.series_status = "derived";
      resp.series_note = kDerivedNote;
    } else {
      // Still a 200 with placeholders of the requested length; the statuses and the validity tell
      // the client that they are not measurements.
      resp.series = EmptySummarySeries(resp.bucket_count);
      resp.series_statuses = SummarySeriesStatuses("unavailable");
      resp.series_validity = SummarySeriesValidity(resp.series_statuses, resp.bucket_count);
      resp.series_status = "unavailable";
      resp.series_note =
          "series unavailable because this service has no persisted historical metrics in coordinator telemetry";
    }
    resp.updated_at = now;
    ReplyJSON(w, resp);
  }

  void ServerLive(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return w.WriteHeader(405);
    if (!o_.live) return SendError(w, 501, "live server snapshot unavailable");
    auto card = o_.live->ServerSnapshot(r.context());
    // Tested before the general error below, which would turn an unreadable store into a 500
    // instead of a 503.
    if (!card && types::IsStoreUnavailable(card.error())) return core::httpjson::SendUnavailable(w);
    if (!card) return SendError(w, 500, "failed to build live server snapshot");
    ReplyJSON(w, *card);
  }

  // The service name comes from the handler's binding in NewDashboardHandlers, not from the
  // request.
  void ServiceLive(ResponseWriter& w, Request& r, std::string_view service) {
    if (r.method != "GET") return w.WriteHeader(405);
    if (!o_.live) return SendError(w, 501, "live service snapshot unavailable");
    auto card = o_.live->ServiceSnapshot(r.context(), service);
    if (!card && types::IsStoreUnavailable(card.error())) return core::httpjson::SendUnavailable(w);
    if (!card) return SendError(w, 500, "failed to build live service snapshot");
    ReplyJSON(w, *card);
  }

 private:
  // The events the derived series count; none without a store, an error
  // when the store cannot be read.
  Result<std::vector<types::MonitoringEvent>> Events() {
    // Running without a store counts as success, so the derived series then rest on the registry
    // and the base availability alone.
    if (!o_.store) return std::vector<types::MonitoringEvent>{};
    return o_.store->LatestEvents(240);
  }

  DashboardOptions o_;
};

}  // namespace

int64_t PeerAvailability(const NodeCounts& c) {
  if (c.total_peers <= 0) return 0;
  // The casts matter: in integers 2 / 3 would be 0. With them 2 of 3 gives 67, and 1 of 8 is 12.5,
  // rounded to 13.
  return RoundHalfAway(static_cast<double>(c.online) / static_cast<double>(c.total_peers) * 100);
}

// A missing gauge reads as 0, so the caller can't tell it from a gauge that stands at 0. The map's
// std::less<> lets find take the view without building a string.
double RegistryFigures::Gauge(std::string_view name) const {
  auto it = gauges.find(name);
  return it == gauges.end() ? 0 : it->second;
}

RegistryFigures ReadRegistry(const metrics::MetricsRegistry* registry) {
  RegistryFigures f;
  if (registry == nullptr) return f;
  double lat_sum = 0;
  uint64_t lat_count = 0;
  for (const metrics::MetricSnapshot& s : registry->GetAllMetrics()) {
    const std::string& n = s.Name;
    if (s.Type == metrics::MetricType::kCounter) {
      // Only the first counter of this name is kept; later ones are neither added nor allowed to
      // replace it. The cast drops any fraction.
      if (n == "velnor_quic_datagrams_in_total" && !f.datagrams_in) f.datagrams_in = static_cast<int64_t>(s.Value);
      if (n == "velnor_quic_datagrams_out_total" && !f.datagrams_out) {
        f.datagrams_out = static_cast<int64_t>(s.Value);
      }
    } else if (s.Type == metrics::MetricType::kHistogram) {
      // Sums and counts are added up over all label sets before dividing, so a busy child weighs
      // more than a quiet one. Sums of 0.010 s and 0.030 s with one observation each give 20 ms.
      if (n == "velnor_heartbeat_latency_seconds") lat_sum += s.Value, lat_count += s.Count;
    } else if (s.Type == metrics::MetricType::kGauge) {
      f.gauges.emplace(n, s.Value);
    }
    if (n == "velnor_db_connections_active") f.db_active = s.Value;
    else if (n == "velnor_db_connections_max") f.db_max = s.Value;
    else if (n == "velnor_relay_command_queue_depth") f.queue_depth = s.Value;
  }
  // Skipping a zero count avoids 0 / 0 and leaves the latency absent.
  if (lat_count > 0) f.heartbeat_latency_ms = RoundHalfAway(lat_sum / static_cast<double>(lat_count) * 1000);
  return f;
}

// Whichever is worse, the pool or the queue, sets the figure. With 10 of 20 connections and a
// queue of 15, the pool gives 50 and the queue 75, so the result is 75; a queue of 20 alone
// reaches 100.
int64_t UtilizationPercent(double active, double max, double queue) {
  double pool = max > 0 ? active / max * 100 : 0;
  return ClampInt(RoundHalfAway(std::max(pool, 5 * queue)), 0, 100);
}

// Sorts the events into 12 tallies by age, then applies each tally to base values that are the
// same for all buckets. Index 11 is the most recent hour and index 0 the oldest.
SummarySeries BuildSummarySeries(const std::vector<types::MonitoringEvent>& events, const RegistryFigures& fig,
                                 int64_t base_availability, Time now) {
  struct Tally {
    int64_t info = 0, warning = 0, error = 0, critical = 0;
  };
  Tally t[12];
  for (const types::MonitoringEvent& e : events) {
    if (e.timestamp.IsZero()) continue;
    Duration age = now.Sub(e.timestamp);
    if (age.count() < 0 || age > Duration::Hours(12)) continue;
    // An age of 5 minutes has 0 whole hours and lands in 11. Exactly 12 hours passes the check
    // above and would give -1, outside the array, so it is raised to 0.
    int64_t bucket = std::max<int64_t>(0, 11 - age.WholeHours());
    std::string sev = AsciiLower(TrimSpace(e.severity));
    Tally& b = t[bucket];
    // Any other severity, such as "warn", is counted nowhere.
    if (sev == "info") b.info++;
    else if (sev == "warning") b.warning++;
    else if (sev == "error") b.error++;
    else if (sev == "critical") b.critical++;
  }
  int64_t latency = fig.heartbeat_latency_ms.value_or(0);
  int64_t in = fig.datagrams_in.value_or(0), out = fig.datagrams_out.value_or(0);
  // An even share of the counters' totals: 100 in and 20 out give 10 per bucket, with the
  // remainder dropped.
  int64_t throughput = in + out > 0 ? (in + out) / 12 : 0;
  int64_t util = UtilizationPercent(fig.db_active, fig.db_max, fig.queue_depth);
  SummarySeries s = EmptySummarySeries(12);
  for (int i = 0; i < 12; i++) {
    const Tally& b = t[i];
    // With a base of 67, two critical events give 67 - 30 = 37; enough events stop at 0.
    s.availability[i] = ClampInt(base_availability - 15 * b.critical - 8 * b.error - 3 * b.warning, 0, 100);
    s.latency[i] = ClampInt(latency + 40 * b.critical + 15 * b.error + 5 * b.warning, 0, 60000);
    s.loss[i] = std::clamp(4.0 * b.critical + 1.5 * b.error + 0.5 * b.warning, 0.0, 100.0);
    // The only series in which info events count.
    s.throughput[i] =
        ClampInt(throughput + 5 * b.info + 12 * b.warning + 18 * b.error + 24 * b.critical, 0, kMaxSeriesThroughput);
    s.utilization[i] = ClampInt(util + 8 * b.critical + 4 * b.error + 2 * b.warning, 0, 100);
  }
  return s;
}

LiveFreshness LiveFreshnessFrom(Time t, Time now, Duration bound) {
  if (t.IsZero()) return LiveFreshness{Time(), 0, true};
  Duration age = now.Sub(t);
  // A time in the future counts as just collected, so the age is never negative.
  if (age.count() < 0) age = Duration();
  // Staleness compares the full duration, not the truncated seconds: with a 30 s bound, 30.5 s
  // shows an age of 30 and is stale, while exactly 30 s is not.
  return LiveFreshness{t.UTC(), age.count() / Duration::Seconds(1).count(), age > bound};
}

// The checks run from the highest limit down, so the first match decides. 0 is "unknown" rather
// than "critical", as PeerAvailability also gives 0 when there are no peers.
std::string StatusFromAvailability(int64_t a) {
  if (a >= 97) return "healthy";
  if (a >= 85) return "degraded";
  if (a > 0) return "critical";
  return "unknown";
}

// Here a high value is bad, and 0 is "healthy" rather than "unknown".
std::string StatusFromUtilization(int64_t u) {
  if (u >= 95) return "critical";
  if (u >= 85) return "degraded";
  return "healthy";
}

DashboardHandlers NewDashboardHandlers(DashboardOptions options) {
  // The closures below each hold a copy of this pointer, so the Dashboard and its options live
  // until the last handler is gone.
  auto d = std::make_shared<Dashboard>(std::move(options));
  auto bind = [d](void (Dashboard::*m)(ResponseWriter&, Request&)) {
    return core::httpjson::Guarded([d, m](ResponseWriter& w, Request& r) { ((*d).*m)(w, r); });
  };
  // name is captured as a string because ServiceLive takes only a view; the closure owns the text
  // for as long as the handler exists.
  auto service = [d](std::string name) {
    return core::httpjson::Guarded([d, name](ResponseWriter& w, Request& r) { d->ServiceLive(w, r, name); });
  };
  DashboardHandlers h;
  h.Summary = bind(&Dashboard::Summary);
  h.Series = bind(&Dashboard::Series);
  h.ServerLive = bind(&Dashboard::ServerLive);
  h.CoordinatorLive = service("coordinator");
  h.IngressLive = service("ingress");
  h.RelayLive = service("relay");
  return h;
}

}  // namespace velnor::monitoring
