// One suite for both storage modes: ACL rules, the group "All" with the
// default rule and memberships, and firewall rules, on the side store's
// tables and, under scripts/pg-test-server, on PostgreSQL.
#include "store/parts/policy_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/parts/nodes_ops.h"
#include "store/parts/store_mode_test_util.h"
#include "store/parts/users_store.h"
#include "store/snapshot.h"

namespace velnor::store {
namespace {

using testing::Mode;
using testing::StoreModeTest;
using Strings = std::vector<std::string>;

// Fixture that runs one set of cases on both storage modes: the helpers branch on pg() and reach
// the same tables through PostgreSQL or through the side store's SQLite connection. Mirror reads
// the stored peer_ids column and FullMirror works out the same text from the rows, so that a test
// can compare the two after a change. Mirror and Run take the side store's lock themselves, and so
// do the operations under test, so a test must not hold it when it calls them.
class PolicyOpsTest : public StoreModeTest {
 protected:
  // Leaves id and updated_at unset, since CreateACL assigns both. The group lists are stored as
  // given; an entry need not name an existing team.
  types::ACLRule Rule(std::string name, Strings src, Strings dst) {
    types::ACLRule r;
    r.name = std::move(name);
    r.enabled = true;
    r.source_groups = src;
    r.dest_groups = dst;
    r.protocol = "any";
    r.action = "allow";
    return r;
  }
  // The key is derived from the name, so a test needs a new name for each node to enrol with a key
  // of its own. A failed enrolment is recorded and returns "", and the test goes on with that id.
  std::string Node(std::string name) {
    auto n = Enroll(store(), name, name + "-key", "linux", "");
    EXPECT_TRUE(n) << n.error().message();
    return n ? n->id : "";
  }
  // The column as stored, "" for NULL.
  std::string Mirror(const std::string& team) {
    SqlArgs args{team};
    std::string out = "<none>";
    if (pg()) {
      auto r = store().DB()->Exec(Context::Background(), "SELECT peer_ids FROM teams WHERE id = $1", args);
      EXPECT_TRUE(r);
      for (auto row : *r) {
        std::optional<std::string> v;
        EXPECT_TRUE(row.ScanAll(&v));
        out = v.value_or("");
      }
      return out;
    }
    StoreReadLock lock(store().mu());
    auto rows = store().sqlite()->Query(Context::Background(), "SELECT peer_ids FROM teams WHERE id = $1", args);
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) out = r.NullableText(0).value_or("");
    return out;
  }
  // The mirror a full rebuild writes from the rows.
  std::string FullMirror(const std::string& team) {
    if (pg()) {
      // string_agg over no rows is NULL, and joining brackets to NULL stays NULL, so COALESCE
      // turns an empty group into the text null, not []. Members a and b give ["a","b"], with no
      // space after the comma; the mirror is compared as text, so spacing and order count.
      auto r = store().DB()->Exec(Context::Background(),
                                  "SELECT COALESCE((SELECT '[' || string_agg(to_json(peer_id)::text, ',' ORDER BY "
                                  "peer_id) || ']' FROM group_peers WHERE group_id = $1 AND peer_id <> ''), 'null')",
                                  {team});
      EXPECT_TRUE(r);
      return r ? std::string(r->At(0).Text(0)) : "";
    }
    // LoadGroupPeerIDs takes the store lock itself, so none is held here. It also returns an empty
    // list on a failed read, which would show up as "null" too.
    Strings ids = LoadGroupPeerIDs(store(), team);
    return ids.empty() ? "null" : json::Encode(ids).value();
  }
  // Runs sql on whichever database holds the tables.
  void Run(std::string sql) {
    // Views hang on the PostgreSQL tables.
    if (pg() && sql.starts_with("DROP TABLE")) sql += " CASCADE";
    if (pg()) return Exec(sql);
    StoreWriteLock lock(store().mu());
    auto r = store().sqlite()->Exec(Context::Background(), sql);
    // ASSERT in a helper leaves only the helper: the calling test is marked as failed but runs on.
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
};

TEST_P(PolicyOpsTest, ACLRulesRoundTrip) {
  auto a = CreateACL(store(), Rule("web", {"team-1"}, {"peer:node-2"}));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->id.starts_with("acl-")) << a->id;
  // An exact match is possible because the test clock stands still between the write and this
  // check.
  EXPECT_EQ(a->updated_at, clock_.Now());
  clock_.Advance(Duration::Seconds(1));
  auto b = CreateACL(store(), Rule("db", {}, {}));
  ASSERT_TRUE(b);

