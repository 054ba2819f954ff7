// Trust health over a real side store and mesh CA: what the refresh reads,
// the view converging across a rotation and a restart, the janitor pass
// and the route.
#include "trust/service.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "core/http_testing.h"
#include "core/pem.h"
#include "meshca/keywrap.h"
#include "meshca/rotation.h"
#include "meshca/testing_util.h"
#include "metrics/self_metrics.h"
#include "store/sqlite_db.h"

namespace velnor::trust {
namespace {

using catest::Message;

// Start gives this key to the store and RotateOffline uses it to unwrap and rewrite the
// authority's key, so both must use the same value.
const std::string kKEK = Base64Encode(std::string(32, '\x05'));

// Builds the report of a node whose certificate was issued by issuer and whose bundle lists the
// given authority ids.
types::TrustHealthReport Holding(std::string issuer, std::vector<std::string> bundle) {
  types::TrustHealthReport r;
  r.cert_issuer_id = std::move(issuer);
  r.bundle_ca_ids = std::move(bundle);
  return r;
}

// The database file, clock and setup keys live as long as the fixture, while the store, records
// and mesh CA are rebuilt by each Start. That is what lets one test play both sides of a restart.
class TrustServiceTest : public ::testing::Test {
 protected:
  // One start of the coordinator's side: the store over the test's file
  // and the mesh CA it loads (or creates on the first start).
  void Start() {
    // Closing first makes a second Start a restart over the same file rather than a second store
    // beside the open one.
    Stop();
    records_ = std::make_shared<meshca::CARecords>();
    store::HybridStoreConfig c;
    c.sqlite_path = dir_.File("coordinator.db");
    c.ca_kek = kKEK;
    c.clock = &clock_;
    c.logger = std::make_shared<core::Logger>("coordinator", &sink_, &clock_);
    // The same records object goes into the store's hooks, the CA store below and Inputs(), so all
    // three work on one set of records.
    c.hooks.ca = records_;
    auto s = store::NewHybridStore(std::move(c));
    ASSERT_TRUE(s) << Message(s);
    store_ = *s;
    meshca::MeshCAServiceOptions o;
    o.clock = &clock_;
    o.metrics = &metrics_;
    auto svc = meshca::MeshCAService::New(std::make_shared<meshca::HybridCAStore>(store_, records_), o);
    ASSERT_TRUE(svc) << Message(svc);
    mesh_ca_ = *svc;
  }
  // Also runs when nothing is open: Start calls it the first time and TearDown may follow an
  // earlier Stop. The mesh CA goes first because it was built over the store.
  void Stop() {
    mesh_ca_.reset();
    if (store_) store_->Close().IgnoreError("the test reopens the file");
    store_.reset();
  }
  void TearDown() override { Stop(); }

  // Needs a prior Start, as it copies the shared pointers of that run. The related and logger
  // members stay unset.
  TrustInputs Inputs() {
    TrustInputs in;
    in.mesh_ca = mesh_ca_;
    in.store = store_;
    in.records = records_;
    in.sshca_key_id = "ssh-key-1";
    // Reads the member at call time, so a test can change setup_keys_ after building the service
    // and the next refresh sees it.
    in.setup_keys = [this]() -> std::optional<std::vector<types::SetupKey>> { return setup_keys_; };
    in.node_lookup = [](std::string_view id) -> std::optional<types::Node> {
      // Only n-1 is known. Any other node has no stored name, which is why alerts below show
      // "alpha" for n-1 but the bare id for n-2.
      if (id != "n-1") return std::nullopt;
      types::Node n;
      n.id = "n-1";
      n.name = "alpha";
      n.kind = "peer";
      n.agent_version = "1.2.3";
      return n;
    };
    return in;
  }

  // The mesh CA rotation as the maintenance command writes it, beside the
  // closed store.
  void RotateOffline(int grace_days) {
    Stop();
    store::SQLiteDB db(dir_.File("coordinator.db"));
    auto row = db.QueryRow(Context::Background(), "SELECT cert, key FROM mesh_ca WHERE id = 1");
    ASSERT_TRUE(row) << Message(row);
    // Column 1 holds the wrapped private key and column 0 the certificate; the rotation needs the
    // key unwrapped.
    auto pem = meshca::DecryptCAKeyV3(*row->Text(1), kKEK);
    ASSERT_TRUE(pem) << Message(pem);
    // Grace is counted from the fake clock, so the test can compute its end exactly and step past
    // it.
    auto r = meshca::RotateMeshCA(*row->Text(0), *pem, grace_days, clock_);
    ASSERT_TRUE(r) << Message(r);
    ASSERT_TRUE(meshca::ApplyMeshCARotation(&db, &*r, kKEK));
  }

