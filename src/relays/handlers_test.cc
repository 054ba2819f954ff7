// The relay handlers over a relay store in memory: the wire protocol's
// answers (registration, exchange, heartbeat), administration, the views,
// and the parsers of outside input.
#include "relays/handlers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "auth/identity.h"
#include "base/encoding.h"
#include "core/crypto.h"
#include "core/http_testing.h"
#include "relays/relays_test_util.h"

namespace velnor::relays {
namespace {

using core::http::testing::NewRequest;
using core::http::testing::ResponseRecorder;
using testing::MemoryStore;

// Pins the edges of the address syntax: ports 1 and 65535 pass, 0 and 65536 do not. An IPv6 host
// needs brackets, since in 2001:db8::1:443 the port cannot be told from the address. A sign
// ("+443") and padded zeros ("004243") are refused although their values are in range.
TEST(RelayParsersTest, EnrollPublicAddress) {
  struct Case {
    std::string addr;
    bool ok;
  } cases[] = {
      {"relay.example.com:4243", true}, {"203.0.113.7:1", true}, {"[2001:db8::1]:65535", true},
      {"relay:0", false},               {"relay:65536", false},  {"relay:http", false},
      {"relay", false},                 {":4243", false},        {"2001:db8::1:443", false},
      {"[2001:db8::1]", false},         {"relay:", false},       {"relay:+443", false},
      {"[]:443", false},                {"relay:004243", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidEnrollPublicAddr(c.addr), c.ok) << c.addr;
}

// Values below 1 fall back to 24 hours instead of being raised to 1, and "12abc" gives 24, not 12,
// so a numeric prefix does not count. The ceiling of 8760 is 365 days of 24 hours: 8761 is cut to
// it.
TEST(RelayParsersTest, HistoryRangeIsClampedToAYear) {
  struct Case {
    std::string in;
    int64_t hours;
  } cases[] = {{"", 24}, {"0", 24}, {"-3", 24}, {"word", 24}, {"6", 6}, {"72", 72}, {"8760", 8760},
               {"8761", 8760}, {"1000000000", 8760}, {"12abc", 24}};
  for (const auto& c : cases) EXPECT_EQ(HistoryRangeHours(c.in), c.hours) << c.in;
}

// Builds the real handlers over an in-memory store and a fixed clock. Tests seed or inspect store_
// directly and send requests through Call, without a server.
class RelayHandlersTest : public ::testing::Test {
 protected:
  // No random source is set, so secrets differ from run to run, and tests check their length or
  // that they changed, not their value. There is no rebalancer or history reader either.
  RelayHandlersTest() {
    HandlerOptions o;
    o.store = store_;
    o.clock = &clock_;
    // A fixed text that the heartbeat test expects back as mesh_ca_cert.
    o.current_ca_cert = [] { return std::string("CA-PEM"); };
    // The id is woven into the certificate text, so a test can see which relay a certificate was
    // issued for.
    o.issue_cert = [](std::string_view id) -> Result<types::RelayRenewCertResponse> {
      return types::RelayRenewCertResponse{"CA", "", "CERT-" + std::string(id), "KEY"};
    };
    // The options are passed as a copy, so the same ones can build the exchange handler, which
    // NewHandlers does not fill.
    h_ = NewHandlers(o);
    auto minter = std::make_shared<Minter>();
    exchange_ = NewEnrollExchangeHandler(minter, o);
  }
  // Accepts keys by their spelling alone and remembers nothing, so it would accept the same key
  // twice.
  class Minter : public AuthKeyMinter {
   public:
    // Does not track use: the one-time rule that the exchange test sees rests on the store's
    // auth_keys.
    Status ConsumeAuthKey(std::string_view, std::string_view) override { return Ok(); }
    Result<MintedAuthKey> ValidateAuthKey(std::string_view key) override {
      // Tested before the prefix, because this key starts with "ak_" too: it is valid but minted
      // for nodes, which reaches the purpose check.
      if (key == "ak_WRONG") return MintedAuthKey{"ak_WRONG", "add_node", Time(), "u", "web"};
      if (!key.starts_with("ak_")) return Fail("invalid auth_key");
      return MintedAuthKey{std::string(key), "add_relay", Time(), "user-1", "web"};
    }
  };
  // Runs one request straight through a handler and returns what was recorded. An empty secret
  // sends no secret header at all, which differs from sending a wrong one.
  ResponseRecorder Call(const core::http::Handler& h, std::string method, std::string path, std::string body,
                        std::string secret = "") {
    auto r = NewRequest(method, path, std::move(body));
    if (!secret.empty()) r.header.Set(std::string(kRelaySecretHeader), secret);
    ResponseRecorder w;
    h(w, r);
    return w;
  }
  // Seeds an unused registration token and returns its clear text; the store holds it under the
  // hex SHA-256 of that text, as the handlers look it up.
  std::string Token(std::string name) {
    // The repeated letter follows the number of tokens already stored: the first token is 64 times
    // 'a', the second 64 times 'b'. Tests that rebuild a token's text depend on this order.
    std::string text = std::string(kRelayTokenPrefix) + std::string(64, 'a' + static_cast<char>(store_->tokens.size()));
    types::RelayToken t;
    t.id = "rtoken-" + name;
    // Has to come before the next line, which moves name away.
    t.name = std::move(name);
    store_->tokens[HexEncode(core::SHA256(text))] = t;
    return text;
  }
  // The relay as stored (nullopt when none).
  std::optional<types::Relay> Stored(const std::string& id) {
    // Uses find because operator[] would add an empty relay and upset the tests that count relays.
    // The result is a copy, so it keeps the old values for comparison after a later request.
    auto it = store_->relays.find(id);
    if (it == store_->relays.end()) return std::nullopt;
    return it->second;
  }
  // The store and the clock are initialised before the constructor body runs, which is where the
  // options take the pointers to them.
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  // Shows up in generated relay names as 20260301120000.
  FakeClock clock_{Time::Date(2026, 3, 1, 12)};
  Handlers h_;
  core::http::Handler exchange_;
};

// Walks one token through its first use, then tries to reuse it and to register a second relay at
// the same address.
TEST_F(RelayHandlersTest, RegistrationTokensAreOneTimeAndAddressesUnique) {
  std::string tok = Token("edge");
  // The token is sent with spaces around it, so success also shows that it is trimmed.
  auto w = Call(h_.Register, "POST", "/v1/relay/register",
                R"({"token":"  )" + tok + R"(  ","public_addr":"a.example:4243","max_connections":0})");
  ASSERT_EQ(w.code, 201) << w.body;
  auto relay = Stored("relay-1");
  ASSERT_TRUE(relay);
  // The request sent 0, which becomes the default capacity.
  EXPECT_EQ(relay->max_connections, 10000);
  EXPECT_TRUE(relay->healthy);
  // 32 random bytes written as hex.
  EXPECT_EQ(relay->secret.size(), 64u);
  // The relay learns its secret from this answer, so it must be in the body.
  EXPECT_NE(w.body.find(relay->secret), std::string::npos);
  // The request gave no name, so one is generated with the clock's time in it.
  EXPECT_TRUE(relay->name.starts_with("-20260301120000-")) << relay->name;

  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {R"({"token":")" + tok + R"(","public_addr":"b.example:4243"})", 401,
       "token invalid, expired, or already consumed"},
      {R"({"token":"nope","public_addr":"b.example:4243"})", 401, "invalid token format"},
      {R"({"token":")" + Token("other") + R"(","public_addr":"a.example:4243"})", 409,
       "relay with this public address already exists"},
      {"not json", 400, "invalid json"},
  };
  for (const auto& c : cases) {
    // The cases run in order on the same store: the first sends the token consumed above, the
    // third a fresh token at an address already taken.
    auto r = Call(h_.Register, "POST", "/v1/relay/register", c.body);
    EXPECT_EQ(r.code, c.status) << c.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.text + "\"}\n") << c.body;
  }
  // The conflicting registration left its token usable.
  EXPECT_FALSE(store_->tokens[HexEncode(core::SHA256(std::string(kRelayTokenPrefix) + std::string(64, 'b')))].consumed);
  EXPECT_EQ(Call(h_.Register, "GET", "/v1/relay/register", "").code, 405);
}

// A token named "bootstrap-relay" creates the system relay, whose name and region are set by the
// server. Registering again at its address with a new bootstrap token counts as a reinstall: the
// secret changes but the relay stays the same.
TEST_F(RelayHandlersTest, SystemRelayBootstrapAndReinstall) {
  auto w = Call(h_.Register, "POST", "/v1/relay/register",
                R"({"token":")" + Token("bootstrap-relay") + R"(","public_addr":"sys:4243"})");
  ASSERT_EQ(w.code, 201) << w.body;
  auto sys = Stored("relay-1");
  EXPECT_TRUE(sys->is_system);
  EXPECT_EQ(sys->name, "system relay");
  EXPECT_EQ(sys->region, "system");
  // Another token at its address is used up and refused.
  std::string other = Token("edge");
  // Unlike the 409 at an ordinary relay's address, which leaves the token usable, the system
  // relay's address answers 401 and consumes it.
  EXPECT_EQ(Call(h_.Register, "POST", "/v1/relay/register", R"({"token":")" + other + R"(","public_addr":"sys:4243"})")
                .code,
            401);
  EXPECT_TRUE(store_->tokens[HexEncode(core::SHA256(other))].consumed);
  std::string old = sys->secret;
  auto again = Call(h_.Register, "POST", "/v1/relay/register",
                    R"({"token":")" + Token("bootstrap-relay") + R"(","public_addr":"sys:4243"})");
  EXPECT_EQ(again.code, 201);
  EXPECT_NE(Stored("relay-1")->secret, old);
  // The reinstall replaced the credentials in place; a second relay would show here as 2.
  EXPECT_EQ(store_->relays.size(), 1u);
}

// A relay that already has an id proves itself with its secret and gets a new one. The answer is
// 200, not 201, as nothing is created.
TEST_F(RelayHandlersTest, ReregistrationRotatesTheSecret) {
  store_->relays["relay-9"] = types::Relay{};
  store_->relays["relay-9"].id = "relay-9";
  store_->relays["relay-9"].public_addr = "old:1";
  // The blank address means keep the stored one, and the token text is not valid, which shows that
  // it is not looked at when a relay id is given.
  std::string body = R"({"relay_id":"relay-9","token":"ignored","public_addr":" ","max_connections":-5})";
  // Without a stored secret no header can match, so the relay is refused instead of being let in.
  EXPECT_EQ(Call(h_.Register, "POST", "/v1/relay/register", body, "x").code, 401) << "no stored secret";
  store_->relays["relay-9"].secret = "s3cret";
  EXPECT_EQ(Call(h_.Register, "POST", "/v1/relay/register", body, "wrong").code, 401);
  // The padded header shows that the secret is trimmed before it is compared.
  auto w = Call(h_.Register, "POST", "/v1/relay/register", body, " s3cret ");
  ASSERT_EQ(w.code, 200) << w.body;
  auto relay = Stored("relay-9");
  EXPECT_NE(relay->secret, "s3cret");
  EXPECT_EQ(relay->public_addr, "old:1");
  // First registration turns 0 into 10000; here even a negative value is stored unchanged.
  EXPECT_EQ(relay->max_connections, -5) << "as sent";
  // An unknown id is 404 here, while a heartbeat from a removed relay gets 401.
  EXPECT_EQ(Call(h_.Register, "POST", "/v1/relay/register", R"({"relay_id":"relay-x"})", "s").code, 404);
}

// The refused requests come first, and ak_ONE still works after them, so a bad address does not
// use up its key.
TEST_F(RelayHandlersTest, ExchangeConsumesOneKeyForOneRelay) {
  store_->auth_keys.insert("ak_ONE");
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {R"({"auth_key":" ","public_addr":"x:1"})", 400, "auth_key is required"},
      {R"({"auth_key":"ak_ONE","public_addr":"x:0"})", 400,
       "public_addr must be host:port (for example relay.example.com:4243)"},
      {R"({"auth_key":"bad","public_addr":"x:1"})", 401, "auth_key invalid or expired"},
      {R"({"auth_key":"ak_WRONG","public_addr":"x:1"})", 403, "auth_key purpose mismatch"},
  };
  // Each refusal has its own text, checked with the line feed that ends the body.
  for (const auto& c : cases) {
    auto r = Call(exchange_, "POST", "/v1/relay/enroll-exchange", c.body);
    EXPECT_EQ(r.code, c.status) << c.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.text + "\"}\n") << c.body;
  }
  // Longer than the stored limit: 200 characters are cut to 120, not refused.
  std::string name(200, 'n');
  auto w = Call(exchange_, "POST", "/v1/relay/enroll-exchange",
                R"({"auth_key":"ak_ONE","public_addr":"[2001:db8::1]:4243","name":")" + name + "\"}");
  ASSERT_EQ(w.code, 201) << w.body;
  // The fixture's issuer was asked for the relay just created.
  EXPECT_NE(w.body.find("\"cert\":\"CERT-relay-1\""), std::string::npos) << w.body;
  EXPECT_EQ(Stored("relay-1")->name, std::string(120, 'n'));
  // The same key again, at another address: refused, no second relay.
  auto second = Call(exchange_, "POST", "/v1/relay/enroll-exchange", R"({"auth_key":"ak_ONE","public_addr":"y:1"})");
  EXPECT_EQ(second.code, 401);
  EXPECT_EQ(second.body, "{\"error\":\"auth_key invalid or expired\"}\n");
  EXPECT_EQ(store_->relays.size(), 1u);
}

