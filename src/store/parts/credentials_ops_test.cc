// Setup keys and API tokens, every case in both storage modes: the memory
// maps on a real SQLite file, and PostgreSQL on the test script's server.
#include "store/parts/credentials_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/bcrypt.h"
#include "store/parts/store_mode_test_util.h"
#include "store/row_mapping.h"
#include "store/row_mapping_columns.h"
#include "store/snapshot.h"

namespace velnor::store::testing {
namespace {

// The helpers check each result with EXPECT and hand back an empty record on failure, so a refused
// creation is reported without an empty result being read. A test goes on after such a failure and
// may then fail again further down. pg() tells a test which storage mode it runs in.
class CredentialsTest : public StoreModeTest {
 protected:
  types::APIToken Token(std::string_view name, std::string_view secret, std::vector<std::string> scopes,
                        Time expires = Time()) {
    // The creator is given with blanks around it so that the creation test can check that the
    // stored created_by is "alice".
    auto t = CreateAPIToken(*store_, name, secret, scopes, expires, " alice ");
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : types::APIToken{};
  }
  types::SetupKey Key(std::string_view secret, int64_t max_uses, Time expires = Time()) {
    // The padded name serves the lifecycle test, which expects "key" back, and the group "team-1"
    // gives the edit cases a list to keep and then to clear.
    auto k = CreateSetupKey(*store_, " key ", secret, expires, max_uses, "alice", {"team-1"});
    EXPECT_TRUE(k) << k.error().message();
    return k ? *k : types::SetupKey{};
  }
  types::APIToken Stored(const std::string& id) {
    auto t = GetAPIToken(*store_, id);
    EXPECT_TRUE(t) << id;
    return t ? *t : types::APIToken{};
  }
};

TEST_P(CredentialsTest, TokenCreationKeepsOnlyTheDigestAndNormalises) {
  struct Case {
    std::vector<std::string> scopes;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"admin"}},
      {{"read", "write", "read"}, {"read", "write"}},
      {{" read", "read"}, {" read", "read"}},  // compared exactly, not trimmed
  };
  for (const auto& c : cases) {
    // The secret ends in the number of scopes given, so the rows use at_secret0, at_secret3 and
    // at_secret2. They have to differ: the secret_hash column is UNIQUE and the three tokens live
    // in one store.
    types::APIToken t = Token("  ci  ", "at_secret" + std::to_string(c.scopes.size()), c.scopes);
    EXPECT_EQ(std::vector<std::string>(t.scopes), c.want);
    EXPECT_EQ(t.name, "ci");
    EXPECT_EQ(t.created_by, "alice");
    EXPECT_TRUE(t.secret.empty());
    EXPECT_EQ(t.secret_hash, APITokenSecretDigest("at_secret" + std::to_string(c.scopes.size())));
    EXPECT_EQ(t.secret_hash.size(), 71u);
    EXPECT_TRUE(t.id.starts_with("apitoken-")) << t.id;
    EXPECT_EQ(t.created_at, clock_.Now());
    EXPECT_EQ(t.updated_at, clock_.Now());
    // The record is read back as well, because the returned token alone does not show what was
    // stored.
    EXPECT_EQ(std::vector<std::string>(Stored(t.id).scopes), c.want);
  }
  // The plain secret is nowhere in what the store keeps.
  auto snap = ExportSnapshot(*store_);
  ASSERT_TRUE(snap);
  auto text = json::Encode(*snap);
  ASSERT_TRUE(text);
  // The three secrets share the beginning "at_secret", so one search through the encoded snapshot
  // covers them all.
  EXPECT_EQ(text->find("at_secret"), std::string::npos);
}

