// One suite for both storage modes: every test runs on the side store's
// fallback tables and, under scripts/pg-test-server, on PostgreSQL.
#include "store/parts/users_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/hybrid_store.h"
#include "store/hybrid_store_test_util.h"
#include "store/pg_test_util.h"
#include "store/snapshot.h"

namespace velnor::store {
namespace {

using Strings = std::vector<std::string>;

// Copies only the elements, so a comparison through Of checks content and order but cannot tell a
// never-set list from a set empty one.
Strings Of(const json::List<std::string>& l) { return Strings(l.begin(), l.end()); }

// The parameter picks the storage: false runs on the side store's fallback tables, true on a
// PostgreSQL test database. The fixture makes a new store for each test, so tests may count rows
// and reuse names such as "ops".
class UserStoreTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      VELNOR_REQUIRE_PG();
      pg_ = std::make_unique<testing::TestDatabase>();
      ASSERT_TRUE(pg_->ok());
    }
    auto cfg = testing::TestConfig(dir_, &sink_, &clock_);
    // pg_ is null in the fallback mode, and pg_url then stays as TestConfig left it.
    if (pg_) cfg.pg_url = pg_->url();
    auto s = NewHybridStore(cfg);
    // A fatal failure leaves SetUp before store_ is assigned. GoogleTest then skips the test body
    // but still calls TearDown, which must cope with a null store_.
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    users_ = std::make_unique<UserStore>(*store_);
  }
  void TearDown() override {
    // The view holds a reference to *store_, so it goes before the store is closed.
    users_.reset();
    if (store_) store_->Close().IgnoreError("test cleanup");
  }

  // The e-mail is passed on exactly as given, neither trimmed nor lower-cased, so that tests can
  // see CreateUser normalise it.
  types::User NewUser(std::string email, Strings roles = {}, Strings teams = {}) {
    types::User u;
    u.email = std::move(email);
    u.name = "Name";
    u.password = "$2a$10$hash";
    u.role_ids = roles;
    u.team_ids = teams;
    return u;
  }
  // Returns a value, so it cannot use the ASSERT macros, which need a void function. A failed
  // create is recorded and the test goes on with an empty id.
  std::string MustCreateUser(std::string email, Strings roles = {}) {
    auto u = users_->CreateUser(NewUser(std::move(email), std::move(roles)));
    EXPECT_TRUE(u) << (u ? "" : u.error().message());
    return u ? u->id : "";
  }
  std::string MustCreateRole(std::string name, Strings perms = {"read"}) {
    types::Role r;
    r.name = std::move(name);
    r.permissions = perms;
    auto got = users_->CreateRole(r);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    return got ? got->id : "";
  }
  // A peer the team may name (PostgreSQL's keys want a node row).
  void AddNode(const std::string& id, int n) {
    if (!store_->HasPostgreSQL()) return;
    auto r = store_->DB()->Exec(Context::Background(),
                                "INSERT INTO nodes (id, name, mesh_ip, dns_name) VALUES ($1, $1, $2, $3)",
                                {id, "100.64.0." + std::to_string(n), id + ".mesh"});
    ASSERT_TRUE(r) << r.error().message();
  }
  // Rows of a link table naming id, read straight from the database.
  int64_t LinkRows(const std::string& sql, const std::string& id) {
    // Counts the rows the query returns, so sql selects the link rows themselves and takes id as
    // its only argument, $1. A failed query gives -1, which cannot pass for the 0 that the
    // deletion tests expect.
    Context ctx;
    if (auto pg = store_->DB()) {
      auto r = pg->Exec(ctx, sql, {id});
      EXPECT_TRUE(r);
      return r ? r->Rows() : -1;
    }
    // Direct access to the side store needs the store lock. It is held until the function returns,
    // so no UserStore operation may be called from here.
    auto lock = store_->LockSQLiteFallback(false);
    auto r = store_->sqlite()->Query(ctx, sql, {id});
    EXPECT_TRUE(r);
    return r ? static_cast<int64_t>(r->size()) : -1;
  }
  // Changes rows behind the UserStore's back, with the same $n placeholders in both modes. A fatal
  // assertion in here ends only this helper: the failure is recorded, but the calling test
  // continues.
  void Exec(const std::string& sql, const SqlArgs& args) {
    Context ctx;
    if (auto pg = store_->DB()) {
      ASSERT_TRUE(pg->Exec(ctx, sql, args));
      return;
    }
    auto lock = store_->LockSQLiteFallback(true);
    ASSERT_TRUE(store_->sqlite()->Exec(ctx, sql, args));
  }
  // Earlier creates in a test move this counter as well, so tests compare a value taken just
  // before the operation with one taken after it.
  uint64_t Changes() { return store_->snapshot_book().changes.load(); }
  // The stored e-mail as the database holds it, bypassing the operations.
  std::string RawEmail(const std::string& id) {
    Context ctx;
    std::string out;
    if (auto pg = store_->DB()) {
      auto r = pg->Exec(ctx, "SELECT email FROM users WHERE id = $1", {id});
      if (r && r->Rows() == 1) out = std::string(r->Text(0, 0));
      return out;
    }
    auto lock = store_->LockSQLiteFallback(false);
    auto r = store_->sqlite()->Query(ctx, "SELECT email FROM users WHERE id = $1", {id});
    // A failed read, a missing row and a NULL all end as an empty string, so compare the result
    // with a non-empty e-mail.
    if (r && r->size() == 1) out = (*r)[0].Text(0).value_or("");
    return out;
  }

  // Declaration order matters here. The store's configuration points at clock_ and sink_, and the
  // store may use the database behind pg_. Members are destroyed in reverse order, so users_ and
  // store_ go before everything they depend on.
  FakeClock clock_{Time::Date(2026, 2, 1, 9)};
  testing::TempDir dir_;
  core::MemorySink sink_;
  std::unique_ptr<testing::TestDatabase> pg_;
  std::shared_ptr<HybridStore> store_;
  std::unique_ptr<UserStore> users_;
};

