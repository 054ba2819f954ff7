// Labelled metric families: CounterVec, GaugeVec, HistogramVec.
//
// A family is a set of series of one kind sharing a name and help text; a
// series is created on the first use of its label set and lives as long as
// the family. Looking up an existing series takes no lock and writes no
// shared memory (the series table is published atomically and only grows),
// so recording on a hot path costs the key encoding, one hash probe and the
// series' own atomics. Creating a series takes the family's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metric.h"

namespace velnor::metrics {

namespace internal {

// Series key of a label set: the pairs in label-name order, each part
// length-prefixed, so different label sets never share a key.
void AppendKeyPart(std::string& key, std::string_view part);
std::string MakeKey(const Labels& labels);
size_t HashKey(std::string_view key);

// Insert-only hash table of series with lock-free lookup.
template <typename M>
class SeriesTable {
 public:
  struct Series {
    std::string key;
    size_t hash = 0;
    metrics::Labels labels;
    std::string label_text;  // escaped name="value" pairs for the exposition
    std::unique_ptr<M> metric;
  };

  SeriesTable() = default;
  SeriesTable(const SeriesTable&) = delete;
  SeriesTable& operator=(const SeriesTable&) = delete;

  // The series of key, or nullptr. Lock-free.
  const Series* Find(std::string_view key, size_t hash) const {
    const Table* t = table_.load(std::memory_order_acquire);
    if (t == nullptr) return nullptr;
    for (size_t i = hash & t->mask;; i = (i + 1) & t->mask) {
      const Series* s = t->slots[i].load(std::memory_order_acquire);
      if (s == nullptr) return nullptr;
      if (s->hash == hash && s->key == key) return s;
    }
  }

  // The series of key, created from labels and make() when missing.
  template <typename Make>
  const Series& FindOrCreate(std::string_view key, size_t hash, const metrics::Labels& labels, Make&& make);

  // Calls f(series) for every series in creation order, holding the mutex.
  template <typename F>
  void ForEach(F&& f) const {
    std::lock_guard lock(mu_);
    for (const auto& s : series_) f(*s);
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return series_.size();
  }

 private:
  struct Table {
    size_t mask = 0;
    std::unique_ptr<std::atomic<const Series*>[]> slots;
  };
  static void Place(Table& t, const Series* s) {
    size_t i = s->hash & t.mask;
    while (t.slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & t.mask;
    t.slots[i].store(s, std::memory_order_release);
  }

  std::atomic<const Table*> table_{nullptr};
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Series>> series_;
  // Replaced tables stay alive: a reader may still be probing one.
  std::vector<std::unique_ptr<Table>> tables_;
};

std::string LabelTextOf(const metrics::Labels& labels);

template <typename M>
template <typename Make>
const typename SeriesTable<M>::Series& SeriesTable<M>::FindOrCreate(std::string_view key, size_t hash,
                                                                     const metrics::Labels& labels,
                                                                     Make&& make) {
  std::lock_guard lock(mu_);
  if (const Series* s = Find(key, hash)) return *s;
  auto series = std::make_unique<Series>();
  series->key = std::string(key);
  series->hash = hash;
  series->labels = labels;
  series->label_text = LabelTextOf(labels);
  series->metric = make();
  const Series* raw = series.get();
  series_.push_back(std::move(series));
  const Table* cur = table_.load(std::memory_order_relaxed);
  size_t cap = cur == nullptr ? 0 : cur->mask + 1;
  if (series_.size() * 2 > cap) {
    auto t = std::make_unique<Table>();
    size_t ncap = cap == 0 ? 8 : cap * 2;
    t->mask = ncap - 1;
    t->slots.reset(new std::atomic<const Series*>[ncap]);
    for (size_t i = 0; i < ncap; i++) t->slots[i].store(nullptr, std::memory_order_relaxed);
    for (const auto& s : series_) Place(*t, s.get());
    table_.store(t.get(), std::memory_order_release);
    tables_.push_back(std::move(t));
  } else {
    Place(*tables_.back(), raw);
  }
  return *raw;
}

// What the three families share: names, label handling and the table.
template <typename M, typename Derived>
class FamilyBase {
 public:
  using Series = typename SeriesTable<M>::Series;

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& LabelNames() const { return label_names_; }

