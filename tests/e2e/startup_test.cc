// The coordinator's components as the running binary shows them: the
// metrics guard and the request metrics on "/metrics", readiness with and
// without PostgreSQL, what a restart keeps, the fatal start-up failures,
// and the closing order at shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "store/pg_pool.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/sqlite_file.h"

namespace velnor::e2e {
namespace {

constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

using Running = Serving;

// Starts the service with args (plus a key-encryption key) and waits until
// it answers. Fails the test when it does not come up.
std::optional<Running> StartServing(std::vector<std::string> args) {
  auto s = Serve({.args = std::move(args), .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return std::nullopt;
  }
  return std::move(*s);
}

// Sends SIGTERM and expects the graceful end.
void StopGracefully(Running& r) {
  r.proc->Signal(SIGTERM);
  EXPECT_EQ(r.proc->Wait(Duration::Seconds(60)), 0);
  EXPECT_TRUE(r.proc->WaitOutputClosed());
}

HttpResponse Get(const Running& r, std::string_view path, std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto resp = Fetch({.url = r.URL(path), .headers = std::move(headers)});
  EXPECT_TRUE(resp) << path << ": " << (resp ? "" : resp.error().message());
  return resp ? *resp : HttpResponse{};
}

// The index of the first log line named msg, or -1.
int IndexOf(const std::vector<json::Value>& logs, std::string_view msg) {
  for (size_t i = 0; i < logs.size(); i++) {
    if (LogText(logs[i], "msg") == msg) return static_cast<int>(i);
  }
  return -1;
}

const json::Value* Find(const std::vector<json::Value>& logs, std::string_view msg) {
  int i = IndexOf(logs, msg);
  return i < 0 ? nullptr : &logs[static_cast<size_t>(i)];
}

int64_t LogInt(const json::Value& line, std::string_view key) {
  if (!line.is_object()) return -1;
  const auto* v = line.as_object().if_contains(key);
  if (v == nullptr) return -1;
  if (const auto* i = v->if_int64()) return *i;
  if (const auto* u = v->if_uint64()) return static_cast<int64_t>(*u);
  return -1;
}

size_t CountFamilies(std::string_view exposition) {
  size_t n = 0;
  for (size_t at = exposition.find("# TYPE "); at != std::string_view::npos;
       at = exposition.find("# TYPE ", at + 1)) {
    n++;
  }
  return n;
}

// The value of the sample line that starts with series ("name{labels}").
std::optional<double> Sample(std::string_view exposition, std::string_view series) {
  std::string needle = "\n" + std::string(series) + " ";
  size_t at = exposition.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return std::strtod(std::string(exposition.substr(at + needle.size(), 32)).c_str(), nullptr);
}

// ---------------------------------------------------------------- PostgreSQL

std::string PGText(store::PgPool& pool, const std::string& sql) {
  auto c = WithTimeout(Context::Background(), Duration::Seconds(30));
  auto r = pool.Exec(c.ctx, sql);
  c.cancel();
  EXPECT_TRUE(r) << (r ? "" : r.error().message()) << "\n" << sql;
  if (!r || r->Rows() == 0) return "";
  return std::string(r->Text(0, 0));
}

void PGExec(store::PgPool& pool, const std::string& sql) {
  auto c = WithTimeout(Context::Background(), Duration::Seconds(30));
  auto r = pool.ExecScript(c.ctx, sql);
  c.cancel();
  EXPECT_TRUE(r) << (r ? "" : r.error().message()) << "\n" << sql;
}

// ------------------------------------------------------------------- tests

TEST(StartupTest, MetricsGuardAndRequestMetrics) {
  const std::string token = "metrics-token-0123456789";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  };
  const Case cases[] = {
      {"loopback by default", {}, {}, 200},
      {"token without header", {"-api-token", token}, {}, 401},
      {"wrong token", {"-api-token", token}, {{"Authorization", "Bearer nope"}}, 401},
      {"bearer token", {"-api-token", token}, {{"Authorization", "Bearer " + token}}, 200},
      {"public wins over the token", {"-api-token", token, "-metrics-public"}, {}, 200},
      {"allow-list without the caller", {"-metrics-allowed-ips", " 10.0.0.0/8, 192.0.2.7,bogus"}, {}, 403},
      {"allow-list with the caller", {"-metrics-allowed-ips", "10.0.0.0/8,127.0.0.1"}, {}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = StartServing(c.args);
    ASSERT_TRUE(r);
    HttpResponse m = Get(*r, "/metrics", c.headers);
    EXPECT_EQ(m.status, c.want);
    if (c.want != 200) {
      EXPECT_EQ(m.body, "");
      // Refusals pass the whole chain too.
      EXPECT_EQ(m.Header("X-Content-Type-Options"), "nosniff");
    } else {
      // The common set and the host and relay gauges; no history without
      // PostgreSQL.
      EXPECT_EQ(CountFamilies(m.body), 61u + 14u);
      EXPECT_NE(m.body.find("# TYPE velnor_http_requests_total counter"), std::string::npos);
      EXPECT_NE(m.body.find("# TYPE velnor_host_cpu_usage_percent gauge"), std::string::npos);
      EXPECT_NE(m.body.find("# TYPE velnor_relay_handshakes_total gauge"), std::string::npos);
    }
    StopGracefully(*r);
  }
}

TEST(StartupTest, RequestsPassTheWholeChain) {
  auto r = StartServing({});
  ASSERT_TRUE(r);
  // StartServing has fetched "/healthz" at least once already; its log line
  // may still be on its way, the counter is not.
  const char* healthz = R"(velnor_http_requests_total{method="GET",path="/healthz",status="200"})";
  double before = Sample(Get(*r, "/metrics").body, healthz).value_or(0);
  HttpResponse h = Get(*r, "/healthz", {{"X-Request-Id", "req-startup-1"}});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "ok");
  EXPECT_EQ(h.Header("X-Request-Id"), "req-startup-1");
  EXPECT_EQ(h.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(Get(*r, "/no-such-route").status, 404);
  EXPECT_EQ(Get(*r, "/readyz").body, "ready");

  HttpResponse m = Get(*r, "/metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(Sample(m.body, healthz), before + 1.0)
      << m.body.substr(0, 400);
  EXPECT_EQ(Sample(m.body, R"(velnor_http_requests_total{method="GET",path="unmatched",status="404"})"), 1.0);
  EXPECT_EQ(Sample(m.body, R"(velnor_http_requests_total{method="GET",path="/readyz",status="200"})"), 1.0);
  StopGracefully(*r);

  auto logs = r->proc->Logs();
  const json::Value* logged = nullptr;
  for (const auto& line : logs) {
    if (LogText(line, "msg") == "http_request" && LogText(line, "request_id") == "req-startup-1") logged = &line;
  }
  ASSERT_NE(logged, nullptr) << "the request log sits in the chain";
  EXPECT_EQ(LogText(*logged, "path"), "/healthz");
  // Nothing was configured for these.
  for (const char* absent : {"stun_server_listening", "waf_reputation_resolver_enabled",
                             "firewall_bootstrap_unavailable", "postgres_storage_started"}) {
    EXPECT_EQ(Find(logs, absent), nullptr) << absent;
  }
  for (const char* present : {"hybrid_store_initialized", "system_metrics_enabled", "database_metrics_enabled",
                              "observability_initialized", "graceful_shutdown_complete", "hybrid_store_closed"}) {
    EXPECT_NE(Find(logs, present), nullptr) << present;
  }
  EXPECT_LT(IndexOf(logs, "system_metrics_enabled"), IndexOf(logs, "observability_initialized"));
  EXPECT_LT(IndexOf(logs, "observability_initialized"), IndexOf(logs, "http_listening"));
}

// A UDP socket on loopback, bound to port (0: any).
int UDPSocket(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(StartupTest, ShutdownRunsTheClosingSteps) {
  int stun_port = FreeUDPPort();
  auto r = StartServing({"--stun-listen", "127.0.0.1:" + std::to_string(stun_port), "--firewall-mode", "nftables"});
  ASSERT_TRUE(r);

  // Without a usable host firewall the service runs on, with a warning.
  auto fw = r->proc->WaitForLog("firewall_bootstrap_unavailable", Duration::Seconds(1));
  ASSERT_TRUE(fw);
  EXPECT_EQ(LogText(*fw, "level"), "warn");
  EXPECT_EQ(LogText(*fw, "impact"), "host firewall enforcement disabled; coordinator API will continue");
  EXPECT_NE(LogText(*fw, "error"), "");

  // The responder answers a Binding request.
  int fd = UDPSocket(0);
  ASSERT_GE(fd, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(stun_port));
  ASSERT_EQ(sendto(fd, req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 20);
  uint8_t reply[64];
  ASSERT_EQ(recv(fd, reply, sizeof(reply), 0), 40);
  close(fd);
  EXPECT_EQ(reply[0], 0x01);
  EXPECT_EQ(reply[1], 0x01);

  r->proc->Signal(SIGTERM);
  r->proc->Signal(SIGINT);  // absorbed
  EXPECT_EQ(r->proc->Wait(Duration::Seconds(60)), 0);
  ASSERT_TRUE(r->proc->WaitOutputClosed());
  auto logs = r->proc->Logs();
  int served = IndexOf(logs, "graceful_shutdown_complete");
  int stun_closed = IndexOf(logs, "stun_read_loop_exit");
  int store_closed = IndexOf(logs, "hybrid_store_closed");
  ASSERT_GE(served, 0);
  EXPECT_GT(stun_closed, served) << "the responder closes after the server returned";
  EXPECT_GE(store_closed, 0) << "the process waits for the store to close";
  EXPECT_EQ(LogText(logs.back(), "level"), "info");
  // The port is free again.
  int again = UDPSocket(stun_port);
  EXPECT_GE(again, 0);
  if (again >= 0) close(again);
}

struct Outcome {
  std::optional<int> status;
  std::vector<json::Value> logs;
  std::vector<std::string> lines;
};

Outcome RunToEnd(std::vector<std::string> args) {
  args.insert(args.end(), {"--insecure-http", "--listen", FreeLoopbackAddr()});
  auto p = Process::Start({.args = args, .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
  EXPECT_TRUE(p) << p.error().message();
  if (!p) return {};
  Outcome o;
  o.status = (*p)->Wait(Duration::Seconds(60));
  (*p)->WaitOutputClosed();
  o.logs = (*p)->Logs();
  o.lines = (*p)->StdoutLines();
  return o;
}

// Ends with status 1 and msg as its one fatal line, before anything served.
const json::Value* ExpectFatal(const Outcome& o, std::string_view msg) {
  EXPECT_EQ(o.status, 1);
  if (o.logs.empty()) {
    ADD_FAILURE() << "no log line";
    return nullptr;
  }
  const json::Value& last = o.logs.back();
  EXPECT_EQ(LogText(last, "level"), "fatal");
  EXPECT_EQ(LogText(last, "msg"), msg);
  EXPECT_EQ(IndexOf(o.logs, "http_listening"), -1);
  return &last;
}

TEST(StartupTest, FatalStartUpFailures) {
  TempDir dir("velnor-startup");
  {
    SCOPED_TRACE("store that cannot open");
    Outcome o = RunToEnd({"--store", dir.File("missing/folder/store.db")});
    const json::Value* last = ExpectFatal(o, "store_error");
    if (last) {
      EXPECT_NE(LogText(*last, "error").find("failed to initialize SQLite"), std::string::npos);
    }
  }
  {
    SCOPED_TRACE("unreachable database");
    // The password must not reach the log.
    std::string url =
        "postgres://velnor:pw-startup-secret@127.0.0.1:" + std::to_string(FreePort()) + "/velnor?connect_timeout=3";
    Outcome o = RunToEnd({"--store", dir.File("a.db"), "--db-url", url});
    const json::Value* last = ExpectFatal(o, "store_error");
    if (last) {
      EXPECT_NE(LogText(*last, "error").find("PostgreSQL"), std::string::npos) << LogText(*last, "error");
    }
    for (const auto& line : o.lines) EXPECT_EQ(line.find("pw-startup-secret"), std::string::npos) << line;
  }
  {
    SCOPED_TRACE("store held by a running coordinator");
    auto running = StartServing({"--store", dir.File("held.db")});
    ASSERT_TRUE(running);
    Outcome o = RunToEnd({"--store", dir.File("held.db")});
    const json::Value* last = ExpectFatal(o, "store_error");
    if (last) {
      EXPECT_NE(LogText(*last, "error").find("store is in use by another coordinator"), std::string::npos)
          << LogText(*last, "error");
    }
    EXPECT_EQ(Get(*running, "/readyz").body, "ready") << "the first one serves on";
    StopGracefully(*running);
    // Its lock ends with it.
    auto next = StartServing({"--store", dir.File("held.db")});
    ASSERT_TRUE(next);
    StopGracefully(*next);
  }
  {
    SCOPED_TRACE("STUN port taken");
    int held = UDPSocket(0);
    ASSERT_GE(held, 0);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
    std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    Outcome o = RunToEnd({"--store", dir.File("b.db"), "--stun-listen", addr});
    close(held);
    const json::Value* last = ExpectFatal(o, "stun_listen_failed");
    if (last) {
      EXPECT_EQ(LogText(*last, "address"), addr);
      EXPECT_NE(LogText(*last, "error"), "");
    }
  }
}

TEST(StartupTest, RestartComesBackWithTheSideStore) {
  TempDir dir("velnor-startup");
  const std::string path = dir.File("coordinator.db");

  auto first = StartServing({"--store", path});
  ASSERT_TRUE(first);
  StopGracefully(*first);
  ASSERT_NE(Find(first->proc->Logs(), "hybrid_store_closed"), nullptr);

  std::string stamp;
  {
    SQLiteFile db(path);
    auto row = db.Text("SELECT value || '|' || updated_at FROM config WHERE key = 'telemetry_settings'");
    ASSERT_TRUE(row) << "the first start writes the default settings";
    EXPECT_EQ(row->substr(0, row->find('|')), R"({"retention_days":30})");
    // An operator's change between the runs, and a saved state of two nodes.
    db.Exec("UPDATE config SET value = '{\"retention_days\":45}' WHERE key = 'telemetry_settings'");
    stamp = *db.Text("SELECT updated_at FROM config WHERE key = 'telemetry_settings'");
    // (The first run may have saved a state of its own already.)
    db.Exec(R"(INSERT OR REPLACE INTO snapshots (id, data) VALUES (1, '{"version":1,"nodes":{)"
            R"("node-a":{"id":"node-a","name":"a","mesh_ip":"100.64.0.1","dns_name":"a.velnor.mesh"},)"
            R"("node-b":{"id":"node-b","name":"b","mesh_ip":"100.64.0.2","dns_name":"b.velnor.mesh"}}}'))");
  }

  auto second = StartServing({"--store", path});
  ASSERT_TRUE(second);
  EXPECT_EQ(Get(*second, "/readyz").body, "ready");
  StopGracefully(*second);
  auto logs = second->proc->Logs();
  const json::Value* obs = Find(logs, "observability_initialized");
  ASSERT_NE(obs, nullptr);
  EXPECT_EQ(LogInt(*obs, "retention_days"), 45) << "the stored retention is read back";
  EXPECT_EQ(Find(logs, "snapshot_restore_failed"), nullptr);
  {
    SQLiteFile db(path);
    EXPECT_EQ(db.Text("SELECT updated_at FROM config WHERE key = 'telemetry_settings'"), stamp);
    EXPECT_EQ(db.Text("SELECT count(*) FROM snapshots"), "1");
    // A saved state whose nodes share an address starts, not ready, with
    // the problem in its log.
    db.Exec(R"(UPDATE snapshots SET data = '{"version":1,"nodes":{)"
            R"("node-a":{"id":"node-a","mesh_ip":"100.64.0.7","dns_name":"a.velnor.mesh"},)"
            R"("node-b":{"id":"node-b","mesh_ip":"100.64.0.7","dns_name":"b.velnor.mesh"}}}')"
            " WHERE id = 1");
  }
  auto third = StartServing({"--store", path});
  ASSERT_TRUE(third);
  HttpResponse ready = Get(*third, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "not ready\n");
  StopGracefully(*third);
  auto third_logs = third->proc->Logs();
  const json::Value* reported = Find(third_logs, "node_address_integrity_failed");
  ASSERT_NE(reported, nullptr);
  EXPECT_NE(LogText(*reported, "error").find("duplicate_mesh_ip \"100.64.0.7\" on nodes node-a,node-b"),
            std::string::npos)
      << LogText(*reported, "error");
}

TEST(StartupTest, PostgreSQLSchemaReadinessAndDisappearance) {
  VELNOR_REQUIRE_PG();
  store::testing::TestDatabase db;
  ASSERT_TRUE(db.ok());
  TempDir dir("velnor-startup");
  auto r = StartServing({"--store", dir.File("c.db"), "--db-url", db.url()});
  ASSERT_TRUE(r);
  HttpResponse ready = Get(*r, "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready");
  // With PostgreSQL the metric history adds its four families.
  EXPECT_EQ(CountFamilies(Get(*r, "/metrics").body), 61u + 14u + 4u);

  auto pool = db.Pool();
  ASSERT_TRUE(pool);
  for (const char* table : {"nodes", "auth_keys", "pending_installs", "waf_rules", "metrics"}) {
    EXPECT_EQ(PGText(*pool, std::string("SELECT count(*) FROM information_schema.tables WHERE table_name = '") +
                                table + "'"),
              "1")
        << table;
  }
  pool->Close().IgnoreError("test cleanup");

  // A database that stops answering makes the service not ready.
  auto admin = store::PgPool::Open(store::testing::TestServerURL(), store::PgPoolOptions{.max_open = 1, .max_idle = 0});
  ASSERT_TRUE(admin);
  PGExec(**admin, "DROP DATABASE " + db.name() + " WITH (FORCE)");
  (*admin)->Close().IgnoreError("test cleanup");
  // A ping answers the probes of the following second, so the loss shows
  // within one.
  HttpResponse gone;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do gone = Get(*r, "/readyz");
  while (gone.status == 200 && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.body, "not ready\n");
  HttpResponse health = Get(*r, "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body.rfind("not ready: ", 0), 0u) << health.body;

  // The shutdown still ends well; the lost final flush is reported.
  StopGracefully(*r);
  auto logs = r->proc->Logs();
  const json::Value* err = Find(logs, "final_flush_failed");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(LogText(*err, "level"), "error");
  EXPECT_GT(IndexOf(logs, "final_flush_failed"), IndexOf(logs, "graceful_shutdown_complete"));
}

TEST(StartupTest, PostgreSQLKeepsWhatAShutdownFlushedAndCleansUp) {
  VELNOR_REQUIRE_PG();
  store::testing::TestDatabase db;
  ASSERT_TRUE(db.ok());
  TempDir dir("velnor-startup");
  const std::string path = dir.File("d.db");
  const std::vector<std::string> args = {"--store", path, "--db-url", db.url()};

  auto first = StartServing(args);
  ASSERT_TRUE(first);
  for (int i = 0; i < 3; i++) EXPECT_EQ(Get(*first, "/info").status, 200);
  // Right after the requests, long before the 10-second flush: only the
  // final flush of the shutdown can keep them.
  StopGracefully(*first);
  EXPECT_NE(Find(first->proc->Logs(), "observability_stopped"), nullptr);

  auto pool = db.Pool();
  ASSERT_TRUE(pool);
  EXPECT_EQ(PGText(*pool,
                   "SELECT MAX(value)::bigint FROM metrics WHERE name = 'velnor_http_requests_total' "
                   "AND labels->>'path' = '/info'"),
            "3");
  // Leftovers for the clean-up at the next start.
  PGExec(*pool,
         "INSERT INTO auth_keys (key, expires_at, created_by_user, created_via) VALUES "
         "('k-old', NOW() - INTERVAL '2 hours', 'u', 'test'), ('k-new', NOW() + INTERVAL '1 hour', 'u', 'test');"
         "INSERT INTO pending_installs (session_id, hostname, started_at, completed_at) VALUES "
         "('s-done', 'h', NOW() - INTERVAL '3 hours', NOW() - INTERVAL '2 hours'),"
         "('s-stuck', 'h', NOW() - INTERVAL '20 minutes', NULL),"
         "('s-fresh', 'h', NOW(), NULL);");
  {
    SQLiteFile side(path);
    side.Exec("UPDATE config SET value = '{\"retention_days\":45}' WHERE key = 'telemetry_settings'");
  }

  auto second = StartServing(args);
  ASSERT_TRUE(second);
  for (const char* msg : {"auth_keys_cleanup_succeeded", "pending_installs_old_cleanup_succeeded",
                          "pending_installs_orphan_cleanup_succeeded"}) {
    auto line = second->proc->WaitForLog(msg, Duration::Seconds(30));
    ASSERT_TRUE(line) << msg;
    EXPECT_EQ(LogInt(*line, "deleted"), 1) << msg;
  }
  StopGracefully(*second);
  auto logs = second->proc->Logs();
  const json::Value* started = Find(logs, "postgres_storage_started");
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(LogInt(*started, "retention_days"), 45) << "the history keeps the stored retention";
  bool restored = false;
  for (const auto& line : logs) {
    restored |= LogText(line, "msg") == "counter_restored" && LogText(line, "name") == "velnor_http_requests_total";
  }
  EXPECT_TRUE(restored) << "the counters flushed at the last shutdown are found again";
  EXPECT_EQ(PGText(*pool, "SELECT string_agg(key, ',') FROM auth_keys"), "k-new");
  EXPECT_EQ(PGText(*pool, "SELECT string_agg(session_id, ',') FROM pending_installs"), "s-fresh");
  pool->Close().IgnoreError("test cleanup");
}

}  // namespace
}  // namespace velnor::e2e
