// The relay store and the relay auth keys as the API object builds them:
// the relay tables in PostgreSQL (and their absence without it), nodes from
// the real store, events to the feed, and the store's auth keys seen
// without their creation time.
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "store/parts/auth_keys.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/relays_ops.h"

#include <atomic>
#include <set>
#include <thread>

namespace velnor::api {
namespace {

// What a lookup found; nullopt for nothing and for a failed store alike.
template <typename T>
std::optional<T> Found(Result<std::optional<T>> r) {
  // A failed call also satisfies EXPECT_FALSE(Found(...)), so a test that must tell an outage from
  // an empty answer checks the Result itself, as WithoutPostgreSQLNothingIsFoundAndCreationsFail
  // does with none and no_token.
  return r ? std::move(*r) : std::nullopt;
}

// The bool goes to APIFixture and picks the store under test: false is the run named sqlite, true
// the one named postgresql.
class RelayStoreTest : public ::testing::TestWithParam<bool> {};

// Node and event cross the relay store in opposite directions: the node is written by a store
// function and read through GetNode, the event is written through AddEvent and read from the
// fixture's feed.
TEST_P(RelayStoreTest, NodesFromTheStoreEventsToTheFeed) {
  if (GetParam()) VELNOR_REQUIRE_PG();
  testing::APIFixture f(GetParam());
  Handler& h = f.Build();
  ASSERT_TRUE(h.relayStore());
  RelayStore& rs = *h.relayStore();
  auto n = store::EnrollWithKind(*f.store, "edge-peer", "key-edge", "linux", "server", "peer");
  ASSERT_TRUE(n) << n.error().message();
  auto got = rs.GetNode(n->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "edge-peer");
  EXPECT_FALSE(rs.GetNode("node-none"));
  rs.AddEvent("relay.registered", "info", "system", "relay-a", "registered");
  auto ev = f.Events();
  // Exactly one event is expected, so the enrollment above must not have put one of its own on
  // this feed.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, "relay.registered");
  EXPECT_EQ(ev[0].resource, "relay-a");
}

// Declared ahead because the next tests call it before its definition; both stand in the same
// unnamed namespace and so name one function.
int64_t h_count(testing::APIFixture& f);

// The id stays empty, which leaves CreateRelay to assign one; a test that wants a clash sets it by
// hand. Relays made here differ in their address alone, so the address tells them apart.
types::Relay Relay(std::string public_addr) {
  types::Relay r;
  r.name = "edge";
  r.public_addr = std::move(public_addr);
  r.region = "eu";
  r.healthy = true;
  r.max_connections = 100;
  r.secret = "s";
  return r;
}

// The relay_id is wrong on purpose: the stored row must carry the id of the relay whose heartbeat
// it came with. One byte count fills both directions, so a single number can check both columns.
types::RelayPeerActivity Peer(std::string id, Time first, Time last, int64_t bytes) {
  types::RelayPeerActivity a;
  a.relay_id = "ignored";
  a.peer_node_id = std::move(id);
  a.first_seen = first;
  a.last_seen = last;
  a.total_connects = 1;
  a.bytes_in = bytes;
  a.bytes_out = bytes;
  return a;
}

// The relay tables in PostgreSQL, operation by operation.
TEST(RelayTablesTest, RowsActivityAssignmentsQueueMarksAndTokens) {
  VELNOR_REQUIRE_PG();
  testing::APIFixture f(true);
  RelayStore& rs = *f.Build().relayStore();
  // These two relays serve the whole test. Each block starts from the rows, assignments and queue
  // left by the one before, so moving a block changes what the later ones should see.
  auto a = rs.CreateRelay(Relay("a:1"));
  auto b = rs.CreateRelay(Relay("b:1"));
  // If a was made, then b is the one that failed, so error() is asked of a failed result and not
  // of a good one.
  ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
  EXPECT_TRUE(a->id.starts_with("relay-")) << a->id;
  // A taken id must be refused and not overwrite the row: the list stays at two, and a keeps the
  // address a:1 instead of c:1.
  types::Relay dup = Relay("c:1");
  dup.id = a->id;
  auto d = rs.CreateRelay(dup);
  ASSERT_FALSE(d);
  EXPECT_EQ(rs.ListRelays()->size(), 2u);
  EXPECT_EQ(Found(rs.GetRelay(a->id))->public_addr, "a:1");

  // A heartbeat writes its own columns: the rename made meanwhile stays.
  ASSERT_TRUE(Found(rs.UpdateRelayMeta(a->id, "renamed", "us")));
  // Whole seconds: PostgreSQL keeps microseconds.
  Time t0 = f.clock.Now().UTC().Truncate(Duration::Seconds(1));
  types::RelayHeartbeatRequest hb;
  hb.connections = 7;
  hb.http_addr = "127.0.0.1:9";
  hb.peer_activities = {Peer("n1", t0, t0, 5), Peer("n2", t0, t0.Add(Duration::Seconds(5)), 50)};
  auto up = Found(rs.UpdateRelay(a->id, hb));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->name, "renamed");
  EXPECT_EQ(up->public_addr, "a:1");
  // The request leaves max_connections unset, and it is one of the columns a heartbeat writes, so
  // the 100 given at creation becomes 0. The name and public address are not among them and stay.
  EXPECT_EQ(up->max_connections, 0);
  EXPECT_EQ(up->connections, 7);
  // This heartbeat names n1 alone, yet the row of n2 must remain, so two rows are expected. n1 now
  // has last_seen t0+9s against t0+5s for n2 and moves to the front. Its first_seen, an hour later
  // than the stored one, must be ignored.
  hb.peer_activities = {Peer("n1", t0.Add(Duration::Hours(1)), t0.Add(Duration::Seconds(9)), 6)};
  ASSERT_TRUE(Found(rs.UpdateRelay(a->id, hb)));
  auto act = rs.ListRelayPeerActivity(a->id);
  ASSERT_TRUE(act) << act.error().message();
  ASSERT_EQ(act->size(), 2u);
  EXPECT_EQ((*act)[0].peer_node_id, "n1");  // newest first
  EXPECT_EQ((*act)[0].first_seen, t0) << "the first first_seen stays";
  // Byte counts are replaced, not added up: 5 and then 6 gives 6, not 11.
  EXPECT_EQ((*act)[0].bytes_in, 6);
  EXPECT_EQ((*act)[0].relay_id, a->id);
  EXPECT_FALSE(Found(rs.UpdateRelay("relay-none", hb)));

