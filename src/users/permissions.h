// The permission model: which scopes a permission-guarded route accepts,
// how a user's own permissions and roles become session scopes, the three
// built-in roles, and who carries supervisor authority.
//
// Permissions are lower-case strings (the 46 words of
// types::kPermissionWords); scopes are what a credential carries. Every
// function here is pure and safe from any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "types/users.h"

namespace velnor::users {

using Strings = std::vector<std::string>;
using ScopeSet = std::set<std::string>;

// Joins first and second, trims every entry, drops empty ones and repeats
// compared without regard to case (the first spelling is kept), in order.
Strings dedupeStrings(const Strings& first, const Strings& second = {});
// Both lists, deduplicated, hold the same entries ignoring case.
bool sameStringSet(const Strings& a, const Strings& b);

// The scopes a route asking for permission accepts: ["admin"] for a blank
// permission, ["supervisor"] for exactly "supervisor", else the permission
// and "admin", and "read" for "read" and "...:read" (case-sensitive).
Strings permissionScopes(std::string_view permission);

// One permission's share of a user's scopes: the trimmed permission itself
// and the global scopes it implies.
void addRolePermissionScopes(ScopeSet& set, std::string_view permission);
// The share of a role reference that names no stored role: global scopes
// by well-known names ("owner", "admin", "viewer", ...); never the name.
void addRoleNameScopes(ScopeSet& set, std::string_view name);

// "*", "owner", "master", "superadmin" or "supervisor", trimmed, any case.
bool permissionGrantsSupervisorAuthority(std::string_view permission);

// The first role whose trimmed id or name equals the trimmed value, both
// without regard to case; nullptr when none.
const types::Role* findRoleByIDOrName(const std::vector<types::Role>& roles, std::string_view value);

// A user carries supervisor authority through a supervisor-authority word
// among its own permissions, a role reference "supervisor", or a reference
// that resolves to the role named "Supervisor". Role permissions do not
// count.
bool userHasSupervisorRole(const std::vector<types::Role>& roles, const types::User& user);

// The scopes of a user with these permissions and role references, given
// every stored role (with permissions). A reference is resolved by exact id
// first, then by findRoleByIDOrName; an unresolved one counts by its name.
// The disabled flag plays no part.
ScopeSet ComputeUserScopes(const std::vector<types::Role>& roles, const Strings& permissions,
                           const Strings& role_ids);

// A built-in role.
struct DefaultRoleSpec {
  std::string name;
  std::string description;
  Strings permissions;
};
// "Supervisor", "Admin" and "Auditor", in the order they are ensured.
const std::vector<DefaultRoleSpec>& defaultRoleSpecs();

// Whether a stored built-in role's permissions are a set that older
// releases shipped (or none at all), so start-up replaces them with the
// current spec; an operator's own edits are kept.
bool defaultRoleNeedsUpgrade(std::string_view spec_name, const Strings& stored);

}  // namespace velnor::users
