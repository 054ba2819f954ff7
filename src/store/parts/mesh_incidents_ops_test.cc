/*
 * Checks how mesh incident signals are folded into incidents and how actions, releases, lists and
 * timestamps behave afterwards, mostly against the side store. The fixture builds a signal with
 * Signal(), stores it with Record() and moves the incident's status with Act(), so a test reads as
 * a timeline counted from kTen. Column() reads the raw stored text where the decoded value would
 * hide its form. Signals of one peer merge when they are close in time, so independent cases need
 * their own peer ids or widely spaced times. Two further tests cover the remediation policy row
 * and node lookup by mesh address.
 */
#include "store/parts/mesh_incidents_ops.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "store/parts/config_part.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/remote_ssh_part.h"
#include "store/parts/store_mode_test_util.h"
#include "store/sqlite_db.h"

namespace velnor::store::testing {
namespace {

using types::Incident;
using types::IncidentAction;
using types::IncidentSignal;

const Time kTen = Time::Date(2026, 3, 1, 10, 0, 0);

class MeshIncidentStoreTest : public StoreModeTest {
 protected:
  // A delta of 0 leaves the score to the kind, so "port_scan" gives 55, while a nonzero delta is
  // used as given. The fixed source_ip matters when peer is blank, because the incident is then
  // keyed by that address.
  IncidentSignal Signal(std::string kind, Time at, std::string peer = "node-1", int64_t delta = 0) {
    IncidentSignal s;
    s.kind = std::move(kind);
    s.peer_id = std::move(peer);
    s.source_ip = "100.64.0.9";
    s.node_id = "node-r";
    s.observed_at = at;
    s.score_delta = delta;
    return s;
  }
  // A failed write is reported and yields an empty Incident, so the test runs on; checks that
  // follow it may then fail as a consequence.
  Incident Record(IncidentSignal s) {
    auto r = RecordMeshIncidentSignal(store(), std::move(s));
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->incident : Incident{};
  }
  // status is the new status of the incident, not of the action. The action's own status follows
  // from error: empty gives "executed", anything else gives "failed" and leaves executed_at zero.
  Result<RecordedAction> Act(const std::string& incident, std::string status, std::string error = "",
                             bool attempted = false, bool actioned = false) {
    IncidentAction a;
    a.incident_id = incident;
    a.action = "acknowledge";
    // The blanks around the name let ActionsSetStatusAndFlags see that the actor is trimmed.
    a.actor = " ops ";
    a.executed_at = error.empty() ? clock_.Now() : Time();
    a.error = std::move(error);
    return RecordMeshIncidentAction(store(), a, status, attempted, actioned);
  }
  // One column of one side-store row.
  std::string Column(const std::string& sql, const SqlArgs& args = {}) {
    // Errors and NULL come back in angle brackets, so neither can be mistaken for an empty string
    // or for one of the stored texts the tests expect.
    auto row = store().sqlite()->QueryRow(Context::Background(), sql, args);
    if (!row) return "<" + row.error().message() + ">";
    auto t = row->NullableText(0);
    return t ? *t : "<null>";
  }
};

TEST_P(MeshIncidentStoreTest, MergeWindowFollowsLastSeen) {
  Incident a = Record(Signal("port_scan", kTen));
  EXPECT_EQ(a.status, "open");
  EXPECT_EQ(a.entity_key, "peer:node-1");
  EXPECT_EQ(a.severity, "dangerous");  // 55
  // One second inside the 30-minute window, which moves last_seen from 10:00 to 10:29:59 and so
  // lets the signal at 10:31 merge as well.
  EXPECT_EQ(Record(Signal("denied_burst", kTen.Add(Duration::Minutes(29) + Duration::Seconds(59)))).id, a.id);
  // Over 30 minutes after 10:00 but not after 10:29:59.
  Incident c = Record(Signal("denied_burst", kTen.Add(Duration::Minutes(31))));
  EXPECT_EQ(c.id, a.id);
  EXPECT_EQ(c.signal_count, 3);
  // The sum of the three signals is capped at 100, the same limit that a single delta of 120 meets
  // in MergeRules.
  EXPECT_EQ(c.score, 100);
  EXPECT_EQ(c.severity, "threat");
  EXPECT_EQ(c.title, "Threat activity from node-1");
  // More than 30 minutes after the incident's last_seen: a new one.
  Incident d = Record(Signal("denied_burst", kTen.Add(Duration::Minutes(62))));
  // 11:02 is 31 minutes after the last_seen of 10:31, so the window has closed although the first
  // incident is still open.
  EXPECT_NE(d.id, a.id);
  // An earlier signal still merges and moves last_seen back.
  Incident e = Record(Signal("denied_burst", kTen.Add(Duration::Minutes(50))));
  // 10:50 also lies within 30 minutes of the first incident's 10:31, so this shows that the
  // incident with the newer last_seen takes the signal.
  EXPECT_EQ(e.id, d.id);
  EXPECT_EQ(e.last_seen, kTen.Add(Duration::Minutes(50)));
  // An inactive incident never takes signals again.
  ASSERT_TRUE(Act(d.id, "resolved"));
  // The resolved incident was last seen at 10:50, one minute earlier, so time alone would have
  // allowed the merge. The check asks just for another id and leaves open which incident takes the
  // signal.
  EXPECT_NE(Record(Signal("denied_burst", kTen.Add(Duration::Minutes(51)))).id, d.id);
  // Signals without a peer are keyed by their address.
  Incident ip = Record(Signal("port_scan", kTen, " "));
  EXPECT_EQ(ip.entity_key, "ip:100.64.0.9");
  auto none = RecordMeshIncidentSignal(store(), Signal("port_scan", kTen, ""));
  ASSERT_TRUE(none);  // the address still gives a key
  IncidentSignal bare = Signal("port_scan", kTen, "");
  // With neither a peer nor an address there is nothing to build an entity key from, and the
  // signal is refused instead of sharing a key with unrelated ones.
  bare.source_ip = "";
  auto refused = RecordMeshIncidentSignal(store(), bare);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrMeshIncidentEntityKey));
}

