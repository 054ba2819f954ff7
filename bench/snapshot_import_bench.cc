// Memory of a snapshot import on the Release binary without PostgreSQL: a
// store of N API tokens is written, the coordinator started on it, its own
// export taken, and the export imported again `rounds` times. For each
// import: the body's size, the process's resident memory before, its peak
// during the import above that (the kernel's high-water mark, reset before
// each import) and what stays resident after it, with the peak as a
// multiple of the body.
//
// usage: snapshot_import_bench [tokens (default 170000: about 55 MB)] [rounds (default 3)]
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/credentials_ops.h"
#include "store/snapshot.h"

namespace {

constexpr const char* kAdmin = "bench-admin-token-0123456789";
constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

long Do(const char* method, const std::string& url, const std::string* body, std::string* out) {
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + kAdmin).c_str());
  out->clear();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, out);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  if (body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  long code = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return code;
}

// A "VmRSS"/"VmHWM" figure of /proc/<pid>/status, in KiB.
long StatusKiB(pid_t pid, const char* key) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + std::string_view(key).size() + 1, nullptr, 10);
  }
  return -1;
}

bool ResetPeak(pid_t pid) {
  std::ofstream f(fmt::format("/proc/{}/clear_refs", pid));
  f << "5";
  return f.good();
}

bool WriteStore(const std::string& path, int tokens) {
  velnor::store::HybridStoreConfig c;
  c.sqlite_path = path;
  auto s = velnor::store::NewHybridStore(std::move(c));
  if (!s) {
    std::fprintf(stderr, "store: %s\n", s.error().message().c_str());
    return false;
  }
  {
    velnor::store::StoreWriteLock lock((*s)->mu());
    auto& all = (*s)->MemoryLocked().api_tokens;
    for (int i = 0; i < tokens; i++) {
      velnor::types::APIToken t;
      t.id = "apitoken-" + std::to_string(i);
      t.name = "automation token number " + std::to_string(i);
      t.secret_hash = velnor::store::APITokenSecretDigest("s" + std::to_string(i));
      t.scopes = std::vector<std::string>{"read", "nodes:write", "acls:read"};
      all[t.id] = t;
    }
    (*s)->NotifyLocked();
  }
  bool ok = velnor::store::SaveSnapshot(**s).has_value();
  ok = (*s)->Close().has_value() && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int tokens = argc > 1 ? std::atoi(argv[1]) : 170000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string dir = (std::filesystem::temp_directory_path() / fmt::format("snapshot-bench-{}", getpid())).string();
  std::filesystem::create_directories(dir);
  if (!WriteStore(dir + "/store.db", tokens)) return 1;

  int port = 20000 + getpid() % 20000;
  std::string listen = fmt::format("127.0.0.1:{}", port);
  std::string base = "http://" + listen;
  std::vector<std::string> args = {VELNOR_BENCH_COORDINATOR, "--insecure-http", "--listen", listen,
                                   "--store", dir + "/store.db", "--api-token", kAdmin};
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::string kek = std::string("VELNOR_COORDINATOR_CA_KEK=") + kKEK;
  std::vector<char*> envp = {kek.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data()) != 0) return 1;
  posix_spawn_file_actions_destroy(&fa);
  std::string out;
  for (int i = 0; i < 600 && Do("GET", base + "/healthz", nullptr, &out) != 200; ++i) usleep(50000);

  std::string doc;
  long st = Do("GET", base + "/v1/snapshot/export", nullptr, &doc);
  std::printf("tokens %d, export %ld, body %.1f MB\n", tokens, st, static_cast<double>(doc.size()) / 1e6);
  std::printf("round  rss_before_MB  peak_above_MB  kept_above_MB  peak/body  status\n");
  for (int r = 1; r <= rounds && st == 200; ++r) {
    long before = StatusKiB(pid, "VmRSS:");
    if (!ResetPeak(pid)) std::fprintf(stderr, "cannot reset the peak; the figures include earlier rounds\n");
    long code = Do("POST", base + "/v1/snapshot/import", &doc, &out);
    long peak = StatusKiB(pid, "VmHWM:");
    long after = StatusKiB(pid, "VmRSS:");
    double body_mb = static_cast<double>(doc.size()) / 1e6;
    double peak_mb = static_cast<double>(peak - before) * 1024 / 1e6;
    std::printf("%5d  %13.1f  %13.1f  %13.1f  %9.2f  %ld\n", r, static_cast<double>(before) * 1024 / 1e6, peak_mb,
                static_cast<double>(after - before) * 1024 / 1e6, peak_mb / body_mb, code);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
