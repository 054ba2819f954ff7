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

extern char** environ;

namespace {

std::string Flag(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--" + name + "=", 0) == 0) return a.substr(name.size() + 3);
  }
  return def;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& out_file, int out_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!out_file.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  } else if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs argv, returns its standard output.
std::string Capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = Spawn(argv, "", fds[1]);
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The process and its children (nginx workers).
std::vector<pid_t> Family(pid_t root) {
  std::vector<pid_t> out{root};
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string st = ReadFile(e.path().string() + "/stat");
    auto close_paren = st.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(st.substr(close_paren + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == root) out.push_back(std::stoi(name));
  }
  return out;
}

// User plus system CPU seconds of the processes.
double CPUSeconds(const std::vector<pid_t>& pids) {
  double ticks = 0;
  for (pid_t p : pids) {
    std::string st = ReadFile("/proc/" + std::to_string(p) + "/stat");
    auto close_paren = st.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(st.substr(close_paren + 2));
    std::string field;
    // Fields 3..13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) rest >> field;
    double ut = 0, stime = 0;
    rest >> ut >> stime;
    ticks += ut + stime;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the process's live threads, to the nanosecond (for idle
// figures, where clock ticks are too coarse).
double ThreadCPUSeconds(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ns += std::atof(ReadFile(e.path().string() + "/schedstat").c_str());
  }
  return ns / 1e9;
}

int Threads(pid_t pid) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto p = s.find("Threads:");
  return p == std::string::npos ? 0 : std::atoi(s.c_str() + p + 8);
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool Answers(const std::string& url) {
  return Capture({"wrk", "-t1", "-c1", "-d1s", url}).find("Requests/sec") != std::string::npos;
}

// wrk's duration text ("1.23ms", "850.00us", "1.02s") in milliseconds.
double Millis(const std::string& t) {
  double v = std::atof(t.c_str());
  if (t.find("us") != std::string::npos) return v / 1000;
  if (t.find("ms") != std::string::npos) return v;
  if (t.find("m") != std::string::npos && t.find("ms") == std::string::npos && t.back() == 'm') return v * 60000;
  if (t.find('s') != std::string::npos) return v * 1000;
  return v;
}

// The CPUs of a taskset list ("0-3,6").
std::vector<int> CPUList(const std::string& list) {
  std::vector<int> out;
  std::istringstream is(list);
  for (std::string part; std::getline(is, part, ',');) {
    if (part.empty()) continue;
    auto dash = part.find('-');
    int lo = std::atoi(part.c_str());
    int hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
    for (int c = lo; c <= hi; ++c) out.push_back(c);
  }
  return out;
}

std::string JoinCPUs(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) {
    if (!s.empty()) s += ',';
    s += std::to_string(c);
  }
  return s;
}

// Prefixes argv with taskset when a CPU list is given.
std::vector<std::string> Pinned(const std::string& cpus, std::vector<std::string> argv) {
  if (!cpus.empty()) argv.insert(argv.begin(), {"taskset", "-c", cpus});
  return argv;
}

struct Run {
  double rps = 0;
  double requests = 0;
  double cpu_us_per_req = 0;
  double p99_ms = 0;
  double max_ms = 0;
  long errors = 0;  // socket errors and timeouts
};

Run Load(const std::string& url, const std::vector<pid_t>& pids, const std::string& wrk_cpus, int threads, int conns,
         int duration) {
  Run r;
  double c0 = CPUSeconds(pids);
  std::string out = Capture(Pinned(wrk_cpus, {"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(conns),
                                              "-d" + std::to_string(duration) + "s", "--latency", url}));
  double c1 = CPUSeconds(pids);
  auto after = [&](const std::string& key) -> std::string {
    auto p = out.find(key);
    if (p == std::string::npos) return "";
    std::istringstream is(out.substr(p + key.size()));
    std::string v;
    is >> v;
    return v;
  };
  r.rps = std::atof(after("Requests/sec:").c_str());
  // "  123456 requests in 5.00s"
  auto p = out.find(" requests in ");
  if (p != std::string::npos) {
    auto b = out.rfind('\n', p);
    r.requests = std::atof(out.c_str() + (b == std::string::npos ? 0 : b + 1));
  }
  r.p99_ms = Millis(after(" 99%"));
  {
    // "    Latency   1.00ms  200.00us   8.00ms   90.00%": the max is third.
    auto lp = out.find("Latency");
    if (lp != std::string::npos) {
      std::istringstream is(out.substr(lp + 7));
      std::string avg, stdev, max;
      is >> avg >> stdev >> max;
      r.max_ms = Millis(max);
    }
  }
  auto se = out.find("Socket errors:");
  if (se != std::string::npos) {
    std::string line = out.substr(se, out.find('\n', se) - se);
    for (const char* k : {"connect ", "read ", "write ", "timeout "}) {
      auto q = line.find(k);
      if (q != std::string::npos) r.errors += std::atol(line.c_str() + q + std::strlen(k));
    }
  }
  if (r.requests > 0) r.cpu_us_per_req = (c1 - c0) * 1e6 / r.requests;
  return r;
}

std::string LoadAverage() {
  std::string s = ReadFile("/proc/loadavg");
  std::istringstream is(s);
  std::string a, b, c;
  is >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Stat {
  double min, median, max;
};
Stat Summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0, 0};
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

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
