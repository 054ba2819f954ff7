// Update groups, rollouts, rollout events and node auto-update, in both
// storage modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "store/parts/nodes_test_util.h"
#include "store/parts/rollouts_internal.h"
#include "store/parts/rollouts_ops.h"

namespace velnor::store::testing {
namespace {

// Every change made through the operator calls carries this source. The first field comes back as
// the actor in the audit rows compared below and as created_by of a new rollout, so changing
// "user-1" breaks those expectations.
const AuditSource kOperator{"user-1", "192.0.2.7"};

// Sets the version alone and leaves the other fields at their defaults, for tests that only care
// whether CreateRollout accepts or refuses.
RolloutTargets Targets(std::string version) {
  RolloutTargets t;
  t.version = std::move(version);
  return t;
}

// The fixture runs against both storage modes, and pg() selects the expectation where they differ.
// The helpers that create or read use EXPECT and hand back a default-made value on failure, so a
// test goes on with an empty id and the first reported failure is the one to look at.
class RolloutStoreTest : public NodeStoreTest {
 protected:
  // The group is returned as it was at creation, before the peers were added. Its peer_count is
  // therefore stale when peers are given; a test that needs the count has to read the group again.
  types::UpdateGroup Group(std::string_view name, std::vector<std::string> peers = {}) {
    auto g = CreateUpdateGroup(store(), name, "", "staged", "", "", kOperator);
    EXPECT_TRUE(g) << g.error().message();
    for (const auto& p : peers) EXPECT_TRUE(AddPeerToUpdateGroup(store(), g->id, p, kOperator));
    return g ? *g : types::UpdateGroup{};
  }
  // The window is passed with blanks around it on purpose: NewRolloutIsPendingWithTheGroupsCount
  // expects it back as "01:00-03:00". The strategy is "immediate", which differs from the "staged"
  // of Group(), so a node's strategy shows that it came from the rollout.
  types::Rollout Rollout(const std::string& group, std::string version = "1.2.0", bool dry_run = false) {
    auto r = CreateRollout(store(), group, RolloutTargets{version, "immediate", " 01:00-03:00 ", "", dry_run},
                           kOperator);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : types::Rollout{};
  }
  // Puts a rollout into a status directly, past the state machine.
  void Force(const std::string& id, std::string_view status) {
    // Only the status column changes. No time stamp, audit row, event or node record follows,
    // which the tests rely on when they count rows and events after a Force.
    if (pg()) return Exec("UPDATE rollouts SET status = $2 WHERE id = $1", {id, std::string(status)});
    // The lock is taken before the lookup and held through the edit, because the iterator is only
    // good while no other writer can touch the map.
    StoreWriteLock lock(store().mu());
    auto it = store().MemoryLocked().rollouts.find(id);
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with the
    // old status.
    ASSERT_NE(it, store().MemoryLocked().rollouts.end());
    rollouts_internal::EditRolloutLocked(it, [&](types::Rollout& r) { r.status = std::string(status); });
  }
  types::Rollout Read(const std::string& id) {
    auto r = GetRollout(store(), id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : types::Rollout{};
  }
  std::vector<std::string> AuditActions(std::string_view target) {
    // The audit log is read from SQLite in both modes. Ordering by id puts the newest row last, so
    // callers take back() for the latest action. A row becomes "action actor details", and a
    // failed query looks the same as no rows.
    auto rows = store().sqlite()->Query(Context::Background(),
                                        "SELECT action, actor, details FROM audit_logs WHERE target = $1 ORDER BY id",
                                        {std::string(target)});
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back(*row.Text(0) + " " + *row.Text(1) + " " + *row.Text(2));
    return out;
  }
  // Every event queued on sub so far.
  static std::vector<types::UpdateEvent> Drain(UpdateEventSubscription& sub) {
    // TryPop yields nothing once the queue is empty, so the loop ends without waiting. Draining
    // also consumes: the next call returns only what was published since, which lets the tests
    // count events per case.
    std::vector<types::UpdateEvent> out;
    while (auto e = sub.queue()->TryPop()) out.push_back(*e);
    return out;
  }
  std::vector<std::string> EventStatuses(const std::string& rollout) {
    auto events = ListRolloutEvents(store(), rollout, 0);
    EXPECT_TRUE(events);
    std::vector<std::string> out;
    // ListRolloutEvents returns the newest first; walking it backwards gives the order in which
    // the events happened, so expectations read as a timeline.
    for (auto it = events->rbegin(); it != events->rend(); ++it) out.push_back(it->peer_id + ":" + it->status);
    return out;
  }
};

TEST_P(RolloutStoreTest, GroupsKeepNamesUniqueAndCountMembers) {
  // Three inputs are normalised here. The name and the window lose their surrounding white space,
  // and "Staged" with a capital is not recognised as a strategy, so it becomes "manual" instead of
  // an error.
  auto a = CreateUpdateGroup(store(), "  edge  ", "d", "Staged", " 02:30-05:00\t", "1.0", kOperator);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->name, "edge");
  EXPECT_EQ(a->default_strategy, "manual");
  EXPECT_EQ(a->default_window, "02:30-05:00");
  EXPECT_EQ(a->peer_count, 0);
  EXPECT_TRUE(a->id.starts_with("updgrp_") && a->id.size() == 7 + 32) << a->id;

