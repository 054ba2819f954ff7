// "/v1/monitoring/events" of the Release coordinator (side store only) with
// 1,000,000 audit rows of other target types beside the same request with
// 1,000 such rows: two coordinators, each on its own store file with the
// same 100 events under the other rows, asked in interleaved rounds over
// one kept-alive connection each. Prints the p99 of each round and
// min/median/max of their ratio, and checks both answer the same events.
//
//   events_feed_bench [--rounds=N] [--requests=N] [--rows=N]
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace {

// Passed to the coordinators as --api-token and sent by Client as the bearer token, so both uses
// must stay the same string.
constexpr const char* kToken = "bench-events-token-0123456789";

long long Flag(int argc, char** argv, const char* name, long long fallback) {
  std::string prefix = fmt::format("--{}=", name);
  for (int i = 1; i < argc; i++) {
    if (std::string_view(argv[i]).starts_with(prefix)) return std::atoll(argv[i] + prefix.size());
  }
  return fallback;
}

// libcurl may deliver a body in several pieces, hence the append. Returning anything other than s
// * n would make it abort the transfer.
size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// Owns one curl handle for its whole life, and reusing that handle is what lets requests share a
// kept-alive connection. The destructor frees raw pointers, so a Client must not be copied.
struct Client {
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, fmt::format("Authorization: Bearer {}", kToken).c_str());
  ~Client() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
  // Returns the HTTP status, or 0 when the transfer itself failed, for instance while nothing is
  // listening yet. `out` is emptied first, so it holds this answer only.
  long Get(const std::string& url, std::string* out) {
    out->clear();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // The pattern "*" matches every host, so proxy settings in the environment cannot come between
    // the client and the local coordinator and distort the times.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, out);
    if (curl_easy_perform(h) != CURLE_OK) return 0;
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

class Coordinator {
 public:
  Coordinator(std::string dir, int port) : dir_(std::move(dir)), port_(port) {}
  // Stops the child on main's early returns too, where the vector of coordinators is destroyed.
  ~Coordinator() { Stop(); }
  // Spawns the coordinator and returns once /healthz answers 200. It can be called again after
  // Stop, which main relies on to restart on the same store and port. If it gives up waiting, pid_
  // stays set so that Stop still ends the child.
  bool Start() {
    std::string listen = fmt::format("127.0.0.1:{}", port_);
    std::vector<std::string> args = {VELNOR_BENCH_COORDINATOR, "--insecure-http", "--listen", listen,
                                     "--store", dir_ + "/store.db", "--api-token", kToken};
    std::vector<char*> argp;
    // argp points into the strings of args, so args must not change or go away before the spawn.
    // The list has to end in a null pointer.
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    // Holds only the terminator, so the child starts with an empty environment and nothing set in
    // the caller's shell can change its behaviour.
    std::vector<char*> envp = {nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, argp[0], &fa, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    Client c;
    std::string out;
    // 600 tries with 50 ms between them give about 30 seconds, plus the time of the requests.
    for (int i = 0; i < 600; i++) {
      if (c.Get(Base() + "/healthz", &out) == 200) return true;
      usleep(50000);
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waits for the child to exit, so it no longer has the store file open when Fill writes to it
    // or when the directory is removed. It also reaps the process.
    waitpid(pid_, nullptr, 0);
    // Marks that no child is running, so a second Stop, such as the one from the destructor, does
    // nothing and cannot signal a reused pid.
    pid_ = -1;
  }
  std::string Base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string Store() const { return dir_ + "/store.db"; }

 private:
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

bool Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), err ? err : "?");
    // The message is allocated by SQLite and must be released with sqlite3_free, which accepts
    // null.
    sqlite3_free(err);
    return false;
  }
  return true;
}

// 100 events, then `rows` audit rows of other target types after them.
bool Fill(const std::string& path, long long rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  // One transaction spans both inserts, so a million rows cost one commit. The chain stops at the
  // first failure, and closing the connection then rolls back what was written.
  bool ok = Exec(db, "BEGIN") &&
            Exec(db,
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                 "INSERT INTO audit_logs (action, actor, target, target_type, details) "
                 "SELECT 'firewall.rule_created', 'user-1', 'fw-' || i, 'monitoring', "
                 "'{\"detail\":\"rule\",\"route\":\"#/firewall?rule=fw-' || i || "
                 "'\",\"route_label\":\"Open affected firewall rule\",\"severity\":\"info\"}' FROM n") &&
            Exec(db, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                                 "INSERT INTO audit_logs (action, actor, target, target_type, details) "
                                 "SELECT 'rollout.step', 'system', 'rollout-' || (i % 97), "
                                 "CASE i % 3 WHEN 0 THEN 'rollout' WHEN 1 THEN 'update_group' ELSE 'auto_update' END, "
                                 "'{{}}' FROM n",
                                 rows)) &&
            Exec(db, "COMMIT");
  sqlite3_close(db);
  return ok;
}

