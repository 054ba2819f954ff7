// Host telemetry figures, in interleaved rounds with min/median/max of each
// ratio (run by bench/telemetry-bench, which makes the namespaces and the
// database):
//
//   telemetry_bench refresh [--rounds=N] [--iters=K]
//       CPU of Collector::Refresh beside `ip -j -s link` over the same
//       namespace (the process's own), both K times a round.
//   telemetry_bench refresh-once [--iters=K]
//       K Refresh calls and nothing else (for callgrind).
//   telemetry_bench http URL REF_URL TOKEN [--rounds=N] [--iters=K]
//       Wall time of K GETs of URL beside K GETs of REF_URL.
//   telemetry_bench http-cmd URL TOKEN 'COMMAND' [--rounds=N] [--iters=K]
//       Wall time of K GETs of URL beside K runs of COMMAND (sh -c).
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "metrics/host.h"

namespace velnor::bench {
namespace {

// Scans from argv[1], so the mode and positional arguments are looked at too, and the first match
// wins. A present flag always overrides the fallback: "--iters=20" gives 20, and text without
// leading digits gives 0.
int64_t Flag(int argc, char** argv, const char* name, int64_t fallback) {
  std::string prefix = fmt::format("--{}=", name);
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a.starts_with(prefix)) return std::atoll(argv[i] + prefix.size());
  }
  return fallback;
}

// The epoch differs by clock id, so only the difference of two readings from the same clock means
// anything.
double Now(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The kernel adds a child's time here only once it has ended and been waited for. std::system
// waits, so a finished command is already counted, along with the shell that ran it.
double ChildrenCPU() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Takes the vector by value because it sorts it. There must be at least one ratio, so callers need
// a round count of 1 or more. With an even count the median is the upper middle value: of 4
// rounds, the third smallest.
void Report(const char* what, std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  std::printf("%s: min %.3f median %.3f max %.3f (%zu rounds)\n", what, ratios.front(), ratios[ratios.size() / 2],
              ratios.back(), ratios.size());
}

int Refresh(int argc, char** argv) {
  int64_t rounds = Flag(argc, argv, "rounds", 7), iters = Flag(argc, argv, "iters", 50);
  metrics::Collector c(Duration::Seconds(5));
  // This call gives the interface count and keeps the collector's first refresh out of the timed
  // rounds.
  size_t interfaces = c.Refresh(Context()).snapshot.Network.size();
  std::vector<double> ratios;
  double refresh_total = 0, ip_total = 0;
  for (int64_t r = 0; r < rounds; r++) {
    // This clock covers every thread of this process but not its children, so it suits Refresh,
    // while the ip runs need ChildrenCPU.
    double t0 = Now(CLOCK_PROCESS_CPUTIME_ID);
    for (int64_t i = 0; i < iters; i++) (void)c.Refresh(Context());
    double refresh = (Now(CLOCK_PROCESS_CPUTIME_ID) - t0) / static_cast<double>(iters);
    // The children's total only grows over the life of the process, so each round subtracts its
    // own starting value.
    double c0 = ChildrenCPU();
    for (int64_t i = 0; i < iters; i++) {
      if (std::system("ip -j -s link >/dev/null") != 0) return 1;
    }
    double ip = (ChildrenCPU() - c0) / static_cast<double>(iters);
    // Both sides are means per call from the same round: 0.002 s against 0.004 s gives 0.5, and
    // below 1 Refresh is the cheaper.
    ratios.push_back(refresh / ip);
    refresh_total += refresh, ip_total += ip;
  }
  std::printf("interfaces %zu: Refresh %.3f ms CPU, ip -j -s link %.3f ms CPU\n", interfaces,
              refresh_total / static_cast<double>(rounds) * 1e3, ip_total / static_cast<double>(rounds) * 1e3);
  Report("Refresh / ip CPU", ratios);
  return 0;
}

int RefreshOnce(int argc, char** argv) {
  int64_t iters = Flag(argc, argv, "iters", 10);
  metrics::Collector c(Duration::Seconds(5));
  double t0 = Now(CLOCK_PROCESS_CPUTIME_ID);
  size_t n = 0;
  // Unlike in Refresh, the first call is part of the mean here.
  for (int64_t i = 0; i < iters; i++) n = c.Refresh(Context()).snapshot.Network.size();
  std::printf("interfaces %zu: Refresh %.3f ms CPU\n", n, (Now(CLOCK_PROCESS_CPUTIME_ID) - t0) / iters * 1e3);
  return 0;
}

// Returning the full byte count tells libcurl the data was consumed; a different count would abort
// the transfer.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

double Fetch(CURL* h, const std::string& url, int64_t iters, long* bytes) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  double t0 = Now(CLOCK_MONOTONIC);
  for (int64_t i = 0; i < iters; i++) {
    // Without CURLOPT_FAILONERROR an HTTP error status still returns CURLE_OK, so the status needs
    // its own check below.
    if (curl_easy_perform(h) != CURLE_OK) {
      std::fprintf(stderr, "GET %s failed\n", url.c_str());
      std::exit(1);
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      std::fprintf(stderr, "GET %s: %ld\n", url.c_str(), code);
      std::exit(1);
    }
    curl_off_t size = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &size);
    *bytes = static_cast<long>(size);
  }
  return (Now(CLOCK_MONOTONIC) - t0) / static_cast<double>(iters);
}

