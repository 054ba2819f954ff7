// The cost of authentication on the real coordinator, loaded by wrk over
// loopback in interleaved rounds:
//
//  1. requests/s of an authenticated GET ("/v1/auth/session-versions") with
//     a session cookie and with a stored API token, each beside
//     "/healthz" in the same round; the ratio is the share authentication
//     leaves (goal >= 0.80);
//  2. the p99 latency of "/healthz" alone and while 200 connections post
//     wrong passwords as fast as they can, each from a new forwarded
//     address so the throttle never slows them (goal: ratio <= 2.0).
//
//   build/bench/bench/auth_bench [--rounds=5] [--duration=3] [--coordinator=PATH]
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/password.h"
#include "auth/session_store.h"

extern char** environ;

namespace {

std::string Flag(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--" + name + "=", 0) == 0) return a.substr(name.size() + 3);
  }
  return def;
}

pid_t Spawn(const std::vector<std::string>& argv, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs argv and returns its standard output.
std::string Capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = Spawn(argv, fds[1]);
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return out;
}

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

// One HTTP/1.0 exchange on loopback; the whole answer, or "".
std::string Exchange(int port, const std::string& request) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      write(s, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = read(s, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(s);
  return out;
}

double RequestsPerSec(const std::string& wrk_out) {
  auto p = wrk_out.find("Requests/sec:");
  return p == std::string::npos ? 0 : std::atof(wrk_out.c_str() + p + 13);
}

// The 99th percentile of wrk --latency, in milliseconds.
double P99Millis(const std::string& wrk_out) {
  auto p = wrk_out.find(" 99%");
  if (p == std::string::npos) return 0;
  const char* s = wrk_out.c_str() + p + 4;
  char* end = nullptr;
  double v = std::strtod(s, &end);
  std::string unit(end, end + 2);
  if (unit == "us") return v / 1000;
  if (unit[0] == 's') return v * 1000;
  return v;  // ms
}

struct Stats {
  double min, median, max;
};
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

class Coordinator {
 public:
  Coordinator(std::string binary, std::string dir) : binary_(std::move(binary)), dir_(std::move(dir)) {}
  ~Coordinator() { Stop(); }
  bool Start() {
    port_ = FreePort();
    int null = open("/dev/null", O_WRONLY);
    setenv("VELNOR_COORDINATOR_CA_KEK", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=", 1);
    pid_ = Spawn({binary_, "--insecure-http", "--listen", "127.0.0.1:" + std::to_string(port_), "--store",
                  dir_ + "/store.db", "--api-token", "bench-static-token"},
                 null);
    close(null);
    for (int i = 0; i < 1000; i++) {
      if (Exchange(port_, "GET /healthz HTTP/1.0\r\n\r\n").find(" 200 ") != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int port() const { return port_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::string binary_, dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

bool Seed(const std::string& db_path, const std::string& token) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return false;
  std::string hash = *velnor::auth::HashPassword("bench password");
  std::string snap = R"({"version":1,"api_tokens":{"apitoken-1":{"id":"apitoken-1","name":"bench","secret_hash":"sha256:)" +
                     velnor::auth::TokenHash(token) + R"(","scopes":["read"]}}})";
  std::string sql =
      "INSERT INTO users (id, email, name, password_hash, permissions) VALUES ('user-1', 'bench@example.com', "
      "'Bench', '" + hash + "', '[\"admin\"]');"
      "INSERT OR REPLACE INTO snapshots (id, data, version) VALUES (1, '" + snap + "', 1);";
  bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = std::atoi(Flag(argc, argv, "rounds", "5").c_str());
  std::string duration = Flag(argc, argv, "duration", "3") + "s";
  std::string self = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  std::string binary = Flag(argc, argv, "coordinator", self + "/../src/cmd/coordinator/coordinator");
  // __FILE__ may be relative to the build folder, the parent of ours.
  std::filesystem::path src = std::filesystem::path(__FILE__).parent_path();
  if (src.is_relative()) src = std::filesystem::path(self).parent_path() / src;
  std::string here = src.string();
  if (std::system((here + "/http_tools.sh").c_str()) != 0) return 1;

  std::string dir = std::filesystem::temp_directory_path() / "velnor-auth-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;
  const std::string token = "bench-stored-token-0123456789";
  Coordinator c(binary, dir);
  // The first start lays out the schema; the user and token go in while it
  // is stopped.
  if (!c.Start()) return std::fprintf(stderr, "coordinator did not start (%s)\n", binary.c_str()), 1;
  c.Stop();
  if (!Seed(dir + "/store.db", token)) return std::fprintf(stderr, "cannot seed the store\n"), 1;
  if (!c.Start()) return 1;

  std::string body = R"({"email":"bench@example.com","password":"bench password"})";
  std::string login = Exchange(c.port(), "POST /v1/auth/login HTTP/1.0\r\nContent-Type: application/json\r\n"
                                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  auto at = login.find("velnor_session=");
  if (at == std::string::npos) return std::fprintf(stderr, "login failed:\n%s\n", login.c_str()), 1;
  std::string cookie = login.substr(at, login.find(';', at) - at);

  auto wrk = [&](std::vector<std::string> extra, const std::string& url) {
    std::vector<std::string> a = {"wrk", "-t2", "-c32", "-d" + duration};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(url);
    return Capture(a);
  };
  std::string healthz = c.URL("/healthz");
  std::string versions = c.URL("/v1/auth/session-versions");
  wrk({}, healthz);  // warm-up
  std::vector<double> session_ratio, token_ratio;
  double last_h = 0, last_s = 0, last_t = 0;
  for (int i = 0; i < rounds; i++) {
    double h = RequestsPerSec(wrk({}, healthz));
    double s = RequestsPerSec(wrk({"-H", "Cookie: " + cookie}, versions));
    double t = RequestsPerSec(wrk({"-H", "Authorization: Bearer " + token}, versions));
    session_ratio.push_back(h > 0 ? s / h : 0);
    token_ratio.push_back(h > 0 ? t / h : 0);
    last_h = h, last_s = s, last_t = t;
  }

  // Every attempt comes from an address never seen before (round, thread
  // and count in the forwarded address), so each costs a password check.
  std::ofstream(dir + "/flood.lua")
      << "local threads = 0\n"
      << "setup = function(thread) thread:set(\"id\", threads); threads = threads + 1 end\n"
      << "wrk.method = \"POST\"\n"
      << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
      << "wrk.body = '{\"email\":\"bench@example.com\",\"password\":\"wrong password\"}'\n"
      << "local round, n = 0, 0\n"
      << "init = function(args) round = tonumber(args[1]) end\n"
      << "request = function()\n"
      << "  n = n + 1\n"
      << "  local ip = string.format(\"10.%d.%d.%d\", round, id * 64 + math.floor(n / 254) % 64, n % 254 + 1)\n"
      << "  return wrk.format(nil, nil, {[\"X-Forwarded-For\"] = ip})\n"
      << "end\n";
  // Latency is probed below saturation: a few connections, so the p99 shows
  // the wait a request meets, not wrk's own queue.
  auto probe = [&](const std::string& url) { return Capture({"wrk", "-t1", "-c4", "-d" + duration, "--latency", url}); };
  std::vector<double> p99_ratio;
  double last_alone = 0, last_flood = 0, last_flood_rps = 0;
  for (int i = 0; i < rounds; i++) {
    double alone = P99Millis(probe(healthz));
    std::string flood_out;
    std::thread flood([&] {
      flood_out = Capture({"wrk", "-t2", "-c200", "--timeout", "30s", "-d" + std::to_string(std::atoi(duration.c_str()) + 2) + "s",
                           "-s", dir + "/flood.lua", c.URL("/v1/auth/login"), "--", std::to_string(i + 1)});
    });
    usleep(500000);  // let the flood fill the hashing pool
    double flooded = P99Millis(probe(healthz));
    flood.join();
    // Attempts the previous round left queued delay this round's answers, so
    // the best round shows the rate of password checks.
    last_flood_rps = std::max(last_flood_rps, RequestsPerSec(flood_out));
    p99_ratio.push_back(alone > 0 ? flooded / alone : 0);
    last_alone = alone, last_flood = flooded;
  }

  Stats s = Summarise(session_ratio), t = Summarise(token_ratio), p = Summarise(p99_ratio);
  std::printf("auth_bench: %d rounds of %s, wrk -t2 -c32, %u cores\n", rounds, duration.c_str(),
              std::thread::hardware_concurrency());
  std::printf("last round: /healthz %.0f req/s, session GET %.0f req/s, token GET %.0f req/s\n", last_h, last_s,
              last_t);
  std::printf("session GET / healthz   min %.2f  median %.2f  max %.2f  (goal >= 0.80)\n", s.min, s.median, s.max);
  std::printf("token GET / healthz     min %.2f  median %.2f  max %.2f  (goal >= 0.80)\n", t.min, t.median, t.max);
  std::printf("last round: /healthz p99 %.2f ms alone, %.2f ms under the login flood (up to %.0f password checks/s)\n",
              last_alone, last_flood, last_flood_rps);
  std::printf("p99 flood / alone       min %.2f  median %.2f  max %.2f  (goal <= 2.00)\n", p.min, p.median, p.max);
  c.Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
