// The supervisor repair: a named user becomes a supervisor with a new PIN.
#include "api/supervisor.h"
#include "base/strings.h"

namespace velnor::api {

const Error ErrSupervisorRepairNoStore("repair-supervisor: store is not initialized");
const Error ErrSupervisorRepairUserNotFound("repair-supervisor: user not found");
const Error ErrSupervisorRepairPersistFailed("repair-supervisor: failed to persist user");

// The role is settled before the user is looked up, so a call for an unknown email can still
// create the default roles. The user is written once, after the PIN has been made and hashed, so a
// failure in either leaves the old PIN in place.
Result<RepairSupervisorResult> SupervisorService::RepairSupervisor(std::string_view email) {
  if (!o_.store) return Fail(ErrSupervisorRepairNoStore);
  RepairSupervisorResult out;
  std::optional<types::Role> role = findRoleByName("Supervisor");
  if (!role || role->id.empty()) {
    initDefaultRoles();
    role = findRoleByName("Supervisor");
    if (!role || role->id.empty()) return Fail("repair-supervisor: failed to create supervisor role");
    out.created_role = true;
  }
  std::optional<types::User> user = o_.store->GetUserByEmail(email);
  if (!user || user->id.empty()) return Fail(ErrSupervisorRepairUserNotFound);
  auto pin = users::generateCoordinatorSupervisorPIN();
  if (!pin) return Fail(Wrap(pin.error(), "repair-supervisor: pin generation"));
  auto hash = o_.hash(*pin);
  if (!hash) return Fail(Wrap(hash.error(), "repair-supervisor: pin hash"));

  std::vector<types::Role> roles = RolesOrNone(*o_.store);
  std::vector<std::string> refs;
  // A user's role references may be ids or names. Known ones become ids so that the merge with
  // role->id can spot a repeat: a user holding "Supervisor" ends with that role's id once, not
  // with name and id. Unknown references are kept as they are.
  for (const auto& ref : user->role_ids) {
    const types::Role* r = users::findRoleByIDOrName(roles, ref);
    refs.push_back(r != nullptr && !r->id.empty() ? r->id : ref);
  }
  refs = users::dedupeStrings(refs, {role->id});
  Time now = o_.clock->Now().UTC();
  // A disabled user is promoted and stays disabled; only the PIN and the
  // role links are written, so nothing else changed meanwhile is undone.
  if (!o_.store->SetSupervisorPIN(user->id, *hash, now, &refs)) {
    return Fail(WrapWith(ErrSupervisorRepairPersistFailed,
                         ErrSupervisorRepairPersistFailed.message() + " (user_id=" + user->id + ")"));
  }
  Info("supervisor_repair_applied",
       {{"user_id", user->id}, {"email", user->email}, {"supervisor_id", role->id}, {"created_role", out.created_role}});
  // The store received the hash and the log entry leaves the PIN out, so this result is how the
  // caller learns it.
  out.plaintext_pin = std::move(*pin);
  out.user_id = user->id;
  out.user_email = user->email;
  out.supervisor_id = role->id;
  out.regenerated_at = now.FormatRFC3339();
  return out;
}

}  // namespace velnor::api