  // The result tells whether the flag changed, not whether the call worked: true on a healthy
  // relay changes nothing, false does, and an unknown relay has nothing to change.
  EXPECT_FALSE(rs.SetRelayHealthy(a->id, true));
  EXPECT_TRUE(rs.SetRelayHealthy(a->id, false));
  EXPECT_FALSE(rs.SetRelayHealthy("relay-none", false));

  EXPECT_TRUE(rs.AddAgentToRelay("n1", a->id));
  // An agent is on one relay at a time, so this second assignment takes n1 away from a, whose list
  // is then empty.
  EXPECT_TRUE(rs.AddAgentToRelay("n1", b->id));
  EXPECT_FALSE(rs.AddAgentToRelay("n2", "relay-none"));
  EXPECT_TRUE(rs.ListAgentsOnRelay(a->id)->empty());
  EXPECT_EQ(*rs.ListAgentsOnRelay(b->id), std::vector<std::string>{"n1"});
  EXPECT_EQ(Found(rs.GetRelayForAgent("n1"))->id, b->id);
  // n3 was on no relay before, but it is counted and assigned like n1, hence 2. The move also
  // queues a redirect to a:1 on the old relay for both agents, which the queue checks below rely
  // on.
  EXPECT_EQ(rs.MoveAgents(b->id, {"n1", "n3"}, a->id, "a:1"), 2);
  EXPECT_EQ(*rs.ListAgentsOnRelay(a->id), (std::vector<std::string>{"n1", "n3"}));

  rs.AddRelayCommand(b->id, {"redirect", "n9", ""});
  // Two redirects from MoveAgents and the one for n9 added by hand make 3.
  EXPECT_EQ(h_count(f), 3);
  auto cmds = rs.PopRelayCommands(b->id);
  ASSERT_EQ(cmds.size(), 3u);
  // Commands come out in the order they went in: n1 from the move is first, n9 is last. Popping
  // empties the queue, so the second pop finds nothing.
  EXPECT_EQ(cmds[0].agent_id, "n1");
  EXPECT_EQ(cmds[0].target, "a:1");
  EXPECT_EQ(cmds[2].agent_id, "n9");
  EXPECT_TRUE(rs.PopRelayCommands(b->id).empty());