  // Valid only between Start and Stop, since Stop resets mesh_ca_.
  std::string CurrentID() { return core::CAIdentityFromPEM(mesh_ca_->ca()->ca_cert_pem()); }

  // Time moves only when a test advances it, so expected timestamps can be worked out from
  // midnight on 1 June 2026.
  FakeClock clock_{Time::Date(2026, 6, 1)};
  catest::TempDir dir_;
  core::MemorySink sink_;
  metrics::EnhancedMetrics metrics_;
  std::shared_ptr<meshca::CARecords> records_;
  std::shared_ptr<store::HybridStore> store_;
  std::shared_ptr<meshca::MeshCAService> mesh_ca_;
  // Starts as nullopt, which stands for having no setup-key store at all.
  std::optional<std::vector<types::SetupKey>> setup_keys_;
};

// Takes two nodes through a rotation: converged on the old authority, stale after the restart, in
// grace once their bundles are renewed, and current with a new certificate. It then lets the grace
// window lapse with one node left behind.
TEST_F(TrustServiceTest, ViewConvergesAfterARotationAndRestart) {
  Start();
  const std::string old_id = CurrentID();
  {
    // The inner scope makes this service drop its shared store and mesh CA before RotateOffline
    // closes them.
    TrustHealthService th(Inputs(), &clock_);
    auto before = Holding(old_id, {old_id});
    th.IngestHeartbeat("n-1", &before);
    th.IngestHeartbeat("n-2", &before);
    auto view = th.registry().Snapshot();
    EXPECT_EQ(view.current_ca_id, old_id);
    EXPECT_EQ(view.prev_ca_id, "");
    EXPECT_EQ(view.ca_rotation_seq, 0);
    EXPECT_TRUE(view.converged);
    EXPECT_EQ(view.sshca_key_id, "ssh-key-1");
  }

  RotateOffline(7);
  Start();  // the restart loads the new authority
  const std::string new_id = CurrentID();
  // Had the rotation not changed the authority, the stale and grace checks below would mean
  // nothing.
  ASSERT_NE(new_id, old_id);
  TrustHealthService th(Inputs(), &clock_);
  std::vector<types::MonitoringEvent> recorded;
  auto record = [&](const types::MonitoringEvent& e) { recorded.push_back(e); };

  // Nodes still on the old material after the restart: stale.
  auto old_material = Holding(old_id, {old_id});
  th.IngestHeartbeat("n-1", &old_material);
  th.IngestHeartbeat("n-2", &old_material);
  th.RunJanitorPass(record);
  auto view = th.registry().Snapshot();
  EXPECT_EQ(view.prev_ca_id, old_id);
  EXPECT_EQ(view.prev_grace_until, clock_.Now().Add(Duration::Hours(24 * 7)).FormatRFC3339());
  EXPECT_EQ(view.ca_rotation_seq, 1);
  EXPECT_EQ(view.summary.stale, 2);
  EXPECT_FALSE(view.converged);
  // Two stale nodes give a single event that lists both.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].detail, "Nodes holding retired-CA trust material: alpha, n-2");

  // The renewal hands out both authorities: the bundle now holds the new
  // one while the certificate is still the old one's (grace), then a new
  // certificate (current).
  auto bundle = mesh_ca_->GetCertRenewResponseWithPrev();
  ASSERT_TRUE(bundle);
  ASSERT_EQ(core::CAIdentityFromPEM(bundle->ca_cert_prev), old_id);
  // The old id as issuer together with the new id in the bundle is the mix that counts as grace.
  auto renewed_bundle = Holding(old_id, {core::CAIdentityFromPEM(bundle->ca_cert), old_id});
  th.IngestHeartbeat("n-1", &renewed_bundle);
  th.IngestHeartbeat("n-2", &renewed_bundle);
  view = th.registry().Snapshot();
  EXPECT_EQ(view.summary.grace, 2);
  EXPECT_TRUE(view.converged) << "grace counts as moved";
  auto issued = mesh_ca_->IssueNodeCert("n-1", "100.64.0.1");
  ASSERT_TRUE(issued) << Message(issued);
  // Only n-1 gets a new certificate, so the summary splits into one current node and one in grace.
  auto renewed = Holding(core::CAIdentityFromPEM(issued->ca_cert_pem), {new_id, old_id});
  EXPECT_EQ(renewed.cert_issuer_id, new_id);
  th.IngestHeartbeat("n-1", &renewed);
  view = th.registry().Snapshot();
  EXPECT_EQ(view.summary.current, 1);
  EXPECT_EQ(view.summary.grace, 1);

  // Past the grace end the previous authority is no longer handed over: the
  // node left on it is stale and reported.
  recorded.clear();
  // The window is 7 * 24 = 168 hours; one more second puts the clock clearly past its end.
  clock_.Advance(Duration::Hours(24 * 7) + Duration::Seconds(1));
  // Both nodes report again at the new time, so the outcome rests on what they hold and not on the
  // age of their reports.
  th.IngestHeartbeat("n-1", &renewed);
  th.IngestHeartbeat("n-2", &renewed_bundle);
  th.RunJanitorPass(record);
  view = th.registry().Snapshot();
  EXPECT_EQ(view.prev_ca_id, "");
  // The report from n-2 is the same one that earned grace before; only the loss of the previous
  // authority turns it stale.
  EXPECT_EQ(view.summary.stale, 1);
  EXPECT_FALSE(view.converged);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].detail, "Nodes holding retired-CA trust material: n-2");
  th.IngestHeartbeat("n-2", &renewed);
  EXPECT_TRUE(th.registry().Snapshot().converged);
}

