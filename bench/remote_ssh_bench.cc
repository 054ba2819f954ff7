// Remote SSH gateway figures:
//   fanout    one session's 8 KiB output chunks delivered to 8 subscribers
//             (each chunk encoded once, its frame shared), against a bare
//             JSON encode of the same chunks on one thread, in interleaved
//             rounds; the ratio is encode time over delivery time, goal
//             >= 0.5
//   unwatched an unwatched session fed 4096 chunks: how many it kept and
//             its status (run under heaptrack for the heap's peak)
//   provider  the heartbeat's remote SSH settings for each of 1,000 nodes
//             with 1,000 users in 100 teams on the side store's SQLite
//             file: microseconds per call, with the users and teams read
//             on every call and then kept per node while the store's
//             change count stays (the policy row is read every call)
//
//   remote_ssh_bench [fanout|unwatched|provider|all] [rounds]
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

#include "base/json_writer.h"
#include "remotessh/gateway.h"
#include "remotessh/gateway_key.h"
#include "remotessh/policy.h"
#include "remotessh/testing.h"
#include "store/hybrid_store.h"
#include "store/parts/config_part.h"
#include "store/parts/users_store.h"

using namespace velnor;
using namespace velnor::remotessh;

namespace {

constexpr int kSubscribers = 8;
constexpr size_t kChunk = 8192;
constexpr int kChunks = 4096;
constexpr int kBatch = 256;  // chunks in flight before the producer waits for every subscriber

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void PrintRatios(const char* name, std::vector<double> r, const char* goal) {
  std::sort(r.begin(), r.end());
  std::printf("%-34s min %.3f  median %.3f  max %.3f  (%s)\n", name, r.front(), r[r.size() / 2], r.back(), goal);
}

// Terminal output: text lines with colour escapes and a few non-ASCII
// characters, as a build log or `ls --color` gives.
std::string Chunk(int i) {
  std::string out;
  while (out.size() < kChunk) {
    out += fmt::format("\x1b[01;34mdir-{}\x1b[0m  file-{}.txt  r\xc3\xa9sum\xc3\xa9 \"q\"\t{}\r\n", i, out.size(), i * 7);
  }
  out.resize(kChunk);
  // Cut on a character boundary: the gateway's input is whole UTF-8.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

class NullShell : public remoteSSHShell {
 public:
  Status WriteInput(std::string_view) override { return Ok(); }
  void WindowChange(int64_t, int64_t) override {}
  void CloseInput() override {}
  void CloseSession() override {}
  void CloseClient() override {}
};

class NullConn : public MeshConn {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  Status Write(std::string_view) override { return Ok(); }
  Status Close() override { return Ok(); }
  void SetDeadline(Time) override {}
};

struct Session {
  std::shared_ptr<MemoryStore> store;
  std::shared_ptr<RemoteSSHGateway> gw;
  std::string id;
};

// A gateway with one active session to a ready node over a connection
// that carries nothing.
Session OpenSession() {
  Session s;
  s.store = std::make_shared<MemoryStore>();
  s.store->users = {TestUser("user-1")};
  s.store->teams = {TestTeam("team", {"user-1"}, {"node-1"})};
  s.gw = RemoteSSHGateway::newRemoteSSHGateway(s.store, nullptr, {});
  if (!s.gw) {
    std::fprintf(stderr, "no gateway\n");
    std::exit(1);
  }
  s.gw->setMeshDialer([](const Context&, const types::Node&, std::string_view, std::string_view)
                          -> Result<std::unique_ptr<MeshConn>> { return std::unique_ptr<MeshConn>(new NullConn); });
  s.gw->setConnector([](RemoteSSHGateway& g, const std::string& id, std::unique_ptr<MeshConn>, const std::string&,
                        const sshca::PublicKey&, int64_t, int64_t, std::string_view transport) -> Status {
    VELNOR_RETURN_IF_ERROR(g.installConnection(id, std::make_shared<NullShell>()));
    g.recordConnected(id, transport);
    return Ok();
  });
  types::Node n;
  n.id = "node-1";
  n.kind = "peer";
  n.mesh_ip = "100.64.0.2";
  types::NodeStats stats;
  types::AgentCapabilities caps;
  caps.supports_remote_ssh = caps.remote_ssh_enabled = true;
  caps.remote_ssh_port = 22022;
  caps.remote_ssh_host_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  caps.remote_ssh_gateway_key_fingerprints =
      std::vector<std::string>{remoteSSHGatewayKeyFingerprint(s.gw->publicKeyLine())};
  stats.capabilities = caps;
  n.stats = stats;
  s.store->nodes = {n};
  auto created = s.gw->CreateSession(Context::Background(), n, "root", "user-1", 24, 80, "auto");
  if (!created) {
    std::fprintf(stderr, "create session: %s\n", created.error().message().c_str());
    std::exit(1);
  }
  s.id = created->id;
  return s;
}

// Seconds to deliver every chunk to every subscriber.
double DeliverOnce(const std::vector<std::string>& chunks) {
  Session s = OpenSession();
  std::vector<RemoteSSHSubscription> subs;
  for (int i = 0; i < kSubscribers; ++i) {
    auto sub = s.gw->Subscribe(s.id);
    if (!sub) {
      std::fprintf(stderr, "subscribe: %s\n", sub.error().message().c_str());
      std::exit(1);
    }
    // The replayed status comes first; it is not output.
    while (sub->events->TryPop()) {
    }
    subs.push_back(std::move(*sub));
  }
  std::vector<std::atomic<int64_t>> got(kSubscribers);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kSubscribers; ++i) {
    readers.emplace_back([&, i] {
      size_t bytes = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (auto e = subs[i].events->TryPop()) {
          bytes += e->frame()->size();
          got[i].fetch_add(1, std::memory_order_release);
        } else {
          std::this_thread::yield();
        }
      }
      if (bytes == 1) std::printf("-");  // keeps the reads
    });
  }
  double t0 = Now();
  for (int sent = 0; sent < static_cast<int>(chunks.size());) {
    int upto = std::min<int>(sent + kBatch, static_cast<int>(chunks.size()));
    for (; sent < upto; ++sent) s.gw->publishOutput(s.id, chunks[sent]);
    for (int i = 0; i < kSubscribers; ++i) {
      while (got[i].load(std::memory_order_acquire) < sent) std::this_thread::yield();
    }
  }
  double t = Now() - t0;
  stop = true;
  for (auto& r : readers) r.join();
  auto st = s.gw->GetSession(s.id);
  if (!st || st->status != types::kRemoteSSHStatusActive) {
    std::fprintf(stderr, "session ended during the run: %s\n", st ? st->error.c_str() : "gone");
    std::exit(1);
  }
  for (auto& sub : subs) sub.cancel();
  return t;
}

