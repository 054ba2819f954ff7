/*
 * Passes user, role and team calls to a store facade made anew for each call, and filters what
 * goes in and out. Writes first copy the caller's object field by field, so only chosen fields
 * reach the store, and users coming back lose their MFA fields. Failed list reads become
 * store-unavailable errors. The directory adapter used by authentication goes through the user
 * adapter, so the same filtering applies to it.
 */
#include "api/user_store_adapter.h"

#include "types/store_error.h"
#include "users/permissions.h"

namespace velnor::api {

namespace {

// A stored user without its MFA fields.
types::User UserCopy(types::User u) {
  // Callers see MFA as off for every user, whatever is stored, so this copy cannot tell them
  // whether a user has enrolled.
  u.mfa_enabled = false;
  u.mfa_secret.clear();
  return u;
}

// Lets lookups and updates return their result in one step: a missing user stays missing and is
// not turned into an empty one.
std::optional<types::User> UserCopy(std::optional<types::User> u) {
  if (!u) return std::nullopt;
  return UserCopy(std::move(*u));
}

// Lists the fields a caller may set; the rest reach the store with their default values. A field
// newly added to types::User is not saved through this adapter until it is copied here.
types::User UserInput(const types::User& u) {
  types::User in;
  in.email = u.email;
  in.name = u.name;
  in.permissions = u.permissions;
  in.approval_required = u.approval_required;
  in.role_ids = u.role_ids;
  in.team_ids = u.team_ids;
  in.disabled = u.disabled;
  in.password = u.password;
  in.must_change_password = u.must_change_password;
  in.supervisor_pin_hash = u.supervisor_pin_hash;
  in.supervisor_pin_at = u.supervisor_pin_at;
  return in;
}

// Only these three fields are taken from the caller, so an id set on the role is dropped; updates
// name their target by the separate id argument.
types::Role RoleInput(const types::Role& r) {
  types::Role in;
  in.name = r.name;
  in.description = r.description;
  in.permissions = r.permissions;
  return in;
}

// Works as RoleInput does: member and peer lists pass, an id set by the caller does not.
types::Team TeamInput(const types::Team& t) {
  types::Team in;
  in.name = t.name;
  in.description = t.description;
  in.member_ids = t.member_ids;
  in.peer_ids = t.peer_ids;
  return in;
}

}  // namespace

Result<types::Role> UserStoreAdapter::CreateRole(const types::Role& role) { return ops().CreateRole(RoleInput(role)); }
Result<types::Team> UserStoreAdapter::CreateTeam(const types::Team& team) { return ops().CreateTeam(TeamInput(team)); }
// The result is opened by hand because the user inside must be stripped before it is wrapped
// again; the store's error passes on as it is.
Result<types::User> UserStoreAdapter::CreateUser(const types::User& user) {
  auto u = ops().CreateUser(UserInput(user));
  if (!u) return Fail(u.error());
  return UserCopy(std::move(*u));
}
bool UserStoreAdapter::DeleteRole(std::string_view id) { return ops().DeleteRole(id); }
bool UserStoreAdapter::DeleteTeam(std::string_view id) { return ops().DeleteTeam(id); }
bool UserStoreAdapter::DeleteUser(std::string_view id) { return ops().DeleteUser(id); }
std::optional<types::Role> UserStoreAdapter::GetRole(std::string_view id) { return ops().GetRole(id); }
std::optional<types::Team> UserStoreAdapter::GetTeam(std::string_view id) { return ops().GetTeam(id); }
std::optional<types::User> UserStoreAdapter::GetUser(std::string_view id) { return UserCopy(ops().GetUser(id)); }
std::optional<types::User> UserStoreAdapter::GetUserByEmail(std::string_view email) {
  return UserCopy(ops().GetUserByEmail(email));
}
// Any failed list read is an outage to the caller: a partial or empty
// list would be answered as the truth.
template <typename T>
Result<T> Listed(Result<T> r) {
  if (!r) return Fail(types::StoreUnavailable(r.error()));
  return r;
}
Result<std::vector<types::Role>> UserStoreAdapter::ListRoles() { return Listed(ops().ReadRoles()); }
Result<std::vector<types::Team>> UserStoreAdapter::ListTeams() { return Listed(ops().ReadTeams()); }
Result<std::vector<types::User>> UserStoreAdapter::ListUsers() {
  // Returns early with the converted error, so the loop below only sees a complete list.
  VELNOR_ASSIGN_OR_RETURN(auto users, Listed(ops().ReadUsers()));
  std::vector<types::User> out;
  for (auto& u : users) out.push_back(UserCopy(std::move(u)));
  return out;
}
std::optional<types::Role> UserStoreAdapter::UpdateRole(std::string_view id, const types::Role& role) {
  return ops().UpdateRole(id, RoleInput(role));
}
std::optional<types::Team> UserStoreAdapter::UpdateTeam(std::string_view id, const types::Team& team) {
  return ops().UpdateTeam(id, TeamInput(team));
}
std::optional<types::User> UserStoreAdapter::UpdateUser(std::string_view id, const types::User& user) {
  return UserCopy(ops().UpdateUser(id, UserInput(user)));
}

std::optional<types::User> UserStoreAdapter::SetSupervisorPIN(std::string_view id, std::string_view hash, Time at,
                                                             const std::vector<std::string>* role_ids) {
  return UserCopy(ops().SetUserSupervisorPIN(id, hash, at, role_ids));
}

std::optional<types::User> UserStoreAdapter::SetUserLastLogin(std::string_view id, Time t) {
  return UserCopy(ops().SetUserLastLogin(id, t));
}

// Looks up through UserStoreAdapter and not the store itself, so authentication also gets users
// without MFA fields.
std::optional<types::User> UserDirectoryAdapter::GetUserByEmail(std::string_view email) {
  return users_.GetUserByEmail(email);
}
std::optional<types::User> UserDirectoryAdapter::GetUser(std::string_view id) { return users_.GetUser(id); }
std::optional<types::User> UserDirectoryAdapter::SetUserLastLogin(std::string_view id, Time t) {
  return users_.SetUserLastLogin(id, t);
}
Scopes UserDirectoryAdapter::ComputeUserScopes(const Scopes& role_ids, const Scopes& permissions) {
  // The order of the last two arguments is the reverse of this method's parameters. Both have the
  // same type, so a mix-up would compile and treat role ids as permissions.
  users::ScopeSet set = users::ComputeUserScopes(users::RolesOrNone(users_), permissions, role_ids);
  return Scopes(set.begin(), set.end());
}

}  // namespace velnor::api