  // The clash is with the stored, trimmed name: the first group was created as "  edge  ".
  auto dup = CreateUpdateGroup(store(), "edge", "", "", "", "", kOperator);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "update group \"edge\" already exists");
  // A refusal caused by the input must not be marked as a store failure, so that a caller can tell
  // the two apart.
  EXPECT_FALSE(Is(dup.error(), ErrRolloutStoreFailure));
  EXPECT_EQ(CreateUpdateGroup(store(), " \t", "", "", "", "", kOperator).error().message(),
            "update group name is required");

  auto n1 = Enrolled("n1"), n2 = Enrolled("n2");
  // n1 is added twice and a stranger is removed just below. Both calls succeed without effect, so
  // the count is 2 and not 3 or 1.
  for (const auto& id : {n2.id, n1.id, n1.id}) ASSERT_TRUE(AddPeerToUpdateGroup(store(), a->id, id, kOperator));
  EXPECT_TRUE(RemovePeerFromUpdateGroup(store(), a->id, "not-a-member", kOperator));
  EXPECT_EQ(GetUpdateGroup(store(), a->id)->peer_count, 2);
  auto b = CreateUpdateGroup(store(), "alpha", "", "scheduled", "1:00-03:00", "", kOperator);
  ASSERT_TRUE(b);
  // "1:00-03:00" lacks the two-digit hour, so the default window replaces it. This differs from an
  // empty window, which stays empty.
  EXPECT_EQ(b->default_window, "02:00-04:00");
  ASSERT_TRUE(AddPeerToUpdateGroup(store(), b->id, n1.id, kOperator));
  auto list = ListUpdateGroups(store());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "alpha");
  EXPECT_EQ((*list)[1].peer_count, 2);
  // Added order with PostgreSQL, byte order without.
  auto peers = ListUpdateGroupPeers(store(), a->id);
  ASSERT_TRUE(peers);
  // n2 was added before n1, so the order of adding and the order of the ids give different lists
  // here.
  std::vector<std::string> want_peers = pg() ? std::vector<std::string>{n2.id, n1.id}
                                             : std::vector<std::string>{n1.id, n2.id};
  EXPECT_EQ(*peers, want_peers);
  EXPECT_TRUE(ListUpdateGroupPeers(store(), "updgrp_none")->empty());

  auto renamed = UpdateUpdateGroup(store(), a->id, "alpha", "", "", "", "", kOperator);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "update group \"alpha\" already exists");
  // An update replaces the settings as a whole: the empty window clears "02:30-05:00" and the
  // empty strategy turns into "manual". The members are kept, hence the count of 2.
  auto updated = UpdateUpdateGroup(store(), a->id, "beta", "", "", "", "", kOperator);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->peer_count, 2);
  EXPECT_EQ(updated->default_strategy, "manual");
  EXPECT_EQ(updated->default_window, "");
  EXPECT_EQ(UpdateUpdateGroup(store(), "updgrp_none", "x", "", "", "", "", kOperator).error().message(),
            "update group updgrp_none not found");

  // A live rollout blocks the delete; a finished one blocks it only where
  // the rollouts table keeps its group.
  auto r = Rollout(a->id);
  Force(r.id, "paused");
  auto refused = DeleteUpdateGroup(store(), a->id, kOperator);
  ASSERT_FALSE(refused);
  // With PostgreSQL the message carries the number of live rollouts; in memory it only says that
  // there is one. The wording is compared in full, so both texts have to be kept in step with the
  // store.
  EXPECT_EQ(refused.error().message(),
            pg() ? "update group " + a->id + " has 1 active rollout(s); abort them first"
                 : "update group " + a->id + " has an active rollout; abort it first");
  Force(r.id, "completed");
  auto st = DeleteUpdateGroup(store(), a->id, kOperator);
  EXPECT_EQ(bool(st), !pg());
  if (pg()) {
    // Here the refusal comes from the database itself, so only the prefix put in front of its
    // message is compared.
    EXPECT_TRUE(st.error().message().starts_with("delete update group: ")) << st.error().message();
  }
  // Deleting is idempotent: an id that names no group succeeds. Adding a peer to a deleted group,
  // checked below, is an error.
  EXPECT_TRUE(DeleteUpdateGroup(store(), "updgrp_none", kOperator));
  EXPECT_TRUE(DeleteUpdateGroup(store(), b->id, kOperator));
  EXPECT_TRUE(ListUpdateGroupPeers(store(), b->id)->empty());
  EXPECT_FALSE(AddPeerToUpdateGroup(store(), b->id, n1.id, kOperator));

  // The create entry is filed under the trimmed group name, not its id. The list is compared
  // whole, so the refused duplicate, the member changes and the updates must leave no row under
  // "edge".
  EXPECT_EQ(AuditActions("edge"),
            std::vector<std::string>{"update_group.created user-1 strategy=manual window=02:30-05:00 pinned=1.0"});
}

