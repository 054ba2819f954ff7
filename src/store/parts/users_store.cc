/*
 * Runs the operations on users, roles and teams as SQL that serves both PostgreSQL and the SQLite
 * fallback. Each operation makes one SqlCall, checks that it is available, runs its statements
 * through the call's runner and, when it changes several rows, does so between Begin and Commit;
 * Notify follows a successful write. A return before Commit leaves the change uncommitted, which
 * is why failures simply return. Memberships live in link tables and are joined to the records
 * after the main row is read. The Read methods keep errors apart from missing records, while the
 * Get and List methods fold both into an empty answer.
 */
#include "store/parts/users_store.h"

#include <fmt/format.h>

#include <functional>
#include <set>

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/sql_call.h"
#include "store/parts/store_outage.h"
#include "store/row_mapping.h"
#include "store/row_mapping_columns.h"
#include "types/store_error.h"

namespace velnor::store {

// The three "exists" errors stand in for a unique violation, so callers see one fixed error
// whichever database raised it.
const Error ErrUserDatabaseUnavailable("database unavailable");
const Error ErrUserEmailExists("user with this email already exists");
const Error ErrRoleNameExists("role with this name already exists");
const Error ErrTeamNameExists("team with this name already exists");
const Error ErrTeamStoreFailure("team store failure");

namespace {

using Runner = SqlRunner;
using Call = SqlCall;
using RowFn = SqlRowFn;

// A team read or write that failed: marked ErrTeamStoreFailure, except a
// store that cannot be reached, which keeps its outage mark (so that it is
// answered 503, never as a failure of the request).
Error TeamFailure(const Error& cause) {
  // Wrapping keeps just the text of the cause, so its kind can no longer be tested. Callers
  // therefore check for ErrNoRows and unique violations before they pass an error here.
  if (IsStoreOutage(cause)) return types::StoreUnavailable(cause);
  return Wrap(ErrTeamStoreFailure, cause.message());
}

// Drops empty entries and exact repeats, keeping order; an empty result is
// never set, so it is stored as JSON null.
json::List<std::string> Dedupe(const std::vector<std::string>& in) {
  // For example {"b", "", "a", "b"} gives {"b", "a"}, and {""} gives an empty list that is not
  // set. Entries are compared as they stand, without trimming, so "a" and "a " both stay.
  json::List<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : in) {
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(s);
  }
  if (!out.empty()) out.MarkSet();
  return out;
}

// Marks even an empty list as set, so that the result says "none" and not "not given". It undoes
// the unset state in which Dedupe leaves an empty list.
json::List<std::string> SetList(json::List<std::string> l) {
  l.MarkSet();
  return l;
}

// Placeholders(1, 3) gives "$1, $2, $3". With n of 0 the text is empty, which SQL does not accept
// between the parentheses of VALUES, so callers must have at least one value.
std::string Placeholders(int first, int n) {
  std::vector<std::string> p;
  for (int i = 0; i < n; i++) p.push_back(fmt::format("${}", first + i));
  return Join(p, ", ");
}

// Built once, on first use, which C++ makes safe between threads. ScanUser reads the columns by
// position, so the select list has to stay kUserColumns; callers append their own WHERE or ORDER
// BY, beginning with a space.
const std::string& UserSelect() {
  static const std::string s = fmt::format("SELECT {} FROM users", kUserColumns);
  return s;
}

// The 15 has to equal the number of names in kUserColumns and of values from UserInsertArgs. A new
// column means changing all three together, or every insert and update of a user fails.
const std::string& UserInsert() {
  static const std::string s =
      fmt::format("INSERT INTO users ({}) VALUES ({})", kUserColumns, Placeholders(1, 15));
  return s;
}

// WriteUpdate sends the whole merged record through this. An existing id takes the update branch,
// which leaves id and created_at alone, and RETURNING gives back the row as stored. The conflict
// clause covers id only: an email that another user has still fails the statement.
const std::string& UserUpsert() {
  static const std::string s =
      fmt::format("{} ON CONFLICT (id) DO UPDATE SET {} RETURNING {}", UserInsert(),
                  BuildExcludedUpdateSet(kUserColumns, {"id", "created_at"}), kUserColumns);
  return s;
}

// A link that is already there is passed over, so repeats do no harm. Mind the order of the
// parameters: this one takes the user first, while kInsertTeamMember takes the team first, which
// is what the id_first argument of ReplaceLinks is for.
constexpr std::string_view kInsertUserRole =
    "INSERT INTO user_roles (user_id, role_id) VALUES ($1,$2) ON CONFLICT DO NOTHING";
constexpr std::string_view kInsertTeamMember =
    "INSERT INTO team_members (team_id, user_id) VALUES ($1,$2) ON CONFLICT DO NOTHING";
constexpr std::string_view kInsertGroupPeer =
    "INSERT INTO group_peers (group_id, peer_id) VALUES ($1,$2) ON CONFLICT DO NOTHING";

// A list of one text column; an empty (set) list when there are no rows,
// a never-set one when the read fails.
json::List<std::string> Column(Runner run, const Context& ctx, std::string_view sql, std::string_view arg) {
  // A row that does not scan fails the whole read, so a list that is set is complete. Callers use
  // IsNull to tell a failed read from one that found nothing.
  json::List<std::string> out = json::List<std::string>::Empty();
  Status st = run.Query(ctx, sql, {std::string(arg)}, [&](RowSource& row) -> Status {
    std::string v;
    VELNOR_RETURN_IF_ERROR(row.ScanAll(&v));
    out.push_back(std::move(v));
    return Ok();
  });
  if (!st) return {};
  return out;
}

json::List<std::string> LoadUserRoles(Runner run, const Context& ctx, std::string_view id) {
  return Column(run, ctx, "SELECT role_id FROM user_roles WHERE user_id = $1 ORDER BY role_id", id);
}

json::List<std::string> LoadUserTeams(Runner run, const Context& ctx, std::string_view id) {
  return Column(run, ctx, "SELECT team_id FROM team_members WHERE user_id = $1 ORDER BY team_id", id);
}

// user id -> linked ids, for all ids in one statement; empty on failure.
std::map<std::string, json::List<std::string>> BatchLoad(Runner run, const Context& ctx, std::string_view select,
                                                         std::string_view order, const std::vector<std::string>& ids) {
  // The select text must end in "IN (": the placeholders, the closing parenthesis and the order
  // are added here. Two ids give "... WHERE user_id IN ($1, $2) ORDER BY user_id, role_id".
  // Without ids there is nothing to put between the parentheses, hence the early return.
  std::map<std::string, json::List<std::string>> out;
  if (ids.empty()) return out;
  std::string sql = fmt::format("{}{}){}", select, Placeholders(1, static_cast<int>(ids.size())), order);
  SqlArgs args(ids.begin(), ids.end());
  Status st = run.Query(ctx, sql, args, [&](RowSource& row) -> Status {
    std::string user, other;
    if (!row.ScanAll(&user, &other)) return Ok();
    auto& list = out[user];
    list.MarkSet();
    list.push_back(std::move(other));
    return Ok();
  });
  // Rows may have arrived before the failure. They are dropped, since a half-filled map would show
  // some users with only part of their links.
  if (!st) out.clear();
  return out;
}

// The user, nullopt when there is none or its row does not read; the
// database's error when the query failed.
Result<std::optional<types::User>> ReadOneUser(HybridStore& s, std::string_view where, std::string_view arg) {
  Call call(s, false);
  if (!call.available()) return Fail(ErrUserDatabaseUnavailable);
  Runner run = call.run();
  std::optional<types::User> user;
  bool unreadable = false;
  // A row that does not scan is reported through the flag and not as an error, because an error
  // from the callback would come back in st and be taken for a failed query.
  Status st = run.QueryRow(call.ctx(), UserSelect() + std::string(where), {std::string(arg)},
                           [&](RowSource& row) -> Status {
                             auto u = ScanUser(row);
                             if (!u) {
                               unreadable = true;
                               return Ok();
                             }
                             user = std::move(*u);
                             return Ok();
                           });
  // ErrNoRows is an answer and not a failure: it falls through to the next line, which returns an
  // empty optional.
  if (!st && !Is(st.error(), ErrNoRows)) return Fail(st.error());
  if (!st || unreadable || !user) return std::optional<types::User>();
  // The links are read after the row, by the same call. If either read fails the user is still
  // returned, with that list never set; a user without links gets a list that is set and empty.
  user->role_ids = LoadUserRoles(run, call.ctx(), user->id);
  user->team_ids = LoadUserTeams(run, call.ctx(), user->id);
  return user;
}

// Folds a failed query into nullopt, so callers cannot tell it from a missing user. Where that
// difference matters, ReadUser gives it.
std::optional<types::User> FindUser(HybridStore& s, std::string_view where, std::string_view arg) {
  auto u = ReadOneUser(s, where, arg);
  return u ? std::move(*u) : std::nullopt;
}

// Deletes every link of id and then inserts the given ones, so an empty list just clears them. The
// caller must have begun a transaction: an insert that fails after the delete would otherwise
// leave the links lost. Pass id_first true when the insert statement takes id as $1 (a user's
// roles, a team's members) and false when it comes second (a user's teams).
Status ReplaceLinks(Runner& run, const Context& ctx, std::string_view del, std::string_view ins, std::string_view id,
                    const json::List<std::string>& ids, bool id_first) {
  VELNOR_RETURN_IF_ERROR(run.Exec(ctx, del, {std::string(id)}));
  for (const auto& other : ids) {
    SqlArgs args = id_first ? SqlArgs{std::string(id), other} : SqlArgs{other, std::string(id)};
    VELNOR_RETURN_IF_ERROR(run.Exec(ctx, ins, args));
  }
  return Ok();
}

// The merged record of an update, written in one statement; the links of
// each given list replaced. Runs inside the caller's transaction.
using Merge = std::function<void(types::User&)>;
std::optional<types::User> WriteUpdate(Call& call, std::string_view id, const Merge& merge,
                                       const json::List<std::string>* roles, const json::List<std::string>* teams) {
  // Begin comes before the read, so that the row merged and the row written belong to one
  // transaction. Every failure from here on gives nullopt, be it an unknown id, a refused write or
  // a database that is away.
  if (!call.available() || !call.Begin()) return std::nullopt;
  Runner run = call.run();
  std::optional<types::User> stored;
  Status st = run.QueryRow(call.ctx(), UserSelect() + " WHERE id = $1", {std::string(id)},
                           [&](RowSource& row) -> Status {
                             VELNOR_ASSIGN_OR_RETURN(types::User u, ScanUser(row));
                             stored = std::move(u);
                             return Ok();
                           });
  if (!st || !stored) return std::nullopt;
  types::User u = std::move(*stored);
  // The merge runs on the stored record, so a field it does not touch keeps its value. The update
  // time is set after it and cannot be overridden by the merge.
  merge(u);
  u.updated_at = call.store().clock().Now().UTC();
  std::optional<types::User> out;
  st = run.QueryRow(call.ctx(), UserUpsert(), UserInsertArgs(u), [&](RowSource& row) -> Status {
    VELNOR_ASSIGN_OR_RETURN(types::User w, ScanUser(row));
    out = std::move(w);
    return Ok();
  });
  if (!st || !out) return std::nullopt;
  // A list that was not given comes back set and empty, although its stored links are untouched.
  // Only a list passed in is shown in the result, so do not read the result as the user's full
  // membership.
  out->role_ids = json::List<std::string>::Empty();
  out->team_ids = json::List<std::string>::Empty();
  // A null pointer leaves the links alone, while a pointer to an empty list removes them all. The
  // same holds for teams below.
  if (roles != nullptr) {
    if (!ReplaceLinks(run, call.ctx(), "DELETE FROM user_roles WHERE user_id = $1", kInsertUserRole, id, *roles,
                      true)) {
      return std::nullopt;
    }
    out->role_ids = SetList(*roles);
  }
  if (teams != nullptr) {
    if (!ReplaceLinks(run, call.ctx(), "DELETE FROM team_members WHERE user_id = $1", kInsertTeamMember, id, *teams,
                      false)) {
      return std::nullopt;
    }
    out->team_ids = SetList(*teams);
  }
  if (!call.Commit()) return std::nullopt;
  // Notified only once the commit has succeeded, so that whoever is told can already read the new
  // row.
  call.Notify();
  return out;
}

// Deletes one row and, without PostgreSQL's cascading keys, the link rows
// that name it, in one transaction.
bool DeleteWithLinks(HybridStore& s, std::string_view del, std::initializer_list<std::string_view> links,
                     std::string_view id) {
  // False covers both a failure and an id that matched no row; in either case nothing was
  // committed. Each link statement must take the id as its only parameter. With PostgreSQL the
  // list is not used, as the ON DELETE CASCADE keys remove those rows with the main one.
  Call call(s, true);
  if (!call.available() || !call.Begin()) return false;
  Runner run = call.run();
  auto n = run.Exec(call.ctx(), del, {std::string(id)});
  if (!n || *n < 1) return false;
  if (!call.postgres()) {
    for (std::string_view link : links) {
      if (!run.Exec(call.ctx(), link, {std::string(id)})) return false;
    }
  }
  if (!call.Commit()) return false;
  call.Notify();
  return true;
}

// ------------------------------------------------------------------ roles

// The role's permissions by name; a never-set list when the read fails.
json::List<std::string> LoadRolePermissions(HybridStore& s, Runner run, const Context& ctx, std::string_view id) {
  // Starts as a set, empty list, so that a role without permissions differs from one whose query
  // failed. ReadRoles relies on that difference to refuse the latter.
  json::List<std::string> out = json::List<std::string>::Empty();
  Status st = run.Query(ctx,
                        "SELECT p.name FROM role_permissions rp JOIN permissions p ON p.id = rp.permission_id "
                        "WHERE rp.role_id = $1 ORDER BY p.name",
                        {std::string(id)}, [&](RowSource& row) -> Status {
                          std::string name;
                          if (auto r = row.ScanAll(&name); !r) {
                            s.logger().Warn("scan_row_skipped",
                                            {{"op", "loadRolePermissions"}, {"error", r.error().message()}});
                            return Ok();
                          }
                          out.push_back(std::move(name));
                          return Ok();
                        });
  if (!st) return {};
  return out;
}

Status InsertRolePermissions(Runner& run, const Context& ctx, std::string_view role_id,
                             const json::List<std::string>& permissions) {
  // A permission's name serves as its id too, hence {p, p}. Its row goes in first, because in
  // PostgreSQL role_permissions references it, and a permission that exists already is just
  // written again. This takes several statements for each permission, so run it inside a
  // transaction.
  for (const auto& p : permissions) {
    VELNOR_RETURN_IF_ERROR(run.Exec(
        ctx, "INSERT INTO permissions (id, name) VALUES ($1,$2) ON CONFLICT (id) DO UPDATE SET name = excluded.name",
        {p, p}));
    VELNOR_RETURN_IF_ERROR(run.Exec(
        ctx, "INSERT INTO role_permissions (role_id, permission_id) VALUES ($1,$2) ON CONFLICT DO NOTHING",
        {std::string(role_id), p}));
  }
  return Ok();
}

const std::string& RoleSelect() {
  static const std::string s = fmt::format("SELECT {} FROM roles", kRoleColumns);
  return s;
}

// ------------------------------------------------------------------ teams

// The peers are taken from group_peers (FinishTeam): the peer_ids mirror,
// which for "All" lists every node, is not read.
const std::string& TeamSelect() {
  // Puts the text 'null' where peer_ids stood, so that ScanTeam still finds the same number of
  // columns in the same places. For example "member_ids, peer_ids, created_at" becomes
  // "member_ids, 'null', created_at". The 8 is the length of "peer_ids", and kTeamColumns must
  // contain that name for the cut to work.
  static const std::string s = [] {
    std::string cols(kTeamColumns);
    size_t at = cols.find("peer_ids");
    return fmt::format("SELECT {}'null'{} FROM teams", cols.substr(0, at), cols.substr(at + 8));
  }();
  return s;
}

// Members from the stored list, then member rows not in it (none when
// member_rows is null: they could not be read); peers from group_peers alone.
void FinishTeam(types::Team& t, const std::vector<std::string>* member_rows, json::List<std::string> peers) {
  // Stored order comes first: a stored list of u2, u1 with member rows u1, u3 gives u2, u1, u3.
  // The result is set even when empty. The peers are passed on as they come, so a never-set list
  // from a failed read stays visible to the caller.
  std::vector<std::string> all(t.member_ids.begin(), t.member_ids.end());
  if (member_rows) all.insert(all.end(), member_rows->begin(), member_rows->end());
  t.member_ids = SetList(Dedupe(all));
  t.peer_ids = std::move(peers);
}

void CompleteTeam(HybridStore& s, Runner run, const Context& ctx, types::Team& t) {
  json::List<std::string> rows = json::List<std::string>::Empty();
  Status st = run.Query(ctx, "SELECT user_id FROM team_members WHERE team_id = $1 ORDER BY user_id", {t.id},
                        [&](RowSource& row) -> Status {
                          std::string v;
                          if (auto r = row.ScanAll(&v); !r) {
                            s.logger().Warn("scan_row_skipped",
                                            {{"op", "loadTeamMembers"}, {"error", r.error().message()}});
                            return Ok();
                          }
                          rows.push_back(std::move(v));
                          return Ok();
                        });
  // The two reads fail differently. Without the member rows the team keeps the members of its
  // stored list; without the peer rows its peer list is never set, and ReadTeam makes that an
  // error.
  FinishTeam(t, st ? &rows : nullptr,
             Column(run, ctx, "SELECT peer_id FROM group_peers WHERE group_id = $1 ORDER BY peer_id", t.id));
}

// The display reference of the first row of sql whose JSON list columns
// (from index 2 on) hold group_id; nullopt when none does. A failed search
// is an error: a reference it might have found must not let a deletion by.
Result<std::optional<std::string>> FirstGroupReference(Runner& run, const Context& ctx, std::string_view sql,
                                                       int lists, std::string_view group_id) {
  std::optional<std::string> found;
  Status st = run.Query(ctx, sql, {}, [&](RowSource& row) -> Status {
    // Rows after the first match are passed over with Ok, because returning an error to stop early
    // would fail the search.
    if (found) return Ok();
    std::string id, name;
    std::optional<std::string> l1, l2;
    // The number of lists, 1 or 2, must match the columns that sql selects: id, a name, then that
    // many list columns.
    Status scanned = lists == 2 ? row.ScanAll(&id, &name, &l1, &l2) : row.ScanAll(&id, &name, &l1);
    if (!scanned) return Ok();
    // A NULL column holds no group. Items are trimmed before the comparison, so a stored [" g1 "]
    // counts as a reference to g1; group_id itself must arrive trimmed.
    auto contains = [&](const std::optional<std::string>& text) {
      if (!text) return false;
      std::vector<std::string> items;
      if (!json::Decode(TrimSpace(*text), items)) return false;
      for (const auto& item : items) {
        if (TrimSpace(item) == group_id) return true;
      }
      return false;
    };
    if (contains(l1) || (lists == 2 && contains(l2))) {
      // A row with a blank name is shown by its id, so that the message to the user still names
      // something.
      std::string_view n = TrimSpace(name);
      found = std::string(n.empty() ? TrimSpace(id) : n);
    }
    return Ok();
  });
  if (!st) return Fail(TeamFailure(st.error()));
  return found;
}

// The first memory setup key (without PostgreSQL they live in memory, not
// in a table) whose auto groups hold group_id, by its display reference.
// The caller's SqlCall holds the store lock.
std::optional<std::string> MemorySetupKeyReference(HybridStore& s, std::string_view group_id)
    NO_THREAD_SAFETY_ANALYSIS {
  // The thread safety analysis is off because it cannot see that the caller's SqlCall holds the
  // lock. Do not call this without one.
  for (const auto& [id, key] : s.MemoryLocked().setup_keys) {
    for (const auto& g : key.auto_group_ids) {
      if (TrimSpace(g) != group_id) continue;
      std::string_view n = TrimSpace(key.name);
      return std::string(n.empty() ? TrimSpace(id) : n);
    }
  }
  return std::nullopt;
}

// Ok means that nothing stands against the deletion, not that the team exists. Both callers hold
// the site gateway mutex and an SqlCall of their own when they come here.
Status ValidateTeamDeletionLocked(HybridStore& s, Runner& run, const Context& ctx, std::string_view raw_id) {
  std::string id(TrimSpace(raw_id));
  if (id.empty()) return Fail("group id is required");
  std::string name;
  Status st = run.QueryRow(ctx, "SELECT name FROM teams WHERE id = $1", {id},
                           [&](RowSource& row) { return row.ScanAll(&name); });
  if (!st) {
    // An unknown team is nothing to refuse: RemoveTeam finds out from the number of deleted rows
    // and answers false.
    if (Is(st.error(), ErrNoRows)) return Ok();
    return Fail(TeamFailure(st.error()));
  }
  // Compared trimmed and without regard to ASCII case, so a group named " ALL " is protected as
  // well.
  if (AsciiLower(TrimSpace(name)) == "all") return Fail("the default All group cannot be deleted");
  struct Search {
    std::string_view sql;
    int lists;
    std::string_view what;
  };
  // The searches run in this order and the first reference found is the one reported. Each
  // statement selects an id, a display name (the path, for path rules) and then as many list
  // columns as its count says.
  static constexpr Search kSearches[] = {
      {"SELECT id, name, source_groups, dest_groups FROM acls", 2, "policy"},
      {"SELECT id, name, auto_group_ids FROM setup_keys", 1, "setup key"},
      {"SELECT id, name, allowed_team_ids FROM services", 1, "ingress service"},
      {"SELECT id, path, allowed_team_ids FROM service_path_rules", 1, "ingress path rule"},
  };
  for (const auto& search : kSearches) {
    std::optional<std::string> ref;
    // The label chooses the branch as well as appearing in the message, so rewording "setup key"
    // in the table means changing it here too.
    if (search.what == "setup key" && !s.HasPostgreSQL()) {
      ref = MemorySetupKeyReference(s, id);
    } else {
      VELNOR_ASSIGN_OR_RETURN(ref, FirstGroupReference(run, ctx, search.sql, search.lists, id));
    }
    // Stops at the first reference. A policy named web that lists the group gives "group is still
    // used by policy web".
    if (ref) return Fail(fmt::format("group is still used by {} {}", search.what, *ref));
  }
  return Ok();
}

}  // namespace

