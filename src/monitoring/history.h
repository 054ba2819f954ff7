// The stored metric history as the charts read it, and the time buckets
// they fold it into. Every fold is one pass over the points and keeps one
// slot per bucket, so memory does not grow with the rows read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace velnor::monitoring {

using Labels = std::map<std::string, std::string>;

// One stored row: a counter's running total, a gauge's value, or a
// histogram's running sum (value) and count.
struct HistoryPoint {
  Time timestamp;
  double value = 0;
  uint64_t count = 0;
  bool histogram = false;
};

// The equal buckets of one window: bucket 0 starts at start; a point at or
// after the last bucket's start (the end included) is in the last one.
struct BucketWindow {
  Time start, end;
  int64_t width_ns = 0;
  int64_t count = 0;

  // The window of the hours before now in count buckets; nullopt when the
  // hours, the count or the width is not positive.
  static std::optional<BucketWindow> Before(Time now, int64_t hours, int64_t count);
  // -1 before start, else the bucket (at most count - 1).
  int64_t Index(Time t) const;
};

// Per bucket: the sum and number of the values that fell in it.
struct GaugeBuckets {
  std::vector<double> sum;
  std::vector<int64_t> n;
  int64_t points = 0;

  explicit GaugeBuckets(int64_t count = 0) : sum(static_cast<size_t>(count)), n(static_cast<size_t>(count)) {}
  void Add(const BucketWindow& w, Time t, double v);
};

// Per bucket: its earliest and latest point (the first one met keeps a
// place among equal times).
struct CounterBuckets {
  struct Slot {
    bool set = false;
    Time first_at, last_at;
    double first = 0, last = 0;
  };
  std::vector<Slot> slots;
  int64_t points = 0;

  explicit CounterBuckets(int64_t count = 0) : slots(static_cast<size_t>(count)) {}
  void Add(const BucketWindow& w, Time t, double v);
};

class HistoryReader {
 public:
  virtual ~HistoryReader() = default;
  // Calls sink with each stored point of the metric name (the
  // coordinator's own rows) with start <= timestamp <= end whose labels
  // hold every pair of labels, oldest first; stops at sink's first error
  // and returns it. An error when the history cannot be read.
  virtual Status Scan(const Context& ctx, std::string_view name, Time start, Time end, const Labels& labels,
                      const std::function<Status(const HistoryPoint&)>& sink) = 0;
  // The bucket sums of the metric over w (start to end inclusive). This
  // form folds what Scan gives; a database may fold it itself.
  virtual Status SumBuckets(const Context& ctx, std::string_view name, const Labels& labels, const BucketWindow& w,
                            GaugeBuckets& out);
};

// Rounding to the nearest integer, halves away from zero.
int64_t RoundHalfAway(double v);
int64_t ClampInt(int64_t v, int64_t lo, int64_t hi);

}  // namespace velnor::monitoring
