// Update-event streams of the coordinator binary, with PostgreSQL or (with
// --store memory) on its embedded store alone: agents' reports (POST
// /v1/auto-update/result, each one update event) paced at 10,000 a second
// from 32 kept-alive clients, with no stream open and with 100 streams
// open and read, in interleaved rounds. Prints the reports' p99 with
// streams beside without, the events the streams received, and the
// coordinator's resident memory per open stream. Each phase lasts its
// seconds: the reports a slower server cannot take are not sent. Run with
// bench/rollouts-bench (a throwaway PostgreSQL with durable commits, then
// the embedded store).
//
// The coordinator's CPU per report (without streams) and per frame written
// (the CPU the streams add, over the frames they read) come from its
// /proc stat. Its resident growth per stream is printed as measured and
// less what the same number of reports grew it in the phase without
// streams, which at these rates is most of it.
//
//   update_streams_bench [--streams N] [--rate N] [--rounds N] [--seconds S]
//                        [--store postgres|memory] [--binary PATH]
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_coordinator.h"
#include "seeded_nodes.h"
#include "stream_client.h"

namespace velnor::bench {
namespace {

constexpr int kClients = 32;
constexpr long kRequestTimeoutMs = 10000;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Reads every stream until stopped, counting the event frames.
class Readers {
 public:
  explicit Readers(std::vector<int> fds) : fds_(std::move(fds)) {
    thread_ = std::thread([this] {
      std::vector<pollfd> p;
      for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      char buf[65536];
      while (!stop_) {
        if (poll(p.data(), p.size(), 100) <= 0) continue;
        for (auto& e : p) {
          if (!(e.revents & POLLIN)) continue;
          ssize_t n = read(e.fd, buf, sizeof buf);
          for (ssize_t i = 0; i + 5 < n; i++) {
            if (buf[i] == 'd' && std::string_view(buf + i, 6) == "data: ") frames_++;
          }
        }
      }
    });
  }
  ~Readers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) close(fd);
  }
  int64_t frames() const { return frames_; }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> frames_{0};
  std::thread thread_;
};

struct Phase {
  double p99_ms = 0, rate = 0, seconds = 0, cpu_s = 0;
  int64_t errors = 0, reports = 0;
};

