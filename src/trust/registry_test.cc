/*
 * Checks the registry through its public functions, with a fake clock wherever a registry is
 * built, so that time moves only when a test advances it. The first tests feed tables to the pure
 * projection and classification functions; the others drive a registry with setters and
 * heartbeats, then read its snapshot or its events. The alert tests are sequences: a step depends
 * on the memory left by the EvaluateAlerts calls before it, so adding, removing or moving a call
 * changes what later ones return.
 */
#include "trust/registry.h"

#include <gtest/gtest.h>

namespace velnor::trust {
namespace {

// Noon UTC; the timestamps expected below are offsets from it, such as 2026-06-02T12:00:00Z for 24
// hours later.
const Time kNow = Time::Date(2026, 6, 1, 12, 0, 0);

types::TrustHealthReport Report(std::string issuer, std::vector<std::string> bundle, int64_t pin = 0) {
  types::TrustHealthReport r;
  r.cert_issuer_id = std::move(issuer);
  r.bundle_ca_ids = std::move(bundle);
  r.sshca_pin_rotation_id = pin;
  return r;
}

// Keeps the order of the events, so comparing the result also checks the order in which
// EvaluateAlerts adds them.
std::vector<std::string> Types(const std::vector<types::MonitoringEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.type);
  return out;
}

// The wanted values list id, name, expires_at, revoked, usable, days_remaining and
// in_warning_window. The two rows around the limit show the division: 337 hours give 14 days,
// outside the window, and 335 hours give 13, inside. The revoked row with 30 hours left still
// shows 1 day, because revocation changes usable but not the day count.
TEST(TrustHealthTest, SetupKeyProjection) {
  struct Case {
    const char* name;
    Time expires, revoked;
    SetupKeyHealth want;
  } cases[] = {
      {"never expires", Time(), Time(), {"k", "n", "", false, true, -1, false}},
      {"revoked earlier", Time(), kNow.Add(-Duration::Seconds(1)), {"k", "n", "", true, false, -1, false}},
      {"revocation still ahead", Time(), kNow.Add(Duration::Hours(1)), {"k", "n", "", false, true, -1, false}},
      {"14 days 1 hour", kNow.Add(Duration::Hours(14 * 24 + 1)), Time(),
       {"k", "n", "2026-06-15T13:00:00Z", false, true, 14, false}},
      {"13 days 23 hours", kNow.Add(Duration::Hours(13 * 24 + 23)), Time(),
       {"k", "n", "2026-06-15T11:00:00Z", false, true, 13, true}},
      {"expired 12 hours ago", kNow.Add(-Duration::Hours(12)), Time(),
       {"k", "n", "2026-06-01T00:00:00Z", false, false, 0, false}},
      {"expires now", kNow, Time(), {"k", "n", "2026-06-01T12:00:00Z", false, false, 0, false}},
      {"revoked and expiring", kNow.Add(Duration::Hours(30)), kNow.Add(-Duration::Hours(1)),
       {"k", "n", "2026-06-02T18:00:00Z", true, false, 1, false}},
  };
  for (const auto& c : cases) {
    SetupKeyHealth got = ProjectSetupKeyHealth("k", "n", c.expires, c.revoked, kNow);
    // Comparing the encoded JSON covers all the fields in one check and prints both sides when
    // they differ.
    EXPECT_EQ(*json::Encode(got), *json::Encode(c.want)) << c.name;
  }
}

// Rows differ from one another in few inputs so that a failure points to one rule. The two
// "previous" rows around the grace end share a report and differ in now alone: at the very end,
// grace is already over.
TEST(TrustHealthTest, Classification) {
  const Time grace = kNow.Add(Duration::Hours(1));
  TrustNodeReport no_report{"n", std::nullopt, kNow, "", ""};
  // Name and kind stay empty because classification does not read them.
  auto with = [](types::TrustHealthReport r) { return TrustNodeReport{"n", std::move(r), kNow, "", ""}; };
  struct Case {
    const char* name;
    std::optional<TrustNodeReport> entry;
    std::string current, prev;
    Time grace_until, now;
    std::string_view want;
  } cases[] = {
      {"no entry", std::nullopt, "new", "old", grace, kNow, kStateUnknown},
      {"no report", no_report, "new", "old", grace, kNow, kStateUnknown},
      {"no current authority", with(Report("new", {"new"})), "", "old", grace, kNow, kStateUnknown},
      {"issued by current", with(Report("new", {"old", "new"})), "new", "old", grace, kNow, kStateCurrent},
      {"bundle lacks current", with(Report("new", {"old"})), "new", "old", grace, kNow, kStateStale},
      {"previous within grace", with(Report("old", {"old", "new"})), "new", "old", grace, kNow, kStateGrace},
      {"previous at grace end", with(Report("old", {"old", "new"})), "new", "old", grace, grace, kStateStale},
      {"previous, none handed over", with(Report("old", {"old", "new"})), "new", "", grace, kNow, kStateStale},
      {"empty issuer", with(Report("", {"new"})), "new", "old", grace, kNow, kStateStale},
      {"case differs", with(Report("NEW", {"new"})), "new", "old", grace, kNow, kStateStale},
  };
  for (const auto& c : cases) {
    // An absent entry becomes a null pointer, the form in which the function accepts "no such
    // node".
    EXPECT_EQ(ClassifyTrustNode(c.entry ? &*c.entry : nullptr, c.current, c.prev, c.grace_until, c.now), c.want)
        << c.name;
  }
}

TEST(TrustHealthTest, SnapshotOrdersCountsAndConverges) {
  FakeClock clock(kNow);
  TrustHealthRegistry reg(&clock);
  auto empty = reg.Snapshot();
  // Pins what an untouched registry sends: nodes is an empty array rather than null, empty strings
  // and the key list are left out, and zeros and false are written.
  EXPECT_EQ(*json::Encode(empty),
            R"({"sshca_rotation_id":0,"converged":false,"summary":{"current":0,"grace":0,"stale":0,"unknown":0},)"
            R"("nodes":[],"ca_rotation_seq":0,"setup_keys_empty":true,"setup_key_days_remaining":0})");

  // The padded ids must be trimmed, or none of the reports below would match them. Rotation 2 is
  // what the pins 2, 1 and 0 are measured against.
  reg.SetCAState(" new ", " old ", kNow.Add(Duration::Hours(24)), 2);
  reg.SetSSHCAKeyID(" key-1 ");
  reg.SetEpochState(3, kNow.Add(Duration::Hours(1)));
  auto r_cur = Report("new", {"old", "new"}, 2);
  auto r_grace = Report("old", {"old", "new"}, 1);
  auto r_stale = Report("old", {"old"});
  reg.Ingest("n-4", &r_cur, "delta", "peer");
  reg.Ingest("n-3", nullptr, "gamma", "");
  // The padded id must land under "n-2", which the order and the encoded node below confirm.
  reg.Ingest(" n-2 ", &r_grace, "beta", "relay");
  reg.Ingest("n-1", &r_stale, "", "");
  // Shares its state with n-4 and arrives after it, so the expected order shows that ties are
  // broken by id and not by arrival.
  reg.Ingest("n-0", &r_cur, "", "");
  reg.Ingest("  ", &r_cur, "blank", "");  // ignored
  auto view = reg.Snapshot([](std::string_view id) { return "v-" + std::string(id); });
  std::vector<std::string> order;
  for (const auto& n : view.nodes) order.push_back(n.node_id + ":" + n.state);
  EXPECT_EQ(order, (std::vector<std::string>{"n-1:stale", "n-2:grace", "n-3:unknown", "n-0:current", "n-4:current"}));
  // One stale node is enough to block convergence, though three others have moved.
  EXPECT_FALSE(view.converged);
  EXPECT_EQ(*json::Encode(view.summary), R"({"current":2,"grace":1,"stale":1,"unknown":1})");
  EXPECT_EQ(*json::Encode(view.nodes[1]),
            R"({"node_id":"n-2","name":"beta","kind":"relay","state":"grace","cert_issuer_id":"old",)"
            R"("bundle_has_current_ca":true,"sshca_pin_rotation_id":1,"sshca_pin_current":false,)"
            R"("reported_at":"2026-06-01T12:00:00Z","agent_version":"v-n-2"})");
  // Index 3 is n-0, whose pin 2 equals the rotation.
  EXPECT_TRUE(view.nodes[3].sshca_pin_current);
  // A node without a report has no reported_at, even though its heartbeat time is known.
  EXPECT_EQ(*json::Encode(view.nodes[2]),
            R"({"node_id":"n-3","name":"gamma","state":"unknown","bundle_has_current_ca":false,)"
            R"("sshca_pin_rotation_id":0,"sshca_pin_current":false,"agent_version":"v-n-3"})");
  EXPECT_EQ(view.current_ca_id, "new");
  EXPECT_EQ(view.prev_grace_until, "2026-06-02T12:00:00Z");
  EXPECT_EQ(view.sshca_key_id, "key-1");
  EXPECT_EQ(view.trust_remediation_until, "2026-06-01T13:00:00Z");

  // The stale node moves; a failed lookup keeps the name it had.
  auto moved = Report("new", {"new"}, 2);
  reg.Ingest("n-1", &moved, "", "");
  reg.Ingest("n-2", &moved, "", "");
  auto after = reg.Snapshot();
  // n-3 still has no report here, which shows that an unknown node does not hold back convergence.
  EXPECT_TRUE(after.converged);
  for (const auto& n : after.nodes) {
    if (n.node_id == "n-2") {
      EXPECT_EQ(n.name, "beta");
    }
  }
  // A window already past is left out.
  clock.Advance(Duration::Hours(2));
  // The window ended at 13:00 and the clock now stands at 14:00.
  EXPECT_EQ(reg.Snapshot().trust_remediation_until, "");
}

// The "x" stands for an expiry; the view tests only whether the field is empty. In the last case a
// and b2 tie at 4 days and are ordered by name, c follows with 9, and the unusable d comes last
// although its -1 is the smallest number.
TEST(TrustHealthTest, SetupKeysInTheView) {
  FakeClock clock(kNow);
  struct Case {
    const char* name;
    std::vector<SetupKeyHealth> keys;
    int64_t days;
    std::vector<std::string> order;
  } cases[] = {
      {"none", {}, 0, {}},
      {"none usable", {{"a", "a", "x", false, false, 0, false}}, 0, {"a"}},
      {"one never expires",
       {{"a", "a", "x", false, true, 3, true}, {"b", "b", "", false, true, -1, false}},
       -1,
       {"a", "b"}},
      {"fewest days",
       {{"d", "d", "", true, false, -1, false},
        {"c", "c", "x", false, true, 9, false},
        {"b2", "b", "x", false, true, 4, true},
        {"a", "a", "x", false, true, 4, true}},
       4,
       {"a", "b2", "c", "d"}},
  };
  for (const auto& c : cases) {
    TrustHealthRegistry reg(&clock);
    reg.SetSetupKeys(c.keys);
    auto view = reg.Snapshot();
    EXPECT_EQ(view.setup_key_days_remaining, c.days) << c.name;
    // The flag means that the list has no entries, not that no key is usable: the second case has
    // one unusable key and expects false.
    EXPECT_EQ(view.setup_keys_empty, c.keys.empty()) << c.name;
    std::vector<std::string> order;
    for (const auto& k : view.setup_keys) order.push_back(k.id);
    EXPECT_EQ(order, c.order) << c.name;
  }
}

TEST(TrustHealthTest, StaleAndGraceAlertsOncePerEpisode) {
  FakeClock clock(kNow);
  TrustHealthRegistry reg(&clock);
  // No authority: nobody can be stale.
  auto stale_report = Report("old", {"old"});
  reg.Ingest("n-1", &stale_report, "alpha", "");
  // Without a current CA the node is unknown, so the old report raises nothing.
  EXPECT_TRUE(reg.EvaluateAlerts().empty());

  // The grace window is open, yet n-1 is stale at once because its bundle lacks "new"; grace
  // covers the issuer, not the bundle.
  reg.SetCAState("new", "old", kNow.Add(Duration::Minutes(2)), 0);
  auto first = reg.EvaluateAlerts();
  ASSERT_EQ(Types(first), (std::vector<std::string>{"trust.stale_nodes"}));
  EXPECT_EQ(first[0].severity, "critical");
  EXPECT_EQ(first[0].actor, "system");
  EXPECT_EQ(first[0].resource, "mesh-trust");
  EXPECT_EQ(first[0].detail, "Nodes holding retired-CA trust material: alpha");
  EXPECT_EQ(first[0].route, "#/security");
  EXPECT_EQ(first[0].route_label, "Open Security Center");
  EXPECT_TRUE(reg.EvaluateAlerts().empty()) << "the same set is reported once";

  reg.Ingest("n-0", &stale_report, "", "");
  auto grown = reg.EvaluateAlerts();
  ASSERT_EQ(grown.size(), 1u);
  // The names are sorted, not the ids: alpha belongs to n-1 and still comes before the unnamed
  // n-0.
  EXPECT_EQ(grown[0].detail, "Nodes holding retired-CA trust material: alpha, n-0");
  auto fixed = Report("new", {"new"});
  reg.Ingest("n-0", &fixed, "", "");
  EXPECT_EQ(Types(reg.EvaluateAlerts()), (std::vector<std::string>{"trust.stale_nodes"})) << "one fewer";
  reg.Ingest("n-1", &fixed, "", "");
  // This call matters beyond its own check: it stores the empty set, without which the return of
  // n-1 below would look like the set already reported.
  EXPECT_TRUE(reg.EvaluateAlerts().empty()) << "an empty set raises nothing";
  reg.Ingest("n-1", &stale_report, "", "");
  EXPECT_EQ(Types(reg.EvaluateAlerts()), (std::vector<std::string>{"trust.stale_nodes"})) << "a set that returns";

  // The grace end passes with a node still on the previous authority.
  auto on_prev = Report("old", {"old", "new"});
  reg.Ingest("n-1", &on_prev, "", "");
  EXPECT_TRUE(reg.EvaluateAlerts().empty()) << "in grace";
  // Three minutes pass the grace end at two but stay under the five-minute heartbeat gap, so no
  // silence event mixes into the result.
  clock.Advance(Duration::Minutes(3));
  reg.Ingest("n-0", &fixed, "", "");
  reg.Ingest("n-1", &on_prev, "", "");
  // One node causes both events: with the window over its certificate makes it stale, and it is
  // also counted as still on the previous CA.
  EXPECT_EQ(Types(reg.EvaluateAlerts()),
            (std::vector<std::string>{"trust.stale_nodes", "trust.grace_expiry_with_stale"}));
  EXPECT_TRUE(reg.EvaluateAlerts().empty());
  reg.Ingest("n-1", &fixed, "", "");
  // Nothing is raised, but the call clears both the stale set and the grace flag, so the next one
  // can report each again.
  EXPECT_TRUE(reg.EvaluateAlerts().empty());
  reg.Ingest("n-1", &on_prev, "", "");
  EXPECT_EQ(Types(reg.EvaluateAlerts()),
            (std::vector<std::string>{"trust.stale_nodes", "trust.grace_expiry_with_stale"}))
      << "the flag cleared when no node was left on the previous authority";
}

TEST(TrustHealthTest, HeartbeatGapsOncePerSilence) {
  FakeClock clock(kNow);
  TrustHealthRegistry reg(&clock);
  reg.Ingest("n-1", nullptr, "alpha", "");
  reg.Ingest("n-2", nullptr, "", "");
  clock.Advance(Duration::Minutes(5));
  EXPECT_TRUE(reg.EvaluateAlerts().empty()) << "exactly five minutes is no gap";
  clock.Advance(Duration::Seconds(90));
  auto gaps = reg.EvaluateAlerts();
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[0].type, "trust.heartbeat_gap");
  EXPECT_EQ(gaps[0].severity, "warning");
  EXPECT_EQ(gaps[0].resource, "n-1");
  EXPECT_EQ(gaps[0].detail, "Trust reporting stopped: alpha has not heartbeated for 7m0s");  // 6m30s rounds up
  EXPECT_EQ(gaps[1].detail, "Trust reporting stopped: n-2 has not heartbeated for 7m0s");
  clock.Advance(Duration::Hours(1));
  // An hour later both nodes are still in the same silence.
  EXPECT_TRUE(reg.EvaluateAlerts().empty());
  reg.Ingest("n-1", nullptr, "", "");
  // The heartbeat ends the episode of n-1; n-2 stays silent but has been reported already. The
  // empty name keeps "alpha", as the last message shows.
  EXPECT_TRUE(reg.EvaluateAlerts().empty());
  // 74m29s after the heartbeat of n-1 the 29 seconds round down, giving 1h14m. n-2 is absent from
  // the result because its silence was never broken.
  clock.Advance(Duration::Minutes(74) + Duration::Seconds(29));
  auto again = reg.EvaluateAlerts();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].detail, "Trust reporting stopped: alpha has not heartbeated for 1h14m0s");
}

