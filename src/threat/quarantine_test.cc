/*
 * Tests peer quarantine from the in-memory registry down to its SQLite rows, and the text built
 * for security events. The registry tests pass each moment in by hand. The store tests share one
 * fixture, which wires a registry, a MeshQuarantine and a store over one temporary directory and a
 * fake clock, so a store can be closed and reopened on the same file. The snapshot tests build on
 * that fixture: they record incidents, export them, import them again and compare row counts or
 * exact JSON. In the fixture the quarantine must be in the store's config before the store is
 * built, and be attached to it afterwards.
 */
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

// The base moment of the tests. Expected texts such as "2026-03-01 10:30:00" are offsets from it,
// so changing it means changing them too.
const Time kTen = Time::Date(2026, 3, 1, 10, 0, 0);

// Leaving out expires gives the zero time, which means a containment without an end, not one that
// has already ended.
types::QuarantineEntry Entry(std::string peer, Time created, Time expires = Time()) {
  types::QuarantineEntry e;
  e.peer_id = std::move(peer);
  e.mesh_ip = "100.64.0.9";
  e.reason = "mesh_confirmed_compromise";
  e.created_at = created;
  e.expires_at = expires;
  return e;
}

// Keeps the order of the list, so comparing the result with a vector checks the sorting as well as
// the members.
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
  // The three are "a", " a" and "forever". Peer ids are not trimmed, so the leading space makes a
  // key of its own.
  EXPECT_EQ(Peers(r.Snapshot(kTen)).size(), 3u);
  EXPECT_EQ(r.Active("forever", kTen)->created_at, kTen);  // zero created_at became now

  // The order of the cases matters. The expiry moment itself still counts as contained and one
  // nanosecond later does not. The third case asks about the expiry moment again and now expects
  // false: the lookup past the end has dropped the entry, so going back in time does not revive
  // it.
  struct Case {
    Time at;
    bool active;
  } cases[] = {{end, true}, {end.Add(Duration::Nanoseconds(1)), false}, {end, false}};
  for (const auto& c : cases) EXPECT_EQ(r.Active("a", c.at).has_value(), c.active) << c.at.FormatRFC3339Nano();

  // A second Add replaces the first, also with an earlier expiry.
  r.Add(Entry("b", kTen, end));
  // The new expiry is 10:01, so at 10:02 the peer is free although the first Add ran until 10:30.
  // The later entry wins whole; the longer expiry is not kept.
  r.Add(Entry("b", kTen, kTen.Add(Duration::Minutes(1))));
  EXPECT_FALSE(r.Active("b", kTen.Add(Duration::Minutes(2))));
  EXPECT_TRUE(r.Active("forever", kTen.Add(Duration::Hours(100000))));

  r.Remove("forever");
  // Removing a peer that is not held is a no-op.
  r.Remove("missing");
  EXPECT_FALSE(r.Active("forever", kTen));

  // Four entries go in and one comes out: "old" ended an hour before now, the empty peer id is
  // ignored, and of the two "c" entries the later in the list wins, hence created_at 10:05. The "
  // a" entry from above has no expiry, so its absence shows that Replace drops the former content
  // and does not merge.
  r.Replace({Entry("old", kTen.Add(Duration::Hours(-2)), kTen.Add(Duration::Hours(-1))), Entry("", kTen),
             Entry("c", kTen, end), Entry("c", kTen.Add(Duration::Minutes(5)), end)},
            kTen);
  auto snap = r.Snapshot(kTen);
  ASSERT_EQ(Peers(snap), std::vector<std::string>{"c"});
  EXPECT_EQ(snap[0].created_at, kTen.Add(Duration::Minutes(5)));
}

TEST(QuarantineRegistryTest, SnapshotIsNewestFirst) {
  QuarantineRegistry r;
  // Added in an order that is neither oldest nor newest first, so the expected order can only come
  // from sorting by created_at.
  r.Add(Entry("p1000", kTen));
  r.Add(Entry("p1005", kTen.Add(Duration::Minutes(5))));
  r.Add(Entry("p1002", kTen.Add(Duration::Minutes(2))));
  EXPECT_EQ(Peers(r.Snapshot(kTen)), (std::vector<std::string>{"p1005", "p1002", "p1000"}));
  // An hour before the entries were created they are still listed: only the expiry filters, a
  // created_at in the future does not.
  EXPECT_TRUE(r.Snapshot(kTen.Add(Duration::Hours(-1))).size() == 3u);
}

