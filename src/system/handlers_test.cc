/*
 * Runs the setup key and API token handlers against an in-memory store and checks the validation,
 * group lookup and token change rules by direct calls. The fixture builds the handlers over that
 * store, a fixed clock and callbacks that give the caller's id and scopes. A helper sends in a
 * request, and the tests compare the answer with what reached the store. Steps within a handler
 * test share the store, so later ones rely on what earlier ones created, revoked or deleted.
 */
#include "system/handlers.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "core/http_testing.h"

namespace velnor::system {
namespace {

// A store that keeps records in maps and remembers the secrets it was given.
class FakeStore : public Store, public TeamLister {
 public:
  // Ids come from one counter shared with setup keys. The secret is kept apart from the record,
  // where a test can compare it with the reply.
  Result<types::APIToken> CreateAPIToken(std::string_view name, std::string_view secret,
                                         const std::vector<std::string>& scopes, Time expires_at,
                                         std::string_view created_by) override {
    if (fail_create) return Fail("pq: connection refused");
    types::APIToken t;
    t.id = "apitoken-" + std::to_string(++next_);
    t.name = std::string(name);
    t.scopes = scopes;
    t.expires_at = expires_at;
    t.created_by = std::string(created_by);
    secrets[t.id] = std::string(secret);
    tokens[t.id] = t;
    return t;
  }
  Result<std::pair<std::string, Time>> CreateEnrollToken(std::string_view) override { return Fail("unused"); }
  Result<types::SetupKey> CreateSetupKey(std::string_view name, std::string_view secret, Time expires_at,
                                         int64_t max_uses, std::string_view created_by,
                                         const std::vector<std::string>& groups) override {
    types::SetupKey k;
    k.id = "setupkey-" + std::to_string(++next_);
    k.name = std::string(name);
    k.expires_at = expires_at;
    k.max_uses = max_uses;
    k.created_by = std::string(created_by);
    if (!groups.empty()) k.auto_group_ids = groups;
    secrets[k.id] = std::string(secret);
    keys[k.id] = k;
    return k;
  }
  bool DeleteSetupKey(std::string_view id) override { return keys.erase(std::string(id)) > 0; }
  Result<types::Snapshot> ExportSnapshot() override { return types::Snapshot{}; }
  std::optional<types::APIToken> GetAPIToken(std::string_view id) override {
    auto it = tokens.find(std::string(id));
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }
  std::optional<types::SetupKey> GetSetupKey(std::string_view id) override {
    auto it = keys.find(std::string(id));
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  Result<ImportReport> ImportSnapshot(const types::Snapshot&, const ImportTokenCheck&) override {
    return ImportReport{};
  }
  Result<std::vector<types::APIToken>> ListAPITokens() override {
    std::vector<types::APIToken> out;
    for (auto& [id, t] : tokens) out.push_back(t);
    return out;
  }
  Result<std::vector<types::SetupKey>> ListSetupKeys() override {
    std::vector<types::SetupKey> out;
    for (auto& [id, k] : keys) out.push_back(k);
    return out;
  }
  // A patch, not a replacement: an empty name, empty scopes or a zero revoked_at leave the stored
  // value as it is.
  std::optional<types::APIToken> UpdateAPIToken(std::string_view id, const types::APIToken& u) override {
    auto it = tokens.find(std::string(id));
    if (it == tokens.end()) return std::nullopt;
    if (!u.name.empty()) it->second.name = u.name;
    if (!u.scopes.empty()) it->second.scopes = u.scopes;
    if (!u.revoked_at.IsZero()) it->second.revoked_at = u.revoked_at;
    return it->second;
  }
  std::optional<types::SetupKey> UpdateSetupKey(std::string_view id, const types::SetupKey& u) override {
    auto it = keys.find(std::string(id));
    if (it == keys.end()) return std::nullopt;
    // Recorded after the lookup, so a patch for an unknown id leaves the previous one here. Tests
    // read from it what the handler sent.
    last_key_patch = u;
    if (!u.revoked_at.IsZero()) it->second.revoked_at = u.revoked_at;
    // The flag tells an empty list that was given, which clears the groups, from a list left out,
    // which keeps them.
    if (u.auto_group_ids_set) it->second.auto_group_ids = u.auto_group_ids;
    return it->second;
  }
  std::vector<types::Team> ListTeams() override { return teams; }

  std::map<std::string, types::APIToken> tokens;
  std::map<std::string, types::SetupKey> keys;
  std::map<std::string, std::string> secrets;
  std::vector<types::Team> teams;
  types::SetupKey last_key_patch;
  bool fail_create = false;
  int next_ = 0;
};

struct Answer {
  int status;
  std::string body;
};

// Members are destroyed in reverse order, so h_, which has a pointer to clock_ and callbacks
// reading who_ and held_, goes first. Keep it declared last.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    types::Team t;
    t.id = "team-3";
    t.name = "Ops";
    store_->teams = {t};
    // The callbacks read who_ and held_ when a request is made, so a test may change them after
    // SetUp. With who_ empty, a created key shows created_by as system.
    h_ = NewHandlers(
        store_, [this](std::string_view id) -> Result<std::pair<std::string, Time>> {
          // The id inside the token lets a test see which key the handler asked for.
          return std::make_pair("et_" + std::string(id), clock_.Now().Add(Duration::Hours(24)));
        },
        [this](const core::http::Request&) { return who_; },
        [this](const core::http::Request&, std::string_view scope) { return held_.contains(std::string(scope)); },
        nullptr, &clock_);
  }
  // Calls the handler directly, with no router between, so the 404 and 405 answers come from the
  // handler's own reading of path and method.
  Answer Do(const core::http::Handler& h, std::string method, std::string path, std::string body = "") {
    auto r = core::http::testing::NewRequest(method, path, std::move(body));
    core::http::testing::ResponseRecorder w;
    h(w, r);
    return {w.code, w.body};
  }

  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  // Tests compare stored times with Now() for equality, which a running clock would break.
  FakeClock clock_{Time::Date(2026, 3, 1, 12, 0, 0)};
  std::string who_;
  std::set<std::string> held_ = {"read", "nodes:write", "mesh:gateway:status:write"};
  Handlers h_;
};

TEST(ValidationTest, NamesScopesAndLimits) {
  std::string n100(100, 'a'), n101(101, 'a'), wide;
  // Adds one two-byte UTF-8 character per round: 60 characters, yet 120 bytes. The name is
  // refused, so the limit of 100 counts bytes.
  for (int i = 0; i < 60; i++) wide += "\xc3\xa9";  // 120 bytes
  // Names are trimmed before they are measured: the second case is 103 bytes long and passes as
  // 100. The fifth has two faults, a blank name and max_uses of -1, and pins that the name is
  // reported first.
  struct Case {
    SetupKeyRequest req;
    std::string want;  // "" = valid
  } keys[] = {
      {{n100, {}, {}, {}}, ""},
      {{"  " + n100 + " ", {}, {}, {}}, ""},
      {{n101, {}, {}, {}}, "name: must be 100 characters or less"},
      {{wide, {}, {}, {}}, "name: must be 100 characters or less"},
      {{" ", {}, int64_t{-1}, {}}, "name: is required"},
      {{"k", {}, int64_t{-1}, {}}, "max_uses: cannot be negative"},
  };
  for (const auto& c : keys) {
    auto f = Validate(c.req);
    EXPECT_EQ(f.empty() ? "" : f[0].field + ": " + f[0].message, c.want) << c.req.name.size();
  }
  // The reserved prefix is matched after trimming and without regard to case, while "nodes-ci"
  // lacks the colon and passes. A gateway name binds its token once something follows the colon:
  // "site-gateway:" may have read, "site-gateway:gw-1" may not.
  struct TokenCase {
    APITokenRequest req;
    std::string want;
  } tokens[] = {
      {{"ci", {"read", " nodes:write "}, {}}, ""},
      {{"ci", {}, {}}, "scopes: must have at least one scope"},
      {{"ci", {"read", "users:write"}, {}}, "scopes: invalid scope: users:write"},
      {{"site-gateway:gw-1", {"mesh:gateway:status:write", "read"}, {}},
       "scopes: gateway-bound tokens may only use mesh:gateway scopes"},
      {{"site-gateway:", {"read"}, {}}, ""},
      {{" node:node-7", {"heartbeat"}, {}}, "name: the prefix \"node:\" is reserved for node tokens"},
      {{"Node:x", {"read"}, {}}, "name: the prefix \"node:\" is reserved for node tokens"},
      {{"nodes-ci", {"read"}, {}}, ""},
  };
  for (const auto& c : tokens) {
    auto f = Validate(c.req);
    EXPECT_EQ(f.empty() ? "" : f[0].field + ": " + f[0].message, c.want) << c.req.name;
  }
  SetupKeyUpdateRequest u;
  // An update may leave the name out, but one that is given must not be blank.
  u.name = " ";
  EXPECT_EQ(Validate(u)[0].message, "cannot be empty");
  APITokenUpdateRequest rename;
  rename.name = "node:node-1";
  EXPECT_EQ(Validate(rename)[0].field, "name");
  // A scope must be known in full; sharing the mesh:gateway: prefix is not enough.
  EXPECT_FALSE(ValidAPITokenScope("mesh:gateway:exit:read"));
  EXPECT_TRUE(ValidAPITokenScope("network-resources:delete"));
}

TEST(AutoGroupsTest, ResolveByIdOrNameWithoutRegardToCase) {
  FakeStore s;
  types::Team t;
  t.id = "team-3";
  t.name = "Ops";
  s.teams = {t};
  // Four inputs give one id: "OPS" matches the name, " team-3 " the id once trimmed, "ops" is a
  // duplicate, and the blank entry is dropped.
  auto ids = NormalizeSetupKeyAutoGroups(&s, {"OPS", " team-3 ", "ops", " "});
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"team-3"});
  // One unknown group fails the whole list, even beside a good one.
  auto missing = NormalizeSetupKeyAutoGroups(&s, {"ops", "dev\"x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(auto group "dev\"x" was not found)");
  // Without a lister a named group cannot be checked and is an error, but an empty list needs no
  // lookup and passes.
  EXPECT_EQ(NormalizeSetupKeyAutoGroups(nullptr, {"ops"}).error().message(), "group validation is unavailable");
  EXPECT_TRUE(NormalizeSetupKeyAutoGroups(nullptr, {}));
}