TEST_P(MeshIncidentStoreTest, MergeRules) {
  struct Step {
    std::string kind;
    int64_t delta;
    std::string confidence;
    std::string action;
    std::map<std::string, std::string> evidence;
  };
  IncidentSignal first = Signal("confirmed_compromise", kTen, "node-2");
  first.confidence = "Medium";
  first.suggested_action = "quarantine_peer";
  first.suggested_duration_seconds = 1800;
  first.evidence = json::Map<std::string>{{"k", "first"}, {"only_first", "1"}};
  Incident i = Record(first);
  // The kind alone scores 90 here, since no delta is set; that is enough for "threat" and for
  // automatic action.
  EXPECT_EQ(i.score, 90);
  EXPECT_EQ(i.severity, "threat");
  EXPECT_TRUE(i.auto_action_eligible);
  // A weaker signal keeps the summary, the action and the incident's own
  // value for a shared evidence key.
  IncidentSignal weak = Signal("denied_burst", kTen.Add(Duration::Seconds(1)), "node-2");
  weak.confidence = "high";
  weak.suggested_action = "notify";
  weak.evidence = json::Map<std::string>{{"k", "weak"}, {"only_weak", "1"}};
  i = Record(weak);
  EXPECT_EQ(i.summary, "Confirmed compromise observed from node-2");
  EXPECT_EQ(i.suggested_action, "quarantine_peer");
  EXPECT_EQ(i.evidence.at("k"), "first");
  // Evidence is merged key by key: the weak signal loses on the shared "k" but still adds the key
  // that the incident lacked.
  EXPECT_EQ(i.evidence.at("only_weak"), "1");
  EXPECT_EQ(i.confidence, "high");  // Medium merged with high
  EXPECT_EQ(i.last_signal_kind, "denied_burst");
  // A strong one overwrites them; HIGH does not beat high.
  IncidentSignal strong = Signal("other", kTen.Add(Duration::Seconds(2)), "node-2", 80);
  strong.confidence = "HIGH";
  strong.suggested_action = "temporary_block";
  strong.evidence = json::Map<std::string>{{"k", "strong"}};
  i = Record(strong);
  // The delta of 80 is lower than the 90 of the first signal, so a signal can overwrite the
  // summary without outscoring the earlier ones.
  EXPECT_EQ(i.summary, "Mesh signal observed from node-2");
  EXPECT_EQ(i.suggested_action, "temporary_block");
  // The strong signal sets no duration, so the 1800 seconds of the first signal stay even though
  // the suggested action changed.
  EXPECT_EQ(i.suggested_duration_seconds, 1800);
  EXPECT_EQ(i.evidence.at("k"), "strong");
  EXPECT_EQ(i.confidence, "high");
  EXPECT_EQ(i.score, 100);
  // Kinds are trimmed before scoring; capitals score as an unknown kind.
  auto spread = RecordMeshIncidentSignal(store(), Signal(" lateral_spread ", kTen, "node-3"));
  ASSERT_TRUE(spread);
  EXPECT_EQ(spread->signal.kind, "lateral_spread");
  EXPECT_EQ(spread->signal.score_delta, 65);
  // An unknown kind still opens an incident, with 20 points where "port_scan" would give 55.
  EXPECT_EQ(Record(Signal("Port_Scan", kTen, "node-4")).score, 20);
  EXPECT_EQ(Record(Signal("x", kTen, "node-5", 120)).score, 100);
}

