// The relay store and the relay auth keys as the API object builds them:
// nodes from the real store in both storage modes, events to the feed,
// token hashes kept inside, and the store's auth keys seen without their
// creation time.
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "store/parts/auth_keys.h"
#include "store/parts/nodes_ops.h"

namespace velnor::api {
namespace {

// Relay tables that hand out what a store would keep, hashes included.
class HashedTokens : public NoRelayStore {
 public:
  static types::RelayToken Token(std::string id) {
    types::RelayToken t;
    t.id = std::move(id);
    t.name = "edge";
    t.secret = "plain";
    t.secret_hash = "5f2b" + t.id;
    t.region = "eu";
    t.max_connections = 9;
    return t;
  }
  std::vector<types::RelayToken> ListRelayTokens() override { return {Token("rtoken-2"), Token("rtoken-1")}; }
  std::optional<types::RelayToken> ConsumeRelayToken(std::string_view) override { return Token("rtoken-3"); }
  Result<types::RelayToken> CreateRelayToken(std::string_view, std::string_view, Time, std::string_view,
                                             int64_t) override {
    return Token("rtoken-4");
  }
  std::vector<types::Relay> ListRelays() override {
    types::Relay a, b;
    a.id = "relay-b";
    b.id = "relay-a";
    return {a, b};
  }
};

class RelayStoreTest : public ::testing::TestWithParam<bool> {};

TEST_P(RelayStoreTest, NodesFromTheStoreEventsToTheFeedHashesNeverOut) {
  if (GetParam()) VELNOR_REQUIRE_PG();
  HandlerServices s;
  s.relay_records = std::make_shared<HashedTokens>();
  testing::APIFixture f(GetParam(), s);
  Handler& h = f.Build();
  ASSERT_TRUE(h.relayStore());
  RelayStore& rs = *h.relayStore();

  auto n = store::EnrollWithKind(*f.store, "edge-peer", "key-edge", "linux", "server", "peer");
  ASSERT_TRUE(n) << n.error().message();
  auto got = rs.GetNode(n->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "edge-peer");
  EXPECT_EQ(got->mesh_ip, n->mesh_ip);
  EXPECT_FALSE(rs.GetNode("node-none"));

  rs.AddEvent("relay.registered", "info", "system", "relay-a", "registered");
  auto ev = f.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, "relay.registered");
  EXPECT_EQ(ev[0].resource, "relay-a");
  EXPECT_EQ(ev[0].detail, "registered");

  auto tokens = rs.ListRelayTokens();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].id, "rtoken-2");  // the store's order
  for (const auto& t : tokens) {
    EXPECT_EQ(t.secret_hash, "");
    EXPECT_EQ(t.name, "edge");
    EXPECT_EQ(t.max_connections, 9);
  }
  EXPECT_EQ(rs.ConsumeRelayToken("5f2b")->secret_hash, "");
  auto created = rs.CreateRelayToken("edge", "plain", Time(), "eu", 9);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->secret_hash, "");
  EXPECT_EQ(created->secret, "plain");
  auto relays = rs.ListRelays();
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(relays[0].id, "relay-b");
}

TEST_P(RelayStoreTest, WithoutRelayTablesNothingIsFoundAndCreationsFail) {
  if (GetParam()) VELNOR_REQUIRE_PG();
  testing::APIFixture f(GetParam());
  RelayStore& rs = *f.Build().relayStore();
  EXPECT_FALSE(rs.GetRelay("relay-1"));
  EXPECT_TRUE(rs.ListRelays().empty());
  EXPECT_FALSE(rs.CreateRelay(types::Relay{}));
  EXPECT_FALSE(rs.CreateRelayToken("edge", "s", Time(), "", 0));
  auto activity = rs.ListRelayPeerActivity("relay-1");
  ASSERT_TRUE(activity);
  EXPECT_TRUE(activity->empty());
}

TEST_P(RelayStoreTest, AuthKeysThroughTheRelayMinter) {
  if (GetParam()) VELNOR_REQUIRE_PG();
  testing::APIFixture f(GetParam());
  Handler& h = f.Build();
  ASSERT_TRUE(h.relayAuthKeys());
  RelayAuthKeyMinter& m = *h.relayAuthKeys();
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
  EXPECT_EQ(*got, (RelayMintedAuthKey{stored->key, "add_relay", stored->expires_at, "admin-1", "console"}));

  ASSERT_TRUE(m.ConsumeAuthKey(minted->key, "relay-9"));
  auto again = m.ValidateAuthKey(minted->key);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "auth_key already consumed");
  auto twice = m.ConsumeAuthKey(minted->key, "relay-9");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), store::ConsumeAuthKey(*f.store, minted->key, "relay-9").error().message());
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayStoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "postgresql" : "sqlite"; });

}  // namespace
}  // namespace velnor::api