// ================================================================= users

Result<types::User> UserStore::CreateUser(types::User u) {
  // Normalized before it is stored, so that the unique key compares one form of each address and
  // GetUserByEmail, which normalizes its argument the same way, finds it.
  u.email = NormalizeEmail(u.email);
  Call call(s_, true);
  if (!call.available()) return Fail(ErrUserDatabaseUnavailable);
  VELNOR_RETURN_IF_ERROR(call.Begin());
  // The id is drawn after Begin, since the call's sequence transaction is handed over here. An id
  // that the caller put into u is overwritten.
  VELNOR_ASSIGN_OR_RETURN(u.id, s_.NextDBID(call.ctx(), call.seq_tx(), "coordinator_user_seq", "user"));
  u.created_at = u.updated_at = s_.clock().Now().UTC();
  u.role_ids = Dedupe(u.role_ids);
  u.team_ids = Dedupe(u.team_ids);
  u.permissions = Dedupe(u.permissions);
  u.approval_required = Dedupe(u.approval_required);
  Runner run = call.run();
  // The plain insert is used and not the upsert, so that an address already taken comes back as a
  // unique violation and changes no existing account.
  if (auto r = run.Exec(call.ctx(), UserInsert(), UserInsertArgs(u)); !r) {
    if (IsUniqueViolation(r.error())) return Fail(ErrUserEmailExists);
    return Fail(r.error());
  }
  // Links go in after the user's row, which they reference in PostgreSQL. There an unknown role or
  // team fails its insert, and with it the whole creation, as nothing has been committed yet.
  for (const auto& role : u.role_ids) VELNOR_RETURN_IF_ERROR(run.Exec(call.ctx(), kInsertUserRole, {u.id, role}));
  for (const auto& team : u.team_ids) VELNOR_RETURN_IF_ERROR(run.Exec(call.ctx(), kInsertTeamMember, {team, u.id}));
  VELNOR_RETURN_IF_ERROR(call.Commit());
  call.Notify();
  // Dedupe leaves empty lists unset. They are marked here so that the new user shows that it has
  // no roles or teams, and not that they are unknown.
  u.role_ids.MarkSet();
  u.team_ids.MarkSet();
  return u;
}

