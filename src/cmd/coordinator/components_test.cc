// The start-up wires whatever Dependencies it is given: recording fakes in
// place of every subsystem show what each one receives and where it sits.
#include "cmd/coordinator/components.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/health.h"
#include "core/http_testing.h"
#include "store/hybrid_store_test_util.h"

namespace velnor {
namespace {

// What the fakes saw, in order.
struct Journal {
  // Guards events, since a fake may be called from a thread other than the test's.
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy made under the lock, so the caller can compare it while later events are still
  // being added.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
};

class FakeResolver : public ReputationResolver {
 public:
  explicit FakeResolver(Journal& j) : j_(j) {}
  // Only the close is recorded here; the opening is recorded by FakeWAF::NewResolver, and together
  // they show the resolver's place in the shutdown order.
  void Close() override { j_.Add("resolver closed"); }

 private:
  Journal& j_;
};

class FakeBlockLogger : public BlockLogger {
 public:
  // Keeps the callback so that the test can report a block itself, without a request being
  // refused.
  explicit FakeBlockLogger(BlockCallback cb) : callback(std::move(cb)) {}
  BlockCallback callback;
};

class FakeWAF : public WAFEngine {
 public:
  explicit FakeWAF(Journal& j) : j_(j) {}
  // Answering true is what makes the start-up log "waf_enabled", which the test looks for.
  bool Guards() const override { return true; }
  Result<std::shared_ptr<ReputationResolver>> NewResolver(core::StructuredLogger&, std::string_view asn,
                                                          std::string_view) override {
    // Puts the database path into the event, so cfg.waf_asn_db_path "asn.mmdb" appears as
    // "resolver asn.mmdb".
    j_.Add("resolver " + std::string(asn));
    return std::shared_ptr<ReputationResolver>(std::make_shared<FakeResolver>(j_));
  }
  void SetResolver(std::shared_ptr<ReputationResolver> r) override { installed = std::move(r); }
  std::shared_ptr<BlockLogger> NewCallbackBlockLogger(Duration interval, BlockCallback cb) override {
    // The interval and the logger are kept: the first is checked against 5 seconds, the second is
    // what Middleware compares its argument with.
    block_interval = interval;
    block_logger = std::make_shared<FakeBlockLogger>(std::move(cb));
    return block_logger;
  }
  core::http::Handler Middleware(core::StructuredLogger&, std::shared_ptr<BlockLogger> logger,
                                 core::http::Handler next, const WAFMiddlewareOptions& options) override {
    // Compares identity, so the start-up has to create the block logger before it builds the
    // middleware and pass that same object.
    got_logger = logger == block_logger;
    // One flag covers both options: it is true only if the dashboard bypass and the internal API
    // bypass are both set.
    bypass = options.bypass_dashboard_api && options.bypass_coordinator_internal_api;
    return [next](core::http::ResponseWriter& w, core::http::Request& r) {
      // Set before next runs, so the header is already there when an inner layer sends the
      // response.
      w.header().Set("X-Fake-WAF", "outermost");
      next(w, r);
    };
  }

  void SetInternalCredentialCheck(std::function<bool(const core::http::Request&)> check) override {
    credential_check = std::move(check);
  }

  std::shared_ptr<ReputationResolver> installed;
  std::shared_ptr<FakeBlockLogger> block_logger;
  std::function<bool(const core::http::Request&)> credential_check;
  Duration block_interval;
  bool got_logger = false;
  bool bypass = false;

