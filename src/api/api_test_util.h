// A Handler over a real store for the API's tests: a SQLite file (and a
// PostgreSQL database when asked), users written straight into the store's
// tables, an inline hashing pool and throttle delays that fire at once.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/handler.h"
#include "api/store_services.h"
#include "api/waf_pressure.h"
#include "auth/password.h"
#include "base/strings.h"
#include "core/http_testing.h"
#include "meshca/ca_records.h"
#include "store/hybrid_store_test_util.h"
#include "store/parts/monitoring_ops.h"
#include "store/pg_test_util.h"
#include "wafmgmt/baseline.h"

namespace velnor::api::testing {

// The WAF's block and audit services as tests watch them: every call kept.
class RecordingWAFBlocks : public WAFBlockSink {
 public:
  void HandleLocalWAFBlock(const BlockRecord& block) override {
    std::lock_guard lock(mu_);
    blocks_.push_back(block);
  }
  std::vector<BlockRecord> blocks() {
    std::lock_guard lock(mu_);
    return blocks_;
  }

 private:
  std::mutex mu_;
  std::vector<BlockRecord> blocks_;
};

class RecordingWAFAudit : public WAFAuditLog {
 public:
  Status InsertWAFAuditEvent(const store::WAFAuditEvent& event) override {
    std::lock_guard lock(mu_);
    if (!fail_.empty()) return Fail(fail_);
    events_.push_back(event);
    return Ok();
  }
  std::vector<store::WAFAuditEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The next inserts fail with this text (tests of the failure path).
  void FailWith(std::string message) {
    std::lock_guard lock(mu_);
    fail_ = std::move(message);
  }

 private:
  std::mutex mu_;
  std::vector<store::WAFAuditEvent> events_;
  std::string fail_;
};

class InlineRunner : public auth::TaskRunner {
 public:
  bool Submit(std::function<void()> task) override {
    task();
    return true;
  }
};

struct Answer {
  int status = 0;
  std::string body;
  core::http::Header header;
};

class APIFixture {
 public:
  // pg: also open a PostgreSQL database (the caller skips without one).
  // with_ca: the store keeps certificate-authority records, so the mesh
  // authority is built (its key wrapped with a test key-encryption key).
  // with_waf: the store carries WAF management's service (the built-in
  // bundle seeded or reconciled at start). hooks: more of the store's hooks,
  // as the process sets them (api::SetExitRouteStoreHooks, ...).
  explicit APIFixture(bool pg = false, HandlerServices extra = {}, bool with_ca = false, bool with_waf = false,
                      const std::function<void(store::StoreHooks&)>& hooks = {}) {
    if (pg) pgdb_ = std::make_unique<store::testing::TestDatabase>();
    auto cfg = store::testing::TestConfig(dir_, &store_sink_, &clock);
    if (pgdb_) cfg.pg_url = pgdb_->url();
    if (with_waf) wafmgmt::SetWAFStoreHooks(cfg.hooks);
    if (hooks) hooks(cfg.hooks);
    if (with_ca) {
      cfg.hooks.ca = std::make_shared<meshca::CARecords>();
      cfg.ca_kek = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
    }
    auto s = store::NewHybridStore(cfg);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    store = *s;
    logger = std::make_unique<core::Logger>("coordinator", &sink, &clock);
    extra.pressure = extra.pressure ? extra.pressure : std::make_shared<WAFPressure>(pressure);
    extra.waf_blocks = extra.waf_blocks ? extra.waf_blocks : blocks;
    extra.waf_audit = extra.waf_audit ? extra.waf_audit : audit;
    extra.clock = &clock;
    extra.throttle = &throttle;
    extra.hash_runner = std::make_shared<InlineRunner>();
    extra.delay_scheduler = [](Duration, std::function<void()> fn) { fn(); };
    // Cheap hashes keep the PIN checks fast; production uses cost 10.
    if (!extra.secret_hash) extra.secret_hash = [](std::string_view s) { return auth::HashPassword(s, 4); };
    services = std::move(extra);
  }
  ~APIFixture() {
    handler.reset();
    if (store) store->Close().IgnoreError("test cleanup");
  }

