#include "metrics/registry.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>

namespace velnor::metrics {

namespace {

template <typename Map, typename T>
Status Insert(std::shared_mutex& mu, Map& map, T* m, std::string_view kind) {
  std::unique_lock lock(mu);
  auto [it, inserted] = map.try_emplace(m->Name(), m);
  if (!inserted) return Fail(fmt::format("{} {} already registered", kind, m->Name()));
  return Ok();
}

template <typename Map>
auto Lookup(std::shared_mutex& mu, const Map& map, std::string_view name) -> typename Map::mapped_type {
  std::shared_lock lock(mu);
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

}  // namespace

MetricsRegistry::MetricsRegistry(std::string service) : service_(std::move(service)) {}

Status MetricsRegistry::RegisterCounter(Counter* c) { return Insert(mu_, counters_, c, "counter"); }
Status MetricsRegistry::RegisterGauge(Gauge* g) { return Insert(mu_, gauges_, g, "gauge"); }
Status MetricsRegistry::RegisterHistogram(Histogram* h) { return Insert(mu_, histograms_, h, "histogram"); }
Status MetricsRegistry::RegisterCounterVec(CounterVec* v) { return Insert(mu_, counter_vecs_, v, "counterVec"); }
Status MetricsRegistry::RegisterGaugeVec(GaugeVec* v) { return Insert(mu_, gauge_vecs_, v, "gaugeVec"); }
Status MetricsRegistry::RegisterHistogramVec(HistogramVec* v) {
  return Insert(mu_, histogram_vecs_, v, "histogramVec");
}

Counter* MetricsRegistry::GetCounter(std::string_view name) const { return Lookup(mu_, counters_, name); }
Gauge* MetricsRegistry::GetGauge(std::string_view name) const { return Lookup(mu_, gauges_, name); }
Histogram* MetricsRegistry::GetHistogram(std::string_view name) const { return Lookup(mu_, histograms_, name); }
CounterVec* MetricsRegistry::GetCounterVec(std::string_view name) const {
  return Lookup(mu_, counter_vecs_, name);
}
GaugeVec* MetricsRegistry::GetGaugeVec(std::string_view name) const { return Lookup(mu_, gauge_vecs_, name); }
HistogramVec* MetricsRegistry::GetHistogramVec(std::string_view name) const {
  return Lookup(mu_, histogram_vecs_, name);
}

std::vector<MetricSnapshot> MetricsRegistry::GetAllMetrics() const {
  std::shared_lock lock(mu_);
  std::vector<MetricSnapshot> out;
  for (const auto& [name, c] : counters_) {
    out.push_back({name, MetricType::kCounter, static_cast<double>(c->Get()), 0, {}});
  }
  for (const auto& [name, g] : gauges_) out.push_back({name, MetricType::kGauge, g->Get(), 0, {}});
  std::vector<uint64_t> counts;
  for (const auto& [name, h] : histograms_) {
    double sum = 0;
    uint64_t count = 0;
    h->Read(counts, sum, count);
    out.push_back({name, MetricType::kHistogram, sum, count, {}});
  }
  for (const auto& [name, v] : counter_vecs_) v->AppendSnapshots(out);
  for (const auto& [name, v] : gauge_vecs_) v->AppendSnapshots(out);
  for (const auto& [name, v] : histogram_vecs_) v->AppendSnapshots(out);
  return out;
}

void MetricsRegistry::RenderLocked(std::string& out) const {
  for (const auto& [name, c] : counters_) AppendPrometheus(out, *c, name);
  for (const auto& [name, g] : gauges_) AppendPrometheus(out, *g, name);
  for (const auto& [name, h] : histograms_) AppendPrometheus(out, *h, name);
  for (const auto& [name, v] : counter_vecs_) v->AppendPrometheus(out);
  for (const auto& [name, v] : gauge_vecs_) v->AppendPrometheus(out);
  for (const auto& [name, v] : histogram_vecs_) v->AppendPrometheus(out);
}

std::string MetricsRegistry::RenderPrometheus() const {
  std::shared_lock lock(mu_);
  std::string out;
  RenderLocked(out);
  return out;
}

Status MetricsRegistry::WritePrometheus(const ByteWriter& w) const {
  std::shared_lock lock(mu_);
  std::string out;
  RenderLocked(out);
  return w(out);
}

void MetricsRegistry::Reset() {
  std::unique_lock lock(mu_);
  counters_.clear();
  gauges_.clear();
  histograms_.clear();
  counter_vecs_.clear();
  gauge_vecs_.clear();
  histogram_vecs_.clear();
}

std::string MetricsRegistry::TypeName(const std::type_info& t) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : t.name();
  std::free(demangled);
  return "*" + name;
}

}  // namespace velnor::metrics
