// Memory of a snapshot import on the Release binary without PostgreSQL. A
// store is written, the coordinator started on it, its own export taken
// and imported again `rounds` times. Two kinds of store:
//   tokens: N API tokens (a body of few, large records);
//   nodes:  N nodes with their identity and addresses, as an import leaves
//           them (a body dense in nodes). Each round then imports, one
//           after the other, the export with one node's address given to
//           another (refused: 400, address validation) and the export as
//           it is (valid: 204).
// For each import: the body's size, the process's resident memory before,
// its peak during the import above that (the kernel's high-water mark,
// reset before each import) and what stays resident after it, with the
// peak as a multiple of the body; the import's wall time and that of the
// first "/healthz" after it. Then min/median/max of the multiple per kind.
//
// usage: snapshot_import_bench [tokens (default 170000: about 55 MB)] [rounds (default 3)]
//        snapshot_import_bench --nodes=N [rounds (default 3)]   (370000: about 62 MB)
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/nodes_part.h"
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

// The identity and addresses of node i, short as a dense body has them.
void PutNode(velnor::store::NodeMap& nodes, int i) {
  velnor::types::Node n;
  n.id = fmt::format("n{}", i);
  n.name = fmt::format("n{}", i);
  int seq = i + 1;
  n.mesh_ip = fmt::format("100.{}.{}.{}", 64 + seq / 65536, (seq / 256) % 256, seq % 256);
  n.mesh_ipv6 = fmt::format("fd76:656c:6e6f::{:x}:{:x}", seq >> 16, seq & 0xffff);
  n.dns_name = fmt::format("n{}", i);
  n.registered_at = velnor::Time::Date(2026, 1, 1).Add(velnor::Duration::Seconds(i));
  std::string id = n.id;
  nodes.insert_or_assign(std::move(id), velnor::store::SharedNode(std::move(n)));
}

bool WriteStore(const std::string& path, int tokens, int nodes) {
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
    for (int i = 0; i < nodes; i++) PutNode((*s)->MemoryLocked().nodes, i);
    (*s)->NotifyLocked();
  }
  bool ok = velnor::store::SaveSnapshot(**s).has_value();
  ok = (*s)->Close().has_value() && ok;
  return ok;
}

// The export with the first node's mesh address given to the last one too,
// without the checksum that no longer holds: refused by the address check
// after the whole body was decoded.
std::string RefusedCopy(const std::string& doc) {
  size_t snap = doc.find("\"snapshot\":");
  size_t first = doc.find("\"mesh_ip\":\"", snap);
  size_t last = doc.rfind("\"mesh_ip\":\"");
  if (snap == std::string::npos || first == std::string::npos || first == last) return "";
  auto value = [&](size_t at) {
    size_t from = at + std::strlen("\"mesh_ip\":\"");
    return std::pair(from, doc.find('"', from) - from);
  };
  auto [ff, fn] = value(first);
  auto [lf, ln] = value(last);
  std::string out = "{";
  out.append(doc, snap, lf - snap);
  out.append(doc, ff, fn);
  out.append(doc, lf + ln);
  return out;
}