TEST(RelayParsersTest, MeshPublicAddresses) {
  for (const char* a : {"100.64.0.3:4243", " 100.127.255.254:1 ", "[fd76:656c:6e6f::3]:4243", "fd76:656c:6e6f::3",
                        "[::ffff:100.64.0.3]:4243", "100.64.0.3"}) {
    EXPECT_TRUE(IsMeshPublicAddr(a)) << a;
  }
  for (const char* a : {"100.128.0.1:4243", "100.63.255.255:1", "[fd76:656c:6e6e::3]:1", "relay.example:4243", "",
                        "203.0.113.7:4243"}) {
    EXPECT_FALSE(IsMeshPublicAddr(a)) << a;
  }
}

// A relay that names a node's mesh address is refused wherever it names
// it, before anything is spent or stored.
TEST_F(RelayHandlersTest, MeshAddressesAreRefusedEverywhere) {
  // One text for all the routes, so the expected body is built once.
  const std::string refusal = "{\"error\":\"" + std::string(kMeshPublicAddrRefusal) + "\"}\n";
  std::string tok = Token("edge");
  auto reg = Call(h_.Register, "POST", "/v1/relay/register",
                  R"({"token":")" + tok + R"(","public_addr":"100.64.0.3:4243"})");
  EXPECT_EQ(reg.code, 400);
  EXPECT_EQ(reg.body, refusal);
  // The address is checked before the token is spent, so the operator can correct it and use the
  // same token.
  EXPECT_FALSE(store_->tokens[HexEncode(core::SHA256(tok))].consumed);
  store_->auth_keys.insert("ak_TWO");
  auto ex = Call(exchange_, "POST", "/v1/relay/enroll-exchange",
                 R"({"auth_key":"ak_TWO","public_addr":"[fd76:656c:6e6f::3]:4243"})");
  EXPECT_EQ(ex.code, 400);
  EXPECT_EQ(ex.body, refusal);
  EXPECT_TRUE(store_->relays.empty());

  // The relay is put into the store by hand, since the routes that follow need one with a known
  // secret and an acceptable address.
  types::Relay r;
  r.id = "relay-1";
  r.secret = "sec";
  r.public_addr = "relay.example:4243";
  store_->relays[r.id] = r;
  // The secret is right, so the 400 is about the new address and not about authentication.
  auto hb = Call(h_.Heartbeat, "POST", "/v1/relay/heartbeat",
                 R"({"relay_id":"relay-1","public_addr":"100.64.0.3:4243"})", "sec");
  EXPECT_EQ(hb.code, 400);
  EXPECT_EQ(hb.body, refusal);
  auto again = Call(h_.Register, "POST", "/v1/relay/register",
                    R"({"relay_id":"relay-1","public_addr":"100.64.0.3:4243"})", "sec");
  EXPECT_EQ(again.code, 400);
  EXPECT_EQ(store_->relays["relay-1"].public_addr, "relay.example:4243");
  // Registering again normally rotates the secret; a refusal must not, or the relay would lose its
  // access over a mistaken address.
  EXPECT_EQ(store_->relays["relay-1"].secret, "sec");
}

