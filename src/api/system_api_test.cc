// Setup keys, API tokens and snapshots through the Handler's routes, over a
// real store (a SQLite file, and PostgreSQL where the case says so).
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "api/api_test_util.h"
#include "store/parts/credentials_ops.h"
#include "system/snapshot.h"
#include "system/snapshot_body.h"

namespace velnor::api::testing {
namespace {

// Strings come back without their quotes; other values come back as JSON text. A null field
// therefore reads as "null", while a missing key or a body that does not parse to an object reads
// as "". A nested object can be passed to Field again, as the PostgreSQL import test does with
// "snapshot".
std::string Field(const std::string& body, const char* key) {
  auto v = json::Parse(body);
  if (!v || !v->is_object() || !v->as_object().contains(key)) return "";
  const auto& f = v->as_object().at(key);
  return f.is_string() ? std::string(f.as_string()) : boost::json::serialize(f);
}

// The parameter chooses the backing store: true asks for PostgreSQL, false does not. Every case
// builds its own fixture, so tokens, keys and clock changes do not carry over between cases.
class SystemAPITest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so f_ is still null for a skipped case. That is
    // harmless because gtest does not run the body after a skip in SetUp.
    if (pg() && store::testing::TestServerURL().empty()) GTEST_SKIP() << "VELNOR_TEST_PG_URL is not set";
    f_ = std::make_unique<APIFixture>(pg());
    f_->Build();
  }
  bool pg() const { return GetParam(); }

  // An empty bearer sends no Authorization header at all. Extra headers are set after the bearer.
  Answer Call(std::string method, std::string path, std::string body = "", std::string bearer = "static-admin",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = APIFixture::Req(std::move(method), std::move(path), std::move(body));
    if (!bearer.empty()) r.header.Set("Authorization", "Bearer " + bearer);
    for (auto& [k, v] : headers) r.header.Set(k, v);
    return f_->Do(std::move(r));
  }

  std::unique_ptr<APIFixture> f_;
};

TEST_P(SystemAPITest, KeysAndTokensThroughTheirRoutes) {
  // An empty list must be written as [] and a newline, not as null.
  EXPECT_EQ(Call("GET", "/v1/setup-keys").body, "[]\n");
  EXPECT_EQ(Call("GET", "/v1/api-tokens").body, "[]\n");

  auto created = Call("POST", "/v1/api-tokens", R"({"name":"ci","scopes":["read"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The create answer is where the test gets the plain secret; the later read of the same token
  // must not show it.
  std::string secret = Field(created.body, "token");
  std::string id = Field(created.body, "id");
  ASSERT_TRUE(secret.starts_with("at_")) << created.body;
  EXPECT_EQ(Field(created.body, "created_by"), "api_token:static");

  // The new token reads, may not write, and its use is recorded.
  EXPECT_EQ(Call("GET", "/v1/setup-keys", "", secret).status, 200);
  // Refused; a stored token short of scope reads as unrecognised (401), as
  // the second check with the broad scope list names "supervisor".
  EXPECT_EQ(Call("POST", "/v1/setup-keys", R"({"name":"k"})", secret).status, 401);
  // This read uses the static admin bearer, so the recorded use can only come from the calls made
  // with the new secret.
  auto shown = Call("GET", "/v1/api-tokens/" + id);
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(Field(shown.body, "last_used_at"), "null");
  // Looks for any key ending in token, while the next check looks for the secret's value under
  // whatever key. The created_by value "api_token:static" does not match here, since no quote
  // follows "token" in it.
  EXPECT_EQ(shown.body.find("token\":"), std::string::npos);
  EXPECT_EQ(shown.body.find(secret), std::string::npos);

  // Expired and revoked tokens authenticate nothing.
  Time soon = f_->clock.Now().Add(Duration::Hours(1));
  auto expiring = Call("POST", "/v1/api-tokens",
                       R"({"name":"short","scopes":["read"],"expires_at":")" + soon.UTC().Format(kRFC3339) + "\"}");
  ASSERT_EQ(expiring.status, 201) << expiring.body;
  std::string short_secret = Field(expiring.body, "token");
  // Used once while still valid, so the later 401 is due to the clock: expiry is at +1h and the
  // clock then moves to +2h.
  EXPECT_EQ(Call("GET", "/v1/setup-keys", "", short_secret).status, 200);
  f_->clock.Advance(Duration::Hours(2));
  EXPECT_EQ(Call("GET", "/v1/setup-keys", "", short_secret).status, 401);
  // Revoking keeps the record. The token can still be read by id afterwards, now with revoked_at
  // set. It was created without an expiry, so the 401 that follows comes from the revocation and
  // not from the advanced clock.
  EXPECT_EQ(Call("DELETE", "/v1/api-tokens/" + id).status, 204);
  EXPECT_EQ(Call("GET", "/v1/setup-keys", "", secret).status, 401);
  EXPECT_NE(Field(Call("GET", "/v1/api-tokens/" + id).body, "revoked_at"), "null");

  // A setup key and an enroll token for it.
  auto key = Call("POST", "/v1/setup-keys", R"({"name":"edge","max_uses":1})");
  ASSERT_EQ(key.status, 201) << key.body;
  std::string key_secret = Field(key.body, "token");
  EXPECT_TRUE(key_secret.starts_with("sk_"));
  auto et = Call("POST", "/v1/setup-keys/" + Field(key.body, "id") + "/enroll-token");
  EXPECT_EQ(et.status, 200) << et.body;
  EXPECT_TRUE(Field(et.body, "token").starts_with("et_"));
  // Goes to the store directly to spend the key without a real enrolment. With max_uses 1, one
  // MarkSetupKeyUsed is enough to make the key inactive, so the same enroll-token route that just
  // answered 200 now refuses.
  auto found = store::LookupValidSetupKey(*f_->store, key_secret);
  ASSERT_TRUE(found);
  ASSERT_TRUE(store::MarkSetupKeyUsed(*f_->store, found->id));
  EXPECT_EQ(Call("POST", "/v1/setup-keys/" + found->id + "/enroll-token").body,
            "{\"error\":\"setup key is not active\"}\n");
}