std::optional<types::User> UserStore::GetUser(std::string_view id) { return FindUser(s_, " WHERE id = $1", id); }

Result<std::optional<types::User>> UserStore::ReadUser(std::string_view id) {
  return ReadOneUser(s_, " WHERE id = $1", id);
}

std::optional<types::User> UserStore::GetUserByEmail(std::string_view email) {
  return FindUser(s_, " WHERE email = $1", NormalizeEmail(email));
}

std::vector<types::User> UserStore::ListUsers() {
  auto users = ReadUsers();
  return users ? std::move(*users) : std::vector<types::User>{};
}

// Reads all users with three statements in total, whatever their number: the rows, then the roles
// and the teams of all ids at once. A user row that does not scan is left out of the answer, while
// a failed query is an error.
Result<std::vector<types::User>> UserStore::ReadUsers() {
  std::vector<types::User> users;
  Call call(s_, false);
  if (!call.available()) return Fail(ErrUserDatabaseUnavailable);
  Runner run = call.run();
  Status st = run.Query(call.ctx(), UserSelect() + " ORDER BY id", {}, [&](RowSource& row) -> Status {
    if (auto u = ScanUser(row)) users.push_back(std::move(*u));
    return Ok();
  });
  if (!st) return Fail(st.error());
  if (users.empty()) return users;
  std::vector<std::string> ids;
  for (const auto& u : users) ids.push_back(u.id);
  auto roles = BatchLoad(run, call.ctx(), "SELECT user_id, role_id FROM user_roles WHERE user_id IN (",
                         " ORDER BY user_id, role_id", ids);
  auto teams = BatchLoad(run, call.ctx(), "SELECT user_id, team_id FROM team_members WHERE user_id IN (",
                         " ORDER BY user_id, team_id", ids);
  // A user without an entry in the map keeps the list as ScanUser left it. A failed load empties
  // the map, so it leaves all users that way and is not reported.
  for (auto& u : users) {
    if (auto it = roles.find(u.id); it != roles.end()) u.role_ids = it->second;
    if (auto it = teams.find(u.id); it != teams.end()) u.team_ids = it->second;
  }
  return users;
}

