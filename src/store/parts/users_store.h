// The store's console users, roles and teams: the `users` table with its
// `user_roles` and `team_members` links, `roles` with `permissions` and
// `role_permissions`, and `teams` with `team_members` and `group_peers`.
//
// One set of statements serves both databases: PostgreSQL when it is
// configured, else the side store's fallback tables (under the store lock;
// ids then come from the memory counter). There is no memory copy. Every
// write is one transaction and ends with the change signal. Deleting a
// user, role or team removes its link rows in both databases.
//
// E-mails are stored trimmed and lower-cased. Lists are de-duplicated as
// given (empty entries and exact repeats dropped, order kept) and stored as
// JSON text; a list that is never set stays unchanged in an update, a set
// empty one clears. Ids compare and sort as text.
//
// A UserStore is a view on one HybridStore: cheap to make, safe from any
// thread. No caller may hold the store lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "types/users.h"

namespace velnor::store {

class HybridStore;

// "database unavailable": no database to run on.
extern const Error ErrUserDatabaseUnavailable;
// Unique-key collisions, the same in both databases.
extern const Error ErrUserEmailExists;  // "user with this email already exists"
extern const Error ErrRoleNameExists;   // "role with this name already exists"
extern const Error ErrTeamNameExists;   // "team with this name already exists"
// Marks a database failure of the checked team operations (test with Is()).
extern const Error ErrTeamStoreFailure;

// A partial user update: only what is given changes.
struct UserUpdate {
  std::optional<std::string> name;
  std::optional<bool> disabled;
  std::optional<bool> must_change_password;
  std::string email;                // empty: not given
  std::string password;             // hash; empty: not given
  std::string supervisor_pin_hash;  // empty: not given
  Time supervisor_pin_at;           // zero: not given
  Time last_login;                  // zero: not given
  std::optional<std::vector<std::string>> role_ids;
  std::optional<std::vector<std::string>> team_ids;
  std::optional<std::vector<std::string>> permissions;
  std::optional<std::vector<std::string>> approval_required;
};

class UserStore {
 public:
  explicit UserStore(HybridStore& store) : s_(store) {}

  // --- users
  // Stores u under a new "user-<n>" id with the current time; the other
  // fields as given (lists de-duplicated). Fails with ErrUserEmailExists
  // for a taken e-mail, or the database's error; nothing is stored then.
  Result<types::User> CreateUser(types::User u);
  // The user with its role and team ids (ordered by id); nullopt when
  // missing or unreadable. A failed link read leaves that list never-set.
  std::optional<types::User> GetUser(std::string_view id);
  // The same with a failed read reported (the database's error), so that
  // an outage is not taken for a missing user.
  Result<std::optional<types::User>> ReadUser(std::string_view id);
  std::optional<types::User> GetUserByEmail(std::string_view email);
  // Every readable user ordered by id, with its links.
  std::vector<types::User> ListUsers();
  // The same, but a database that cannot be reached or a failed user read
  // is an error, never an empty list.
  Result<std::vector<types::User>> ReadUsers();
  // Merges u into the stored user: name, disabled and must-change always;
  // e-mail when not empty; password and PIN hashes when not empty; the PIN
  // time and last login when not zero; each list when set (links
  // replaced). Id, creation time and MFA fields are kept. The result
  // carries the given role and team lists (empty when not given). nullopt
  // when the user is missing or the write failed (nothing changes then).
  std::optional<types::User> UpdateUser(std::string_view id, const types::User& u);
  // The same with only the given fields of update.
  std::optional<types::User> UpdateUserPartial(std::string_view id, const UserUpdate& update);
  // True when a user was deleted, with its role and team links.
  bool DeleteUser(std::string_view id);
  // Writes the last login (and the update time) and nothing else, so a
  // concurrent change of other fields is never undone; the stored user, or
  // nullopt when there is none.
  std::optional<types::User> SetUserLastLogin(std::string_view id, Time t);
  // Writes the PIN hash and time (and the update time) and, when role_ids
  // is given, replaces the role links in the same transaction; nothing
  // else, so a concurrent disable or edit stays. The stored user, or
  // nullopt when there is none or the write failed (nothing changes then).
  std::optional<types::User> SetUserSupervisorPIN(std::string_view id, std::string_view hash, Time at,
                                                  const std::vector<std::string>* role_ids = nullptr);

  // --- roles
  // Stores role under a new "role-<n>" id with its permissions (repeats
  // dropped, order kept; the catalogue grows). Fails with ErrRoleNameExists
  // for a taken name, or the database's error.
  Result<types::Role> CreateRole(types::Role role);
  // Every readable role ordered by id, its permissions sorted by name (a
  // failed permission read leaves the list never-set).
  std::vector<types::Role> ListRoles();
  // As ListRoles, or the error when the roles could not be read.
  Result<std::vector<types::Role>> ReadRoles();
  std::optional<types::Role> GetRole(std::string_view id);
  // Replaces name (unless blank after trimming), description and the whole
  // permission set; nullopt when missing or the write failed.
  std::optional<types::Role> UpdateRole(std::string_view id, const types::Role& role);
  // True when a role was deleted, with its permission and user links.
  bool DeleteRole(std::string_view id);

  // --- teams
  // Stores team under a new "team-<n>" id, writing its member and peer
  // lists both as JSON and as link rows. Fails with ErrTeamNameExists for a
  // taken name, or the database's error (unknown ids among them with
  // PostgreSQL's keys).
  Result<types::Team> CreateTeam(types::Team team);
  // The team; members are its stored list followed by member rows not in
  // it (by user id), peers are its group_peers rows (by peer id).
  std::optional<types::Team> GetTeam(std::string_view id);
  std::vector<types::Team> ListTeams();
  // Replaces every field and both kinds of links; nullopt when missing or
  // the write failed.
  std::optional<types::Team> UpdateTeam(std::string_view id, const types::Team& team);
  // False, deleting nothing, when the team is missing or
  // ValidateTeamDeletion refuses it; otherwise deletes it with its links.
  bool DeleteTeam(std::string_view id);
  // The same operations with their failures reported: a database failure
  // is marked ErrTeamStoreFailure (one that could not reach the database
  // types::ErrStoreUnavailable instead); ReplaceTeam fails with ErrTeamNameExists
  // for a taken name, RemoveTeam with ValidateTeamDeletion's refusal.
  Result<std::vector<types::Team>> ReadTeams();
  Result<std::optional<types::Team>> ReadTeam(std::string_view id);
  Result<std::optional<types::Team>> ReplaceTeam(std::string_view id, const types::Team& team);
  Result<bool> RemoveTeam(std::string_view id);
  // Why the team may not be deleted, or Ok: "group id is required", "the
  // default All group cannot be deleted", "group is still used by policy
  // %s" (then setup key, ingress service, ingress path rule), or the
  // database's error ("database is unavailable" without one).
  Status ValidateTeamDeletion(std::string_view id);

 private:
  HybridStore& s_;
};

}  // namespace velnor::store
