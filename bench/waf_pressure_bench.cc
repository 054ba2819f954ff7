// The abuse-pressure detector under load, in interleaved rounds:
//   - Evaluate's p99 latency with 100,000 live client keys against 100 keys
//     (goal: at most 2x);
//   - Evaluate's throughput on 8 threads against 1, 100,000 keys (goal: at
//     least 4x);
//   - heap per live client key after 100,000 clients (glibc's mallinfo2;
//     goal: at most 1 KiB; heaptrack over --memory gives the same heap),
//     and the growth of the resident set, which also counts the slot
//     tables that have pages of their own;
//   - the clearance check's cost beside Evaluate's (for the CPU-per-request
//     figure of bench/waf_pressure_cpu.sh).
// Each client has its own address (spread over /24s), one of 1,000 paths
// and one of 20 user agents, half of them with cookies. The timed calls
// get the client's request freshly copied into one reused request, as a
// server passes on a request it has just parsed, so the figure measures
// the detector's state and not 100,000 request objects read cold; the
// last line's Evaluate figure keeps the cold requests.
//   waf_pressure_bench [--rounds=N] [--threads=N] [--memory] [--profile[=clearance]]
// --threads sets the many-thread leg (8 by default; as many as there are
// cores where fewer are free).
// --profile runs only timed calls, with 100,000 keys then 100, for perf
// record, and prints their percentiles; --profile=clearance only checks
// of a valid clearance; --cold[=KIB] times calls with 100,000 keys and
// KIB (2,048 by default) of other memory written between two calls, as a
// server's own work on a request leaves the caches for the next one.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/http_testing.h"
#include "waf/challenge.h"
#include "waf/pressure.h"

namespace {

using namespace velnor;
using SteadyClock = std::chrono::steady_clock;

struct Client {
  std::string ip;
  core::http::Request r;
};

std::vector<Client> Clients(size_t n) {
  std::vector<Client> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Client c;
    c.ip = std::to_string(11 + i / 65536 % 200) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
           ".7";
    c.r = core::http::testing::NewRequest("GET", "/");
    c.r.path = "/v1/nodes/node-" + std::to_string(i % 1000);
    c.r.remote_addr = c.ip + ":40000";
    c.r.header.Set("User-Agent", "Mozilla/5.0 bench agent " + std::to_string(i % 20));
    if (i % 2 == 0) c.r.header.Set("Cookie", "pref=1");
    out.push_back(std::move(c));
  }
  return out;
}

// Every client counted once, so all keys are live.
void Warm(waf::PressureDetector& d, std::vector<Client>& clients) {
  for (Client& c : clients) {
    waf::TrustedInternal t(c.r);
    d.Evaluate(c.r, c.ip, t);
  }
}

// Copies client c into the reused request r and address ip, as a server
// hands Evaluate a request it has just parsed: the request's own bytes are
// in cache, only the detector's state is not.
void Fill(const Client& c, core::http::Request& r, std::string& ip) {
  ip.assign(c.ip);
  r.path.assign(c.r.path);
  r.remote_addr.assign(c.r.remote_addr);
  r.header.Set("User-Agent", c.r.header.Get("User-Agent"));
  if (c.r.header.Has("Cookie")) {
    r.header.Set("Cookie", c.r.header.Get("Cookie"));
  } else {
    r.header.Del("Cookie");
  }
}

struct Timing {
  double p99 = 0, mean = 0;
  std::vector<int64_t> ns;  // sorted, with --profile
};

// The calls of one timing: a pseudo-random client each, timed alone.
class Caller {
 public:
  Caller(waf::PressureDetector& d, std::vector<Client>& clients) : d_(d), clients_(clients) {}

  int64_t TimedNs() {
    x_ ^= x_ << 13, x_ ^= x_ >> 7, x_ ^= x_ << 17;
    Fill(clients_[x_ % clients_.size()], r_, ip_);
    auto t0 = SteadyClock::now();
    waf::TrustedInternal t(r_);
    waf::PressureVerdict v = d_.Evaluate(r_, ip_, t);
    auto t1 = SteadyClock::now();
    // Read, so the call is not dropped.
    sink_ += v.score;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() + (sink_ < 0);
  }

 private:
  waf::PressureDetector& d_;
  std::vector<Client>& clients_;
  uint64_t x_ = 88172645463325252ull;
  core::http::Request r_ = core::http::testing::NewRequest("GET", "/");
  std::string ip_;
  int64_t sink_ = 0;
};