// Follows a relay through its whole drain: deletion with nodes on it, the redirects, the nodes'
// move, and its removal by its own heartbeat.
TEST_F(RelayHandlersTest, HeartbeatDeliversCommandsOnceAndDrainsADeletedRelay) {
  // Without credentials even an unreadable body gets the authentication refusal, not "invalid
  // json".
  EXPECT_EQ(Call(h_.Heartbeat, "POST", "/v1/relay/heartbeat", "not json").body,
            "{\"error\":\"relay authentication required\"}\n");
  types::Relay r;
  r.id = "relay-1";
  r.secret = "sec";
  r.healthy = true;
  r.max_connections = 10;
  store_->relays[r.id] = r;
  std::string hb = R"({"relay_id":"relay-1","connections":3,"max_connections":10})";
  EXPECT_EQ(Call(h_.Heartbeat, "POST", "/v1/relay/heartbeat", hb, "bad").code, 401);
  auto empty = Call(h_.Heartbeat, "POST", "/v1/relay/heartbeat", hb, "sec");
  EXPECT_EQ(empty.code, 200);
  // With no commands waiting the list is null, which the later check for "null" builds on.
  EXPECT_EQ(empty.body, "{\"commands\":null,\"mesh_ca_cert\":\"CA-PEM\"}\n");

  // Nodes are mapped to their relay; these two entries make the delete below answer 202 instead of
  // 204.
  store_->agents["n1"] = "relay-1";
  store_->agents["n2"] = "relay-1";
  EXPECT_EQ(Call(h_.Delete, "DELETE", "/v1/relays/relay-1", "").code, 202);
  // The relay's secret still works while it drains, because it has to fetch its redirects.
  auto first = Call(h_.Heartbeat, "POST", "/v1/relay/heartbeat", hb, "sec");
  EXPECT_EQ(first.code, 200);
  EXPECT_EQ(first.body,
            "{\"commands\":[{\"type\":\"redirect\",\"agent_id\":\"n1\",\"target\":\"\"},{\"type\":\"redirect\","
            "\"agent_id\":\"n2\",\"target\":\"\"}],\"mesh_ca_cert\":\"CA-PEM\"}\n");
  // The redirects were handed out once and are gone, yet the relay remains, since both nodes are
  // still assigned to it.
  EXPECT_NE(Call(h_.Heartbeat, "POST", "/v1/relay/heartbeat", hb, "sec").body.find("null"), std::string::npos);

  // A node that asks now is placed elsewhere: the pending relay keeps none,
  // though its health flag is set.
  types::Relay spare;
  spare.id = "relay-2";
  spare.healthy = true;
  spare.max_connections = 10;
  store_->relays[spare.id] = spare;
  for (std::string node : {"n1", "n2"}) {
    // Built by hand because the node's identity travels in the request context, which Call does
    // not set.
    auto req = NewRequest("GET", "/v1/relays");
    req.ctx = auth::WithAuthNodeID(req.ctx, node);
    ResponseRecorder w;
    h_.List(w, req);
    EXPECT_EQ(w.code, 200);
    EXPECT_TRUE(w.body.starts_with("{\"primary\":{\"id\":\"relay-2\"")) << w.body;
    // The pending relay is not offered as a backup either.
    EXPECT_NE(w.body.find("\"backups\":[]"), std::string::npos) << w.body;
  }
  // The move was recorded as well as answered; the drain depends on this entry.
  EXPECT_EQ(store_->agents["n1"], "relay-2");
  // Still 200, as the relay was there when this request was authenticated.
  EXPECT_EQ(Call(h_.Heartbeat, "POST", "/v1/relay/heartbeat", hb, "sec").code, 200);
  EXPECT_FALSE(Stored("relay-1")) << "the heartbeat that finds no node removes it";
  EXPECT_EQ(Call(h_.Heartbeat, "POST", "/v1/relay/heartbeat", hb, "sec").code, 401) << "its secret went with it";
}