// Checks the values that come from the store, then a setup-key list that appears while the service
// is running.
TEST_F(TrustServiceTest, RefreshReadsTheEpochWindowAndSetupKeys) {
  Start();
  // Written before the service is built, so the constructor's own refresh must pick them up.
  // Midnight plus two hours gives the 02:00:00Z expected below.
  ASSERT_TRUE(records_->SetTrustRemediationUntil(*store_, clock_.Now().Add(Duration::Hours(2))));
  ASSERT_TRUE(store_->sqlite()->Exec(Context::Background(),
                                     "INSERT INTO sshca_rotation (id, rotation_id) VALUES (1, 4)"));
  TrustHealthService th(Inputs(), &clock_);
  auto view = th.registry().Snapshot();
  EXPECT_EQ(view.sshca_rotation_id, 4);
  EXPECT_EQ(view.trust_remediation_until, "2026-06-01T02:00:00Z");
  EXPECT_TRUE(view.setup_keys_empty) << "no setup-key store: nothing heard";
  std::vector<types::MonitoringEvent> recorded;
  th.RunJanitorPass([&](const types::MonitoringEvent& e) { recorded.push_back(e); });
  EXPECT_TRUE(recorded.empty()) << "no list, so no alert about having no keys";

  types::SetupKey key;
  key.id = "sk-1";
  key.name = "office";
  key.expires_at = clock_.Now().Add(Duration::Hours(24 * 2));
  setup_keys_ = std::vector<types::SetupKey>{key};
  // No new service is needed: the pass refreshes first and so finds the key just added.
  th.RunJanitorPass([&](const types::MonitoringEvent& e) { recorded.push_back(e); });
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].type, "setup_key.expiring");
  view = th.registry().Snapshot();
  ASSERT_EQ(view.setup_keys.size(), 1u);
  // The key expires 48 hours after the fixed clock, hence two days.
  EXPECT_EQ(view.setup_key_days_remaining, 2);

  // Without a mesh authority or a store nothing is current.
  TrustHealthService bare(TrustInputs{}, &clock_);
  // With no current authority to compare against, the report can be neither current nor stale and
  // counts as unknown.
  auto report = Holding("x", {"x"});
  bare.IngestHeartbeat("n-9", &report);
  auto v = bare.registry().Snapshot();
  EXPECT_EQ(v.summary.unknown, 1);
  EXPECT_FALSE(v.converged);
}