TEST_P(RolloutStoreTest, NewRolloutIsPendingWithTheGroupsCount) {
  auto n1 = Enrolled("n1"), n2 = Enrolled("n2");
  auto g = Group("edge", {n1.id, n2.id});
  auto r = Rollout(g.id, "1.2.0", true);
  EXPECT_TRUE(r.id.starts_with("roll_") && r.id.size() == 5 + 32) << r.id;
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.group_name, "edge");
  EXPECT_EQ(r.target_strategy, "immediate");
  EXPECT_EQ(r.target_window, "01:00-03:00");
  // The group's member count at creation is stored as the total, and pending starts at the same
  // number: two members give 2 and 2, with the other counters at zero.
  EXPECT_EQ(r.total_peers, 2);
  EXPECT_EQ(r.pending_count, 2);
  EXPECT_EQ(r.succeeded + r.failed + r.in_progress + r.skipped + r.rolled_back_count, 0);
  EXPECT_FALSE(r.started_at || r.completed_at || r.paused_at || r.rolled_back_at);
  EXPECT_EQ(r.created_by, "user-1");
  EXPECT_EQ(AuditActions(r.id), std::vector<std::string>{"rollout.started user-1 group=edge version=1.2.0 "
                                                         "strategy=immediate window=01:00-03:00 dry_run=true peers=2"});

  struct Bad {
    std::string group, version, want;
  };
  // Each row breaks one rule and keeps the rest valid, so the message shows which check refused.
  // The last row works because r is still pending, which already counts as live.
  const Bad bad[] = {
      {"", "1", "rollout group_id is required"},
      {g.id, "", "rollout target_version is required"},
      {"updgrp_none", "1", "get group for rollout: update group updgrp_none not found"},
      {g.id, "1", "group " + g.id + " already has an active rollout (" + r.id + "); abort it first"},
  };
  for (const Bad& b : bad) {
    auto got = CreateRollout(store(), b.group, Targets(b.version), kOperator);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), b.want);
  }
  // Each live status blocks a second rollout; a finished one does not.
  for (const char* s : {"active", "paused"}) {
    Force(r.id, s);
    EXPECT_FALSE(CreateRollout(store(), g.id, Targets("2"), kOperator)) << s;
  }
  // The refused creates above left nothing behind, so r is the only rollout holding the group, and
  // ending it frees the group for the next one.
  Force(r.id, "aborted");
  EXPECT_TRUE(CreateRollout(store(), g.id, Targets("2"), kOperator));
}

// The check for a live rollout and the insert have to be one atomic step. If two threads could
// both pass the check before either wrote, more than one create would succeed and the counts of 1
// and 7 would not come out.
TEST_P(RolloutStoreTest, RacingCreatesLeaveOneLiveRollout) {
  auto g = Group("edge");
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    // The threads capture the locals by reference, so they must be joined before the counters are
    // read or the test returns. A create that fails for another reason is counted nowhere, which
    // shows up as fewer than 7 refusals.
    threads.emplace_back([&] {
      auto r = CreateRollout(store(), g.id, Targets("1.0"), kOperator);
      if (r) ok++;
      else if (r.error().message().find("already has an active rollout") != std::string::npos) refused++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(ListRollouts(store(), 0)->size(), 1u);
}

// Every pair of statuses: a move along an edge of the table succeeds with
// its time stamp, audit entry and event; every other pair is refused and
// changes nothing.
TEST_P(RolloutStoreTest, EdgeTable) {
  const std::vector<std::string> statuses = {"pending", "active", "paused", "completed", "aborted", "rolled_back"};
  // Ten of the 36 pairs are allowed. completed, aborted and rolled_back have no way out, paused
  // cannot go straight to completed, and no status has an edge to itself.
  const std::set<std::pair<std::string, std::string>> edges = {
      {"pending", "active"},  {"pending", "paused"},    {"pending", "aborted"},    {"active", "paused"},
      {"active", "completed"}, {"active", "aborted"},   {"active", "rolled_back"}, {"paused", "active"},
      {"paused", "aborted"},  {"paused", "rolled_back"},
  };
  // One subscription serves all pairs and is drained once per round. A successful move expects
  // exactly one event, so creating the group and the rollout must publish none.
  auto sub = SubscribeUpdateEvents(store());
  int n = 0;
  for (const auto& from : statuses) {
    for (const auto& to : statuses) {
      // Names are unique and a group holds one live rollout at a time, so each pair gets a group
      // of its own.
      auto g = Group("g" + std::to_string(n++));
      auto r = Rollout(g.id);
      Force(r.id, from);
      // Without this second the move would fall in the same instant as the creation, and the
      // checks below could not tell a fresh stamp from an old one.
      clock_.Advance(Duration::Seconds(1));
      const bool allowed = edges.contains({from, to});
      // Rolling back needs a version to return to, so that target has its own call. The other
      // statuses go through the plain transition.
      Status st = to == "rolled_back" ? RollbackRollout(store(), r.id, "1.1.0", kOperator)
                                      : TransitionRollout(store(), r.id, to, kOperator);
      auto after = Read(r.id);
      auto events = Drain(sub);
      // This pair is not in the table, yet it succeeds: repeating a rollback is accepted and
      // publishes nothing. It is handled before the comparison with allowed, which would be false.
      if (to == "rolled_back" && from == "rolled_back") {
        EXPECT_TRUE(st);  // a rolled-back rollout rolls back unchanged
        EXPECT_TRUE(events.empty());
        continue;
      }
      SCOPED_TRACE(from + " -> " + to);
      EXPECT_EQ(bool(st), allowed) << (st ? "" : st.error().message());
      if (!allowed) {
        EXPECT_EQ(after.status, from);
        EXPECT_TRUE(events.empty());
        // A refused rollback has wording of its own, which OperatorActions checks.
        if (to != "rolled_back") {
          EXPECT_EQ(st.error().message(), "invalid rollout transition: " + from + " -> " + to);
        }
        continue;
      }
      EXPECT_EQ(after.status, to);
      const Time now = clock_.Now();
      // All branches name fields of the same type, so the reference binds to the one in after
      // without a copy. completed and aborted share completed_at.
      const std::optional<Time>& stamped = to == "active"    ? after.started_at
                                           : to == "paused"  ? after.paused_at
                                           : to == "rolled_back" ? after.rolled_back_at
                                                             : after.completed_at;
      ASSERT_TRUE(stamped);
      EXPECT_EQ(stamped->Unix(), now.Unix());
      EXPECT_EQ(after.updated_at.Unix(), now.Unix());
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].status, "rollout_" + to);
      EXPECT_EQ(events[0].detail, "from=" + from);
      EXPECT_EQ(events[0].rollout_status, to);
      EXPECT_EQ(events[0].rollout_target, "1.2.0");
      EXPECT_EQ(events[0].rollout_group, g.name);
      EXPECT_EQ(events[0].timestamp, types::UpdateEventTime(now));
      // The group has no members, hence peers=0. The rollback version appears in this audit row,
      // while the event above still carries the original target 1.2.0.
      EXPECT_EQ(AuditActions(r.id).back(),
                to == "rolled_back" ? "rollout.rolled_back user-1 to=1.1.0 peers=0"
                                    : "rollout." + to + " user-1 from=" + from);
    }
  }
}

