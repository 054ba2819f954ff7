// Log lines per second through core::Logger into /dev/null, beside a bare
// write(2) of the same bytes, in one run. The logger should reach at least
// half the rate of the bare write; the ratio is printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/log.h"
#include "hostfw/security_event.h"

namespace {

int DevNull() {
  static int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// A request-log line: the most frequent line the service writes.
void LogRequest(velnor::core::Logger& logger) {
  logger.Info("http_request", {{"method", "GET"},
                               {"path", "/v1/nodes/node-1700000000000000000"},
                               {"status", 200},
                               {"duration_ms", 1.25},
                               {"bytes", 5120},
                               {"remote_addr", "127.0.0.1:54321"},
                               {"request_id", "2f1c0e7a-5a55-4c1b-9d3e-1c2b3a4d5e6f"},
                               {"user_agent", "velnor-agent/1.4.2 (linux; amd64)"}});
}

void BM_LoggerLine(benchmark::State& state) {
  velnor::core::FdSink sink(DevNull());
  velnor::core::Logger logger("coordinator", &sink);
  for (auto _ : state) LogRequest(logger);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerLine)->ThreadRange(1, 4)->UseRealTime();

void BM_BareWrite(benchmark::State& state) {
  // The same bytes the logger writes, rendered once.
  velnor::core::Logger logger("coordinator", nullptr);
  std::string line;
  logger.Render(line, "info", "http_request",
                {{"method", "GET"},
                 {"path", "/v1/nodes/node-1700000000000000000"},
                 {"status", 200},
                 {"duration_ms", 1.25},
                 {"bytes", 5120},
                 {"remote_addr", "127.0.0.1:54321"},
                 {"request_id", "2f1c0e7a-5a55-4c1b-9d3e-1c2b3a4d5e6f"},
                 {"user_agent", "velnor-agent/1.4.2 (linux; amd64)"}});
  line.push_back('\n');
  const int fd = DevNull();
  for (auto _ : state) benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_line"] = static_cast<double>(line.size());
}
BENCHMARK(BM_BareWrite)->ThreadRange(1, 4)->UseRealTime();

// What a blocked request of the block flood writes: its pressure signal
// and its block, each a security-event line with the client's own address,
// and then a request line on the same thread (another request's), whose
// shape the two must not push out. An item is the three lines.
void BM_BlockedRequestLines(benchmark::State& state) {
  velnor::core::FdSink sink(DevNull());
  velnor::core::Logger logger("coordinator", &sink);
  uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    std::string ip = "10." + std::to_string(128 + (n >> 16) % 128) + "." + std::to_string((n >> 8) & 255) + "." +
                     std::to_string(n & 255);
    velnor::hostfw::LogSecurityEvent(&logger, "waf_pressure_signal", ip, "waf",
                                     {{"score", "2"},
                                      {"reason", "new_client_burst"},
                                      {"path", "/v1/nodes"},
                                      {"method", "GET"},
                                      {"signals", "new_client:1,subnet_burst:1"}});
    velnor::hostfw::LogSecurityEvent(&logger, "waf_block", ip, "waf",
                                     {{"rule", "SQL Injection"},
                                      {"category", "sqli"},
                                      {"severity", "9"},
                                      {"action", "block"},
                                      {"path", "/v1/nodes"},
                                      {"method", "GET"},
                                      {"host_ban", "false"}});
    LogRequest(logger);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockedRequestLines)->ThreadRange(1, 2)->UseRealTime();

// Keeps the lines-per-second figure of each run for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\nlog lines per second vs bare write(2) (goal: ratio >= 0.5)\n");
    for (const auto& [name, rate] : rates_) {
      if (name.rfind("BM_LoggerLine", 0) != 0) continue;
      std::string bare = "BM_BareWrite" + name.substr(std::string("BM_LoggerLine").size());
      auto it = rates_.find(bare);
      if (it == rates_.end() || it->second <= 0) continue;
      double ratio = rate / it->second;
      std::printf("  %-40s logger %12.0f/s  write %12.0f/s  ratio %.2f %s\n", name.c_str(), rate, it->second, ratio,
                  ratio >= 0.5 ? "ok" : "BELOW GOAL");
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
