/*
 * Runs the memory store and the database store through creation, lookup, expiry, exclusive login
 * and deletion. Time comes from a FakeClock, so hours pass by advancing it and expiry instants can
 * be hit exactly. The database store talks to FakeRows, a table in memory whose counters show
 * which statements ran and whose flags make statements fail or hang. The two stores differ on
 * purpose in places: a memory session has a fixed end, while a database session slides with use.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "auth/db_session_store.h"
#include "auth/memory_session_store.h"

namespace velnor::auth {
namespace {

std::string Bearer(const std::string& t) { return "Bearer " + t; }

TEST(SessionTokensTest, Helpers) {
  EXPECT_EQ(BearerToken("Bearer   abc  "), "abc");
  EXPECT_EQ(BearerToken("bearer abc"), "");
  EXPECT_EQ(BearerToken("Bearer"), "");
  EXPECT_EQ(BearerToken(""), "");
  EXPECT_EQ(VersionFromTime(Time()), 1);
  EXPECT_EQ(VersionFromTime(Time::FromUnix(0)), 1);
  EXPECT_EQ(VersionFromTime(Time::FromUnix(-5)), 1);
  EXPECT_EQ(VersionFromTime(Time::FromUnix(1)), 1000);
  // The well-known SHA-256 test vector for "abc". Database rows are keyed by this hash, so a
  // change in its form would make existing sessions unfindable.
  EXPECT_EQ(TokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto t = RandomToken(32);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 64u);
  EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The two helpers differ only in repeats: the list keeps the second "a", the set drops it.
  EXPECT_EQ(NormalizeList({" a", "", " ", "b ", "a"}), (Scopes{"a", "b", "a"}));
  EXPECT_EQ(ScopeSet({" a", "", "b ", "a"}), (Scopes{"a", "b"}));
}

TEST(MemorySessionStoreTest, LifecycleVersionsAndDeletion) {
  FakeClock clock;
  MemorySessionStore store(&clock);
  // An empty user id must leave no trace, neither a token nor an entry in the store.
  EXPECT_TRUE(store.Create("", {"admin"}, kSessionTTL).token.empty());
  EXPECT_EQ(store.size(), 0u);

  CreatedSession a = store.Create("user-1", {" admin ", "", "admin", "read"}, kSessionTTL);
  CreatedSession b = store.Create("user-2", {"read"}, kSessionTTL);  // same millisecond
  ASSERT_EQ(a.token.size(), 64u);
  auto sa = store.Lookup(Bearer(a.token));
  auto sb = store.Lookup(Bearer(b.token));
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->scopes, (Scopes{"admin", "read"}));
  EXPECT_EQ(sa->csrf_token.size(), 64u);
  // The clock has not moved between the two creations, yet the versions differ by one: the store
  // raises a version that would otherwise repeat, even across users.
  EXPECT_EQ(sb->version, sa->version + 1);
  EXPECT_FALSE(store.Lookup("bearer " + a.token));
  EXPECT_EQ(store.CSRFTokenFor(Bearer(a.token)), sa->csrf_token);

  // Used every minute, a memory session still ends 30 minutes after it was
  // made.
  for (int i = 0; i < 30; i++) {
    // The last pass looks up at exactly 30 minutes and still succeeds, so a session is live at its
    // expiry instant; the extra second below ends it.
    clock.Advance(Duration::Minutes(1));
    EXPECT_TRUE(store.Lookup(Bearer(a.token))) << i;
  }
  clock.Advance(Duration::Seconds(1));
  EXPECT_FALSE(store.Lookup(Bearer(a.token)));
  EXPECT_EQ(store.CSRFTokenFor(Bearer(a.token)), "");

  auto before = store.SessionVersions();
  CreatedSession c = store.Create("user-2", {"read"}, kSessionTTL);
  // The plain token lacks the "Bearer " prefix, so nothing is deleted and the Delete on the next
  // line still finds the session live.
  EXPECT_FALSE(store.DeleteFromHeader(c.token));  // no "Bearer "
  EXPECT_TRUE(store.Delete(c.token));
  EXPECT_FALSE(store.Delete(c.token));
  auto after = store.SessionVersions();
  EXPECT_GT(after["user-2"], before["user-2"]);
  EXPECT_EQ(after["user-1"], before["user-1"]);  // expiry does not move versions
}

TEST(MemorySessionStoreTest, ExclusiveCreation) {
  FakeClock clock;
  MemorySessionStore store(&clock);
  SessionMetadata from5{"10.0.0.5", "ua", "password"};
  CreatedSession first = store.CreateExclusive("u", {"admin"}, kSessionTTL, from5);
  ASSERT_FALSE(first.token.empty());
  EXPECT_EQ(store.Lookup(Bearer(first.token))->first_seen_ip, "10.0.0.5");

  CreatedSession other = store.CreateExclusive("u", {"admin"}, kSessionTTL, {"10.0.0.6", "", ""});
  EXPECT_TRUE(other.blocked);
  EXPECT_TRUE(other.token.empty());
  // With no client address the login cannot be matched to the earlier session, so it is blocked
  // instead of replacing it.
  EXPECT_TRUE(store.CreateExclusive("u", {"admin"}, kSessionTTL, {"", "", ""}).blocked);
  EXPECT_FALSE(store.CreateExclusive("someone-else", {"admin"}, kSessionTTL, {"10.0.0.6", "", ""}).blocked);

  // The blanks around the address are trimmed before the comparison, so this counts as the same
  // client and replaces the first session.
  CreatedSession again = store.CreateExclusive("u", {"admin"}, kSessionTTL, {" 10.0.0.5 ", "", ""});
  ASSERT_FALSE(again.token.empty());
  EXPECT_FALSE(store.Lookup(Bearer(first.token)));  // replaced
  EXPECT_TRUE(store.Lookup(Bearer(again.token)));

  // A bootstrap session counts as live too; once expired it is swept.
  CreatedSession boot = store.Create("v", {"admin"}, Duration::Minutes(1));
  ASSERT_FALSE(boot.token.empty());
  EXPECT_TRUE(store.CreateExclusive("v", {"admin"}, kSessionTTL, from5).blocked);
  // Two minutes is past the one-minute life of boot, so it no longer blocks the login.
  clock.Advance(Duration::Minutes(2));
  EXPECT_FALSE(store.CreateExclusive("v", {"admin"}, kSessionTTL, from5).blocked);
}

// The table in memory, as the database would keep it.
class FakeRows : public SessionRows {
 public:
  explicit FakeRows(const Clock* clock) : clock_(clock) {}
  // The failure flag is checked before the row is stored, so a failed insert leaves the table
  // unchanged.
  Status Insert(const Context&, const SessionRow& row) override {
    std::lock_guard l(mu);
    if (fail_insert) return Fail("insert failed");
    rows[row.token_hash] = row;
    return Ok();
  }
  // Returns the row even when it is revoked or expired; judging whether it is live is left to the
  // store under test. The count rises before the failure check, so failed reads count too.
  Result<std::optional<SessionRow>> Find(const Context&, std::string_view h) override {
    std::lock_guard l(mu);
    finds++;
    if (fail_find) return Fail("connection refused");
    auto it = rows.find(std::string(h));
    if (it == rows.end()) return std::optional<SessionRow>();
    return std::optional<SessionRow>(it->second);
  }
  Status Touch(const Context&, std::string_view h, Time seen, Time expires) override {
    std::unique_lock l(mu);
    // Held, as a row lock holds a slide, until release (or two seconds).
    if (hold_touches) released.wait_for(l, std::chrono::seconds(2), [&] { return !hold_touches; });
    // The row must exist: at() throws for an unknown hash.
    auto& r = rows.at(std::string(h));
    touches++;
    r.last_seen_at = seen;
    r.expires_at = expires;
    return Ok();
  }
  Result<int64_t> Revoke(const Context&, std::string_view h, Time now) override {
    std::lock_guard l(mu);
    auto it = rows.find(std::string(h));
    // Zero rows changed for an unknown or already revoked hash is what lets the store's second
    // Delete of a token answer false.
    if (it == rows.end() || it->second.revoked_at) return 0;
    it->second.revoked_at = now;
    return 1;
  }
  Status RevokeUser(const Context&, std::string_view user, std::string_view except, Time now) override {
    std::lock_guard l(mu);
    for (auto& [h, r] : rows) {
      // The map key h is a token hash, so except must be a hash as well, not the plain token.
      if (r.user_id == user && !r.revoked_at && h != except) r.revoked_at = now;
    }
    return Ok();
  }
  Status RevokeFromAddress(const Context&, std::string_view user, std::string_view ip, Time now) override {
    std::lock_guard l(mu);
    for (auto& [h, r] : rows) {
      if (r.user_id == user && !r.revoked_at && r.expires_at.After(now) && r.client_ip == ip) r.revoked_at = now;
    }
    return Ok();
  }
  Result<bool> HasActiveInteractive(const Context&, std::string_view user, Time now) override {
    std::lock_guard l(mu);
    for (auto& [h, r] : rows) {
      // A session counts as interactive when it came from a password login, or when it has no
      // method but was used at least once. An unused bootstrap session therefore does not count.
      bool interactive = r.login_method == "password" || (r.login_method.empty() && r.last_seen_at);
      if (r.user_id == user && !r.revoked_at && r.expires_at.After(now) && interactive) return true;
    }
    return false;
  }
  std::string CSRFToken(const Context&, std::string_view h) override {
    std::lock_guard l(mu);
    auto it = rows.find(std::string(h));
    // This call receives no time, unlike the others that judge expiry, which is why the fake keeps
    // a clock.
    if (it == rows.end() || it->second.revoked_at || !it->second.expires_at.After(clock_->Now())) return "";
    return it->second.csrf_token;
  }
  Result<std::vector<VersionRow>> Versions(const Context&) override {
    std::lock_guard l(mu);
    std::vector<VersionRow> out;
    // Revoked rows are included, since the time of a revocation also raises the user's version.
    for (auto& [h, r] : rows) out.push_back({r.user_id, r.created_at, r.revoked_at});
    return out;
  }

  // Guards the rows, flags and counters. Tests read them without it only where no second thread is
  // running.
  std::mutex mu;
  std::map<std::string, SessionRow> rows;
  bool fail_insert = false;
  bool fail_find = false;
  int finds = 0;
  int touches = 0;
  bool hold_touches = false;
  std::condition_variable released;
  const Clock* clock_;
};

TEST(DBSessionStoreTest, SlidingExpiryCappedAtEightHours) {
  FakeClock clock;
  auto rows = std::make_shared<FakeRows>(&clock);
  DBSessionStore store(rows, &clock);
  CreatedSession s = store.Create("u", {"admin"}, Duration::Hours(24));
  ASSERT_FALSE(s.token.empty());
  EXPECT_EQ(rows->rows.begin()->first, TokenHash(s.token));  // only the hash is kept
  EXPECT_EQ(rows->rows.begin()->second.login_method, "");
  auto first = store.Lookup(Bearer(s.token));
  ASSERT_TRUE(first);
  // The first use replaces the 24-hour end given at creation with the sliding window of 30
  // minutes.
  EXPECT_EQ(first->expires_at, clock.Now().Add(kSessionTTL));

  Time created = clock.Now();
  // Each step of 10 minutes stays inside the 30-minute window, so the session keeps sliding up to
  // 7 h 50 min. From 7 h 30 min on, now plus 30 minutes reaches the 8-hour limit.
  for (int i = 1; i <= 47; i++) {
    clock.Advance(Duration::Minutes(10));
    ASSERT_TRUE(store.Lookup(Bearer(s.token))) << i;
  }
  clock.Advance(Duration::Minutes(10));  // 8h after creation
  auto last = store.Lookup(Bearer(s.token));
  // At exactly 8 hours the session is still live, but its end no longer moves: it stays at
  // creation plus 8 hours instead of 8 h 30 min.
  ASSERT_TRUE(last);
  EXPECT_EQ(last->expires_at, created.Add(kMaxSessionLifetime));
  clock.Advance(Duration::Seconds(1));
  EXPECT_FALSE(store.Lookup(Bearer(s.token)));
  EXPECT_TRUE(rows->rows.begin()->second.revoked_at);  // found expired: revoked
  // The lookup that found the session expired revoked it at the current time, and that moment
  // becomes the user's version.
  EXPECT_EQ(store.SessionVersions()["u"], VersionFromTime(clock.Now()));
}

TEST(DBSessionStoreTest, BusySessionsWriteTheirRowAboutOnceASecond) {
  FakeClock clock;
  auto rows = std::make_shared<FakeRows>(&clock);
  DBSessionStore store(rows, &clock);
  CreatedSession s = store.CreateExclusive("u", {"admin"}, kSessionTTL, {"10.0.0.5", "", ""});
  ASSERT_FALSE(s.token.empty());
  for (int i = 0; i < 10; i++) ASSERT_TRUE(store.Lookup(Bearer(s.token)));
  EXPECT_EQ(rows->touches, 0);  // made used and expiring now + 30 minutes
  // One millisecond short of a second since the last write, so the row is left alone; the next
  // millisecond makes the slide due.
  clock.Advance(Duration::Milliseconds(999));
  auto answer = store.Lookup(Bearer(s.token));
  ASSERT_TRUE(answer);
  EXPECT_EQ(rows->touches, 0);
  // What is answered is what the row holds, never a later end.
  EXPECT_EQ(answer->expires_at, s.expires_at);
  EXPECT_EQ(rows->rows.begin()->second.expires_at, s.expires_at);
  clock.Advance(Duration::Milliseconds(1));
  answer = store.Lookup(Bearer(s.token));
  ASSERT_TRUE(answer);
  EXPECT_EQ(rows->touches, 1);
  EXPECT_EQ(answer->expires_at, clock.Now().Add(kSessionTTL));
  EXPECT_EQ(rows->rows.begin()->second.expires_at, answer->expires_at);

  // A bearer that no session token can be (a stored API token) reads nothing.
  int finds = rows->finds;
  EXPECT_FALSE(store.Lookup("Bearer some-api-token"));
  // The right length of 64, but upper case, whereas RandomToken gives lower-case hex. The store
  // can turn it away without a statement.
  EXPECT_FALSE(store.Lookup(Bearer(std::string(64, 'A'))));
  EXPECT_EQ(store.CSRFTokenFor("Bearer some-api-token"), "");
  EXPECT_EQ(rows->finds, finds);
}

// A busy session's parallel requests write its slide once: the others do
// not queue behind the row, and answer the expiry the row holds.
TEST(DBSessionStoreTest, ParallelRequestsOfASessionSlideItOnce) {
  FakeClock clock;
  auto rows = std::make_shared<FakeRows>(&clock);
  DBSessionStore store(rows, &clock);
  CreatedSession s = store.CreateExclusive("u", {"admin"}, kSessionTTL, {"10.0.0.5", "", ""});
  ASSERT_FALSE(s.token.empty());
  // More than a second since creation, so the next lookup has a slide to write.
  clock.Advance(Duration::Seconds(2));
  // Set before the second thread starts, so its Touch is sure to see it.
  rows->hold_touches = true;
  auto first = std::async(std::launch::async, [&] { return store.Lookup(Bearer(s.token)); });
  for (int i = 0; i < 200; i++) {
    {
      // Waits up to a second (200 times 5 ms) for the first lookup to read the row. Otherwise a
      // lookup of the loop below could become the one that slides.
      std::lock_guard l(rows->mu);
      if (rows->finds > 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into its held slide
  for (int i = 0; i < 8; i++) {
    auto other = store.Lookup(Bearer(s.token));
    ASSERT_TRUE(other);
    // The held Touch has not changed the row yet, so the others must answer the old end, not the
    // one being written.
    EXPECT_EQ(other->expires_at, s.expires_at);
  }
  {
    // Changed under mu because the waiting Touch reads the flag under it; the notification then
    // wakes that thread.
    std::lock_guard l(rows->mu);
    rows->hold_touches = false;
  }
  rows->released.notify_all();
  auto answer = first.get();
  ASSERT_TRUE(answer);
  // The clock has stood still since the slide began, so the new end is exactly now plus 30
  // minutes. The single touch shows that none of the eight others wrote.
  EXPECT_EQ(answer->expires_at, clock.Now().Add(kSessionTTL));
  EXPECT_EQ(rows->touches, 1);
}

// Peek finds what a lookup finds and changes nothing: no slide, and an
// expired session is neither removed nor revoked (a revocation moves the
// user's session version).
TEST(SessionStorePeekTest, LeavesSessionsAsTheyAre) {
  FakeClock clock;
  MemorySessionStore memory(&clock);
  CreatedSession m = memory.Create("u", {"read"}, kSessionTTL);
  auto rows = std::make_shared<FakeRows>(&clock);
  DBSessionStore db(rows, &clock);
  CreatedSession d = db.CreateExclusive("u", {"read"}, kSessionTTL, {"10.0.0.5", "", ""});
  // Five minutes is long enough for a lookup to slide the database session, so an unchanged end
  // shows that Peek did not.
  clock.Advance(Duration::Minutes(5));
  auto pm = memory.Peek(Bearer(m.token));
  auto pd = db.Peek(Bearer(d.token));
  ASSERT_TRUE(pm && *pm && pd && *pd);
  EXPECT_EQ((*pm)->user_id, "u");
  EXPECT_EQ((*pd)->expires_at, d.expires_at);
  EXPECT_EQ((*pd)->csrf_token, db.CSRFTokenFor(Bearer(d.token)));
  EXPECT_EQ(rows->touches, 0);
  EXPECT_EQ(rows->rows.begin()->second.expires_at, d.expires_at);
  int finds = rows->finds;
  EXPECT_FALSE(*db.Peek("Bearer at_some-api-token"));  // cannot be a session: no statement
  EXPECT_EQ(rows->finds, finds);

  // Now 35 minutes after creation, both sessions are 5 minutes past their end.
  clock.Advance(kSessionTTL);
  auto versions = db.SessionVersions();
  auto em = memory.Peek(Bearer(m.token));
  auto ed = db.Peek(Bearer(d.token));
  ASSERT_TRUE(em && ed);
  EXPECT_FALSE(*em);
  EXPECT_FALSE(*ed);
  // The expired entry is still held: Peek answers that there is no session but leaves the removal
  // to Lookup.
  EXPECT_EQ(memory.size(), 1u);
  EXPECT_FALSE(rows->rows.begin()->second.revoked_at);
  EXPECT_EQ(db.SessionVersions(), versions);
  // A lookup still retires it.
  EXPECT_FALSE(memory.Lookup(Bearer(m.token)));
  EXPECT_EQ(memory.size(), 0u);
  EXPECT_FALSE(db.Lookup(Bearer(d.token)));
  EXPECT_TRUE(rows->rows.begin()->second.revoked_at);
  // The row still exists but is revoked, and that reads as a plain miss.
  EXPECT_FALSE(*db.Peek(Bearer(d.token)));

  rows->fail_find = true;
  // Here the Result itself is false, an error; the checks above dereference it first and test for
  // an empty optional.
  EXPECT_FALSE(db.Peek(Bearer(d.token)));  // an unreadable store is not "no session"
}

TEST(DBSessionStoreTest, LookupCarriesTheCSRFToken) {
  FakeClock clock;
  auto rows = std::make_shared<FakeRows>(&clock);
  DBSessionStore store(rows, &clock);
  CreatedSession s = store.CreateExclusive("u", {"admin"}, kSessionTTL, {"10.0.0.5", "ua", ""});
  auto found = store.Lookup(Bearer(s.token));
  ASSERT_TRUE(found);
  // The console sends back what the session answer shows: it must be the
  // token that the CSRF check compares with.
  EXPECT_EQ(found->csrf_token.size(), 64u);
  EXPECT_EQ(found->csrf_token, store.CSRFTokenFor(Bearer(s.token)));
  EXPECT_EQ(found->first_seen_ip, "10.0.0.5");
  // The metadata named no method, yet the row says "password": exclusive creation records it
  // itself, and the check for other interactive sessions depends on it.
  EXPECT_EQ(rows->rows.begin()->second.login_method, "password");
}

TEST(DBSessionStoreTest, ExclusiveCreationRevocationAndFailures) {
  FakeClock clock;
  auto rows = std::make_shared<FakeRows>(&clock);
  DBSessionStore store(rows, &clock);
  CreatedSession a = store.CreateExclusive("u", {"admin"}, kSessionTTL, {"10.0.0.5", "", ""});
  ASSERT_FALSE(a.token.empty());
  EXPECT_TRUE(store.CreateExclusive("u", {"admin"}, kSessionTTL, {"10.0.0.6", "", ""}).blocked);
  // Same address as the first login, so that session is revoked and does not block this one.
  CreatedSession b = store.CreateExclusive("u", {"admin"}, kSessionTTL, {"10.0.0.5", "", ""});
  ASSERT_FALSE(b.token.empty());
  EXPECT_FALSE(store.Lookup(Bearer(a.token)));  // revoked by the new login
  EXPECT_TRUE(store.Delete(b.token));
  EXPECT_FALSE(store.Delete(b.token));
  EXPECT_FALSE(store.Delete(""));

  // A bootstrap session blocks a password login only once it was used.
  CreatedSession boot = store.Create("v", {"admin"}, Duration::Hours(24));
  EXPECT_FALSE(store.CreateExclusive("v", {"admin"}, kSessionTTL, {"10.0.0.6", "", ""}).blocked);
  CreatedSession boot2 = store.Create("w", {"admin"}, Duration::Hours(24));
  // This lookup is the use that sets last_seen_at, which turns the bootstrap session into an
  // interactive one.
  ASSERT_TRUE(store.Lookup(Bearer(boot2.token)));
  EXPECT_TRUE(store.CreateExclusive("w", {"admin"}, kSessionTTL, {"10.0.0.6", "", ""}).blocked);

  rows->fail_insert = true;
  CreatedSession failed = store.CreateExclusive("x", {"admin"}, kSessionTTL, {});
  EXPECT_TRUE(failed.token.empty());
  // An empty token with blocked false marks a store failure, so a caller can tell it from a login
  // refused because of another session.
  EXPECT_FALSE(failed.blocked);
}

}  // namespace
}  // namespace velnor::auth
