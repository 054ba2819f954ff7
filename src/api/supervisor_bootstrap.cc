// The supervisor invariant and its start-up bootstrap.
#include "api/supervisor.h"
#include "base/strings.h"

namespace velnor::api {

namespace {

// These codes are the machine-readable half of a broken result: they are logged as the reason, and
// the tests expect the literal strings, so renaming one changes what log readers and clients match
// on.
constexpr std::string_view kRoleMissing = "SUPERVISOR_ROLE_MISSING";
constexpr std::string_view kUserMissing = "SUPERVISOR_USER_MISSING";
constexpr std::string_view kPINMissing = "SUPERVISOR_PIN_MISSING";

constexpr std::string_view kPromoteRemedy =
    "run the supervisor repair (RepairSupervisor) with the e-mail address of the user to promote; it creates the "
    "Supervisor role when missing and hands back a new PIN";
constexpr std::string_view kPINRemedy =
    "set a new supervisor PIN for the first supervisor through the users API, or run the supervisor repair "
    "(RepairSupervisor) with its e-mail address";

// The braces fill the result by position (ok, code, message, remediation), so a reordered struct
// would mix up the texts without a compile error. The views are copied, so the result does not
// depend on the caller's strings.
SupervisorInvariantCheck Broken(std::string_view code, std::string_view message, std::string_view remedy) {
  return {false, std::string(code), std::string(message), std::string(remedy)};
}

// Whether one of the user's references resolves (by id or name, any case)
// to a role named name; bare names without a stored role do not count.
bool userHasRoleName(const types::User& u, const std::vector<types::Role>& roles, std::string_view name) {
  // Both names are trimmed and lowercased, so a role stored as " admin " still matches "Admin".
  std::string want = AsciiLower(TrimSpace(name));
  for (const auto& ref : u.role_ids) {
    const types::Role* r = users::findRoleByIDOrName(roles, ref);
    if (r != nullptr && AsciiLower(TrimSpace(r->name)) == want) return true;
  }
  return false;
}

// Each reference replaced by the id of the role it resolves to; the others
// kept as they are, one entry per input entry.
std::vector<std::string> normalizeCoordinatorRoleIDs(const std::vector<std::string>& refs,
                                                     const std::vector<types::Role>& roles) {
  std::vector<std::string> out;
  for (const auto& ref : refs) {
    const types::Role* r = users::findRoleByIDOrName(roles, ref);
    // An unresolved reference stays, so a promotion does not drop it: {"admin", "custom"} becomes
    // the Admin role's id and "custom". Duplicates are left for the caller to remove.
    out.push_back(r != nullptr && !r->id.empty() ? r->id : ref);
  }
  return out;
}

// Whom to promote: the first enabled "Admin", else the first enabled user,
// else the first user. users is not empty.
const types::User& chooseBootstrapSupervisor(const std::vector<types::User>& users,
                                             const std::vector<types::Role>& roles) {
  for (const auto& u : users) {
    if (!u.disabled && userHasRoleName(u, roles, "Admin")) return u;
  }
  for (const auto& u : users) {
    if (!u.disabled) return u;
  }
  // Reached when every user is disabled. The result refers into users, so the list must outlive
  // it, and front() on an empty list would be undefined.
  return users.front();
}

}  // namespace

// Reads the store afresh on each call and changes nothing. The order of the checks decides the
// code: role first, then a user holding it, then that user's PIN.
SupervisorInvariantCheck SupervisorService::checkSupervisorInvariant() {
  if (!o_.store) return Broken(kRoleMissing, "coordinator store unavailable", "check coordinator startup logs");
  std::optional<types::Role> role = findRoleByName("Supervisor");
  if (!role || role->id.empty()) {
    return Broken(kRoleMissing, "supervisor role is missing from the database", kPromoteRemedy);
  }
  std::vector<types::Role> roles = RolesOrNone(*o_.store);
  // Only the first supervisor in list order decides, enabled or not.
  for (const auto& u : UsersOrNone(*o_.store)) {
    if (!users::userHasSupervisorRole(roles, u)) continue;
    // Returning here, not going on, is what makes the first supervisor decisive: one without a PIN
    // breaks the invariant even when the next one has a PIN.
    if (u.supervisor_pin_hash.empty()) return Broken(kPINMissing, "supervisor user has no PIN", kPINRemedy);
    return SupervisorInvariantCheck{true, "", "", ""};
  }
  return Broken(kUserMissing, "no supervisor user exists", kPromoteRemedy);
}

void SupervisorService::checkSupervisorInvariantAndLog() {
  SupervisorInvariantCheck c = checkSupervisorInvariant();
  if (c.ok) {
    Info("supervisor_self_check_ok");
    return;
  }
  logSupervisorInvariantBroken(c.code);
}

// Runs the check again and prefers its findings; the code passed in is the fallback for when the
// second check finds nothing wrong, and then the remediation is empty.
void SupervisorService::logSupervisorInvariantBroken(std::string_view code, std::string_view user_id,
                                                     std::string_view email) {
  if (o_.logger == nullptr) return;
  SupervisorInvariantCheck c = checkSupervisorInvariant();
  std::string reason = c.code.empty() ? std::string(code) : c.code;
  std::string message = c.message.empty() ? std::string("supervisor invariant is broken") : c.message;
  // The user fields are left out when unknown, so a log line does not carry empty ids or
  // addresses.
  if (!user_id.empty() && !email.empty()) {
    Err("supervisor_self_check_failed", {{"reason", reason}, {"message", message}, {"remediation", c.remediation},
                                         {"user_id", user_id}, {"email", email}});
  } else if (!user_id.empty()) {
    Err("supervisor_self_check_failed",
        {{"reason", reason}, {"message", message}, {"remediation", c.remediation}, {"user_id", user_id}});
  } else if (!email.empty()) {
    Err("supervisor_self_check_failed",
        {{"reason", reason}, {"message", message}, {"remediation", c.remediation}, {"email", email}});
  } else {
    Err("supervisor_self_check_failed", {{"reason", reason}, {"message", message}, {"remediation", c.remediation}});
  }
}

// Returns the new plaintext PIN, or an empty string on failure. The user comes by value with the
// role list to be stored, so a caller promotes someone by editing role_ids first. Nothing is
// written until PIN and hash both exist.
std::string SupervisorService::rotateBootstrapSupervisorPIN(types::User user, std::string_view event) {
  auto pin = users::generateCoordinatorSupervisorPIN();
  if (!pin) {
    Err("supervisor_pin_generation_failed", {{"user_id", user.id}, {"error", pin.error().message()}});
    return "";
  }
  auto hash = o_.hash(*pin);
  if (!hash) {
    Err("supervisor_pin_hash_failed", {{"user_id", user.id}, {"error", hash.error().message()}});
    return "";
  }
  // Running this on references that are already ids is harmless, since an id resolves to its own
  // role. The backfill path needs it, because its user comes straight from the store.
  std::vector<std::string> refs = normalizeCoordinatorRoleIDs(user.role_ids, RolesOrNone(*o_.store));
  // The promotion and the PIN are one write, of those columns alone.
  if (!o_.store->SetSupervisorPIN(user.id, *hash, o_.clock->Now().UTC(), &refs)) {
    Err("supervisor_pin_update_failed", {{"user_id", user.id}});
    return "";
  }
  Info(event, {{"user_id", user.id}, {"email", user.email}});
  return std::move(*pin);
}

// Needs the Supervisor role to exist already, as it creates none. It then takes one path: fill in
// the first supervisor's missing PIN, promote a user when there is no supervisor, or log that
// nobody can be promoted.
void SupervisorService::initSupervisorBootstrap() {
  if (!o_.store) return;
  std::optional<types::Role> role = findRoleByName("Supervisor");
  if (!role || role->id.empty()) {
    logSupervisorInvariantBroken(kRoleMissing);
    return;
  }
  std::vector<types::Role> roles = RolesOrNone(*o_.store);
  std::vector<types::User> all = UsersOrNone(*o_.store);
  for (const auto& u : all) {
    if (!users::userHasSupervisorRole(roles, u)) continue;
    // The && keeps an existing PIN: rotation runs only for an empty hash, and the warning only
    // follows a PIN that was stored.
    if (u.supervisor_pin_hash.empty() && !rotateBootstrapSupervisorPIN(u, "supervisor_pin_backfilled").empty()) {
      Warn("supervisor_bootstrap_pin_created",
           {{"user_id", u.id},
            {"email", u.email},
            {"note", "One-time bootstrap PIN generated because this Supervisor had no PIN. Rotate it from the "
                     "dashboard after login."}});
    }
    checkSupervisorInvariantAndLog();
    return;
  }
  if (!all.empty()) {
    // A copy, because the role list is edited next and must reach the store only through the PIN
    // write.
    types::User pick = chooseBootstrapSupervisor(all, roles);
    if (!pick.id.empty()) {
      // For a user with {"admin", "custom"} this gives the Admin id, "custom" and the Supervisor
      // id, without repeats.
      pick.role_ids = users::dedupeStrings(normalizeCoordinatorRoleIDs(pick.role_ids, roles), {role->id});
      if (!rotateBootstrapSupervisorPIN(pick, "supervisor_bootstrap_promoted").empty()) {
        Warn("supervisor_bootstrap_pin_created",
             {{"user_id", pick.id},
              {"email", pick.email},
              {"note", "One-time bootstrap PIN generated because no Supervisor user existed. Rotate it from the "
                       "dashboard after login."}});
      }
      // Checks what the store now holds, not the edited copy, so a failed write is logged as a
      // missing supervisor.
      checkSupervisorInvariantAndLog();
      return;
    }
  }
  // Reached with no users at all, or when the chosen user has no id to write to.
  logSupervisorInvariantBroken(kUserMissing);
}

}  // namespace velnor::api
