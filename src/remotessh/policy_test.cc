/*
 * Drives policy documents through saving, loading, authorising and per-node name listing against
 * an in-memory store. The save test decodes the stored JSON itself, so it sees what normalising
 * and root seeding left behind, while the load test plants raw JSON and reads it back through the
 * policy functions. The authorisation and name tests first set up users and teams, then alter the
 * default policy, whose membership rule ties an operator to a node through a shared team. Table
 * rows start from a fresh policy, so no row inherits another's change.
 */
#include "remotessh/policy.h"

#include <gtest/gtest.h>

#include "remotessh/testing.h"

namespace velnor::remotessh {
namespace {

using types::RemoteSSHPolicy;

// Decodes the stored text directly instead of calling loadRemoteSSHPolicyConfig, whose migration
// would add "root" and the seeded flag and so hide a save that left them out. The key must already
// be stored, because at() throws when it is missing.
RemoteSSHPolicy Saved(MemoryStore& store) {
  types::RemoteSSHPolicy p;
  EXPECT_TRUE(json::Decode(store.config.at(std::string(kRemoteSSHPolicyKey)), p));
  return p;
}

TEST(RemoteSSHPolicyTest, SaveNormalisesListsAndSeedsRoot) {
  MemoryStore store;
  RemoteSSHPolicy p = defaultRemoteSSHPolicy();
  // After trimming, " deploy " and "deploy" are one name. "9lives" starts with a digit, "-x" with
  // a dash, "a.b" holds a dot and "" is empty, so deploy and svc_ops remain, and migration appends
  // root behind them.
  p.allowed_os_usernames = std::vector<std::string>{" deploy ", "deploy", "9lives", "-x", "svc_ops", "a.b", ""};
  // Map keys are trimmed as well, so this entry is found below as "user-1"; "bad name" falls out
  // for its space. The entry under the empty key disappears whole, although "bob" is a valid name.
  p.user_os_usernames["  user-1 "] = std::vector<std::string>{"alice", "bad name"};
  p.user_os_usernames[""] = std::vector<std::string>{"bob"};
  // The one name here is invalid, so the entry vanishes and the map with it. A map in that state
  // is left out of the JSON, which is why the raw text is searched for the key below.
  p.team_os_usernames["team-1"] = std::vector<std::string>{"9bad"};
  ASSERT_TRUE(saveRemoteSSHPolicyConfig(&store, p));
  auto got = Saved(store);
  EXPECT_EQ(got.allowed_os_usernames, (std::vector<std::string>{"deploy", "svc_ops", "root"}));
  EXPECT_TRUE(got.root_os_username_seeded);
  ASSERT_EQ(got.user_os_usernames.size(), 1u);
  EXPECT_EQ(got.user_os_usernames.at("user-1"), (std::vector<std::string>{"alice"}));
  EXPECT_EQ(store.config.at(std::string(kRemoteSSHPolicyKey)).find("team_os_usernames"), std::string::npos);

  RemoteSSHPolicy empty = defaultRemoteSSHPolicy();
  // A list explicitly set to empty still comes back as ["root"]: root cannot be removed by saving
  // a document without it.
  empty.allowed_os_usernames = json::List<std::string>::Empty();
  ASSERT_TRUE(saveRemoteSSHPolicyConfig(&store, empty));
  EXPECT_EQ(Saved(store).allowed_os_usernames, (std::vector<std::string>{"root"}));
}

TEST(RemoteSSHPolicyTest, Bounds) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*set)(RemoteSSHPolicy&);
    std::string err;  // "" accepted
  };
  // Limits are probed on both sides of the edge: 256 passes and 257 fails, 28800 seconds is
  // exactly 8 hours, 1800 exactly 30 minutes. A count of 0 is accepted because migration turns it
  // into the default before validation sees it.
  const Case cases[] = {
      {"sessions 0 takes the default", [](RemoteSSHPolicy& p) { p.max_concurrent_sessions = 0; }, ""},
      {"sessions 256", [](RemoteSSHPolicy& p) { p.max_concurrent_sessions = 256; }, ""},
      {"sessions 257", [](RemoteSSHPolicy& p) { p.max_concurrent_sessions = 257; },
       "remote SSH max concurrent sessions cannot exceed 256"},
      {"operator 33", [](RemoteSSHPolicy& p) { p.max_sessions_per_operator = 33; },
       "remote SSH per-operator session limit cannot exceed 32"},
      {"peer 33", [](RemoteSSHPolicy& p) { p.max_sessions_per_peer = 33; },
       "remote SSH per-peer session limit cannot exceed 32"},
      {"idle 59", [](RemoteSSHPolicy& p) { p.idle_timeout_seconds = 59; },
       "remote SSH idle timeout must be between 60 seconds and 8 hours"},
      {"idle 60", [](RemoteSSHPolicy& p) { p.idle_timeout_seconds = 60; }, ""},
      {"idle 28800", [](RemoteSSHPolicy& p) { p.idle_timeout_seconds = 28800; }, ""},
      {"idle 28801", [](RemoteSSHPolicy& p) { p.idle_timeout_seconds = 28801; },
       "remote SSH idle timeout must be between 60 seconds and 8 hours"},
      {"orphan 14", [](RemoteSSHPolicy& p) { p.orphan_timeout_seconds = 14; },
       "remote SSH orphan timeout must be between 15 seconds and 30 minutes"},
      {"orphan 15", [](RemoteSSHPolicy& p) { p.orphan_timeout_seconds = 15; }, ""},
      {"orphan 1800", [](RemoteSSHPolicy& p) { p.orphan_timeout_seconds = 1800; }, ""},
      {"orphan 1801", [](RemoteSSHPolicy& p) { p.orphan_timeout_seconds = 1801; },
       "remote SSH orphan timeout must be between 15 seconds and 30 minutes"},
      {"open without membership", [](RemoteSSHPolicy& p) { p.require_peer_team_membership = false; },
       "remote SSH policy without peer team membership must restrict allowed users or teams"},
      {"open with users", [](RemoteSSHPolicy& p) {
         // Turning membership off is refused on its own, as the row before shows; naming at least
         // one allowed user is what makes this document acceptable.
         p.require_peer_team_membership = false;
         p.allowed_user_ids = std::vector<std::string>{"user-1"};
       }, ""},
  };
  for (const auto& c : cases) {
    // A new store for each row lets the emptiness check below speak for this row's save alone.
    MemoryStore store;
    RemoteSSHPolicy p = defaultRemoteSSHPolicy();
    c.set(p);
    auto st = saveRemoteSSHPolicyConfig(&store, p);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.err) << c.name;
      // Validation runs before the write, so a refused policy leaves nothing in the store.
      EXPECT_TRUE(store.config.empty()) << c.name;
    }
  }
  MemoryStore s;
  RemoteSSHPolicy p = defaultRemoteSSHPolicy();
  p.max_concurrent_sessions = 0;
  ASSERT_TRUE(saveRemoteSSHPolicyConfig(&s, p));
  // The default is written into the document itself: the stored count is 32, not the 0 that was
  // passed in.
  EXPECT_EQ(Saved(s).max_concurrent_sessions, 32);
  EXPECT_FALSE(saveRemoteSSHPolicyConfig(nullptr, p));
  // The same p was saved a moment ago, so the failure can come only from the store, and its
  // message must arrive unchanged.
  s.fail_writes = true;
  EXPECT_EQ(saveRemoteSSHPolicyConfig(&s, p).error().message(), "disk I/O error");
}