TEST_P(SystemAPITest, ImportWithPostgreSQLIsRefusedAndChangesNothing) {
  // The other mode accepts imports; SnapshotAPITest covers that path.
  if (!pg()) GTEST_SKIP() << "PostgreSQL only";
  auto created = Call("POST", "/v1/api-tokens", R"({"name":"ci","scopes":["read"]})");
  ASSERT_EQ(created.status, 201);
  auto doc = Call("GET", "/v1/snapshot/export");
  ASSERT_EQ(doc.status, 200);
  EXPECT_EQ(doc.header.Get("X-Snapshot-Encrypted"), "false");
  // The inner Field gives the snapshot as text and the outer one its api_tokens array as text,
  // which is then searched for the new token's id.
  EXPECT_NE(Field(Field(doc.body, "snapshot"), "api_tokens").find(Field(created.body, "id")), std::string::npos);
  // A refusal that trying again will not change: a client error, with the
  // store's reason.
  auto imported = Call("POST", "/v1/snapshot/import", doc.body);
  EXPECT_EQ(imported.status, 409);
  EXPECT_EQ(imported.body,
            "{\"error\":\"snapshot import for PostgreSQL-backed stores is not supported by the live API; use "
            "offline restore tooling\"}\n");
  // The token made before the refused import still authenticates, so the credentials were left
  // alone.
  EXPECT_EQ(Call("GET", "/v1/setup-keys", "", Field(created.body, "token")).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Modes, SystemAPITest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Memory"; });

// Export and import without PostgreSQL, where the store adopts documents.
class SnapshotAPITest : public ::testing::Test {
 protected:
  void SetUp() override { f_.Build(); }
  Answer Call(std::string method, std::string path, std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = APIFixture::Req(std::move(method), std::move(path), std::move(body));
    r.header.Set("Authorization", "Bearer static-admin");
    // Set after the static bearer, so a test can pass its own Authorization entry to call as
    // another token.
    for (auto& [k, v] : headers) r.header.Set(k, v);
    return f_.Do(std::move(r));
  }
  // Writes the node straight into the store's state, bypassing the routes. Both the change and
  // NotifyLocked must happen while the write lock is held. An existing id is overwritten.
  void PutNode(const std::string& id, const std::string& ip) {
    store::StoreWriteLock lock(f_.store->mu());
    f_.store->MemoryLocked().nodes[id] = store::SharedNode(store::testing::TestNode(id, ip));
    f_.store->NotifyLocked();
  }
  // Ids come in the map's own order. Callers compare a single id or just the count, so they do not
  // depend on it.
  std::vector<std::string> NodeIDs() {
    store::StoreReadLock lock(f_.store->mu());
    std::vector<std::string> out;
    for (const auto& [id, n] : f_.store->MemoryLocked().nodes) out.push_back(id);
    return out;
  }

  APIFixture f_;
};

TEST_F(SnapshotAPITest, PlainAndSealedRoundTripsKeepCredentialsWorking) {
  auto created = Call("POST", "/v1/api-tokens", R"({"name":"ci","scopes":["read"]})");
  ASSERT_EQ(created.status, 201);
  std::string secret = Field(created.body, "token");
  PutNode("node-1", "100.64.0.1");

  auto plain = Call("GET", "/v1/snapshot/export");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header.Get("X-Snapshot-Encrypted"), "false");
  // The checksum covers the exact bytes of the snapshot member. Parsing and serializing it again
  // could alter spacing or number forms, so the raw slice is taken instead.
  auto members = system::SplitTopLevelObject(plain.body);
  ASSERT_TRUE(members);
  std::string snapshot(members->Find("snapshot")->raw);
  EXPECT_EQ(Field(plain.body, "checksum"), system::CalculateChecksum(snapshot));
  EXPECT_NE(snapshot.find(R"("secret_hash":"")"), std::string::npos);
  // No digest may leave with the export. An import therefore has to take it from the token already
  // in the store, which the authentication check below relies on.
  EXPECT_EQ(snapshot.find("sha256:"), std::string::npos);

  // Changes made after the export are undone by importing it.
  PutNode("node-2", "100.64.0.2");
  auto imported = Call("POST", "/v1/snapshot/import", plain.body);
  EXPECT_EQ(imported.status, 204) << imported.body;
  // Import replaces the node set rather than merging into it: node-2 is gone.
  EXPECT_EQ(NodeIDs(), std::vector<std::string>{"node-1"});
  // The token kept its digest, so it still authenticates.
  EXPECT_EQ(Call("GET", "/v1/setup-keys", "", {{"Authorization", "Bearer " + secret}}).status, 200);

  auto sealed = Call("POST", "/v1/snapshot/export", R"({"encrypted":true,"passphrase":"pw"})");
  ASSERT_EQ(sealed.status, 200);
  EXPECT_EQ(sealed.header.Get("X-Snapshot-Encrypted"), "true");
  EXPECT_EQ(Field(sealed.body, "version"), "1");
  // Makes the store differ from the sealed document. If a refused import were applied after all,
  // the count would fall from two (node-1 and node-3) to one.
  PutNode("node-3", "100.64.0.3");
  struct Case {
    std::string name, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"no passphrase", "/v1/snapshot/import", {}, 400,
       "{\"error\":\"passphrase is required for encrypted snapshot\"}\n"},
      {"query passphrase", "/v1/snapshot/import?passphrase=pw", {}, 400,
       "{\"error\":\"passphrase must be sent in the X-Snapshot-Passphrase header, not in the query string\"}\n"},
      {"query beside the header", "/v1/snapshot/import?passphrase=pw", {{"X-Snapshot-Passphrase", "pw"}}, 400, ""},
      {"wrong passphrase", "/v1/snapshot/import", {{"X-Snapshot-Passphrase", "nope"}}, 400,
       "{\"error\":\"decryption failed: decryption failed (wrong passphrase or corrupted data)\"}\n"},
  };
  for (const auto& c : cases) {
    auto a = Call("POST", c.path, sealed.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name;
    // An empty body in a case means that only the status is compared.
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.name;
    }
  }
  EXPECT_EQ(NodeIDs().size(), 2u);  // nothing refused changed anything
  auto opened = Call("POST", "/v1/snapshot/import", sealed.body, {{"X-Snapshot-Passphrase", "pw"}});
  EXPECT_EQ(opened.status, 204) << opened.body;
  EXPECT_EQ(NodeIDs(), std::vector<std::string>{"node-1"});

  std::string tampered = plain.body;
  // The searched text is 12 characters long, so at is the first character of the checksum value.
  // The swap below always changes it: a leading 'a' becomes '0', a leading '0' becomes '1'.
  size_t at = tampered.find("\"checksum\":\"") + 12;
  tampered[at] = tampered[at] == '0' ? '1' : '0';
  EXPECT_EQ(Call("POST", "/v1/snapshot/import", tampered).body, "{\"error\":\"checksum mismatch\"}\n");
  EXPECT_EQ(Call("GET", "/v1/snapshot/import").status, 405);
  EXPECT_EQ(Call("PUT", "/v1/snapshot/export").status, 405);
}

