#include "threat/quarantine.h"

#include <gtest/gtest.h>

#include <functional>

#include "store/hybrid_store_test_util.h"
#include "store/parts/mesh_incidents_ops.h"
#include "store/parts/mesh_threat_part.h"
#include "store/snapshot.h"
#include "store/sqlite_db.h"
#include "threat/quarantine_store.h"
#include "threat/security_event.h"

namespace velnor::threat {
namespace {

const Time kTen = Time::Date(2026, 3, 1, 10, 0, 0);

types::QuarantineEntry Entry(std::string peer, Time created, Time expires = Time()) {
  types::QuarantineEntry e;
  e.peer_id = std::move(peer);
  e.mesh_ip = "100.64.0.9";
  e.reason = "mesh_confirmed_compromise";
  e.created_at = created;
  e.expires_at = expires;
  return e;
}

std::vector<std::string> Peers(const std::vector<types::QuarantineEntry>& l) {
  std::vector<std::string> out;
  for (const auto& e : l) out.push_back(e.peer_id);
  return out;
}

TEST(QuarantineRegistryTest, AddRemoveReplaceAndExpiry) {
  FakeClock clock(kTen);
  QuarantineRegistry r(&clock);
  Time end = kTen.Add(Duration::Minutes(30));
  r.Add(Entry("", kTen));  // no peer id: ignored
  r.Add(Entry("a", kTen, end));
  r.Add(Entry(" a", kTen));  // another key
  r.Add(Entry("forever", Time()));
  EXPECT_EQ(Peers(r.Snapshot(kTen)).size(), 3u);
  EXPECT_EQ(r.Active("forever", kTen)->created_at, kTen);  // zero created_at became now

  struct Case {
    Time at;
    bool active;
  } cases[] = {{end, true}, {end.Add(Duration::Nanoseconds(1)), false}, {end, false}};
  for (const auto& c : cases) EXPECT_EQ(r.Active("a", c.at).has_value(), c.active) << c.at.FormatRFC3339Nano();

  // A second Add replaces the first, also with an earlier expiry.
  r.Add(Entry("b", kTen, end));
  r.Add(Entry("b", kTen, kTen.Add(Duration::Minutes(1))));
  EXPECT_FALSE(r.Active("b", kTen.Add(Duration::Minutes(2))));
  EXPECT_TRUE(r.Active("forever", kTen.Add(Duration::Hours(100000))));

  r.Remove("forever");
  r.Remove("missing");
  EXPECT_FALSE(r.Active("forever", kTen));

  r.Replace({Entry("old", kTen.Add(Duration::Hours(-2)), kTen.Add(Duration::Hours(-1))), Entry("", kTen),
             Entry("c", kTen, end), Entry("c", kTen.Add(Duration::Minutes(5)), end)},
            kTen);
  auto snap = r.Snapshot(kTen);
  ASSERT_EQ(Peers(snap), std::vector<std::string>{"c"});
  EXPECT_EQ(snap[0].created_at, kTen.Add(Duration::Minutes(5)));
}

TEST(QuarantineRegistryTest, SnapshotIsNewestFirst) {
  QuarantineRegistry r;
  r.Add(Entry("p1000", kTen));
  r.Add(Entry("p1005", kTen.Add(Duration::Minutes(5))));
  r.Add(Entry("p1002", kTen.Add(Duration::Minutes(2))));
  EXPECT_EQ(Peers(r.Snapshot(kTen)), (std::vector<std::string>{"p1005", "p1002", "p1000"}));
  EXPECT_TRUE(r.Snapshot(kTen.Add(Duration::Hours(-1))).size() == 3u);
}

TEST(SecurityEventTest, DetailAndResource) {
  struct Case {
    const char* name;
    SecurityEvent e;
    std::string resource, detail;
  } cases[] = {
      {"executed only", [] { SecurityEvent e; e.executed_action = "quarantine_peer"; return e; }(), "",
       "executed_action=quarantine_peer"},
      {"zero duration left out", [] {
         SecurityEvent e;
         e.summary = "s";
         e.evidence = {{"suggested_duration_seconds", "0"}, {"count", "9"}, {"incident_id", "i"}};
         e.subject.ip = "100.64.0.9";
         return e;
       }(), "100.64.0.9", "s"},
      {"00 kept, node wins", [] {
         SecurityEvent e;
         e.summary = "s";
         e.evidence = {{"suggested_duration_seconds", "00"}, {"confidence", "high"}, {"reason", "r"}, {"error", "x"},
                       {"requested_action", "ban_ip"}};
         e.suggested_action = "ban_ip";
         e.subject = {"100.64.0.9", "peer-1", "node-1"};
         return e;
       }(), "node-1",
       "s | suggested_action=ban_ip | confidence=high | suggested_duration_seconds=00 | requested_action=ban_ip | "
       "reason=r | error=x"},
  };
  for (const auto& c : cases) {
    auto m = SecurityMonitoringEvent(c.e, "system:mesh-firewall");
    EXPECT_EQ(m.resource, c.resource) << c.name;
    EXPECT_EQ(m.detail, c.detail) << c.name;
  }
  types::RemediationRequest req;
  req.source_domain = "waf";
  req.action = "ban_ip";
  req.subject.ip = "100.64.0.3";
  req.reason = "waf_block";
  auto m = SecurityMonitoringEvent(RemediationFailedEvent(req, "boom", kTen), "system:waf");
  EXPECT_EQ(m.type, "waf.remediation_failed");
  EXPECT_EQ(m.severity, "error");
  EXPECT_EQ(m.detail, "Failed to execute ban_ip | suggested_action=ban_ip | requested_action=ban_ip | "
                      "reason=waf_block | error=boom");
}

// The registry and its rows on a real SQLite file, across a reopen.
class MeshQuarantineStoreTest : public ::testing::Test {
 protected:
  void Open() {
    registry_ = std::make_unique<QuarantineRegistry>(&clock_);
    q_ = std::make_shared<MeshQuarantine>(*registry_, &clock_);
    auto config = store::testing::TestConfig(dir_, &sink_, &clock_);
    config.hooks.mesh_threat = q_;
    auto s = store::NewHybridStore(config);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    q_->Attach(store_);
  }
  void Close() {
    ASSERT_TRUE(store_->Close());
    store_.reset();
  }
  void TearDown() override {
    if (store_) store_->Close().IgnoreError("test teardown");
  }
  std::string Column(const std::string& sql) {
    auto row = store_->sqlite()->QueryRow(Context::Background(), sql, {});
    if (!row) return "<none>";
    auto t = row->NullableText(0);
    return t ? *t : "<null>";
  }

