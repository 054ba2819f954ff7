// MetricsRegistry: metrics and families by name, for the exposition and for
// readers that look figures up by metric name.
//
// Registration stores a reference: the registry neither copies nor owns the
// object, which must outlive the registry (or its Reset). Names are unique
// within one kind only. Thread-safe; registration takes the writer lock,
// lookups, snapshots and rendering the reader lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "metrics/family.h"
#include "metrics/metric.h"

namespace velnor::metrics {

// Receives the rendered exposition in one call; returns the write's error.
using ByteWriter = std::function<Status(std::string_view)>;

class MetricsRegistry {
 public:
  explicit MetricsRegistry(std::string service);
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // Each fails with "<kind> <name> already registered" ("counter",
  // "gauge", "histogram", "counterVec", "gaugeVec", "histogramVec") when
  // that kind already holds the name, leaving the first object in place.
  Status RegisterCounter(Counter* c);
  Status RegisterGauge(Gauge* g);
  Status RegisterHistogram(Histogram* h);
  Status RegisterCounterVec(CounterVec* v);
  Status RegisterGaugeVec(GaugeVec* v);
  Status RegisterHistogramVec(HistogramVec* v);

  // Registration by kind. No object (nullptr) succeeds and changes nothing;
  // an object of any other type fails with "unsupported metric type %T".
  Status Register(Counter* c) { return c == nullptr ? Ok() : RegisterCounter(c); }
  Status Register(Gauge* g) { return g == nullptr ? Ok() : RegisterGauge(g); }
  Status Register(Histogram* h) { return h == nullptr ? Ok() : RegisterHistogram(h); }
  Status Register(CounterVec* v) { return v == nullptr ? Ok() : RegisterCounterVec(v); }
  Status Register(GaugeVec* v) { return v == nullptr ? Ok() : RegisterGaugeVec(v); }
  Status Register(HistogramVec* v) { return v == nullptr ? Ok() : RegisterHistogramVec(v); }
  Status Register(std::nullptr_t) { return Ok(); }
  template <typename T>
  Status Register(T* other) {
    if (other == nullptr) return Ok();
    return Fail("unsupported metric type " + TypeName(typeid(T)));
  }

  // Registers each in order; the first failure is a fatal programming
  // error (earlier registrations stay).
  template <typename... Ts>
  void MustRegister(Ts*... metrics) {
    (MustRegisterOne(metrics), ...);
  }

  // The registered object of that kind and name, or nullptr.
  Counter* GetCounter(std::string_view name) const;
  Gauge* GetGauge(std::string_view name) const;
  Histogram* GetHistogram(std::string_view name) const;
  CounterVec* GetCounterVec(std::string_view name) const;
  GaugeVec* GetGaugeVec(std::string_view name) const;
  HistogramVec* GetHistogramVec(std::string_view name) const;

  // One record per registered series: counters, gauges, histograms, then
  // the series of counter, gauge and histogram families.
  std::vector<MetricSnapshot> GetAllMetrics() const;
  Result<std::vector<MetricSnapshot>> Gather() const { return GetAllMetrics(); }

  // The Prometheus text of every registered metric (empty for an empty
  // registry).
  std::string RenderPrometheus() const;
  // Renders and hands the whole text to w in one call; returns w's error.
  // The text lives in a buffer kept between calls, so renders take turns
  // and w must not call back into rendering.
  Status WritePrometheus(const ByteWriter& w) const;

  // Forgets every registration; the objects keep their values.
  void Reset();

  const std::string& Service() const { return service_; }

  static std::string TypeName(const std::type_info& t);

 private:
  template <typename T>
  void MustRegisterOne(T* m) {
    if (auto st = Register(m); !st) FatalProgrammingError(st.error().message());
  }
  void RenderLocked(std::string& out) const REQUIRES_SHARED(mu_);
  // Renders into render_buf_, taking the reader lock only for the render.
  void RenderToBuffer() const REQUIRES(render_mu_);

  // Taken before mu_. A page with many series is megabytes: writing it into
  // memory kept from the last scrape spares a page fault per 4 KiB.
  mutable Mutex render_mu_;
  mutable std::string render_buf_ GUARDED_BY(render_mu_);
  mutable SharedMutex mu_;
  std::map<std::string, Counter*, std::less<>> counters_ GUARDED_BY(mu_);
  std::map<std::string, Gauge*, std::less<>> gauges_ GUARDED_BY(mu_);
  std::map<std::string, Histogram*, std::less<>> histograms_ GUARDED_BY(mu_);
  std::map<std::string, CounterVec*, std::less<>> counter_vecs_ GUARDED_BY(mu_);
  std::map<std::string, GaugeVec*, std::less<>> gauge_vecs_ GUARDED_BY(mu_);
  std::map<std::string, HistogramVec*, std::less<>> histogram_vecs_ GUARDED_BY(mu_);
  std::string service_;
};

}  // namespace velnor::metrics