  auto list = ListACLs(store());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Ids sort as text, so "acl-10" comes before "acl-9". Taking the smaller string avoids assuming
  // that the rule created first is listed first.
  EXPECT_EQ((*list)[0].id, std::min(a->id, b->id));
  auto got = GetACL(store(), a->id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(Strings((*got)->dest_groups.begin(), (*got)->dest_groups.end()), Strings{"peer:node-2"});
  EXPECT_EQ(json::Encode((*got)->source_groups).value(), "[\"team-1\"]");
  // An empty list reads back as an empty list, never as null.
  auto empty = GetACL(store(), b->id);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(json::Encode((*empty)->source_groups).value(), "[]");

  clock_.Advance(Duration::Seconds(5));
  types::ACLRule changed = **got;
  changed.ports = "443";
  auto updated = UpdateACL(store(), a->id, changed);
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ((*updated)->ports, "443");
  EXPECT_EQ((*updated)->updated_at, clock_.Now());
  auto action = UpdateACLAction(store(), a->id, "deny");
  ASSERT_TRUE(action && *action);
  EXPECT_EQ((*action)->action, "deny");
  // Changing the action leaves the other columns alone: the port written by the UpdateACL above is
  // still there.
  EXPECT_EQ((*action)->ports, "443");

  // The record passed in still carries the id of an existing rule, so finding nothing shows that
  // the id argument picks the row. The outer result holds because the statement ran; only the
  // inner optional is empty.
  auto missing = UpdateACL(store(), "acl-0", changed);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(DeleteACL(store(), a->id).value());
  // Deleting a rule that is already gone is a plain false, not an error.
  EXPECT_FALSE(DeleteACL(store(), a->id).value());
  EXPECT_FALSE(GetACL(store(), a->id).value());
}

TEST_P(PolicyOpsTest, OlderTableIsReadThroughItsLegacyColumns) {
  Run("DROP TABLE acls");
  // This layout has no name, enabled, group or bidirectional column, so a query that names them
  // fails and the list must come from the legacy columns.
  Run("CREATE TABLE acls (id TEXT PRIMARY KEY, source TEXT NOT NULL, destination TEXT NOT NULL, "
      "protocol TEXT NOT NULL, ports TEXT NOT NULL, action TEXT NOT NULL, updated_at TEXT NOT NULL)");
  Run("INSERT INTO acls VALUES ('acl-1', '10.0.0.0/8', '100.64.0.2', 'tcp', '22', 'allow', "
      "'2026-01-01 00:00:00')");
  auto list = ListACLs(store());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  // A rule without an enabled column counts as enabled, or an upgrade would silently switch old
  // rules off. Without a bidirectional column it stays one-way, so its reach does not grow.
  EXPECT_TRUE((*list)[0].enabled);
  EXPECT_EQ((*list)[0].source, "10.0.0.0/8");
  EXPECT_FALSE((*list)[0].bidirectional);
  EXPECT_TRUE((*list)[0].source_groups.empty());
}

TEST_P(PolicyOpsTest, UnreadableRuleTableIsAnErrorNotAnEmptyPolicy) {
  Run("DROP TABLE acls");
  // With the table gone the legacy columns cannot be read either. The checks are on the outer
  // result: a rule that merely does not exist would give a result that holds nullopt, and that
  // would fail this test.
  EXPECT_FALSE(ListACLs(store()));
  EXPECT_FALSE(GetACL(store(), "acl-1"));
}

TEST_P(PolicyOpsTest, DefaultGroupAndRuleAreSeededOnceOnAFreshStore) {
  std::string all = EnsureAllGroup(store());
  ASSERT_TRUE(all.starts_with("group-")) << all;
  // The group has to come first, because the seeded rule names its id as both source and
  // destination.
  EnsureDefaultPolicy(store(), all);
  auto team = UserStore(store()).GetTeam(all);
  ASSERT_TRUE(team);
  EXPECT_EQ(team->name, "All");
  EXPECT_EQ(team->description, "All peers in the mesh");
  auto rules = ListACLs(store());
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  const auto& d = (*rules)[0];
  EXPECT_TRUE(d.id.starts_with("policy-")) << d.id;
  EXPECT_EQ(d.name, "Default");
  EXPECT_EQ(Strings(d.source_groups.begin(), d.source_groups.end()), Strings{all});
  EXPECT_EQ(Strings(d.dest_groups.begin(), d.dest_groups.end()), Strings{all});
  EXPECT_EQ(d.protocol, "any");
  EXPECT_EQ(d.action, "allow");
  EXPECT_TRUE(d.bidirectional);
  EXPECT_TRUE(d.enabled);

  // A second start finds both.
  Reopen();
  // Getting the same id back shows that the team was found by its name and not created again.
  EXPECT_EQ(EnsureAllGroup(store()), all);
  EnsureDefaultPolicy(store(), all);
  EXPECT_EQ(ListACLs(store())->size(), 1u);
  EXPECT_EQ(UserStore(store()).ListTeams().size(), 1u);
}

TEST_P(PolicyOpsTest, AnyStoredRuleKeepsTheDefaultOut) {
  auto off = Rule("off", {"team-1"}, {"team-1"});
  // The seeding counts rows, not enabled rules. Otherwise an administrator who switched off the
  // last rule would get an allow-all rule back at the next start.
  off.enabled = false;
  ASSERT_TRUE(CreateACL(store(), off));
  EnsureDefaultPolicy(store(), EnsureAllGroup(store()));
  EXPECT_EQ(ListACLs(store())->size(), 1u);
  // No group id: nothing to seed.
  Run("DELETE FROM acls");
  // The table is empty now, so the empty id is the one thing that holds the seeding back.
  EnsureDefaultPolicy(store(), "");
  EXPECT_TRUE(ListACLs(store())->empty());
}

TEST_P(PolicyOpsTest, FailedCountSeedsNothing) {
  // This rule gives the view below a row to fail on. It also makes a wrong seeding visible, as a
  // second rule at the end.
  ASSERT_TRUE(CreateACL(store(), Rule("ops", {"team-1"}, {"team-1"})));
  // The rules move behind a view whose count fails at run time while
  // inserts still reach the table.
  Run("ALTER TABLE acls RENAME TO acls_rows");
  if (pg()) {
    // The divisor is 0 for every row, so reading the view raises a division error. PostgreSQL lets
    // a view this simple take inserts and passes them to the table, so no trigger is needed.
    Run("CREATE VIEW acls AS SELECT * FROM acls_rows WHERE 1 / (length(id) - length(id)) = 1");
  } else {
    // SQLite yields NULL for a division by zero, so another error is needed: abs of the smallest
    // 64-bit integer, -9223372036854775808, overflows, since the positive value does not fit.
    Run("CREATE VIEW acls AS SELECT * FROM acls_rows WHERE abs(-9223372036854775807 - 1) > length(id)");
    // SQLite refuses inserts into a plain view. Without this trigger a wrongly seeded rule would
    // be rejected by the view, and the test would pass for the wrong reason.
    Run("CREATE TRIGGER acls_insert INSTEAD OF INSERT ON acls BEGIN INSERT INTO acls_rows (id, name, description, "
        "source, destination, protocol, ports, action, enabled, source_groups, dest_groups, bidirectional, "
        "updated_at) VALUES (NEW.id, NEW.name, NEW.description, NEW.source, NEW.destination, NEW.protocol, "
        "NEW.ports, NEW.action, NEW.enabled, NEW.source_groups, NEW.dest_groups, NEW.bidirectional, "
        "NEW.updated_at); END");
  }
  ASSERT_FALSE(ListACLs(store())) << "the view must fail to read";
  // The insert path works: a rule written through it arrives.
  ASSERT_TRUE(CreateACL(store(), Rule("probe", {"team-1"}, {"team-1"})));
  // Deleted from the table itself, because a delete through the view would fail. Only "ops" is
  // left.
  Run("DELETE FROM acls_rows WHERE name = 'probe'");

  // The id is not empty and inserts work, so nothing but the failed count can keep the default
  // rule out.
  EnsureDefaultPolicy(store(), "group-1");
  // The view has to go before the table can take its name back.
  Run("DROP VIEW acls");
  Run("ALTER TABLE acls_rows RENAME TO acls");
  auto rules = ListACLs(store());
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].name, "ops");
}

