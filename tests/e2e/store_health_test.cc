// The store-health, integrity and trust-health endpoints of the built
// binary with PostgreSQL absent, up, and gone away while the coordinator
// runs. PostgreSQL is reached through a loopback relay that the test can
// cut, so "down" is a refused connection and an ended one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "store/pg_pool.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr const char* kAdmin = "static-admin-0123456789";
constexpr const char* kRead = "static-read-0123456789";

// Forwards loopback TCP connections to target_port until Cut, which closes
// the listener and ends every open connection. Freeze makes the database
// hang instead: nothing is forwarded, and new connections are held open
// unanswered.
class TCPRelay {
 public:
  explicit TCPRelay(int target_port) : target_port_(target_port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 64) != 0) {
      ADD_FAILURE() << "relay listen failed";
      return;
    }
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TCPRelay() {
    Cut();
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pumps_) t.join();
    for (int fd : open_) close(fd);
  }
  int port() const { return port_; }

  void Freeze() { frozen_ = true; }

  void Cut() {
    if (cut_.exchange(true)) return;
    shutdown(listen_fd_, SHUT_RDWR);
    std::lock_guard lock(mu_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }

 private:
  void Accept() {
    for (;;) {
      int c = accept(listen_fd_, nullptr, nullptr);
      if (c < 0 || cut_) {
        if (c >= 0) close(c);
        break;
      }
      if (frozen_) {
        std::lock_guard lock(mu_);
        open_.push_back(c);
        continue;
      }
      int u = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_port_));
      if (connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(c);
        close(u);
        continue;
      }
      std::lock_guard lock(mu_);
      if (cut_) {
        close(c);
        close(u);
        break;
      }
      open_.push_back(c);
      open_.push_back(u);
      pumps_.emplace_back([this, c, u] { Pump(c, u); });
    }
    close(listen_fd_);
  }
  void Pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    for (bool done = false; !done && !cut_;) {
      if (frozen_) {
        usleep(10000);
        continue;
      }
      if (poll(fds, 2, 50) < 0) break;
      for (int i = 0; i < 2 && !done; i++) {
        if (fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
      }
    }
    shutdown(a, SHUT_RDWR);
    shutdown(b, SHUT_RDWR);
  }

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> cut_{false}, frozen_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> pumps_;
};

// url with the port after "@host:" replaced.
std::string WithPort(const std::string& url, int port) {
  size_t at = url.find('@');
  size_t colon = url.find(':', at == std::string::npos ? url.find("://") + 3 : at);
  size_t end = url.find_first_of("/?", colon);
  return url.substr(0, colon + 1) + std::to_string(port) + url.substr(end);
}
int PortOf(const std::string& url) {
  size_t at = url.find('@');
  size_t colon = url.find(':', at == std::string::npos ? url.find("://") + 3 : at);
  return std::stoi(url.substr(colon + 1));
}

json::Value Parse(const std::string& body) {
  auto v = json::Parse(body);
  EXPECT_TRUE(v && v->is_object()) << body;
  return v && v->is_object() ? *v : json::Value(boost::json::object());
}
std::string Text(const json::Value& v, std::string_view path0, std::string_view path1 = "") {
  const auto* f = v.as_object().if_contains(path0);
  if (f && !path1.empty()) f = f->is_object() ? f->as_object().if_contains(path1) : nullptr;
  if (f == nullptr) return "<absent>";
  if (f->is_string()) return std::string(f->as_string());
  auto text = json::Encode(*f);
  return text ? *text : "<unencodable>";
}