std::optional<types::User> UserStore::UpdateUser(std::string_view id, const types::User& in) {
  // Locals, because WriteUpdate gets pointers to them. Dedupe makes a given but empty list look
  // unset, so whether a list was given is decided below from the input and not from these copies.
  json::List<std::string> roles = Dedupe(in.role_ids), teams = Dedupe(in.team_ids);
  Call call(s_, true);
  return WriteUpdate(
      call, id,
      [&](types::User& u) {
        // The name and the two flags are always taken from the input, so the caller must fill them
        // in, or an empty name overwrites the stored one. The remaining fields change only when
        // the input carries a value: an empty password, for instance, keeps the old one.
        if (!in.email.empty()) u.email = NormalizeEmail(in.email);
        u.name = in.name;
        u.disabled = in.disabled;
        u.must_change_password = in.must_change_password;
        if (!in.password.empty()) u.password = in.password;
        if (!in.supervisor_pin_hash.empty()) u.supervisor_pin_hash = in.supervisor_pin_hash;
        if (!in.supervisor_pin_at.IsZero()) u.supervisor_pin_at = in.supervisor_pin_at;
        if (!in.last_login.IsZero()) u.last_login = in.last_login;
        if (!in.permissions.IsNull()) u.permissions = Dedupe(in.permissions);
        if (!in.approval_required.IsNull()) u.approval_required = Dedupe(in.approval_required);
      },
      in.role_ids.IsNull() ? nullptr : &roles, in.team_ids.IsNull() ? nullptr : &teams);
}