TEST_P(UserStoreTest, CreateAndReadUsers) {
  std::string r1 = MustCreateRole("r1"), r2 = MustCreateRole("r2");
  // The role list {r2, "", r2, r1} loses its empty entry and its repeat. The created user reports
  // {r2, r1} in the given order, while a later read takes the links ordered by id.
  auto created = users_->CreateUser(NewUser("  Mixed.Case@Example.COM ", {r2, "", r2, r1}));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->email, "mixed.case@example.com");
  EXPECT_TRUE(created->id.starts_with("user-"));
  EXPECT_EQ(Of(created->role_ids), (Strings{r2, r1}));
  EXPECT_EQ(created->created_at, clock_.Now());

  auto by_mail = users_->GetUserByEmail(" MIXED.case@example.com");
  ASSERT_TRUE(by_mail);
  EXPECT_EQ(by_mail->id, created->id);
  Strings sorted = {r1, r2};
  // Sorted as text rather than assumed to be in creation order, because role-10 comes before
  // role-9.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(Of(by_mail->role_ids), sorted);
  EXPECT_TRUE(by_mail->permissions.empty());
  // Times that were never written must read back as zero, which callers take to mean "not set".
  EXPECT_TRUE(by_mail->last_login.IsZero());
  EXPECT_TRUE(by_mail->supervisor_pin_at.IsZero());
  EXPECT_EQ(by_mail->password, "$2a$10$hash");

  // The same message in both databases.
  auto dup = users_->CreateUser(NewUser("mixed.case@example.com"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "user with this email already exists");
  EXPECT_FALSE(users_->GetUser("user-missing"));
  EXPECT_FALSE(users_->GetUserByEmail("nobody@example.com"));
}

TEST_P(UserStoreTest, ListUsersOrdersByIDAsText) {
  EXPECT_TRUE(users_->ListUsers().empty());
  std::string role = MustCreateRole("viewer");
  // Eleven users make ids of different lengths likely. As text user-10 sorts before user-9, so a
  // list in creation or numeric order would then fail the check below.
  for (int i = 0; i < 11; i++) MustCreateUser("u" + std::to_string(i) + "@example.com", {role});
  auto list = users_->ListUsers();
  ASSERT_EQ(list.size(), 11u);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; }));
  for (const auto& u : list) EXPECT_EQ(Of(u.role_ids), Strings{role});
}