// Follows one key through its life, so the order matters: listing after creation, enrolment before
// and after revocation, deletion last.
TEST_F(HandlersTest, SetupKeysShowTheirSecretOnceAtCreation) {
  auto created = Do(h_.SetupKeys, "POST", "/v1/setup-keys", R"({"name":" edge ","auto_group_ids":["ops"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = store_->keys.begin()->first;
  const std::string& secret = store_->secrets[id];
  ASSERT_EQ(secret.size(), 3u + 48u);
  EXPECT_TRUE(secret.starts_with("sk_"));
  // The reply carries the very secret the store was handed, and the group by its id although the
  // request named it.
  EXPECT_NE(created.body.find("\"token\":\"" + secret + "\""), std::string::npos);
  EXPECT_NE(created.body.find(R"("auto_group_ids":["team-3"])"), std::string::npos) << created.body;
  EXPECT_NE(created.body.find(R"("created_by":"system")"), std::string::npos);
  // Zero times take two forms: expires_at is the year 1 timestamp, revoked_at is null.
  EXPECT_NE(created.body.find(R"("expires_at":"0001-01-01T00:00:00Z","max_uses":0,"used_count":0,"revoked_at":null)"),
            std::string::npos)
      << created.body;
  EXPECT_EQ(created.body.find("secret_hash"), std::string::npos);

  auto list = Do(h_.SetupKeys, "GET", "/v1/setup-keys");
  EXPECT_EQ(list.status, 200);
  // Looks for the bare word, so a field whose name merely contains it would fail here too.
  EXPECT_EQ(list.body.find("token"), std::string::npos);
  EXPECT_EQ(Do(h_.SetupKeys, "PATCH", "/v1/setup-keys").status, 405);
  // Groups are resolved before the store is called, so this refusal leaves the count at one.
  EXPECT_EQ(Do(h_.SetupKeys, "POST", "/v1/setup-keys", R"({"name":"x","auto_group_ids":["nope"]})").body,
            "{\"error\":\"auto group \\\"nope\\\" was not found\"}\n");
  EXPECT_EQ(store_->keys.size(), 1u);
  EXPECT_EQ(Do(h_.SetupKeys, "POST", "/v1/setup-keys", "").body, "{\"error\":\"invalid json\"}\n");
  // Text no store can hold is the client's error, in either store.
  EXPECT_EQ(Do(h_.SetupKeys, "POST", "/v1/setup-keys", R"({"name":"a\u0000b"})").body,
            "{\"error\":\"validation failed: name: must be valid UTF-8 without NUL\"}\n");
  // The JSON around the name adds 11 bytes, which puts the body at kMaxBodyBytes + 11.
  std::string big = R"({"name":")" + std::string(kMaxBodyBytes, 'a') + R"("})";
  EXPECT_EQ(Do(h_.SetupKeys, "POST", "/v1/setup-keys", big).status, 400);

  // Item paths: enroll tokens, updates, deletion.
  EXPECT_EQ(Do(h_.SetupKeyItem, "GET", "/v1/setup-keys/").status, 404);
  EXPECT_EQ(Do(h_.SetupKeyItem, "GET", "/v1/setup-keys/" + id + "/enroll-token").status, 405);
  auto et = Do(h_.SetupKeyItem, "POST", "/v1/setup-keys/" + id + "/enroll-token");
  EXPECT_EQ(et.status, 200);
  EXPECT_NE(et.body.find(R"("token":"et_)" + id + "\""), std::string::npos) << et.body;
  EXPECT_EQ(Do(h_.SetupKeyItem, "POST", "/v1/setup-keys/setupkey-404/enroll-token").status, 404);
  auto upd = Do(h_.SetupKeyItem, "PUT", "/v1/setup-keys/" + id, R"({"revoked":true,"auto_group_ids":[]})");
  EXPECT_EQ(upd.status, 200) << upd.body;
  // The request had no max_uses, and -1 is how the patch marks it as not given; 0 is a value a key
  // can have.
  EXPECT_EQ(store_->last_key_patch.max_uses, -1);
  EXPECT_TRUE(store_->last_key_patch.auto_group_ids_set);
  EXPECT_EQ(store_->last_key_patch.revoked_at, clock_.Now());
  EXPECT_NE(upd.body.find(R"("auto_group_ids":null)"), std::string::npos) << upd.body;
  // Revoked by the update above, the key is still found but no longer yields enroll tokens.
  EXPECT_EQ(Do(h_.SetupKeyItem, "POST", "/v1/setup-keys/" + id + "/enroll-token").body,
            "{\"error\":\"setup key is not active\"}\n");
  EXPECT_EQ(Do(h_.SetupKeyItem, "PUT", "/v1/setup-keys/" + id, R"({"max_uses":-1})").status, 400);
  // Deletion removes the record, so a repeat finds nothing; an API token is marked revoked instead
  // and stays stored.
  EXPECT_EQ(Do(h_.SetupKeyItem, "DELETE", "/v1/setup-keys/" + id).status, 204);
  EXPECT_EQ(Do(h_.SetupKeyItem, "DELETE", "/v1/setup-keys/" + id).status, 404);
}