std::optional<types::User> UserStore::UpdateUserPartial(std::string_view id, const UserUpdate& in) {
  // An absent list becomes an empty one here just to have a value; it is not used, since
  // WriteUpdate then gets a null pointer and leaves the links alone.
  json::List<std::string> roles = Dedupe(in.role_ids.value_or(std::vector<std::string>{}));
  json::List<std::string> teams = Dedupe(in.team_ids.value_or(std::vector<std::string>{}));
  Call call(s_, true);
  return WriteUpdate(
      call, id,
      [&](types::User& u) {
        // For the optional fields presence decides, so a given false or empty name is written. The
        // email, password, PIN hash and times have no such marker: empty or zero means keep, and
        // this method cannot clear them.
        if (!in.email.empty()) u.email = NormalizeEmail(in.email);
        if (in.name) u.name = *in.name;
        if (in.disabled) u.disabled = *in.disabled;
        if (in.must_change_password) u.must_change_password = *in.must_change_password;
        if (!in.password.empty()) u.password = in.password;
        if (!in.supervisor_pin_hash.empty()) u.supervisor_pin_hash = in.supervisor_pin_hash;
        if (!in.supervisor_pin_at.IsZero()) u.supervisor_pin_at = in.supervisor_pin_at;
        if (!in.last_login.IsZero()) u.last_login = in.last_login;
        if (in.permissions) u.permissions = Dedupe(*in.permissions);
        if (in.approval_required) u.approval_required = Dedupe(*in.approval_required);
      },
      in.role_ids ? &roles : nullptr, in.team_ids ? &teams : nullptr);
}

bool UserStore::DeleteUser(std::string_view id) {
  return DeleteWithLinks(s_, "DELETE FROM users WHERE id = $1",
                         {"DELETE FROM user_roles WHERE user_id = $1", "DELETE FROM team_members WHERE user_id = $1"},
                         id);
}

std::optional<types::User> UserStore::SetUserLastLogin(std::string_view id, Time t) {
  {
    // The block ends the write call before GetUser makes its own, so that one call is not opened
    // while the other still holds the store lock. A single statement needs no Begin here.
    Call call(s_, true);
    if (!call.available()) return std::nullopt;
    auto n = call.run().Exec(call.ctx(), "UPDATE users SET last_login = $2, updated_at = $3 WHERE id = $1",
                             {std::string(id), t, s_.clock().Now().UTC()});
    if (!n || *n < 1) return std::nullopt;
    call.Notify();
  }
  return GetUser(id);
}