TEST_P(PolicyOpsTest, MembershipsAndTheirMirror) {
  std::string all = EnsureAllGroup(store());
  std::string a = Node("alpha"), b = Node("beta");
  // Added in reverse and one of them twice: the list must still come out sorted, with one row for
  // each peer.
  EXPECT_TRUE(AddPeerToAllGroup(store(), b));
  EXPECT_TRUE(AddPeerToAllGroup(store(), a));
  EXPECT_TRUE(AddPeerToAllGroup(store(), a));
  EXPECT_EQ(LoadGroupPeerIDs(store(), all), (Strings{std::min(a, b), std::max(a, b)}));
  EXPECT_EQ(Mirror(all), json::Encode(Strings{std::min(a, b), std::max(a, b)}).value());

  types::Team t;
  t.name = "ops";
  auto ops = UserStore(store()).CreateTeam(t);
  ASSERT_TRUE(ops) << ops.error().message();
  // One id twice (once with blanks) and a blank one: one row.
  ASSERT_TRUE(AddPeerToGroups(store(), a, {ops->id, " " + ops->id + " ", ""}));
  EXPECT_EQ(LoadGroupPeerIDs(store(), ops->id), Strings{a});
  // AddPeerToGroups does not look the group up, so the error for an unknown team comes from
  // PostgreSQL refusing the insert.
  if (pg()) {
    auto bad = AddPeerToGroups(store(), a, {"team-404"});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("add peer " + a + " to group team-404: ")) << bad.error().message();
  }

  auto members = LoadGroupMembers(store());
  ASSERT_TRUE(members);
  EXPECT_EQ(members->at(ops->id), Strings{a});
  EXPECT_EQ(members->at(all).size(), 2u);
  // The same rows for the groups asked for alone.
  auto some = LoadPeersOfGroups(store(), {" " + ops->id, "", "team-404"});
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, (std::map<std::string, Strings>{{ops->id, Strings{a}}}));
  EXPECT_TRUE(LoadPeersOfGroups(store(), {})->empty());
  // One matching group is enough, even next to an unknown one. An empty group list is false even
  // for a peer that belongs to groups.
  struct Case {
    std::string peer;
    Strings groups;
    bool in;
  } cases[] = {{a, {ops->id}, true}, {b, {ops->id}, false}, {b, {"team-404", all}, true}, {a, {}, false}};
  for (const auto& c : cases) EXPECT_EQ(PeerInGroups(store(), c.peer, c.groups).value(), c.in) << c.peer;

  RemovePeerFromAllGroups(store(), a);
  RemovePeerFromAllGroups(store(), b);
  EXPECT_TRUE(LoadGroupPeerIDs(store(), all).empty());
  EXPECT_EQ(Mirror(all), "null");
  EXPECT_EQ(Mirror(ops->id), "null");
  // A peer in no group still rewrites every mirror, with one change.
  uint64_t before = store().snapshot_book().changes.load();
  RemovePeerFromAllGroups(store(), "node-none");
  // Two teams exist, "All" and "ops", yet the counter moves by one: the signal belongs to the
  // call, not to each mirror rewritten.
  EXPECT_EQ(store().snapshot_book().changes.load(), before + 1);
}

