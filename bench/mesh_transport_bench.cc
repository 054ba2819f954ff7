// Mesh transport figures, each as a ratio in interleaved rounds:
//   stream  p50 of a service stream on a cached connection against p50 of
//           a fresh direct dial (QUIC, TLS, hybrid handshake, header);
//           goal <= 0.1
//   dials   "/healthz" p99 of an HTTP server in the dialling process while
//           256 dials to 256 stand-in nodes run at once, against its p99
//           idle; goal <= 1.5
//   reaper  one reaper tick over 1000 cached connections against one over
//           50, with none idle and with all idle (closed); linear growth
//           is 20; goal <= 25
// The stand-in nodes run in a child process (this binary with "nodes").
//
//   mesh_transport_bench [stream|dials|reaper|all] [rounds]
#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/health.h"
#include "core/http_server.h"
#include "mesh/hybrid.h"
#include "mesh/hybrid_quic.h"
#include "mesh/standin_peers.h"
#include "mesh/testing_pki.h"
#include "mesh/transport.h"

using namespace velnor;
using namespace velnor::mesh;

namespace {

constexpr int kNodes = 256;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Picks the element at rank p times the count, from a sorted copy: for 2000 values and p 0.99 that
// is index 1980. The clamp keeps p = 1 inside the vector, and an empty input gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

void PrintRatios(const char* name, std::vector<double> r, const char* goal) {
  std::sort(r.begin(), r.end());
  std::printf("%-34s min %.3f  median %.3f  max %.3f  (%s)\n", name, r.front(), r[r.size() / 2], r.back(), goal);
}

std::string HostOf(int i) { return fmt::format("100.64.{}.{}", 1 + i / 250, 1 + i % 250); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- The child: kNodes stand-in nodes, one certificate each. ---------------------

int ServeNodes(const std::string& dir) {
  std::string ca = Slurp(dir + "/ca.pem");
  std::vector<std::unique_ptr<standin::Node>> nodes;
  // Addresses are printed in index order, and StartNodes relies on it: line i must belong to the
  // node holding certificate i.
  for (int i = 0; i < kNodes; ++i) {
    standin::NodeOptions o;
    o.tls = {Slurp(dir + "/node" + std::to_string(i) + ".pem"), Slurp(dir + "/node" + std::to_string(i) + ".key"),
             ca, {"VELNOR"}};
    auto n = standin::Node::Start(o);
    // Returning here ends the child with fewer than kNodes lines printed, which the parent detects
    // by counting them.
    if (!n) {
      std::fprintf(stderr, "node %d: %s\n", i, n.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", (*n)->Addr().c_str());
    // The vector owns the nodes and keeps them alive while the process sleeps in pause() below.
    nodes.push_back(std::move(*n));
  }
  // Pushes out what is left in the pipe's buffer before sleeping; otherwise the last addresses
  // would not reach the parent.
  std::fflush(stdout);
  pause();
  return 0;
}

struct Nodes {
  pid_t pid = -1;
  std::vector<std::string> addrs;
  ~Nodes() {
    // Guards the default of -1, which kill would take as every process it may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

struct Pki {
  testing::TestCA ca;
  // Initialised from ca, so it has to be declared after it.
  testing::CertPair self = ca.Issue("node-0", "100.64.0.1");
};

Enrollment Self(const Pki& pki) {
  Enrollment e;
  e.id = "node-0";
  e.mesh_ip = "100.64.0.1";
  e.mesh_ca_cert = pki.ca.cert_pem();
  e.mesh_cert = pki.self.cert_pem;
  e.mesh_key = pki.self.key_pem;
  return e;
}

void StartNodes(const char* self, const Pki& pki, Nodes& nodes) {
  // The process id in the name keeps two benchmarks running at once from writing into each other's
  // directory.
  std::string dir = std::filesystem::temp_directory_path() / ("velnor-mesh-transport-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/ca.pem") << pki.ca.cert_pem();
  for (int i = 0; i < kNodes; ++i) {
    // Node i gets the id "node-(i+1)" and the address HostOf(i). Registry builds its entries by
    // the same rule, and the certificate and registry entry of a node must agree; "node-0" is left
    // for the dialling side.
    auto c = pki.ca.Issue("node-" + std::to_string(i + 1), HostOf(i));
    std::ofstream(dir + "/node" + std::to_string(i) + ".pem") << c.cert_pem;
    std::ofstream(dir + "/node" + std::to_string(i) + ".key") << c.key_pem;
  }
  int out[2];
  if (::pipe(out) != 0) std::abort();
  // The death signal the child sets survives exec. It covers exits that skip ~Nodes, such as
  // std::exit below and std::_Exit in DialSeconds.
  nodes.pid = ::fork();
  if (nodes.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
    ::dup2(out[1], 1);
    ::execl(self, self, "nodes", dir.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  char line[128];
  // Stops at kNodes lines rather than at end of file, because healthy nodes keep the pipe open and
  // a further read would block. End of file arrives early only when the child has gone.
  while (nodes.addrs.size() < kNodes && std::fgets(line, sizeof(line), f)) {
    std::string a(line);
    // Drops the trailing newline: find_last_not_of gives the last character to keep. For a bare
    // newline it gives npos, and npos + 1 is 0, so the line becomes empty.
    a.erase(a.find_last_not_of("\n") + 1);
    nodes.addrs.push_back(a);
  }
  // Removing the files is fine once the last address has arrived, since the child reads a node's
  // certificate before printing its address. Leaving early would not need them either.
  std::filesystem::remove_all(dir);
  if (nodes.addrs.size() != kNodes) {
    std::fprintf(stderr, "the nodes did not start\n");
    std::exit(1);
  }
}

std::shared_ptr<PeerRegistry> Registry(const Nodes& nodes) {
  auto r = std::make_shared<PeerRegistry>();
  std::vector<RegistryPeer> peers;
  for (int i = 0; i < kNodes; ++i) peers.push_back({"node-" + std::to_string(i + 1), HostOf(i), "", {nodes.addrs[i]}, "k"});
  r->Update(peers);
  return r;
}

// Turns the transport's own reaper off. BenchReaper calls ReapIdle by hand and has to decide
// itself when a tick happens.
TransportOptions Quiet() {
  TransportOptions o;
  o.reaper = false;
  return o;
}

// The dial's seconds; a failure ends the benchmark unless failed is given
// (then it counts there and the result is negative).
double DialSeconds(MeshTransport& t, const std::string& host, std::atomic<int>* failed = nullptr) {
  double t0 = Now();
  auto s = t.DialServiceStream(Context(), host, "velnor.remote-ssh:bench", "");
  // Taken before the result is examined, so error printing does not count as dial time.
  double d = Now() - t0;
  if (!s) {
    if (failed) {
      // The increment returns the old count, so just the first failure is printed even when many
      // threads fail together.
      if ((*failed)++ == 0) std::fprintf(stderr, "dial %s: %s\n", host.c_str(), s.error().message().c_str());
      return -1;
    }
    std::fprintf(stderr, "dial %s: %s\n", host.c_str(), s.error().message().c_str());
    // Ends the process without running destructors, because other dialling threads may still be
    // using the transport and the registry.
    std::_Exit(1);
  }
  return d;
}

// ---- stream ----------------------------------------------------------------------

void BenchStream(const char* self, int rounds) {
  Pki pki;
  Nodes nodes;
  StartNodes(self, pki, nodes);
  auto registry = Registry(nodes);
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> fresh, cached;
    for (int i = 0; i < 20; ++i) {
      // A new transport for each of the 20 dials, so none can find a cached connection. Each goes
      // to a different node as well.
      auto t = MeshTransport::New(Self(pki), registry, Quiet());
      fresh.push_back(DialSeconds(*t, HostOf(i)));
    }
    auto t = MeshTransport::New(Self(pki), registry, Quiet());
    // This dial's time is discarded: it opens the connection that the next 200 dials to the same
    // host reuse.
    DialSeconds(*t, HostOf(0));
    for (int i = 0; i < 200; ++i) cached.push_back(DialSeconds(*t, HostOf(0)));
    // The medians are index 10 of 20 and index 100 of 200. With 2 ms fresh and 0.1 ms cached the
    // ratio is 0.05, inside the goal.
    double f = Percentile(fresh, 0.5), c = Percentile(cached, 0.5);
    std::printf("round %d: fresh direct dial p50 %.3f ms | stream on the cached connection p50 %.3f ms | ratio %.4f\n",
                r + 1, f * 1e3, c * 1e3, c / f);
    ratios.push_back(c / f);
  }
  PrintRatios("cached stream / fresh dial (p50)", ratios, "goal <= 0.1");
}

// ---- dials -----------------------------------------------------------------------

size_t Discard(char*, size_t s, size_t n, void*) { return s * n; }

// Sequential "/healthz" requests on one kept-alive connection until stop
// (and at least min_requests); their latencies in seconds.
std::vector<double> Probe(const std::string& url, const std::atomic<bool>& stop, size_t min_requests) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps proxy settings in the environment from diverting the loopback requests.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // libcurl treats a callback result other than the size it handed over as a write error, so
  // Discard returns s * n.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  std::vector<double> out;
  // Both conditions have to be met to stop. With stop already true this makes exactly min_requests
  // requests; with stop set later it runs until then, and on to the minimum if it is still short.
  while (!stop.load() || out.size() < min_requests) {
    double t0 = Now();
    if (curl_easy_perform(h) != CURLE_OK) std::abort();
    out.push_back(Now() - t0);
  }
  curl_easy_cleanup(h);
  return out;
}

void BenchDials(const char* self, int rounds) {
  Pki pki;
  Nodes nodes;
  StartNodes(self, pki, nodes);
  auto registry = Registry(nodes);
  auto mux = core::http::NewMuxWithReady("coordinator", {});
  core::http::ServerOptions so;
  so.run_inline = core::http::ProbesAnswerInline({});  // as the coordinator serves its probes
  core::http::Server server([mux](core::http::ResponseWriter& w, core::http::Request& r) { mux->ServeHTTP(w, r); },
                            so);
  if (!server.Listen("127.0.0.1:0")) std::abort();
  // Serve occupies its thread until Close is called at the end, which must come before the join.
  std::thread serving([&] { server.Serve().IgnoreError("bench"); });
  std::string url = "http://" + server.Addr() + "/healthz";
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    // Already true, so the idle probe makes exactly 2000 requests and its p99 is index 1980.
    std::atomic<bool> stop{true};
    double idle = Percentile(Probe(url, stop, 2000), 0.99);

    // Declared before the transport so that they are destroyed after it: the logger points to the
    // sink and the transport's options point to the logger. Being local to the round, the sink
    // holds this round's lines and no earlier ones.
    core::MemorySink sink;
    core::Logger logger("coordinator", &sink);
    TransportOptions o = Quiet();
    o.logger = &logger;
    auto t = MeshTransport::New(Self(pki), registry, o);
    std::atomic<bool> done{false};
    std::vector<double> during;
    // Writes during from its own thread; the main thread reads it only after probe.join(), so no
    // lock is needed.
    std::thread probe([&] { during = Probe(url, done, 200); });
    double t0 = Now();
    std::atomic<int> failed{0};
    std::vector<std::thread> dials;
    // i is captured by value because the loop variable changes while the threads start. Passing
    // failed makes a failed dial count in the report instead of ending the benchmark.
    for (int i = 0; i < kNodes; ++i) dials.emplace_back([&, i] { DialSeconds(*t, HostOf(i), &failed); });
    for (auto& d : dials) d.join();
    double burst = Now() - t0;
    // The probe finishes its 200 requests if the burst was shorter than that, so some samples can
    // fall after the last dial.
    done = true;
    probe.join();
    double p99 = Percentile(during, 0.99);
    std::printf("round %d: %d concurrent dials in %.0f ms (%d failed) | /healthz p99 %.3f ms meanwhile (%zu "
                "requests), %.3f ms idle | ratio %.2f\n",
                r + 1, kNodes, burst * 1e3, failed.load(), p99 * 1e3, during.size(), idle * 1e3, p99 / idle);
    ratios.push_back(p99 / idle);
    for (const auto& line : sink.Lines()) {
      if (line.find("mesh_dial_endpoint_error") != std::string::npos) {
        std::printf("  first direct failure: %s\n", line.c_str());
        break;
      }
    }
  }
  PrintRatios("/healthz p99 dialling / idle", ratios, "goal <= 1.5");
  server.Close();
  serving.join();
}

// ---- reaper ----------------------------------------------------------------------

void BenchReaper(const char* self, int rounds) {
  Pki pki;
  Nodes nodes;
  StartNodes(self, pki, nodes);
  // One node, reached under many mesh hosts: the dial names its own host.
  auto registry = std::make_shared<PeerRegistry>();
  std::vector<RegistryPeer> peers;
  for (int i = 0; i < 1000; ++i) {
    peers.push_back({"n" + std::to_string(i), fmt::format("100.65.{}.{}", i / 250, 1 + i % 250), "", {nodes.addrs[0]},
                     "k"});
  }
  registry->Update(peers);
  // Returns a transport with connections to the first n hosts, n being at most the 1000 in peers.
  // The clock is kept by pointer and must outlive the transport.
  auto populate = [&](size_t n, const Clock* clock) {
    TransportOptions o = Quiet();
    o.clock = clock;
    o.direct_dialer = [](const Context& ctx, const quic::Endpoint& ep, std::string_view addr,
                         std::string_view) -> Result<std::shared_ptr<quic::Connection>> {
      // Dials as HostOf(0), the host that node's certificate was issued for; the made-up host
      // being asked for would not match it.
      VELNOR_ASSIGN_OR_RETURN(auto c, ep.DialAs(ctx, addr, HostOf(0)));
      VELNOR_RETURN_IF_ERROR(hybrid::Handshake(ctx, hybrid::WrapConnection(c).get(), false));
      return c;
    };
    auto t = MeshTransport::New(Self(pki), registry, o);
    std::vector<std::thread> ts;
    std::atomic<size_t> next{0};
    for (int w = 0; w < 16; ++w) {
      ts.emplace_back([&] {
        // The atomic increment hands each index to one worker. Past the end, each worker draws one
        // index of n or more and stops.
        for (size_t i; (i = next++) < n;) DialSeconds(*t, peers[i].mesh_ip);
      });
    }
    for (auto& th : ts) th.join();
    return t;
  };
  // Averages 200 ticks. This works only while no connection is idle: a tick that closed some would
  // leave the later ones less to scan.
  auto scan = [](MeshTransport& t) {
    constexpr int kTicks = 200;
    double t0 = Now();
    for (int i = 0; i < kTicks; ++i) t.ReapIdle();
    return (Now() - t0) / kTicks;
  };
  // A single tick, since it empties the cache and cannot be repeated on the same transport.
  auto closing = [](MeshTransport& t) {
    double t0 = Now();
    t.ReapIdle();
    return Now() - t0;
  };
  std::vector<double> scans, closes;
  for (int r = 0; r < rounds; ++r) {
    // Declared before the transports that point to it, so it is destroyed after them. Time stands
    // still until Advance, however long the dials and scans take.
    FakeClock clock(SystemClock().Now());
    auto small = populate(50, &clock), large = populate(1000, &clock);
    size_t ns = small->CachedConnections(), nl = large->CachedConnections();
    double s = scan(*small), l = scan(*large);
    // Must come after both scans. The jump has to exceed the idle limit, and the abort below
    // catches the case where any connection is left.
    clock.Advance(Duration::Seconds(301));
    double cs = closing(*small), cl = closing(*large);
    if (small->CachedConnections() + large->CachedConnections() != 0) std::abort();
    std::printf("round %d: tick with nothing idle over %zu connections %.2f us, over %zu %.2f us (ratio %.1f) | tick "
                "closing all %.0f us, %.0f us (ratio %.1f)\n",
                r + 1, ns, s * 1e6, nl, l * 1e6, l / s, cs * 1e6, cl * 1e6, cl / cs);
    scans.push_back(l / s);
    closes.push_back(cl / cs);
  }
  PrintRatios("reaper tick 1000 / 50, none idle", scans, "goal <= 25");
  PrintRatios("reaper tick 1000 / 50, all idle", closes, "goal <= 25");
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "all";
  if (mode == "nodes") return ServeNodes(argv[2]);
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // Done before any thread exists, as libcurl's global setup should not race with other use of it.
  // The child returns above and does without it.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (mode == "stream" || mode == "all") BenchStream(argv[0], rounds);
  if (mode == "dials" || mode == "all") BenchDials(argv[0], rounds);
  if (mode == "reaper" || mode == "all") BenchReaper(argv[0], rounds);
  return 0;
}
