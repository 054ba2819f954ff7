// Time to render "/metrics": the common set, the host and relay gauges and
// 1,000 labelled series in each of the two HTTP families.
//
// Each case runs as 9 repetitions and reports their min, median and max.
// The trim:1 variants hand every freed page back to the system before each
// render (malloc_trim), as memory pressure on a busy machine does: a render
// that wrote into fresh memory would pay a page fault per 4 KiB there, one
// that reuses its buffer costs the same either way. Run with
//   scripts/bench metrics --benchmark_filter=Metrics --benchmark_enable_random_interleaving=true
// so the repetitions of the cases interleave.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "metrics/common.h"
#include "metrics/host.h"

namespace {

struct Page {
  Page() {
    m = velnor::metrics::Metrics::NewWithRegistry("coordinator", &registry);
    gauges.Register(registry).IgnoreError("a fresh registry has none of these names");
    const char* methods[] = {"GET", "POST", "PUT", "DELETE"};
    for (int i = 0; i < 1000; i++) {
      std::string path = "/v1/route" + std::to_string(i / 4);
      std::string_view values[3] = {methods[i % 4], path, "200"};
      m->HTTPRequestsTotal.WithLabelValues(values, 3).Add(static_cast<uint64_t>(i));
      m->HTTPRequestDuration.WithLabelValues(values, 3).Observe(0.001 * i);
    }
  }
  velnor::metrics::MetricsRegistry registry{"coordinator"};
  std::unique_ptr<velnor::metrics::Metrics> m;
  velnor::metrics::HostRelayGauges gauges;
};

Page& SharedPage() {
  static Page page;
  return page;
}

void MaybeTrim(benchmark::State& state) {
  if (state.range(0) == 0) return;
  state.PauseTiming();
  ::malloc_trim(0);
  state.ResumeTiming();
}

// RenderPrometheus: the page as a string of its own.
void BM_RenderMetricsPage(benchmark::State& state) {
  Page& p = SharedPage();
  size_t bytes = 0;
  for (auto _ : state) {
    MaybeTrim(state);
    std::string page = p.registry.RenderPrometheus();
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

// WritePrometheus, as the "/metrics" handler renders: the text handed to
// the writer in one piece.
void BM_WriteMetricsPage(benchmark::State& state) {
  Page& p = SharedPage();
  size_t bytes = 0;
  for (auto _ : state) {
    MaybeTrim(state);
    velnor::Status st = p.registry.WritePrometheus([&](std::string_view text) -> velnor::Status {
      bytes = text.size();
      benchmark::DoNotOptimize(text.data());
      return velnor::Ok();
    });
    benchmark::DoNotOptimize(st);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void Configure(benchmark::internal::Benchmark* b) {
  b->ArgName("trim")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
  b->ComputeStatistics("min", Min)->ComputeStatistics("max", Max);
}
BENCHMARK(BM_RenderMetricsPage)->Apply(Configure);
BENCHMARK(BM_WriteMetricsPage)->Apply(Configure);

}  // namespace