TEST(RemoteSSHPolicyTest, LoadMigratesAndFallsBack) {
  struct Case {
    const char* stored;  // nullptr: absent
    bool membership;
    std::vector<std::string> os_users;
    int64_t max_sessions;
  };
  // One field of the wrong type discards the whole document, giving the defaults with membership
  // true. A document that decodes keeps its own gaps: with just "ops" given, membership is false,
  // the session count 0 becomes 32, and root is appended after ops.
  const Case cases[] = {
      {nullptr, true, {"root"}, 32},
      {"   ", true, {"root"}, 32},
      {"not json", true, {"root"}, 32},
      {R"({"max_concurrent_sessions":"x"})", true, {"root"}, 32},
      // Absent keys decode empty, not to the defaults.
      {R"({"allowed_os_usernames":["ops"]})", false, {"ops", "root"}, 32},
      {R"({"require_peer_team_membership":true,"max_concurrent_sessions":7})", true, {"root"}, 7},
  };
  for (const auto& c : cases) {
    MemoryStore store;
    if (c.stored != nullptr) store.config[std::string(kRemoteSSHPolicyKey)] = c.stored;
    auto p = loadRemoteSSHPolicyConfig(&store);
    std::string name = c.stored ? c.stored : "(absent)";
    EXPECT_EQ(p.require_peer_team_membership, c.membership) << name;
    EXPECT_EQ(std::vector<std::string>(p.allowed_os_usernames), c.os_users) << name;
    EXPECT_EQ(p.max_concurrent_sessions, c.max_sessions) << name;
    EXPECT_TRUE(p.root_os_username_seeded) << name;
    // Migration on load happens in memory only; reading must not write the migrated document back.
    EXPECT_EQ(store.writes, 0) << name;
  }
  // A stored document without membership or allowed users cannot be saved
  // back as it is.
  MemoryStore store;
  store.config[std::string(kRemoteSSHPolicyKey)] = R"({"allowed_os_usernames":["ops"]})";
  EXPECT_FALSE(saveRemoteSSHPolicyConfig(&store, loadRemoteSSHPolicyConfig(&store)));
  store.fail_reads = true;
  EXPECT_FALSE(readRemoteSSHPolicyConfig(&store));
  // Membership tells the two sources apart: the document planted above decodes to false, so true
  // proves that the defaults were used when the read failed.
  EXPECT_TRUE(loadRemoteSSHPolicyConfig(&store).require_peer_team_membership);
}