TEST_F(HandlersTest, APITokensAreRevokedByDeleteAndGuardedForGateways) {
  who_ = "user-1";
  auto created = Do(h_.APITokens, "POST", "/v1/api-tokens", R"({"name":"ci","scopes":["read"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = store_->tokens.begin()->first;
  EXPECT_EQ(store_->secrets[id].size(), 3u + 64u);
  EXPECT_TRUE(store_->secrets[id].starts_with("at_"));
  EXPECT_NE(created.body.find(R"("created_by":"user-1")"), std::string::npos);
  EXPECT_NE(created.body.find(R"("last_used_at":null)"), std::string::npos);

  // The gateway rule against the stored name and the requested scopes.
  store_->tokens[id].name = "site-gateway:gw-9";
  store_->tokens[id].scopes = std::vector<std::string>{"mesh:gateway:status:write"};
  // The body has no name, so the rule must take it from the stored token. The caller holds read,
  // which leaves the gateway rule as the reason for the refusal.
  EXPECT_EQ(Do(h_.APITokenItem, "PUT", "/v1/api-tokens/" + id, R"({"scopes":["read"]})").body,
            "{\"error\":\"gateway-bound tokens may only use mesh:gateway scopes\"}\n");
  EXPECT_EQ(Do(h_.APITokenItem, "PUT", "/v1/api-tokens/apitoken-404", R"({"scopes":["read"]})").status, 404);

  EXPECT_EQ(Do(h_.APITokenItem, "DELETE", "/v1/api-tokens/" + id).status, 204);
  EXPECT_EQ(store_->tokens[id].revoked_at, clock_.Now());
  EXPECT_EQ(Do(h_.APITokenItem, "DELETE", "/v1/api-tokens/apitoken-404").status, 404);
  EXPECT_EQ(Do(h_.APITokenItem, "POST", "/v1/api-tokens/" + id).status, 405);

  // Switched on last because it stays on for the rest of the test.
  store_->fail_create = true;
  EXPECT_EQ(Do(h_.APITokens, "POST", "/v1/api-tokens", R"({"name":"ci","scopes":["read"]})").body,
            "{\"error\":\"api token create failed\"}\n");
}

// A caller grants only scopes it holds, at creation and by a change.
TEST_F(HandlersTest, APITokenScopesAreLimitedToTheCallers) {
  // The caller holds read but not admin; one scope out of reach refuses the whole request, and the
  // message names it.
  auto refused = Do(h_.APITokens, "POST", "/v1/api-tokens", R"({"name":"ci","scopes":["read","admin"]})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"cannot grant a scope the caller does not hold: admin\"}\n");
  EXPECT_TRUE(store_->tokens.empty());
  // The check trims " read" before comparing, but the scope is stored as sent, leading space
  // included, as the comparison further down shows.
  auto created = Do(h_.APITokens, "POST", "/v1/api-tokens", R"({"name":"ci","scopes":[" read","nodes:write"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = store_->tokens.begin()->first;
  EXPECT_EQ(Do(h_.APITokenItem, "PUT", "/v1/api-tokens/" + id, R"({"scopes":["system:write"]})").status, 403);
  const auto& kept = store_->tokens[id].scopes;
  EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.end()), (std::vector<std::string>{" read", "nodes:write"}));
  // A rename sends no scopes; it passes because the caller holds both that the token already has.
  EXPECT_EQ(Do(h_.APITokenItem, "PUT", "/v1/api-tokens/" + id, R"({"name":"renamed"})").status, 200);
  EXPECT_EQ(Do(h_.APITokenItem, "PUT", "/v1/api-tokens/" + id, R"({"name":"node:node-1"})").status, 400);
  EXPECT_EQ(Do(h_.APITokens, "POST", "/v1/api-tokens", R"({"name":"node:node-1","scopes":["read"]})").status, 400);
}