double P99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // The product is cut to an index: 2000 samples give 1980, leaving 19 slower ones above it, and
  // 100 samples give 99, the slowest. v must not be empty.
  return v[static_cast<size_t>(v.size() * 0.99)];
}

// What the answer says of its events, without what differs between two
// stores filled apart: row ids (the other rows come first in one), times
// and the cursor that follows the ids.
std::string Events(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  // Indexing a missing "events" key inserts a null, which then fails is_array. Any answer of
  // another shape is returned whole, so the comparison falls back to the raw bodies.
  if (ec || !v.is_object() || !v.as_object()["events"].is_array()) return body;
  boost::json::array out;
  for (boost::json::value& e : v.as_object()["events"].as_array()) {
    if (!e.is_object()) return body;
    boost::json::object o = e.as_object();
    o.erase("id");
    o.erase("timestamp");
    out.push_back(std::move(o));
  }
  return boost::json::serialize(out);
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = static_cast<int>(Flag(argc, argv, "rounds", 5));
  int requests = static_cast<int>(Flag(argc, argv, "requests", 2000));
  long long big_rows = Flag(argc, argv, "rows", 1000000);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string root = (std::filesystem::temp_directory_path() / fmt::format("velnor-feed-bench-{}", getpid())).string();
  // Derived from the pid so that runs side by side are unlikely to share ports: pid 12345 gives
  // 32345 for the first coordinator and 32346 for the second.
  int port = 20000 + getpid() % 20000;
  std::vector<std::unique_ptr<Coordinator>> cs;
  // The order fixes the indexes used below: cs[0] has 1,000 other rows and cs[1] has big_rows.
  for (long long rows : {1000LL, big_rows}) {
    std::string dir = fmt::format("{}/{}", root, rows);
    std::filesystem::create_directories(dir);
    auto c = std::make_unique<Coordinator>(dir, port++);
    // The first start makes the schema; the rows go in while it is down.
    if (!c->Start()) return std::fprintf(stderr, "coordinator did not start\n"), 1;
    c->Stop();
    if (!Fill(c->Store(), rows)) return 1;
    if (!c->Start()) return std::fprintf(stderr, "coordinator did not start again\n"), 1;
    cs.push_back(std::move(c));
  }
  std::printf("events_feed_bench: %d rounds of %d GET /v1/monitoring/events (limit 50) per coordinator, "
              "interleaved; 100 events under 1,000 and %lld other audit rows; load average at start %s\n",
              rounds, requests, big_rows, LoadAverage().c_str());
  Client small_client, big_client;
  std::string a, b;
  // These two requests are not timed. They open each client's connection, so the first measured
  // request does not pay for connecting.
  small_client.Get(cs[0]->Base() + "/v1/monitoring/events", &a);
  big_client.Get(cs[1]->Base() + "/v1/monitoring/events", &b);
  // Two empty lists or two identical error answers would also compare equal, so the last event
  // inserted, fw-100, must be present too.
  bool same = Events(a) == Events(b) && a.find("fw-100") != std::string::npos;
  std::printf("answers equal (apart from their time): %s\n", same ? "yes" : "NO");
  std::vector<double> ratios;
  for (int r = 0; r < rounds; r++) {
    std::vector<double> p99(2);
    for (int which : {0, 1}) {
      // A reference, so each coordinator keeps its own client and open connection through all the
      // rounds.
      Client& c = which == 0 ? small_client : big_client;
      std::vector<double> ms;
      ms.reserve(requests);
      std::string out;
      for (int i = 0; i < requests; i++) {
        auto t0 = std::chrono::steady_clock::now();
        if (c.Get(cs[which]->Base() + "/v1/monitoring/events", &out) != 200) {
          return std::fprintf(stderr, "request failed: %s\n", out.c_str()), 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      p99[which] = P99(ms);
    }
    // Large over small within one round: 3 ms against 2 ms gives 1.5, the limit of the goal.
    ratios.push_back(p99[1] / p99[0]);
    std::printf("round %d: p99 %.3f ms with 1,000 rows, %.3f ms with %lld rows: ratio %.2f\n", r + 1, p99[0],
                p99[1], big_rows, ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("p99 ratio min %.2f median %.2f max %.2f (goal <= 1.5); load average at the end %s\n", ratios.front(),
              ratios[ratios.size() / 2], ratios.back(), LoadAverage().c_str());
  // Destroying the coordinators stops both children and waits for them, so their files are closed
  // before the directory is deleted.
  cs.clear();
  std::filesystem::remove_all(root);
  // The exit status reports only whether the answers matched. A ratio that misses the goal is
  // printed but does not fail the run.
  return same ? 0 : 1;
}