TEST_P(PolicyOpsTest, MirrorOfAllIsWhatTheFullRebuildWritesAfterEveryChange) {
  std::string all = EnsureAllGroup(store());
  auto full = [&] { return FullMirror(all); };
  Strings ids;
  for (int i = 0; i < 12; i++) ids.push_back(Node("n" + std::to_string(i)));
  // "node-1", "node-10", ... "node-2": first, last and middle places, and
  // a first member of an empty group.
  for (int i : {4, 0, 11, 2, 9, 6, 1, 10, 3, 8, 5, 7}) {
    // The first peer has no neighbours, so MirrorWithPeer returns nullopt and the list is built
    // from the rows. Later peers can be spliced in beside their neighbours.
    ASSERT_TRUE(AddPeerToAllGroup(store(), ids[i]));
    ASSERT_EQ(Mirror(all), full()) << "after adding " << ids[i];
  }
  EXPECT_EQ(Mirror(all), json::Encode(LoadGroupPeerIDs(store(), all)).value());
  // ids[3] stays out until the altered mirror below is in place, so that its return is the
  // addition that meets it.
  RemovePeerFromAllGroups(store(), ids[3]);
  RemovePeerFromAllGroups(store(), ids[0]);
  EXPECT_EQ(Mirror(all), full());
  ASSERT_TRUE(AddPeerToAllGroup(store(), ids[0]));
  EXPECT_EQ(Mirror(all), full());

  // A mirror written behind the store's back (an import of other rows, a
  // foreign write) is rebuilt by the next addition where its neighbours do
  // not sit side by side in it.
  Run("UPDATE teams SET peer_ids = '[\"" + ids[5] + "\"]' WHERE id = '" + all + "'");
  // The mirror names one peer while eleven have rows, so extending it would lose members; the
  // result must equal a full rebuild.
  ASSERT_TRUE(AddPeerToAllGroup(store(), ids[3]));
  EXPECT_EQ(Mirror(all), full());
  Run("UPDATE teams SET peer_ids = NULL WHERE id = '" + all + "'");
  // A removal rewrites the mirrors from the rows, so it replaces the NULL before the addition
  // runs.
  RemovePeerFromAllGroups(store(), ids[5]);
  ASSERT_TRUE(AddPeerToAllGroup(store(), ids[5]));
  EXPECT_EQ(Mirror(all), full());
  // An addition costs a splice, not a rebuild: what the splice cannot see
  // (an entry outside its neighbours) stays until a rebuild.
  std::string late = Node("late");
  // substr from 2 drops the opening bracket, so ["a"] becomes ["0-foreign","a"]. The added entry
  // has no group_peers row behind it.
  Run("UPDATE teams SET peer_ids = '[\"0-foreign\",' || substr(peer_ids, 2) WHERE id = '" + all + "'");
  ASSERT_TRUE(AddPeerToAllGroup(store(), late));
  EXPECT_EQ(Mirror(all), "[\"0-foreign\"," + full().substr(1));
  // The removal rebuilds the list from the rows, so the entry without a row disappears along with
  // the peer.
  RemovePeerFromAllGroups(store(), late);
  EXPECT_EQ(Mirror(all), full());
  if (pg()) {
    // Rows brought in without their mirror, as an import leaves them: the
    // start's rebuild writes it.
    Exec("DELETE FROM group_peers WHERE peer_id = $1", {ids[7]});
    // The sync now has two things to restore: the missing membership of ids[7], which is still an
    // enrolled node, and the list itself.
    Exec("UPDATE teams SET peer_ids = 'null' WHERE id = $1", {all});
    ASSERT_TRUE(SyncAllGroupPeers(store()));
    EXPECT_EQ(Mirror(all), full());
    Strings back = LoadGroupPeerIDs(store(), all);
    EXPECT_NE(std::find(back.begin(), back.end(), ids[7]), back.end());
  }
}

