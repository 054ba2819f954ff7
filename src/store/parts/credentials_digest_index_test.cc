// The memory tokens' digest index: after every step of a token's life the
// lookup of each presented secret gives the answer of the walk over every
// token, and the index matches the records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/parts/credentials_ops.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/store_mode_test_util.h"
#include "store/row_mapping.h"
#include "store/snapshot.h"

namespace velnor::store::testing {
namespace {

class DigestIndexTest : public StoreModeTest {
 protected:
  // What the walk says a check of secret with required must answer: the id
  // of the token found, or "" for a refusal.
  std::string Oracle(const std::string& secret, const std::vector<std::string>& required) {
    StoreReadLock lock(store().mu());
    const APITokenMap& tokens = store().MemoryLocked().api_tokens;
    auto it = tokens.FindByDigestWalk(APITokenSecretDigest(secret));
    if (it == tokens.end()) return "";
    const types::APIToken& t = it->second;
    bool expired = !t.expires_at.IsZero() && clock_.Now().UTC().After(t.expires_at);
    if (!t.revoked_at.IsZero() || expired || !ScopesAllow(t.scopes, required)) return "";
    return it->first;
  }

  // Every secret of the pool, checked twice, against the walk.
  void ExpectLookupsMatchTheWalk(const std::string& step) {
    {
      StoreReadLock lock(store().mu());
      const APITokenMap& tokens = store().MemoryLocked().api_tokens;
      EXPECT_TRUE(tokens.IndexConsistent()) << step;
      for (const auto& s : secrets_) {
        std::string d = APITokenSecretDigest(s);
        EXPECT_EQ(tokens.FindByDigest(d), tokens.FindByDigestWalk(d)) << step << ": " << s;
      }
    }
    for (const auto& s : secrets_) {
      for (const std::vector<std::string>& required : {std::vector<std::string>{}, {"heartbeat"}}) {
        std::string want = Oracle(s, required);
        auto now = CheckAPIToken(store(), s, required);
        ASSERT_TRUE(now) << step;
        EXPECT_EQ(*now ? (*now)->id : "", want) << step << ": " << s;
        // Again, with the first use still unwritten.
        auto again = CheckAPIToken(store(), s, required);
        ASSERT_TRUE(again) << step;
        EXPECT_EQ(*again ? (*again)->id : "", want) << step << ": " << s << " (again)";
        if (!want.empty()) {
          auto t = GetAPIToken(store(), want);
          ASSERT_TRUE(t);
          EXPECT_EQ(t->last_used_at, clock_.Now().UTC()) << step << ": " << s;
        }
      }
    }
  }

  types::APIToken Create(std::string_view name, const std::string& secret, std::vector<std::string> scopes,
                         Time expires = Time()) {
    auto t = CreateAPIToken(store(), name, secret, scopes, expires, "test");
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : types::APIToken{};
  }

