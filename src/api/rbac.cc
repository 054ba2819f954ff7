// Built-in roles and session scopes.
#include "api/supervisor.h"
#include "auth/password.h"
#include "base/strings.h"

namespace velnor::api {

// Fills only the hooks the caller left empty, so a given hash, check or delay is kept. lockout_
// takes its clock from o_ because the parameter o has already been moved from; o_ must therefore
// stay declared before lockout_ in the class.
SupervisorService::SupervisorService(SupervisorOptions o) : o_(std::move(o)), lockout_({}, o_.clock) {
  if (!o_.hash) o_.hash = [](std::string_view s) { return auth::HashPassword(s, auth::kBcryptCost); };
  if (!o_.check) o_.check = [](std::string_view hash, std::string_view s) { return auth::CheckPassword(hash, s); };
  if (!o_.delay) o_.delay = auth::DefaultDelayScheduler();
}

void SupervisorService::Info(std::string_view event, core::LogFields fields) {
  if (o_.logger != nullptr) o_.logger->Info(event, std::move(fields));
}
void SupervisorService::Warn(std::string_view event, core::LogFields fields) {
  if (o_.logger != nullptr) o_.logger->Warn(event, std::move(fields));
}
void SupervisorService::Err(std::string_view event, core::LogFields fields) {
  if (o_.logger != nullptr) o_.logger->Error(event, std::move(fields));
}

// Trims and lowercases both sides, so a stored " Admin " is found by "admin"; the first match in
// store order wins. No store and no match both give nullopt.
std::optional<types::Role> SupervisorService::findRoleByName(std::string_view name) {
  if (!o_.store) return std::nullopt;
  std::string want = AsciiLower(TrimSpace(name));
  for (auto& r : RolesOrNone(*o_.store)) {
    if (AsciiLower(TrimSpace(r.name)) == want) return std::move(r);
  }
  return std::nullopt;
}

void SupervisorService::initDefaultRoles() {
  // This check also covers ensureDefaultRole, which dereferences o_.store without testing it
  // again.
  if (!o_.store) return;
  for (const auto& spec : users::defaultRoleSpecs()) ensureDefaultRole(spec);
}

// Ends in one of three ways: a missing role is created, one that defaultRoleNeedsUpgrade picks out
// is overwritten from the spec, and any other is left as stored. A failed write is only logged, so
// the remaining specs still get their turn.
void SupervisorService::ensureDefaultRole(const users::DefaultRoleSpec& spec) {
  std::optional<types::Role> found = findRoleByName(spec.name);
  if (!found) {
    types::Role role;
    role.name = spec.name;
    role.description = spec.description;
    role.permissions = users::dedupeStrings(spec.permissions);
    if (!o_.store->CreateRole(role)) Warn("default_role_create_failed", {{"role", spec.name}});
    return;
  }
  if (users::defaultRoleNeedsUpgrade(spec.name, found->permissions)) {
    // Starting from a copy of the stored role keeps the fields not assigned below. The name is
    // assigned too, because the lookup ignores case and outer spaces and may have matched another
    // spelling.
    types::Role role = *found;
    role.name = spec.name;
    role.description = spec.description;
    role.permissions = users::dedupeStrings(spec.permissions);
    if (!o_.store->UpdateRole(found->id, role)) {
      Warn("default_role_update_failed", {{"role", spec.name}, {"role_id", found->id}});
    }
    return;
  }
  // An operator's edits to a built-in role survive restarts.
  if (!users::sameStringSet(found->permissions, spec.permissions)) {
    Info("default_role_preserved", {{"role", spec.name}, {"role_id", found->id}});
  }
}

std::vector<std::string> SupervisorService::ComputeUserScopes(const std::vector<std::string>& role_ids,
                                                              const std::vector<std::string>& permissions) {
  // Without a store the role list is empty, and the scopes are computed from the direct
  // permissions and role ids alone.
  std::vector<types::Role> roles = o_.store ? RolesOrNone(*o_.store) : std::vector<types::Role>{};
  users::ScopeSet set = users::ComputeUserScopes(roles, permissions, role_ids);
  return std::vector<std::string>(set.begin(), set.end());
}

}  // namespace velnor::api
