// Node certificates issued per second through the mesh CA service (what an
// enrolment or a renewal pays: validation, a P-256 key pair, the X.509
// profile, an ECDSA signature, PEM and metrics), on 1 and on 8 threads.
// The reference is the bare floor of one certificate: one P-256 key pair
// and one ECDSA signature over a digest. Rounds interleave the four
// measurements; the summary gives min/median/max of each rate and of the
// ratio issuance/reference.
//
// Usage: ca_issue_bench [--rounds=N] [--seconds=S]; other arguments are
// ignored (scripts/bench passes its own to every benchmark).
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "meshca/service.h"
#include "metrics/self_metrics.h"
#include "types/addressing.h"

namespace {

using velnor::meshca::MeshCAService;

// Runs op on `threads` threads for `seconds` and returns operations per
// second over all of them.
double Rate(int threads, double seconds, const std::function<bool(int thread, uint64_t i)>& op) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<uint64_t> total{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!op(t, n)) failures++;
        n++;
      }
      total += n;
    });
  }
  auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures > 0) std::fprintf(stderr, "warning: %d failed operations\n", failures.load());
  return static_cast<double>(total) / elapsed;
}

// The floor of one certificate: a fresh P-256 key and one signature.
bool KeyAndSignature(EVP_PKEY* ca_key) {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) return false;
  unsigned char digest[SHA256_DIGEST_LENGTH] = {1, 2, 3};
  unsigned char sig[128];
  size_t len = sizeof(sig);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ca_key, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_sign(ctx, sig, &len, digest, sizeof(digest)) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(k);
  return ok;
}

struct Stats {
  double min, median, max;
};

Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  double seconds = 1.0;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::max(0.1, std::atof(argv[i] + 10));
  }

  velnor::metrics::EnhancedMetrics metrics;
  velnor::meshca::MeshCAServiceOptions options;
  options.metrics = &metrics;
  auto service = MeshCAService::New(nullptr, options);
  if (!service) {
    std::fprintf(stderr, "mesh ca: %s\n", service.error().message().c_str());
    return 1;
  }
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");

  // Distinct node ids and addresses per thread and call, as enrolments have.
  auto issue = [&](int thread, uint64_t i) {
    int64_t seq = 1 + static_cast<int64_t>((static_cast<uint64_t>(thread) * 500000 + i) % 4000000);
    std::string ipv4 = fmt::format("100.{}.{}.{}", 64 + seq / 65536, (seq / 256) % 256, seq % 256);
    std::string id = fmt::format("node-{}", seq);
    return static_cast<bool>(
        (*service)->IssueNodeCertDualStack(id, ipv4, velnor::types::MeshIPv6FromSequence(seq)));
  };
  auto reference = [&](int, uint64_t) { return KeyAndSignature(ca_key); };

  const int kThreadCounts[] = {1, 8};
  std::vector<double> issue_rate[2], ref_rate[2], ratio[2];
  std::printf("round  threads  issued/s  reference/s  ratio\n");
  for (int r = 0; r < rounds; r++) {
    for (int t = 0; t < 2; t++) {
      int threads = kThreadCounts[t];
      double a = Rate(threads, seconds, issue);
      double b = Rate(threads, seconds, reference);
      issue_rate[t].push_back(a);
      ref_rate[t].push_back(b);
      ratio[t].push_back(a / b);
      std::printf("%5d  %7d  %8.0f  %11.0f  %5.3f\n", r + 1, threads, a, b, a / b);
    }
  }
  std::printf("\nsummary over %d rounds of %.1fs (min / median / max)\n", rounds, seconds);
  for (int t = 0; t < 2; t++) {
    Stats i = Summarise(issue_rate[t]), f = Summarise(ref_rate[t]), q = Summarise(ratio[t]);
    std::printf("%d thread(s): issued/s %.0f / %.0f / %.0f; reference/s %.0f / %.0f / %.0f; ratio %.3f / %.3f / %.3f\n",
                kThreadCounts[t], i.min, i.median, i.max, f.min, f.median, f.max, q.min, q.median, q.max);
  }
  EVP_PKEY_free(ca_key);
  return 0;
}