// Additions at once, beside a rebuild (a removal): each writer reads the
// members committed before it, so none writes a list without another's.
TEST_P(PolicyOpsTest, MirrorHoldsEveryMemberAddedAtOnce) {
  std::string all = EnsureAllGroup(store());
  Strings ids;
  for (int i = 0; i < 16; i++) ids.push_back(Node("c" + std::to_string(i)));
  // Added before the threads start, so that the removal in one of them has a row to delete.
  ASSERT_TRUE(AddPeerToAllGroup(store(), ids[0]));
  std::vector<std::thread> threads;
  std::atomic<int> added{0};
  for (size_t i = 1; i < ids.size(); i++) {
    threads.emplace_back([&, i] {
      // Runs before this thread's own addition, so its rebuild overlaps with the splices of the
      // other threads. ids[0] is never added again, so the final members do not depend on the
      // order of the threads.
      if (i == 8) RemovePeerFromAllGroups(store(), ids[0]);
      if (AddPeerToAllGroup(store(), ids[i])) added++;
    });
  }
  for (auto& t : threads) t.join();
  // Sixteen nodes less ids[0] make fifteen additions in the threads. The rows also come to
  // fifteen, since ids[0] was added first and then removed.
  EXPECT_EQ(added.load(), 15);
  EXPECT_EQ(LoadGroupPeerIDs(store(), all).size(), 15u);
  EXPECT_EQ(Mirror(all), FullMirror(all));
}