TEST_P(RolloutStoreTest, OperatorActions) {
  auto n1 = Enrolled("n1"), n2 = Enrolled("n2"), other = Enrolled("other");
  auto g = Group("edge", {n1.id, n2.id});
  auto r = Rollout(g.id);
  auto sub = SubscribeUpdateEvents(store());

  // One rollout is forced into the from status of each row in turn. The changes flag separates an
  // action that did something from one that succeeded because the rollout was already there; only
  // the former leaves an audit row and an event.
  struct Case {
    std::string from;
    std::function<Status()> act;
    std::string error;  // "" for success
    std::string after;
    bool changes;
  };
  auto pause = [&] { return PauseRollout(store(), r.id, kOperator); };
  auto resume = [&] { return ResumeRollout(store(), r.id, kOperator); };
  auto abort = [&] { return AbortRollout(store(), r.id, kOperator); };
  // The empty version shows the order of the checks. A pending rollout is refused for its status,
  // an active one for the missing version, and a rolled-back one succeeds before the version
  // matters.
  auto rollback = [&] { return RollbackRollout(store(), r.id, "", kOperator); };
  const Case cases[] = {
      {"pending", pause, "", "paused", true},
      {"paused", pause, "", "paused", false},
      {"completed", pause, "cannot pause rollout in status completed", "completed", false},
      {"pending", resume, "cannot resume rollout in status pending", "pending", false},
      {"active", resume, "", "active", false},
      {"paused", resume, "", "active", true},
      {"aborted", abort, "rollout " + r.id + " is already terminal (status=aborted)", "aborted", false},
      {"pending", rollback, "cannot rollback rollout in status pending", "pending", false},
      {"active", rollback, "rollback target_version is required", "active", false},
      {"rolled_back", rollback, "", "rolled_back", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.error + c.after);
    Force(r.id, c.from);
    // Audit rows pile up over the cases, so the count is taken after Force and compared as a
    // difference. Events need no such base because Drain empties the queue each time.
    size_t audits = AuditActions(r.id).size();
    Status st = c.act();
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    EXPECT_EQ(Read(r.id).status, c.after);
    EXPECT_EQ(AuditActions(r.id).size(), audits + (c.changes ? 1 : 0));
    EXPECT_EQ(Drain(sub).size(), c.changes ? 1u : 0u);
  }
  EXPECT_EQ(ListRollouts(store(), 0)->size(), 1u);

  // Abort empties the nodes that carry the rollout, and only those.
  Force(r.id, "active");
  ASSERT_TRUE(ApplyRolloutToPeers(store(), r.id));
  ASSERT_TRUE(RemovePeerFromUpdateGroup(store(), g.id, n2.id, kOperator));  // a former member still carries it
  // A second live rollout on an unrelated node shows that the abort is limited to its own rollout.
  auto other_group = Group("other", {other.id});
  auto other_rollout = Rollout(other_group.id);
  Force(other_rollout.id, "active");
  ASSERT_TRUE(ApplyRolloutToPeers(store(), other_rollout.id));
  // n2 has already left the group, so the nodes to clear must be found by the rollout they carry
  // and not by membership.
  ASSERT_TRUE(AbortRollout(store(), r.id, kOperator));
  auto after = Read(r.id);
  EXPECT_EQ(after.status, "aborted");
  EXPECT_TRUE(after.completed_at);
  for (const auto& id : {n1.id, n2.id}) {
    auto n = Get(id);
    EXPECT_EQ(n->current_rollout_id, "") << id;
    EXPECT_EQ(n->rollout_target_version, "") << id;
  }
  EXPECT_EQ(Get(other.id)->current_rollout_id, other_rollout.id);
}