  EXPECT_FALSE(rs.IsRelayPendingDelete(a->id));
  rs.MarkRelayPendingDelete(a->id);
  // Marking twice is no error and does not stack: a single clear removes the mark.
  rs.MarkRelayPendingDelete(a->id);
  EXPECT_TRUE(rs.IsRelayPendingDelete(a->id));
  rs.ClearRelayPendingDelete(a->id);
  EXPECT_FALSE(rs.IsRelayPendingDelete(a->id));

  // Relay a now has assigned agents, activity rows, a mark and a queued command. The delete must
  // take them along, and the checks after it look at each.
  rs.MarkRelayPendingDelete(a->id);
  rs.AddRelayCommand(a->id, {"redirect", "n1", ""});
  EXPECT_TRUE(rs.DeleteRelay(a->id).value_or(false));
  // A repeated delete succeeds and answers false. The value_or defaults are chosen so that a
  // failed call breaks the check: here an error would read as true, and in the line above as
  // false.
  EXPECT_FALSE(rs.DeleteRelay(a->id).value_or(true));
  EXPECT_FALSE(Found(rs.GetRelayForAgent("n1")));
  EXPECT_FALSE(rs.IsRelayPendingDelete(a->id));
  // The queue of b was popped earlier and the command for a went with its relay, so the count is
  // back at 0.
  EXPECT_EQ(h_count(f), 0);
  auto gone = rs.ListRelayPeerActivity(a->id);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());

  // Tokens: one consumption each; an expired one is refused and kept.
  auto tok = rs.CreateRelayToken("edge", "vrly_plain", Time(), "eu", 5);
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(tok->secret, "vrly_plain");
  // Creation hands back the plain secret, but consumption looks a token up by its hash. The unset
  // expiry, Time(), does not keep this token from being consumed.
  std::string hash = store::RelayTokenHash("vrly_plain");
  auto first = Found(rs.ConsumeRelayToken(hash));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->consumed);
  EXPECT_FALSE(first->consumed_at.IsZero());
  EXPECT_FALSE(Found(rs.ConsumeRelayToken(hash)));
  f.clock.Advance(Duration::Seconds(1));  // token ids are creation nanoseconds
  auto old = rs.CreateRelayToken("old", "vrly_old", f.clock.Now().Add(-Duration::Seconds(1)), "", 5);
  ASSERT_TRUE(old);
  EXPECT_FALSE(Found(rs.ConsumeRelayToken(store::RelayTokenHash("vrly_old"))));
  auto listed = rs.ListRelayTokens();
  // Consumed and expired tokens both stay in the list. The refused attempt must not have marked
  // the expired one as consumed.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, old->id) << "newest first";
  EXPECT_FALSE(listed[0].consumed);
}

// No relay is passed, so the count covers the queues of the whole store.
int64_t h_count(testing::APIFixture& f) { return store::PendingRelayCommandsCount(*f.store); }

