/*
 * Builds the summary series of one service from stored metrics, with a status per series and a
 * validity flag per bucket. BuildHistoricalSummarySeries looks up the service's metric names,
 * folds them all over one window, and picks from the point counts which series to attempt.
 * Averages, CounterRates and HistogramBuckets then turn the folds into values and flags. A last
 * pass takes back the status of a series that ended with no valid bucket. A failed read gives the
 * empty, unavailable result instead of a partial one.
 */
#include "monitoring/series.h"

#include <algorithm>

#include "base/strings.h"

namespace velnor::monitoring {
namespace {

// The metrics one service is read from. The table below fills the fields by position, so
// reordering them would silently swap metrics of the same type.
struct MetricsDef {
  std::string availability;
  bool availability_as_percent = false;
  std::string latency;
  std::string latency_kind;  // "histogram" or "gauge_seconds"
  std::string in, out;
  // Their use depends on the service: the coordinator divides the primary by the secondary and
  // weighs in the tertiary, the agent uses the primary alone, and the others take the largest of
  // the three.
  std::string util_primary, util_secondary, util_tertiary;
};

// The result points into a static table and stays valid for the life of the program; an unknown
// service gives null.
const MetricsDef* Definition(const std::string& service) {
  static const std::map<std::string, MetricsDef> defs = {
      {"coordinator",
       {"velnor_availability_percent", true, "velnor_heartbeat_latency_seconds", "histogram",
        "velnor_quic_datagrams_in_total", "velnor_quic_datagrams_out_total", "velnor_db_connections_active",
        "velnor_db_connections_max", "velnor_relay_command_queue_depth"}},
      {"agent",
       {"velnor_agent_uptime_seconds", false, "velnor_agent_heartbeat_latency_seconds", "histogram",
        "velnor_agent_quic_datagrams_in_total", "velnor_agent_quic_datagrams_out_total",
        "velnor_agent_cpu_usage_percent", "", ""}},
      {"relay",
       {"velnor_relay_health_status", false, "velnor_relay_latency_p95_seconds", "gauge_seconds",
        "velnor_relay_bandwidth_in_bytes_total", "velnor_relay_bandwidth_out_bytes_total",
        "velnor_relay_connections_utilization", "velnor_relay_memory_usage_percent", "velnor_relay_queue_depth"}},
      {"ingress",
       {"velnor_ingress_backends_healthy", false, "velnor_ingress_request_duration_seconds", "histogram",
        "velnor_ingress_bandwidth_in_bytes_total", "velnor_ingress_bandwidth_out_bytes_total",
        "velnor_ingress_cpu_usage_percent", "velnor_ingress_memory_usage_percent",
        "velnor_ingress_backends_unhealthy"}},
  };
  auto it = defs.find(service);
  return it == defs.end() ? nullptr : &it->second;
}

// A bucketed gauge: averages and validity.
struct FloatSeries {
  std::vector<double> v;
  std::vector<bool> ok;
};

FloatSeries Averages(const GaugeBuckets& b) {
  FloatSeries f{std::vector<double>(b.sum.size()), std::vector<bool>(b.sum.size())};
  for (size_t i = 0; i < b.sum.size(); i++) {
    if (b.n[i] == 0) continue;
    f.v[i] = b.sum[i] / static_cast<double>(b.n[i]);
    f.ok[i] = true;
  }
  return f;
}

// Writes only the buckets that have an average, so out and valid must already be as long as f and
// hold the defaults for the rest.
void Percentages(const FloatSeries& f, std::vector<int64_t>& out, std::vector<bool>& valid) {
  for (size_t i = 0; i < f.v.size(); i++) {
    if (!f.ok[i]) continue;
    out[i] = ClampInt(RoundHalfAway(f.v[i]), 0, 100);
    valid[i] = true;
  }
}

// Per-second rate of one counter per bucket: from the bucket's first point
// to its last, or from the last point of the nearest earlier bucket.
FloatSeries CounterRates(const CounterBuckets& b) {
  // Unlike HostCounterSeries, bucket 0 can have a rate here if it holds two distinct times. With
  // 100 at 0 s and 400 at 30 s it gives 10 per second; a later lone point of 1000 at 150 s is
  // measured from that 400 and gives 600 / 120 = 5.
  FloatSeries f{std::vector<double>(b.slots.size()), std::vector<bool>(b.slots.size())};
  const CounterBuckets::Slot* prev = nullptr;
  for (size_t i = 0; i < b.slots.size(); i++) {
    const CounterBuckets::Slot& s = b.slots[i];
    if (!s.set) continue;
    Time ref_at;
    double ref = 0;
    bool have = false;
    if (s.last_at > s.first_at) {
      ref_at = s.first_at, ref = s.first, have = true;
    } else if (prev != nullptr) {
      ref_at = prev->last_at, ref = prev->last, have = true;
    }
    // Moves on before the check below, so a first bucket with a single time, which has no rate
    // itself, still serves as the reference for the next.
    prev = &s;
    if (!have) continue;
    double elapsed = static_cast<double>(s.last_at.Sub(ref_at).count()) / 1e9;
    if (elapsed <= 0) continue;
    f.v[i] = std::max(0.0, s.last - ref) / elapsed;
    f.ok[i] = true;
  }
  return f;
}

}  // namespace

const std::vector<std::string>& SummarySeriesKeys() {
  static const std::vector<std::string> keys = {"availability", "latency", "loss", "throughput", "utilization"};
  return keys;
}

SummarySeries EmptySummarySeries(int64_t n) {
  // A negative n gives empty vectors; cast directly to size_t it would ask for an enormous size.
  size_t k = n < 0 ? 0 : static_cast<size_t>(n);
  return SummarySeries{std::vector<int64_t>(k), std::vector<int64_t>(k), std::vector<double>(k),
                       std::vector<int64_t>(k), std::vector<int64_t>(k)};
}

StatusMap SummarySeriesStatuses(const std::string& status) {
  StatusMap m;
  for (const std::string& k : SummarySeriesKeys()) m[k] = status;
  return m;
}

// Sets one flag for a whole series. A key missing from statuses counts as off, so passing an empty
// map gives all-false vectors of the right length, which the builder uses as its starting point.
ValidityMap SummarySeriesValidity(const StatusMap& statuses, int64_t n) {
  size_t k = n < 0 ? 0 : static_cast<size_t>(n);
  ValidityMap m;
  for (const std::string& key : SummarySeriesKeys()) {
    auto it = statuses.find(key);
    bool on = it != statuses.end() && (it->second == "historical" || it->second == "derived");
    m[key] = std::vector<bool>(k, on);
  }
  return m;
}

// Gives the common status when all agree and "partial" as soon as one differs, so one historical
// and one unavailable series make "partial". No statuses at all count as unavailable.
std::string AggregateStatus(const StatusMap& statuses) {
  if (statuses.empty()) return "unavailable";
  const std::string& first = statuses.begin()->second;
  for (const auto& [k, v] : statuses) {
    if (v != first) return "partial";
  }
  return first;
}

// Adds up rows that share a timestamp into one total: sums 2.0 and 1.0 with counts 10 and 5 become
// 3.0 and 15. Rows of one time must arrive together, since a new timestamp closes the total before
// it. points_ counts rows, not distinct times.
void HistogramBuckets::Add(const HistoryPoint& p) {
  points_++;
  if (open_ && p.timestamp == at_) {
    sum_ += p.value;
    count_ += p.count;
    return;
  }
  Close();
  open_ = true;
  at_ = p.timestamp;
  sum_ = p.value;
  count_ = p.count;
}

// Files the open total under its bucket. Clearing open_ makes a second call do nothing.
void HistogramBuckets::Close() {
  if (!open_) return;
  open_ = false;
  int64_t i = w_.Index(at_);
  if (i < 0 || i >= static_cast<int64_t>(last_.size())) return;
  // Points come oldest first, so the bucket's last flush is the one kept.
  last_[static_cast<size_t>(i)] = Snap{true, sum_, count_};
}

// Call after the last Add, as the final timestamp is still open until then. Each bucket's value is
// the mean of what was observed since the nearest earlier filled bucket: going from sum 2.0, count
// 10 to sum 2.6, count 14 gives 0.6 / 4 * 1000 = 150. The first filled bucket is only a baseline
// and gets no value.
void HistogramBuckets::Finish(std::vector<int64_t>& values, std::vector<bool>& valid) {
  Close();
  const Snap* prev = nullptr;
  for (size_t i = 0; i < last_.size(); i++) {
    const Snap& s = last_[i];
    if (!s.set) continue;
    // An equal count means nothing new was observed and would divide by zero; a lower one means
    // the histogram restarted.
    if (prev != nullptr && s.count > prev->count) {
      double dsum = s.sum - prev->sum;
      if (dsum >= 0) {
        values[i] = ClampInt(RoundHalfAway(dsum / static_cast<double>(s.count - prev->count) * 1000), 0, 60000);
        valid[i] = true;
      }
    }
    // Advances even when no value was written, so after a restart the lower totals become the new
    // baseline.
    prev = &s;
  }
}

HistoricalSeries BuildHistoricalSummarySeries(const Context& ctx, HistoryReader* reader, const std::string& service,
                                              int64_t hours, int64_t buckets, Time now) {
  HistoricalSeries none{EmptySummarySeries(buckets), SummarySeriesStatuses("unavailable"),
                        SummarySeriesValidity({}, buckets), false};
  if (reader == nullptr || buckets <= 0 || hours <= 0) return none;
  auto win = BucketWindow::Before(now, hours, buckets);
  if (!win) return none;
  const BucketWindow& w = *win;
  const MetricsDef* def = Definition(service);
  if (def == nullptr) return none;

  const Labels no_labels;
  auto gauge = [&](const std::string& name, GaugeBuckets& out) -> bool {
    out = GaugeBuckets(w.count);
    // A blank name is a success with no points, so a service that lacks a utilization metric does
    // not fail the whole build.
    if (TrimSpace(name).empty()) return true;
    return static_cast<bool>(reader->SumBuckets(ctx, name, no_labels, w, out));
  };
  auto counter = [&](const std::string& name, CounterBuckets& out) -> bool {
    out = CounterBuckets(w.count);
    return static_cast<bool>(reader->Scan(ctx, name, w.start, w.end, no_labels, [&](const HistoryPoint& p) -> Status {
      out.Add(w, p.timestamp, p.value);
      return Ok();
    }));
  };

  GaugeBuckets avail, u1, u2, u3, lat_gauge;
  CounterBuckets in, out;
  HistogramBuckets lat_hist(w);
  // The checks run in order and stop at the first failed read, which gives up all series.
  if (!gauge(def->availability, avail) || !gauge(def->util_primary, u1) || !gauge(def->util_secondary, u2) ||
      !gauge(def->util_tertiary, u3) || !counter(def->in, in) || !counter(def->out, out)) {
    return none;
  }
  int64_t latency_points = 0;
  if (def->latency_kind == "gauge_seconds") {
    if (!gauge(def->latency, lat_gauge)) return none;
    latency_points = lat_gauge.points;
  } else {
    Status st = reader->Scan(ctx, def->latency, w.start, w.end, no_labels, [&](const HistoryPoint& p) -> Status {
      lat_hist.Add(p);
      return Ok();
    });
    if (!st) return none;
    latency_points = lat_hist.points();
  }

  auto status = [](bool on) { return std::string(on ? "historical" : "unavailable"); };
  StatusMap st;
  st["loss"] = "unavailable";
  // These statuses are provisional, since they look at point counts alone. Two histogram rows with
  // the same timestamp pass the count but leave no difference to measure; the pass at the end
  // corrects such cases.
  st["availability"] = status(avail.points >= 1);
  st["latency"] = status(def->latency_kind == "gauge_seconds" ? latency_points >= 1 : latency_points >= 2);
  st["throughput"] = status(in.points >= 2 || out.points >= 2);
  if (service == "coordinator") {
    // The ratio needs both of its gauges, while the tertiary gauge is enough by itself.
    st["utilization"] = status((u1.points > 0 && u2.points > 0) || u3.points > 0);
  } else {
    st["utilization"] = status(u1.points > 0 || u2.points > 0 || u3.points > 0);
  }
  bool any = std::any_of(st.begin(), st.end(), [](const auto& kv) { return kv.second == "historical"; });
  if (!any) return HistoricalSeries{EmptySummarySeries(buckets), st, SummarySeriesValidity({}, buckets), false};

  HistoricalSeries r{EmptySummarySeries(buckets), st, SummarySeriesValidity({}, buckets), false};
  const size_t n = static_cast<size_t>(buckets);
  if (st["availability"] == "historical") {
    Percentages(Averages(avail), r.series.availability, r.validity["availability"]);
    if (!def->availability_as_percent) {
      // Here the gauge only says up or down: a value of 1 becomes 100, while 0.3 has already been
      // rounded to 0 and stays there.
      for (size_t i = 0; i < n; i++) {
        if (r.validity["availability"][i] && r.series.availability[i] > 0) r.series.availability[i] = 100;
      }
    }
  }
  if (st["utilization"] == "historical") {
    std::vector<int64_t>& v = r.series.utilization;
    std::vector<bool>& ok = r.validity["utilization"];
    if (service == "agent") {
      Percentages(Averages(u1), v, ok);
    } else {
      FloatSeries a = Averages(u1), b = Averages(u2), c = Averages(u3);
      for (size_t i = 0; i < n; i++) {
        double value = 0;
        bool valid = false;
        if (service == "coordinator") {
          // The divisor must be above zero, or the bucket has no share and rests on the tertiary
          // gauge alone.
          bool db = a.ok[i] && b.ok[i] && b.v[i] > 0;
          double share = db ? a.v[i] / b.v[i] * 100 : 0;
          double queue = c.ok[i] ? c.v[i] * 5 : 0;
          valid = db || c.ok[i];
          // The busier signal wins: 30 of 40 connections is 75, a queue of 12 counts as 60, and
          // the bucket shows 75.
          value = std::max(share, queue);
        } else {
          double factor = service == "relay" ? 5 : 10;
          if (a.ok[i]) value = a.v[i], valid = true;
          if (b.ok[i]) value = std::max(value, b.v[i]), valid = true;
          // The tertiary gauge is a count, scaled to compare with percentages: 8 on a relay counts
          // as 40, and 7 unhealthy ingress backends as 70.
          if (c.ok[i]) value = std::max(value, c.v[i] * factor), valid = true;
        }
        if (!valid) continue;
        v[i] = ClampInt(RoundHalfAway(value), 0, 100);
        ok[i] = true;
      }
    }
  }
  if (st["throughput"] == "historical") {
    FloatSeries a = CounterRates(in), b = CounterRates(out);
    for (size_t i = 0; i < n; i++) {
      // One direction without a rate counts as 0 in the sum; the bucket stays invalid only when
      // both lack one.
      if (!a.ok[i] && !b.ok[i]) continue;
      double sum = (a.ok[i] ? a.v[i] : 0) + (b.ok[i] ? b.v[i] : 0);
      r.series.throughput[i] = ClampInt(RoundHalfAway(sum), 0, kMaxSeriesThroughput);
      r.validity["throughput"][i] = true;
    }
  }
  if (st["latency"] == "historical") {
    if (def->latency_kind == "gauge_seconds") {
      FloatSeries a = Averages(lat_gauge);
      for (size_t i = 0; i < n; i++) {
        if (!a.ok[i]) continue;
        // Seconds become milliseconds before rounding, so 0.25 gives 250 and is not rounded to 0.
        r.series.latency[i] = ClampInt(RoundHalfAway(a.v[i] * 1000), 0, 60000);
        r.validity["latency"][i] = true;
      }
    } else {
      lat_hist.Finish(r.series.latency, r.validity["latency"]);
    }
  }
  for (auto& [key, s] : r.statuses) {
    const std::vector<bool>& ok = r.validity[key];
    // The demotion must come before the check below, so that ok is set only by a series with at
    // least one valid bucket.
    if (s == "historical" && std::none_of(ok.begin(), ok.end(), [](bool b) { return b; })) s = "unavailable";
    if (s == "historical") r.ok = true;
  }
  if (!r.ok) r.series = EmptySummarySeries(buckets);
  return r;
}

}  // namespace velnor::monitoring