TEST_P(MeshIncidentStoreTest, ActionsSetStatusAndFlags) {
  Incident i = Record(Signal("confirmed_compromise", kTen));
  // The failed action still records the attempt, and that attempt ends the incident's eligibility
  // for automatic action.
  auto failed = Act(i.id, "open", "boom", true, false);
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->action.status, "failed");
  EXPECT_EQ(failed->action.actor, "ops");
  EXPECT_TRUE(failed->incident.auto_action_attempted);
  EXPECT_FALSE(failed->incident.auto_action_eligible);
  auto done = Act(i.id, "quarantined", "", false, true);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->action.status, "executed");
  EXPECT_TRUE(done->incident.auto_action_attempted);  // never cleared
  auto again = Act(i.id, "Resolved");
  ASSERT_TRUE(again);
  // "Resolved" with a capital is not taken as "resolved": the incident goes from "quarantined" to
  // "open", while auto_actioned keeps the value set before.
  EXPECT_EQ(again->incident.status, "open");
  EXPECT_TRUE(again->incident.auto_actioned);
  auto missing = Act("mesh-inc-none", "open");
  ASSERT_FALSE(missing);
  // An action on an unknown incident is an error, unlike GetMeshIncident, which succeeds with an
  // empty result for an unknown id.
  EXPECT_TRUE(Is(missing.error(), ErrNoRows));
  EXPECT_FALSE(Act("", "open"));
  auto detail = GetMeshIncidentDetail(store(), i.id);
  ASSERT_TRUE(detail && *detail);
  // Just the three accepted actions are stored; the calls with an unknown and an empty incident id
  // left nothing here. The first entry is the failed one.
  ASSERT_EQ((*detail)->actions.size(), 3u);
  EXPECT_TRUE((*detail)->actions[0].executed_at.IsZero());  // stored as NULL
  EXPECT_EQ(Column("SELECT executed_at FROM mesh_incident_actions WHERE id = $1", {(*detail)->actions[0].id}),
            "<null>");
}

TEST_P(MeshIncidentStoreTest, ReleaseResolvesQuarantinedIncidentsOfThePeer) {
  Incident a = Record(Signal("port_scan", kTen));
  // Two hours after the first signal, well past the merge window, so node-1 has two incidents for
  // the release to resolve.
  Incident b = Record(Signal("port_scan", kTen.Add(Duration::Hours(2))));
  Incident other = Record(Signal("port_scan", kTen, "node-7"));
  for (const Incident* i : {&a, &b, &other}) ASSERT_TRUE(Act(i->id, "quarantined"));
  // The padded peer id must still match node-1, and the empty actor is replaced by "system".
  auto r = RecordMeshQuarantineRelease(store(), " node-1 ", "", "false positive", Time());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->incidents.size(), 2u);
  EXPECT_EQ(r->incidents[0].id, b.id);  // newest last_seen first
  EXPECT_EQ(r->incidents[0].status, "resolved");
  EXPECT_EQ(r->actions[0].actor, "system");
  EXPECT_EQ(r->actions[0].action, "release_quarantine");
  EXPECT_EQ(r->actions[0].evidence.at("peer_id"), "node-1");
  auto still = GetMeshIncident(store(), other.id);
  ASSERT_TRUE(still && *still);
  EXPECT_EQ((*still)->status, "quarantined");
  auto none = RecordMeshQuarantineRelease(store(), "node-1", "ops", "", Time());
  ASSERT_TRUE(none);
  // The first release left no quarantined incident for this peer, so a repeat succeeds with an
  // empty list. A blank peer id, in contrast, is an error.
  EXPECT_TRUE(none->incidents.empty());
  EXPECT_FALSE(RecordMeshQuarantineRelease(store(), " ", "ops", "", Time()));
}