TEST_P(CredentialsTest, GatewayNamesNeedGatewayScopes) {
  auto refused = CreateAPIToken(*store_, "site-gateway:gw-1", "s1", {"admin"}, Time(), "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "gateway-bound tokens may only use mesh:gateway scopes");
  // A refused creation must leave no record behind. This runs before the test's first accepted
  // token, so the list has to be empty.
  EXPECT_TRUE(ListAPITokens(*store_)->empty());
  EXPECT_TRUE(CreateAPIToken(*store_, "router-gateway:gw-1", "s2", {"mesh:gateway:inventory:write"}, Time(), "a"));
  // The prefix alone binds no gateway.
  EXPECT_TRUE(CreateAPIToken(*store_, "site-gateway:", "s3", {"admin"}, Time(), "a"));
  // This scope is one letter short of the gateway prefix. The empty list is refused too, although
  // it holds no offending scope, while a leading blank does not stop a scope from counting as a
  // gateway one.
  EXPECT_FALSE(APITokenScopesAreGatewayOnly({"mesh:gatewa"}));
  EXPECT_FALSE(APITokenScopesAreGatewayOnly({}));
  EXPECT_TRUE(APITokenScopesAreGatewayOnly({" mesh:gateway:x"}));
}

TEST_P(CredentialsTest, ANewNodeTokenRevokesTheOlderOnesOfItsName) {
  types::APIToken first = Token("node:node-7", "nt_1", {"heartbeat", "read"});
  types::APIToken ordinary1 = Token("ci", "at_1", {"read"});
  // The clock moves so that the two creation times differ. Otherwise the checks below could not
  // tell the successor's creation time from the first token's own.
  clock_.Advance(Duration::Seconds(5));
  types::APIToken second = Token("node:node-7", "nt_2", {"heartbeat", "read"});
  types::APIToken ordinary2 = Token("ci", "at_2", {"read"});
  types::APIToken old = Stored(first.id);
  EXPECT_EQ(old.revoked_at, second.created_at);
  EXPECT_EQ(old.updated_at, second.created_at);
  EXPECT_TRUE(Stored(second.id).revoked_at.IsZero());
  // Two tokens named "ci" stay valid side by side: the replacement applies to the node name here,
  // not to every repeated name.
  EXPECT_TRUE(Stored(ordinary1.id).revoked_at.IsZero());
  EXPECT_TRUE(Stored(ordinary2.id).revoked_at.IsZero());
  // Revoked tokens remain listed, so two node tokens and two ordinary ones make four.
  EXPECT_EQ(ListAPITokens(*store_)->size(), 4u);

  // Revocation by name spares the excepted id and signals even without a
  // match.
  ASSERT_TRUE(RevokeAPITokensByNameExcept(*store_, " ci ", Time(), ordinary2.id));
  // The call passed a zero Time, yet the record carries a real revocation instant. A zero stored
  // as given would have left the token looking unrevoked.
  EXPECT_FALSE(Stored(ordinary1.id).revoked_at.IsZero());
  EXPECT_TRUE(Stored(ordinary2.id).revoked_at.IsZero());
  // A blank name is accepted as a call that succeeds, not reported as an error.
  ASSERT_TRUE(RevokeAPITokensByNameExcept(*store_, "  ", Time(), ""));
}

TEST_P(CredentialsTest, TokenEditsChangeOnlyWhatTheyCarry) {
  types::APIToken t = Token("ci", "at_edit", {"read"}, clock_.Now().Add(Duration::Hours(1)));
  // Without this step the new updated_at would equal the creation time, and the check that an edit
  // moves it would prove nothing.
  clock_.Advance(Duration::Seconds(1));
  // In an edit, an empty name, empty scopes and a zero expiry mean "leave as it is". Even an edit
  // that carries nothing still moves updated_at.
  auto same = UpdateAPIToken(*store_, t.id, types::APIToken{});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->name, "ci");
  EXPECT_EQ(same->expires_at, t.expires_at);
  EXPECT_EQ(std::vector<std::string>(same->scopes), std::vector<std::string>{"read"});
  EXPECT_EQ(same->updated_at, clock_.Now());
  EXPECT_EQ(same->secret_hash, t.secret_hash);
  EXPECT_EQ(same->created_at, t.created_at);

  // One edit carries a revocation, a name and scopes together. The name is trimmed and the
  // repeated scope dropped, as at creation.
  types::APIToken revoke;
  revoke.revoked_at = clock_.Now();
  revoke.name = " renamed ";
  revoke.scopes = std::vector<std::string>{"write", "write"};
  auto revoked = UpdateAPIToken(*store_, t.id, revoke);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->name, "renamed");
  EXPECT_EQ(std::vector<std::string>(revoked->scopes), std::vector<std::string>{"write"});
  // Nothing brings it back.
  auto again = UpdateAPIToken(*store_, t.id, types::APIToken{});
  ASSERT_TRUE(again);
  // The empty edit has a zero revoked_at, which is read as "not given" and not as a request to
  // clear the mark.
  EXPECT_EQ(again->revoked_at, revoked->revoked_at);
  EXPECT_FALSE(UpdateAPIToken(*store_, "apitoken-404", types::APIToken{}));

  // A gateway token may not gain other scopes, but can always be revoked.
  auto gw = CreateAPIToken(*store_, "site-gateway:gw-2", "gws", {"mesh:gateway:policy:read"}, Time(), "a");
  ASSERT_TRUE(gw);
  types::APIToken widen;
  widen.scopes = std::vector<std::string>{"read"};
  EXPECT_FALSE(UpdateAPIToken(*store_, gw->id, widen));
  // The refusal must come before anything is stored, so the old scope is still the only one.
  EXPECT_EQ(std::vector<std::string>(Stored(gw->id).scopes), std::vector<std::string>{"mesh:gateway:policy:read"});
  // The same edit with the same forbidden scope passes once it also revokes, so the scope rule
  // cannot stand in the way of a revocation.
  widen.revoked_at = clock_.Now();
  EXPECT_TRUE(UpdateAPIToken(*store_, gw->id, widen));
}