TEST_P(PolicyOpsTest, MirrorSplicesIdsThatNeedEscaping) {
  std::string all = EnsureAllGroup(store());
  int n = 0;
  // Ids with a quote, a backslash, an angle bracket and non-ASCII letters, some of them prefixes
  // of others. The spliced text must be escaped just as the rebuild escapes it, or the two lists
  // would differ.
  for (std::string id : {"m", "x\"b", "a\\", "<z>", "\u00e9t\u00e9", "x", "a", "m2"}) {
    // Only PostgreSQL is given a nodes row to go with the membership; the side store accepts the
    // peer without one. The counter gives each node its own address and DNS name.
    if (pg()) {
      n++;
      Exec("INSERT INTO nodes (id, name, mesh_ip, dns_name) VALUES ($1, $1, $2, $3)",
           {id, "10.99.0." + std::to_string(n), "odd-" + std::to_string(n)});
    }
    ASSERT_TRUE(AddPeerToAllGroup(store(), id));
    ASSERT_EQ(Mirror(all), FullMirror(all)) << "after adding " << id;
  }
}

// The splice, and the lists it must refuse.
TEST(MirrorWithPeerTest, SplicesOnlyBetweenNeighboursSideBySide) {
  // All values are JSON text, quotes included. With both neighbours given they must be adjacent;
  // without prev, next must open the list, and without next, prev must close it. A plain text
  // search is not enough: ["x\"b","d"] contains "b","d" inside its escaped first element, so a
  // match must also start at an element boundary.
  struct Case {
    std::string mirror, prev, next, tok;
    std::optional<std::string> want;
  } cases[] = {
      {R"(["b","d"])", R"("b")", R"("d")", R"("c")", R"(["b","c","d"])"},
      {R"(["b","d"])", "", R"("b")", R"("a")", R"(["a","b","d"])"},
      {R"(["b","d"])", R"("d")", "", R"("e")", R"(["b","d","e"])"},
      {R"(["b"])", "", R"("b")", R"("a")", R"(["a","b"])"},
      {R"(["b"])", R"("b")", "", R"("c")", R"(["b","c"])"},
      {"null", "", "", R"("a")", std::nullopt},
      {"null", R"("b")", "", R"("c")", std::nullopt},
      {"", "", R"("b")", R"("a")", std::nullopt},
      // Neighbours apart, missing, or only inside another element.
      {R"(["b","c","d"])", R"("b")", R"("d")", R"("c2")", std::nullopt},
      {R"(["x\"b","d"])", R"("b")", R"("d")", R"("c")", std::nullopt},
      {R"(["bb","d"])", R"("b")", R"("d")", R"("c")", std::nullopt},
      {R"(["b","dd"])", R"("b")", R"("d")", R"("c")", std::nullopt},
      {R"(["a","bb"])", R"("b")", "", R"("c")", std::nullopt},
      {R"(["bb","c"])", "", R"("b")", R"("a")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MirrorWithPeer(c.mirror, c.prev, c.next, c.tok), c.want) << c.mirror << " " << c.prev << " " << c.next;
  }
}

