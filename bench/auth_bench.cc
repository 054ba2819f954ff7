// The cost of authentication on the real coordinator, loaded by wrk over
// loopback in interleaved rounds:
//
//  1. requests/s of an authenticated GET ("/v1/auth/session-versions") with
//     a session cookie and with a stored API token, each beside
//     "/healthz" in the same round; the ratio is the share authentication
//     leaves (goal >= 0.80). With VELNOR_TEST_PG_URL set (run under
//     scripts/pg-test-server) the same rounds run once more with the
//     sessions and tokens in PostgreSQL;
//  2. the p99 latency of "/healthz" alone and while 200 connections post
//     wrong passwords as fast as they can, each for an e-mail never tried
//     before so the throttle never slows them (goal: ratio <= 2.0);
//  3. the median time of a login for an unknown e-mail and of one with a
//     wrong password for a known e-mail, interleaved one by one: an
//     answer's timing must not tell which accounts exist (goal: the
//     medians within 1.5x of each other).
//
//   build/bench/bench/auth_bench [--rounds=5] [--duration=3] [--coordinator=PATH] [--route=PATH]
//   scripts/pg-test-server run -- build/bench/bench/auth_bench ...
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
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
  Coordinator(std::string binary, std::string dir, std::string db_url = "")
      : binary_(std::move(binary)), dir_(std::move(dir)), db_url_(std::move(db_url)) {}
  ~Coordinator() { Stop(); }
  bool Start() {
    port_ = FreePort();
    int null = open("/dev/null", O_WRONLY);
    setenv("VELNOR_COORDINATOR_CA_KEK", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=", 1);
    std::vector<std::string> args = {binary_, "--insecure-http", "--listen", "127.0.0.1:" + std::to_string(port_),
                                     "--store", dir_ + "/store.db", "--api-token", "bench-static-token"};
    if (!db_url_.empty()) args.insert(args.end(), {"--db-url", db_url_});
    pid_ = Spawn(args, null);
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
  std::string binary_, dir_, db_url_;
  pid_t pid_ = -1;
  int port_ = 0;
};

const char* kUserRow =
    "INSERT INTO users (id, email, name, password_hash, permissions) VALUES ('user-1', 'bench@example.com', "
    "'Bench', '";

bool Seed(const std::string& db_path, const std::string& token) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return false;
  std::string hash = *velnor::auth::HashPassword("bench password");
  std::string snap = R"({"version":1,"api_tokens":{"apitoken-1":{"id":"apitoken-1","name":"bench","secret_hash":"sha256:)" +
                     velnor::auth::TokenHash(token) + R"(","scopes":["admin"]}}})";
  std::string sql = kUserRow + hash + "', '[\"admin\"]');"
      "INSERT OR REPLACE INTO snapshots (id, data, version) VALUES (1, '" + snap + "', 1);";
  bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// With PostgreSQL the user and the stored token are rows of its tables.
bool SeedPostgreSQL(const std::string& url, const std::string& token) {
  PGconn* db = PQconnectdb(url.c_str());
  bool ok = PQstatus(db) == CONNECTION_OK;
  std::string sql = kUserRow + *velnor::auth::HashPassword("bench password") + "', '[\"admin\"]');" +
                    "INSERT INTO api_tokens (id, name, secret_hash, scopes, expires_at, created_by) VALUES "
                    "('apitoken-1', 'bench', 'sha256:" + velnor::auth::TokenHash(token) +
                    "', '[\"admin\"]', '0001-01-01T00:00:00Z', 'bench');";
  if (ok) {
    PGresult* r = PQexec(db, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) std::fprintf(stderr, "seed: %s\n", PQerrorMessage(db));
    PQclear(r);
  }
  PQfinish(db);
  return ok;
}