 private:
  Journal& j_;
};

class FakeHostFirewall : public HostFirewall {
 public:
  Status Bootstrap(const Context&, core::StructuredLogger&, std::string_view m) override {
    // Stored exactly as received, which lets the test tell the raw setting from the normalised
    // mode in the API options.
    mode = std::string(m);
    return Ok();
  }
  HostBanEnforcement DetectHostBanEnforcement(const Context&, bool direct_ready) override {
    HostBanEnforcement e;
    // The result depends on direct_ready, while the external fields are fixed, so the test can
    // follow both to the API options.
    e.enforcement = direct_ready ? "direct_nftables" : "detect_only";
    e.external_mode = "fail2ban_nftables";
    e.external_ready = true;
    return e;
  }
  std::string mode;
};

class FakeDialer : public MeshDialer {
 public:
  explicit FakeDialer(Journal& j) : j_(j) {}
  void Start(const Context&) override { j_.Add("dialer started"); }
  Status Close() override {
    j_.Add("dialer closed");
    return Ok();
  }
  Result<std::unique_ptr<api::MeshConn>> Dial(const Context&, const types::Node& node, std::string_view service,
                                              std::string_view) override {
    // Fails on purpose with the node and service in the message: the error text proves which
    // dialer was reached and with what, and no connection is needed.
    return Fail("dialed " + node.id + " " + std::string(service));
  }

 private:
  Journal& j_;
};

class FakeMesh : public MeshTransport {
 public:
  explicit FakeMesh(Journal& j) : j_(j) {}
  std::shared_ptr<MeshDialer> NewDialer(const core::Config& cfg, std::shared_ptr<store::HybridStore> s,
                                        core::StructuredLogger&, metrics::Metrics&) override {
    // Records whether the store was already open when the dialer was made.
    got_store = s != nullptr;
    relays = cfg.relay_addrs;
    return std::make_shared<FakeDialer>(j_);
  }
  bool got_store = false;
  std::string relays;

 private:
  Journal& j_;
};

class FakeRollouts : public RolloutWorker {
 public:
  // Starts no work and keeps only the stop signal, so the test can see when cancellation fires it.
  void Start(store::HybridStore&, std::shared_ptr<StopSignal> s) override { stop = std::move(s); }
  std::shared_ptr<StopSignal> stop;
};

class FakeHandler : public APIHandler {
 public:
  // The readiness check always succeeds, so a request that gets through the whole chain to
  // /healthz can answer 200.
  FakeHandler() : mux_(core::http::NewMuxWithReady("coordinator", [](const Context&) { return Ok(); })) {}
  std::shared_ptr<core::http::Mux> Mux() const override { return mux_; }
  void HandleLocalWAFBlock(const api::BlockRecord& b) override { blocks.push_back(b.client_ip); }
  bool AcceptsCredential(const core::http::Request& r) const override {
    // Accepts one exact header value, which gives the WAF's credential check both a passing and a
    // failing case.
    return r.header.Get("Authorization") == "Bearer fake";
  }
  // The flag is separate from the pointer because null is the expected value here: it tells a call
  // with null from no call at all.
  void SetMonitoringHistory(store::MetricsHistoryReader* r) override { history_set = true, history = r; }
  void SetHostTelemetry(metrics::Collector* c) override { telemetry = c; }
  void SetObservabilityStorage(metrics::HistoryStorage* s) override { storage_set = true, storage = s; }

  std::vector<std::string> blocks;
  bool history_set = false, storage_set = false;
  store::MetricsHistoryReader* history = nullptr;
  metrics::HistoryStorage* storage = nullptr;
  metrics::Collector* telemetry = nullptr;