// Racing consumers: one token, one auth key, one queued command; each has
// exactly one winner.
TEST(RelayTablesTest, RacesHaveOneWinner) {
  VELNOR_REQUIRE_PG();
  testing::APIFixture f(true);
  RelayStore& rs = *f.Build().relayStore();
  ASSERT_TRUE(rs.CreateRelayToken("edge", "vrly_race", Time(), "", 5));
  auto key = store::CreateAuthKey(*f.store, "add_relay", Duration::Seconds(120), "admin-1", "console");
  ASSERT_TRUE(key) << key.error().message();
  auto relay = rs.CreateRelay(Relay("q:1"));
  ASSERT_TRUE(relay);
  for (int i = 0; i < 20; i++) rs.AddRelayCommand(relay->id, {"redirect", "n" + std::to_string(i), ""});

  constexpr int kThreads = 4;
  std::atomic<int> tokens{0}, enrolled{0}, refused{0};
  // Sized before the threads start, and thread i writes element i alone, so no lock is needed. The
  // elements are read after the join.
  std::vector<std::vector<types::RelayCommand>> popped(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined in this scope.
    threads.emplace_back([&, i] {
      if (Found(rs.ConsumeRelayToken(store::RelayTokenHash("vrly_race")))) tokens++;
      // The threads offer different relays, x0:1 to x3:1, with the same key, so the key alone
      // decides who gets in. An error other than ErrAuthKeyRefused is counted nowhere and would
      // leave refused below 3.
      auto made = rs.CreateRelayWithAuthKey(Relay("x" + std::to_string(i) + ":1"), key->key);
      if (made) enrolled++;
      else if (Is(made.error(), relays::ErrAuthKeyRefused)) refused++;
      popped[i] = rs.PopRelayCommands(relay->id);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(tokens, 1);
  EXPECT_EQ(enrolled, 1);
  EXPECT_EQ(refused, kThreads - 1);
  // The relay q:1 made before the race and the single winner make 2; a loser's relay left behind
  // would raise the count.
  EXPECT_EQ(rs.ListRelays()->size(), 2u) << "no relay without its key";
  // A multiset keeps repeats, so two sizes are compared. One command lost and another delivered
  // twice would still give 20 here, but the set would hold 19.
  std::multiset<std::string> delivered;
  for (const auto& p : popped) {
    for (const auto& c : p) delivered.insert(c.agent_id);
  }
  EXPECT_EQ(delivered.size(), 20u);
  EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()).size(), 20u);
}

// A heartbeat's peer activity as sequential upserts in one transaction: in
// request order (a peer given twice ends as its last entry, with the first
// first_seen), stored rows keep their first_seen, and one refused entry
// leaves every row as it was while the heartbeat itself is kept.
TEST(RelayTablesTest, PeerActivityBatches) {
  VELNOR_REQUIRE_PG();
  testing::APIFixture f(true);
  RelayStore& rs = *f.Build().relayStore();
  auto relay = rs.CreateRelay(Relay("p:1"));
  ASSERT_TRUE(relay) << relay.error().message();
  Time t0 = f.clock.Now().UTC().Truncate(Duration::Seconds(1));
  auto at = [&](int s) { return t0.Add(Duration::Seconds(s)); };
  Time refused = Time::Date(0, 1, 1);  // PostgreSQL has no year 0
  struct Want {
    std::string peer;
    Time first, last;
    int64_t bytes;
  };
  // The cases run in order against one relay, and each starts from the rows the one before left. A
  // case added or moved changes what the later ones should expect.
  struct Case {
    const char* name;
    std::vector<types::RelayPeerActivity> batch;
    std::vector<Want> want;  // newest first
  };
  // In the first case n1 comes twice: the later entry gives last_seen at(3) and 6 bytes, while
  // first_seen stays at(0) and not at(100). In the second, n2 goes from 2 to 4 to 6 seconds and
  // ends with 52 bytes. The last two hold a time PostgreSQL refuses, one after a valid entry and
  // one before, so both expect the rows of the second case unchanged.
  const Case cases[] = {
      {"new peers, one twice",
       {Peer("n1", at(0), at(1), 5), Peer("n2", at(0), at(2), 50), Peer("n1", at(100), at(3), 6)},
       {{"n1", at(0), at(3), 6}, {"n2", at(0), at(2), 50}}},
      {"stored peers moved, unmoved, twice; a new one",
       {Peer("n2", at(200), at(4), 51), Peer("n1", at(300), at(3), 6), Peer("n3", at(5), at(5), 1),
        Peer("n2", at(400), at(6), 52)},
       {{"n2", at(0), at(6), 52}, {"n3", at(5), at(5), 1}, {"n1", at(0), at(3), 6}}},
      {"a refused new peer after a moved stored one",
       {Peer("n1", at(0), at(7), 7), Peer("n4", refused, at(7), 1)},
       {{"n2", at(0), at(6), 52}, {"n3", at(5), at(5), 1}, {"n1", at(0), at(3), 6}}},
      {"a refused stored peer before a new one",
       {Peer("n3", at(5), refused, 2), Peer("n5", at(8), at(8), 1)},
       {{"n2", at(0), at(6), 52}, {"n3", at(5), at(5), 1}, {"n1", at(0), at(3), 6}}},
  };
  // Raised for each case, so that a heartbeat whose activity was refused can still be seen to have
  // been written.
  int64_t connections = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::RelayHeartbeatRequest hb;
    hb.connections = ++connections;
    hb.peer_activities = c.batch;
    auto up = Found(rs.UpdateRelay(relay->id, hb));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->connections, connections) << "the heartbeat stands whatever its activity";
    auto act = rs.ListRelayPeerActivity(relay->id);
    ASSERT_TRUE(act) << act.error().message();
    ASSERT_EQ(act->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      const auto& got = (*act)[i];
      const Want& w = c.want[i];
      EXPECT_EQ(got.peer_node_id, w.peer) << i;
      EXPECT_EQ(got.first_seen, w.first) << w.peer;
      EXPECT_EQ(got.last_seen, w.last) << w.peer;
      EXPECT_EQ(got.bytes_in, w.bytes) << w.peer;
      EXPECT_EQ(got.bytes_out, w.bytes) << w.peer;
    }
  }
  // Read back from the store after a refused batch, not taken from the answer of UpdateRelay: four
  // cases give 4.
  EXPECT_EQ(Found(rs.GetRelay(relay->id))->connections, connections);
}