TEST_P(RolloutStoreTest, ApplyAndRollbackRespectOtherLiveRollouts) {
  auto n1 = Enrolled("n1"), n2 = Enrolled("n2"), n3 = Enrolled("n3");
  auto a = Group("a", {n1.id, n2.id});
  // Without PostgreSQL a deleted node's id may stay a member.
  auto b = Group("b", pg() ? std::vector<std::string>{n2.id, n3.id}
                           : std::vector<std::string>{n2.id, n3.id, "node-deleted"});
  auto ra = Rollout(a.id, "1.1.0", true);
  auto rb = Rollout(b.id, "2.0.0");
  // Not active yet: nothing is written.
  EXPECT_EQ(*ApplyRolloutToPeers(store(), ra.id), 0);
  Force(ra.id, "active");
  Force(rb.id, "active");
  // The result is the total over the batches, not the size of the last one: two batches of one
  // node give 2.
  EXPECT_EQ(*ApplyRolloutToPeers(store(), ra.id, 1), 2);  // batches of one
  EXPECT_EQ(*ApplyRolloutToPeers(store(), ra.id), 0);     // already carried
  // n2 carries a live rollout of a: b leaves it alone, on every pass.
  EXPECT_EQ(*ApplyRolloutToPeers(store(), rb.id), 1);
  // The pass before wrote only n3: n2 is held by ra, and an id without a node is not counted. This
  // pass finds n3 already carrying rb, so nothing is left to write.
  EXPECT_EQ(*ApplyRolloutToPeers(store(), rb.id), 0);
  auto carried = Get(n1.id);
  EXPECT_EQ(carried->current_rollout_id, ra.id);
  EXPECT_EQ(carried->current_rollout_status, "active");
  EXPECT_EQ(carried->rollout_target_version, "1.1.0");
  EXPECT_EQ(carried->auto_update_strategy, "immediate");
  EXPECT_TRUE(carried->rollout_dry_run);
  EXPECT_EQ(Get(n2.id)->current_rollout_id, ra.id);
  EXPECT_EQ(Get(n3.id)->current_rollout_id, rb.id);

  // An operator's later strategy stays.
  ASSERT_TRUE(UpdateNodeAutoUpdateConfig(store(), n1.id, true, "staged", "", "", kOperator));
  // n1 already carries ra, so the pass skips it. Writing it again would put "immediate" back over
  // the operator's "staged".
  EXPECT_EQ(*ApplyRolloutToPeers(store(), ra.id), 0);
  EXPECT_EQ(Get(n1.id)->auto_update_strategy, "staged");

  // Rolling b back sends its members to the version, except n2 (a's).
  ASSERT_TRUE(RollbackRollout(store(), rb.id, "1.9.0", kOperator));
  // A rollback leaves the node tied to the rollout and rewrites its target: n3 keeps the id of rb
  // but now has status rolled_back and version 1.9.0.
  auto back = Get(n3.id);
  EXPECT_EQ(back->current_rollout_id, rb.id);
  EXPECT_EQ(back->current_rollout_status, "rolled_back");
  EXPECT_EQ(back->rollout_target_version, "1.9.0");
  EXPECT_EQ(back->auto_update_strategy, "immediate");
  EXPECT_EQ(Get(n2.id)->current_rollout_id, ra.id);
  EXPECT_EQ(Read(rb.id).rollback_target_version, "1.9.0");

  // Once a ends, b's members are no longer held by it... but b is over;
  // a new rollout of b now reaches n2.
  ASSERT_TRUE(TransitionRollout(store(), ra.id, "completed", kOperator));
  // rb is rolled back and so no longer live, which is what allows another rollout in the same
  // group.
  auto rb2 = Rollout(b.id, "2.1.0");
  Force(rb2.id, "active");
  // Both members are written: n3 last carried rb and n2 last carried ra, and a rollout that has
  // ended no longer holds its nodes.
  EXPECT_EQ(*ApplyRolloutToPeers(store(), rb2.id), 2);
  EXPECT_EQ(Get(n2.id)->current_rollout_id, rb2.id);
}

// Members spread among other nodes: the write finds each member some
// records after the one before it (or past an id without a node), within a
// batch and across batches.
TEST_P(RolloutStoreTest, ApplyReachesMembersSpreadAmongNodes) {
  std::vector<std::string> all;
  for (int i = 0; i < 90; i++) all.push_back(Enrolled(fmt::format("s{:03d}", i)).id);
  // Positions in all have to follow the order of the ids, since the gaps below are meant as
  // distances between records in that order.
  std::sort(all.begin(), all.end());
  std::set<std::string> members;
  // The conditions overlap at 14 and 42 and the set drops the repeats, which leaves 24 of the 90
  // nodes as members.
  for (int i = 0; i < 90; i++) {
    // Gaps of 1 to 10 records, and a run of neighbours.
    if (i % 7 == 0 || i % 11 == 3 || (i >= 40 && i < 45)) members.insert(all[i]);
  }
  std::vector<std::string> peers(members.begin(), members.end());
  // Without PostgreSQL a deleted node's id may stay a member; this one
  // sorts between two members.
  if (!pg()) peers.push_back(all[21] + "-gone");
  auto g = Group("spread", peers);
  std::string previous;
  // The same members are written with different batch sizes, so the batch borders fall at other
  // places each round. A size of 0 must still reach them all. With 5, the 24 members do not divide
  // evenly and the last batch is short.
  for (int64_t batch : {0, 1, 3, 4, 5}) {
    if (!previous.empty()) {
      // The abort does two jobs: it frees the group for the next rollout and empties the nodes, so
      // each round again has all members to write.
      ASSERT_TRUE(AbortRollout(store(), previous, kOperator));
    }
    auto r = Rollout(g.id, fmt::format("4.0.{}", batch));
    Force(r.id, "active");
    previous = r.id;
    auto written = ApplyRolloutToPeers(store(), r.id, batch);
    ASSERT_TRUE(written) << written.error().message();
    // Only nodes that exist are counted, so the id without a node, which is in the group in memory
    // mode, does not raise the number.
    EXPECT_EQ(*written, static_cast<int64_t>(members.size())) << "batch " << batch;
    for (const auto& id : all) {
      // Non-members are checked as well: a write that landed on a neighbouring record would give
      // them the rollout's id.
      EXPECT_EQ(Get(id)->current_rollout_id, members.contains(id) ? r.id : "") << id << " batch " << batch;
    }
    EXPECT_EQ(*ApplyRolloutToPeers(store(), r.id, batch), 0) << "batch " << batch;
  }
}