TEST_F(SnapshotAPITest, VersionsAndNodeChecksRefuseBeforeAnythingChanges) {
  PutNode("node-1", "100.64.0.1");
  // Builds a document with no checksum member, which the import accepts, as the version 0 case
  // shows. The version is pasted in as raw JSON, so it must be a number in text form.
  auto doc = [](std::string version, std::string nodes) {
    return "{\"snapshot\":{\"version\":" + version + ",\"nodes\":" + nodes + "}}";
  };
  // Ids and DNS names differ, leaving the shared mesh address as the one conflict.
  std::string two_nodes =
      R"([{"id":"a","mesh_ip":"100.64.0.5","dns_name":"a.velnor.mesh"},{"id":"b","mesh_ip":"100.64.0.5","dns_name":"b.velnor.mesh"}])";
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {doc("2", "[]"), 400, "snapshot validation failed: snapshot version 2 is newer than supported version 1 (upgrade required)"},
      {doc("-1", "[]"), 400, "snapshot validation failed: unsupported snapshot version: -1 (minimum supported: 1)"},
      {doc("1", two_nodes), 400, "node address validation failed: duplicate_mesh_ip"},
      {doc("1", R"([{"id":" a","mesh_ip":"100.64.0.5","dns_name":"a.velnor.mesh"},{"id":"a ","mesh_ip":"100.64.0.6","dns_name":"b.velnor.mesh"}])"),
       400, "node address validation failed: duplicate_node_id"},
      {doc("1", R"([{"id":"  "}])"), 400, "node address validation failed: invalid_node_id"},
  };
  // Node ids are compared without surrounding blanks: " a" and "a " collide as duplicates, and an
  // id of two blanks is invalid. The node check sits inside the loop so that a case which changes
  // the store is the one that fails.
  for (const auto& c : cases) {
    auto a = Call("POST", "/v1/snapshot/import", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_NE(a.body.find(c.error), std::string::npos) << a.body;
    EXPECT_EQ(NodeIDs(), std::vector<std::string>{"node-1"});
  }
  // Version 0 is accepted although the stated minimum is 1; -1 is refused.
  auto zero = Call("POST", "/v1/snapshot/import", doc("0", R"([{"id":"n","mesh_ip":"100.64.0.7","dns_name":"n.velnor.mesh"}])"));
  EXPECT_EQ(zero.status, 204) << zero.body;
  EXPECT_EQ(NodeIDs(), std::vector<std::string>{"n"});
}