// The detail is the summary followed by key=value parts joined with " | ", in a fixed order that
// does not depend on how the evidence was filled. Empty parts are left out together with their
// separator, so the first case has no leading " | ". Evidence keys such as count and incident_id
// do not reach the text. The resource is the node when there is one; with only an ip set it is the
// ip.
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
         // Only the exact text "0" suppresses the duration. "00" is printed as it stands, so the
         // value is compared as text and not as a number.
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
  // The event type is the source domain plus ".remediation_failed". The request's one action shows
  // up three times: in the summary, as suggested_action and as requested_action.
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
  // Each call starts with an empty registry, so whatever is contained after a reopen was read back
  // from disk. The hooks go into the config first because the store uses them while it loads;
  // Attach follows because it needs the finished store. Close must have run before a second Open,
  // since the former quarantine still refers to the registry that is replaced here.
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
    // The empty pointer also tells TearDown that there is nothing left to close.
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

  // Members are destroyed in reverse order, so the store goes before the quarantine, registry,
  // clock, sink and directory it was built with. Keep store_ last.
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
  // Moves to 10:10 before the reopen: node-8 ended at 10:05 and must not come back, while node-7
  // runs until 10:30 and must keep that end, not start a new half hour.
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
    // MergePersistedLocked needs the store's write lock held by the caller. The block ends before
    // Release below, which takes that lock itself and would otherwise wait for it forever. The
    // first call counts node-7 alone, as node-8 has expired; the second counts nothing, because
    // only newly armed entries count.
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
  // The second mark overwrites the first: one row per peer, holding the latest time.
  q_->MarkDelivered("node-7", kTen.Add(Duration::Minutes(1)));
  EXPECT_EQ(Column("SELECT delivered_at FROM mesh_containment_deliveries"), "2026-03-01 10:01:00");

  // Three quarantined incidents of a peer whose containment has ended, one
  // of a peer still contained.
  for (const char* peer : {"node-7", "node-7", "node-7", "node-9"}) {
    // The signals fall at 10:00, 10:31 and 11:02 for node-7 and at 11:33 for node-9, and the loop
    // leaves the clock at 12:04. Each incident is put into the "quarantined" status, which is what
    // the expiry looks for.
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
  // This containment ended at 10:30, long before the clock's 12:04, so node-7 counts as released;
  // node-9 has no expiry and stays contained. Hence three incidents are resolved and one remains
  // quarantined.
  ASSERT_TRUE(q_->Contain(Entry("node-7", kTen, kTen.Add(Duration::Minutes(30)))));
  EXPECT_EQ(q_->ExpireAt(*store_, clock_.Now()), 3);
  EXPECT_EQ(store::testing::LinesWith(sink_, "mesh_containment_expiry_reconciled").size(), 1u);
  // A second run finds nothing to resolve and writes no log line, so the count of lines stays at
  // one.
  EXPECT_EQ(q_->ExpireAt(*store_, clock_.Now()), 0);
  EXPECT_EQ(store::testing::LinesWith(sink_, "mesh_containment_expiry_reconciled").size(), 1u);
  EXPECT_EQ(Column("SELECT count(*) FROM mesh_incidents WHERE status = 'quarantined'"), "1");
  // The expiry leaves the delivery mark of node-7 in place.
  EXPECT_EQ(Column("SELECT count(*) FROM mesh_containment_deliveries"), "1");
}


// Incidents travel in the snapshot with all their signals and actions, and
// an import replaces the tables in one transaction.
class IncidentSnapshotTest : public MeshQuarantineStoreTest {
 protected:
  void SetUp() override { Open(); }
  // Sends the signals one second apart, close enough to join one incident, and returns the
  // incident as it stood after the last one. It uses EXPECT because gtest's ASSERT macros cannot
  // be used in a function that returns a value.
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
  // Starts from a fresh export and swaps only the incidents, so the rest of the document matches
  // what the store already holds and a failure can be put down to the incidents.
  Status Import(const std::vector<types::Incident>& list) {
    auto snap = store::ExportSnapshot(*store_);
    if (!snap) return Fail(snap.error());
    snap->mesh_incidents.clear();
    for (const auto& i : list) snap->mesh_incidents.push_back(json::RawMessage{*json::Encode(i)});
    return store::ImportSnapshot(*store_, std::move(*snap));
  }
  // Incidents, signals and actions in that order, for example "2/502/1".
  std::string Counts() {
    return Column("SELECT count(*) FROM mesh_incidents") + "/" + Column("SELECT count(*) FROM mesh_incident_signals") +
           "/" + Column("SELECT count(*) FROM mesh_incident_actions");
  }
};

