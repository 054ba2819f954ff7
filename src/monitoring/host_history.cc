/*
 * Builds two chart documents, one from host gauges and one from the counters of a network
 * interface. Each builder starts with zeros and every series marked unavailable, so an early
 * return hands back a complete document. It then reads all its metrics into folds before it
 * changes any series, which means a failed read leaves nothing half filled. Folds with enough
 * points become values and flags, and the overall status is worked out last.
 */
#include "monitoring/host_history.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/strconv.h"
#include "monitoring/series.h"

namespace velnor::monitoring {
namespace {

// The builders match these keys to their metric names and value lists by position, so the order
// must stay the same in all three arrays.
constexpr const char* kHostKeys[] = {"cpu_usage", "memory_usage", "disk_usage"};
constexpr const char* kNetKeys[] = {"rx_bytes_per_second", "tx_bytes_per_second", "rx_errors",
                                    "tx_errors",           "drops_in",            "drops_out"};

// Cuts toward zero, so 7.9 gives 7. NaN and infinities give 0, and values near the int64 limits
// are pinned first because the cast would be undefined beyond them.
int64_t Trunc(double v) {
  if (!std::isfinite(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

template <typename Doc, size_t N>
void Unavailable(Doc& d, const char* const (&keys)[N], int64_t buckets, const char* note) {
  d.series_status = "unavailable";
  for (const char* k : keys) {
    d.series_statuses[k] = "unavailable";
    d.series_validity[k] = std::vector<bool>(static_cast<size_t>(buckets), false);
  }
  d.series_note = note;
}

template <typename Doc>
void Aggregate(Doc& d) {
  d.series_status = AggregateStatus(d.series_statuses);
}

}  // namespace

// The fallback is returned as it stands, not bounded to lo..hi. With lo 1 and hi 100, "500" gives
// 100 and "-5" gives 1, while "12h" and a lone "-" give the fallback.
int64_t ClampHistoryInt(std::string_view raw, int64_t fallback, int64_t lo, int64_t hi) {
  if (raw.empty()) return fallback;
  size_t i = raw[0] == '+' || raw[0] == '-' ? 1 : 0;
  if (i == raw.size()) return fallback;
  for (size_t j = i; j < raw.size(); j++) {
    if (raw[j] < '0' || raw[j] > '9') return fallback;
  }
  auto v = ParseInt(raw, 10);
  if (!v) return fallback;  // beyond the integer range: not read
  return ClampInt(*v, lo, hi);
}

void HostGaugeAverages(const GaugeBuckets& b, std::vector<int64_t>& values, std::vector<bool>& valid) {
  for (size_t i = 0; i < b.sum.size(); i++) {
    // An empty bucket keeps its zero and false flag, which is how a gap is told from a measured
    // zero.
    if (b.n[i] == 0) continue;
    // A sum of 151.5 over 3 points is 50.5, plus 0.5 is 51, and stays 51; an average of 50.3
    // becomes 50.8 and is cut to 50.
    values[i] = ClampInt(Trunc(b.sum[i] / static_cast<double>(b.n[i]) + 0.5), 0, 100);
    valid[i] = true;
  }
}

void HostCounterSeries(const CounterBuckets& b, const BucketWindow& w, bool rate, std::vector<int64_t>& values,
                       std::vector<bool>& valid) {
  double width_s = static_cast<double>(w.width_ns) / 1e9;
  for (size_t i = 1; i < b.slots.size(); i++) {
    const CounterBuckets::Slot& cur = b.slots[i];
    if (!cur.set) continue;
    Time prev_at;
    double prev = 0;
    bool have = false;
    // With two distinct times the bucket is measured on its own points alone; the step from the
    // previous bucket's last point is not part of it.
    if (cur.first_at < cur.last_at) {
      prev_at = cur.first_at, prev = cur.first, have = true;
    } else {
      // The test comes before the decrement, so the search runs from i - 1 down to 0 inclusive
      // without the unsigned index wrapping into the body. Bucket 0 gets no value but can still be
      // the reference here.
      for (size_t j = i; j-- > 0;) {
        if (!b.slots[j].set) continue;
        prev_at = b.slots[j].last_at, prev = b.slots[j].last, have = true;
        break;
      }
    }
    if (!have) continue;
    // A counter that restarts, say from 900 to 40, gives 0 and is still flagged valid below.
    double diff = std::max(0.0, cur.last - prev);
    if (rate) {
      double span = static_cast<double>(cur.last_at.Sub(prev_at).count()) / 1e9;
      // Divides by the time between the two points, so a gap is spread out: 6000 more over 120 s
      // is 50 per second, even with 60 s buckets.
      values[i] = Trunc(diff / (span > 0 ? span : width_s));
    } else {
      values[i] = Trunc(diff);
    }
    valid[i] = true;
  }
}

HostTelemetryHistoryResponse BuildHostTelemetryHistory(const Context& ctx, HistoryReader* reader, int64_t hours,
                                                       int64_t buckets, Time now, bool* built) {
  HostTelemetryHistoryResponse d;
  d.updated_at = now;
  d.range_hours = hours;
  d.bucket_count = buckets;
  size_t n = buckets < 0 ? 0 : static_cast<size_t>(buckets);
  d.series = {std::vector<int64_t>(n), std::vector<int64_t>(n), std::vector<int64_t>(n)};
  Unavailable(d, kHostKeys, buckets, "host history has not accumulated yet");
  if (built != nullptr) *built = false;
  if (reader == nullptr) return d;
  auto w = BucketWindow::Before(now, hours, buckets);
  if (!w) return d;

  const char* names[] = {"velnor_host_cpu_usage_percent", "velnor_host_memory_usage_percent",
                         "velnor_host_disk_usage_percent"};
  std::vector<int64_t>* lists[] = {&d.series.cpu_usage, &d.series.memory_usage, &d.series.disk_usage};
  GaugeBuckets folds[3];
  for (int k = 0; k < 3; k++) {
    if (!reader->SumBuckets(ctx, names[k], {}, *w, folds[k])) return d;
  }
  if (std::all_of(folds, folds + 3, [](const GaugeBuckets& g) { return g.points == 0; })) return d;
  for (int k = 0; k < 3; k++) {
    // A metric without points stays unavailable beside the others, and the overall status then
    // comes out as "partial".
    if (folds[k].points == 0) continue;
    d.series_statuses[kHostKeys[k]] = "historical";
    HostGaugeAverages(folds[k], *lists[k], d.series_validity[kHostKeys[k]]);
  }
  d.series_note = "series built from PostgreSQL-backed host telemetry";
  Aggregate(d);
  if (built != nullptr) *built = true;
  return d;
}

HostNetworkHistoryResponse BuildHostNetworkHistory(const Context& ctx, HistoryReader* reader,
                                                   const std::string& interface_name, int64_t hours, int64_t buckets,
                                                   Time now, bool* built) {
  HostNetworkHistoryResponse d;
  d.updated_at = now;
  d.interface_name = interface_name;
  d.range_hours = hours;
  d.bucket_count = buckets;
  size_t n = buckets < 0 ? 0 : static_cast<size_t>(buckets);
  std::vector<int64_t>* lists[] = {&d.series.rx_bytes_per_second, &d.series.tx_bytes_per_second,
                                   &d.series.rx_errors,           &d.series.tx_errors,
                                   &d.series.drops_in,            &d.series.drops_out};
  for (auto* l : lists) *l = std::vector<int64_t>(n);
  Unavailable(d, kNetKeys, buckets, "network interface history has not accumulated yet");
  if (built != nullptr) *built = false;
  if (reader == nullptr || interface_name.empty()) return d;
  auto w = BucketWindow::Before(now, hours, buckets);
  if (!w) return d;

  const char* names[] = {"velnor_host_network_rx_bytes",  "velnor_host_network_tx_bytes",
                         "velnor_host_network_rx_errors", "velnor_host_network_tx_errors",
                         "velnor_host_network_drops_in",  "velnor_host_network_drops_out"};
  const Labels labels = {{"interface", interface_name}};
  std::vector<CounterBuckets> folds(6, CounterBuckets(w->count));
  for (int k = 0; k < 6; k++) {
    CounterBuckets& f = folds[static_cast<size_t>(k)];
    // Running totals cannot be summed like gauges, so the points are scanned and only each
    // bucket's first and last are kept.
    Status st = reader->Scan(ctx, names[k], w->start, w->end, labels, [&](const HistoryPoint& p) -> Status {
      f.Add(*w, p.timestamp, p.value);
      return Ok();
    });
    if (!st) return d;
  }
  if (std::all_of(folds.begin(), folds.end(), [](const CounterBuckets& c) { return c.points < 2; })) return d;
  for (int k = 0; k < 6; k++) {
    const CounterBuckets& f = folds[static_cast<size_t>(k)];
    // One point gives no difference to measure, so a counter needs at least two.
    if (f.points < 2) continue;
    d.series_statuses[kNetKeys[k]] = "historical";
    // The first two keys are per-second rates; the other four are the plain increase in each
    // bucket.
    HostCounterSeries(f, *w, k < 2, *lists[k], d.series_validity[kNetKeys[k]]);
  }
  d.series_note = "series built from PostgreSQL-backed host network telemetry";
  // Must follow the loop, because it replaces the "unavailable" set at the start with a summary of
  // the statuses changed there.
  Aggregate(d);
  if (built != nullptr) *built = true;
  return d;
}

}  // namespace velnor::monitoring