TEST_P(MeshIncidentStoreTest, ListsAndDetail) {
  // The signals are one second apart and merge into one incident last seen at 10:00:59. The three
  // port scans at 11:00, 12:00 and 13:00 have their own peers, which makes four incidents and 63
  // signals.
  for (int i = 0; i < 60; i++) Record(Signal("denied_burst", kTen.Add(Duration::Seconds(i))));
  for (int i = 0; i < 3; i++) Record(Signal("port_scan", kTen.Add(Duration::Hours(1 + i)), "peer-" + std::to_string(i)));
  auto list = ListMeshIncidents(store(), 0, false);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  // Incidents are listed newest last_seen first, so the 13:00 scan leads and the burst comes last,
  // at index 3.
  EXPECT_EQ((*list)[0].peer_id, "peer-2");
  ASSERT_TRUE(Act((*list)[0].id, "benign"));
  // "benign" counts as inactive: the incident drops out unless the last argument asks for inactive
  // ones too.
  EXPECT_EQ(ListMeshIncidents(store(), 500, false)->size(), 3u);
  EXPECT_EQ(ListMeshIncidents(store(), 500, true)->size(), 4u);
  Incident burst = (*list)[3];
  auto detail = GetMeshIncidentDetail(store(), burst.id);
  ASSERT_TRUE(detail && *detail);
  // Detail keeps the newest 50 of the 60 signals but returns them oldest first, hence seconds 10
  // to 59.
  ASSERT_EQ((*detail)->signals.size(), 50u);
  EXPECT_EQ((*detail)->signals.front().observed_at, kTen.Add(Duration::Seconds(10)));
  EXPECT_EQ((*detail)->signals.back().observed_at, kTen.Add(Duration::Seconds(59)));
  auto recent = ListRecentMeshIncidentSignals(store(), 2);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  // The limit picks the two newest signals, and the list then runs from older to newer, so peer-2
  // is at index 1. A limit of 0 is not "none": it returns all 63 here.
  EXPECT_EQ((*recent)[1].peer_id, "peer-2");
  EXPECT_EQ(ListRecentMeshIncidentSignals(store(), 0)->size(), 63u);
  auto missing = GetMeshIncident(store(), "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Evidence stored empty is null in its column.
  EXPECT_EQ(Column("SELECT evidence FROM mesh_incidents WHERE id = $1", {burst.id}), "null");
  EXPECT_TRUE((*detail)->evidence.empty());
}

TEST_P(MeshIncidentStoreTest, TimesAreStoredInUTC) {
  // 12:00 at +02:00 is 10:00 UTC.
  Time offset = kTen.WithOffset(2 * 3600);
  Incident i = Record(Signal("port_scan", offset));
  // The text column carries no offset, so the time has to be converted to UTC before it is
  // written; otherwise 12:00 would be read back as 10:00 plus two hours.
  EXPECT_EQ(Column("SELECT last_seen FROM mesh_incidents WHERE id = $1", {i.id}), "2026-03-01 10:00:00");
  auto back = GetMeshIncident(store(), i.id);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->first_seen, kTen);
  struct Case {
    std::string text;
    Time want;
  };
  for (const Case& c : {Case{"2026-03-01 10:00:00", kTen}, Case{"2026-03-01T12:00:00+02:00", kTen},
                        Case{"2026-03-01T10:00:00.5Z", kTen.Add(Duration::Milliseconds(500))}, Case{"junk", Time()},
                        Case{"  ", Time()}}) {
    // Text without an offset is read as UTC, an explicit offset is applied, and unreadable or
    // blank text gives the zero time instead of an error.
    EXPECT_EQ(ParseSQLiteTimestamp(c.text), c.want) << c.text;
  }
}

TEST_P(MeshIncidentStoreTest, IdsNeverRepeat) {
  std::set<std::string> ids;
  // Prefix and time are the same in each call, so the ids must differ by something other than the
  // timestamp.
  for (int i = 0; i < 50; i++) ids.insert(MeshRecordID("mesh-inc", kTen));
  EXPECT_EQ(ids.size(), 50u);
}

