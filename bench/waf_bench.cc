// Inspect (capture, sanitise, decode every candidate, run the plan, walk
// the rules) against the floor it is built on: one bare RE2::Set of the
// built-in body patterns over the already decoded body candidate. The
// ratio Inspect / BareSet is the figure; heap per inspected body is
// measured with heaptrack over --benchmark_filter=Inspect/1MiB.
#include <benchmark/benchmark.h>

#include <re2/set.h>

#include "core/http_testing.h"
#include "waf/decode.h"
#include "waf/engine.h"

namespace {

using namespace velnor;

std::string JSONBody(size_t size) {
  std::string s = "{\"items\":[";
  int i = 0;
  while (s.size() + 120 < size) {
    if (i > 0) s += ",";
    s += "{\"id\":\"node-" + std::to_string(i) + "\",\"name\":\"laptop " + std::to_string(i) +
         "\",\"mesh_ip\":\"100.64.0." + std::to_string(i % 250) + "\",\"tags\":[\"dev\",\"linux\"]}";
    ++i;
  }
  return s + "]}";
}

core::http::Request NewBodyRequest(const std::string& body) {
  auto r = core::http::testing::NewRequest("POST", "/v1/nodes/import?dry_run=true", body);
  r.content_length = static_cast<int64_t>(body.size());
  r.header.Set("Content-Type", "application/json");
  r.header.Set("User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0");
  r.header.Set("Authorization", "Bearer 0123456789abcdef");
  return r;
}

void Inspect(benchmark::State& state, size_t size) {
  std::string body = JSONBody(size);
  waf::Engine& e = waf::GetEngine();
  for (auto _ : state) {
    core::http::Request r = NewBodyRequest(body);
    benchmark::DoNotOptimize(e.Inspect(r, "192.0.2.1"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The same built-in patterns that look at bodies, as one set, over the
// body candidate decoded once beforehand.
void BareSet(benchmark::State& state, size_t size) {
  std::string candidate = waf::InspectionCandidate(JSONBody(size));
  RE2::Options opts;
  opts.set_max_mem(64 << 20);
  RE2::Set set(opts, RE2::UNANCHORED);
  for (const waf::Rule& r : waf::BaselineRules()) {
    bool body = r.fields.empty();
    for (const std::string& f : r.fields) body |= f == "body";
    if (r.pattern != nullptr && body && !waf::IsSSRFCategory(r)) set.Add(r.pattern->pattern(), nullptr);
  }
  set.Compile();
  std::vector<int> hits;
  for (auto _ : state) {
    hits.clear();
    benchmark::DoNotOptimize(set.Match(candidate, &hits));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * candidate.size()));
}

BENCHMARK_CAPTURE(Inspect, 16KiB, 16 << 10);
BENCHMARK_CAPTURE(BareSet, 16KiB, 16 << 10);
BENCHMARK_CAPTURE(Inspect, 1MiB, 1 << 20);
BENCHMARK_CAPTURE(BareSet, 1MiB, 1 << 20);

}  // namespace