class Coordinator {
 public:
  explicit Coordinator(std::string db_url) : db_url_(std::move(db_url)) {
    EXPECT_FALSE(dir_.path().empty());
  }
  ~Coordinator() {
    if (proc_) {
      proc_->Signal(SIGTERM);
      proc_->Wait();
    }
  }
  bool Start() {
    std::vector<std::string> args = {"--store", dir_.File("store.db"), "--api-token", kAdmin, "--api-tokens",
                                     std::string("read:") + kRead};
    if (!db_url_.empty()) args.insert(args.end(), {"--db-url", db_url_});
    auto s = Serve({.args = args, .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return false;
    }
    proc_ = std::move(s->proc);
    addr_ = s->addr;
    return true;
  }
  std::string URL(std::string_view path) const { return "http://" + addr_ + std::string(path); }
  HttpResponse Get(std::string_view path, const char* token = kRead, std::string method = "GET") {
    HttpRequest req{.method = std::move(method), .url = URL(path)};
    if (token != nullptr) req.headers.push_back({"Authorization", std::string("Bearer ") + token});
    auto r = Fetch(req);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  }
  Process& proc() { return *proc_; }

 private:
  std::string db_url_;
  TempDir dir_{"velnor-health"};
  std::string addr_;
  std::unique_ptr<Process> proc_;
};

// The answers every mode shares: the guards, the method rule, content type.
void ExpectGuardsAndMethods(Coordinator& c) {
  for (const char* path : {"/v1/database/metrics", "/v1/database/health", "/v1/system/integrity",
                           "/v1/security/trust-health"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(c.Get(path, nullptr).status, 401);
    HttpResponse ok = c.Get(path, kAdmin);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.Header("Content-Type"), "application/json");
    EXPECT_TRUE(ok.body.ends_with("}\n")) << ok.body;
    HttpResponse put = c.Get(path, kAdmin, "OPTIONS");
    EXPECT_EQ(put.status, 405);
    EXPECT_EQ(put.body, "Method not allowed\n");
  }
  // A read token passes the read routes.
  EXPECT_EQ(c.Get("/v1/database/health", kRead).status, 200);
}

TEST(StoreHealthE2E, WithoutPostgreSQL) {
  Coordinator c("");
  ASSERT_TRUE(c.Start());
  ExpectGuardsAndMethods(c);

  std::string body = c.Get("/v1/database/metrics").body;
  EXPECT_TRUE(body.starts_with(R"({"postgresql":{"max_connections":0,"active_connections":0,"idle_connections":0,)"
                               R"("wait_count":0,"wait_duration_ms":0,"status":"unavailable"},"sqlite":{"read_ops":)"))
      << body;
  json::Value m = Parse(body);
  EXPECT_EQ(Text(m, "sqlite", "status"), "ok");  // start-up read and wrote the side store

  EXPECT_EQ(c.Get("/v1/database/health").body,
            "{\"postgresql\":\"unavailable\",\"sqlite\":\"ok\",\"node_address_integrity\":\"ok\"}\n");

  json::Value i = Parse(c.Get("/v1/system/integrity", kAdmin).body);
  EXPECT_EQ(Text(i, "status"), "ok");
  EXPECT_EQ(Text(i, "backend"), "sqlite");
  EXPECT_EQ(Text(i, "postgresql"), R"({"configured":false})");

  json::Value t = Parse(c.Get("/v1/security/trust-health", kAdmin).body);
  EXPECT_EQ(Text(t, "nodes"), "[]");
  EXPECT_EQ(Text(t, "converged"), "false");
  EXPECT_EQ(Text(t, "summary"), R"({"current":0,"grace":0,"stale":0,"unknown":0})");
  EXPECT_NE(Text(t, "current_ca_id"), "<absent>");

  EXPECT_EQ(c.Get("/readyz", nullptr).status, 200);
}

TEST(StoreHealthE2E, PostgreSQLUpThenDown) {
  VELNOR_REQUIRE_PG();
  store::testing::TestDatabase db;
  ASSERT_TRUE(db.ok());
  TCPRelay relay(PortOf(db.url()));
  Coordinator c(WithPort(db.url(), relay.port()));
  ASSERT_TRUE(c.Start());
  ExpectGuardsAndMethods(c);

  // Up.
  json::Value m = Parse(c.Get("/v1/database/metrics").body);
  EXPECT_EQ(Text(m, "postgresql", "status"), "ok");
  EXPECT_NE(Text(m, "postgresql", "max_connections"), "0");
  EXPECT_EQ(c.Get("/v1/database/health").body,
            "{\"postgresql\":\"ok\",\"sqlite\":\"ok\",\"node_address_integrity\":\"ok\"}\n");
  json::Value i = Parse(c.Get("/v1/system/integrity", kAdmin).body);
  EXPECT_EQ(Text(i, "status"), "ok");
  EXPECT_EQ(Text(i, "backend"), "postgresql");
  EXPECT_EQ(Text(i, "postgresql", "configured"), "true");
  EXPECT_EQ(c.Get("/readyz", nullptr).status, 200);

  // A node whose mesh address is not one: every check reports it.
  {
    auto pool = db.Pool();
    auto ctx = WithTimeout(Context::Background(), Duration::Seconds(10));
    ASSERT_TRUE(pool->Exec(ctx.ctx, "INSERT INTO nodes (id, name, mesh_ip, dns_name) VALUES ($1, $2, $3, $4)",
                           {std::string("node-bad"), std::string("bad"), std::string("not-an-ip"),
                            std::string("bad")}));
    ctx.cancel();
    pool->Close().IgnoreError("test cleanup");
  }
  json::Value h = Parse(c.Get("/v1/database/health").body);
  EXPECT_EQ(Text(h, "node_address_integrity"), "error");
  EXPECT_NE(Text(h, "node_address_issues").find("\"invalid_mesh_ip\""), std::string::npos) << Text(h, "node_address_issues");
  i = Parse(c.Get("/v1/system/integrity", kAdmin).body);
  EXPECT_EQ(Text(i, "status"), "error");
  EXPECT_EQ(Text(i, "summary", "invalid_mesh_ip_count"), "1");
  // The probe counts again once its count is a second old.
  HttpResponse ready;
  for (int k = 0; k < 300; k++) {
    ready = c.Get("/readyz", nullptr);
    if (ready.status == 503) break;
    usleep(20000);
  }
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "not ready\n");