std::optional<types::User> UserStore::SetUserSupervisorPIN(std::string_view id, std::string_view hash, Time at,
                                                          const std::vector<std::string>* role_ids) {
  // A null role_ids leaves the user's roles as they are, while an empty vector takes them all
  // away.
  json::List<std::string> roles = Dedupe(role_ids != nullptr ? *role_ids : std::vector<std::string>{});
  {
    Call call(s_, true);
    if (!call.available() || !call.Begin()) return std::nullopt;
    Runner run = call.run();
    auto n = run.Exec(call.ctx(),
                      "UPDATE users SET supervisor_pin_hash = $2, supervisor_pin_rotated_at = $3, updated_at = $4 "
                      "WHERE id = $1",
                      {std::string(id), std::string(hash), at, s_.clock().Now().UTC()});
    if (!n || *n < 1) return std::nullopt;
    // The roles are replaced in the same transaction as the PIN, so either both change or neither
    // does. If this fails, the PIN update above is left uncommitted.
    if (role_ids != nullptr &&
        !ReplaceLinks(run, call.ctx(), "DELETE FROM user_roles WHERE user_id = $1", kInsertUserRole, id, roles, true)) {
      return std::nullopt;
    }
    if (!call.Commit()) return std::nullopt;
    call.Notify();
  }
  return GetUser(id);
}

// ================================================================= roles

Result<types::Role> UserStore::CreateRole(types::Role role) {
  Call call(s_, true);
  if (!call.available()) return Fail(ErrUserDatabaseUnavailable);
  VELNOR_RETURN_IF_ERROR(call.Begin());
  VELNOR_ASSIGN_OR_RETURN(role.id, s_.NextDBID(call.ctx(), call.seq_tx(), "coordinator_role_seq", "role"));
  role.created_at = role.updated_at = s_.clock().Now().UTC();
  // Set even when empty, so that the returned role shows that it has no permissions. They are
  // stored through role_permissions and not in the roles row.
  role.permissions = SetList(Dedupe(role.permissions));
  Runner run = call.run();
  if (auto r = run.Exec(call.ctx(),
                        "INSERT INTO roles (id, name, description, created_at, updated_at) VALUES ($1,$2,$3,$4,$5)",
                        {role.id, role.name, role.description, role.created_at, role.updated_at});
      !r) {
    if (IsUniqueViolation(r.error())) return Fail(ErrRoleNameExists);
    return Fail(r.error());
  }
  // Has to follow the insert of the role, which the role_permissions rows reference in PostgreSQL.
  VELNOR_RETURN_IF_ERROR(InsertRolePermissions(run, call.ctx(), role.id, role.permissions));
  VELNOR_RETURN_IF_ERROR(call.Commit());
  call.Notify();
  return role;
}

std::vector<types::Role> UserStore::ListRoles() {
  auto roles = ReadRoles();
  return roles ? std::move(*roles) : std::vector<types::Role>{};
}

Result<std::vector<types::Role>> UserStore::ReadRoles() {
  std::vector<types::Role> roles;
  Call call(s_, false);
  if (!call.available()) return Fail(ErrUserDatabaseUnavailable);
  Runner run = call.run();
  Status st = run.Query(call.ctx(), RoleSelect() + " ORDER BY id", {}, [&](RowSource& row) -> Status {
    if (auto r = ScanRole(row)) roles.push_back(std::move(*r));
    return Ok();
  });
  if (!st) return Fail(st.error());
  for (auto& r : roles) {
    // One statement for each role, run by the call that read the roles. A single failure gives up
    // the whole list.
    r.permissions = LoadRolePermissions(s_, run, call.ctx(), r.id);
    // A role without its permissions would grant less, or be saved so.
    if (r.permissions.IsNull()) return Fail(Error("read the roles' permissions"));
  }
  return roles;
}

std::optional<types::Role> UserStore::GetRole(std::string_view id) {
  Call call(s_, false);
  if (!call.available()) return std::nullopt;
  Runner run = call.run();
  std::optional<types::Role> role;
  Status st = run.QueryRow(call.ctx(), RoleSelect() + " WHERE id = $1", {std::string(id)},
                           [&](RowSource& row) -> Status {
                             VELNOR_ASSIGN_OR_RETURN(types::Role r, ScanRole(row));
                             role = std::move(r);
                             return Ok();
                           });
  if (!st || !role) return std::nullopt;
  // Unlike ReadRoles, this returns the role even when its permissions could not be read; the list
  // is then never set. Callers that decide on permissions should look at IsNull.
  role->permissions = LoadRolePermissions(s_, run, call.ctx(), role->id);
  return role;
}

std::optional<types::Role> UserStore::UpdateRole(std::string_view id, const types::Role& in) {
  Call call(s_, true);
  if (!call.available() || !call.Begin()) return std::nullopt;
  Runner run = call.run();
  std::optional<types::Role> stored;
  Status st = run.QueryRow(call.ctx(), RoleSelect() + " WHERE id = $1", {std::string(id)},
                           [&](RowSource& row) -> Status {
                             VELNOR_ASSIGN_OR_RETURN(types::Role r, ScanRole(row));
                             stored = std::move(r);
                             return Ok();
                           });
  if (!st || !stored) return std::nullopt;
  types::Role next;
  next.id = std::string(id);
  // Only a blank name keeps its stored value. The description is replaced even by an empty one,
  // and the permissions further down by exactly what the input holds, so an input without
  // permissions removes them all.
  next.name = TrimSpace(in.name).empty() ? stored->name : in.name;
  next.description = in.description;
  next.created_at = stored->created_at;
  next.updated_at = s_.clock().Now().UTC();
  // The values are numbered from $2 because $1 is the id in the WHERE clause. The argument list
  // below has to follow the order of kRoleColumns, with created_at written back unchanged since it
  // is among those columns.
  static const std::string kUpdate = fmt::format("UPDATE roles SET {} WHERE id = $1 RETURNING {}",
                                                 BuildUpdateSet(kRoleColumns, 2, {"id"}), kRoleColumns);
  std::optional<types::Role> out;
  st = run.QueryRow(call.ctx(), kUpdate, {next.id, next.name, next.description, next.created_at, next.updated_at},
                    [&](RowSource& row) -> Status {
                      VELNOR_ASSIGN_OR_RETURN(types::Role r, ScanRole(row));
                      out = std::move(r);
                      return Ok();
                    });
  if (!st || !out) return std::nullopt;
  out->permissions = SetList(Dedupe(in.permissions));
  // Old permissions go before the new ones are inserted, inside the transaction, so that a failed
  // insert does not leave the role stripped. Rows of the permissions table itself stay.
  if (!run.Exec(call.ctx(), "DELETE FROM role_permissions WHERE role_id = $1", {next.id})) return std::nullopt;
  if (!InsertRolePermissions(run, call.ctx(), next.id, out->permissions)) return std::nullopt;
  if (!call.Commit()) return std::nullopt;
  call.Notify();
  return out;
}