  // Builds the handler (after the users that construction looks for).
  Handler& Build(std::string api_token = "static-admin", std::string api_tokens = "read:static-read",
                 Duration bootstrap_ttl = Duration::Hours(24)) {
    handler = NewHandlerWithOptions(store, api_token, api_tokens, {}, metrics.get(), logger.get(), bootstrap_ttl,
                                    options, services);
    return *handler;
  }

  // Writes a user row (and its roles) into the relational tables, its
  // e-mail trimmed and lower-cased as the store keeps every e-mail.
  void AddUser(const std::string& id, const std::string& email, const std::string& password,
               const std::string& permissions_json, bool disabled = false) {
    std::string hash = *auth::HashPassword(password, 4);
    Exec("INSERT INTO users (id, email, name, password_hash, disabled, permissions) VALUES ($1, $2, $3, $4, $5, $6)",
         {id, AsciiLower(TrimSpace(email)), "User " + id, hash, disabled, permissions_json});
  }
  void Exec(const std::string& sql, const store::SqlArgs& args) {
    Context ctx;
    if (auto pg = store->DB()) {
      auto r = pg->Exec(ctx, sql, args);
      ASSERT_TRUE(r) << r.error().message();
    } else {
      auto lock = store->LockSQLiteFallback(true);
      auto r = store->sqlite()->Exec(ctx, sql, args);
      ASSERT_TRUE(r) << r.error().message();
    }
    // As every store write does.
    store->NotifyLocked();
  }

  // The stored monitoring events, oldest first.
  std::vector<types::MonitoringEvent> Events() {
    auto events = store::LatestEvents(*store, store::kMaxEventsListed);
    EXPECT_TRUE(events) << events.error().message();
    return events ? *events : std::vector<types::MonitoringEvent>{};
  }

  Answer Do(core::http::Request r) {
    core::http::testing::ResponseRecorder w;
    handler->Mux()->ServeHTTP(w, r);
    Answer a;
    if (auto s = w.stream()) {
      a.status = s->status();
      a.body = s->data();
      a.header = s->header();
    } else {
      a.status = w.code;
      a.body = w.body;
      a.header = w.sent_header;
    }
    return a;
  }
  static core::http::Request Req(std::string method, std::string path, std::string body = "") {
    auto r = core::http::testing::NewRequest(method, path, std::move(body));
    r.remote_addr = "198.51.100.7:4000";
    return r;
  }
  Answer Login(const std::string& email, const std::string& password, const std::string& peer = "198.51.100.7:4000") {
    auto r = Req("POST", "/v1/auth/login", "{\"email\":\"" + email + "\",\"password\":\"" + password + "\"}");
    r.remote_addr = peer;
    return Do(std::move(r));
  }

  FakeClock clock{SystemClock().Now()};
  auth::LoginThrottle throttle{&clock};
  // The WAF's detector on this fixture's clock.
  waf::PressureDetector pressure{&clock};
  std::shared_ptr<RecordingWAFBlocks> blocks = std::make_shared<RecordingWAFBlocks>();
  std::shared_ptr<RecordingWAFAudit> audit = std::make_shared<RecordingWAFAudit>();
  std::unique_ptr<metrics::Metrics> metrics = metrics::Metrics::NewWithRegistry("coordinator", nullptr);
  core::MemorySink sink;
  std::unique_ptr<core::Logger> logger;
  std::shared_ptr<store::HybridStore> store;
  HandlerServices services;
  HandlerOptions options;  // what Build passes
  std::unique_ptr<Handler> handler;

 private:
  store::testing::TempDir dir_;
  core::MemorySink store_sink_;
  std::unique_ptr<store::testing::TestDatabase> pgdb_;
};

}  // namespace velnor::api::testing