  // Down: the relay refuses and resets. The health routes answer 503 with
  // "Retry-After", their bodies saying in their own words what is wrong
  // (never the driver's text).
  relay.Cut();
  auto no_driver_text = [](const HttpResponse& r) {
    for (const char* s : {"connection to server", "Connection refused", "server closed", "libpq", "SQLSTATE"}) {
      EXPECT_EQ(r.body.find(s), std::string::npos) << r.body;
    }
  };
  HttpResponse down = c.Get("/v1/database/health");
  EXPECT_EQ(down.status, 503);
  EXPECT_FALSE(down.Header("Retry-After").empty());
  no_driver_text(down);
  h = Parse(down.body);
  EXPECT_EQ(Text(h, "postgresql"), "error");
  EXPECT_EQ(Text(h, "sqlite"), "ok");
  EXPECT_EQ(Text(h, "node_address_integrity"), "error");
  EXPECT_NE(Text(h, "node_address_issues").find("\"node_address_query_failed\""), std::string::npos);
  EXPECT_NE(Text(h, "node_address_issues").find("\"PostgreSQL is unreachable\""), std::string::npos)
      << Text(h, "node_address_issues");
  // Repeated failures open the store's breaker; health then stops pinging.
  std::string pg;
  for (int k = 0; k < 10 && pg != "circuit_open"; k++) pg = Text(Parse(c.Get("/v1/database/health").body), "postgresql");
  EXPECT_EQ(pg, "circuit_open");
  EXPECT_EQ(c.Get("/v1/database/health").status, 503);

  m = Parse(c.Get("/v1/database/metrics").body);
  EXPECT_EQ(Text(m, "postgresql", "status"), "ok");  // the pool is configured
  HttpResponse integrity = c.Get("/v1/system/integrity", kAdmin);
  EXPECT_EQ(integrity.status, 503);
  EXPECT_FALSE(integrity.Header("Retry-After").empty());
  no_driver_text(integrity);
  i = Parse(integrity.body);
  EXPECT_EQ(Text(i, "status"), "error");
  EXPECT_EQ(Text(i, "backend"), "postgresql");
  EXPECT_NE(Text(i, "issues").find("\"value\":\"PostgreSQL is unreachable\""), std::string::npos) << Text(i, "issues");
  HttpResponse t = c.Get("/v1/security/trust-health", kAdmin);
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(Text(Parse(t.body), "nodes"), "[]");
  EXPECT_EQ(c.Get("/readyz", nullptr).status, 503);
}

