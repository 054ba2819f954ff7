// Routing and guard cost per request on the real API object, one thread:
// a mix of one request per route of the table (its sample path, a static
// supervisor token, so every guard authenticates and lets it through;
// only the two session routes refuse a token) beside
// "/healthz" through the same router, in interleaved rounds.
//
// Every route is asked with OPTIONS, which the guards treat as a read and
// built handlers refuse at once, so handler work (a store read, a refresh)
// stays out of the figure. The clock is a fake one that moves two seconds
// between passes, so the shared rate limit refills and never refuses.
//
//   build/bench/bench/routes_bench [--rounds=9] [--passes=2000]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/handler.h"
#include "api/routes.h"
#include "core/log.h"
#include "store/hybrid_store.h"

namespace {

using namespace velnor;

class NullSink : public core::LogSink {
 public:
  void Write(std::string_view) override {}
};

// Discards the answer; keeps the status so the run can check it.
class NullWriter : public core::http::ResponseWriter {
 public:
  core::http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  size_t Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    return data.size();
  }
  void Flush() override {}
  std::shared_ptr<core::http::ResponseStream> Detach() override { return nullptr; }
  void Reset() {
    status_ = 0;
    header_ = core::http::Header();
  }
  int status() const { return status_; }

 private:
  core::http::Header header_;
  int status_ = 0;
};

std::string Flag(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--" + name + "=", 0) == 0) return a.substr(name.size() + 3);
  }
  return def;
}

// One sample path per route of the table: the pattern itself, a segment
// below a subtree, a value for each wildcard.
std::vector<std::string> SamplePaths(const core::http::Mux& mux) {
  std::vector<std::string> out;
  for (std::string p : mux.Patterns()) {
    if (!p.starts_with("/v1/")) continue;
    for (auto w = p.find('{'); w != std::string::npos; w = p.find('{', w)) {
      p = p.substr(0, w) + "7" + p.substr(p.find('}', w) + 1);
    }
    if (p.ends_with("/")) p += "x1";
    out.push_back(std::move(p));
  }
  return out;
}

struct Stats {
  double min, median, max;
};
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = std::atoi(Flag(argc, argv, "rounds", "9").c_str());
  int passes = std::atoi(Flag(argc, argv, "passes", "2000").c_str());

  std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("velnor_routes_bench_{}", ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  NullSink sink;
  FakeClock clock;
  auto logger = std::make_unique<core::Logger>("coordinator", &sink, &clock);
  store::HybridStoreConfig cfg;
  cfg.sqlite_path = (dir / "store.db").string();
  cfg.logger = std::make_shared<core::Logger>("bench", &sink);
  auto s = store::NewHybridStore(cfg);
  if (!s) {
    std::fprintf(stderr, "store: %s\n", s.error().message().c_str());
    return 1;
  }
  api::HandlerServices services;
  services.clock = &clock;
  auto h = api::NewHandlerWithOptions(*s, "bench-admin", "supervisor:bench-sup", {}, nullptr, logger.get(), Duration::Hours(24), {},
                                      services);
  std::shared_ptr<core::http::Mux> mux = h->Mux();

  std::vector<core::http::Request> mix;
  for (const std::string& path : SamplePaths(*mux)) {
    core::http::Request r;
    r.method = "OPTIONS";
    r.request_uri = r.path = r.raw_path = path;
    r.remote_addr = "198.51.100.7:40000";
    r.host = "coordinator.example";
    r.header.Set("Authorization", "Bearer bench-sup");
    mix.push_back(std::move(r));
  }
  core::http::Request health;
  health.method = "GET";
  health.request_uri = health.path = health.raw_path = "/healthz";
  health.remote_addr = "198.51.100.7:40000";

  NullWriter w;
  std::map<int, int> statuses;
  auto serve = [&](core::http::Request& r) {
    w.Reset();
    r.ctx = Context();
    r.pattern.clear();
    mux->ServeHTTP(w, r);
    return w.status();
  };
  for (auto& r : mix) {
    int st = serve(r);
    statuses[st]++;
    bool session_route = r.path == "/v1/auth/session" || r.path == "/v1/auth/logout";
    if ((st == 401 && !session_route) || st == 403 || st == 404 || st == 429) {
      std::fprintf(stderr, "a guard refused %s %s: %d\n", r.method.c_str(), r.path.c_str(), st);
      return 1;
    }
  }
  clock.Advance(Duration::Seconds(2));  // the check pass spent allowance too
  std::printf("routes in the mix: %zu; statuses of one pass:", mix.size());
  for (auto [st, n] : statuses) std::printf(" %d x%d", st, n);
  std::printf("\n");

  using Clk = std::chrono::steady_clock;
  std::vector<double> mix_ns, health_ns, ratio;
  int refused = 0;
  std::string first_refused;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clk::now();
    for (int p = 0; p < passes; ++p) {
      for (auto& r : mix) {
        if (serve(r) != 429) continue;
        if (refused++ == 0) first_refused = r.method + " " + r.path;
      }
      clock.Advance(Duration::Seconds(2));
    }
    auto t1 = Clk::now();
    size_t n = static_cast<size_t>(passes) * mix.size();
    for (size_t i = 0; i < n; ++i) serve(health);
    auto t2 = Clk::now();
    double m = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
    double hz = std::chrono::duration<double, std::nano>(t2 - t1).count() / static_cast<double>(n);
    mix_ns.push_back(m);
    health_ns.push_back(hz);
    ratio.push_back(m / hz);
    std::printf("round %d: table mix %.0f ns/request, /healthz %.0f ns/request\n", round + 1, m, hz);
  }
  if (refused != 0) {
    std::fprintf(stderr, "%d requests of the timed passes were refused with 429, the first %s\n", refused,
                 first_refused.c_str());
    return 1;
  }
  Stats a = Summarise(mix_ns), b = Summarise(health_ns), c = Summarise(ratio);
  std::printf("table mix ns/request  min %.0f  median %.0f  max %.0f  (goal: median under 2000, %s)\n", a.min, a.median,
              a.max, a.median < 2000 ? "met" : "missed");
  std::printf("/healthz  ns/request  min %.0f  median %.0f  max %.0f\n", b.min, b.median, b.max);
  std::printf("mix / healthz ratio   min %.2f  median %.2f  max %.2f\n", c.min, c.median, c.max);

  h->Close();
  h.reset();
  (*s)->Close().IgnoreError("bench teardown");
  std::filesystem::remove_all(dir);
  return 0;
}