 private:
  std::shared_ptr<core::http::Mux> mux_;
};

class FakeAPI : public APIFactory {
 public:
  std::unique_ptr<APIHandler> NewHandler(APIInputs in) override {
    inputs = std::move(in);
    auto h = std::make_unique<FakeHandler>();
    // A raw view of the handler whose ownership passes to the caller; it is valid only as long as
    // the caller keeps the handler.
    handler = h.get();
    return h;
  }
  APIInputs inputs;
  FakeHandler* handler = nullptr;
};

// One object stands behind four dependencies, so the test passes the same pointer for each of
// them.
class FakeStoreOps : public NodeTokenAudit, public DNSTombstones, public PeerListing, public RelayListing {
 public:
  store::NodeTokenAuditResult AuditStaleNodeTokenRotations(const Context&, store::HybridStore&,
                                                           core::StructuredLogger&, Duration window) override {
    audit_window = window;
    store::NodeTokenAuditResult r;
    // A count above 0 with no error takes the branch of StartNodeTokenAudit that logs
    // "stale_node_token_audit".
    r.count = 2;
    return r;
  }
  int64_t PruneDNSTombstones(store::HybridStore&, int) override { return 0; }
  std::vector<types::PeerStatus> ListPeers(store::HybridStore&) override { return {}; }
  std::vector<types::Relay> ListRelays(store::HybridStore&) override { return {}; }
  int64_t PendingRelayCommandsCount(store::HybridStore&) override { return 0; }
  Duration audit_window;
};

class LineSink : public core::LogSink {
 public:
  void Write(std::string_view line) override {
    // The start-up's background tasks share the logger with the test thread, so writing and
    // reading the text both take the lock.
    std::lock_guard lock(mu_);
    text_ += line;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Runs the real StartComponents on a temporary store, then checks in turn what each fake received,
// one request through the chain, and the order of shutdown.
TEST(ComponentsTest, EverySubsystemComesFromTheDependencies) {
  store::testing::TempDir dir;
  Journal journal;
  auto waf = std::make_shared<FakeWAF>(journal);
  auto firewall = std::make_shared<FakeHostFirewall>();
  auto mesh = std::make_shared<FakeMesh>(journal);
  auto rollouts = std::make_shared<FakeRollouts>();
  auto api_factory = std::make_shared<FakeAPI>();
  auto ops = std::make_shared<FakeStoreOps>();
  Dependencies deps{.waf = waf, .host_firewall = firewall, .mesh = mesh, .rollouts = rollouts, .api = api_factory,
                    .node_token_audit = ops, .dns_tombstones = ops, .peers = ops, .relays = ops};

  core::Config cfg;
  // Only the SQLite path is set. With db_url left empty there is no PostgreSQL, which is why the
  // history and its storage are expected to be null below.
  cfg.store_path = dir.File("store.db");
  // Spaces and mixed case are deliberate: the firewall must get this text unchanged, while the API
  // options must hold "nftables".
  cfg.firewall_mode = " NFTables ";
  cfg.waf_asn_db_path = "asn.mmdb";
  cfg.api_token = "tok";
  cfg.api_tokens = "read:more";
  // The space after the comma matters: the list is split at commas without trimming, so the API
  // receives "r1" and " r2".
  cfg.relay_addrs = "r1, r2";
  cfg.bootstrap_token_ttl = Duration::Hours(24);
  cfg.remote_ssh_require_supervisor_approval = true;
  cfg.require_ca_kek = true;
  cfg.ca_kek = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

  LineSink sink;
  core::Logger logger("coordinator", &sink);
  // Stands in for the context that the shutdown signals cancel in the running service.
  CancelableContext process = WithCancel(Context::Background());
  ClosingSteps closing;
  // Declared after the sink, logger, context and closing steps, so it is destroyed before them and
  // its tasks never outlive what they use.
  auto c = StartComponents(logger, cfg, process.ctx, closing, deps);

  // The WAF engine: resolver installed, block logger handed to the
  // middleware, which is the outermost layer of the chain.
  EXPECT_EQ(waf->installed.get(), c->resolver.get());
  EXPECT_TRUE(waf->got_logger);
  EXPECT_TRUE(waf->bypass);
  // The WAF's credential check asks the API object.
  ASSERT_TRUE(waf->credential_check);
  core::http::Request good = core::http::testing::NewRequest("GET", "/");
  good.header.Set("Authorization", "Bearer fake");
  EXPECT_TRUE(waf->credential_check(good));
  // Without the header the same check must refuse, so a check that accepts everything would fail
  // here.
  EXPECT_FALSE(waf->credential_check(core::http::testing::NewRequest("GET", "/")));
  EXPECT_EQ(waf->block_interval, Duration::Seconds(5));
  auto r = core::http::testing::NewRequest("GET", "/healthz");
  core::http::testing::ResponseRecorder w;
  // Calls the handler chain directly, so no listener or port is needed.
  c->chain(w, r);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.sent_header.Get("X-Fake-WAF"), "outermost");
  EXPECT_NE(w.sent_header.Get("X-Content-Type-Options"), "") << "the inner layers follow it";

  // The host firewall's answer reaches the API object's options.
  EXPECT_EQ(firewall->mode, " NFTables ");
  // A reference into the factory, which took the inputs over by move; the later checks read it
  // while api_factory is alive.
  const APIInputs& in = api_factory->inputs;
  EXPECT_EQ(in.options.host_firewall_mode, "nftables");
  EXPECT_TRUE(in.options.host_firewall_ready);
  EXPECT_EQ(in.options.external_host_ban_mode, "fail2ban_nftables");
  EXPECT_TRUE(in.options.external_host_ban_ready);
  EXPECT_TRUE(in.options.remote_ssh_require_supervisor_approval);
  // The certificate authorities: the KEK and the CA records reach the
  // store, and require-ca-kek the SSH CA.
  EXPECT_TRUE(in.options.require_ca_kek);
  EXPECT_EQ(c->store->ca_kek(), cfg.ca_kek);
  EXPECT_EQ(c->store->hooks().ca, c->ca_records);
  EXPECT_EQ(in.store, c->store);
  EXPECT_EQ(in.api_token, "tok");
  EXPECT_EQ(in.api_tokens, "read:more");
  EXPECT_EQ(in.relays, (std::vector<std::string>{"r1", " r2"}));
  EXPECT_EQ(in.metrics, c->metric_set.get());
  EXPECT_EQ(in.bootstrap_token_ttl, Duration::Hours(24));

  // The mesh dialer is the API's peer dialer.
  EXPECT_TRUE(mesh->got_store);
  ASSERT_TRUE(in.options.remote_ssh_peer_dialer);
  types::Node node;
  node.id = "node-1";
  // Goes through the function the API was given, not the dialer itself, so it covers the
  // start-up's wiring between the two.
  auto dialed = in.options.remote_ssh_peer_dialer(Context::Background(), node, "ssh", "auto");
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message(), "dialed node-1 ssh");