TEST_P(PolicyOpsTest, TeamWithoutRowsKeepsItsOwnList) {
  std::string all = EnsureAllGroup(store());
  // No peer was added, so the group has no group_peers rows and its members come from this column.
  // The id need not belong to an enrolled node.
  Run("UPDATE teams SET peer_ids = '[\"node-x\"]' WHERE id = '" + all + "'");
  auto members = LoadGroupMembers(store());
  ASSERT_TRUE(members);
  EXPECT_EQ(members->at(all), Strings{"node-x"});
}

TEST_P(PolicyOpsTest, MissingAllGroupAddsNobody) {
  std::string a = Node("alpha");
  // Read after the enrolment, so that a change signalled by enrolling is not counted against the
  // failed addition.
  uint64_t before = store().snapshot_book().changes.load();
  EXPECT_FALSE(AddPeerToAllGroup(store(), a));
  EXPECT_EQ(store().snapshot_book().changes.load(), before);
}

// Priority and enabled are what the ordering cases vary. The id and both times are left for
// CreateFirewallRule to set.
types::FirewallRule FW(std::string name, int64_t priority, bool enabled = true) {
  types::FirewallRule r;
  r.name = std::move(name);
  r.direction = "inbound";
  r.action = "allow";
  r.protocol = "tcp";
  r.ports = "22";
  r.priority = priority;
  r.enabled = enabled;
  return r;
}

TEST_P(PolicyOpsTest, FirewallRulesOrderAndWatermark) {
  EXPECT_EQ(FirewallUpdatedAt(store()).value(), Time());
  // Created first but with the highest priority number, so a list in creation order would fail the
  // check below.
  auto late = CreateFirewallRule(store(), FW("late", 200));
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_TRUE(late->id.starts_with("fw-"));
  clock_.Advance(Duration::Seconds(1));
  auto first = CreateFirewallRule(store(), FW("first", 100));
  clock_.Advance(Duration::Seconds(1));
  auto second = CreateFirewallRule(store(), FW("second", 100));
  clock_.Advance(Duration::Seconds(1));
  auto off = CreateFirewallRule(store(), FW("off", 1, false));
  ASSERT_TRUE(first && second && off);

  auto all = ListFirewallRules(store());
  ASSERT_TRUE(all);
  Strings names;
  for (const auto& r : *all) names.push_back(r.name);
  // Priority decides first: 1, 100, 100, 200. The two rules at 100 were written a second apart,
  // and the earlier updated_at comes first.
  EXPECT_EQ(names, (Strings{"off", "first", "second", "late"}));
  auto enabled = ListEnabledFirewallRules(store());
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->size(), 3u);
  // The newest rule is the disabled one. It is missing from the enabled list but still sets the
  // watermark, so switching a rule off is noticed as a change.
  EXPECT_EQ(FirewallUpdatedAt(store()).value(), off->updated_at);

  clock_.Advance(Duration::Seconds(10));
  auto edited = FW("first, edited", 100);
  auto up = UpdateFirewallRule(store(), first->id, edited);
  ASSERT_TRUE(up && *up);
  // The record passed in has no created_at of its own, so the stored one must have been kept.
  EXPECT_EQ((*up)->created_at, first->created_at);
  EXPECT_EQ((*up)->updated_at, clock_.Now());
  EXPECT_EQ(FirewallUpdatedAt(store()).value(), clock_.Now());
  EXPECT_FALSE(UpdateFirewallRule(store(), "fw-0", edited).value());

  // Deleting the newest moves the watermark back.
  EXPECT_TRUE(DeleteFirewallRule(store(), first->id).value());
  // The edit had put the watermark ten seconds past "off"; deleting that rule takes it back there.
  // A reader that looks only for a later time would miss the deletion.
  EXPECT_EQ(FirewallUpdatedAt(store()).value(), off->updated_at);
  EXPECT_FALSE(DeleteFirewallRule(store(), first->id).value());
  auto got = GetFirewallRule(store(), second->id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->name, "second");
  EXPECT_FALSE(GetFirewallRule(store(), first->id).value());
}