TEST(RemoteSSHPolicyTest, Authorization) {
  MemoryStore store;
  store.users = {TestUser("user-1"), TestUser("user-2"), TestUser("off", true), TestUser("boss")};
  // Index 3 is "boss", so the order of the users above matters here.
  store.users[3].permissions = std::vector<std::string>{"supervisor"};
  // boss shares team-a with node-1 but has no team with node-2, which lets the bypass row prove
  // that membership is skipped too.
  store.teams = {TestTeam("team-a", {"user-1", "boss"}, {"node-1"}), TestTeam("team-b", {"user-2"}, {"node-2"})};
  types::Node n1, n2;
  n1.id = "node-1";
  n2.id = "node-2";
  struct Case {
    const char* name;
    void (*set)(RemoteSSHPolicy&);
    const char* actor;
    const types::Node* node;
    const char* os_user;
    std::string err;
  };
  auto base = [](RemoteSSHPolicy&) {};
  // The expected text is that of the first refusal, so each refused row is set up to reach one
  // particular check. Unknown and disabled users get the same message. The requested OS name is
  // trimmed before comparison, so " deploy " matches the per-user "deploy".
  const Case cases[] = {
      {"member as root", base, "user-1", &n1, "root", ""},
      {"unknown user", base, "ghost", &n1, "root", "remote SSH operator is not active"},
      {"disabled user", base, "off", &n1, "root", "remote SSH operator is not active"},
      {"not on the team", base, "user-1", &n2, "root", "remote SSH operator is not assigned to this peer"},
      {"os user not allowed", base, "user-1", &n1, "deploy", "remote SSH username is not allowed by policy"},
      {"user list excludes", [](RemoteSSHPolicy& p) { p.allowed_user_ids = std::vector<std::string>{"user-2"}; },
       "user-1", &n1, "root", "remote SSH operator is not allowed by policy"},
      {"supervisor bypass", [](RemoteSSHPolicy& p) {
         // Three things would stop boss here: the user list, the missing team on node-2 and the
         // unlisted name "anything". The bypass lifts them all.
         p.allowed_user_ids = std::vector<std::string>{"user-2"};
         p.allow_supervisor_bypass = true;
       }, "boss", &n2, "anything", ""},
      {"supervisor without bypass", [](RemoteSSHPolicy& p) { p.allowed_user_ids = std::vector<std::string>{"user-2"}; },
       "boss", &n1, "root", "remote SSH operator is not allowed by policy"},
      {"node list excludes", [](RemoteSSHPolicy& p) { p.allowed_node_ids = std::vector<std::string>{"node-2"}; },
       "user-1", &n1, "root", "remote SSH peer is not allowed by policy"},
      {"team list excludes", [](RemoteSSHPolicy& p) { p.allowed_team_ids = std::vector<std::string>{"team-b"}; },
       "user-1", &n1, "root", "remote SSH peer team is not allowed by policy"},
      {"open policy for a listed user", [](RemoteSSHPolicy& p) {
         // user-1 shares no team with node-2, so access rests on the user list once membership is
         // off.
         p.require_peer_team_membership = false;
         p.allowed_user_ids = std::vector<std::string>{"user-1"};
       }, "user-1", &n2, "root", ""},
      {"per-user name", [](RemoteSSHPolicy& p) { p.user_os_usernames["user-1"] = std::vector<std::string>{"deploy"}; },
       "user-1", &n1, " deploy ", ""},
      {"per-team name of an unlisted team", [](RemoteSSHPolicy& p) {
         // team-a counts because it holds both user-1 and node-1; an empty allowed_team_ids
         // restricts nothing.
         p.team_os_usernames["team-a"] = std::vector<std::string>{"ops"};
       }, "user-1", &n1, "ops", ""},
  };
  for (const auto& c : cases) {
    RemoteSSHPolicy p = defaultRemoteSSHPolicy();
    c.set(p);
    // Puts the policy in the form a loaded one has, since the authorisation check receives it from
    // its caller.
    p = migrateRemoteSSHPolicyConfig(p);
    auto st = authorizeRemoteSSHOperator(&store, c.actor, *c.node, c.os_user, p);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.err) << c.name;
    }
  }
  EXPECT_EQ(authorizeRemoteSSHOperator(nullptr, "user-1", n1, "root", defaultRemoteSSHPolicy()).error().message(),
            "remote SSH authorization store unavailable");
}