// Seconds to encode every chunk once as the event's JSON payload.
double EncodeOnce(const std::vector<std::string>& chunks) {
  size_t total = 0;
  double t0 = Now();
  for (const auto& c : chunks) {
    std::string payload;
    json::Writer w(&payload);
    w.BeginObject();
    w.Key("data");
    w.String(c);
    w.EndObject();
    total += payload.size();
  }
  double t = Now() - t0;
  if (total == 1) std::printf("-");
  return t;
}

void BenchFanout(int rounds) {
  std::vector<std::string> chunks;
  for (int i = 0; i < kChunks; ++i) chunks.push_back(Chunk(i));
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double enc = EncodeOnce(chunks);
    double del = DeliverOnce(chunks);
    ratios.push_back(enc / del);
    std::printf("round %d: encode %.1f MiB/s, delivered to %d subscribers %.1f MiB/s (of output), ratio %.3f\n", r + 1,
                kChunks * kChunk / enc / 1048576, kSubscribers, kChunks * kChunk / del / 1048576, enc / del);
  }
  PrintRatios("fanout: encode time / delivery", ratios, "goal >= 0.5");
}

void BenchUnwatched() {
  Session s = OpenSession();
  std::string chunk = Chunk(1);
  for (int i = 0; i < kChunks; ++i) s.gw->publishOutput(s.id, chunk);
  auto st = s.gw->GetSession(s.id);
  auto sub = s.gw->Subscribe(s.id);
  size_t kept = 0;
  if (sub) {
    while (auto e = sub->events->TryPop()) {
      if (e->Event() == "output") kept++;
    }
    sub->cancel();
  }
  std::printf("unwatched: %d chunks of %zu bytes published; session %s (%s); %zu output events kept (cap %zu)\n",
              kChunks, chunk.size(), st ? st->status.c_str() : "gone", st ? st->error.c_str() : "",
              kept, remoteSSHMaxReplayEvents);
}