  store::testing::TempDir dir_;
  core::MemorySink sink_;
  FakeClock clock_{kTen};
  std::unique_ptr<QuarantineRegistry> registry_;
  std::shared_ptr<MeshQuarantine> q_;
  std::shared_ptr<store::HybridStore> store_;
};

TEST_F(MeshQuarantineStoreTest, ContainmentSurvivesARestartWithItsExpiry) {
  Open();
  Time end = kTen.Add(Duration::Minutes(30));
  ASSERT_TRUE(q_->Contain(Entry("node-7", kTen, end)));
  ASSERT_TRUE(q_->Contain(Entry("node-8", kTen, kTen.Add(Duration::Minutes(5)))));
  EXPECT_EQ(Column("SELECT expires_at FROM mesh_quarantine WHERE peer_id = 'node-7'"), "2026-03-01 10:30:00");
  clock_.Advance(Duration::Minutes(10));
  Close();
  Open();
  auto active = q_->Snapshot(clock_.Now());
  ASSERT_EQ(Peers(active), (std::vector<std::string>{"node-7"}));
  EXPECT_EQ(active[0].expires_at, end);

  // From the row alone: a registry that lost the entry arms it again, an
  // expired row is not armed and stays in the table.
  registry_->Replace({}, clock_.Now());
  {
    store::StoreWriteLock lock(store_->mu());
    EXPECT_EQ(q_->MergePersistedLocked(*store_, clock_.Now()), 1);
    EXPECT_EQ(q_->MergePersistedLocked(*store_, clock_.Now()), 0);  // already active
  }
  EXPECT_EQ(q_->Snapshot(clock_.Now())[0].expires_at, end);
  EXPECT_EQ(Column("SELECT count(*) FROM mesh_quarantine"), "2");

  ASSERT_TRUE(q_->Release("node-7"));
  EXPECT_EQ(Column("SELECT count(*) FROM mesh_quarantine WHERE peer_id = 'node-7'"), "0");
  EXPECT_TRUE(q_->Snapshot(clock_.Now()).empty());
}

TEST_F(MeshQuarantineStoreTest, DeliveryMarkAndHourlyExpiry) {
  Open();
  q_->MarkDelivered("", kTen);
  EXPECT_EQ(Column("SELECT count(*) FROM mesh_containment_deliveries"), "0");
  q_->MarkDelivered("node-7", kTen);
  q_->MarkDelivered("node-7", kTen.Add(Duration::Minutes(1)));
  EXPECT_EQ(Column("SELECT delivered_at FROM mesh_containment_deliveries"), "2026-03-01 10:01:00");

  // Three quarantined incidents of a peer whose containment has ended, one
  // of a peer still contained.
  for (const char* peer : {"node-7", "node-7", "node-7", "node-9"}) {
    types::IncidentSignal s;
    s.kind = "confirmed_compromise";
    s.peer_id = peer;
    s.source_ip = "100.64.0.9";
    s.observed_at = clock_.Now();
    auto rec = store::RecordMeshIncidentSignal(*store_, s);
    ASSERT_TRUE(rec) << rec.error().message();
    types::IncidentAction a;
    a.incident_id = rec->incident.id;
    a.action = "quarantine_peer";
    ASSERT_TRUE(store::RecordMeshIncidentAction(*store_, a, "quarantined", true, true));
    clock_.Advance(Duration::Minutes(31));  // a new incident each time
  }
  ASSERT_TRUE(q_->Contain(Entry("node-9", kTen, Time())));
  ASSERT_TRUE(q_->Contain(Entry("node-7", kTen, kTen.Add(Duration::Minutes(30)))));
  EXPECT_EQ(q_->ExpireAt(*store_, clock_.Now()), 3);
  EXPECT_EQ(store::testing::LinesWith(sink_, "mesh_containment_expiry_reconciled").size(), 1u);
  EXPECT_EQ(q_->ExpireAt(*store_, clock_.Now()), 0);
  EXPECT_EQ(store::testing::LinesWith(sink_, "mesh_containment_expiry_reconciled").size(), 1u);
  EXPECT_EQ(Column("SELECT count(*) FROM mesh_incidents WHERE status = 'quarantined'"), "1");
  EXPECT_EQ(Column("SELECT count(*) FROM mesh_containment_deliveries"), "1");
}


// Incidents travel in the snapshot with all their signals and actions, and
// an import replaces the tables in one transaction.
class IncidentSnapshotTest : public MeshQuarantineStoreTest {
 protected:
  void SetUp() override { Open(); }
  types::Incident Record(std::string peer, Time at, int signals) {
    types::Incident last;
    for (int i = 0; i < signals; i++) {
      types::IncidentSignal s;
      s.kind = "port_scan";
      s.peer_id = peer;
      s.source_ip = "100.64.0.9";
      s.observed_at = at.Add(Duration::Seconds(i));
      auto r = store::RecordMeshIncidentSignal(*store_, s);
      EXPECT_TRUE(r) << r.error().message();
      if (r) last = r->incident;
    }
    return last;
  }
  std::vector<types::Incident> Exported() {
    auto snap = store::ExportSnapshot(*store_);
    EXPECT_TRUE(snap) << snap.error().message();
    std::vector<types::Incident> out;
    for (const auto& raw : snap->mesh_incidents) {
      types::Incident i;
      EXPECT_TRUE(json::Decode(raw.text, i)) << raw.text;
      out.push_back(std::move(i));
    }
    return out;
  }
  Status Import(const std::vector<types::Incident>& list) {
    auto snap = store::ExportSnapshot(*store_);
    if (!snap) return Fail(snap.error());
    snap->mesh_incidents.clear();
    for (const auto& i : list) snap->mesh_incidents.push_back(json::RawMessage{*json::Encode(i)});
    return store::ImportSnapshot(*store_, std::move(*snap));
  }
  std::string Counts() {
    return Column("SELECT count(*) FROM mesh_incidents") + "/" + Column("SELECT count(*) FROM mesh_incident_signals") +
           "/" + Column("SELECT count(*) FROM mesh_incident_actions");
  }
};

TEST_F(IncidentSnapshotTest, ExportAndImportRoundTrip) {
  types::Incident big = Record("node-1", kTen, 500);
  types::Incident old = Record("node-2", kTen.Add(Duration::Hours(-5)), 2);
  types::IncidentAction resolve;
  resolve.incident_id = old.id;
  resolve.action = "mark_benign";
  resolve.executed_at = kTen;
  ASSERT_TRUE(store::RecordMeshIncidentAction(*store_, resolve, "benign", false, false));

  std::vector<types::Incident> out = Exported();
  ASSERT_EQ(out.size(), 2u);  // inactive ones too, newest last_seen first
  EXPECT_EQ(out[0].id, big.id);
  ASSERT_EQ(out[0].signals.size(), 500u);  // no cap of the API lists
  for (size_t i = 1; i < out[0].signals.size(); i++) {
    EXPECT_FALSE(out[0].signals[i].observed_at.Before(out[0].signals[i - 1].observed_at));
  }
  EXPECT_EQ(out[1].status, "benign");
  ASSERT_EQ(out[1].actions.size(), 1u);

  // The same document back gives the same tables.
  ASSERT_TRUE(Import(out));
  EXPECT_EQ(Counts(), "2/502/1");
  EXPECT_EQ(Exported()[0].signals.size(), 500u);

  // Signals without ids take new ids, the incident's id and entity key and
  // their kind's score; an empty status stays empty and reads as "open".
  types::Incident bare = out[1];
  bare.status = "";
  bare.actions.clear();
  for (auto& sig : bare.signals) sig.id = sig.incident_id = sig.entity_key = "", sig.score_delta = 0;
  ASSERT_TRUE(Import({bare}));
  EXPECT_EQ(Column("SELECT status FROM mesh_incidents"), "");
  EXPECT_EQ(Column("SELECT count(*) FROM mesh_incident_signals WHERE incident_id = '" + bare.id +
                   "' AND entity_key = '" + bare.entity_key + "' AND id LIKE 'mesh-signal-%' AND score_delta = " +
                   std::to_string(types::IncidentSignalScore("port_scan"))),
            "2");
  EXPECT_EQ(Exported()[0].status, "open");

  // A duplicate id or a dangling incident id rolls everything back.
  struct Case {
    const char* name;
    std::function<void(std::vector<types::Incident>&)> spoil;
  } cases[] = {
      {"duplicate signal id", [](auto& l) { l[0].signals[1].id = l[0].signals[0].id; }},
      {"duplicate incident id", [](auto& l) { l[1].id = l[0].id; }},
      {"dangling incident id", [](auto& l) { l[0].signals[3].incident_id = "mesh-inc-nowhere"; }},
      {"dangling action", [](auto& l) { l[1].actions[0].incident_id = "mesh-inc-nowhere"; }},
  };
  ASSERT_TRUE(Import(out));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<types::Incident> spoiled = out;
    c.spoil(spoiled);
    EXPECT_FALSE(Import(spoiled));
    EXPECT_EQ(Counts(), "2/502/1");
  }
  ASSERT_TRUE(Import({}));
  EXPECT_EQ(Counts(), "0/0/0");
}

TEST_F(IncidentSnapshotTest, RetentionZeroMeansThirtyDaysAndTakesActiveIncidents) {
  types::Incident gone = Record("node-1", kTen.AddDate(0, 0, -31), 3);
  types::IncidentAction q;
  q.incident_id = gone.id;
  q.action = "quarantine_peer";
  q.executed_at = kTen.AddDate(0, 0, -31);
  ASSERT_TRUE(store::RecordMeshIncidentAction(*store_, q, "quarantined", true, true));
  types::Incident kept = Record("node-2", kTen.AddDate(0, 0, -29), 1);
  for (int64_t days : {0, -4}) {
    SCOPED_TRACE(days);
    auto n = store::CleanupMeshIncidentsDB(*store_, kTen, days);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, days == 0 ? 1 : 0);
  }
  EXPECT_EQ(Counts(), "1/1/0");  // the signals and the action went with it
  EXPECT_EQ(Column("SELECT id FROM mesh_incidents"), kept.id);
  // Only the sweep that deleted something logged.
  int logged = 0;
  for (const auto& l : sink_.Lines()) logged += l.find("mesh_incidents_cleanup_complete") != std::string::npos;
  EXPECT_EQ(logged, 1);
}

}  // namespace
}  // namespace velnor::threat