TEST_P(UserStoreTest, UpdateUserMergesWhatIsGiven) {
  std::string role = MustCreateRole("r");
  std::string id = MustCreateUser("a@example.com", {role});
  std::string other = MustCreateUser("b@example.com");

  types::User u;
  u.name = "";  // a full update clears the name
  u.permissions = Strings{"nodes:read", "nodes:read"};
  // Moves the clock off the creation time, otherwise the updated_at check would pass even if the
  // update never wrote it.
  clock_.Advance(Duration::Minutes(1));
  auto updated = users_->UpdateUser(id, u);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->name, "");
  EXPECT_EQ(updated->email, "a@example.com");
  EXPECT_EQ(updated->password, "$2a$10$hash");
  EXPECT_EQ(Of(updated->permissions), Strings{"nodes:read"});
  EXPECT_TRUE(updated->role_ids.empty());  // not given: not read back
  EXPECT_EQ(updated->updated_at, clock_.Now());
  EXPECT_EQ(Of(users_->GetUser(id)->role_ids), Strings{role});  // and kept

  u.email = "B@example.com";
  EXPECT_FALSE(users_->UpdateUser(id, u));
  EXPECT_EQ(users_->GetUser(id)->email, "a@example.com");
  EXPECT_FALSE(users_->UpdateUser("user-missing", u));

  types::User links;
  // A set but empty list, unlike the never-set one in the first update, asks for the links to be
  // removed.
  links.role_ids = json::List<std::string>::Empty();
  ASSERT_TRUE(users_->UpdateUser(id, links));
  EXPECT_TRUE(users_->GetUser(id)->role_ids.empty());

  UserUpdate partial;
  // Only disabled is given, so the name stays "Name". The full update above cleared it, because
  // there an empty name counts as a value.
  partial.disabled = true;
  ASSERT_TRUE(users_->UpdateUserPartial(other, partial));
  auto got = users_->GetUser(other);
  EXPECT_TRUE(got->disabled);
  EXPECT_EQ(got->name, "Name");
}

TEST_P(UserStoreTest, LastLoginWritesOnlyItsColumns) {
  std::string id = MustCreateUser("a@example.com");
  auto before = users_->GetUser(id);
  // A disable lands between the login's read and its write.
  types::User off = *before;
  off.disabled = true;
  ASSERT_TRUE(users_->UpdateUser(id, off));
  clock_.Advance(Duration::Seconds(5));
  // The login time is 10:00 while the clock stands at 9:00:05, so the checks below can tell the
  // caller's time from the update time.
  Time login = Time::Date(2026, 2, 1, 10);
  auto after = users_->SetUserLastLogin(id, login);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->disabled);
  EXPECT_EQ(after->last_login, login);
  EXPECT_EQ(after->updated_at, clock_.Now());
  EXPECT_FALSE(users_->SetUserLastLogin("user-missing", login));
  // Nothing but its columns is rewritten: a whole-record write would
  // normalise this e-mail, which only a direct edit can leave unnormalised.
  Exec("UPDATE users SET email = $2 WHERE id = $1", {id, std::string("Raw@Example.com")});
  ASSERT_TRUE(users_->SetUserLastLogin(id, login));
  EXPECT_EQ(RawEmail(id), "Raw@Example.com");
}

TEST_P(UserStoreTest, SupervisorPINWritesOnlyItsColumns) {
  std::string role = MustCreateRole("r");
  std::string other = MustCreateRole("s");
  std::string id = MustCreateUser("a@example.com", {role});
  // Puts the row in a state the operations would not write themselves. Rewriting the whole record
  // would lower-case the e-mail, and writing from an older read would enable the user again.
  Exec("UPDATE users SET email = $2, disabled = $3 WHERE id = $1", {id, std::string("Raw@Example.com"), true});
  clock_.Advance(Duration::Seconds(5));
  Time at = Time::Date(2026, 2, 1, 11);
  auto pin = users_->SetUserSupervisorPIN(id, "$2a$10$pin", at);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->supervisor_pin_hash, "$2a$10$pin");
  EXPECT_EQ(pin->supervisor_pin_at, at);
  EXPECT_EQ(pin->updated_at, clock_.Now());
  EXPECT_TRUE(pin->disabled);
  EXPECT_EQ(pin->password, "$2a$10$hash");
  // Without role_ids the links must stay as they were.
  EXPECT_EQ(Of(pin->role_ids), Strings{role});
  EXPECT_EQ(RawEmail(id), "Raw@Example.com");
  // With role references the links are replaced in the same write.
  Strings refs = {other, "", other, role};
  auto promoted = users_->SetUserSupervisorPIN(id, "$2a$10$pin2", at, &refs);
  ASSERT_TRUE(promoted);
  // The given order was other, then role. The expected order relies on role, created first, also
  // having the id that sorts first as text. Creating more roles before these two could break that,
  // for example with role-9 and role-10.
  EXPECT_EQ(Of(promoted->role_ids), (Strings{role, other}));  // read back ordered by id
  EXPECT_EQ(promoted->supervisor_pin_hash, "$2a$10$pin2");
  uint64_t changes = Changes();
  // Role references are passed for a user that does not exist. The call must write no link rows
  // for that id and give no change signal, which the next two checks confirm.
  EXPECT_FALSE(users_->SetUserSupervisorPIN("user-missing", "$2a$10$pin", at, &refs));
  EXPECT_EQ(Changes(), changes);
  EXPECT_EQ(LinkRows("SELECT role_id FROM user_roles WHERE user_id = $1", "user-missing"), 0);
}