CURL* Client(const std::string& token) {
  CURL* h = curl_easy_init();
  // libcurl keeps a pointer to the header list rather than a copy, so the list must outlive the
  // transfers made with the handle.
  static curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 600L);
  return h;
}

int Http(int argc, char** argv) {
  std::string url = argv[2], ref = argv[3], token = argv[4];
  int64_t rounds = Flag(argc, argv, "rounds", 7), iters = Flag(argc, argv, "iters", 200);
  CURL* h = Client(token);
  long bytes = 0, ref_bytes = 0;
  std::vector<double> ratios;
  double a = 0, b = 0;
  for (int64_t r = 0; r < rounds; r++) {
    // The two fetches run in the order written, sharing one handle so that connections can be
    // reused between requests.
    double x = Fetch(h, url, iters, &bytes), y = Fetch(h, ref, iters, &ref_bytes);
    ratios.push_back(x / y);
    a += x, b += y;
  }
  std::printf("%s %.3f ms (%ld bytes), %s %.3f ms (%ld bytes)\n", url.c_str(), a / rounds * 1e3, bytes, ref.c_str(),
              b / rounds * 1e3, ref_bytes);
  Report("time / reference", ratios);
  return 0;
}

int HttpCmd(int argc, char** argv) {
  std::string url = argv[2], token = argv[3], cmd = argv[4];
  int64_t rounds = Flag(argc, argv, "rounds", 5), iters = Flag(argc, argv, "iters", 1);
  CURL* h = Client(token);
  long bytes = 0;
  std::vector<double> ratios;
  double a = 0, b = 0;
  for (int64_t r = 0; r < rounds; r++) {
    double x = Fetch(h, url, iters, &bytes);
    double t0 = Now(CLOCK_MONOTONIC);
    for (int64_t i = 0; i < iters; i++) {
      // Wall time here includes starting the shell, and a nonzero status ends the run before any
      // figures are printed.
      if (std::system(cmd.c_str()) != 0) return 1;
    }
    double y = (Now(CLOCK_MONOTONIC) - t0) / static_cast<double>(iters);
    ratios.push_back(x / y);
    a += x, b += y;
  }
  std::printf("%s %.1f ms (%ld bytes), command %.1f ms\n", url.c_str(), a / rounds * 1e3, bytes, b / rounds * 1e3);
  Report("time / command", ratios);
  return 0;
}

}  // namespace
}  // namespace velnor::bench

int main(int argc, char** argv) {
  using namespace velnor::bench;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "refresh") return Refresh(argc, argv);
  if (mode == "refresh-once") return RefreshOnce(argc, argv);
  // The argument count guards the reads of argv[2] to argv[4]; with too few, control falls through
  // to the usage message and status 2.
  if (mode == "http" && argc >= 5) return Http(argc, argv);
  if (mode == "http-cmd" && argc >= 5) return HttpCmd(argc, argv);
  std::fprintf(stderr, "usage: see the head of telemetry_bench.cc\n");
  return 2;
}
