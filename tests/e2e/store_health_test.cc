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
// the listener and ends every open connection.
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
      pumps_.emplace_back([c, u] { Pump(c, u); });
    }
    close(listen_fd_);
  }
  static void Pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    for (bool done = false; !done;) {
      if (poll(fds, 2, -1) < 0) break;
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
  std::atomic<bool> cut_{false};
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

// The data folder on a small file system of its own (a tmpfs mounted in a
// mount namespace of this test's thread, which the coordinator inherits).
// Once a save finds the disk full, the store reports itself failing and
// refuses writes, reads go on; when space is freed the next save succeeds,
// writes are taken again, and a restart finds every write answered 201.
TEST(StoreHealthE2E, AFullDataFolderRefusesWritesUntilASaveSucceeds) {
  TempDir dir("velnor-full");
  std::string data = dir.File("data");
  ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
  if (unshare(CLONE_NEWNS) != 0) {
    GTEST_SKIP() << "cannot make a mount namespace here (" << std::strerror(errno) << "); needs CAP_SYS_ADMIN";
  }
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  if (mount("tmpfs", data.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{data};

  std::vector<std::string> args = {"--store", data + "/store.db", "--api-token", kAdmin};
  auto started = Serve({.args = args, .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
  ASSERT_TRUE(started) << started.error().message();
  Serving s = std::move(*started);
  auto call = [&](std::string method, std::string_view path, std::string body = "") {
    HttpRequest req{.method = std::move(method), .url = s.URL(path), .body = std::move(body)};
    req.headers.push_back({"Authorization", std::string("Bearer ") + kAdmin});
    req.headers.push_back({"Content-Type", "application/json"});
    auto r = Fetch(req);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  };
  std::vector<std::string> answered;  // ids of the setup keys answered 201
  auto create = [&](int i) {
    HttpResponse r = call("POST", "/v1/setup-keys", R"({"name":"key-)" + std::to_string(i) + R"("})");
    if (r.status == 201) answered.push_back(Text(Parse(r.body), "id"));
    return r;
  };
  for (int i = 0; i < 5; ++i) ASSERT_EQ(create(i).status, 201);

  // Fill the file system to the last byte.
  std::string filler = data + "/filler";
  int fd = open(filler.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  for (size_t chunk : {size_t{1} << 16, size_t{4096}, size_t{1}}) {
    std::string block(chunk, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
  }
  close(fd);

  // Writes are answered until a save finds no room (each one grows the
  // snapshot, so one soon does); then they are refused.
  HttpResponse refused;
  bool save_failed = false;
  for (int i = 5; i < 400 && refused.status == 0; ++i) {
    HttpResponse r = create(i);
    if (r.status == 503) refused = r;
    else ASSERT_EQ(r.status, 201) << r.body;
    if (!save_failed) save_failed = s.proc->WaitForLog("snapshot_save_failed", Duration::Milliseconds(200)).has_value();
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

  ASSERT_EQ(unlink(filler.c_str()), 0);
  ASSERT_TRUE(s.proc->WaitForLog("snapshot_save_recovered", Duration::Seconds(60)).has_value());
  EXPECT_EQ(call("GET", "/readyz").status, 200);
  EXPECT_EQ(Text(Parse(call("GET", "/v1/database/health").body), "sqlite"), "ok");
  ASSERT_EQ(create(1000).status, 201);

  s.proc->Signal(SIGTERM);
  ASSERT_EQ(s.proc->Wait(Duration::Seconds(60)), 0);
  auto again = Serve({.args = args, .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
  ASSERT_TRUE(again) << again.error().message();
  s = std::move(*again);
  std::string listed = call("GET", "/v1/setup-keys").body;
  for (const std::string& id : answered) EXPECT_NE(listed.find("\"" + id + "\""), std::string::npos) << id;
  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(Duration::Seconds(60)), 0);
}

}  // namespace
}  // namespace velnor::e2e