// Heartbeats recorded while the worker writes the members keep their own
// fields, and every member ends with the rollout's. Both walk the members
// in the same order from the same moment, so they meet within batches.
TEST_P(RolloutStoreTest, HeartbeatsDuringTheApplyKeepTheirWrites) {
  constexpr int kMembers = 100;
  std::vector<std::string> ids;
  for (int i = 0; i < kMembers; i++) ids.push_back(Enrolled(fmt::format("m{:03d}", i)).id);
  auto g = Group("g", ids);
  // The group was filled in enrolment order; sorting afterwards makes the heartbeat thread walk by
  // id.
  std::sort(ids.begin(), ids.end());
  for (int pass = 0; pass < 3; pass++) {
    auto r = Rollout(g.id, fmt::format("3.0.{}", pass));
    Force(r.id, "active");
    // Holds the heartbeat thread back until the apply is about to start; otherwise it could finish
    // before the first batch and the two would never meet.
    std::atomic<bool> go{false};
    // vector<bool> packs its elements together, so two threads must not write even different ones.
    // Only the heartbeat thread writes here, and the test reads after the join.
    std::vector<bool> recorded(kMembers);
    const std::string version = fmt::format("1.0.{}", pass);
    std::thread beats([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kMembers; i++) {
        HeartbeatReport report;
        report.node_id = ids[i];
        report.agent_version = version;
        auto rec = UpdateHeartbeat(store(), report);
        recorded[i] = rec && rec->status == HeartbeatStatus::kRecorded;
      }
    });
    go = true;
    // Batches of one node give the heartbeats as many gaps as possible to slip in between the
    // writes.
    auto written = ApplyRolloutToPeers(store(), r.id, 1);
    // The join comes before the ASSERT. A failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole program.
    beats.join();
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, kMembers);
    for (int i = 0; i < kMembers; i++) {
      auto n = Get(ids[i]);
      ASSERT_TRUE(n && recorded[i]) << ids[i];
      // Both writers touch the same node record. If either wrote back a copy it had read earlier,
      // the other's field would fall back to its old value, and one of these two checks would
      // fail.
      EXPECT_EQ(n->current_rollout_id, r.id) << ids[i];
      EXPECT_EQ(n->agent_version, version) << ids[i];
    }
    // Needed for the next pass: the group must have no live rollout, and the nodes must be empty
    // for the apply to count all 100 again.
    ASSERT_TRUE(AbortRollout(store(), r.id, kOperator));
  }
  // The worker's commits leave the connections' settings as they were.
  if (pg()) {
    // reset_val is what a RESET would restore, so "t" means the session's value was not left
    // altered. The query is repeated because a call may be served by a different connection.
    for (int i = 0; i < 4; i++) {
      auto same = store().DB()->Exec(
          Context::Background(),
          "SELECT current_setting('synchronous_commit') = reset_val FROM pg_settings WHERE name = 'synchronous_commit'");
      ASSERT_TRUE(same);
      EXPECT_EQ(same->Text(0, 0), "t");
    }
  }
}