TEST(TrustHealthTest, SetupKeyAlerts) {
  FakeClock clock(kNow);
  TrustHealthRegistry reg(&clock);
  EXPECT_TRUE(reg.EvaluateAlerts().empty()) << "no list received yet";
  // An empty list counts as received, unlike the state just before, so the missing key is now
  // reported.
  reg.SetSetupKeys({});
  auto none = reg.EvaluateAlerts();
  ASSERT_EQ(Types(none), (std::vector<std::string>{"setup_key.expired_no_active"}));
  EXPECT_EQ(none[0].resource, "setup-keys");
  EXPECT_EQ(none[0].severity, "critical");
  EXPECT_FALSE(none[0].route.empty());
  EXPECT_TRUE(reg.EvaluateAlerts().empty());

  // 77 hours divided by 24 give 3 days, which is inside the warning window.
  SetupKeyHealth soon = ProjectSetupKeyHealth("sk-1", "office", kNow.Add(Duration::Hours(24 * 3 + 5)), Time(), kNow);
  reg.SetSetupKeys({soon});
  auto expiring = reg.EvaluateAlerts();
  // This usable key also resets the memory of "no usable key", which lets the last step report it
  // a second time.
  ASSERT_EQ(Types(expiring), (std::vector<std::string>{"setup_key.expiring"}));
  EXPECT_EQ(expiring[0].resource, "sk-1");
  // The alert links to its key in the console.
  EXPECT_EQ(expiring[0].route, "#/setup-keys?key=sk-1");
  EXPECT_EQ(expiring[0].route_label, "Open affected setup key");
  EXPECT_EQ(expiring[0].actor, "system");
  EXPECT_EQ(expiring[0].detail,
            "Setup key \"office\" expires in 3 days — extend it or create a replacement before new-peer enrollment "
            "breaks");
  EXPECT_TRUE(reg.EvaluateAlerts().empty());
  // Out of the window and back in: reported again; no usable key again too.
  reg.SetSetupKeys({ProjectSetupKeyHealth("sk-1", "office", kNow.Add(Duration::Hours(24 * 30)), Time(), kNow)});
  EXPECT_TRUE(reg.EvaluateAlerts().empty());
  reg.SetSetupKeys({soon});
  EXPECT_EQ(Types(reg.EvaluateAlerts()), (std::vector<std::string>{"setup_key.expiring"}));
  // An expired key is not usable and so not in the warning window: it raises the missing-key event
  // and no expiry warning.
  reg.SetSetupKeys({ProjectSetupKeyHealth("sk-1", "office", kNow.Add(-Duration::Hours(1)), Time(), kNow)});
  EXPECT_EQ(Types(reg.EvaluateAlerts()), (std::vector<std::string>{"setup_key.expired_no_active"}));
}