TEST_P(UserStoreTest, DeleteUserRemovesItsLinks) {
  std::string role = MustCreateRole("r");
  std::string id = MustCreateUser("a@example.com", {role});
  types::Team t;
  t.name = "ops";
  // The membership is written from the team's side, so DeleteUser has to clear team_members rows
  // that no user operation created.
  t.member_ids = Strings{id};
  ASSERT_TRUE(users_->CreateTeam(t));
  uint64_t changes = Changes();
  EXPECT_FALSE(users_->DeleteUser("user-missing"));
  EXPECT_EQ(Changes(), changes);
  EXPECT_TRUE(users_->DeleteUser(id));
  // Checked only for growth, so the test does not fix how many signals one delete gives.
  EXPECT_GT(Changes(), changes);
  EXPECT_FALSE(users_->GetUser(id));
  EXPECT_EQ(LinkRows("SELECT role_id FROM user_roles WHERE user_id = $1", id), 0);
  EXPECT_EQ(LinkRows("SELECT team_id FROM team_members WHERE user_id = $1", id), 0);
}

TEST_P(UserStoreTest, Roles) {
  types::Role r;
  r.name = "ops";
  r.description = "Operators";
  r.permissions = Strings{"nodes:write", "nodes:read", "nodes:read", ""};
  auto created = users_->CreateRole(r);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(created->id.starts_with("role-"));
  // The create returns the permissions in the order given, without the repeat and the empty entry.
  // The read on the next line returns them sorted by name.
  EXPECT_EQ(Of(created->permissions), (Strings{"nodes:write", "nodes:read"}));
  EXPECT_EQ(Of(users_->GetRole(created->id)->permissions), (Strings{"nodes:read", "nodes:write"}));

  auto dup = users_->CreateRole(r);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "role with this name already exists");

  types::Role change;
  // A blank name keeps "ops", but the description and permissions have no such exception: the
  // empty description is stored and the empty set removes both permissions.
  change.name = "  ";
  change.permissions = Strings{};
  auto updated = users_->UpdateRole(created->id, change);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->name, "ops");
  EXPECT_EQ(updated->description, "");
  EXPECT_TRUE(users_->GetRole(created->id)->permissions.empty());
  EXPECT_FALSE(users_->UpdateRole("role-missing", change));

  std::string second = MustCreateRole("second");
  change.name = "second";
  EXPECT_FALSE(users_->UpdateRole(created->id, change));  // a taken name

  // The user holds both roles, so deleting one must remove that link alone and leave {second}.
  std::string holder = MustCreateUser("h@example.com", {created->id, second});
  EXPECT_TRUE(users_->DeleteRole(created->id));
  EXPECT_FALSE(users_->DeleteRole(created->id));
  EXPECT_FALSE(users_->GetRole(created->id));
  EXPECT_EQ(Of(users_->GetUser(holder)->role_ids), Strings{second});
  EXPECT_EQ(LinkRows("SELECT permission_id FROM role_permissions WHERE role_id = $1", created->id), 0);
  auto roles = users_->ListRoles();
  ASSERT_EQ(roles.size(), 1u);
  // The surviving role still has its own permission, so the delete removed only the links of the
  // deleted role.
  EXPECT_EQ(Of(roles[0].permissions), Strings{"read"});
}