TEST_F(IncidentSnapshotTest, ExportAndImportRoundTrip) {
  // 500 signals from 10:00:00 to 10:08:19, all in one incident. With the 2 of node-2, five hours
  // earlier, that makes the 502 signals counted below.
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
  // Within an incident the signals run oldest first, the reverse of the order of the incidents.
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
  // One loop body without braces: the chained assignment empties the three texts, and after the
  // comma the score is cleared.
  for (auto& sig : bare.signals) sig.id = sig.incident_id = sig.entity_key = "", sig.score_delta = 0;
  ASSERT_TRUE(Import({bare}));
  // The column holds the empty text as imported; "open" appears only when the incident is read
  // back, as the export below shows.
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
  // Brings back both incidents, since the import above left only one. This is the state each
  // failed import has to leave untouched, including the rows it had already deleted.
  ASSERT_TRUE(Import(out));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<types::Incident> spoiled = out;
    c.spoil(spoiled);
    EXPECT_FALSE(Import(spoiled));
    EXPECT_EQ(Counts(), "2/502/1");
  }
  // An empty list is a valid import and clears all three tables.
  ASSERT_TRUE(Import({}));
  EXPECT_EQ(Counts(), "0/0/0");
}

// An incident read that fails fails the save and the export: a snapshot
// with an empty list in its place would empty the tables once imported.
TEST_F(IncidentSnapshotTest, UnreadableIncidentsFailTheSaveAndTheExport) {
  Record("node-1", kTen, 3);
  auto exec = [&](const char* sql) { ASSERT_TRUE(store_->sqlite()->Exec(Context::Background(), sql, {})); };
  // Takes away only the signals table, so the incidents themselves can still be read. The export
  // must fail all the same, and its error names mesh_incidents as a whole. Renaming is reversible,
  // so the end of the test can check that the data is still there.
  exec("ALTER TABLE mesh_incident_signals RENAME TO mesh_incident_signals_away");
  auto exported = store::ExportSnapshot(*store_);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message(), "store unavailable: snapshot copy failed: unreadable mesh_incidents");
  auto saved = store::SaveSnapshot(*store_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "store unavailable: snapshot copy failed: unreadable mesh_incidents");
  exec("ALTER TABLE mesh_incident_signals_away RENAME TO mesh_incident_signals");
  ASSERT_EQ(Exported().size(), 1u);
  EXPECT_EQ(Exported()[0].signals.size(), 3u);
}