TEST(TrustHealthTest, DirectPairsCheckedOncePerCooldown) {
  FakeClock clock(kNow);
  TrustHealthRegistry reg(&clock);
  // Only n-b gets a name, so the detail shows a name next to an id, while the resource uses ids
  // for both.
  reg.Ingest("n-b", nullptr, "bravo", "");
  int tests = 0;
  std::vector<std::string> seen_pairs;
  bool answer = false;
  auto related = [&](std::string_view low, std::string_view high) {
    tests++;
    seen_pairs.push_back(std::string(low) + "," + std::string(high));
    return answer;
  };
  std::vector<types::MonitoringEvent> events;
  auto sink = [&](const types::MonitoringEvent& e) { events.push_back(e); };

  reg.ObserveDirectPair(" n-b ", "n-a", related, sink);
  reg.ObserveDirectPair("n-a", "n-b", related, sink);  // same pair, other order
  reg.ObserveDirectPair("n-a", "n-a", related, sink);
  reg.ObserveDirectPair("n-a", " ", related, sink);
  // Without a sink the call returns before the related test, so this new pair adds nothing to the
  // count.
  reg.ObserveDirectPair("n-a", "n-c", related, nullptr);
  // Of the five calls, the first alone reaches the test: the second meets the cooldown and the
  // other three are ignored.
  EXPECT_EQ(tests, 1);
  EXPECT_EQ(seen_pairs, std::vector<std::string>{"n-a,n-b"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "mesh.direct_pair_no_policy");
  EXPECT_EQ(events[0].resource, "n-a|n-b");
  EXPECT_EQ(events[0].detail, "Direct mesh connectivity with no ACL policy relationship: n-a ↔ bravo");

  // A related pair is tested once, raises nothing, and waits out the
  // cooldown like any other.
  answer = true;
  // Exactly the cooldown: the pair is due again at six hours, not after them.
  clock.Advance(Duration::Hours(6));
  reg.ObserveDirectPair("n-a", "n-b", related, sink);
  reg.ObserveDirectPair("n-a", "n-b", related, sink);
  // The second call is held back even though the first raised no event, since the cooldown starts
  // before related answers.
  EXPECT_EQ(tests, 2);
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace velnor::trust