// The side store's users, teams and policy for the heartbeat's settings;
// the rest of the interface is not reached by AgentConfigForNode.
class SideStore : public Store {
 public:
  explicit SideStore(std::shared_ptr<store::HybridStore> s) : s_(std::move(s)) {}
  Result<std::optional<std::string>> GetConfig(std::string_view key) override {
    return store::ReadSQLiteConfig(*s_, key);
  }
  Status SetConfig(std::string_view key, std::string_view value) override {
    return store::SetSQLiteConfig(*s_, key, value);
  }
  std::optional<types::User> GetUser(std::string_view id) override { return store::UserStore(*s_).GetUser(id); }
  std::vector<types::User> ListUsers() override { return store::UserStore(*s_).ListUsers(); }
  std::vector<types::Role> ListRoles() override { return store::UserStore(*s_).ListRoles(); }
  std::vector<types::Team> ListTeams() override { return store::UserStore(*s_).ListTeams(); }
  Result<std::optional<types::User>> ReadUser(std::string_view id) override {
    return store::UserStore(*s_).ReadUser(id);
  }
  Result<std::vector<types::Team>> ReadTeams() override { return store::UserStore(*s_).ReadTeams(); }
  Result<std::vector<types::User>> ReadUsers() override { return store::UserStore(*s_).ReadUsers(); }
  // As the coordinator's store gives it; without it nothing is cached.
  std::optional<uint64_t> ChangeCount() override {
    if (!cached) return std::nullopt;
    return s_->ChangeCount(store::HybridStore::kAllChanges &
                           ~(store::HybridStore::kEventLog | store::HybridStore::kTokenUse |
                             store::HybridStore::kNodeRecord));
  }
  bool cached = false;
  Result<std::vector<types::Node>> ListNodes() override { return std::vector<types::Node>{}; }
  Result<std::optional<types::Node>> GetNode(std::string_view) override { return std::optional<types::Node>(); }
  Result<std::map<std::string, types::RemoteSSHHostKeyPin>> LoadHostKeyPins() override {
    return std::map<std::string, types::RemoteSSHHostKeyPin>{};
  }
  Result<HostKeyCheckResult> CheckHostKeyPin(std::string_view, std::string_view, std::string_view, Time) override {
    return Fail("not in this benchmark");
  }
  Result<types::RemoteSSHHostKeyPin> ApproveHostKeyPin(std::string_view, std::string_view, std::string_view,
                                                       std::string_view, Time) override {
    return Fail("not in this benchmark");
  }
  Status DeleteHostKeyPin(std::string_view) override { return Ok(); }
  std::string KeyEncryptionKey() override { return ""; }
  std::string APIToken() override { return "bench-token"; }

 private:
  std::shared_ptr<store::HybridStore> s_;
};

void BenchProvider(int rounds) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("velnor-rssh-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  store::HybridStoreConfig c;
  c.sqlite_path = (dir / "store.db").string();
  c.api_token = "bench-token";
  if (const char* url = std::getenv("VELNOR_TEST_PG_URL")) c.pg_url = url;
  auto hs = store::NewHybridStore(c);
  if (!hs) {
    std::fprintf(stderr, "store: %s\n", hs.error().message().c_str());
    std::exit(1);
  }
  store::UserStore users(**hs);
  std::vector<std::string> user_ids;
  for (int i = 0; i < 1000; ++i) {
    types::User u;
    u.email = fmt::format("op{}@example.com", i);
    u.name = fmt::format("Op {}", i);
    auto made = users.CreateUser(u);
    if (!made) {
      std::fprintf(stderr, "user: %s\n", made.error().message().c_str());
      std::exit(1);
    }
    user_ids.push_back(made->id);
  }
  for (int t = 0; t < 100; ++t) {
    types::Team team;
    team.name = fmt::format("team-{}", t);
    std::vector<std::string> members(user_ids.begin() + t * 10, user_ids.begin() + t * 10 + 10);
    std::vector<std::string> peers;
    for (int n = t * 10; n < t * 10 + 10; ++n) peers.push_back(fmt::format("node-{}", n));
    team.member_ids = members;
    team.peer_ids = peers;
    if (auto made = users.CreateTeam(team); !made) {
      std::fprintf(stderr, "team: %s\n", made.error().message().c_str());
      std::exit(1);
    }
  }
  auto side = std::make_shared<SideStore>(*hs);
  auto policy = defaultRemoteSSHPolicy();
  if (auto st = saveRemoteSSHPolicyConfig(side.get(), policy); !st) {
    std::fprintf(stderr, "policy: %s\n", st.error().message().c_str());
    std::exit(1);
  }
  auto gw = RemoteSSHGateway::newRemoteSSHGateway(side, nullptr, {});
  std::vector<double> per_call;
  // The first rounds read the users and teams on every call; the rest
  // keep them per node (the first of those rounds fills the cache).
  for (int r = 0; r < 2 * rounds; ++r) {
    if (r == rounds) {
      std::sort(per_call.begin(), per_call.end());
      std::printf("provider, read every call: us     min %.1f  median %.1f  max %.1f\n", per_call.front(),
                  per_call[per_call.size() / 2], per_call.back());
      per_call.clear();
      side->cached = true;
    }
    double t0 = Now();
    size_t names = 0;
    for (int n = 0; n < 1000; ++n) {
      if (auto cfg = gw->AgentConfigForNode(fmt::format("node-{}", n))) names += cfg->allowed_users.size();
    }
    double us = (Now() - t0) / 1000 * 1e6;
    per_call.push_back(us);
    std::printf("round %d: %.1f us per heartbeat's settings (%zu user names in all)\n", r + 1, us, names);
  }
  std::sort(per_call.begin(), per_call.end());
  std::printf("provider, kept per node: us       min %.1f  median %.1f  max %.1f  (%s)\n", per_call.front(),
              per_call[per_call.size() / 2], per_call.back(), c.pg_url.empty() ? "side store only" : "PostgreSQL");
  (*hs)->Close().IgnoreError("benchmark end");
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "all";
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (rounds < 1) rounds = 1;
  if (what == "fanout" || what == "all") BenchFanout(rounds);
  if (what == "unwatched" || what == "all") BenchUnwatched();
  if (what == "provider" || what == "all") BenchProvider(rounds);
  return 0;
}
