// Remote SSH sessions to a real OpenSSH sshd on 127.0.0.1, in process: the
// gateway with its SSH client, its threads and event fan-out, over a
// TCP connection in place of the mesh stream (the HTTP input POST and the
// event stream's socket write are not in these figures).
//   keystroke 32 live sessions; one keystroke at a time into the next
//             session in turn, timed from BrowserInput to its echo in the
//             session's output events; beside the same keystroke over a
//             direct libssh2 connection (pty, login shell) to the same
//             sshd, in interleaved rounds; p99 ratio, goal <= 3
//   cat       `cat` of a 64 MiB text file through one session's events
//             (read as a browser would), beside OpenSSH ssh -tt over TCP
//             loopback to /dev/null, interleaved; ratio of throughputs,
//             goal >= 0.3
//   unread    256 sessions (opened 16 at a time) printing with nobody
//             reading: output events each keeps, the text they hold beside
//             the replay lists' bound, how they ended, and the process's
//             RSS before, during and after
//
//   remote_ssh_live_bench [keystroke|cat|unread|all] [rounds]   (as root)
#include <libssh2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "remotessh/gateway.h"
#include "remotessh/gateway_key.h"
#include "remotessh/policy.h"
#include "remotessh/ssh_client.h"
#include "remotessh/test_sshd.h"
#include "remotessh/test_tcp_conn.h"
#include "remotessh/testing.h"

using namespace velnor;
using namespace velnor::remotessh;

namespace {

constexpr int kLive = 32;
constexpr int kUnread = 256;
constexpr int kKeysPerRound = 320;
constexpr size_t kCatBytes = 64u << 20;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

void PrintRatios(const char* name, std::vector<double> r, const char* goal) {
  std::sort(r.begin(), r.end());
  std::printf("%-34s min %.3f  median %.3f  max %.3f  (%s)\n", name, r.front(), r[r.size() / 2], r.back(), goal);
}

double P99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

long PeakRSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The sshd, the gateway's store with nodes and operators enough for every
// session, and the gateway dialling the sshd over TCP.
struct Rig {
  std::string dir;
  std::unique_ptr<testing::SSHD> sshd;
  std::shared_ptr<MemoryStore> store;
  std::shared_ptr<RemoteSSHGateway> gw;
  std::vector<types::Node> nodes;

  Rig() {
    dir = (std::filesystem::temp_directory_path() / fmt::format("velnor-rssh-live-{}", ::getpid())).string();
    std::filesystem::create_directories(dir);
    if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/client >/dev/null").c_str()) != 0) {
      Die("ssh-keygen failed");
    }
    store = std::make_shared<MemoryStore>();
    gw = RemoteSSHGateway::newRemoteSSHGateway(store, nullptr, {});
    if (!gw) Die("no gateway");
    // The direct client's key beside the gateway's.
    // The reference ssh runs its command; the sessions get the bare shell.
    sshd = std::make_unique<testing::SSHD>(
        dir + "/sshd", gw->publicKeyLine() + "\n" + testing::ReadText(dir + "/client.pub"),
        "MaxStartups 300\nMatch all\n  ForceCommand if [ -n \"$SSH_ORIGINAL_COMMAND\" ]; then exec sh -c "
        "\"$SSH_ORIGINAL_COMMAND\"; fi; exec /bin/bash --noprofile --norc -i\n");
    gw->setConnector(NewSSHConnector());
    int port = sshd->port;
    gw->setMeshDialer([port](const Context&, const types::Node&, std::string_view, std::string_view)
                          -> Result<std::unique_ptr<MeshConn>> {
      int fd = testing::Connect(port);
      if (fd < 0) return Fail("connect refused");
      return std::unique_ptr<MeshConn>(new testing::TCPConn(fd));
    });
    auto p = defaultRemoteSSHPolicy();
    p.max_concurrent_sessions = 256;
    p.max_sessions_per_operator = 32;
    p.max_sessions_per_peer = 32;
    if (auto st = saveRemoteSSHPolicyConfig(store.get(), p); !st) Die(st.error().message());
    for (int i = 0; i < kUnread / 32; ++i) {
      types::Node n;
      n.id = fmt::format("node-{}", i);
      n.kind = "peer";
      n.mesh_ip = fmt::format("100.64.0.{}", i + 2);
      types::NodeStats stats;
      types::AgentCapabilities caps;
      caps.supports_remote_ssh = caps.remote_ssh_enabled = true;
      caps.remote_ssh_port = 22022;
      caps.remote_ssh_host_key = std::string(TrimSpace(sshd->HostKeyLine()));
      stats.capabilities = caps;
      n.stats = stats;
      nodes.push_back(n);
    }
  }
  ~Rig() {
    sshd.reset();
    std::filesystem::remove_all(dir);
  }
  // Session i: operator i % 8 on node i / 32.
  std::string Open(int i) {
    auto s = gw->CreateSession(Context::Background(), nodes[i / 32], "root", fmt::format("op-{}", i % 8), 24, 80,
                               "auto");
    if (!s) Die("create session: " + s.error().message());
    return s->id;
  }
};