// The incident tables are the side store's in both modes; what differs
// with PostgreSQL is the mirror and the node lookup.
class MeshIncidentModesTest : public MeshIncidentStoreTest {};

TEST_P(MeshIncidentModesTest, MirrorFollowsWritesWithPostgreSQL) {
  Incident i = Record(Signal("port_scan", kTen));
  ASSERT_TRUE(Act(i.id, "acknowledged"));
  // Without PostgreSQL there is no mirror to query; the two writes above must still succeed.
  if (!pg()) return;
  auto r = store().DB()->Exec(Context::Background(),
                              "SELECT kind, status, score, payload->>'id' FROM mesh_incidents_mirror WHERE id = $1",
                              {i.id});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Rows(), 1);
  EXPECT_EQ(r->Text(0, 0), "port_scan");
  // The row shows the status set by Act(), not the "open" of the first write, so the action
  // refreshed the mirror too.
  EXPECT_EQ(r->Text(0, 1), "acknowledged");
  EXPECT_EQ(r->Text(0, 2), "55");
  EXPECT_EQ(r->Text(0, 3), i.id);
}

TEST_P(MeshIncidentStoreTest, RemediationPolicyRow) {
  auto d = LoadRemediationPolicySettings(store());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, types::DefaultRemediationPolicySettings());
  types::RemediationPolicySettings s;
  s.waf.default_ban_seconds = 5400;
  s.mesh.port_scan_confidence = "LOW";
  auto stored = UpdateRemediationPolicySettings(store(), s);
  ASSERT_TRUE(stored);
  // The update returns the normalized settings, in which the unaccepted "LOW" has become "high".
  // The stored text is compared with these, not with the input.
  EXPECT_EQ(stored->mesh.port_scan_confidence, "high");
  EXPECT_EQ(LoadRemediationPolicySettings(store())->waf.default_ban_seconds, 5400);
  EXPECT_EQ(Column("SELECT value FROM config WHERE key = 'remediation_policy_settings'"),
            types::SerializeRemediationPolicySettings(*stored));
  ASSERT_TRUE(SetSQLiteConfig(store(), "remediation_policy_settings", "not json"));
  EXPECT_EQ(*LoadRemediationPolicySettings(store()), types::DefaultRemediationPolicySettings());
  ASSERT_TRUE(SetSQLiteConfig(store(), "remediation_policy_settings", R"({"mesh":{"port_scan_block_seconds":60}})"));
  EXPECT_EQ(LoadRemediationPolicySettings(store())->mesh.port_scan_block_seconds, 60);
  // Fields absent from the stored JSON take their defaults. The earlier 5400 is gone because the
  // whole row was replaced, so 600 applies again.
  EXPECT_EQ(LoadRemediationPolicySettings(store())->waf.default_ban_seconds, 600);
}

TEST_P(MeshIncidentModesTest, NodesResolveByMeshAddress) {
  auto a = Enroll(store(), "alpha", "", "linux", "server");
  auto b = Enroll(store(), "beta", "", "linux", "server");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*FindNodeIDByMeshIP(store(), " " + a->mesh_ip + " "), a->id);
  EXPECT_EQ(*FindNodeIDByMeshIP(store(), b->mesh_ip), b->id);
  // An unknown or empty address gives an empty id, not an error, so callers must test the string.
  EXPECT_EQ(*FindNodeIDByMeshIP(store(), "100.127.0.1"), "");
  EXPECT_EQ(*FindNodeIDByMeshIP(store(), ""), "");
  // A node enrolled after the first lookup is found too.
  auto c = Enroll(store(), "gamma", "", "linux", "server");
  ASSERT_TRUE(c);
  EXPECT_EQ(*FindNodeIDByMeshIP(store(), c->mesh_ip), c->id);
}

// GoogleTest runs a suite's tests for the parameters of that suite alone. Tests written on
// MeshIncidentStoreTest therefore run once, in memory, and a test that needs PostgreSQL belongs on
// MeshIncidentModesTest.
INSTANTIATE_TEST_SUITE_P(SideStore, MeshIncidentStoreTest, ::testing::Values(Mode::kMemory), testing::ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, MeshIncidentModesTest, ::testing::Values(Mode::kMemory, Mode::kPostgres),
                         testing::ModeName);

}  // namespace
}  // namespace velnor::store::testing