bool UserStore::DeleteRole(std::string_view id) {
  return DeleteWithLinks(s_, "DELETE FROM roles WHERE id = $1",
                         {"DELETE FROM role_permissions WHERE role_id = $1", "DELETE FROM user_roles WHERE role_id = $1"},
                         id);
}

// ================================================================= teams

Result<types::Team> UserStore::CreateTeam(types::Team team) {
  Call call(s_, true);
  if (!call.available()) return Fail(ErrUserDatabaseUnavailable);
  VELNOR_RETURN_IF_ERROR(call.Begin());
  VELNOR_ASSIGN_OR_RETURN(team.id, s_.NextDBID(call.ctx(), call.seq_tx(), "coordinator_team_seq", "team"));
  team.created_at = team.updated_at = s_.clock().Now().UTC();
  team.member_ids = Dedupe(team.member_ids);
  team.peer_ids = Dedupe(team.peer_ids);
  Runner run = call.run();
  static const std::string kInsert =
      fmt::format("INSERT INTO teams ({}) VALUES ({})", kTeamColumns, Placeholders(1, 7));
  // The row carries its own copies of the member and peer lists, and the link rows below repeat
  // them. Both are written in one transaction, as readers take peers from group_peers but merge
  // members from both places. The 7 placeholders have to match kTeamColumns and TeamInsertArgs.
  if (auto r = run.Exec(call.ctx(), kInsert, TeamInsertArgs(team)); !r) {
    if (IsUniqueViolation(r.error())) return Fail(ErrTeamNameExists);
    return Fail(r.error());
  }
  for (const auto& m : team.member_ids) VELNOR_RETURN_IF_ERROR(run.Exec(call.ctx(), kInsertTeamMember, {team.id, m}));
  for (const auto& p : team.peer_ids) VELNOR_RETURN_IF_ERROR(run.Exec(call.ctx(), kInsertGroupPeer, {team.id, p}));
  VELNOR_RETURN_IF_ERROR(call.Commit());
  call.Notify();
  team.member_ids.MarkSet();
  team.peer_ids.MarkSet();
  return team;
}

Result<std::optional<types::Team>> UserStore::ReadTeam(std::string_view id) {
  Call call(s_, false);
  if (!call.available()) return Fail(Wrap(ErrTeamStoreFailure, ErrUserDatabaseUnavailable.message()));
  Runner run = call.run();
  std::optional<types::Team> team;
  Status st = run.QueryRow(call.ctx(), TeamSelect() + " WHERE id = $1", {std::string(id)},
                           [&](RowSource& row) -> Status {
                             VELNOR_ASSIGN_OR_RETURN(types::Team t, ScanTeam(row));
                             team = std::move(t);
                             return Ok();
                           });
  if (!st) {
    // A missing team is an empty optional, not an error, so this test must come before TeamFailure
    // turns the error into a store failure.
    if (Is(st.error(), ErrNoRows)) return std::optional<types::Team>();
    return Fail(TeamFailure(st.error()));
  }
  CompleteTeam(s_, run, call.ctx(), *team);
  // The select blanks out the stored peer list, so there is nothing to fall back on: returning the
  // team here would show it as having no peers known.
  if (team->peer_ids.IsNull()) return Fail(Wrap(ErrTeamStoreFailure, "read the team's peers"));
  return team;
}

std::optional<types::Team> UserStore::GetTeam(std::string_view id) {
  auto team = ReadTeam(id);
  return team ? std::move(*team) : std::nullopt;
}

Result<std::vector<types::Team>> UserStore::ReadTeams() {
  std::vector<types::Team> teams;
  Call call(s_, false);
  if (!call.available()) return Fail(Wrap(ErrTeamStoreFailure, ErrUserDatabaseUnavailable.message()));
  Runner run = call.run();
  Status st = run.Query(call.ctx(), TeamSelect() + " ORDER BY id", {}, [&](RowSource& row) -> Status {
    auto t = ScanTeam(row);
    if (!t) {
      s_.logger().Warn("scan_row_skipped", {{"op", "ListTeams"}, {"error", t.error().message()}});
      return Ok();
    }
    teams.push_back(std::move(*t));
    return Ok();
  });
  if (!st) return Fail(TeamFailure(st.error()));
  // Every team's member and peer rows in one statement each, whatever the
  // number of teams.
  std::map<std::string, std::vector<std::string>> members, peers;
  Status ms = run.Query(call.ctx(), "SELECT team_id, user_id FROM team_members ORDER BY team_id, user_id", {},
                        [&](RowSource& row) -> Status {
                          std::string team, user;
                          if (auto r = row.ScanAll(&team, &user); !r) {
                            s_.logger().Warn("scan_row_skipped",
                                             {{"op", "loadTeamMembers"}, {"error", r.error().message()}});
                            return Ok();
                          }
                          members[std::move(team)].push_back(std::move(user));
                          return Ok();
                        });
  // Stricter than the member read above: a row that does not scan fails everything. Members can
  // fall back on the list stored with the team, but peers have no other source.
  Status ps = run.Query(call.ctx(), "SELECT group_id, peer_id FROM group_peers ORDER BY group_id, peer_id", {},
                        [&](RowSource& row) -> Status {
                          std::string group, peer;
                          VELNOR_RETURN_IF_ERROR(row.ScanAll(&group, &peer));
                          peers[std::move(group)].push_back(std::move(peer));
                          return Ok();
                        });
  if (!ps) return Fail(Wrap(ErrTeamStoreFailure, "read the teams' peers"));
  const std::vector<std::string> none;
  for (auto& t : teams) {
    auto m = members.find(t.id);
    auto p = peers.find(t.id);
    // Three cases for members: a failed query passes null and keeps the stored list, a team
    // without rows passes the empty vector, and otherwise its rows are merged in. Moving the peers
    // out of the map is fine because team ids are unique, so each entry is used once.
    FinishTeam(t, !ms ? nullptr : m == members.end() ? &none : &m->second,
               p == peers.end() ? json::List<std::string>::Empty() : json::List<std::string>(std::move(p->second)));
  }
  return teams;
}