// A data folder on a small file system of the test's own: a tmpfs mounted
// in a mount namespace of the test's thread, which the coordinator
// inherits; Fill takes its last byte, Free gives the room back.
class SmallDisk {
 public:
  SmallDisk(std::string path, const char* size) : path_(std::move(path)) {
    if (mkdir(path_.c_str(), 0700) != 0) {
      why_ = std::string("mkdir: ") + std::strerror(errno);
      return;
    }
    if (unshare(CLONE_NEWNS) != 0) {
      why_ = std::string("cannot make a mount namespace here (") + std::strerror(errno) + "); needs CAP_SYS_ADMIN";
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", path_.c_str(), "tmpfs", 0, (std::string("size=") + size + ",mode=0700").c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs here (") + std::strerror(errno) + ")";
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  // Empty when the disk is there; else why not.
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }

  void Fill() {
    int fd = open(Filler().c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    for (size_t chunk : {size_t{1} << 16, size_t{4096}, size_t{1}}) {
      std::string block(chunk, 'x');
      while (write(fd, block.data(), block.size()) > 0) {
      }
    }
    close(fd);
  }
  void Free() { ASSERT_EQ(unlink(Filler().c_str()), 0); }

 private:
  std::string Filler() const { return path_ + "/filler"; }
  std::string path_;
  std::string why_;
  bool mounted_ = false;
};

// The coordinator on a SmallDisk, with the static token of every scope.
class OnSmallDisk {
 public:
  explicit OnSmallDisk(const std::string& data)
      : args_{"--store", data + "/store.db", "--api-token", std::string("admin+supervisor:") + kAdmin} {}
  bool Start() {
    auto s = Serve({.args = args_, .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return false;
    }
    s_ = std::move(*s);
    return true;
  }
  HttpResponse Call(std::string method, std::string_view path, std::string body = "") {
    HttpRequest req{.method = std::move(method), .url = s_.URL(path), .body = std::move(body)};
    req.headers.push_back({"Authorization", std::string("Bearer ") + kAdmin});
    req.headers.push_back({"Content-Type", "application/json"});
    auto r = Fetch(req);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  }
  // The number of log lines with this event so far.
  size_t Logged(std::string_view event) {
    size_t n = 0;
    for (const json::Value& l : s_.proc->Logs()) n += LogText(l, "msg") == event ? 1 : 0;
    return n;
  }
  // Whether more than `than` lines of this event came within timeout.
  bool WaitLogged(std::string_view event, size_t than, Duration timeout) {
    for (Time end = SystemClock().Now().Add(timeout); SystemClock().Now().Before(end); usleep(20000)) {
      if (Logged(event) > than) return true;
    }
    return Logged(event) > than;
  }
  Process& proc() { return *s_.proc; }

 private:
  std::vector<std::string> args_;
  Serving s_;
};

// Polls answered from memory run on the I/O threads; nothing there waits
// for the store. With the database hanging, requests that must read it
// hold only workers: "/healthz" and an unchanged DNS poll keep answering
// at once beside them, and once the database is gone those answer 503.
TEST(StoreHealthE2E, PollsFromMemoryNeverWaitForAHangingDatabase) {
  VELNOR_REQUIRE_PG();
  store::testing::TestDatabase db;
  ASSERT_TRUE(db.ok());
  TCPRelay relay(PortOf(db.url()));
  Coordinator c(WithPort(db.url(), relay.port()));
  ASSERT_TRUE(c.Start());
  HttpRequest zone{.method = "POST", .url = c.URL("/v1/dns-zones"),
                   .headers = {{"Authorization", std::string("Bearer ") + kAdmin}, {"Content-Type", "application/json"}},
                   .body = R"({"domain":"corp.example"})"};
  auto made = Fetch(zone);
  ASSERT_TRUE(made && made->status == 201) << (made ? made->body : made.error().message());
  std::string version = Text(Parse(c.Get("/v1/dns/sync?since_version=0", kAdmin).body), "version");
  const std::string unchanged = "/v1/dns/sync?since_version=" + version;
  const std::string want = "{\"version\":" + version + ",\"full\":false,\"zones\":[],\"forwarders\":[],\"tombstones\":[]}\n";
  ASSERT_EQ(c.Get(unchanged, kAdmin).body, want);

  relay.Freeze();
  // More requests that must read the database than there are I/O threads.
  std::vector<std::thread> reads;
  std::atomic<int> unavailable{0};
  for (int i = 0; i < 12; i++) {
    reads.emplace_back([&] {
      auto r = Fetch({.url = c.URL("/v1/dns/sync?since_version=0"),
                      .headers = {{"Authorization", std::string("Bearer ") + kAdmin}}});
      if (r && r->status == 503 && !r->Header("Retry-After").empty()) unavailable++;
    });
  }
  usleep(300000);
  // Failures are only recorded here: the requests above end once the
  // database is cut.
  for (int k = 0; k < 3; k++) {
    int64_t start = MonotonicNanos();
    auto h = Fetch({.url = c.URL("/healthz"), .timeout = Duration::Seconds(5)});
    EXPECT_TRUE(h) << h.error().message();
    auto p = Fetch({.url = c.URL(unchanged), .headers = {{"Authorization", std::string("Bearer ") + kAdmin}},
                    .timeout = Duration::Seconds(5)});
    EXPECT_TRUE(p && p->status == 200 && p->body == want) << (p ? p->body : p.error().message());
    EXPECT_LT(MonotonicNanos() - start, Duration::Seconds(3).count());
    if (!h || !p) break;
  }
  relay.Cut();
  for (auto& t : reads) t.join();
  EXPECT_EQ(unavailable.load(), 12);
  HttpResponse gone = c.Get("/v1/dns/sync?since_version=0", kAdmin);
  EXPECT_EQ(gone.status, 503);
  EXPECT_FALSE(gone.Header("Retry-After").empty());
  int health = c.Get("/healthz", nullptr).status;
  EXPECT_TRUE(health == 200 || health == 503) << health;
}

// The data folder on a small file system of its own. Once a save finds the
// disk full, the store reports itself failing and refuses writes, reads go
// on; when space is freed the next save succeeds, writes are taken again,
// and a restart finds every write answered 201.
TEST(StoreHealthE2E, AFullDataFolderRefusesWritesUntilASaveSucceeds) {
  TempDir dir("velnor-full");
  SmallDisk disk(dir.File("data"), "8m");
  if (!disk.why().empty()) GTEST_SKIP() << disk.why();
  OnSmallDisk c(disk.path());
  ASSERT_TRUE(c.Start());
  auto call = [&](std::string method, std::string_view path, std::string body = "") {
    return c.Call(std::move(method), path, std::move(body));
  };
  std::vector<std::string> answered;  // ids of the setup keys answered 201
  auto create = [&](int i) {
    HttpResponse r = call("POST", "/v1/setup-keys", R"({"name":"key-)" + std::to_string(i) + R"("})");
    if (r.status == 201) answered.push_back(Text(Parse(r.body), "id"));
    return r;
  };
  for (int i = 0; i < 5; ++i) ASSERT_EQ(create(i).status, 201);

  // Fill the file system to the last byte.
  ASSERT_NO_FATAL_FAILURE(disk.Fill());

  // Writes are answered until a save finds no room (each one grows the
  // snapshot, so one soon does); then they are refused.
  HttpResponse refused;
  bool save_failed = false;
  for (int i = 5; i < 400 && refused.status == 0; ++i) {
    HttpResponse r = create(i);
    if (r.status == 503) refused = r;
    else ASSERT_EQ(r.status, 201) << r.body;
    if (!save_failed) save_failed = c.proc().WaitForLog("snapshot_save_failed", Duration::Milliseconds(200)).has_value();
  }
  ASSERT_TRUE(save_failed) << "no save failed on the full disk";
  if (refused.status == 0) refused = create(400);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("Retry-After"), "5");
  EXPECT_EQ(refused.body, "{\"error\":\"store cannot save writes\"}\n");
  EXPECT_EQ(call("GET", "/readyz").status, 503);
  HttpResponse health = call("GET", "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "not ready: store cannot save writes: the last snapshot save failed\n");
  EXPECT_EQ(Text(Parse(call("GET", "/v1/database/health").body), "sqlite"), "error");
  EXPECT_EQ(call("GET", "/v1/setup-keys").status, 200) << "reads go on";

  ASSERT_NO_FATAL_FAILURE(disk.Free());
  ASSERT_TRUE(c.proc().WaitForLog("snapshot_save_recovered", Duration::Seconds(60)).has_value());
  EXPECT_EQ(call("GET", "/readyz").status, 200);
  EXPECT_EQ(Text(Parse(call("GET", "/v1/database/health").body), "sqlite"), "ok");
  ASSERT_EQ(create(1000).status, 201);

  c.proc().Signal(SIGTERM);
  ASSERT_EQ(c.proc().Wait(Duration::Seconds(60)), 0);
  ASSERT_TRUE(c.Start());
  std::string listed = call("GET", "/v1/setup-keys").body;
  for (const std::string& id : answered) EXPECT_NE(listed.find("\"" + id + "\""), std::string::npos) << id;
  c.proc().Signal(SIGTERM);
  EXPECT_EQ(c.proc().Wait(Duration::Seconds(60)), 0);
}

bool HasDriverText(const std::string& body) {
  for (const char* s : {"disk is full", "disk I/O", "SQLITE", "sqlite", "database or disk"}) {
    if (body.find(s) != std::string::npos) return true;
  }
  return false;
}

// Every write route of the policy, relay, monitoring, DNS, publishing, WAF,
// mesh-firewall and update areas on a full disk: each answer is a success
// or 503 with "Retry-After" (never 500 or the disk's error text); the first
// write the disk refuses closes the store to every later write, whatever
// it writes to, until a save succeeds again; and nothing answered as a
// success is missing after the disk has room again and the coordinator
// has restarted.
TEST(StoreHealthE2E, AFullDiskRefusesEveryWriteRouteAndLosesNothingAnswered) {
  TempDir dir("velnor-full");
  SmallDisk disk(dir.File("data"), "16m");
  if (!disk.why().empty()) GTEST_SKIP() << disk.why();
  OnSmallDisk c(disk.path());
  ASSERT_TRUE(c.Start());
  HttpResponse team = c.Call("POST", "/v1/teams", R"({"name":"rules"})");
  ASSERT_EQ(team.status, 201) << team.body;
  const std::string team_id = Text(Parse(team.body), "id");

  struct Route {
    const char* method;
    const char* path;
    // The body of the i-th write; m is the marker it carries.
    std::function<std::string(const std::string& m, int i)> body;
    const char* list;  // where the write shows once stored
    // What shows there: the marker (the default), or for a setting its
    // value.
    std::function<std::string(const std::string& m, int i)> shows = [](const std::string& m, int) { return m; };
    // Without PostgreSQL update groups live in memory and end with the
    // process (as the README says): nothing of theirs is looked for later.
    bool kept = true;
  };
  const std::vector<Route> routes = {
      {"POST", "/v1/acls",
       [&](const std::string& m, int) {
         return R"({"name":")" + m + R"(","action":"allow","source_groups":[")" + team_id +
                R"("],"destination_groups":[")" + team_id + R"("],"protocol":"tcp","ports":"443"})";
       },
       "/v1/acls"},
      {"POST", "/v1/teams", [](const std::string& m, int) { return R"({"name":")" + m + R"("})"; }, "/v1/teams"},
      {"POST", "/v1/firewall-rules",
       [](const std::string& m, int) {
         return R"({"name":")" + m + R"(","direction":"inbound","action":"allow","protocol":"tcp","ports":"22"})";
       },
       "/v1/firewall-rules"},
      {"POST", "/v1/dns-zones", [](const std::string& m, int) { return R"({"domain":")" + m + R"(.example"})"; },
       "/v1/dns-zones"},
      {"POST", "/v1/dns-forwarders",
       [](const std::string& m, int) { return R"({"domain":")" + m + R"(.lab","targets":["10.0.0.53:53"]})"; },
       "/v1/dns-forwarders"},
      {"POST", "/v1/domains",
       [](const std::string& m, int) { return R"({"base_domain":")" + m + R"(.example.test","type":"wildcard"})"; },
       "/v1/domains"},
      {"POST", "/v1/certificates",
       [](const std::string& m, int) {
         return R"({"domain":"*.)" + m + R"(.example.test","wildcard":true,"managed_by":"manual",)"
                R"("expires_at":"2030-01-01T00:00:00Z"})";
       },
       "/v1/certificates"},
      {"POST", "/v1/ingress/services",
       [](const std::string& m, int) {
         return R"({"name":")" + m + R"(","mode":"http","enabled":true,"public_host":")" + m +
                R"(.example.test","target":{"type":"direct_host","ip":"127.0.0.1","port":8081}})";
       },
       "/v1/ingress/services"},
      {"POST", "/v1/waf/rules",
       [](const std::string& m, int) {
         return R"({"name":")" + m + R"(","category":"recon","severity":5,"pattern":"(?i)/)" + m +
                R"(/","enabled":true})";
       },
       "/v1/waf/rules"},
      {"POST", "/v1/update-groups",
       [](const std::string& m, int) { return R"({"name":")" + m + R"(","default_strategy":"staged"})"; },
       "/v1/update-groups", [](const std::string& m, int) { return m; }, false},
      {"POST", "/v1/setup-keys", [](const std::string& m, int) { return R"({"name":")" + m + R"("})"; },
       "/v1/setup-keys"},
      {"PUT", "/v1/settings/telemetry",
       [](const std::string&, int i) { return R"({"retention_days":)" + std::to_string(40 + i) + "}"; },
       "/v1/settings/telemetry", [](const std::string&, int i) { return std::to_string(40 + i); }},
      {"PUT", "/v1/settings/security/remediation",
       [](const std::string&, int i) {
         return R"({"mesh":{"lateral_spread_quarantine_seconds":)" + std::to_string(2000 + i) + "}}";
       },
       "/v1/settings/security/remediation", [](const std::string&, int i) { return std::to_string(2000 + i); }},
  };
  // What each route answered as stored: its marker, or for a setting the
  // value's text.
  std::vector<std::vector<std::string>> answered(routes.size());
  auto marker = [](size_t r, int i) { return "full" + std::to_string(r) + "x" + std::to_string(i); };
  auto write = [&](size_t r, int i) {
    const Route& route = routes[r];
    std::string m = marker(r, i);
    HttpResponse got = c.Call(route.method, route.path, route.body(m, i));
    if (got.status >= 200 && got.status < 300) answered[r].push_back(route.shows(m, i));
    return got;
  };
  // Each route takes a write while the disk has room.
  for (size_t r = 0; r < routes.size(); r++) {
    HttpResponse got = write(r, 0);
    ASSERT_TRUE(got.status >= 200 && got.status < 300) << routes[r].path << ": " << got.status << " " << got.body;
  }

  ASSERT_NO_FATAL_FAILURE(disk.Fill());
  size_t refused = 0, recovered = c.Logged("snapshot_save_recovered");
  bool closed = false;
  for (int i = 1; i <= 15; i++) {
    for (size_t r = 0; r < routes.size(); r++) {
      HttpResponse got = write(r, i);
      SCOPED_TRACE(std::string(routes[r].method) + " " + routes[r].path + " #" + std::to_string(i));
      EXPECT_FALSE(HasDriverText(got.body)) << got.body;
      if (got.status == 503) {
        EXPECT_FALSE(got.Header("Retry-After").empty());
        refused++;
        closed = true;
        continue;
      }
      ASSERT_TRUE(got.status >= 200 && got.status < 300) << got.status << " " << got.body;
      if (!closed) continue;
      // Taken after a refusal: only once a save has reached the disk again.
      EXPECT_TRUE(c.WaitLogged("snapshot_save_recovered", recovered, Duration::Seconds(2)))
          << "a write was taken after a refusal, before any save succeeded";
      recovered = c.Logged("snapshot_save_recovered");
      closed = false;
    }
  }
  ASSERT_GT(refused, 0u) << "the full disk refused nothing";
  EXPECT_GE(c.Logged("side_store_write_failed") + c.Logged("snapshot_save_failed"), 1u);

  // Room again: a save succeeds, the stop is clean, and the restart has
  // every write that was answered.
  ASSERT_NO_FATAL_FAILURE(disk.Free());
  if (closed) {
    ASSERT_TRUE(c.WaitLogged("snapshot_save_recovered", recovered, Duration::Seconds(60)));
  }
  c.proc().Signal(SIGTERM);
  ASSERT_EQ(c.proc().Wait(Duration::Seconds(60)), 0);
  ASSERT_TRUE(c.Start());
  for (size_t r = 0; r < routes.size(); r++) {
    if (answered[r].empty() || !routes[r].kept) continue;
    HttpResponse list = c.Call("GET", routes[r].list);
    ASSERT_EQ(list.status, 200) << routes[r].list << ": " << list.body;
    // A setting holds the last value answered; a list every entry.
    std::vector<std::string> want = answered[r];
    if (std::string(routes[r].method) == "PUT") want = {want.back()};
    for (const std::string& m : want) {
      EXPECT_NE(list.body.find(m), std::string::npos) << routes[r].list << " lost " << m << ": "
                                                      << list.body.substr(0, 300);
    }
  }
  c.proc().Signal(SIGTERM);
  EXPECT_EQ(c.proc().Wait(Duration::Seconds(60)), 0);
}

