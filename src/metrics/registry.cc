/*
 * Keeps six name-to-pointer maps, one per kind of metric, and turns their contents into snapshots
 * or Prometheus text. Registration and Reset change the maps under the writer side of mu_, while
 * lookups and output share the reader side. Text output also holds render_mu_, taken first,
 * because both render entry points fill the same buffer. Since the maps are ordered, output runs
 * by kind and then by registered name, whatever the registration order.
 */
#include "metrics/registry.h"

#include <cxxabi.h>

#include <cstdlib>

namespace velnor::metrics {

namespace {

// m is dereferenced for its name at once, so a null must be filtered out beforehand, as the
// Register overloads do. The map is changed without locking here; callers hold mu_ for writing.
template <typename Map, typename T>
Status Insert(Map& map, T* m, std::string_view kind) {
  auto [it, inserted] = map.try_emplace(m->Name(), m);
  if (!inserted) return Fail(fmt::format("{} {} already registered", kind, m->Name()));
  return Ok();
}

// std::less<> in the map types lets find take the string_view directly, with no temporary string.
template <typename Map>
auto Lookup(const Map& map, std::string_view name) -> typename Map::mapped_type {
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

}  // namespace

MetricsRegistry::MetricsRegistry(std::string service) : service_(std::move(service)) {}

Status MetricsRegistry::RegisterCounter(Counter* c) {
  WriterMutexLock lock(mu_);
  return Insert(counters_, c, "counter");
}
Status MetricsRegistry::RegisterGauge(Gauge* g) {
  WriterMutexLock lock(mu_);
  return Insert(gauges_, g, "gauge");
}
Status MetricsRegistry::RegisterHistogram(Histogram* h) {
  WriterMutexLock lock(mu_);
  return Insert(histograms_, h, "histogram");
}
Status MetricsRegistry::RegisterCounterVec(CounterVec* v) {
  WriterMutexLock lock(mu_);
  return Insert(counter_vecs_, v, "counterVec");
}
Status MetricsRegistry::RegisterGaugeVec(GaugeVec* v) {
  WriterMutexLock lock(mu_);
  return Insert(gauge_vecs_, v, "gaugeVec");
}
Status MetricsRegistry::RegisterHistogramVec(HistogramVec* v) {
  WriterMutexLock lock(mu_);
  return Insert(histogram_vecs_, v, "histogramVec");
}

Counter* MetricsRegistry::GetCounter(std::string_view name) const {
  ReaderMutexLock lock(mu_);
  return Lookup(counters_, name);
}
Gauge* MetricsRegistry::GetGauge(std::string_view name) const {
  ReaderMutexLock lock(mu_);
  return Lookup(gauges_, name);
}
Histogram* MetricsRegistry::GetHistogram(std::string_view name) const {
  ReaderMutexLock lock(mu_);
  return Lookup(histograms_, name);
}
CounterVec* MetricsRegistry::GetCounterVec(std::string_view name) const {
  ReaderMutexLock lock(mu_);
  return Lookup(counter_vecs_, name);
}
GaugeVec* MetricsRegistry::GetGaugeVec(std::string_view name) const {
  ReaderMutexLock lock(mu_);
  return Lookup(gauge_vecs_, name);
}
HistogramVec* MetricsRegistry::GetHistogramVec(std::string_view name) const {
  ReaderMutexLock lock(mu_);
  return Lookup(histogram_vecs_, name);
}

std::vector<MetricSnapshot> MetricsRegistry::GetAllMetrics() const {
  ReaderMutexLock lock(mu_);
  std::vector<MetricSnapshot> out;
  for (const auto& [name, c] : counters_) {
    out.push_back({name, MetricType::kCounter, static_cast<double>(c->Get()), 0, {}});
  }
  for (const auto& [name, g] : gauges_) out.push_back({name, MetricType::kGauge, g->Get(), 0, {}});
  // Scratch space reused for each histogram: Read needs somewhere to put the bucket counts, but
  // the record passes on only sum and count.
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

void MetricsRegistry::RenderToBuffer() const {
  render_buf_.clear();
  ReaderMutexLock lock(mu_);
  RenderLocked(render_buf_);
}

std::string MetricsRegistry::RenderPrometheus() const {
  MutexLock lock(render_mu_);
  RenderToBuffer();
  // Returns a copy, since the next render overwrites the buffer once render_mu_ is released.
  return render_buf_;
}

Status MetricsRegistry::WritePrometheus(const ByteWriter& w) const {
  MutexLock lock(render_mu_);
  RenderToBuffer();
  // w runs with render_mu_ still held but mu_ already released, so a slow write delays other
  // renders yet not registration or lookups.
  return w(render_buf_);
}

void MetricsRegistry::Reset() {
  WriterMutexLock lock(mu_);
  counters_.clear();
  gauges_.clear();
  histograms_.clear();
  counter_vecs_.clear();
  gauge_vecs_.clear();
  histogram_vecs_.clear();
}

// For int this gives "*int"; the star is added because Register passes the typeid of the pointee,
// not of the pointer. If demangling fails, the raw name is used, and free accepts the null pointer
// left behind.
std::string MetricsRegistry::TypeName(const std::type_info& t) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : t.name();
  std::free(demangled);
  return "*" + name;
}

}  // namespace velnor::metrics