// Agents' reports become at most one in-progress and one final event per
// peer, and move the counters.
TEST_P(RolloutStoreTest, ReportToEventTable) {
  // Only the first of two peers reports, so pending starts at 2 and falls to 1 at most. The
  // numbers on the right are the rollout's counters after the last report.
  struct Case {
    std::vector<std::string> reports;
    std::vector<std::string> events;
    int64_t succeeded, failed, skipped, rolled_back, in_progress, pending;
  };
  // In the first row the earlier reports collapse into one in_progress event, which raises
  // in_progress to 1 and leaves pending at 2. The success then takes it back to 0, adds 1 to
  // succeeded and lowers pending to 1. In the third row the first final report wins and the later
  // success is ignored. In the last row "done" does not count as a final report, so pending stays
  // at 2.
  const Case cases[] = {
      {{"download", "apply", "restarting", "success"}, {"in_progress", "success"}, 1, 0, 0, 0, 0, 1},
      {{"download", "apply"}, {"in_progress"}, 0, 0, 0, 0, 1, 2},
      {{"failed", "success"}, {"failed"}, 0, 1, 0, 0, 0, 1},
      {{"skipped_window"}, {"skipped"}, 0, 0, 1, 0, 0, 1},
      {{"skipped_pin", "dry_run"}, {"skipped"}, 0, 0, 1, 0, 0, 1},
      {{"dry_run"}, {"skipped"}, 0, 0, 1, 0, 0, 1},
      {{"rollback", "rolled_back"}, {"in_progress", "rolled_back"}, 0, 0, 0, 1, 0, 1},
      {{"idle", "evaluate", "done"}, {"in_progress"}, 0, 0, 0, 0, 1, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    auto p1 = Enrolled("p" + std::to_string(n)), p2 = Enrolled("q" + std::to_string(n));
    auto g = Group("g" + std::to_string(n++), {p1.id, p2.id});
    auto r = Rollout(g.id);
    Force(r.id, "active");
    // A report is tied to a rollout through what the node carries, so without this step the
    // reports would produce no rollout events.
    ASSERT_TRUE(ApplyRolloutToPeers(store(), r.id));
    for (const auto& rep : c.reports) {
      // Gives each report its own time, so the event list has a definite order to compare.
      clock_.Advance(Duration::Seconds(1));
      ASSERT_TRUE(RecordNodeUpdateResult(store(), p1.id, rep, "d"));
    }
    std::vector<std::string> want;
    for (const auto& e : c.events) want.push_back(p1.id + ":" + e);
    EXPECT_EQ(EventStatuses(r.id), want);
    auto got = Read(r.id);
    EXPECT_EQ(got.succeeded, c.succeeded);
    EXPECT_EQ(got.failed, c.failed);
    EXPECT_EQ(got.skipped, c.skipped);
    EXPECT_EQ(got.rolled_back_count, c.rolled_back);
    EXPECT_EQ(got.in_progress, c.in_progress);
    EXPECT_EQ(got.pending_count, c.pending);
  }
}

TEST_P(RolloutStoreTest, ReportsOutsideALiveRolloutRecordNothing) {
  auto n1 = Enrolled("n1"), loose = Enrolled("loose");
  auto g = Group("edge", {n1.id});
  auto r = Rollout(g.id);
  Force(r.id, "active");
  ASSERT_TRUE(ApplyRolloutToPeers(store(), r.id));
  auto sub = SubscribeUpdateEvents(store());
  ASSERT_TRUE(RecordNodeUpdateResult(store(), loose.id, "success", ""));  // names no rollout
  ASSERT_TRUE(RecordNodeUpdateResult(store(), n1.id, "success", "ok"));
  ASSERT_TRUE(RecordNodeUpdateResult(store(), n1.id, "success", "again"));
  auto events = Drain(sub);
  // In order: the result from loose, the first result from n1, the rollout event it caused, and
  // the second result from n1. The repeated success publishes a result but no further rollout
  // event.
  ASSERT_EQ(events.size(), 4u);  // three reports and one rollout event
  EXPECT_EQ(events[0].status, "result_success");
  EXPECT_EQ(events[0].peer_id, loose.id);
  EXPECT_EQ(events[2].status, "success");
  EXPECT_EQ(events[2].rollout_id, r.id);
  EXPECT_EQ(events[2].rollout_status, "active");
  EXPECT_EQ(events[2].rollout_group, "edge");
  EXPECT_EQ(EventStatuses(r.id), std::vector<std::string>{n1.id + ":success"});
  // Pending stays at zero however many final events arrive.
  ASSERT_TRUE(RecordRolloutEvent(store(), r.id, n1.id, "", "", "failed", ""));
  // Recording an event directly skips the rule of one final event per peer, so both failures
  // count. The single member's success had already brought pending from 1 to 0, and it must not go
  // below that.
  ASSERT_TRUE(RecordRolloutEvent(store(), r.id, n1.id, "", "", "failed", ""));
  EXPECT_EQ(Read(r.id).pending_count, 0);
  EXPECT_EQ(Read(r.id).failed, 2);

  for (const char* end : {"aborted", "completed", "rolled_back"}) {
    auto n = Enrolled(std::string("late-") + end);
    auto g2 = Group(std::string("g-") + end, {n.id});
    auto r2 = Rollout(g2.id);
    Force(r2.id, "active");
    ASSERT_TRUE(ApplyRolloutToPeers(store(), r2.id));
    // Force ends the rollout without touching the node, which still names it. The report is
    // therefore turned away by the rollout's status and not because the node was cleared.
    Force(r2.id, end);
    ASSERT_TRUE(RecordNodeUpdateResult(store(), n.id, "success", ""));
    EXPECT_TRUE(EventStatuses(r2.id).empty()) << end;
  }
  // The node keeps its own record of the latest report whether or not a rollout event came of it,
  // and the audit row names "agent" as the actor instead of an operator.
  auto node = Get(n1.id);
  EXPECT_EQ(node->last_update_status, "success");
  EXPECT_EQ(node->last_update_at.Unix(), clock_.Now().Unix());
  EXPECT_EQ(AuditActions(n1.id).back(), "peer.auto_update.result agent status=success detail=again");
  EXPECT_EQ(RecordNodeUpdateResult(store(), "node-none", "success", "").error().message(), "node node-none not found");
}

TEST_P(RolloutStoreTest, EventListsAreNewestFirstAndBounded) {
  auto n1 = Enrolled("n1");
  auto g = Group("edge", {n1.id});
  auto r = Rollout(g.id);
  auto other = Rollout(Group("other").id);
  // Five events more than the default limit of 200. The details run from 0 to 204, so the newest
  // 200 go from 204 down to 5.
  for (int i = 0; i < 205; i++) {
    clock_.Advance(Duration::Seconds(1));
    ASSERT_TRUE(RecordRolloutEvent(store(), r.id, n1.id, "", "", "in_progress", std::to_string(i)));
  }
  // This is the newest event of all, so a list that failed to filter by rollout would show it
  // first.
  ASSERT_TRUE(RecordRolloutEvent(store(), other.id, n1.id, "", "", "success", "x"));
  auto events = ListRolloutEvents(store(), r.id, 0);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 200u);
  EXPECT_EQ(events->front().detail, "204");
  EXPECT_EQ(events->back().detail, "5");
  for (const auto& e : *events) EXPECT_EQ(e.rollout_id, r.id);
  EXPECT_EQ(ListRolloutEvents(store(), r.id, 3)->size(), 3u);
  EXPECT_TRUE(ListRolloutEvents(store(), "roll_none", 0)->empty());
  // Without PostgreSQL an event of an unknown rollout is kept; with it the
  // reference refuses it.
  EXPECT_EQ(bool(RecordRolloutEvent(store(), "roll_none", n1.id, "", "", "success", "")), !pg());
}