// A stop on a full disk whose last save cannot be written ends with a
// failure status and an error line that says what was not saved, not with
// status 0 and a warning.
TEST(StoreHealthE2E, AStopWhoseLastSaveFailsEndsWithAnError) {
  TempDir dir("velnor-full");
  SmallDisk disk(dir.File("data"), "16m");
  if (!disk.why().empty()) GTEST_SKIP() << disk.why();
  OnSmallDisk c(disk.path());
  ASSERT_TRUE(c.Start());
  ASSERT_EQ(c.Call("POST", "/v1/setup-keys", R"({"name":"kept"})").status, 201);
  // A clean stop saves it.
  c.proc().Signal(SIGTERM);
  ASSERT_EQ(c.proc().Wait(Duration::Seconds(60)), 0);
  ASSERT_TRUE(c.Start());
  ASSERT_NO_FATAL_FAILURE(disk.Fill());
  // Rules live in memory until a save: they are taken until a save finds
  // no room, so the last ones are not on the disk.
  bool refused = false;
  for (int i = 0; i < 400 && !refused; i++) {
    HttpResponse r = c.Call("POST", "/v1/waf/rules",
                            R"({"name":"r)" + std::to_string(i) + R"(","category":"recon","severity":5,"pattern":"/r)" +
                                std::to_string(i) + R"(/","enabled":true})");
    refused = r.status == 503;
    // A save runs once a second: give it the time to find the disk full.
    c.WaitLogged("snapshot_save_failed", 0, Duration::Milliseconds(100));
    if (!refused) {
      ASSERT_EQ(r.status, 201) << r.body;
    }
  }
  ASSERT_TRUE(refused) << "no save failed on the full disk";
  c.proc().Signal(SIGTERM);
  EXPECT_EQ(c.proc().Wait(Duration::Seconds(60)), 1);
  bool said = false;
  for (const json::Value& l : c.proc().Logs()) {
    if (LogText(l, "msg") != "store_close_error") continue;
    said = true;
    EXPECT_EQ(LogText(l, "level"), "error");
    std::string error = LogText(l, "error");
    EXPECT_NE(error.find("change(s) to the entities"), std::string::npos) << error;
    EXPECT_NE(error.find("are not saved in " + disk.path() + "/store.db"), std::string::npos) << error;
  }
  EXPECT_TRUE(said) << "no error line says what was not saved";

  // What was saved before stays: the next start finds it.
  ASSERT_NO_FATAL_FAILURE(disk.Free());
  ASSERT_TRUE(c.Start());
  EXPECT_NE(c.Call("GET", "/v1/setup-keys").body.find("\"kept\""), std::string::npos);
  c.proc().Signal(SIGTERM);
  EXPECT_EQ(c.proc().Wait(Duration::Seconds(60)), 0);
}

}  // namespace
}  // namespace velnor::e2e