TEST_P(CredentialsTest, ValidationRefusesRevokedExpiredAndShortTokens) {
  Time expiry = clock_.Now().Add(Duration::Hours(1));
  types::APIToken t = Token("ci", "at_valid", {"read"}, expiry);
  types::APIToken star = Token("wild", "at_star", {"*"});
  types::APIToken gw = Token("site-gateway:gw-3", "at_gw", {"mesh:gateway:status:write"});

  // The expiry instant itself still counts as valid. The check passes at exactly one hour and
  // fails one nanosecond later.
  clock_.Set(expiry);
  auto ok = ValidateAPIToken(*store_, "at_valid", {"read"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, t.id);
  // An accepted check marks the use in both last_used_at and updated_at, and a read by id shows it
  // at once.
  EXPECT_EQ(Stored(t.id).last_used_at, expiry);
  EXPECT_EQ(Stored(t.id).updated_at, expiry);
  EXPECT_FALSE(ValidateAPIToken(*store_, "at_valid", {"write"}));
  EXPECT_FALSE(ValidateAPIToken(*store_, "at_valid ", {"read"}));  // untrimmed digest
  clock_.Advance(Duration::Nanoseconds(1));
  EXPECT_FALSE(ValidateAPIToken(*store_, "at_valid", {"read"}));

  EXPECT_TRUE(ValidateAPIToken(*store_, "at_star", {"write"}));
  // The "*" scope satisfies an ordinary check for "write" just above, but the exact check wants
  // the scope by name and does not accept the wildcard.
  EXPECT_FALSE(ValidateAPITokenExactScope(*store_, "at_star", "mesh:gateway:status:write"));
  // The required scope is trimmed before it is compared, unlike the presented secret, where one
  // trailing blank was enough to be refused. Another scope under the same gateway prefix does not
  // do, and a blank scope or secret is refused.
  EXPECT_TRUE(ValidateAPITokenExactScope(*store_, "at_gw", " mesh:gateway:status:write "));
  EXPECT_FALSE(ValidateAPITokenExactScope(*store_, "at_gw", "mesh:gateway:audit:write"));
  EXPECT_FALSE(ValidateAPITokenExactScope(*store_, "at_gw", " "));
  EXPECT_FALSE(ValidateAPITokenExactScope(*store_, " ", "mesh:gateway:status:write"));

  types::APIToken revoke;
  revoke.revoked_at = clock_.Now();
  ASSERT_TRUE(UpdateAPIToken(*store_, star.id, revoke));
  EXPECT_FALSE(ValidateAPIToken(*store_, "at_star", {"write"}));
  // An unknown secret is refused even when no scope is required, so an empty scope list does not
  // mean open access.
  EXPECT_FALSE(ValidateAPIToken(*store_, "at_unknown", {}));
}

TEST_P(CredentialsTest, ChecksAreServedFromMemoryAndTheSaveWritesTheirUsesOnce) {
  types::APIToken t = Token("node:node-1", "nt_kept", {"heartbeat", "read"});
  if (pg()) {
    // The listener connects beside the start.
    for (int i = 0; i < 500 && !store_->RowChangesHeard(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above waits at most 500 times 10 ms, five seconds in all. Going on without the
    // listener would test a store that does not yet hear of changed rows.
    ASSERT_TRUE(store_->RowChangesHeard());
  }
  // What the store holds of the token's use: its row's version with
  // PostgreSQL, its last use in memory.
  auto written = [&]() -> std::string {
    if (pg()) {
      // In PostgreSQL xmin names the transaction that wrote the row version, so it changes with
      // any update, even one that stores equal values. An unchanged string therefore shows that
      // the row was not written.
      auto r = store_->DB()->Exec(Context::Background(),
                                  "SELECT xmin::text || ' ' || COALESCE(last_used_at::text, '') FROM api_tokens "
                                  "WHERE id = $1",
                                  {t.id});
      return r && r->Rows() == 1 ? std::string(r->At(0).Text(0)) : "?";
    }
    // The map is shared with the store's own work, so it is read under the store's lock.
    StoreReadLock lock(store_->mu());
    return store_->MemoryLocked().api_tokens.find(t.id)->second.last_used_at.FormatRFC3339Nano();
  };
  ASSERT_TRUE(ValidateAPIToken(*store_, "nt_kept", {"heartbeat"}));
  // This is taken after the first check, so whatever that check may write is already included and
  // the twenty that follow are measured alone.
  const std::string before = written();
  for (int i = 0; i < 20; ++i) {
    // Each check gets its own instant, so the newest use lies 20 ms after the first and cannot be
    // mistaken for an earlier one.
    clock_.Advance(Duration::Milliseconds(1));
    ASSERT_TRUE(ValidateAPIToken(*store_, "nt_kept", {"heartbeat"}));
  }
  const Time last = clock_.Now();
  EXPECT_EQ(written(), before) << "a check wrote its use";
  EXPECT_EQ(Stored(t.id).last_used_at, last) << "the token list shows the uses not yet written";
  if (pg()) {
    // A kept token is checked while the database answers nobody.
    auto paused = WithTimeout(Context::Background(), Duration::Seconds(5));
    // The check made during the pause runs at the same clock reading as the last one, so "last"
    // remains the newest use.
    ASSERT_TRUE(store_->DB()->Pause(paused.ctx));
    paused.cancel();
    auto t0 = MonotonicNanos();
    EXPECT_TRUE(ValidateAPIToken(*store_, "nt_kept", {"heartbeat"}));
    // The limit is one second in nanoseconds, and a check that waited for the paused database
    // would exceed it.
    EXPECT_LT(MonotonicNanos() - t0, 1'000'000'000);
    // The database must answer again before the save below, which writes the recorded uses to it.
    store_->DB()->Resume();
  }
  ASSERT_TRUE(SaveSnapshot(*store_));
  EXPECT_NE(written(), before);
  if (pg()) {
    // The database compares the instants itself, so the test does not depend on how a timestamp is
    // printed. "t" is PostgreSQL's text for true.
    auto r = store_->DB()->Exec(Context::Background(), "SELECT last_used_at = $2 FROM api_tokens WHERE id = $1",
                                {t.id, last});
    ASSERT_TRUE(r && r->Rows() == 1);
    EXPECT_EQ(r->At(0).Text(0), "t");
  } else {
    EXPECT_EQ(written(), last.FormatRFC3339Nano());
  }
  // The next save has nothing to write.
  const std::string after = written();
  ASSERT_TRUE(SaveSnapshot(*store_));
  // A save that finds no new use must leave the row version, or the last use in memory, exactly as
  // it was.
  EXPECT_EQ(written(), after);
}

TEST_P(CredentialsTest, ThePrimaryTokenComesFirstAndWritesNothing) {
  struct Case {
    std::string configured, presented;
    std::vector<std::string> required;
    bool primary;
  } cases[] = {
      {"plain", "plain", {"write"}, true},
      {"read+write:tok", "tok", {"write"}, true},
      {"read+write:tok", "read+write:tok", {"read"}, true},
      {"read:tok", "tok", {"write"}, false},
      {"plain", "plain2", {}, false},
  };
  for (const auto& c : cases) {
    // No token is stored during this loop, so a row marked false means a plain refusal. For
    // "read+write:tok" both the part after the colon and the whole text are accepted, while
    // "read:tok" matches but lacks the scope "write".
    store_->SetAPIToken(c.configured);
    auto t = ValidateAPIToken(*store_, c.presented, c.required);
    EXPECT_EQ(t.has_value() && t->id == "primary", c.primary) << c.configured << " / " << c.presented;
  }
  // A primary match lacking the scope still tries the stored tokens.
  store_->SetAPIToken("read:shared");
  // The stored token has the same secret as the primary one, which may only read. The check for
  // "write" must pass over the primary match and find this record.
  Token("ci", "shared", {"write"});
  auto t = ValidateAPIToken(*store_, "shared", {"write"});
  ASSERT_TRUE(t);
  EXPECT_NE(t->id, "primary");
}

TEST_P(CredentialsTest, NodeTokensCarryTheRotationTheyWereMintedUnder) {
  {
    // The block ends the write lock before the token is created. The mesh_ca row is changed
    // through SQLite in both storage modes, so this test needs no branch.
    store::StoreWriteLock lock(store_->mu());
    ASSERT_TRUE(store_->sqlite()->Exec(Context::Background(), "UPDATE mesh_ca SET rotation_seq = 4 WHERE id = 1"));
  }
  types::APIToken a = Token("node:n1", "nt_a", {"heartbeat"});
  EXPECT_EQ(a.mint_rotation_seq, 4);
  EXPECT_EQ(GetNodeTokenMintSeq(*store_, " n1 "), 4);
  {
    store::StoreWriteLock lock(store_->mu());
    ASSERT_TRUE(store_->sqlite()->Exec(Context::Background(), "UPDATE mesh_ca SET rotation_seq = 5 WHERE id = 1"));
  }
  clock_.Advance(Duration::Seconds(1));
  // The second token revokes the first, so the answer for n1 moves from 4 to 5.
  Token("node:n1", "nt_b", {"heartbeat"}, clock_.Now().Add(Duration::Hours(24 * 365)));
  EXPECT_EQ(GetNodeTokenMintSeq(*store_, "n1"), 5);
  ASSERT_TRUE(RevokeAPITokensByNameExcept(*store_, "node:n1", Time(), ""));
  // With no unrevoked token left there is no sequence to report, and a blank node name likewise
  // gives none. The result is empty, not zero.
  EXPECT_FALSE(GetNodeTokenMintSeq(*store_, "n1"));
  EXPECT_FALSE(GetNodeTokenMintSeq(*store_, " "));
}

TEST_P(CredentialsTest, LegacyBcryptRowsAreAcceptedOnceAndRewritten) {
  if (!pg()) GTEST_SKIP() << "the memory maps know only digests";
  std::string hash = *core::BcryptHash("legacy-secret", 4);
  types::APIToken t;
  t.id = "apitoken-900";
  t.name = "old";
  t.secret_hash = hash;
  t.scopes = std::vector<std::string>{"read"};
  t.created_at = t.updated_at = clock_.Now();
  // The rows are inserted directly because creation stores only digests. The placeholders must
  // match kAPITokenColumns and APITokenInsertArgs in number and order.
  Exec("INSERT INTO api_tokens (" + std::string(kAPITokenColumns) +
           ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
       APITokenInsertArgs(t));
  // The same record is reused for a second row, so the id and hash must change: both columns
  // refuse duplicates.
  t.id = "apitoken-901";
  t.secret_hash = *core::BcryptHash("revoked-secret", 4);
  t.revoked_at = clock_.Now();
  Exec("INSERT INTO api_tokens (" + std::string(kAPITokenColumns) +
           ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
       APITokenInsertArgs(t));

  EXPECT_FALSE(ValidateAPIToken(*store_, "revoked-secret", {"read"}));
  // "$2" begins a bcrypt hash. A refused check must not rewrite the row, so the revoked token
  // still has its old one.
  EXPECT_TRUE(Stored("apitoken-901").secret_hash.starts_with("$2"));
  auto ok = ValidateAPIToken(*store_, "legacy-secret", {"read"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(Stored("apitoken-900").secret_hash, APITokenSecretDigest("legacy-secret"));
  // The row now holds a digest, so this second check passes without the bcrypt hash that the first
  // one replaced.
  EXPECT_TRUE(ValidateAPIToken(*store_, "legacy-secret", {"read"}));
}

TEST_P(CredentialsTest, SetupKeyLifecycle) {
  // A negative limit is stored as 0, which stands for no limit.
  types::SetupKey unlimited = Key("sk_unlimited", -5);
  EXPECT_EQ(unlimited.max_uses, 0);
  EXPECT_EQ(unlimited.name, "key");
  // Setup keys are kept as bcrypt hashes, not as the digests used for tokens, so a presented key
  // is tested with BcryptCheck and not by comparing strings.
  EXPECT_TRUE(unlimited.secret_hash.starts_with("$2a$10$")) << unlimited.secret_hash;
  EXPECT_TRUE(core::BcryptCheck(unlimited.secret_hash, "sk_unlimited"));
  EXPECT_TRUE(unlimited.id.starts_with("setupkey-"));

  types::SetupKey once = Key("sk_once", 1);
  EXPECT_NE(once.id, unlimited.id);  // made in the same instant
  auto found = LookupValidSetupKey(*store_, "sk_once");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, once.id);
  EXPECT_EQ(found->used_count, 0);  // the lookup counts nothing
  auto used = MarkSetupKeyUsed(*store_, once.id);
  ASSERT_TRUE(used);
  EXPECT_EQ(used->used_count, 1);
  // The use that reaches the limit also revokes the key: with max_uses 1, the first use sets
  // used_count to 1 and revoked_at to now.
  EXPECT_EQ(used->revoked_at, clock_.Now());
  EXPECT_EQ(used->last_used_at, clock_.Now());
  EXPECT_FALSE(LookupValidSetupKey(*store_, "sk_once"));
  EXPECT_FALSE(MarkSetupKeyUsed(*store_, once.id));

  // Raising the limit of a key that revoked itself does not bring it back.
  types::SetupKey raise;
  raise.max_uses = 10;
  // The edit itself succeeds. What stays is revoked_at, and that alone still refuses the key
  // although 1 of 10 uses is spent.
  ASSERT_TRUE(UpdateSetupKey(*store_, once.id, raise));
  EXPECT_FALSE(MarkSetupKeyUsed(*store_, once.id));

  // Edits: -1 keeps the limit, 0 lifts it, the group list only when given.
  types::SetupKey keep;
  keep.max_uses = -1;
  keep.name = "  ";
  auto kept = UpdateSetupKey(*store_, unlimited.id, keep);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "key");
  EXPECT_EQ(std::vector<std::string>(kept->auto_group_ids), std::vector<std::string>{"team-1"});
  types::SetupKey clear;
  clear.max_uses = 3;
  // The flag separates "clear the groups" from "groups not given"; an empty list alone looks the
  // same in both cases.
  clear.auto_group_ids_set = true;
  clear.auto_group_ids = json::List<std::string>::Empty();
  auto cleared = UpdateSetupKey(*store_, unlimited.id, clear);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->max_uses, 3);
  EXPECT_TRUE(cleared->auto_group_ids.empty());
  EXPECT_EQ(cleared->secret_hash, unlimited.secret_hash);
  EXPECT_FALSE(UpdateSetupKey(*store_, "setupkey-404", keep));

  // A key that revoked itself stays in the list until it is deleted.
  EXPECT_EQ(ListSetupKeys(*store_)->size(), 2u);
  EXPECT_TRUE(DeleteSetupKey(*store_, once.id));
  EXPECT_FALSE(DeleteSetupKey(*store_, once.id));
  EXPECT_FALSE(GetSetupKey(*store_, once.id));
}

TEST_P(CredentialsTest, SetupKeysExpireAfterTheirInstant) {
  Time expiry = clock_.Now().Add(Duration::Minutes(5));
  types::SetupKey k = Key("sk_expiring", 0, expiry);
  // As with tokens, the expiry instant is still inside the valid time and the next nanosecond is
  // not.
  clock_.Set(expiry);
  EXPECT_TRUE(LookupValidSetupKey(*store_, "sk_expiring"));
  clock_.Advance(Duration::Nanoseconds(1));
  EXPECT_FALSE(LookupValidSetupKey(*store_, "sk_expiring"));
  EXPECT_FALSE(MarkSetupKeyUsed(*store_, k.id));
  EXPECT_FALSE(SetupKeyUsableAt(types::SetupKey{}, expiry));
}

TEST_P(CredentialsTest, RacingUsesOfTheLastAllowedOneAdmitExactlyOne) {
  types::SetupKey k = Key("sk_race", 1);
  constexpr int kThreads = 8;
  std::atomic<int> admitted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    // The threads spin until go is set, so that their calls start close together and not one after
    // another as the threads are created.
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (MarkSetupKeyUsed(*store_, k.id)) admitted++;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
  auto after = GetSetupKey(*store_, k.id);
  ASSERT_TRUE(after);
  // One thread is admitted and seven are refused. A count of 1 shows that the refused calls left
  // the record alone.
  EXPECT_EQ(after->used_count, 1);
  EXPECT_FALSE(after->revoked_at.IsZero());
}

TEST_P(CredentialsTest, MemoryCredentialsSurviveARestart) {
  if (pg()) GTEST_SKIP() << "the rows are the storage with PostgreSQL";
  types::APIToken t = Token("ci", "at_persist", {"read"});
  types::SetupKey k = Key("sk_persist", 2);
  // The order matters: the save writes the records, and the old store is closed and destroyed
  // before Open builds the new one.
  ASSERT_TRUE(SaveSnapshot(*store_));
  ASSERT_TRUE(store_->Close());
  store_.reset();
  Open();
  EXPECT_TRUE(ValidateAPIToken(*store_, "at_persist", {"read"}));
  auto found = LookupValidSetupKey(*store_, "sk_persist");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, k.id);
}

INSTANTIATE_TEST_SUITE_P(Modes, CredentialsTest, ::testing::Values(Mode::kMemory, Mode::kPostgres), ModeName);

}  // namespace
}  // namespace velnor::store::testing