TEST_P(RolloutStoreTest, ReadsOfRollouts) {
  auto g1 = Group("g1"), g2 = Group("g2"), g3 = Group("g3");
  auto r1 = Rollout(g1.id);
  clock_.Advance(Duration::Seconds(1));
  auto r2 = Rollout(g2.id);
  clock_.Advance(Duration::Seconds(1));
  auto r3 = Rollout(g3.id);
  auto list = ListRollouts(store(), 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, r3.id);
  EXPECT_EQ((*list)[2].id, r1.id);
  EXPECT_EQ(ListRollouts(store(), 2)->size(), 2u);
  EXPECT_EQ(GetRollout(store(), "roll_none").error().message(), "rollout roll_none not found");
  // A clock that went back files a rollout by its time; of equal times the
  // later created comes first (with PostgreSQL the larger id).
  auto g0 = Group("g0"), g4 = Group("g4");
  // Counting from the creation of r1 at second 0, r2 is at 1 and r3 at 2. r0 is then created at
  // -8, and r4 at 2 again, level with r3. That puts r0 last although it was created fourth.
  clock_.Advance(Duration::Seconds(-10));
  auto r0 = Rollout(g0.id);
  clock_.Advance(Duration::Seconds(10));
  auto r4 = Rollout(g4.id);
  list = ListRollouts(store(), 0);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& r : *list) ids.push_back(r.id);
  // The ids are not known in advance, so with PostgreSQL the expected order of the tied pair is
  // worked out from the ids at hand.
  const bool r4_first = !pg() || r4.id > r3.id;
  std::vector<std::string> want = {r4_first ? r4.id : r3.id, r4_first ? r3.id : r4.id, r2.id, r1.id, r0.id};
  EXPECT_EQ(ids, want);
  EXPECT_EQ(ListRollouts(store(), 1)->front().id, want.front());

  // Pending never counts as the active one; of active and paused, the one
  // changed last.
  EXPECT_FALSE(*GetActiveRollout(store()));
  // Until here all five rollouts are pending, and the call above succeeds with an empty result. r1
  // now becomes active, and r2 is paused a second later. The paused one is returned because it
  // changed last; being active gives no precedence.
  ASSERT_TRUE(TransitionRollout(store(), r1.id, "active", kOperator));
  clock_.Advance(Duration::Seconds(1));
  ASSERT_TRUE(TransitionRollout(store(), r2.id, "paused", kOperator));
  auto active = GetActiveRollout(store());
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->id, r2.id);
  // Resuming stamps started_at again.
  clock_.Advance(Duration::Seconds(5));
  ASSERT_TRUE(ResumeRollout(store(), r2.id, kOperator));
  EXPECT_EQ(Read(r2.id).started_at->Unix(), clock_.Now().Unix());
}

TEST_P(RolloutStoreTest, NodeAutoUpdateSettings) {
  auto n = Enrolled("n1");
  auto sub = SubscribeUpdateEvents(store());
  struct Case {
    std::string strategy, window, want_strategy, want_window;
  };
  // Strategy names are case-sensitive, and an unknown or empty one becomes "manual". A blank
  // window stays empty, while a malformed one becomes 02:00-04:00: "2:30" lacks a digit and hour
  // 24 is out of range. A window across midnight, such as 23:00-01:00, is kept.
  const Case cases[] = {
      {"IMMEDIATE", "\t02:30-05:00", "manual", "02:30-05:00"},
      {"", "   ", "manual", ""},
      {"scheduled", "2:30-05:00", "scheduled", "02:00-04:00"},
      {"staged", "24:00-03:00", "staged", "02:00-04:00"},
      {"immediate", "23:00-01:00", "immediate", "23:00-01:00"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(UpdateNodeAutoUpdateConfig(store(), n.id, true, c.strategy, c.window, "1.0.0", kOperator));
    auto got = GetNodeAutoUpdateConfig(store(), n.id);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->enabled);
    EXPECT_EQ(got->strategy, c.want_strategy) << c.strategy;
    EXPECT_EQ(got->window, c.want_window) << c.window;
    EXPECT_EQ(got->pinned_version, "1.0.0");
    auto events = Drain(sub);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, "config_changed");
    // The event and the audit row share this text, and it holds the settings as stored after
    // normalising, not as they were passed in.
    std::string details =
        "enabled=true strategy=" + c.want_strategy + " window=" + c.want_window + " pinned=1.0.0";
    EXPECT_EQ(events[0].detail, details);
    EXPECT_EQ(AuditActions(n.id).back(), "peer.auto_update.config_changed user-1 " + details);
  }
  // Reading an unknown node gives the defaults and no error, but updating one fails. Success of
  // the read is therefore no proof that the node exists.
  auto none = GetNodeAutoUpdateConfig(store(), "node-none");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->enabled);
  EXPECT_EQ(none->strategy, "manual");
  EXPECT_EQ(none->window, "02:00-04:00");
  EXPECT_FALSE(none->last_update_at);
  EXPECT_EQ(UpdateNodeAutoUpdateConfig(store(), "node-none", true, "", "", "", kOperator).error().message(),
            "node node-none not found");
  // The settings survive a restart (the snapshot without PostgreSQL).
  Reopen();
  // The last case stored "immediate". Settings lost in the restart would read as the default
  // "manual", so the two outcomes can be told apart.
  EXPECT_EQ(GetNodeAutoUpdateConfig(store(), n.id)->strategy, "immediate");
}

// The TEST_P bodies above run only through this instantiation, once for each listed mode.
INSTANTIATE_TEST_SUITE_P(Modes, RolloutStoreTest, ::testing::Values(Mode::kMemory, Mode::kPostgres),
                         testing::ModeName);

}  // namespace
}  // namespace velnor::store::testing