TEST_P(PolicyOpsTest, FirewallReadFailuresAreErrors) {
  Run("DROP TABLE firewall_rules");
  EXPECT_FALSE(ListFirewallRules(store()));
  EXPECT_FALSE(ListEnabledFirewallRules(store()));
  // An error, not the zero time that an empty table gives, so that an outage does not look like a
  // store without rules.
  EXPECT_FALSE(FirewallUpdatedAt(store()));
  EXPECT_FALSE(GetFirewallRule(store(), "fw-1"));
  EXPECT_FALSE(CreateFirewallRule(store(), FW("x", 100)));
}

INSTANTIATE_TEST_SUITE_P(Modes, PolicyOpsTest, ::testing::Values(Mode::kMemory, Mode::kPostgres),
                         testing::ModeName);

// With PostgreSQL the snapshot copies the rules through the hooks the
// composition sets; the side store's own tables are not copied.
class PolicySnapshotTest : public PolicyOpsTest {
 protected:
  void Configure(HybridStoreConfig& c) override {
    // Both hooks pass the list's result on as it is, so a failed read reaches the snapshot as an
    // error and not as an empty list.
    c.hooks.list_acls = [](HybridStore& s) { return ListACLs(s); };
    c.hooks.list_firewall_rules = [](HybridStore& s) { return ListFirewallRules(s); };
  }
};

TEST_P(PolicySnapshotTest, UnreadableRulesFailTheSnapshot) {
  ASSERT_TRUE(CreateACL(store(), Rule("web", {"a"}, {"b"})));
  ASSERT_TRUE(CreateFirewallRule(store(), FW("ssh", 100)));
  auto whole = ExportSnapshot(store());
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->acls.size(), 1u);
  EXPECT_EQ(whole->firewall.size(), 1u);
  // A save that succeeds comes first, so that there is a last copy which the failing save below
  // could wrongly settle for.
  ASSERT_TRUE(SaveSnapshot(store()));
  // A copy without the rules would restore an open mesh. A table dropped
  // behind the store's back is heard by nobody: the saves are told of a
  // change, as any write through the store tells them, so that they read
  // the database again instead of keeping their last copy.
  Run("DROP TABLE acls");
  store().NotifyLocked();
  Status saved = SaveSnapshot(store());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "store unavailable: snapshot copy failed: unreadable acls");
  auto exported = ExportSnapshot(store());
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message(), "store unavailable: snapshot copy failed: unreadable acls");
  Run("DROP TABLE firewall_rules");
  store().NotifyLocked();
  saved = SaveSnapshot(store());
  ASSERT_FALSE(saved);
  // Both tables are named, so the copy goes on after the first unreadable one and reports them
  // together.
  EXPECT_EQ(saved.error().message(), "store unavailable: snapshot copy failed: unreadable acls, firewall_rules");
}

INSTANTIATE_TEST_SUITE_P(Modes, PolicySnapshotTest, ::testing::Values(Mode::kPostgres), testing::ModeName);

TEST(FirewallWatermarkTest, StoredForms) {
  Time want = Time::Date(2026, 3, 1, 12, 30, 45);
  Time frac = want.Add(Duration::Milliseconds(250));
  // Offsets are converted to UTC: 14:30:45.25+02:00 and 10:30:45.25-02:00 are both 12:30:45.25. A
  // text without a zone is taken as UTC. The last case gives the zero time because an offset of
  // hours alone fits none of the accepted forms.
  struct {
    std::string text;
    Time want;
  } cases[] = {
      {"2026-03-01 12:30:45", want},
      {"  2026-03-01 12:30:45  ", want},
      {"2026-03-01T12:30:45Z", want},
      {"2026-03-01T14:30:45.25+02:00", frac},
      {"2026-03-01 13:30:45.25 +0100 CET", frac},
      {"2026-03-01 12:30:45 +0000 UTC", want},
      {"2026-03-01 12:30:45.25Z", frac},
      {"2026-03-01 10:30:45.25-02:00", frac},
      {"2026-03-01 12:30:45.25", frac},
      {"", Time()},
      {"yesterday", Time()},
      {"2026-03-01", Time()},
      {"2026-03-01 12:30:45+00", Time()},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFirewallWatermark(c.text), c.want) << "'" << c.text << "'";
}

}  // namespace
}  // namespace velnor::store