  // The API object gets its telemetry, no history without PostgreSQL, and
  // the WAF's blocks.
  FakeHandler& h = *api_factory->handler;
  EXPECT_EQ(h.telemetry, c->host_telemetry.get());
  EXPECT_TRUE(h.history_set && h.history == nullptr);
  EXPECT_TRUE(h.storage_set && h.storage == nullptr);
  api::BlockRecord block;
  block.client_ip = "198.51.100.7";
  // Plays the engine reporting a block; the next line expects the address at once, so the callback
  // must reach the handler before it returns.
  waf->block_logger->callback(block);
  EXPECT_EQ(h.blocks, (std::vector<std::string>{"198.51.100.7"}));
  EXPECT_EQ(c->routes, h.Mux());

  // The node-token audit ran once before anything serves.
  EXPECT_EQ(ops->audit_window, Duration::Hours(24));
  std::string log = sink.text();
  EXPECT_NE(log.find("\"msg\":\"stale_node_token_audit\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"waf_enabled\""), std::string::npos) << "a guarding engine is announced";

  // Shutdown: the rollout worker's stop fires with the process context;
  // the closing steps close the dialer before the resolver.
  ASSERT_TRUE(rollouts->stop);
  // Checked before the cancellation, so the wait below cannot pass on a signal that had fired too
  // early.
  EXPECT_FALSE(rollouts->stop->Fired());
  // Must come before RunAll: one closing step waits for the store's closure, and the closer thread
  // does nothing until this context is cancelled.
  process.cancel();
  // The wait is bounded, so a signal that never fires fails the test instead of hanging it.
  EXPECT_TRUE(rollouts->stop->WaitFor(Duration::Seconds(10)));
  closing.RunAll();
  // The steps run in the reverse of the order they were added: the resolver was made first and the
  // dialer after it, so the dialer closes first.
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"resolver asn.mmdb", "dialer started", "dialer closed",
                                                        "resolver closed"}));
}

}  // namespace
}  // namespace velnor