  std::vector<std::string> secrets_ = {"s-ci", "s-node-1", "s-node-2", "s-exp", "s-gw", "s-new", "unknown", ""};
};

TEST_P(DigestIndexTest, EveryStepOfATokensLifeAnswersAsTheWalk) {
  if (pg()) GTEST_SKIP() << "the index is the memory mode's; PostgreSQL looks the digest up itself";
  ExpectLookupsMatchTheWalk("empty");

  types::APIToken ci = Create("ci", "s-ci", {"read"});
  types::APIToken node1 = Create("node:n-1", "s-node-1", {"heartbeat"});
  Create("exp", "s-exp", {"admin"}, clock_.Now().Add(Duration::Seconds(30)));
  ExpectLookupsMatchTheWalk("created");

  clock_.Advance(Duration::Seconds(60));
  ExpectLookupsMatchTheWalk("expired");

  // Rotation: a new token of the node's name revokes the older one.
  Create("node:n-1", "s-node-2", {"heartbeat"});
  EXPECT_EQ(Oracle("s-node-1", {}), "");
  ExpectLookupsMatchTheWalk("rotated");

  types::APIToken revoke;
  revoke.revoked_at = clock_.Now();
  ASSERT_TRUE(UpdateAPIToken(store(), ci.id, revoke));
  ExpectLookupsMatchTheWalk("revoked by edit");

  // A second token with a digest already held: the first by id decides
  // (here the revoked one), as the walk's first match did.
  Create("ci-again", "s-ci", {"read"});
  EXPECT_EQ(Oracle("s-ci", {}), "");
  ExpectLookupsMatchTheWalk("duplicate digest");

  types::APIToken rename;
  rename.name = "renamed";
  rename.scopes = std::vector<std::string>{"heartbeat", "read"};
  ASSERT_TRUE(UpdateAPIToken(store(), node1.id, rename));
  ExpectLookupsMatchTheWalk("edited");

  Create("gw", "s-gw", {"read"});
  ASSERT_TRUE(RevokeAPITokensByNameExcept(store(), "gw", Time(), ""));
  ExpectLookupsMatchTheWalk("revoked by name");

  // An enrolled node's token, then the node's deletion, which revokes it.
  types::APIToken prepared = Must(PrepareAPIToken(store(), "", "s-new", {"heartbeat"}, Time(), "system:enroll"));
  EnrollmentCommit commit;
  commit.node_token = prepared;
  auto node = EnrollWithCommit(store(), "host", "", "linux", "server", "peer", commit);
  ASSERT_TRUE(node) << node.error().message();
  ExpectLookupsMatchTheWalk("enrolled");
  ASSERT_TRUE(Must(DeleteNode(store(), node->id)));
  ExpectLookupsMatchTheWalk("node deleted");

  // An import of an exported document (no digests: the held ones stay)
  // with a token of its own, then one that drops every token.
  StoreSnapshot doc = Must(ExportSnapshot(store()));
  for (auto& [id, t] : doc.api_tokens) t.secret_hash.clear();
  types::APIToken brought;
  brought.id = "apitoken-brought";
  brought.name = "brought";
  brought.secret_hash = APITokenSecretDigest("s-new");
  brought.scopes = std::vector<std::string>{"admin"};
  doc.api_tokens[brought.id] = brought;
  ASSERT_TRUE(ImportSnapshot(store(), doc));
  ExpectLookupsMatchTheWalk("imported");

  // The saved snapshot restored at start-up.
  ASSERT_TRUE(SaveSnapshot(store()));
  Reopen();
  ExpectLookupsMatchTheWalk("restarted");

  // A direct edit of a record, past the index: lookups walk until the next
  // write, which rebuilds the index.
  {
    StoreWriteLock lock(store().mu());
    store().MemoryLocked().api_tokens[ci.id].secret_hash = APITokenSecretDigest("s-gw");
    store().MemoryLocked().api_tokens[ci.id].revoked_at = Time();
    EXPECT_FALSE(std::as_const(store().MemoryLocked().api_tokens).IndexConsistent());
  }
  EXPECT_EQ(Oracle("s-gw", {}), ci.id);
  {
    StoreReadLock lock(store().mu());
    const APITokenMap& tokens = store().MemoryLocked().api_tokens;
    auto d = APITokenSecretDigest("s-gw");
    EXPECT_EQ(tokens.FindByDigest(d), tokens.FindByDigestWalk(d));
  }
  Create("after", "s-after", {"read"});
  ExpectLookupsMatchTheWalk("rebuilt");

  StoreSnapshot empty = Must(ExportSnapshot(store()));
  empty.api_tokens.clear();
  ASSERT_TRUE(ImportSnapshot(store(), empty));
  ExpectLookupsMatchTheWalk("imported without tokens");
}

INSTANTIATE_TEST_SUITE_P(Modes, DigestIndexTest, ::testing::Values(Mode::kMemory, Mode::kPostgres), ModeName);

}  // namespace
}  // namespace velnor::store::testing