TEST(RemoteSSHPolicyTest, UsernamesPerNodeAndEnablement) {
  MemoryStore store;
  store.users = {TestUser("user-1"), TestUser("user-2"), TestUser("off", true)};
  store.teams = {TestTeam("team-a", {"user-1", "off"}, {"node-1"}), TestTeam("team-b", {"user-2"}, {"node-2"})};
  RemoteSSHPolicy p = defaultRemoteSSHPolicy();
  p.user_os_usernames["user-1"] = std::vector<std::string>{"zed", "alice"};
  p.user_os_usernames["off"] = std::vector<std::string>{"ghost"};
  p.user_os_usernames["user-2"] = std::vector<std::string>{"bob"};
  p.team_os_usernames["team-a"] = std::vector<std::string>{"ops"};
  // The padded id still disables node-1, yet the name listing below returns names for it:
  // disabling is answered by remoteSSHNodeEnabledByPolicy, not by the listing.
  p.disabled_node_ids = std::vector<std::string>{" node-1 "};
  // root comes from the global list, alice and zed from user-1, ops from team-a. ghost is absent
  // because "off" is disabled, bob because user-2 is not on a team with node-1. The result is
  // sorted, not in list order.
  EXPECT_EQ(remoteSSHPolicyUsernamesForNode(&store, p, "node-1"),
            (std::vector<std::string>{"alice", "ops", "root", "zed"}));
  EXPECT_EQ(remoteSSHPolicyUsernamesForNode(&store, p, "node-2"), (std::vector<std::string>{"bob", "root"}));
  EXPECT_EQ(remoteSSHPolicyUsernamesForNode(&store, p, " "), std::vector<std::string>{});
  EXPECT_FALSE(remoteSSHNodeEnabledByPolicy(p, "node-1"));
  EXPECT_TRUE(remoteSSHNodeEnabledByPolicy(p, "node-2"));
  EXPECT_FALSE(remoteSSHNodeEnabledByPolicy(p, ""));

  p.allowed_node_ids = std::vector<std::string>{"node-2"};
  // A node outside the node list gets no names at all, not even the global root.
  EXPECT_EQ(remoteSSHPolicyUsernamesForNode(&store, p, "node-1"), std::vector<std::string>{});
  // Each restriction is cleared before the next is set, so that every expectation shows one
  // change.
  p.allowed_node_ids = {};
  p.allowed_team_ids = std::vector<std::string>{"team-b"};
  // With team-a filtered out, its own name ops and its member's names alice and zed go, leaving
  // the global list.
  EXPECT_EQ(remoteSSHPolicyUsernamesForNode(&store, p, "node-1"), (std::vector<std::string>{"root"}));
  p.allowed_team_ids = {};
  p.require_peer_team_membership = false;
  p.allowed_user_ids = std::vector<std::string>{"user-2"};
  // user-2 now counts without a shared team, which adds bob, while user-1's names drop out with
  // the user list. ops stays because team-a still lists node-1 as a peer.
  EXPECT_EQ(remoteSSHPolicyUsernamesForNode(&store, p, "node-1"), (std::vector<std::string>{"bob", "ops", "root"}));

  // An all-zero policy that was never migrated still yields working limits, as the counts take
  // their defaults on the way.
  auto limits = remoteSSHLimitsFromPolicy(RemoteSSHPolicy{});
  EXPECT_EQ(limits.maxSessions, 32);
  EXPECT_EQ(limits.maxSessionsPerUser, 3);
  EXPECT_EQ(limits.maxSessionsPerNode, 4);
  EXPECT_EQ(limits.idleTimeout, Duration::Seconds(600));
  EXPECT_EQ(limits.orphanTimeout, Duration::Seconds(120));
}

