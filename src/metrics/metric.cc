/*
 * Records values into atomics and turns them back into readings. Observe asks the BucketLayout for
 * one slot and increments that cell in the calling thread's stripe; Read adds the stripes, forms
 * prefix sums and picks one per bound. Gauge values and histogram sums are doubles kept as bit
 * patterns in 64-bit words, hence the compare-and-swap loops. Relaxed ordering keeps single
 * updates whole but orders nothing between cells, so a read during recording can see an
 * observation's count without its sum.
 */
#include "metrics/metric.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "metrics/exposition.h"

namespace velnor::metrics {

std::string_view String(MetricType type) {
  switch (type) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kHistogram: return "histogram";
  }
  return "counter";
}

void FatalProgrammingError(std::string_view message) {
  // The precision argument bounds the print, as a string_view need not end in a null byte.
  std::fprintf(stderr, "fatal programming error: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  std::abort();
}

Status ValidateMetricName(std::string_view name) {
  auto head = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  bool ok = !name.empty() && head(name[0]);
  for (size_t i = 1; ok && i < name.size(); i++) {
    ok = head(name[i]) || (name[i] >= '0' && name[i] <= '9');
  }
  if (ok) return Ok();
  return Fail(fmt::format("invalid metric name {}: must match [a-zA-Z_][a-zA-Z0-9_]*", Quote(name)));
}

const std::vector<double>& DefaultBuckets() {
  static const std::vector<double> kDefault = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                               0.5,   1,    2.5,   5,    10};
  return kDefault;
}

Counter::Counter(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {
  // Checks the member, since the parameter has been moved from.
  if (auto st = ValidateMetricName(name_); !st) FatalProgrammingError(st.error().message());
}

void Counter::AddFloat(double delta) {
  // 2^64 is exact as a double; every double below it converts without UB.
  if (!(delta >= 0) || delta >= 18446744073709551616.0) return;
  Add(static_cast<uint64_t>(delta));
}

Gauge::Gauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

void Gauge::Set(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }

double Gauge::Get() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

void Gauge::Add(double delta) {
  uint64_t old = bits_.load(std::memory_order_relaxed);
  // A failed exchange reloads old, so the next try adds delta to the current value.
  while (!bits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + delta),
                                      std::memory_order_relaxed)) {
  }
}

BucketLayout::BucketLayout(std::vector<double> bounds)
    : bounds_(bounds.empty() ? DefaultBuckets() : std::move(bounds)) {
  for (double b : bounds_) {
    if (b > 1e300) {
      // Only the text changes; the bound keeps its value for counting.
      bound_texts_.push_back("+Inf");
    } else {
      bound_texts_.push_back(FormatG(b));
    }
    // NaN has no place in an ordering, and std::sort requires a consistent one.
    if (!std::isnan(b)) sorted_.push_back(b);
  }
  std::sort(sorted_.begin(), sorted_.end());
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
  for (double b : bounds_) {
    // A NaN bound counts nothing; any other bound counts the slots of the
    // ordered bounds not above it.
    if (std::isnan(b)) {
      ends_.push_back(0);
    } else {
      // Bounds {2, 1, 2, 10} are ordered as {1, 2, 10}, so their ends are 2, 1, 2, 3.
      ends_.push_back(static_cast<size_t>(std::upper_bound(sorted_.begin(), sorted_.end(), b) -
                                          sorted_.begin()));
    }
  }
}

size_t BucketLayout::SlotOf(double v) const {
  // NaN compares false with every bound, so either search below would put it in slot 0.
  if (std::isnan(v)) return sorted_.size();
  if (sorted_.size() <= 16) {
    size_t i = 0;
    while (i < sorted_.size() && v > sorted_[i]) i++;
    return i;
  }
  return static_cast<size_t>(std::lower_bound(sorted_.begin(), sorted_.end(), v) - sorted_.begin());
}

Histogram::Histogram(std::string name, std::string help, std::vector<double> bounds)
    : Histogram(std::move(name), std::move(help), std::make_shared<const BucketLayout>(std::move(bounds))) {}