// Runs the refusals first, against a system relay and an ordinary one, and then the accepted
// requests with the values as they were stored.
TEST_F(RelayHandlersTest, AdministrationRules) {
  types::Relay sys;
  sys.id = "relay-1";
  sys.is_system = true;
  store_->relays[sys.id] = sys;
  types::Relay edge;
  edge.id = "relay-2";
  store_->relays[edge.id] = edge;
  struct Case {
    // Points at the fixture's handler, so one table can cover several routes.
    core::http::Handler* h;
    std::string method, path, body;
    int status;
    std::string text;
  } cases[] = {
      {&h_.Update, "PUT", "/v1/relays/relay-1", R"({"name":"x"})", 403, "{\"error\":\"system relay is read-only\"}\n"},
      {&h_.Delete, "DELETE", "/v1/relays/relay-1", "", 403, "{\"error\":\"system relay cannot be removed\"}\n"},
      {&h_.Update, "PUT", "/v1/relays/relay-2", R"({"name":"  "})", 400, "{\"error\":\"name is required\"}\n"},
      {&h_.Update, "PUT", "/v1/relays/relay-2", R"({"name":")" + std::string(129, 'n') + "\"}", 400,
       "{\"error\":\"name too long (max 128)\"}\n"},
      {&h_.Update, "PUT", "/v1/relays/relay-2", R"({"name":"n","region":")" + std::string(65, 'r') + "\"}", 400,
       "{\"error\":\"region too long (max 64)\"}\n"},
      {&h_.Update, "PUT", "/v1/relays/relay-9", R"({"name":"n"})", 404, ""},
      {&h_.Delete, "DELETE", "/v1/relays/relay-9", "", 404, ""},
      {&h_.Rebalance, "POST", "/v1/relays/relay-9/rebalance", "", 404, ""},
      {&h_.ListAgents, "GET", "/v1/relays/relay-9/agents", "", 200, "{\"relay_id\":\"relay-9\",\"agents\":null}\n"},
      {&h_.Tokens, "POST", "/v1/relay-tokens", R"({"name":"  "})", 400, "{\"error\":\"name is empty\"}\n"},
      {&h_.Tokens, "GET", "/v1/relay-tokens", "", 405, ""},
  };
  for (const auto& c : cases) {
    auto w = Call(*c.h, c.method, c.path, c.body);
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.path << " " << c.body;
    // Bodies are compared whole, so a bare 404 or 405 must really be empty.
    EXPECT_EQ(w.body, c.text) << c.method << " " << c.path;
  }
  // The region has exactly 64 characters, the longest allowed; the table above sends 65.
  auto ok = Call(h_.Update, "PUT", "/v1/relays/relay-2",
                 R"({"name":"  edge  ","region":")" + std::string(64, 'r') + "\"}");
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(store_->relays["relay-2"].name, "edge");
  // The closing brace in the pattern pins agent_count as the last field of the object.
  EXPECT_NE(ok.body.find("\"agent_count\":0}"), std::string::npos) << ok.body;
  // No node is assigned to relay-2, so it goes at once, without a drain.
  EXPECT_EQ(Call(h_.Delete, "DELETE", "/v1/relays/relay-2", "").code, 204);
  // The line ends in a space because the event's detail text is empty.
  EXPECT_EQ(store_->events.back(), "relay.deleted relay-2 ");

  auto tok = Call(h_.Tokens, "POST", "/v1/relay-tokens", R"({"name":" edge ","max_connections":-1})");
  ASSERT_EQ(tok.code, 201) << tok.body;
  EXPECT_EQ(store_->last_token.name, "edge");
  EXPECT_EQ(store_->last_token.max_connections, 10000);
  // Five characters of prefix and 64 of hex.
  EXPECT_EQ(store_->last_token.secret.size(), 69u);
  // A token without an expiry leaves the field out instead of showing a zero time.
  EXPECT_EQ(tok.body.find("expires_at"), std::string::npos);
  EXPECT_NE(tok.body.find("\"token\":\"" + store_->last_token.secret + "\""), std::string::npos);
  EXPECT_NE(tok.body.find("\"consumed\":false"), std::string::npos);
}