// The exported incidents, byte for byte, from rows of every column type
// SQLite may hold: how the side store's rows read back is part of the
// stored document. Rows that do not scan (a word in an integer column, a
// real there) are left out, as before.
TEST_F(IncidentSnapshotTest, ExportedIncidentBytesAreStable) {
  auto exec = [&](const std::string& sql) {
    auto r = store_->sqlite()->ExecScript(Context::Background(), sql);
    ASSERT_TRUE(r) << r.error().message() << "\n" << sql;
  };
  // The rows are written with plain SQL, so values the store's own functions would not produce
  // reach the reader. Left out are inc-c (score 'many'), inc-d (score 2.5) and sig-4 (duration
  // 'x'), and sig-5 goes with its incident. Others are converted: the number 7 becomes the text
  // "7", the blob becomes "node-b", '42' becomes 42.
  exec(R"SQL(
INSERT INTO mesh_incidents (id, entity_key, node_id, peer_id, source_ip, severity, status, score, signal_count,
  title, summary, suggested_action, suggested_duration_seconds, confidence, last_signal_kind, auto_action_eligible,
  auto_action_attempted, auto_actioned, evidence, first_seen, last_seen, updated_at) VALUES
 ('inc-a', 'peer:node-1', 'node-r', 'node-1', '100.64.1.2', 'dangerous', 'open', 60, 2, 'Dangerous "mesh" activity',
  'port scan é ☃', 'temporary_block', 900, 'high', 'port_scan', 1, 0, 1, '{"count":"12","note":"a\"b"}',
  '2026-03-01 12:00:00', '2026-03-01 12:05:00.25+00:00', '2026-03-01T12:06:00Z'),
 ('inc-b', 'ip:10.0.0.9', 7, X'6E6F64652D62', '', 'WARNING', 'Quarantined', '42', 1.0, '', '', '', 0, '', '', 2, '1',
  0, '', 1700000000, 1700000000.5, 'not a time'),
 ('inc-c', 'peer:node-3', '', 'node-3', '', 'low', 'resolved', 'many', 0, '', '', '', 0, '', '', 0, 0, 0, 'null',
  '2026-02-01 00:00:00', '2026-02-01 00:00:00', '2026-02-01 00:00:00'),
 ('inc-d', 'peer:node-4', '', 'node-4', '', 'low', 'benign', 2.5, 0, '', '', '', 0, '', '', 0, 0, 0, '[1]',
  '2026-01-01 00:00:00', '2026-01-01 00:00:00', '2026-01-01 00:00:00'),
 ('inc-e', 'peer:node-5', '', 'node-5', '', 'critical', 'acknowledged', 0, 0, '', '', '', 0, '', '', 0, 0, 0,
  '{"x":1}', '2025-12-01 00:00:00', '2025-12-01 00:00:00', '2025-12-01 00:00:00');
INSERT INTO mesh_incident_signals (id, incident_id, event_id, entity_key, node_id, peer_id, source_ip, kind,
  severity, confidence, suggested_action, suggested_duration_seconds, score_delta, count, unique_ports,
  unique_targets, unique_policies, unique_contexts, evidence, observed_at) VALUES
 ('sig-2', 'inc-a', 'ev-2', 'peer:node-1', 'node-r', 'node-1', '100.64.1.2', 'port_scan', 'dangerous', 'high',
  'temporary_block', 900, 25, 12, 10, 0, 0, 0, '{"unique_ports":"10"}', '2026-03-01 12:05:00'),
 ('sig-1', 'inc-a', 'ev-1', 'peer:node-1', 'node-r', 'node-1', '100.64.1.2', 'port_scan', 'dangerous', 'high',
  'temporary_block', 900, 25, 12, 10, 3, 2, 1, '{}', '2026-03-01 12:00:00'),
 ('sig-3', 'inc-b', '', '', '', '', '', 'policy_probe', '', '', '', '-5', 0, 9223372036854775807, 0, 0, 0, 0,
  'oops{', '2026-03-01 12:00:00'),
 ('sig-4', 'inc-b', '', '', '', '', '', 'policy_probe', '', '', '', 'x', 0, 0, 0, 0, 0, 0, '{}',
  '2026-03-01 12:00:01'),
 ('sig-5', 'inc-c', 12, 3.5, X'00', '', '', 'lateral', '', '', '', 0, 0, 0, 0, 0, 0, 0, X'7B7D', 5);
INSERT INTO mesh_incident_actions (id, incident_id, action, status, actor, reason, error, evidence, created_at,
  executed_at) VALUES
 ('act-1', 'inc-a', 'quarantine_peer', 'executed', 'admin@example.com', 'because', '', '{"peer_id":"node-1"}',
  '2026-03-01 12:07:00', '2026-03-01 12:07:01'),
 ('act-2', 'inc-a', 'block_ip', 'failed', 'auto', '', 'boom', '{}', '2026-03-01 12:06:00', NULL),
 ('act-3', 'inc-b', 'mark_benign', 'executed', '', '', '', '', 1700000000, ''),
 ('act-4', 'inc-e', 'notify', 'executed', '', '', '', '{}', '2025-12-01 00:00:00', 0.5);
)SQL");
  auto snap = store::ExportSnapshot(*store_);
  ASSERT_TRUE(snap) << snap.error().message();
  auto got = json::Encode(snap->mesh_incidents);
  ASSERT_TRUE(got);
  // Times that do not parse, numbers and NULL come out as the zero time, unknown severities as
  // "suspicious", 'Quarantined' with a capital as "open", and a flag of 2 as false. Evidence that
  // is not an object of strings is dropped. The order follows the stored last_seen: inc-a leads
  // although its own last_seen reads as the zero time, and inc-b comes last because its number
  // sorts below the date texts.
  const std::string want =
      R"JSON([{"id":"inc-a","entity_key":"peer:node-1","node_id":"node-r","peer_id":"node-1",)JSON"
      R"JSON("source_ip":"100.64.1.2","severity":"dangerous","status":"open","score":60,"signal_count":2,)JSON"
      R"JSON("title":"Dangerous \"mesh\" activity","summary":"port scan é ☃",)JSON"
      R"JSON("suggested_action":"temporary_block","suggested_duration_seconds":900,"confidence":"high",)JSON"
      R"JSON("last_signal_kind":"port_scan","auto_action_eligible":true,"auto_action_attempted":false,)JSON"
      R"JSON("auto_actioned":true,"first_seen":"2026-03-01T12:00:00Z","last_seen":"0001-01-01T00:00:00Z",)JSON"
      R"JSON("updated_at":"2026-03-01T12:06:00Z","evidence":{"count":"12","note":"a\"b"},)JSON"
      R"JSON("signals":[{"id":"sig-1","incident_id":"inc-a","event_id":"ev-1","entity_key":"peer:node-1",)JSON"
      R"JSON("node_id":"node-r","peer_id":"node-1","source_ip":"100.64.1.2","kind":"port_scan",)JSON"
      R"JSON("severity":"dangerous","confidence":"high","suggested_action":"temporary_block",)JSON"
      R"JSON("suggested_duration_seconds":900,"score_delta":25,"count":12,"unique_ports":10,"unique_targets":3,)JSON"
      R"JSON("unique_policies":2,"unique_contexts":1,"observed_at":"2026-03-01T12:00:00Z"},{"id":"sig-2",)JSON"
      R"JSON("incident_id":"inc-a","event_id":"ev-2","entity_key":"peer:node-1","node_id":"node-r",)JSON"
      R"JSON("peer_id":"node-1","source_ip":"100.64.1.2","kind":"port_scan","severity":"dangerous",)JSON"
      R"JSON("confidence":"high","suggested_action":"temporary_block","suggested_duration_seconds":900,)JSON"
      R"JSON("score_delta":25,"count":12,"unique_ports":10,"evidence":{"unique_ports":"10"},)JSON"
      R"JSON("observed_at":"2026-03-01T12:05:00Z"}],"actions":[{"id":"act-2","incident_id":"inc-a",)JSON"
      R"JSON("action":"block_ip","status":"failed","actor":"auto","error":"boom",)JSON"
      R"JSON("created_at":"2026-03-01T12:06:00Z","executed_at":"0001-01-01T00:00:00Z"},{"id":"act-1",)JSON"
      R"JSON("incident_id":"inc-a","action":"quarantine_peer","status":"executed","actor":"admin@example.com",)JSON"
      R"JSON("reason":"because","evidence":{"peer_id":"node-1"},"created_at":"2026-03-01T12:07:00Z",)JSON"
      R"JSON("executed_at":"2026-03-01T12:07:01Z"}]},{"id":"inc-e","entity_key":"peer:node-5","peer_id":"node-5",)JSON"
      R"JSON("severity":"suspicious","status":"acknowledged","score":0,"signal_count":0,"title":"","summary":"",)JSON"
      R"JSON("auto_action_eligible":false,"auto_action_attempted":false,"auto_actioned":false,)JSON"
      R"JSON("first_seen":"2025-12-01T00:00:00Z","last_seen":"2025-12-01T00:00:00Z",)JSON"
      R"JSON("updated_at":"2025-12-01T00:00:00Z","actions":[{"id":"act-4","incident_id":"inc-e",)JSON"
      R"JSON("action":"notify","status":"executed","actor":"","created_at":"2025-12-01T00:00:00Z",)JSON"
      R"JSON("executed_at":"0001-01-01T00:00:00Z"}]},{"id":"inc-b","entity_key":"ip:10.0.0.9","node_id":"7",)JSON"
      R"JSON("peer_id":"node-b","severity":"suspicious","status":"open","score":42,"signal_count":1,"title":"",)JSON"
      R"JSON("summary":"","auto_action_eligible":false,"auto_action_attempted":true,"auto_actioned":false,)JSON"
      R"JSON("first_seen":"0001-01-01T00:00:00Z","last_seen":"0001-01-01T00:00:00Z",)JSON"
      R"JSON("updated_at":"0001-01-01T00:00:00Z","signals":[{"id":"sig-3","incident_id":"inc-b",)JSON"
      R"JSON("kind":"policy_probe","suggested_duration_seconds":-5,"score_delta":0,"count":9223372036854775807,)JSON"
      R"JSON("observed_at":"2026-03-01T12:00:00Z"}],"actions":[{"id":"act-3","incident_id":"inc-b",)JSON"
      R"JSON("action":"mark_benign","status":"executed","actor":"","created_at":"0001-01-01T00:00:00Z",)JSON"
      R"JSON("executed_at":"0001-01-01T00:00:00Z"}]}])JSON";
  EXPECT_EQ(*got, want);

  // The stored document carries the same bytes.
  ASSERT_TRUE(store::SaveSnapshot(*store_));
  auto row = store_->sqlite()->QueryRow(Context::Background(), "SELECT data FROM snapshots WHERE id = 1");
  ASSERT_TRUE(row);
  // Searching for the whole array behind its key shows that the saved document holds it verbatim,
  // with no other spacing or key order.
  EXPECT_NE(row->Text(0)->find("\"mesh_incidents\":" + want), std::string::npos);
}

