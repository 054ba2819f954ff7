// Heartbeat round trips per second of the real coordinator binary with
// PostgreSQL: N nodes are enrolled (each with its own auth key), then C
// client threads, each on one kept-alive connection, post full heartbeats
// (statistics included) for their share of the nodes. In interleaved
// rounds the same clients ask "/healthz" instead, so the heartbeat figure
// reads as a share of what the server answers at all. Prints per round and
// min/median/max of: heartbeats/s, their p99 latency, healthz/s, and the
// ratio heartbeats/healthz.
//
// Usage (under scripts/pg-test-server, see bench/agent-bench):
//   agent_bench [--nodes 1000] [--clients 16] [--rounds 5] [--seconds 5]
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "store/pg_pool.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kAdmin = "bench-admin-token-0123456789";
constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

struct Client {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Client() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
  // One request; the status, the body in *out.
  long Do(const std::string& url, const std::string& token, const std::string* body, std::string* out) {
    out->clear();
    curl_slist_free_all(headers);
    headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, out);
    if (body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (curl_easy_perform(h) != CURLE_OK) return 0;
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

std::string Field(const std::string& body, const char* key) {
  auto v = velnor::json::Parse(body);
  if (!v || !v->is_object()) return "";
  const auto* f = v->as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : "";
}

std::string HeartbeatBody(const std::string& id, int tick) {
  std::string routes;
  for (int i = 0; i < 4; ++i) {
    routes += fmt::format(R"({}{{"peer_id":"node-{}","path":"relay","rtt_ms":{}}})", i ? "," : "", i + 1, 10 + tick % 7);
  }
  return fmt::format(
      R"({{"id":"{}","e2e_public_key":"pk-bench","endpoints":["203.0.113.{}:51820","[2001:db8::{}]:51820"],)"
      R"("os":"linux","env":"server","agent_version":"1.4.2","stats":{{"cpu_usage":{},"memory_usage":41.5,)"
      R"("disk_usage":63.0,"network_rx_bytes":{},"network_tx_bytes":{},"uptime_seconds":{},"mesh_routes":[{}]}}}})",
      id, tick % 250 + 1, tick % 250 + 1, 10 + tick % 40, 123456789 + tick, 98765432 + tick, 3600 + tick, routes);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Round {
  double rate = 0;
  double p99_ms = 0;
  long errors = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int nodes = 1000, clients = 16, rounds = 5, seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--nodes") nodes = v;
    else if (a == "--clients") clients = v;
    else if (a == "--rounds") rounds = v;
    else if (a == "--seconds") seconds = v;
  }
  const char* pg = std::getenv("VELNOR_TEST_PG_URL");
  if (pg == nullptr || *pg == '\0') {
    std::fprintf(stderr, "VELNOR_TEST_PG_URL is not set (run bench/agent-bench)\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  std::string dbname = fmt::format("velnor_agent_bench_{}", getpid());
  auto admin = velnor::store::PgPool::Open(pg);
  if (!admin || !(*admin)->Exec(velnor::Context::Background(), "CREATE DATABASE " + dbname)) {
    std::fprintf(stderr, "cannot create the benchmark database\n");
    return 1;
  }
  std::string url(pg);
  size_t slash = url.rfind('/');
  size_t q = url.find('?', slash);
  url = url.substr(0, slash + 1) + dbname + (q == std::string::npos ? "" : url.substr(q));

  std::string dir = (std::filesystem::temp_directory_path() / fmt::format("velnor-agent-bench-{}", getpid())).string();
  std::filesystem::create_directories(dir);
  int port = 20000 + getpid() % 20000;
  std::string listen = fmt::format("127.0.0.1:{}", port);
  std::string base = "http://" + listen;
  std::vector<std::string> args = {VELNOR_BENCH_COORDINATOR, "--insecure-http", "--listen", listen, "--store",
                                   dir + "/store.db", "--db-url", url, "--api-token", kAdmin};
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::string kek = std::string("VELNOR_COORDINATOR_CA_KEK=") + kKEK;
  std::vector<char*> envp = {kek.data(), nullptr};
  pid_t child = -1;
  // A log line per request is the server's own cost; where it goes is not.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  int spawned = posix_spawn(&child, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s\n", argp[0]);
    return 1;
  }
  Client setup;
  std::string out;
  for (int i = 0; i < 600 && setup.Do(base + "/healthz", "", nullptr, &out) != 200; ++i) usleep(50000);

  std::vector<std::pair<std::string, std::string>> enrolled;  // id, token
  std::string mint = R"({"ttl_seconds":300})";
  for (int i = 0; i < nodes; ++i) {
    if (setup.Do(base + "/v1/auth/device/auth-key", kAdmin, &mint, &out) != 200) break;
    std::string body = fmt::format(R"({{"name":"bench-{}","e2e_public_key":"pk-bench","auth_key":"{}"}})", i,
                                   Field(out, "auth_key"));
    if (setup.Do(base + "/v1/enroll", kAdmin, &body, &out) != 201) break;
    enrolled.emplace_back(Field(out, "id"), Field(out, "token"));
  }
  if (static_cast<int>(enrolled.size()) != nodes) {
    std::fprintf(stderr, "enrolled %zu of %d nodes: %s\n", enrolled.size(), nodes, out.c_str());
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return 1;
  }

  auto run = [&](bool heartbeat) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
    std::atomic<long> errors{0};
    std::vector<std::thread> ts;
    auto t0 = Clock::now();
    for (int c = 0; c < clients; ++c) {
      ts.emplace_back([&, c] {
        Client cl;
        std::string body, resp;
        int tick = 0;
        for (size_t i = static_cast<size_t>(c); !stop.load(std::memory_order_relaxed); i += static_cast<size_t>(clients)) {
          const auto& [id, token] = enrolled[i % enrolled.size()];
          auto s = Clock::now();
          long code;
          if (heartbeat) {
            body = HeartbeatBody(id, tick++);
            code = cl.Do(base + "/v1/heartbeat", token, &body, &resp);
          } else {
            code = cl.Do(base + "/healthz", "", nullptr, &resp);
          }
          lat[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
          if (code != 200) errors.fetch_add(1);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Round r;
    r.rate = static_cast<double>(all.size()) / secs;
    r.p99_ms = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.errors = errors.load();
    return r;
  };

  std::printf("agent_bench: %d nodes, %d clients, %d rounds of %ds, PostgreSQL\n", nodes, clients, rounds, seconds);
  std::vector<double> hb_rate, hb_p99, hz_rate, ratio;
  for (int i = 0; i < rounds; ++i) {
    Round hb = run(true);
    Round hz = run(false);
    std::printf("round %d: heartbeat %.0f/s p99 %.2f ms (%ld errors) | healthz %.0f/s p99 %.2f ms | ratio %.3f\n", i + 1,
                hb.rate, hb.p99_ms, hb.errors, hz.rate, hz.p99_ms, hz.rate > 0 ? hb.rate / hz.rate : 0);
    hb_rate.push_back(hb.rate);
    hb_p99.push_back(hb.p99_ms);
    hz_rate.push_back(hz.rate);
    ratio.push_back(hz.rate > 0 ? hb.rate / hz.rate : 0);
  }
  auto line = [](const char* name, std::vector<double> v, const char* fmt_unit) {
    std::sort(v.begin(), v.end());
    std::printf("%-18s min %s  median %s  max %s\n", name, fmt::format(fmt::runtime(fmt_unit), v.front()).c_str(),
                fmt::format(fmt::runtime(fmt_unit), Median(v)).c_str(),
                fmt::format(fmt::runtime(fmt_unit), v.back()).c_str());
  };
  line("heartbeats/s", hb_rate, "{:.0f}");
  line("heartbeat p99 ms", hb_p99, "{:.2f}");
  line("healthz/s", hz_rate, "{:.0f}");
  line("heartbeat/healthz", ratio, "{:.3f}");
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  (*admin)->Exec(velnor::Context::Background(), "DROP DATABASE IF EXISTS " + dbname + " WITH (FORCE)")
      .IgnoreError("a throwaway server");
  curl_global_cleanup();
  return 0;
}
