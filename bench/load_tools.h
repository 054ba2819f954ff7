// Helpers of the benchmarks that load the coordinator binary and a
// reference server with wrk: processes, their CPU from /proc, wrk's report.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace velnor::bench::load {

inline std::string Flag(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--" + name + "=", 0) == 0) return a.substr(name.size() + 3);
  }
  return def;
}

inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& out_file, int out_fd = -1) {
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
inline std::string Capture(const std::vector<std::string>& argv) {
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

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The process and its children (nginx workers).
inline std::vector<pid_t> Family(pid_t root) {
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
inline double CPUSeconds(const std::vector<pid_t>& pids) {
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
inline double ThreadCPUSeconds(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ns += std::atof(ReadFile(e.path().string() + "/schedstat").c_str());
  }
  return ns / 1e9;
}

inline int Threads(pid_t pid) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto p = s.find("Threads:");
  return p == std::string::npos ? 0 : std::atoi(s.c_str() + p + 8);
}

// The process's resident size in KiB (VmRSS), -1 when it cannot be read.
inline long ResidentKiB(pid_t pid) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto p = s.find("VmRSS:");
  return p == std::string::npos ? -1 : std::atol(s.c_str() + p + 6);
}

inline int FreePort() {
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

inline bool Answers(const std::string& url) {
  return Capture({"wrk", "-t1", "-c1", "-d1s", url}).find("Requests/sec") != std::string::npos;
}

// wrk's duration text ("1.23ms", "850.00us", "1.02s") in milliseconds.
inline double Millis(const std::string& t) {
  double v = std::atof(t.c_str());
  if (t.find("us") != std::string::npos) return v / 1000;
  if (t.find("ms") != std::string::npos) return v;
  if (t.find("m") != std::string::npos && t.find("ms") == std::string::npos && t.back() == 'm') return v * 60000;
  if (t.find('s') != std::string::npos) return v * 1000;
  return v;
}

// The CPUs of a taskset list ("0-3,6").
inline std::vector<int> CPUList(const std::string& list) {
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

inline std::string JoinCPUs(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) {
    if (!s.empty()) s += ',';
    s += std::to_string(c);
  }
  return s;
}

// Prefixes argv with taskset when a CPU list is given.
inline std::vector<std::string> Pinned(const std::string& cpus, std::vector<std::string> argv) {
  if (!cpus.empty()) argv.insert(argv.begin(), {"taskset", "-c", cpus});
  return argv;
}

// nginx serving dir on port, under taskset when cpus is given: 4 workers,
// no access log, its defaults otherwise (so it reads each file and writes
// it as any server writes its answers). Its configuration goes into dir.
inline pid_t StartNginx(const std::string& dir, int port, const std::string& cpus) {
  std::ofstream(dir + "/nginx.conf") << "worker_processes 4;\ndaemon off;\nerror_log " << dir << "/error.log;\npid "
                                     << dir << "/nginx.pid;\nuser root;\nworker_rlimit_nofile 65536;\n"
                                     << "events { worker_connections 8192; }\n"
                                     << "http { access_log off; keepalive_requests 10000000; default_type "
                                        "application/json;\n"
                                     << "  client_body_temp_path " << dir << "; proxy_temp_path " << dir
                                     << "; fastcgi_temp_path " << dir << "; uwsgi_temp_path " << dir
                                     << "; scgi_temp_path " << dir << ";\n"
                                     << "  server { listen 127.0.0.1:" << port << "; root " << dir
                                     << "; location / { } } }\n";
  std::string nginx = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
  return Spawn(Pinned(cpus, {nginx, "-c", dir + "/nginx.conf", "-p", dir}), dir + "/nginx.out");
}

struct Run {
  double rps = 0;
  double requests = 0;
  double cpu_us_per_req = 0;
  double p99_ms = 0;
  double max_ms = 0;
  long errors = 0;  // socket errors and timeouts
};

// header: one more request header ("Name: value"), or none.
inline Run Load(const std::string& url, const std::vector<pid_t>& pids, const std::string& wrk_cpus, int threads,
                int conns, int duration, const std::string& header = "") {
  Run r;
  double c0 = CPUSeconds(pids);
  std::vector<std::string> argv = {"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(conns),
                                   "-d" + std::to_string(duration) + "s", "--latency"};
  if (!header.empty()) argv.insert(argv.end(), {"-H", header});
  argv.push_back(url);
  std::string out = Capture(Pinned(wrk_cpus, argv));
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

inline std::string LoadAverage() {
  std::string s = ReadFile("/proc/loadavg");
  std::istringstream is(s);
  std::string a, b, c;
  is >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Stat {
  double min, median, max;
};
inline Stat Summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0, 0};
  return {v.front(), v[v.size() / 2], v.back()};
}

// The test PostgreSQL's URL; nullptr, with the script that runs the
// benchmark under a test server named, when none was given.
inline const char* TestPostgreSQLURL(const char* script) {
  const char* pg = std::getenv("VELNOR_TEST_PG_URL");
  if (pg != nullptr && *pg != '\0') return pg;
  std::fprintf(stderr, "VELNOR_TEST_PG_URL is not set (run %s)\n", script);
  return nullptr;
}

#ifdef VELNOR_BENCH_DIR
// wrk and nginx, installed where missing; false, said, when they cannot be.
inline bool InstallHTTPTools() {
  if (std::system(VELNOR_BENCH_DIR "/http_tools.sh") == 0) return true;
  std::fprintf(stderr, "cannot install wrk and nginx\n");
  return false;
}
#endif

// Descriptors enough for thousands of connections.
inline void RaiseFileLimit() {
  rlimit lim{65536, 65536};
  setrlimit(RLIMIT_NOFILE, &lim);
}

// The node counts of a "--sizes=1000,10000,50000" flag.
inline std::vector<int> Sizes(int argc, char** argv, const std::string& def = "1000,10000,50000") {
  std::vector<int> sizes;
  std::stringstream ss(Flag(argc, argv, "sizes", def));
  for (std::string part; std::getline(ss, part, ',');) sizes.push_back(std::atoi(part.c_str()));
  return sizes;
}

// The growth exponent k of cost ~ N^k between two sizes.
inline double GrowthExponent(double n_a, double cost_a, double n_b, double cost_b) {
  auto ln = [](double x) { return std::log(std::max(x, 1e-9)); };
  return (ln(cost_b) - ln(cost_a)) / (ln(n_b) - ln(n_a));
}

}  // namespace velnor::bench::load