// The score is connections as a percentage of the maximum, rounded and capped: 150 of 100 gives
// 100, 1 of 3 gives 33, and 1 of 200 is 0.5 and gives 1. A maximum of 0 gives 0 instead of a
// division by zero.
TEST_F(RelayHandlersTest, TelemetryLoadScoreAndHistoryBuckets) {
  struct Case {
    int64_t conns, max, score;
  } cases[] = {{0, 100, 0}, {10, 0, 0}, {150, 100, 100}, {1, 3, 33}, {1, 200, 1}};
  for (const auto& c : cases) {
    types::Relay r;
    r.id = "relay-t";
    r.connections = c.conns;
    r.max_connections = c.max;
    // Latencies lose their fraction towards zero: 12.9 becomes 12 and -3.7 becomes -3, where
    // rounding down would give -4.
    r.p95_ms = 12.9;
    r.p99_ms = -3.7;
    store_->relays[r.id] = r;
    auto w = Call(h_.Telemetry, "GET", "/v1/relays/relay-t/telemetry", "");
    ASSERT_EQ(w.code, 200);
    // The comma ends the number, so an expected 1 cannot match 100.
    EXPECT_NE(w.body.find("\"load_score\":" + std::to_string(c.score) + ","), std::string::npos) << w.body;
    EXPECT_NE(w.body.find("\"p95_latency_ms\":12,\"p99_latency_ms\":-3,"), std::string::npos) << w.body;
    EXPECT_NE(w.body.find("\"top_peers_by_traffic\":[]"), std::string::npos) << w.body;
  }
  auto hist = Call(h_.History, "GET", "/v1/relays/relay-t/history?range=6", "");
  ASSERT_EQ(hist.code, 200);
  // Counts the history entries by their opening braces: 24 for six hours. They are there although
  // no history reader is set.
  EXPECT_EQ(std::count(hist.body.begin(), hist.body.end(), '{'), 24);
  auto year = Call(h_.History, "GET", "/v1/relays/relay-t/history?range=100000", "");
  // The range of 100000 is clamped to a year, with one entry for each of its hours.
  EXPECT_EQ(std::count(year.body.begin(), year.body.end(), '{'), 8760);
  EXPECT_EQ(Call(h_.History, "GET", "/v1/relays/relay-x/history", "").code, 404);
  EXPECT_EQ(Call(h_.Peers, "GET", "/v1/relays/relay-t/peers", "").body, "[]\n");
}