TEST_P(UserStoreTest, Teams) {
  std::string a = MustCreateUser("a@example.com"), b = MustCreateUser("b@example.com");
  // The nodes must exist before the team names them, since PostgreSQL's keys refuse unknown peer
  // ids.
  AddNode("node-1", 1);
  AddNode("node-2", 2);
  types::Team t;
  t.name = "ops";
  t.description = "d";
  t.member_ids = Strings{b, b};
  t.peer_ids = Strings{"node-2"};
  auto created = users_->CreateTeam(t);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(created->id.starts_with("team-"));
  EXPECT_EQ(Of(created->member_ids), Strings{b});

  auto dup = users_->CreateTeam(t);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "team with this name already exists");

  // Links written by others show up: a member row and a peer row.
  types::User u = *users_->GetUser(a);
  // This update adds a team_members row for a but does not go through the team, whose stored
  // member list still holds only b.
  u.team_ids = Strings{created->id};
  ASSERT_TRUE(users_->UpdateUser(a, u));
  Exec("INSERT INTO group_peers (group_id, peer_id) VALUES ($1, $2)", {created->id, "node-1"});
  auto got = users_->GetTeam(created->id);
  ASSERT_TRUE(got);
  // The stored list comes first and the extra row after it, giving {b, a} even where a has the
  // lower id. Peers come from their rows alone, ordered by id, so node-1 leads although it was
  // added last.
  EXPECT_EQ(Of(got->member_ids), (Strings{b, a}));
  EXPECT_EQ(Of(got->peer_ids), (Strings{"node-1", "node-2"}));
  EXPECT_EQ(users_->ListTeams().size(), 1u);

  // Carries no description and no peers. Because UpdateTeam replaces every field and link, node-1
  // and node-2 are dropped and b leaves both the stored list and the member rows.
  types::Team change;
  change.name = "ops2";
  change.member_ids = Strings{a};
  auto updated = users_->UpdateTeam(created->id, change);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->name, "ops2");
  EXPECT_EQ(updated->created_at, created->created_at);
  got = users_->GetTeam(created->id);
  EXPECT_EQ(Of(got->member_ids), Strings{a});
  EXPECT_TRUE(got->peer_ids.empty());
  EXPECT_FALSE(users_->UpdateTeam("team-missing", change));

  EXPECT_TRUE(users_->DeleteTeam(created->id));
  EXPECT_FALSE(users_->GetTeam(created->id));
  EXPECT_TRUE(users_->GetUser(a)->team_ids.empty());
  EXPECT_EQ(LinkRows("SELECT peer_id FROM group_peers WHERE group_id = $1", created->id), 0);
}

TEST_P(UserStoreTest, TeamDeletionRules) {
  auto make = [&](std::string name) {
    types::Team t;
    t.name = std::move(name);
    auto got = users_->CreateTeam(t);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    return got ? got->id : "";
  };
  // The " ALL " team shows that the default group is recognised whatever the case or surrounding
  // spaces of its name.
  std::string all = make(" ALL "), used = make("used"), named_by_id = make("by-id"), free = make("free");
  // The team id is stored with spaces around it inside the JSON list, and must still count as a
  // reference.
  Exec("INSERT INTO acls (id, name, source_groups, dest_groups) VALUES ($1, $2, $3, $4)",
       {"acl-1", "web rule", "[]", "[\" " + used + " \"]"});
  // The policy's name is blank, so the refusal falls back to its id, "acl-2". The reference sits
  // in source_groups this time, so both columns are covered.
  Exec("INSERT INTO acls (id, name, source_groups, dest_groups) VALUES ($1, $2, $3, $4)",
       {"acl-2", " ", "[\"" + named_by_id + "\"]", "[]"});
  struct Case {
    std::string id;
    std::string want;  // "" passes
  } cases[] = {
      {"  ", "group id is required"},
      {all, "the default All group cannot be deleted"},
      {used, "group is still used by policy web rule"},
      {named_by_id, "group is still used by policy acl-2"},
      {"team-missing", ""},
      {free, ""},
  };
  for (const auto& c : cases) {
    // A missing team passes validation, as nothing refers to it. DeleteTeam returns false for it
    // further down because there is no row to delete.
    Status st = users_->ValidateTeamDeletion(c.id);
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.id;
  }
  EXPECT_FALSE(users_->DeleteTeam(all));
  EXPECT_FALSE(users_->DeleteTeam(used));
  // A refused delete must leave the team in place.
  EXPECT_TRUE(users_->GetTeam(used));
  EXPECT_FALSE(users_->DeleteTeam("team-missing"));
  EXPECT_TRUE(users_->DeleteTeam(free));
}

TEST_P(UserStoreTest, SnapshotCarriesThemWithPostgreSQL) {
  std::string role = MustCreateRole("r");
  std::string id = MustCreateUser("a@example.com", {role});
  auto snap = ExportSnapshot(*store_);
  ASSERT_TRUE(snap) << snap.error().message();
  // Without PostgreSQL they live in the side store's tables, not the snapshot.
  EXPECT_EQ(snap->users.size(), store_->HasPostgreSQL() ? 1u : 0u);
  EXPECT_EQ(snap->roles.size(), store_->HasPostgreSQL() ? 1u : 0u);
  if (store_->HasPostgreSQL()) {
    // The exported user must carry its role links, not just its own row.
    EXPECT_EQ(Of(snap->users.at(id).role_ids), Strings{role});
  }
}

// The generator gives readable names, such as Modes/UserStoreTest.Roles/SQLite, which can be used
// to filter a run to one mode.
INSTANTIATE_TEST_SUITE_P(Modes, UserStoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostgreSQL" : "SQLite"; });

}  // namespace
}  // namespace velnor::store
