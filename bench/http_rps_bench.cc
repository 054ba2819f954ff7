// "/healthz" of the built coordinator binary (started as scripts/run starts
// it, its log going to a file) against nginx serving a small file with its
// access log in a file too, nginx having as many workers as the coordinator
// has I/O threads. wrk drives both in interleaved rounds, the order
// alternating; for each connection count it prints min/median/max of the
// requests-per-second ratio, the CPU-per-request ratio (CPU time of all the
// server's processes over the run, divided by its requests) and each side's
// p99 and slowest request; then the idle CPU and thread counts. The figures
// also go to bench/results/http.txt. Both servers run on the same cores
// (--cpus, a taskset list; default the first min(4, cores)) and wrk on the
// others when there are any, so a loaded machine takes from both alike.
// --io_threads (default the coordinator's own, min(4, its cores)) only sizes
// nginx: the coordinator has no such setting.
//
//   build/bench/bench/http_rps_bench [--rounds=3] [--duration=5] [--connections=16,256,1024]
//                                    [--wrk_threads=4] [--cpus=0-3] [--io_threads=N] [--retire_wait=35]
//                                    [--out=FILE]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_tools.h"

using namespace velnor::bench::load;

int main(int argc, char** argv) {
  int rounds = std::atoi(Flag(argc, argv, "rounds", "3").c_str());
  int duration = std::atoi(Flag(argc, argv, "duration", "5").c_str());
  int wrk_threads = std::atoi(Flag(argc, argv, "wrk_threads", "4").c_str());
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<int> all_cpus;
  for (unsigned c = 0; c < cores; ++c) all_cpus.push_back(static_cast<int>(c));
  std::string server_cpus =
      Flag(argc, argv, "cpus", JoinCPUs(std::vector<int>(all_cpus.begin(), all_cpus.begin() + std::min(4u, cores))));
  std::vector<int> pinned = CPUList(server_cpus);
  std::vector<int> rest;
  for (int c : all_cpus)
    if (std::find(pinned.begin(), pinned.end(), c) == pinned.end()) rest.push_back(c);
  std::string wrk_cpus = JoinCPUs(rest);
  // The coordinator's own default: min(4, the cores it may run on).
  int io_threads = std::atoi(
      Flag(argc, argv, "io_threads",
           std::to_string(std::clamp(pinned.empty() ? static_cast<int>(cores) : static_cast<int>(pinned.size()), 1, 4)))
          .c_str());
  int retire_wait = std::atoi(Flag(argc, argv, "retire_wait", "35").c_str());
  std::vector<int> conn_counts;
  for (std::string c, s = Flag(argc, argv, "connections", "16,256,1024"); !s.empty();) {
    auto comma = s.find(',');
    conn_counts.push_back(std::atoi(s.substr(0, comma).c_str()));
    s = comma == std::string::npos ? "" : s.substr(comma + 1);
  }
  std::string here = VELNOR_BENCH_DIR;
  std::string out_file = Flag(argc, argv, "out", here + "/results/http.txt");
  if (std::system((here + "/http_tools.sh").c_str()) != 0) {
    std::fprintf(stderr, "cannot install wrk and nginx\n");
    return 1;
  }
  // Both servers inherit room for every connection.
  rlimit lim{65536, 65536};
  setrlimit(RLIMIT_NOFILE, &lim);

  std::string dir = std::filesystem::temp_directory_path() / "velnor-bench-http-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;
  chmod(dir.c_str(), 0755);

  // The coordinator, as scripts/run starts it.
  int our_port = FreePort();
  std::string our_url = "http://127.0.0.1:" + std::to_string(our_port) + "/healthz";
  pid_t ours = Spawn(Pinned(server_cpus, {VELNOR_COORDINATOR_BINARY, "--listen", "127.0.0.1:" + std::to_string(our_port), "--store",
                      dir + "/coordinator.db", "--insecure-http"}),
                     dir + "/coordinator.log");
  // nginx, a small file, its access log in a file as ours is.
  std::string nginx = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
  std::ofstream(dir + "/healthz") << "ok";
  int their_port = FreePort();
  std::ofstream(dir + "/nginx.conf") << "worker_processes " << io_threads << ";\n"
                                     << "daemon off;\nerror_log " << dir << "/error.log;\npid " << dir
                                     << "/nginx.pid;\nuser root;\nworker_rlimit_nofile 65536;\n"
                                     << "events { worker_connections 8192; }\n"
                                     << "http { access_log " << dir << "/access.log; keepalive_requests 10000000;\n"
                                     << "  client_body_temp_path " << dir << "; proxy_temp_path " << dir
                                     << "; fastcgi_temp_path " << dir << "; uwsgi_temp_path " << dir
                                     << "; scgi_temp_path " << dir << ";\n"
                                     << "  server { listen 127.0.0.1:" << their_port << "; root " << dir
                                     << "; location / { } } }\n";
  pid_t theirs = Spawn(Pinned(server_cpus, {nginx, "-c", dir + "/nginx.conf", "-p", dir}), dir + "/nginx.out");
  std::string their_url = "http://127.0.0.1:" + std::to_string(their_port) + "/healthz";
  if (ours <= 0 || theirs <= 0) {
    std::fprintf(stderr, "cannot start the servers\n");
    return 1;
  }
  bool up = false;
  for (int i = 0; i < 300 && !(up = Answers(our_url) && Answers(their_url)); ++i) usleep(20000);
  if (!up) {
    std::fprintf(stderr, "the servers do not answer (see %s)\n", dir.c_str());
    return 1;
  }
  std::vector<pid_t> our_pids{ours};
  std::vector<pid_t> their_pids = Family(theirs);

  std::string report;
  auto say = [&](const char* fmt, auto... args) {
    char line[512];
    std::snprintf(line, sizeof line, fmt, args...);
    std::fputs(line, stdout);
    std::fflush(stdout);
    report += line;
  };

  // Idle: no load at all, once start-up is over.
  sleep(5);
  int idle_threads = Threads(ours);
  double i0 = ThreadCPUSeconds(ours);
  sleep(10);
  double idle_cpu_ms_per_s = (ThreadCPUSeconds(ours) - i0) * 1000 / 10;

  say("coordinator /healthz (whole chain, log to a file) vs nginx small file (access log to a file)\n");
  say("wrk -t%d, %ds per run, %d interleaved rounds (order alternating), %d I/O threads = %d nginx workers, %u cores\n",
      wrk_threads, duration, rounds, io_threads, io_threads, cores);
  say("both servers pinned (taskset) to CPUs %s, wrk to CPUs %s; load average at start %s\n",
      server_cpus.empty() ? "any" : server_cpus.c_str(), wrk_cpus.empty() ? "any" : wrk_cpus.c_str(),
      LoadAverage().c_str());
  say("ratio = coordinator / nginx; cpu = CPU time of all the server's processes per request\n\n");
  say("%-6s %-22s %-22s %-22s %-22s %-14s %-14s\n", "conns", "rps ratio min/med/max", "cpu ratio min/med/max",
      "p99 ms ours", "p99 ms nginx", "max ms ours", "errors ours");
  int peak_threads = idle_threads;
  std::vector<double> peak_rps, their_rps, cpu_medians;
  double slowest_ms = 0;
  long all_errors = 0;
  for (int conns : conn_counts) {
    std::vector<double> rps_ratio, cpu_ratio, p99_ours, p99_theirs, max_ours, rps_ours, rps_theirs;
    long errs = 0;
    for (int r = 0; r < rounds; ++r) {
      Run a, b;
      if (r % 2 == 0) {
        a = Load(our_url, our_pids, wrk_cpus, wrk_threads, conns, duration);
        peak_threads = std::max(peak_threads, Threads(ours));
        b = Load(their_url, their_pids, wrk_cpus, wrk_threads, conns, duration);
      } else {
        b = Load(their_url, their_pids, wrk_cpus, wrk_threads, conns, duration);
        a = Load(our_url, our_pids, wrk_cpus, wrk_threads, conns, duration);
        peak_threads = std::max(peak_threads, Threads(ours));
      }
      rps_ratio.push_back(b.rps > 0 ? a.rps / b.rps : 0);
      cpu_ratio.push_back(b.cpu_us_per_req > 0 ? a.cpu_us_per_req / b.cpu_us_per_req : 0);
      p99_ours.push_back(a.p99_ms);
      p99_theirs.push_back(b.p99_ms);
      max_ours.push_back(a.max_ms);
      rps_ours.push_back(a.rps);
      rps_theirs.push_back(b.rps);
      errs += a.errors;
      say("  round %d c=%-5d ours %8.0f req/s %6.1f us/req p99 %7.2f ms max %7.1f ms | nginx %8.0f req/s %6.1f us/req "
          "p99 %7.2f ms max %7.1f ms\n",
          r + 1, conns, a.rps, a.cpu_us_per_req, a.p99_ms, a.max_ms, b.rps, b.cpu_us_per_req, b.p99_ms, b.max_ms);
    }
    Stat rr = Summary(rps_ratio), cr = Summary(cpu_ratio), po = Summary(p99_ours), pt = Summary(p99_theirs),
         mo = Summary(max_ours);
    peak_rps.push_back(Summary(rps_ours).median);
    their_rps.push_back(Summary(rps_theirs).median);
    cpu_medians.push_back(cr.median);
    slowest_ms = std::max(slowest_ms, mo.max);
    all_errors += errs;
    say("%-6d %5.2f/%5.2f/%5.2f      %5.2f/%5.2f/%5.2f      %6.2f/%6.2f/%6.2f   %6.2f/%6.2f/%6.2f   %7.1f max    %ld\n",
        conns, rr.min, rr.median, rr.max, cr.min, cr.median, cr.max, po.min, po.median, po.max, pt.min, pt.median,
        pt.max, mo.max, errs);
  }
  double best = *std::max_element(peak_rps.begin(), peak_rps.end());
  say("\nmedian coordinator req/s per connection count, as a share of the best:");
  for (size_t i = 0; i < conn_counts.size(); ++i) say(" %d: %.2f", conn_counts[i], best > 0 ? peak_rps[i] / best : 0);
  double their_best = *std::max_element(their_rps.begin(), their_rps.end());
  say("\nthe same for nginx:");
  for (size_t i = 0; i < conn_counts.size(); ++i) {
    say(" %d: %.2f", conn_counts[i], their_best > 0 ? their_rps[i] / their_best : 0);
  }
  say("\nidle before load: %.3f ms CPU per second, %d threads; most threads under load: %d\n", idle_cpu_ms_per_s,
      idle_threads, peak_threads);
  int threads_after = -1;
  double idle_after_ms_per_s = 0;
  if (retire_wait > 0) {
    sleep(static_cast<unsigned>(retire_wait));
    double r0 = ThreadCPUSeconds(ours);
    sleep(10);
    threads_after = Threads(ours);
    idle_after_ms_per_s = (ThreadCPUSeconds(ours) - r0) * 1000 / 10;
    say("idle %ds after load: %.3f ms CPU per second, %d threads\n", retire_wait, idle_after_ms_per_s, threads_after);
  }

  // The goals, from the medians over the rounds.
  double worst_cpu = *std::max_element(cpu_medians.begin(), cpu_medians.end());
  double lowest_share = 1;
  for (double v : peak_rps) lowest_share = std::min(lowest_share, best > 0 ? v / best : 0);
  auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
  say("\ngoals:\n");
  say("  CPU per request at most 1.5x nginx's (worst median ratio %.2f): %s\n", worst_cpu,
      verdict(worst_cpu <= 1.5));
  say("  throughput within 20%% of its peak (lowest median share %.2f): %s\n", lowest_share,
      verdict(lowest_share >= 0.8));
  say("  no request over 1 s (slowest %.1f ms, %ld socket errors or timeouts): %s\n", slowest_ms, all_errors,
      verdict(slowest_ms <= 1000 && all_errors == 0));
  // Periodic jobs (store saves, metric loops) take a little; spinning would take a core.
  double idle_worst = std::max(idle_cpu_ms_per_s, idle_after_ms_per_s);
  say("  idle coordinator uses no measurable CPU, no spinning (at most %.3f ms per second): %s\n", idle_worst,
      verdict(idle_worst < 1));
  if (threads_after >= 0) {
    say("  idle handler threads retire (%d threads after, %d before load): %s\n", threads_after, idle_threads,
        verdict(threads_after <= idle_threads));
  }

  kill(theirs, SIGQUIT);
  kill(ours, SIGTERM);
  waitpid(theirs, nullptr, 0);
  waitpid(ours, nullptr, 0);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(std::filesystem::path(out_file).parent_path());
  std::ofstream(out_file) << report;
  std::printf("written to %s\n", out_file.c_str());
  return 0;
}