// Waits for the next event of a subscription (nullptr once it has ended).
std::shared_ptr<const remoteSSHBrowserEvent> Next(remoteSSHEventQueue& q) {
  for (;;) {
    if (auto e = q.TryPop()) return e;
    if (q.Closed()) return nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    auto reg = q.OnReady([&] {
      std::lock_guard l(mu);
      ready = true;
      cv.notify_one();
    });
    std::unique_lock l(mu);
    cv.wait(l, [&] { return ready; });
  }
}

std::string OutputData(const remoteSSHBrowserEvent& e) {
  if (e.Event() != "output") return "";
  auto v = json::Parse(e.Data());
  return v && v->is_object() ? std::string(v->as_object().at("data").as_string()) : "";
}

// Reads output until want has been seen (or the stream is quiet for
// quiet_s seconds when want is empty).
void Drain(remoteSSHEventQueue& q, std::string_view want, double quiet_s = 0.5) {
  std::string seen;
  double last = Now();
  for (;;) {
    if (auto e = q.TryPop()) {
      seen += OutputData(*e);
      last = Now();
      if (!want.empty() && seen.find(want) != std::string::npos) return;
      continue;
    }
    if (want.empty() && Now() - last > quiet_s) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A direct libssh2 client with a pty and a login shell, blocking.
struct Direct {
  int fd = -1;
  LIBSSH2_SESSION* session = nullptr;
  LIBSSH2_CHANNEL* channel = nullptr;

  Direct(int port, const std::string& key) {
    fd = testing::Connect(port);
    session = libssh2_session_init();
    if (fd < 0 || session == nullptr || libssh2_session_handshake(session, fd) != 0) Die("direct: handshake");
    if (libssh2_userauth_publickey_fromfile(session, "root", (key + ".pub").c_str(), key.c_str(), nullptr) != 0) {
      Die("direct: publickey refused");
    }
    channel = libssh2_channel_open_session(session);
    if (channel == nullptr || libssh2_channel_request_pty_ex(channel, "xterm-256color", 14, nullptr, 0, 80, 24, 0, 0) != 0 ||
        libssh2_channel_shell(channel) != 0) {
      Die("direct: shell");
    }
    // The prompt and motd.
    libssh2_session_set_timeout(session, 500);
    char buf[4096];
    while (libssh2_channel_read(channel, buf, sizeof buf) > 0) {
    }
    libssh2_session_set_timeout(session, 0);
  }
  ~Direct() {
    libssh2_channel_free(channel);
    libssh2_session_disconnect(session, "done");
    libssh2_session_free(session);
    ::close(fd);
  }
  double Keystroke() {
    double t0 = Now();
    if (libssh2_channel_write(channel, "x", 1) != 1) Die("direct: write");
    char buf[256];
    for (;;) {
      ssize_t n = libssh2_channel_read(channel, buf, sizeof buf);
      if (n <= 0) Die("direct: read");
      if (std::string_view(buf, n).find('x') != std::string_view::npos) return Now() - t0;
    }
  }
};

void BenchKeystroke(int rounds) {
  Rig rig;
  std::vector<std::string> ids;
  std::vector<RemoteSSHSubscription> subs;
  for (int i = 0; i < kLive; ++i) {
    ids.push_back(rig.Open(i));
    auto sub = rig.gw->Subscribe(ids.back());
    if (!sub) Die("subscribe: " + sub.error().message());
    subs.push_back(std::move(*sub));
  }
  for (auto& s : subs) Drain(*s.events, "");
  Direct direct(rig.sshd->port, rig.dir + "/client");
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> gw_ms, direct_ms;
    auto gateway_round = [&] {
      for (int k = 0; k < kKeysPerRound; ++k) {
        int i = k % kLive;
        types::RemoteSSHInputRequest in;
        in.data = "x";
        double t0 = Now();
        if (auto st = rig.gw->BrowserInput(ids[i], in); !st) Die("input: " + st.error().message());
        for (;;) {
          auto e = Next(*subs[i].events);
          if (!e) Die("session ended: " + rig.gw->GetSession(ids[i])->error);
          if (OutputData(*e).find('x') != std::string::npos) break;
        }
        gw_ms.push_back((Now() - t0) * 1e3);
      }
    };
    auto direct_round = [&] {
      for (int k = 0; k < kKeysPerRound; ++k) direct_ms.push_back(direct.Keystroke() * 1e3);
    };
    if (r % 2 == 0) {
      gateway_round();
      direct_round();
    } else {
      direct_round();
      gateway_round();
    }
    double g = P99(gw_ms), d = P99(direct_ms);
    ratios.push_back(g / d);
    std::printf("round %d: gateway p99 %.3f ms (%d live sessions), direct libssh2 p99 %.3f ms, ratio %.2f\n", r + 1, g,
                kLive, d, g / d);
  }
  PrintRatios("keystroke: gateway p99 / direct", ratios, "goal <= 3");
  for (auto& s : subs) s.cancel();
  for (auto& id : ids) rig.gw->CloseSession(id, "bench", "done").IgnoreError("benchmark end");
}

void BenchCat(int rounds) {
  Rig rig;
  std::string file = rig.dir + "/big.txt";
  {
    std::ofstream out(file);
    std::string line;
    for (int i = 0; line.size() < 79; ++i) line += static_cast<char>('a' + i % 26);
    line += '\n';
    for (size_t n = 0; n < kCatBytes; n += line.size()) out << line;
  }
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    auto gateway = [&] {
      std::string id = rig.Open(0);
      auto sub = rig.gw->Subscribe(id);
      if (!sub) Die("subscribe: " + sub.error().message());
      Drain(*sub->events, "");
      types::RemoteSSHInputRequest in;
      in.data = "stty -echo; cat " + file + "; exit\n";
      size_t bytes = 0;
      double t0 = Now();
      if (auto st = rig.gw->BrowserInput(id, in); !st) Die("input: " + st.error().message());
      for (;;) {
        auto e = Next(*sub->events);
        if (!e) break;
        if (e->Event() == "output") {
          bytes += OutputData(*e).size();
        } else if (e->Event() == "status" && e->Data().find("\"status\":\"active\"") == std::string::npos) {
          break;
        }
      }
      double t = Now() - t0;
      auto st = rig.gw->GetSession(id);
      if (bytes < kCatBytes) Die(fmt::format("only {} bytes arrived ({})", bytes, st ? st->error : "gone"));
      sub->cancel();
      return bytes / t;
    };
    auto openssh = [&] {
      std::string cmd = fmt::format(
          "ssh -tt -q -i {}/client -p {} -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
          "-o BatchMode=yes root@127.0.0.1 cat {} </dev/null >/dev/null",
          rig.dir, rig.sshd->port, file);
      double t0 = Now();
      if (std::system(cmd.c_str()) != 0) Die("ssh failed");
      return kCatBytes / (Now() - t0);
    };
    double g = 0, o = 0;
    if (r % 2 == 0) {
      g = gateway();
      o = openssh();
    } else {
      o = openssh();
      g = gateway();
    }
    ratios.push_back(g / o);
    std::printf("round %d: through the session's events %.1f MiB/s, OpenSSH ssh %.1f MiB/s, ratio %.2f\n", r + 1,
                g / 1048576, o / 1048576, g / o);
  }
  PrintRatios("cat 64 MiB: events / ssh", ratios, "goal >= 0.3");
}