// Waits, up to two minutes, until the process's resident size has held
// within 1% for three seconds: the work that follows a start or an import
// (views built again, the saves) is over, and the next peak is the next
// import's own.
void WaitQuiet(pid_t pid) {
  long last = StatusKiB(pid, "VmRSS:");
  for (int i = 0, still = 0; i < 120 && still < 3; i++) {
    sleep(1);
    long now = StatusKiB(pid, "VmRSS:");
    still = std::labs(now - last) * 100 < last ? still + 1 : 0;
    last = now;
  }
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  int tokens = 170000, nodes = 0, rounds = 3;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--nodes=", 8) == 0) {
      nodes = std::atoi(argv[i] + 8);
      tokens = 0;
      positional = 1;  // the next number is the rounds
    } else if (positional++ == 0) {
      tokens = std::atoi(argv[i]);
    } else {
      rounds = std::atoi(argv[i]);
    }
  }
  std::string dir = (std::filesystem::temp_directory_path() / fmt::format("snapshot-bench-{}", getpid())).string();
  std::filesystem::create_directories(dir);
  if (!WriteStore(dir + "/store.db", tokens, nodes)) return 1;

  int port = 20000 + getpid() % 20000;
  std::string listen = fmt::format("127.0.0.1:{}", port);
  std::string base = "http://" + listen;
  std::vector<std::string> args = {VELNOR_BENCH_COORDINATOR, "--insecure-http", "--listen", listen,
                                   "--store", dir + "/store.db", "--api-token", kAdmin};
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::string kek = std::string("VELNOR_COORDINATOR_CA_KEK=") + kKEK;
  // Its own mesh identity and challenge key, not the shared defaults in /var/lib.
  std::string identity = "VELNOR_COORDINATOR_IDENTITY=" + dir + "/mesh_identity.json";
  std::string challenge = "VELNOR_WAF_CHALLENGE_SECRET_FILE=" + dir + "/challenge.secret";
  std::vector<char*> envp = {kek.data(), identity.data(), challenge.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data()) != 0) return 1;
  posix_spawn_file_actions_destroy(&fa);
  std::string out;
  for (int i = 0; i < 1200 && Do("GET", base + "/healthz", nullptr, &out) != 200; ++i) usleep(50000);

  // The start's own late work (its first maintenance pass and save, about
  // half a minute in) is not an import's.
  sleep(40);
  std::string doc;
  long st = Do("GET", base + "/v1/snapshot/export", nullptr, &doc);
  if (st != 200) std::fprintf(stderr, "export: %s\n", doc.substr(0, 200).c_str());
  std::vector<std::pair<const char*, std::string>> bodies;
  if (nodes > 0) {
    std::string refused = RefusedCopy(doc);
    std::printf("nodes %d, export %ld, body %.1f MB (refused copy %.1f MB)\n", nodes, st,
                static_cast<double>(doc.size()) / 1e6, static_cast<double>(refused.size()) / 1e6);
    bodies.emplace_back("refused", std::move(refused));
  } else {
    std::printf("tokens %d, export %ld, body %.1f MB\n", tokens, st, static_cast<double>(doc.size()) / 1e6);
  }
  bodies.emplace_back("valid", std::move(doc));
  std::printf("round  kind     rss_before_MB  peak_above_MB  kept_above_MB  peak/body  status  import_s  healthz_s\n");
  std::map<std::string, std::vector<double>> ratios;
  for (int r = 1; r <= rounds && st == 200; ++r) {
    for (const auto& [kind, body] : bodies) {
      WaitQuiet(pid);
      long before = StatusKiB(pid, "VmRSS:");
      if (!ResetPeak(pid)) std::fprintf(stderr, "cannot reset the peak; the figures include earlier rounds\n");
      auto t0 = std::chrono::steady_clock::now();
      long code = Do("POST", base + "/v1/snapshot/import", &body, &out);
      double import_s = Seconds(t0);
      t0 = std::chrono::steady_clock::now();
      std::string health;
      long hc = Do("GET", base + "/healthz", nullptr, &health);
      double health_s = Seconds(t0);
      long peak = StatusKiB(pid, "VmHWM:");
      long after = StatusKiB(pid, "VmRSS:");
      double body_mb = static_cast<double>(body.size()) / 1e6;
      double peak_mb = static_cast<double>(peak - before) * 1024 / 1e6;
      std::printf("%5d  %-7s  %13.1f  %13.1f  %13.1f  %9.2f  %6ld  %8.2f  %9.3f%s\n", r, kind,
                  static_cast<double>(before) * 1024 / 1e6, peak_mb, static_cast<double>(after - before) * 1024 / 1e6,
                  peak_mb / body_mb, code, import_s, health_s, hc == 200 ? "" : " (healthz failed)");
      if (code != (std::strcmp(kind, "refused") == 0 ? 400 : 204)) std::printf("       %s\n", out.substr(0, 200).c_str());
      ratios[kind].push_back(peak_mb / body_mb);
    }
  }
  for (auto& [kind, v] : ratios) {
    std::sort(v.begin(), v.end());
    std::printf("%s: peak/body min %.2f / median %.2f / max %.2f over %zu imports\n", kind.c_str(), v.front(),
                v[v.size() / 2], v.back(), v.size());
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