// A store that cannot be reached: every route that reads it answers 503
// with "Retry-After", never a refusal of the relay's credentials, "not
// found" (which tells a relay it was removed) or a list that is empty.
TEST_F(RelayHandlersTest, AStoreOutageIs503OnEveryRoute) {
  // The relay, its secret, the token and the key are all valid, so a refusal could only come from
  // mistaking the outage for a bad credential.
  types::Relay r;
  r.id = "relay-1";
  r.secret = "sec";
  r.public_addr = "r1:4243";
  store_->relays[r.id] = r;
  std::string tok = Token("edge");
  store_->auth_keys.insert("ak_KEY");
  // From here on the store fails its calls; the entries above stay in memory for the checks at the
  // end.
  store_->down = true;
  std::string hb = R"({"relay_id":"relay-1"})";
  struct Case {
    core::http::Handler* h;
    std::string method, path, body, secret;
  } cases[] = {
      {&h_.Heartbeat, "POST", "/v1/relay/heartbeat", hb, "sec"},
      {&h_.RenewCert, "POST", "/v1/relay/cert-renew", hb, "sec"},
      {&h_.Register, "POST", "/v1/relay/register", R"({"relay_id":"relay-1","public_addr":"r1:4243"})", "sec"},
      {&h_.Register, "POST", "/v1/relay/register", R"({"token":")" + tok + R"(","public_addr":"r2:4243"})", ""},
      {&exchange_, "POST", "/v1/relay/enroll-exchange", R"({"auth_key":"ak_KEY","public_addr":"r3:4243"})", ""},
      {&h_.Tokens, "POST", "/v1/relay-tokens", R"({"name":"edge"})", ""},
      {&h_.List, "GET", "/v1/relays", "", ""},
      {&h_.Update, "PUT", "/v1/relays/relay-1", R"({"name":"n"})", ""},
      {&h_.Delete, "DELETE", "/v1/relays/relay-1", "", ""},
      {&h_.Rebalance, "POST", "/v1/relays/relay-1/rebalance", "", ""},
      {&h_.ListAgents, "GET", "/v1/relays/relay-1/agents", "", ""},
      {&h_.Peers, "GET", "/v1/relays/relay-1/peers", "", ""},
      {&h_.Telemetry, "GET", "/v1/relays/relay-1/telemetry", "", ""},
      {&h_.History, "GET", "/v1/relays/relay-1/history", "", ""},
  };
  for (const auto& c : cases) {
    auto w = Call(*c.h, c.method, c.path, c.body, c.secret);
    EXPECT_EQ(w.code, 503) << c.method << " " << c.path << " " << c.body << ": " << w.body;
    EXPECT_FALSE(w.sent_header.Get("Retry-After").empty()) << c.path;
    // The text of a connection error must not reach the client.
    EXPECT_EQ(w.body.find("connection refused"), std::string::npos) << w.body;
  }
  // Nothing was spent while the store could not answer.
  EXPECT_FALSE(store_->tokens.begin()->second.consumed);
  EXPECT_EQ(store_->relays.size(), 1u);
}

}  // namespace
}  // namespace velnor::relays