// An update is a creation's rules applied to what the token becomes: a
// caller that could not mint a token neither moves its expiry nor renames
// it, and node and gateway credentials keep their names.
TEST_F(HandlersTest, TokenUpdatesKeepTheRulesOfCreation) {
  // Puts a record straight into the map, since creation would refuse a node: name or the admin
  // scope. Ids count the map's size, apitoken-1 to apitoken-4, and bypass the store's counter, so
  // a create through the handler here would start again at apitoken-1.
  auto stored = [&](std::string name, std::vector<std::string> scopes, Time expires = Time()) {
    types::APIToken t;
    t.id = "apitoken-" + std::to_string(store_->tokens.size() + 1);
    t.name = std::move(name);
    t.scopes = std::move(scopes);
    t.expires_at = expires;
    t.created_by = "user-0";
    store_->tokens[t.id] = t;
    return t.id;
  };
  std::string expired_admin = stored("ops", {"admin"}, clock_.Now().Add(-Duration::Hours(1)));
  std::string gateway = stored("site-gateway:gw-a", {"mesh:gateway:status:write"});
  std::string node = stored("node:node-4", {"read"});
  std::string mine = stored("mine", {"read"}, clock_.Now().Add(Duration::Hours(1)));
  // Cases run in order on the same four tokens, with the two accepted ones last. In the sixth the
  // new scope is held and fits a gateway, so the name change alone causes the refusal. In the
  // last, 2000 is earlier than the stored expiry, so the missing admin scope does not matter.
  struct Case {
    std::string what, id, body;
    int status;
    std::string error;  // "" for a success
  } cases[] = {
      {"expiry moved on a token with a scope not held", expired_admin, R"({"expires_at":"2099-01-01T00:00:00Z"})", 403,
       "cannot change a token with a scope the caller does not hold: admin"},
      {"renamed while not held", expired_admin, R"({"name":"x"})", 403,
       "cannot change a token with a scope the caller does not hold: admin"},
      {"a gateway's token to another gateway", gateway, R"({"name":"site-gateway:gw-b"})", 400,
       "validation failed: name: node and gateway token names are reserved and cannot change"},
      {"a gateway's token to a plain name", gateway, R"({"name":"spare"})", 400,
       "validation failed: name: node and gateway token names are reserved and cannot change"},
      {"a node's token", node, R"({"name":"spare"})", 400,
       "validation failed: name: node and gateway token names are reserved and cannot change"},
      {"a plain token into a gateway's", mine,
       R"({"name":"router-gateway:gw-c","scopes":["mesh:gateway:status:write"]})", 400,
       "validation failed: name: node and gateway token names are reserved and cannot change"},
      {"its own token's expiry", mine, R"({"expires_at":"2099-01-01T00:00:00Z"})", 200, ""},
      {"an earlier expiry needs no minting right", expired_admin, R"({"expires_at":"2000-01-01T00:00:00Z"})", 200, ""},
  };
  for (const auto& c : cases) {
    // A copy, not a reference, or the checks after the request would compare the record with
    // itself.
    types::APIToken before = store_->tokens[c.id];
    auto a = Do(h_.APITokenItem, "PUT", "/v1/api-tokens/" + c.id, c.body);
    EXPECT_EQ(a.status, c.status) << c.what << " " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.body, "{\"error\":\"" + c.error + "\"}\n") << c.what;
      EXPECT_EQ(store_->tokens[c.id].name, before.name) << c.what;
      EXPECT_EQ(store_->tokens[c.id].expires_at, before.expires_at) << c.what;
    }
  }
}

