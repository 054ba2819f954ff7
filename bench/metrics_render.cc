// Time to render "/metrics": the common set, the host and relay gauges and
// 1,000 labelled series in each of the two HTTP families.
#include <benchmark/benchmark.h>

#include <string>

#include "metrics/common.h"
#include "metrics/host.h"

namespace {

void BM_RenderMetricsPage(benchmark::State& state) {
  velnor::metrics::MetricsRegistry registry("coordinator");
  auto m = velnor::metrics::Metrics::NewWithRegistry("coordinator", &registry);
  velnor::metrics::HostRelayGauges gauges;
  gauges.Register(registry).IgnoreError("a fresh registry has none of these names");
  const char* methods[] = {"GET", "POST", "PUT", "DELETE"};
  for (int i = 0; i < 1000; i++) {
    std::string path = "/v1/route" + std::to_string(i / 4);
    std::string_view values[3] = {methods[i % 4], path, "200"};
    m->HTTPRequestsTotal.WithLabelValues(values, 3).Add(static_cast<uint64_t>(i));
    m->HTTPRequestDuration.WithLabelValues(values, 3).Observe(0.001 * i);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page = registry.RenderPrometheus();
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_RenderMetricsPage)->Unit(benchmark::kMillisecond);

}  // namespace