Timing TimeCalls(waf::PressureDetector& d, std::vector<Client>& clients, size_t calls) {
  std::vector<int64_t> ns(calls);
  Caller caller(d, clients);
  double total = 0;
  for (size_t i = 0; i < calls; ++i) {
    ns[i] = caller.TimedNs();
    total += static_cast<double>(ns[i]);
  }
  std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(calls * 99 / 100), ns.end());
  return {static_cast<double>(ns[calls * 99 / 100]), total / static_cast<double>(calls), std::move(ns)};
}

// Evaluate's mean ns when each call finds the caches as a server's request
// path leaves them: evict bytes of other memory are written in between.
double TimeColdCalls(waf::PressureDetector& d, std::vector<Client>& clients, size_t calls, size_t evict) {
  std::vector<char> other(evict);
  Caller caller(d, clients);
  double total = 0;
  for (size_t i = 0; i < calls; ++i) {
    for (size_t k = 0; k < other.size(); k += 64) other[k] = static_cast<char>(other[k] + 1);
    total += static_cast<double>(caller.TimedNs());
  }
  return total / static_cast<double>(calls);
}

// Evaluations per second over about a second on threads threads.
double Throughput(waf::PressureDetector& d, std::vector<Client>& clients, int threads) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> pool;
  auto t0 = SteadyClock::now();
  for (int k = 0; k < threads; ++k) {
    pool.emplace_back([&, k] {
      uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(k + 1), n = 0;
      // Evaluate only reads the request, so the threads share them.
      const std::vector<Client>& mine = clients;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 256; ++i) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          const Client& c = mine[x % mine.size()];
          waf::TrustedInternal t(c.r);
          d.Evaluate(c.r, c.ip, t);
        }
        n += 256;
      }
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  for (auto& t : pool) t.join();
  double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  return static_cast<double>(total.load()) / secs;
}

// Times n checks of a valid clearance for client number i.
int ClearanceChecks(Client& c, size_t i, int n, double* ns_each) {
  waf::ChallengeOptions o;
  o.secret = "bench-challenge-key-0123456789abcdef";
  waf::ChallengeManager m(o);
  std::string cookie = m.SignJSON(waf::ClearanceClaims{
      SystemClock().Now().Unix() + 1200, waf::DigestString(c.ip),
      waf::DigestString("mozilla/5.0 bench agent " + std::to_string(i % 20))});
  c.r.header.Set("Cookie", "pref=1; velnor_clearance=" + cookie);
  int ok = 0;
  auto t0 = SteadyClock::now();
  for (int k = 0; k < n; ++k) ok += m.HasClearance(c.r, c.ip);
  *ns_each = std::chrono::duration<double, std::nano>(SteadyClock::now() - t0).count() / n;
  return ok;
}

long ResidentKiB() {
  long kib = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    }
    std::fclose(f);
  }
  return kib;
}

