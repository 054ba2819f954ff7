// The Release coordinator on a throwaway PostgreSQL database, for the
// benchmarks that drive the binary over loopback HTTP: a kept-alive curl
// client, and the enrolment of nodes by auth key.
#pragma once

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
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "store/pg_pool.h"
#include "pg_database.h"

namespace velnor::bench {

inline constexpr const char* kAdmin = "bench-admin-token-0123456789";
inline constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

inline size_t CollectBody(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// One kept-alive connection.
struct Client {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  // Whole-request limit; 0 waits as long as the server takes. A timed-out
  // request counts as failed (status 0).
  long timeout_ms = 0;
  ~Client() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
  // One request; the status (0 when it failed), the body in *out.
  long Do(const char* method, const std::string& url, const std::string& token, const std::string* body,
          std::string* out) {
    out->clear();
    curl_slist_free_all(headers);
    headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, out);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body ? body->size() : 0));
    if (!body) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (curl_easy_perform(h) != CURLE_OK) return 0;
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

// The 99th percentile and the median of samples.
inline double P99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * 0.99))];
}
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One result line: the min, median and max of per-round figures.
inline void Report(const char* what, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("  %-46s min %.3f  median %.3f  max %.3f %s\n", what, v.front(), v[v.size() / 2], v.back(), unit);
}

// A string member of a JSON object, "" when absent.
inline std::string Field(const std::string& body, const char* key) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  const auto* f = v->as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : "";
}

// A database "<name>_<pid>" beside the one of pg_url, a data folder and
// the coordinator serving both on a loopback port; Stop (or the
// destructor) ends the process and drops them.
class BenchCoordinator {
 public:
  BenchCoordinator() = default;
  BenchCoordinator(const BenchCoordinator&) = delete;
  BenchCoordinator& operator=(const BenchCoordinator&) = delete;
  ~BenchCoordinator() { Stop(); }

  // Without PostgreSQL (pg_url null) the coordinator runs on its side store
  // alone, which prepare (when set) may write first. The start's wall time,
  // up to the first answer of "/healthz", is kept in start_seconds().
  double start_seconds() const { return start_seconds_; }

  // Prints why and returns false when the database or the process cannot
  // be made. extra_args go after the common flags; binary is the program
  // to run (another build to compare with, say).
  bool Start(const char* pg_url, const std::string& name, const std::vector<std::string>& extra_args = {},
             const std::string& binary = VELNOR_BENCH_COORDINATOR) {
    if (pg_url != nullptr) {
      dbname_ = fmt::format("{}_{}", name, getpid());
      auto admin = store::PgPool::Open(pg_url);
      if (!admin || !(*admin)->Exec(Context::Background(), "CREATE DATABASE " + dbname_)) {
        std::fprintf(stderr, "cannot create the benchmark database\n");
        return false;
      }
      admin_ = std::move(*admin);
      db_url_ = DatabaseURLBeside(pg_url, dbname_);
    }

    dir_ = (std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, getpid())).string();
    std::filesystem::create_directories(dir_);
    if (prepare && !prepare(dir_)) {
      std::fprintf(stderr, "cannot prepare %s\n", dir_.c_str());
      return false;
    }
    static int started = 0;  // two coordinators of one benchmark take two ports
    port_ = 20000 + (getpid() + 101 * started++) % 20000;
    std::string listen = fmt::format("127.0.0.1:{}", port_);
    base_ = "http://" + listen;
    std::vector<std::string> args = {binary, "--insecure-http", "--listen", listen, "--store", dir_ + "/store.db",
                                     "--api-token", kAdmin};
    if (!db_url_.empty()) args.insert(args.end(), {"--db-url", db_url_});
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::string kek = std::string("VELNOR_COORDINATOR_CA_KEK=") + kKEK;
    // Each process its own mesh identity and challenge key, not the files
    // the defaults name in /var/lib, which every other coordinator shares.
    std::vector<std::string> own = {"VELNOR_COORDINATOR_IDENTITY=" + dir_ + "/mesh_identity.json",
                                    "VELNOR_WAF_CHALLENGE_SECRET_FILE=" + dir_ + "/challenge.secret"};
    std::vector<char*> envp = {kek.data()};
    for (auto& o : own) {
      std::string name = o.substr(0, o.find('=') + 1);
      if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); })) {
        envp.push_back(o.data());
      }
    }
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // A log line per request is the server's own cost; where it goes is not.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int spawned = posix_spawn(&pid_, argp[0], &fa, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) {
      pid_ = -1;
      std::fprintf(stderr, "cannot start %s\n", argp[0]);
      return false;
    }
    Client probe;
    std::string out;
    auto t0 = std::chrono::steady_clock::now();
    // Probed every 5 ms for up to a minute: the start is timed to the probe.
    for (int i = 0; i < 12000 && probe.Do("GET", base_ + "/healthz", "", nullptr, &out) != 200; ++i) usleep(5000);
    start_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return true;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
    if (admin_) {
      admin_->Exec(Context::Background(), "DROP DATABASE IF EXISTS " + dbname_ + " WITH (FORCE)")
          .IgnoreError("a throwaway server");
      admin_.reset();
    }
  }

  // Further environment entries ("NAME=value") of the process, whose
  // environment is otherwise the KEK alone.
  std::vector<std::string> env;

  // Runs on the empty data folder (the side store is dir/store.db) before
  // the process starts; false stops the start.
  std::function<bool(const std::string& dir)> prepare;

  const std::string& base() const { return base_; }
  // The coordinator's own database.
  const std::string& db_url() const { return db_url_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Enrols n nodes, each with an auth key of its own; body_for(i, key)
  // gives the enrolment body. Returns (id, node token) per node, fewer when
  // one failed (its answer then in *out).
  std::vector<std::pair<std::string, std::string>> Enroll(
      Client& c, int n, const std::function<std::string(int, const std::string&)>& body_for, std::string* out) {
    std::vector<std::pair<std::string, std::string>> enrolled;
    std::string mint = R"({"ttl_seconds":300})";
    for (int i = 0; i < n; ++i) {
      if (c.Do("POST", base_ + "/v1/auth/device/auth-key", kAdmin, &mint, out) != 200) break;
      std::string body = body_for(i, Field(*out, "auth_key"));
      if (c.Do("POST", base_ + "/v1/enroll", kAdmin, &body, out) != 201) break;
      enrolled.emplace_back(Field(*out, "id"), Field(*out, "token"));
    }
    return enrolled;
  }

 private:
  double start_seconds_ = 0;
  std::shared_ptr<store::PgPool> admin_;
  std::string dbname_, db_url_, dir_, base_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// GETs url from one kept-alive connection until stop, one request a
// millisecond as a health checker probes (a late tick is skipped, not made
// up), handing sample(start, milliseconds) each answer. False, after a
// line on stderr, when a request did not answer 200.
template <typename F>
bool ProbeEveryMillisecond(const std::string& url, const std::atomic<bool>& stop, F&& sample) {
  using Clock = std::chrono::steady_clock;
  Client cl;
  std::string out;
  auto tick = Clock::now();
  while (!stop.load()) {
    tick += std::chrono::milliseconds(1);
    auto a = Clock::now();
    if (tick > a) {
      std::this_thread::sleep_until(tick);
      a = Clock::now();
    } else {
      tick = a;
    }
    if (cl.Do("GET", url, "", nullptr, &out) != 200) {
      std::fprintf(stderr, "%s failed\n", url.c_str());
      return false;
    }
    sample(a, std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  return true;
}

}  // namespace velnor::bench