// Resident set of this process now, in KiB.
long RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void BenchUnread() {
  Rig rig;
  long before = RSSKiB();
  // Handshakes in parallel, a few at a time: one after another they took
  // minutes on a loaded machine. The test sshd allows 300 unauthenticated
  // connections at once (MaxStartups); each session is a connection of its
  // own with one channel, so MaxSessions (channels per connection) is not
  // reached.
  constexpr int kOpeners = 16;
  std::vector<std::string> ids(kUnread);
  std::atomic<int> next{0};
  double t_open = Now();
  {
    std::vector<std::thread> openers;
    for (int w = 0; w < kOpeners; ++w) {
      openers.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < kUnread;) ids[i] = rig.Open(i);
      });
    }
    for (auto& t : openers) t.join();
  }
  double open_s = Now() - t_open;
  long opened_rss = RSSKiB();
  types::RemoteSSHInputRequest in;
  in.data = "yes 0123456789012345678901234567890123456789012345678901234567890123456789\n";
  for (const auto& id : ids) {
    if (auto st = rig.gw->BrowserInput(id, in); !st) Die("input: " + st.error().message());
  }
  // Each session fills its replay list and then fails.
  double t0 = Now();
  size_t ended = 0;
  while (Now() - t0 < 120) {
    ended = 0;
    for (const auto& id : ids) {
      auto s = rig.gw->GetSession(id);
      if (s && s->status == types::kRemoteSSHStatusFailed) ended++;
    }
    if (ended == ids.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double flood_s = Now() - t0;
  long after = RSSKiB();
  size_t kept_max = 0, kept_total = 0, bytes_total = 0, largest = 0;
  std::string error;
  for (const auto& id : ids) {
    auto sub = rig.gw->Subscribe(id);
    if (!sub) continue;
    size_t kept = 0;
    while (auto e = sub->events->TryPop()) {
      if (e->Event() != "output") continue;
      kept++;
      bytes_total += e->Data().size();
      largest = std::max(largest, e->Data().size());
    }
    kept_max = std::max(kept_max, kept);
    kept_total += kept;
    if (error.empty()) error = sub->session.error;
    sub->cancel();
  }
  // What the replay lists may hold at most, given the largest output event
  // seen: every session's list full of such events.
  double bound_mib = static_cast<double>(kUnread) * remoteSSHMaxReplayEvents * largest / 1048576.0;
  std::printf("unread: %d sessions opened in %.1f s (%d at a time), %zu failed within %.1f s of the flood (%s)\n",
              kUnread, open_s, kOpeners, ended, flood_s, error.c_str());
  std::printf("  output events kept: at most %zu per session (cap %zu), %zu in all, %.1f MiB of event text "
              "(largest event %zu bytes; the lists' bound at that size %.1f MiB)\n",
              kept_max, remoteSSHMaxReplayEvents, kept_total, bytes_total / 1048576.0, largest, bound_mib);
  std::printf("  RSS %ld MiB before the sessions, %ld MiB with them open, %ld MiB after the flood, peak %ld MiB; "
              "growth over the open sessions %.1f MiB against the bound %.1f MiB\n",
              before / 1024, opened_rss / 1024, after / 1024, PeakRSSKiB() / 1024, (after - opened_rss) / 1024.0,
              bound_mib);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/sshd")) Die("needs root and /usr/sbin/sshd");
  std::string what = argc > 1 ? argv[1] : "all";
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (rounds < 1) rounds = 1;
  libssh2_init(0);
  if (what == "keystroke" || what == "all") BenchKeystroke(rounds);
  if (what == "cat" || what == "all") BenchCat(rounds);
  if (what == "unread" || what == "all") BenchUnread();
  return 0;
}