// A session cookie of bench@example.com, or "".
std::string LoginCookie(int port) {
  std::string body = R"({"email":"bench@example.com","password":"bench password"})";
  std::string login = Exchange(port, "POST /v1/auth/login HTTP/1.0\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  auto at = login.find("velnor_session=");
  if (at == std::string::npos) {
    std::fprintf(stderr, "login failed:\n%s\n", login.c_str());
    return "";
  }
  return login.substr(at, login.find(';', at) - at);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = std::atoi(Flag(argc, argv, "rounds", "5").c_str());
  std::string duration = Flag(argc, argv, "duration", "3") + "s";
  // A GET of "/v1/auth/bootstrap-token" passes the whole authentication
  // layer and is then answered 405 without any store work.
  std::string route = Flag(argc, argv, "route", "/v1/auth/session-versions");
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

  std::string cookie = LoginCookie(c.port());
  if (cookie.empty()) return 1;

  auto wrk = [&](std::vector<std::string> extra, const std::string& url) {
    std::vector<std::string> a = {"wrk", "-t2", "-c32", "-d" + duration};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(url);
    return Capture(a);
  };
  struct Throughput {
    std::vector<double> session_ratio, token_ratio;
    // Against a public route, which like every route but the probes runs on
    // a worker thread: what the credential check alone costs.
    std::vector<double> session_public, token_public;
    double last_h = 0, last_s = 0, last_t = 0, last_p = 0;
  };
  auto throughput = [&](const Coordinator& co, const std::string& session_cookie) {
    Throughput out;
    std::string healthz = co.URL("/healthz");
    std::string versions = co.URL(route);
    std::string open_route = co.URL("/v1/mesh-ca");
    wrk({}, healthz);  // warm-up
    for (int i = 0; i < rounds; i++) {
      double h = RequestsPerSec(wrk({}, healthz));
      double s = RequestsPerSec(wrk({"-H", "Cookie: " + session_cookie}, versions));
      double t = RequestsPerSec(wrk({"-H", "Authorization: Bearer " + token}, versions));
      double p = RequestsPerSec(wrk({}, open_route));
      out.session_ratio.push_back(h > 0 ? s / h : 0);
      out.token_ratio.push_back(h > 0 ? t / h : 0);
      out.session_public.push_back(p > 0 ? s / p : 0);
      out.token_public.push_back(p > 0 ? t / p : 0);
      out.last_h = h, out.last_s = s, out.last_t = t, out.last_p = p;
    }
    return out;
  };
  Throughput mem = throughput(c, cookie);
  std::string healthz = c.URL("/healthz");

  // Every attempt names an e-mail never tried before (round, thread and
  // count in it), so the throttle never slows it and each costs a password
  // check (an unknown e-mail is checked against a hash of the same cost).
  std::ofstream(dir + "/flood.lua")
      << "local threads = 0\n"
      << "setup = function(thread) thread:set(\"id\", threads); threads = threads + 1 end\n"
      << "wrk.method = \"POST\"\n"
      << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
      << "local round, n = 0, 0\n"
      << "init = function(args) round = tonumber(args[1]) end\n"
      << "request = function()\n"
      << "  n = n + 1\n"
      << "  local body = string.format('{\"email\":\"flood-%d-%d-%d@example.com\",\"password\":\"wrong\"}',\n"
      << "                             round, id, n)\n"
      << "  return wrk.format(nil, nil, nil, body)\n"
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

  // Login timing: an unknown e-mail against a wrong password for a known
  // one, one after the other. Two failures of the known e-mail are followed
  // by its right password, which clears them before the throttle would
  // slow the next one.
  auto login_millis = [&](const std::string& email, const std::string& password) {
    std::string body = R"({"email":")" + email + R"(","password":")" + password + "\"}";
    auto t0 = std::chrono::steady_clock::now();
    std::string answer = Exchange(c.port(), "POST /v1/auth/login HTTP/1.0\r\nContent-Type: application/json\r\n"
                                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return answer.find(" 401 ") != std::string::npos ? ms : -1;
  };
  std::vector<double> timing_ratio;
  double last_unknown = 0, last_wrong = 0;
  constexpr int kTimingSamples = 30;
  for (int i = 0; i < rounds; i++) {
    std::vector<double> unknown, wrong;
    for (int k = 0; k < kTimingSamples; k++) {
      double u = login_millis("nobody-" + std::to_string(i) + "-" + std::to_string(k) + "@example.com", "wrong");
      double w = login_millis("bench@example.com", "wrong password");
      if (u < 0 || w < 0) return std::fprintf(stderr, "a timing login was not refused 401\n"), 1;
      unknown.push_back(u);
      wrong.push_back(w);
      if (k % 2 == 1) (void)LoginCookie(c.port());
    }
    double mu = Summarise(unknown).median, mw = Summarise(wrong).median;
    timing_ratio.push_back(std::max(mu, mw) / std::min(mu, mw));
    last_unknown = mu, last_wrong = mw;
  }

  c.Stop();

  // The same throughput rounds with sessions and tokens in PostgreSQL.
  std::optional<Throughput> pg;
  const char* pg_url = std::getenv("VELNOR_TEST_PG_URL");
  if (pg_url != nullptr && *pg_url != '\0') {
    std::string pg_dir = std::filesystem::temp_directory_path() / "velnor-auth-bench-pg-XXXXXX";
    if (mkdtemp(pg_dir.data()) == nullptr) return 1;
    Coordinator cp(binary, pg_dir, pg_url);
    if (!cp.Start()) return std::fprintf(stderr, "coordinator did not start with PostgreSQL\n"), 1;
    cp.Stop();
    if (!SeedPostgreSQL(pg_url, token) || !cp.Start()) return 1;
    std::string pg_cookie = LoginCookie(cp.port());
    if (pg_cookie.empty()) return 1;
    pg = throughput(cp, pg_cookie);
    cp.Stop();
    std::filesystem::remove_all(pg_dir);
  }

  std::printf("auth_bench: %d rounds of %s, wrk -t2 -c32, %u cores, GET %s\n", rounds, duration.c_str(),
              std::thread::hardware_concurrency(), route.c_str());
  auto print = [](const char* mode, const Throughput& r) {
    Stats s = Summarise(r.session_ratio), t = Summarise(r.token_ratio);
    std::printf("%s, last round: /healthz %.0f req/s, /v1/mesh-ca %.0f req/s, session GET %.0f req/s, "
                "token GET %.0f req/s\n",
                mode, r.last_h, r.last_p, r.last_s, r.last_t);
    std::printf("%s: session GET / healthz   min %.2f  median %.2f  max %.2f  (goal >= 0.80)\n", mode, s.min,
                s.median, s.max);
    std::printf("%s: token GET / healthz     min %.2f  median %.2f  max %.2f  (goal >= 0.80)\n", mode, t.min,
                t.median, t.max);
    Stats sp = Summarise(r.session_public), tp = Summarise(r.token_public);
    std::printf("%s: session GET / mesh-ca   min %.2f  median %.2f  max %.2f\n", mode, sp.min, sp.median, sp.max);
    std::printf("%s: token GET / mesh-ca     min %.2f  median %.2f  max %.2f\n", mode, tp.min, tp.median, tp.max);
  };
  print("memory", mem);
  if (pg) print("postgresql", *pg);
  Stats p = Summarise(p99_ratio);
  std::printf("last round: /healthz p99 %.2f ms alone, %.2f ms under the login flood (up to %.0f password checks/s)\n",
              last_alone, last_flood, last_flood_rps);
  std::printf("p99 flood / alone       min %.2f  median %.2f  max %.2f  (goal <= 2.00)\n", p.min, p.median, p.max);
  Stats lt = Summarise(timing_ratio);
  std::printf("last round: login median %.2f ms for an unknown e-mail, %.2f ms for a wrong password (%d each)\n",
              last_unknown, last_wrong, kTimingSamples);
  std::printf("login medians, larger / smaller   min %.2f  median %.2f  max %.2f  (goal <= 1.50)\n", lt.min,
              lt.median, lt.max);
  std::filesystem::remove_all(dir);
  return 0;
}