Histogram::Histogram(std::string name, std::string help, std::shared_ptr<const BucketLayout> layout)
    : name_(std::move(name)), help_(std::move(help)), layout_(std::move(layout)) {
  constexpr size_t kLineWords = 8;
  // One word for the sum plus the slots, rounded up to whole lines: the 11 default bounds give 12
  // slots, 13 words and a stride of 16.
  stride_ = (layout_->slots() + 1 + kLineWords - 1) / kLineWords * kLineWords;
  // The spare line leaves room to move the start up to a 64-byte boundary.
  size_t words = kStripes * stride_ + kLineWords;
  storage_.reset(new std::atomic<uint64_t>[words]);
  for (size_t i = 0; i < words; i++) storage_[i].store(0, std::memory_order_relaxed);
  auto addr = reinterpret_cast<uintptr_t>(storage_.get());
  // An address 16 past a boundary skips 48 bytes, or 6 words; the outer modulo skips nothing when
  // it is aligned already.
  cells_ = storage_.get() + ((64 - addr % 64) % 64) / sizeof(uint64_t);
}

namespace {

size_t ThreadStripe() {
  static std::atomic<size_t> next{0};
  // A thread takes its number on first use and keeps it for all histograms. The ninth thread
  // shares a stripe with the first, which is why the cells are still atomic.
  thread_local size_t stripe = next.fetch_add(1, std::memory_order_relaxed);
  return stripe;
}

}  // namespace

void Histogram::Observe(double v) {
  std::atomic<uint64_t>* s = Stripe(ThreadStripe() % kStripes);
  s[1 + layout_->SlotOf(v)].fetch_add(1, std::memory_order_relaxed);
  uint64_t old = s[0].load(std::memory_order_relaxed);
  // The exchange compares bits, not doubles, so the loop still ends once the sum is NaN.
  while (!s[0].compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                     std::memory_order_relaxed)) {
  }
}

void Histogram::Read(std::vector<uint64_t>& counts, double& sum, uint64_t& count) const {
  const BucketLayout& l = *layout_;
  size_t n = l.slots();
  // Prefix sums of the slots: prefix[k] = observations in slots [0, k).
  uint64_t stack_prefix[32];
  std::vector<uint64_t> heap_prefix;
  uint64_t* prefix = stack_prefix;
  // Up to 31 slots fit on the stack.
  if (n + 1 > 32) {
    heap_prefix.resize(n + 1);
    prefix = heap_prefix.data();
  }
  sum = 0;
  std::fill(prefix, prefix + n + 1, 0);
  for (size_t i = 0; i < kStripes; i++) {
    const std::atomic<uint64_t>* s = Stripe(i);
    sum += std::bit_cast<double>(s[0].load(std::memory_order_relaxed));
    for (size_t k = 0; k < n; k++) prefix[k + 1] += s[1 + k].load(std::memory_order_relaxed);
  }
  // For bounds {1, 5} and values 0.5, 1, 3, 7 the slots hold 2, 1, 1 and prefix becomes 0, 2, 3,
  // 4, which gives the counts 2, 3 and 4.
  for (size_t k = 0; k < n; k++) prefix[k + 1] += prefix[k];
  // Derived from the same cells as the buckets, so the +Inf bucket and the count agree even while
  // others record.
  count = prefix[n];
  counts.resize(l.bounds().size() + 1);
  for (size_t i = 0; i < l.bounds().size(); i++) counts[i] = prefix[l.slot_end(i)];
  counts.back() = count;
}

HistogramSnapshot Histogram::GetSnapshot() const {
  HistogramSnapshot s;
  s.Name = name_;
  s.Help = help_;
  std::vector<uint64_t> counts;
  Read(counts, s.Sum, s.Count);
  const auto& bounds = layout_->bounds();
  s.Buckets.reserve(bounds.size() + 1);
  for (size_t i = 0; i < bounds.size(); i++) s.Buckets.push_back({bounds[i], counts[i]});
  s.Buckets.push_back({HUGE_VAL, counts.back()});
  return s;
}

// Clears cell by cell; an observation made meanwhile may survive in part, such as its sum without
// its count.
void Histogram::Reset() {
  for (size_t i = 0; i < kStripes * stride_; i++) cells_[i].store(0, std::memory_order_relaxed);
}

}  // namespace velnor::metrics
