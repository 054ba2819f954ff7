// Single-series metrics (Counter, Gauge, Histogram) and the snapshot records
// through which other code reads them back.
//
// Every metric is created and kept by the code that records into it; a
// registry only refers to it. All recording operations are safe from any
// thread and never block: counters and gauges are single atomics, and a
// histogram keeps atomic counts per bucket in a few per-thread stripes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velnor::metrics {

enum class MetricType { kCounter, kGauge, kHistogram };

// "counter", "gauge" or "histogram".
std::string_view String(MetricType type);

// A label set: label name -> value, ordered by name in byte order.
using Labels = std::map<std::string, std::string>;

// Stops the process with "fatal programming error: <message>" on standard
// error. Used for misuse of the library by the program itself (an invalid
// metric name, a wrong number of label values).
[[noreturn]] void FatalProgrammingError(std::string_view message);

// Success when name matches [a-zA-Z_][a-zA-Z0-9_]* as a whole, else
// "invalid metric name %q: must match [a-zA-Z_][a-zA-Z0-9_]*".
Status ValidateMetricName(std::string_view name);

// The default histogram bounds: 0.005 ... 10 seconds (11 bounds).
const std::vector<double>& DefaultBuckets();

// A monotonically increasing count that wraps modulo 2^64.
class Counter {
 public:
  // A counter at 0. An invalid name is a fatal programming error.
  Counter(std::string name, std::string help);
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  void Add(uint64_t delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  // Adds a non-negative delta below 2^64, truncated toward zero; any other
  // delta (negative, NaN, too large) is ignored.
  void AddFloat(double delta);
  uint64_t Get() const { return value_.load(std::memory_order_relaxed); }
  void Reset() { value_.store(0, std::memory_order_relaxed); }

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  MetricType Type() const { return MetricType::kCounter; }

 private:
  // On a cache line of its own: the reads of a family's lookups must not
  // share it with the increments.
  alignas(64) std::atomic<uint64_t> value_{0};
  std::string name_;
  std::string help_;
};

// A float value that can go up and down. The name is not validated.
class Gauge {
 public:
  Gauge(std::string name, std::string help);
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(double v);
  // Compare-and-swap updates: no update is lost under concurrent use.
  void Add(double delta);
  void Sub(double delta) { Add(-delta); }
  void Inc() { Add(1.0); }
  void Dec() { Add(-1.0); }
  double Get() const;
  void Reset() { Set(0.0); }

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  MetricType Type() const { return MetricType::kGauge; }

 private:
  alignas(64) std::atomic<uint64_t> bits_{0};
  std::string name_;
  std::string help_;
};

struct HistogramBucket {
  double Bound = 0;
  uint64_t Count = 0;
};

// A histogram read at one moment: one bucket per bound in bound order, then
// the +Inf bucket (which equals Count). Shares nothing with the histogram.
struct HistogramSnapshot {
  std::string Name;
  std::string Help;
  std::vector<HistogramBucket> Buckets;
  double Sum = 0;
  uint64_t Count = 0;
};

// The bound list of a histogram (or of a histogram family, whose series
// share it), prepared once for observation and rendering.
class BucketLayout {
 public:
  // Bounds in the given order; neither sorted nor validated. An empty list
  // gives the default bounds.
  explicit BucketLayout(std::vector<double> bounds);

  const std::vector<double>& bounds() const { return bounds_; }
  // Exposition text of bound i: "+Inf" above 1e300, else the %g form.
  const std::string& bound_text(size_t i) const { return bound_texts_[i]; }
  // Number of slots a histogram keeps (distinct ordered bounds + overflow).
  size_t slots() const { return sorted_.size() + 1; }
  // Slot of an observation: the first ordered bound not below v; the
  // overflow slot for v above all bounds and for NaN.
  size_t SlotOf(double v) const;
  // Bound i counts the slots [0, slot_end(i)).
  size_t slot_end(size_t i) const { return ends_[i]; }

 private:
  std::vector<double> bounds_;
  std::vector<std::string> bound_texts_;
  std::vector<double> sorted_;  // distinct, ascending, NaN removed
  std::vector<size_t> ends_;
};

// A distribution of observed values. Each bound counts every observation
// not above it (cumulative), whatever the order of the bounds; a NaN
// observation makes the sum NaN and counts only in the +Inf bucket.
class Histogram {
 public:
  // Over bounds, or over the default bounds when bounds is empty. The name
  // is not validated.
  Histogram(std::string name, std::string help, std::vector<double> bounds = {});
  // Over a layout shared with other histograms (the series of a family).
  Histogram(std::string name, std::string help, std::shared_ptr<const BucketLayout> layout);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double v);
  HistogramSnapshot GetSnapshot() const;
  // Zeroes the counts and the sum; the bounds stay.
  void Reset();

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  MetricType Type() const { return MetricType::kHistogram; }
  const BucketLayout& layout() const { return *layout_; }

  // Raw reading for the exposition: bucket counts (one per bound, then the
  // total), sum and count. counts is resized as needed.
  void Read(std::vector<uint64_t>& counts, double& sum, uint64_t& count) const;

 private:
  std::string name_;
  std::string help_;
  std::shared_ptr<const BucketLayout> layout_;
  // Observations go to one of kStripes stripes, chosen per thread, so that
  // threads recording into one histogram do not contend for a cache line.
  // A stripe is the sum's bits, then one non-cumulative count per ordered
  // bound and the overflow count; reads add the stripes up.
  static constexpr size_t kStripes = 8;
  std::atomic<uint64_t>* Stripe(size_t i) const { return cells_ + i * stride_; }

  size_t stride_ = 0;  // words per stripe, whole cache lines
  std::unique_ptr<std::atomic<uint64_t>[]> storage_;
  std::atomic<uint64_t>* cells_ = nullptr;  // storage_ aligned to a cache line
};

// The point-in-time record of one series.
struct MetricSnapshot {
  std::string Name;
  MetricType Type = MetricType::kCounter;
  double Value = 0;
  uint64_t Count = 0;
  // Empty for single-series metrics.
  ::velnor::metrics::Labels Labels;
};

}  // namespace velnor::metrics
