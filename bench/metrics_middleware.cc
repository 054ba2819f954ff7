// Cost of the request-metrics middleware per request on one hot route.
#include <benchmark/benchmark.h>

#include "core/http.h"
#include "metrics/common.h"

namespace {

using velnor::core::http::Header;
using velnor::core::http::Request;
using velnor::core::http::ResponseStream;
using velnor::core::http::ResponseWriter;

// A response writer that keeps nothing, so only the middleware is measured.
class NullWriter : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override { status_ = status; }
  size_t Write(std::string_view data) override { return data.size(); }
  void Flush() override {}
  std::shared_ptr<ResponseStream> Detach() override { return nullptr; }

 private:
  Header header_;
  int status_ = 0;
};

velnor::metrics::Metrics& Set() {
  static auto* m = velnor::metrics::Metrics::NewWithRegistry("coordinator", nullptr).release();
  return *m;
}

void BM_RequestMetricsHotRoute(benchmark::State& state) {
  static velnor::core::http::Handler h =
      Set().WrapHandler([](ResponseWriter& w, Request&) { w.WriteHeader(200); });
  Request r;
  r.method = "GET";
  r.path = "/v1/nodes";
  r.pattern = "GET /v1/nodes";
  NullWriter w;
  for (auto _ : state) {
    h(w, r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestMetricsHotRoute)->Threads(1)->Threads(8)->UseRealTime();

// The bare handler call, to show what the middleware adds.
void BM_BareHandler(benchmark::State& state) {
  static velnor::core::http::Handler h = [](ResponseWriter& w, Request&) { w.WriteHeader(200); };
  Request r;
  r.method = "GET";
  NullWriter w;
  for (auto _ : state) {
    h(w, r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareHandler)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