// Reports paced at rate a second for seconds; their latencies.
Phase Publish(BenchCoordinator& c, const std::vector<std::pair<std::string, std::string>>& nodes, int rate,
              double seconds) {
  std::vector<std::vector<double>> lat(kClients);
  std::atomic<int64_t> errors{0};
  std::vector<std::thread> threads;
  const double cpu_from = ProcCPUSeconds(c.pid());
  int64_t start = MonotonicNanos();
  int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  const int64_t interval = static_cast<int64_t>(1e9 * kClients / rate);
  for (int t = 0; t < kClients; t++) {
    threads.emplace_back([&, t] {
      Client client;
      // A report that takes longer is an error of the round, not a hang.
      client.timeout_ms = kRequestTimeoutMs;
      const auto& [id, token] = nodes[t % nodes.size()];
      std::string body = R"({"peer_id":")" + id + R"(","status":"idle"})";
      std::string out;
      // Paced sends until the phase's end: a server slower than the rate
      // gets fewer (the achieved rate is printed), so a phase lasts its
      // seconds however slow the machine.
      for (int64_t next = start + interval * t / kClients; next < end; next += interval) {
        int64_t now = MonotonicNanos();
        if (now >= end) break;
        if (now < next) std::this_thread::sleep_for(std::chrono::nanoseconds(next - now));
        int64_t s = MonotonicNanos();
        if (client.Do("POST", c.base() + "/v1/auto-update/result", token, &body, &out) != 200) errors++;
        lat[t].push_back(static_cast<double>(MonotonicNanos() - s) / 1e6);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  Phase p;
  p.p99_ms = Percentile(all, 0.99);
  p.seconds = static_cast<double>(MonotonicNanos() - start) / 1e9;
  p.rate = static_cast<double>(all.size()) / p.seconds;
  p.errors = errors;
  p.reports = static_cast<int64_t>(all.size());
  p.cpu_s = ProcCPUSeconds(c.pid()) - cpu_from;
  return p;
}

}  // namespace
}  // namespace velnor::bench

int main(int argc, char** argv) {
  using namespace velnor::bench;
  int streams = 100, rate = 10000, rounds = 5;
  double seconds = 3;
  std::string store = "postgres", binary = VELNOR_BENCH_COORDINATOR;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--streams") streams = std::atoi(argv[i + 1]);
    else if (a == "--rate") rate = std::atoi(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--store") store = argv[i + 1];
    else if (a == "--binary") binary = argv[i + 1];
  }
  const char* pg = nullptr;
  if (store != "memory") {
    pg = std::getenv("VELNOR_TEST_PG_URL");
    if (pg == nullptr) {
      std::fprintf(stderr, "VELNOR_TEST_PG_URL is not set\n");
      return 1;
    }
  }
  std::printf("%s store, %d streams, %d reports a second offered, %d rounds of %.1f s\n",
              pg ? "PostgreSQL" : "embedded", streams, rate, rounds, seconds);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  BenchCoordinator c;
  std::vector<std::pair<std::string, std::string>> nodes;
  if (pg == nullptr) {
    c.prepare = [](const std::string& dir) { return SeedStore(dir + "/store.db", kClients); };
    for (int i = 0; i < kClients; i++) nodes.emplace_back(NodeID(i), NodeToken(i));
  }
  if (!c.Start(pg, "update_streams_bench", {}, binary)) return 1;
  Client admin;
  admin.timeout_ms = kRequestTimeoutMs;
  std::string out;
  if (pg != nullptr) {
    nodes = c.Enroll(
        admin, kClients,
        [](int i, const std::string& key) {
          return R"({"name":"n)" + std::to_string(i) + R"(","e2e_public_key":"k)" + std::to_string(i) +
                 R"(","os":"linux","auth_key":")" + key + "\"}";
        },
        &out);
  }
  if (nodes.size() != static_cast<size_t>(kClients)) {
    std::fprintf(stderr, "enrolment failed: %s\n", out.c_str());
    return 1;
  }
  std::string request = "GET /v1/peers/stream-updates HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " +
                        std::string(kAdmin) + "\r\n\r\n";
  std::vector<double> ratios, per_stream_kib, per_open_kib, per_stream_net_kib, frame_rates, us_per_report,
      us_per_frame, delivered;
  for (int round = 0; round < rounds; round++) {
    long rss_start = ProcStatus(c.pid(), "VmRSS:");
    Phase bare = Publish(c, nodes, rate, seconds);
    long rss_before = ProcStatus(c.pid(), "VmRSS:");
    std::vector<int> fds;
    for (int i = 0; i < streams; i++) {
      // The head goes out with the first event or ping: open, then read.
      int fd = ConnectLoopback(c.port());
      if (fd < 0 || write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        std::fprintf(stderr, "stream %d failed\n", i);
        return 1;
      }
      fds.push_back(fd);
    }
    Phase with;
    int64_t frames = 0;
    long rss_with = 0, rss_open = 0;
    {
      Readers readers(fds);
      usleep(200000);
      rss_open = ProcStatus(c.pid(), "VmRSS:");
      with = Publish(c, nodes, rate, seconds);
      rss_with = ProcStatus(c.pid(), "VmRSS:");
      // Frames still on their way when the phase ends are counted too.
      usleep(200000);
      frames = readers.frames();
    }
    double ratio = bare.p99_ms > 0 ? with.p99_ms / bare.p99_ms : 0;
    // Per stream: the resident growth once they are open and idle, and
    // after the publishing phase (which also grows the heap of the
    // reports themselves).
    double kib = static_cast<double>(rss_with - rss_before) / streams;
    double open_kib = static_cast<double>(rss_open - rss_before) / streams;
    // Less what as many reports grew it without streams (the side store's
    // page cache takes the audit rows: some hundred bytes a report).
    const double kib_per_report =
        bare.reports > 0 ? static_cast<double>(rss_before - rss_start) / static_cast<double>(bare.reports) : 0;
    double net_kib = (static_cast<double>(rss_with - rss_before) - kib_per_report * static_cast<double>(with.reports)) /
                     streams;
    // The CPU a frame costs: what the streams' phase took beyond its
    // reports at the bare phase's cost each.
    const double report_us = bare.reports > 0 ? bare.cpu_s * 1e6 / static_cast<double>(bare.reports) : 0;
    const double frame_us =
        frames > 0 ? (with.cpu_s * 1e6 - report_us * static_cast<double>(with.reports)) / static_cast<double>(frames)
                   : 0;
    frame_rates.push_back(static_cast<double>(frames) / with.seconds);
    // Each report is one event for every stream: what the streams missed.
    const double offered = static_cast<double>(with.reports) * streams;
    delivered.push_back(offered > 0 ? 100.0 * static_cast<double>(frames) / offered : 0);
    us_per_report.push_back(report_us);
    us_per_frame.push_back(frame_us);
    ratios.push_back(ratio);
    per_stream_kib.push_back(kib);
    per_open_kib.push_back(open_kib);
    per_stream_net_kib.push_back(net_kib);
    std::printf("round %d: no stream: %.0f reports/s p99 %.2f ms (%lld errors) | %d streams: %.0f reports/s p99 %.2f "
                "ms (%lld errors), %lld frames read | p99 ratio %.2f | %.1f KiB per stream open, %.1f after\n",
                round + 1, bare.rate, bare.p99_ms, static_cast<long long>(bare.errors), streams, with.rate,
                with.p99_ms, static_cast<long long>(with.errors), static_cast<long long>(frames), ratio, open_kib,
                kib);
    std::printf("  coordinator CPU: %.1f us per report, %.2f us per frame; %.0f frames/s, %.1f%% of the events\n",
                report_us, frame_us, frame_rates.back(), delivered.back());
    std::printf("  KiB per stream after, less the reports' own growth (%.2f KiB a report without streams): %.1f\n",
                kib_per_report, net_kib);
    usleep(300000);  // the closed streams end
  }
  auto summary = [](const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-28s min %.2f  median %.2f  max %.2f\n", name, v.front(), v[v.size() / 2], v.back());
  };
  summary("frames/s read", frame_rates);
  summary("CPU us per report", us_per_report);
  summary("CPU us per frame", us_per_frame);
  summary("% of events read", delivered);
  std::sort(ratios.begin(), ratios.end());
  std::sort(per_stream_kib.begin(), per_stream_kib.end());
  std::printf("p99 with / without streams  min %.2f  median %.2f  max %.2f (goal <= 2)\n", ratios.front(),
              ratios[ratios.size() / 2], ratios.back());
  std::sort(per_open_kib.begin(), per_open_kib.end());
  std::printf("KiB per stream              min %.1f  median %.1f  max %.1f (goal < 64)\n", per_stream_kib.front(),
              per_stream_kib[per_stream_kib.size() / 2], per_stream_kib.back());
  std::sort(per_stream_net_kib.begin(), per_stream_net_kib.end());
  std::printf("KiB per stream, net         min %.1f  median %.1f  max %.1f (less the reports' own growth)\n",
              per_stream_net_kib.front(), per_stream_net_kib[per_stream_net_kib.size() / 2],
              per_stream_net_kib.back());
  std::printf("KiB per stream, open idle   min %.1f  median %.1f  max %.1f\n", per_open_kib.front(),
              per_open_kib[per_open_kib.size() / 2], per_open_kib.back());
  return 0;
}