// Without PostgreSQL there are no relay tables: no relay joins, and the
// queue and marks live in memory.
TEST(RelayTablesTest, WithoutPostgreSQLNothingIsFoundAndCreationsFail) {
  testing::APIFixture f(false);
  RelayStore& rs = *f.Build().relayStore();
  auto none = rs.GetRelay("relay-1");
  ASSERT_TRUE(none) << "no relay tables is no outage";
  EXPECT_FALSE(*none);
  EXPECT_TRUE(rs.ListRelays()->empty());
  EXPECT_FALSE(rs.CreateRelay(types::Relay{}));
  EXPECT_FALSE(rs.CreateRelayToken("edge", "s", Time(), "", 0));
  auto no_token = rs.ConsumeRelayToken("x");
  ASSERT_TRUE(no_token);
  EXPECT_FALSE(*no_token);
  // Unlike ListRelays, which gives an empty list here, listing peer activity fails without the
  // tables.
  EXPECT_FALSE(rs.ListRelayPeerActivity("relay-1"));
  rs.AddRelayCommand("relay-1", {"redirect", "n1", ""});
  rs.MarkRelayPendingDelete("relay-1");
  EXPECT_TRUE(rs.IsRelayPendingDelete("relay-1"));
  EXPECT_EQ(store::PendingRelayCommandsCount(*f.store), 1);
  EXPECT_EQ(rs.PopRelayCommands("relay-1").size(), 1u);
  EXPECT_TRUE(rs.PopRelayCommands("relay-1").empty());
  rs.ClearRelayPendingDelete("relay-1");
  EXPECT_FALSE(rs.IsRelayPendingDelete("relay-1"));
}

TEST_P(RelayStoreTest, AuthKeysThroughTheRelayMinter) {
  if (GetParam()) VELNOR_REQUIRE_PG();
  testing::APIFixture f(GetParam());
  Handler& h = f.Build();
  ASSERT_TRUE(h.relayAuthKeys());
  RelayAuthKeyMinter& m = *h.relayAuthKeys();
  // The refusal must be the store's own, so its message is compared with that of a direct call and
  // not with a fixed text.
  if (!GetParam()) {
    // Auth keys live in PostgreSQL: the store's refusal passes through.
    auto want = store::ValidateAuthKey(*f.store, "ak_missing");
    auto got = m.ValidateAuthKey("ak_missing");
    ASSERT_FALSE(want);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want.error().message());
    return;
  }
  auto minted = store::CreateAuthKey(*f.store, "add_relay", Duration::Seconds(120), "admin-1", "console");
  ASSERT_TRUE(minted) << minted.error().message();
  auto stored = store::ValidateAuthKey(*f.store, minted->key);
  ASSERT_TRUE(stored) << stored.error().message();
  auto got = m.ValidateAuthKey(minted->key);
  ASSERT_TRUE(got) << got.error().message();
  // The expected value is built from what the store reads back, expiry included, and has no place
  // for a creation time.
  EXPECT_EQ(*got, (RelayMintedAuthKey{stored->key, "add_relay", stored->expires_at, "admin-1", "console"}));

  ASSERT_TRUE(m.ConsumeAuthKey(minted->key, "relay-9"));
  auto again = m.ValidateAuthKey(minted->key);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "auth_key already consumed");
  auto twice = m.ConsumeAuthKey(minted->key, "relay-9");
  ASSERT_FALSE(twice);
  // The key is already spent, so the direct store call fails too, and both ways must give the same
  // message.
  EXPECT_EQ(twice.error().message(), store::ConsumeAuthKey(*f.store, minted->key, "relay-9").error().message());
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayStoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "postgresql" : "sqlite"; });

}  // namespace
}  // namespace velnor::api