TEST(TokenRulesTest, ImportedTokensAgainstTheHeldOnes) {
  const std::set<std::string> caller = {"admin", "read"};
  auto holds = [&](std::string_view s) { return caller.contains(std::string(s)); };
  types::APIToken held;
  held.id = "apitoken-1";
  held.name = "ci";
  held.scopes = std::vector<std::string>{"read"};
  held.created_by = "user-1";
  // Applies one edit to a copy of the held token and rules on the result, so a verdict can be
  // traced to that edit.
  auto with = [&](auto edit) {
    types::APIToken t = held;
    edit(t);
    return CheckTokenChange(&held, t, holds);
  };
  EXPECT_TRUE(with([](types::APIToken&) {}).ok());
  EXPECT_TRUE(with([](types::APIToken& t) { t.scopes = std::vector<std::string>{" read "}; }).ok());
  EXPECT_EQ(with([](types::APIToken& t) { t.scopes = std::vector<std::string>{"supervisor", "admin"}; }).message,
            "cannot grant a scope the caller does not hold: supervisor");
  EXPECT_EQ(with([](types::APIToken& t) { t.name = "node:node-1"; }).status, 400);
  EXPECT_EQ(with([](types::APIToken& t) { t.created_by = "api_token:static"; }).status, 403);
  // Revoking goes one way: a document may add it, but an unrevoked copy of a revoked token is
  // refused below.
  EXPECT_TRUE(with([](types::APIToken& t) { t.revoked_at = Time::Date(2026, 1, 1); }).ok());
  types::APIToken revoked = held;
  revoked.revoked_at = Time::Date(2026, 1, 1);
  EXPECT_EQ(CheckTokenChange(&revoked, held, holds).message, "a revoked token cannot be reinstated");
  // A new token: only scopes the caller holds; it carries no secret.
  types::APIToken fresh = held;
  fresh.id = "apitoken-2";
  fresh.name = "node:node-9";
  // With no held token to compare, a node: name is accepted, though renaming a held token to one
  // is refused above.
  EXPECT_TRUE(CheckTokenChange(nullptr, fresh, holds).ok());
  fresh.scopes = std::vector<std::string>{"supervisor"};
  EXPECT_EQ(CheckTokenChange(nullptr, fresh, holds).status, 403);
}

}  // namespace
}  // namespace velnor::system