// The per-node team index gives every node the names a walk over the teams
// gives, under each kind of policy.
TEST(RemoteSSHPolicyTest, TheTeamIndexAnswersAsTheWalk) {
  std::vector<types::User> users = {TestUser("user-1"), TestUser("user-2"), TestUser("off", true)};
  // The peer lists carry a padded id, a repeated id and an empty one, and "All" has peers but no
  // members, so trimming, duplicates and memberless teams are all compared.
  std::vector<types::Team> teams = {
      TestTeam("All", {}, {"node-1", "node-2", " node-3 ", "node-4"}),
      TestTeam("team-a", {"user-1", "off"}, {"node-1", "node-1", "node-3"}),
      TestTeam("team-b", {"user-2"}, {"node-2", "", "node-3"}),
  };
  RemoteSSHPolicy base = defaultRemoteSSHPolicy();
  base.user_os_usernames["user-1"] = std::vector<std::string>{"alice"};
  base.user_os_usernames["user-2"] = std::vector<std::string>{"bob"};
  base.team_os_usernames["team-a"] = std::vector<std::string>{"ops"};
  base.team_os_usernames["All"] = std::vector<std::string>{"every"};
  // Policy 0 stays as the base. Policy 3 could not be saved, having neither membership nor a user
  // or team list, but the listing functions take a policy as given.
  std::vector<RemoteSSHPolicy> policies(5, base);
  policies[1].allowed_team_ids = std::vector<std::string>{"team-b"};
  policies[2].allowed_node_ids = std::vector<std::string>{"node-3"};
  policies[3].require_peer_team_membership = false;
  policies[4].allowed_user_ids = std::vector<std::string>{"user-1"};
  // The index holds pointers into teams, so the vector must stay alive and unchanged while the
  // index is used.
  RemoteSSHTeamsByNode index = remoteSSHTeamsByNode(teams);
  for (size_t i = 0; i < policies.size(); ++i) {
    // " node-3" checks that the lookup trims, node-5 belongs to no team, and " " is a blank id.
    for (std::string node : {"node-1", "node-2", "node-3", " node-3", "node-4", "node-5", " "}) {
      EXPECT_EQ(remoteSSHPolicyUsernamesFromIndex(index, users, policies[i], node),
                remoteSSHPolicyUsernamesForNode(teams, users, policies[i], node))
          << "policy " << i << ", node '" << node << "'";
    }
  }
  // The two are "All" and team-a; counting team-a's repeated peer again would give 3.
  EXPECT_EQ(index.at("node-1").size(), 2u) << "a team listing a node twice is one of its teams once";
}

}  // namespace
}  // namespace velnor::remotessh