std::vector<types::Team> UserStore::ListTeams() {
  auto teams = ReadTeams();
  return teams ? std::move(*teams) : std::vector<types::Team>{};
}

// Replaces the name, description, members and peers with what the input holds, including empty
// values. An empty optional means that no team has this id; a name already taken gives
// ErrTeamNameExists.
Result<std::optional<types::Team>> UserStore::ReplaceTeam(std::string_view id, const types::Team& in) {
  Call call(s_, true);
  auto failure = [](const Error& e) { return Fail(TeamFailure(e)); };
  if (!call.available()) return failure(ErrUserDatabaseUnavailable);
  if (auto begun = call.Begin(); !begun) return failure(begun.error());
  Runner run = call.run();
  std::optional<types::Team> stored;
  // Read first for created_at, which the update writes back with the other columns, and to learn
  // whether the team exists.
  Status st = run.QueryRow(call.ctx(), TeamSelect() + " WHERE id = $1", {std::string(id)},
                           [&](RowSource& row) -> Status {
                             VELNOR_ASSIGN_OR_RETURN(types::Team t, ScanTeam(row));
                             stored = std::move(t);
                             return Ok();
                           });
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return std::optional<types::Team>();
    return failure(st.error());
  }
  types::Team next;
  next.id = std::string(id);
  next.name = in.name;
  next.description = in.description;
  next.member_ids = Dedupe(in.member_ids);
  next.peer_ids = Dedupe(in.peer_ids);
  next.created_at = stored->created_at;
  next.updated_at = s_.clock().Now().UTC();
  static const std::string kUpdate = fmt::format("UPDATE teams SET {} WHERE id = $1 RETURNING {}",
                                                 BuildUpdateSet(kTeamColumns, 2, {"id"}), kTeamColumns);
  std::optional<types::Team> out;
  // TeamInsertArgs puts the id first, so it fits both the $1 of the WHERE clause and the values
  // numbered from $2.
  st = run.QueryRow(call.ctx(), kUpdate, TeamInsertArgs(next), [&](RowSource& row) -> Status {
    VELNOR_ASSIGN_OR_RETURN(types::Team t, ScanTeam(row));
    out = std::move(t);
    return Ok();
  });
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return std::optional<types::Team>();
    if (IsUniqueViolation(st.error())) return Fail(ErrTeamNameExists);
    return failure(st.error());
  }
  // The team's row, its member rows and its peer rows change in one transaction, so that the lists
  // in the row and the link tables agree afterwards.
  if (auto links = ReplaceLinks(run, call.ctx(), "DELETE FROM team_members WHERE team_id = $1", kInsertTeamMember,
                                next.id, next.member_ids, true);
      !links) {
    return failure(links.error());
  }
  if (auto links = ReplaceLinks(run, call.ctx(), "DELETE FROM group_peers WHERE group_id = $1", kInsertGroupPeer,
                                next.id, next.peer_ids, true);
      !links) {
    return failure(links.error());
  }
  if (auto done = call.Commit(); !done) return failure(done.error());
  call.Notify();
  // The lists come from the input as written, and not from a new read. They are marked set so that
  // a team emptied by the update shows empty lists and not null.
  out->member_ids = SetList(next.member_ids);
  out->peer_ids = SetList(next.peer_ids);
  return out;
}

std::optional<types::Team> UserStore::UpdateTeam(std::string_view id, const types::Team& in) {
  auto team = ReplaceTeam(id, in);
  return team ? std::move(*team) : std::nullopt;
}

Result<bool> UserStore::RemoveTeam(std::string_view id) {
  // Taken before the SqlCall, which holds the store lock. ValidateTeamDeletion takes the two in
  // the same order; turning it round in one place could deadlock against the other.
  std::lock_guard gateways(s_.site_gateway_mu());
  Call call(s_, true);
  auto failure = [](const Error& e) { return Fail(TeamFailure(e)); };
  if (!call.available()) return failure(ErrUserDatabaseUnavailable);
  // The check runs before Begin with a runner of its own, and another runner is taken once the
  // transaction is open. A refusal is returned as it is, not wrapped by TeamFailure, so its
  // message reaches the caller.
  Runner check = call.run();
  VELNOR_RETURN_IF_ERROR(ValidateTeamDeletionLocked(s_, check, call.ctx(), id));
  if (auto begun = call.Begin(); !begun) return failure(begun.error());
  Runner run = call.run();
  auto n = run.Exec(call.ctx(), "DELETE FROM teams WHERE id = $1", {std::string(id)});
  if (!n) return failure(n.error());
  // No row matched, so there was no such team: that is a false answer and not an error.
  if (*n < 1) return false;
  // The SQLite tables have no cascading keys, so the link rows are deleted here, before the commit
  // that removes the team.
  if (!call.postgres()) {
    for (std::string_view sql :
         {"DELETE FROM team_members WHERE team_id = $1", "DELETE FROM group_peers WHERE group_id = $1"}) {
      if (auto r = run.Exec(call.ctx(), sql, {std::string(id)}); !r) return failure(r.error());
    }
  }
  if (auto done = call.Commit(); !done) return failure(done.error());
  call.Notify();
  return true;
}

bool UserStore::DeleteTeam(std::string_view id) {
  // False may mean that the team is missing, is still in use or could not be deleted; RemoveTeam
  // tells these apart.
  auto deleted = RemoveTeam(id);
  return deleted && *deleted;
}

Status UserStore::ValidateTeamDeletion(std::string_view id) {
  // Runs the same check as RemoveTeam under the same locks, but deletes nothing. The locks end
  // with this call, which is why RemoveTeam checks again for itself.
  std::lock_guard gateways(s_.site_gateway_mu());
  Call call(s_, false);
  if (!call.available()) return Fail("database is unavailable");
  Runner run = call.run();
  return ValidateTeamDeletionLocked(s_, run, call.ctx(), id);
}

}  // namespace velnor::store