void Summary(const char* what, std::vector<double> v, const char* goal) {
  std::sort(v.begin(), v.end());
  std::printf("%s: min %.3f median %.3f max %.3f (%s)\n", what, v.front(), v[v.size() / 2], v.back(), goal);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  bool memory_only = false, profile = false, profile_clearance = false;
  int threads = 8;
  size_t cold_kib = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    if (std::strcmp(argv[i], "--memory") == 0) memory_only = true;
    if (std::strncmp(argv[i], "--threads=", 10) == 0) threads = std::max(2, std::atoi(argv[i] + 10));
    if (std::strcmp(argv[i], "--profile") == 0) profile = true;
    if (std::strcmp(argv[i], "--profile=clearance") == 0) profile_clearance = true;
    if (std::strcmp(argv[i], "--cold") == 0) cold_kib = 2048;
    if (std::strncmp(argv[i], "--cold=", 7) == 0) cold_kib = static_cast<size_t>(std::max(1, std::atoi(argv[i] + 7)));
  }
  std::printf("hardware threads %u, load average at start: ", std::thread::hardware_concurrency());
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, f) != nullptr) std::printf("%.14s", buf);
    std::fclose(f);
  }
  std::printf("\n");

  if (profile_clearance) {
    std::vector<Client> one = Clients(1);
    double ns = 0;
    int ok = ClearanceChecks(one[0], 0, 2000000, &ns);
    std::printf("clearance check %.0f ns (valid: %d)\n", ns, ok);
    return 0;
  }
  if (cold_kib > 0) {
    std::vector<Client> big = Clients(100000);
    std::vector<double> means;
    for (int round = 0; round < rounds; ++round) {
      waf::PressureDetector d;
      Warm(d, big);
      means.push_back(TimeColdCalls(d, big, 100000, cold_kib * 1024));
      std::printf("round %d: Evaluate mean %.0f ns, 100,000 keys, %zu KiB written between calls\n", round + 1,
                  means.back(), cold_kib);
    }
    Summary("Evaluate mean ns, cold", means, "no goal");
    return 0;
  }
  if (profile) {
    std::vector<Client> big = Clients(100000), small = Clients(100);
    for (std::vector<Client>* set : {&big, &small}) {
      waf::PressureDetector d;
      Warm(d, *set);
      Timing t = TimeCalls(d, *set, 3000000);
      std::sort(t.ns.begin(), t.ns.end());
      std::printf("%zu keys: mean %.0f ns; p50 %ld p90 %ld p99 %ld p99.9 %ld ns\n", set->size(), t.mean,
                  static_cast<long>(t.ns[t.ns.size() / 2]), static_cast<long>(t.ns[t.ns.size() * 9 / 10]),
                  static_cast<long>(t.ns[t.ns.size() * 99 / 100]), static_cast<long>(t.ns[t.ns.size() * 999 / 1000]));
    }
    return 0;
  }

  // Memory per live client key: the heap, and the resident set, which
  // also holds the large slot tables (mapped on pages of their own).
  {
    std::vector<Client> clients = Clients(100000);
    size_t before = mallinfo2().uordblks;
    long rss_before = ResidentKiB();
    auto* d = new waf::PressureDetector();
    Warm(*d, clients);
    size_t after = mallinfo2().uordblks;
    long rss_after = ResidentKiB();
    std::printf("heap per live client key (100,000 clients, 5-6 counters each): %.0f bytes; resident set %.0f bytes "
                "(goal: at most 1024)\n",
                static_cast<double>(after - before) / 100000.0,
                static_cast<double>(rss_after - rss_before) * 1024.0 / 100000.0);
    if (memory_only) return 0;
    delete d;
  }

  std::vector<double> p99_ratio, scale, p99_big, p99_small, mean_big, mean_small;
  std::vector<Client> big = Clients(100000), small = Clients(100);
  for (int round = 0; round < rounds; ++round) {
    waf::PressureDetector d_big, d_small;
    Warm(d_big, big);
    Warm(d_small, small);
    Timing tb, ts;
    if (round % 2 == 0) {
      tb = TimeCalls(d_big, big, 400000);
      ts = TimeCalls(d_small, small, 400000);
    } else {
      ts = TimeCalls(d_small, small, 400000);
      tb = TimeCalls(d_big, big, 400000);
    }
    double a = tb.p99, b = ts.p99;
    mean_big.push_back(tb.mean);
    mean_small.push_back(ts.mean);
    p99_big.push_back(a);
    p99_small.push_back(b);
    p99_ratio.push_back(a / b);
    double one = Throughput(d_big, big, 1);
    double eight = Throughput(d_big, big, threads);
    scale.push_back(eight / one);
    std::printf("round %d: p99 %.0f ns (100,000 keys) / %.0f ns (100 keys) = %.2f (means %.0f / %.0f ns); %.2f M/s on "
                "1 thread, %.2f M/s on %d = %.2fx\n",
                round + 1, a, b, a / b, tb.mean, ts.mean, one / 1e6, eight / 1e6, threads, eight / one);
  }
  Summary("Evaluate p99, 100,000 keys / 100 keys", p99_ratio, "goal: at most 2");
  std::string what = "Evaluate throughput, " + std::to_string(threads) + " threads / 1";
  Summary(what.c_str(), scale, threads == 8 ? "goal: at least 4" : "goal, for 8 threads: at least 4");
  Summary("Evaluate mean ns, 100,000 keys", mean_big, "no goal");
  Summary("Evaluate mean ns, 100 keys", mean_small, "no goal");

  // The clearance check against Evaluate, on one thread.
  double clearance_ns = 0;
  int n = 200000, ok = ClearanceChecks(big[12345], 12345, n, &clearance_ns);
  waf::PressureDetector d;
  Warm(d, big);
  auto t0 = SteadyClock::now();
  uint64_t x = 7;
  for (int i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    Client& k = big[x % big.size()];
    waf::TrustedInternal t(k.r);
    d.Evaluate(k.r, k.ip, t);
  }
  double evaluate_ns = std::chrono::duration<double, std::nano>(SteadyClock::now() - t0).count() / n;
  std::printf("clearance check %.0f ns (valid: %d of %d), Evaluate %.0f ns (100,000 keys, requests read cold)\n",
              clearance_ns, ok, n, evaluate_ns);
  return 0;
}