  // The series of labels, created on first use. Label names are not
  // compared with LabelNames(): any label set is its own series.
  M& With(const metrics::Labels& labels) {
    std::string key = MakeKey(labels);
    return Lookup(key, labels);
  }

  // The series of the label set LabelNames()[i] -> values[i]. A wrong
  // number of values is a fatal programming error.
  M& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(values.begin(), values.size());
  }
  M& WithLabelValues(const std::string_view* values, size_t n);

  // Number of series.
  size_t SeriesCount() const { return table_.size(); }

  // The series of labels, or nullptr; never creates one.
  const M* Find(const metrics::Labels& labels) const {
    std::string key = MakeKey(labels);
    const Series* s = table_.Find(key, HashKey(key));
    return s == nullptr ? nullptr : s->metric.get();
  }

  template <typename F>
  void ForEachSeries(F&& f) const {
    table_.ForEach(std::forward<F>(f));
  }

 protected:
  FamilyBase(std::string_view kind, std::string name, std::string help, std::vector<std::string> label_names);

  M& Lookup(std::string_view key, const metrics::Labels& labels) {
    size_t h = HashKey(key);
    if (const Series* s = table_.Find(key, h)) return *s->metric;
    return *table_.FindOrCreate(key, h, labels, [this] { return static_cast<Derived*>(this)->MakeSeries(); }).metric;
  }

  std::string_view kind_;
  std::string name_;
  std::string help_;
  std::vector<std::string> label_names_;
  // Label positions in name order, for building keys straight from values;
  // empty when the names repeat (then the label set is built first).
  std::vector<size_t> order_;
  SeriesTable<M> table_;
};

}  // namespace internal

class CounterVec : public internal::FamilyBase<Counter, CounterVec> {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> label_names);

  void Inc(const Labels& labels) { With(labels).Inc(); }
  void Add(const Labels& labels, uint64_t delta) { With(labels).Add(delta); }
  // The series' count, or 0 when it has no series; never creates one.
  uint64_t Get(const Labels& labels) const;
  MetricType Type() const { return MetricType::kCounter; }

  void AppendPrometheus(std::string& out) const;
  void AppendSnapshots(std::vector<MetricSnapshot>& out) const;

 private:
  friend class internal::FamilyBase<Counter, CounterVec>;
  std::unique_ptr<Counter> MakeSeries() const { return std::make_unique<Counter>(name_, help_); }
};

class GaugeVec : public internal::FamilyBase<Gauge, GaugeVec> {
 public:
  GaugeVec(std::string name, std::string help, std::vector<std::string> label_names);

  void Set(const Labels& labels, double v) { With(labels).Set(v); }
  void Add(const Labels& labels, double delta) { With(labels).Add(delta); }
  void Sub(const Labels& labels, double delta) { With(labels).Sub(delta); }
  // The series' value, or 0.0 when it has no series; never creates one.
  double Get(const Labels& labels) const;
  MetricType Type() const { return MetricType::kGauge; }

  void AppendPrometheus(std::string& out) const;
  void AppendSnapshots(std::vector<MetricSnapshot>& out) const;

 private:
  friend class internal::FamilyBase<Gauge, GaugeVec>;
  std::unique_ptr<Gauge> MakeSeries() const { return std::make_unique<Gauge>(name_, help_); }
};

class HistogramVec : public internal::FamilyBase<Histogram, HistogramVec> {
 public:
  // Every series uses bounds, or the default bounds when bounds is empty.
  HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
               std::vector<double> bounds = {});

  void Observe(const Labels& labels, double v) { With(labels).Observe(v); }
  MetricType Type() const { return MetricType::kHistogram; }
  const BucketLayout& layout() const { return *layout_; }

  void AppendPrometheus(std::string& out) const;
  void AppendSnapshots(std::vector<MetricSnapshot>& out) const;

 private:
  friend class internal::FamilyBase<Histogram, HistogramVec>;
  std::unique_ptr<Histogram> MakeSeries() const { return std::make_unique<Histogram>(name_, help_, layout_); }
  std::shared_ptr<const BucketLayout> layout_;
};

// Exposition blocks of single metrics (used by the registry).
void AppendPrometheus(std::string& out, const Counter& c, std::string_view name);
void AppendPrometheus(std::string& out, const Gauge& g, std::string_view name);
void AppendPrometheus(std::string& out, const Histogram& h, std::string_view name);

}  // namespace velnor::metrics