TEST_F(SnapshotAPITest, AnImportNamesWhatTheStoreCouldNotApply) {
  std::string body = R"({"snapshot":{"version":1,
      "users":[{"id":"user-1","email":"a@example.com"}],"roles":[{"id":"role-1"}],
      "acls":[{"id":"acl-1","bidirectional":null}],
      "api_tokens":[{"id":"apitoken-5","name":"old","secret_hash":"sha256:00","scopes":["read"]}]}})";
  auto a = Call("POST", "/v1/snapshot/import", body);
  // A partial import answers 200 because it has a body to return, where a complete one answers 204
  // without one.
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            R"({"status":"partial","not_applied":{"acls":1,"roles":1,"users":1},"api_tokens_without_secret":["apitoken-5"]})"
            "\n");
  // The hash in the file is dropped: the token exists and matches nothing.
  auto t = store::GetAPIToken(*f_.store, "apitoken-5");
  // Read from the store because the digest is not visible through the API. Unlike in the
  // round-trip test, the store held no token with this id, so there was no digest to keep.
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->secret_hash.empty());
}

TEST_F(SnapshotAPITest, AnExportLargerThanAMebibyteImportsAgain) {
  {
    // The block releases the write lock before the export is requested, as that route has to read
    // the same store.
    store::StoreWriteLock lock(f_.store->mu());
    auto& tokens = f_.store->MemoryLocked().api_tokens;
    // One MiB over 6000 tokens is about 175 bytes each, so shorter names or fewer scopes could
    // bring the export under the limit asserted below.
    for (int i = 0; i < 6000; i++) {
      types::APIToken t;
      t.id = "apitoken-" + std::to_string(i);
      t.name = "automation token number " + std::to_string(i);
      t.secret_hash = store::APITokenSecretDigest("s" + std::to_string(i));
      t.scopes = std::vector<std::string>{"read", "nodes:write", "acls:read"};
      tokens[t.id] = t;
    }
  }
  auto doc = Call("GET", "/v1/snapshot/export");
  ASSERT_EQ(doc.status, 200);
  // Guards the test's purpose: with a smaller document the import would pass without proving
  // anything about size.
  ASSERT_GT(doc.body.size(), size_t{1} << 20);
  auto imported = Call("POST", "/v1/snapshot/import", doc.body);
  EXPECT_EQ(imported.status, 204) << imported.body.substr(0, 200);
  // "s5999" is the secret behind the last token's digest, so this shows that the digests survived
  // the import.
  EXPECT_TRUE(store::ValidateAPIToken(*f_.store, "s5999", {"read"}));
}

}  // namespace
}  // namespace velnor::api::testing