TEST_F(TrustServiceTest, RouteAndDirectRoutes) {
  Start();
  TrustHealthService th(Inputs(), &clock_);
  auto mine = Holding(CurrentID(), {CurrentID()});
  th.IngestHeartbeat("n-1", &mine);

  core::http::testing::ResponseRecorder w;
  auto r = core::http::testing::NewRequest("GET", "/v1/security/trust-health");
  th.HandleTrustHealth(w, r);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "application/json");
  // Pins the order of the leading fields as well as their values. The rotation id is 0 because
  // this test writes no SSH rotation row.
  EXPECT_TRUE(w.body.starts_with("{\"current_ca_id\":\"" + CurrentID() + "\",\"sshca_rotation_id\":0,\"converged\":true,"))
      << w.body;
  EXPECT_NE(w.body.find(R"("node_id":"n-1","name":"alpha","kind":"peer","state":"current")"), std::string::npos);
  EXPECT_NE(w.body.find(R"("agent_version":"1.2.3")"), std::string::npos);
  // HEAD is refused too, as the handler accepts the exact method GET and nothing else.
  for (const char* method : {"POST", "HEAD", "DELETE"}) {
    core::http::testing::ResponseRecorder bad;
    auto req = core::http::testing::NewRequest(method, "/v1/security/trust-health");
    th.HandleTrustHealth(bad, req);
    EXPECT_EQ(bad.code, 405) << method;
  }

  // Only "direct" routes to a named peer reach the check; without a
  // relation test nothing is judged unrelated.
  std::vector<types::MonitoringEvent> events;
  auto record = [&](const types::MonitoringEvent& e) { events.push_back(e); };
  th.ObserveMeshRoute("n-1", "direct", "n-2", record);
  EXPECT_TRUE(events.empty());
  TrustInputs in = Inputs();
  int tests = 0;
  // Answers "unrelated" to everything and counts its calls, so a zero count shows that a route was
  // dropped before the policy test.
  in.related = [&](std::string_view, std::string_view) {
    tests++;
    return false;
  };
  TrustHealthService checked(std::move(in), &clock_);
  checked.ObserveMeshRoute("n-1", "relay", "n-2", record);
  // The path comparison is case-sensitive, so "Direct" is ignored just like "relay".
  checked.ObserveMeshRoute("n-1", "Direct", "n-2", record);
  checked.ObserveMeshRoute("n-1", "direct", " ", record);
  EXPECT_EQ(tests, 0);
  checked.ObserveMeshRoute("n-1", "direct", "n-2", record);
  EXPECT_EQ(tests, 1);
  ASSERT_EQ(events.size(), 1u);
  // The event names the pair by both ids joined with a bar.
  EXPECT_EQ(events[0].resource, "n-1|n-2");
}

// Each team holds one node, so a case's result depends only on the rule's direction and flags and
// on the nodes asked about.
TEST(PairPolicyTest, Relationship) {
  auto team = [](std::string id, std::vector<std::string> peers) {
    types::Team t;
    t.id = std::move(id);
    t.peer_ids = std::move(peers);
    return t;
  };
  auto rule = [](bool enabled, std::vector<std::string> src, std::vector<std::string> dst, bool bidi) {
    types::ACLRule r;
    r.enabled = enabled;
    r.source_groups = std::move(src);
    r.dest_groups = std::move(dst);
    r.bidirectional = bidi;
    r.action = "deny";  // any action relates
    return r;
  };
  std::vector<types::Team> teams = {team("t-a", {"n-a"}), team("t-b", {"n-b"})};
  // The two reverse cases differ only in the bidirectional flag. The disabled case uses a rule
  // that would match both ways, so only the enabled flag can make it false.
  struct Case {
    const char* name;
    std::vector<types::ACLRule> rules;
    std::string a, b;
    bool want;
  } cases[] = {
      {"source to destination", {rule(true, {"t-a"}, {"t-b"}, false)}, "n-a", "n-b", true},
      {"reverse one-way", {rule(true, {"t-b"}, {"t-a"}, false)}, "n-a", "n-b", false},
      {"reverse bidirectional", {rule(true, {"t-b"}, {"t-a"}, true)}, "n-a", "n-b", true},
      {"disabled", {rule(false, {"t-a"}, {"t-b"}, true)}, "n-a", "n-b", false},
      {"node in no team", {rule(true, {"t-a"}, {"t-b"}, true)}, "n-a", "n-z", false},
      {"no rules", {}, "n-a", "n-b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PairHasPolicyRelationship(teams, c.rules, c.a, c.b), c.want) << c.name;
}

}  // namespace
}  // namespace velnor::trust
