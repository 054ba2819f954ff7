/*
 * Sorts timestamped points into equal time buckets. Before fixes the bucket width, Index turns a
 * time into a slot number, and both Add methods drop a point whose slot is negative or past their
 * vectors, without counting it. SumBuckets feeds a Scan into the gauge form.
 */
#include "monitoring/history.h"

#include <cmath>
#include <limits>

namespace velnor::monitoring {

std::optional<BucketWindow> BucketWindow::Before(Time now, int64_t hours, int64_t count) {
  if (hours <= 0 || count <= 0) return std::nullopt;
  BucketWindow w;
  w.end = now;
  w.start = now.Add(-Duration::Hours(hours));
  w.width_ns = w.end.Sub(w.start).count() / count;
  w.count = count;
  if (w.width_ns <= 0) return std::nullopt;
  return w;
}

int64_t BucketWindow::Index(Time t) const {
  int64_t off = t.Sub(start).count();
  if (off < 0) return -1;
  int64_t i = off / width_ns;
  // The width loses its division remainder, so the end can divide past the last slot: one hour in
  // 7 buckets is 514285714285 ns each with 5 ns left over, and the end gives 7, cut to 6.
  return i >= count ? count - 1 : i;
}

void GaugeBuckets::Add(const BucketWindow& w, Time t, double v) {
  int64_t i = w.Index(t);
  if (i < 0 || i >= static_cast<int64_t>(sum.size())) return;
  sum[static_cast<size_t>(i)] += v;
  n[static_cast<size_t>(i)]++;
  points++;
}

void CounterBuckets::Add(const BucketWindow& w, Time t, double v) {
  int64_t i = w.Index(t);
  if (i < 0 || i >= static_cast<int64_t>(slots.size())) return;
  Slot& s = slots[static_cast<size_t>(i)];
  points++;
  if (!s.set) {
    s = Slot{true, t, t, v, v};
    return;
  }
  if (t < s.first_at) s.first_at = t, s.first = v;
  if (t > s.last_at) s.last_at = t, s.last = v;
}

Status HistoryReader::SumBuckets(const Context& ctx, std::string_view name, const Labels& labels,
                                 const BucketWindow& w, GaugeBuckets& out) {
  out = GaugeBuckets(w.count);
  return Scan(ctx, name, w.start, w.end, labels, [&](const HistoryPoint& p) -> Status {
    out.Add(w, p.timestamp, p.value);
    return Ok();
  });
}

int64_t RoundHalfAway(double v) {
  if (!std::isfinite(v)) return 0;
  double r = std::round(v);
  // Stops just short of the int64 limits, since casting a double beyond them is undefined.
  if (r >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (r <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

int64_t ClampInt(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace velnor::monitoring