// A quarantine entry always carries "delivered_at": the zero time in the
// stored document and its export, the latest delivery in the list.
TEST_F(IncidentSnapshotTest, QuarantineEntriesAlwaysWriteDeliveredAt) {
  // Without an expiry, so both expires_at and delivered_at are zero here and must be written out,
  // not omitted.
  ASSERT_TRUE(q_->Contain(Entry("node-7", kTen)));
  const std::string want =
      R"({"peer_id":"node-7","mesh_ip":"100.64.0.9","reason":"mesh_confirmed_compromise",)"
      R"("created_at":"2026-03-01T10:00:00Z","expires_at":"0001-01-01T00:00:00Z",)"
      R"("delivered_at":"0001-01-01T00:00:00Z"})";
  auto snap = store::ExportSnapshot(*store_);
  ASSERT_TRUE(snap) << snap.error().message();
  ASSERT_EQ(snap->mesh_quarantine.size(), 1u);
  EXPECT_EQ(snap->mesh_quarantine[0].text, want);
  ASSERT_TRUE(store::SaveSnapshot(*store_));
  auto row = store_->sqlite()->QueryRow(Context::Background(), "SELECT data FROM snapshots WHERE id = 1");
  ASSERT_TRUE(row);
  EXPECT_NE(row->Text(0)->find("\"mesh_quarantine\":[" + want + "]"), std::string::npos) << *row->Text(0);

  // The mark comes after the export and the save, so the zero time above is that of an undelivered
  // entry. Its 10:01 lies ahead of the clock's 10:00 and is listed all the same.
  q_->MarkDelivered("node-7", kTen.Add(Duration::Minutes(1)));
  auto listed = q_->List(clock_.Now());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].delivered_at, kTen.Add(Duration::Minutes(1)));
}

TEST_F(IncidentSnapshotTest, RetentionZeroMeansThirtyDaysAndTakesActiveIncidents) {
  // Thirty days before March 1 is January 30. This incident dates from January 29 and goes,
  // although it is still quarantined; the one of node-2 dates from January 31 and stays.
  types::Incident gone = Record("node-1", kTen.AddDate(0, 0, -31), 3);
  types::IncidentAction q;
  q.incident_id = gone.id;
  q.action = "quarantine_peer";
  q.executed_at = kTen.AddDate(0, 0, -31);
  ASSERT_TRUE(store::RecordMeshIncidentAction(*store_, q, "quarantined", true, true));
  types::Incident kept = Record("node-2", kTen.AddDate(0, 0, -29), 1);
  // Taken literally, -4 would put the limit four days ahead and delete the kept incident as well.
  // The expected 0 shows that a negative value does not do that.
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
  // The comparison adds 1 for each line that holds the text and 0 for the others.
  for (const auto& l : sink_.Lines()) logged += l.find("mesh_incidents_cleanup_complete") != std::string::npos;
  EXPECT_EQ(logged, 1);
}

}  // namespace
}  // namespace velnor::threat
