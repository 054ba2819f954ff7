// The API object's side of users, roles and approvals: the built-in roles
// and session scopes, the supervisor invariant with its start-up bootstrap
// and repair, the three supervisor-PIN endpoints, and the approval gate in
// front of configured actions.
//
// A supervisor is a user with supervisor authority (users/permissions.h);
// each holds a six-digit PIN kept only as a bcrypt hash. A user whose
// "approval_required_actions" cover an action passes a gated route only
// with a supervisor's approval token ("X-Supervisor-Approval") or PIN
// ("X-Supervisor-Pin"). A stored API token acts for the user who made it:
// it carries that user's gate, and its PIN guesses count as that user's.
// PIN guesses are counted per caller, at the verification endpoint and on
// gated requests alike, so a gated user cannot guess faster by sending
// PINs with requests and no caller can lock out another; each guess is
// counted before its bcrypt check, so parallel guesses get no further than
// serial ones. Checks of a supervisor's own PIN (the own-PIN check and the
// PIN change) count under that supervisor's key. Waits the lockout imposes
// detach the response and finish it from a timer: no worker sleeps.
//
// Neither a PIN nor a hash is ever logged. Everything here is safe for
// concurrent requests; the service keeps no state besides the lockout.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/services.h"
#include "auth/task_runner.h"
#include "base/error.h"
#include "base/time.h"
#include "core/http.h"
#include "core/log.h"
#include "types/monitoring.h"
#include "users/approval.h"
#include "users/handlers.h"
#include "users/lockout.h"
#include "users/permissions.h"
#include "users/store.h"

namespace velnor::api {

// {"code": code, "error": message, "message": message} and a line feed,
// "application/json", status.
void sendCoordinatorJSONError(core::http::ResponseWriter& w, int status, std::string_view message,
                              std::string_view code);

// The supervisor invariant: the "Supervisor" role exists and the first user
// with supervisor authority holds a PIN. The remediation goes to the log
// only.
struct SupervisorInvariantCheck {
  bool ok = false;
  std::string code;  // "SUPERVISOR_ROLE_MISSING", "SUPERVISOR_USER_MISSING", "SUPERVISOR_PIN_MISSING"
  std::string message;
  std::string remediation;
};

struct RepairSupervisorResult {
  std::string plaintext_pin;  // for the operator who ran the repair; never logged
  std::string user_id;
  std::string user_email;
  std::string supervisor_id;  // the Supervisor role's id
  bool created_role = false;
  std::string regenerated_at;  // RFC 3339, whole seconds
};

extern const Error ErrSupervisorRepairNoStore;        // "repair-supervisor: store is not initialized"
extern const Error ErrSupervisorRepairUserNotFound;   // "repair-supervisor: user not found"
extern const Error ErrSupervisorRepairPersistFailed;  // "repair-supervisor: failed to persist user"

struct SupervisorOptions {
  std::shared_ptr<users::Store> store;  // null: nothing to check, every PIN refused
  core::StructuredLogger* logger = nullptr;
  types::EventFunc events;  // approvals go here; may be empty
  users::HashFunc hash;  // bcrypt at cost 10
  std::function<bool(std::string_view hash, std::string_view secret)> check;
  const Clock* clock = &SystemClock();
  // The approval key's seed as it stands at each call (the primary API
  // token, else the internal one, else the deployment's or the random one).
  std::function<std::string()> approval_seed;
  // Where the lockout's waits run; empty: the process timer.
  auth::DelayScheduler delay;
  // Who made the stored API token with this id (its "created_by"); nullopt
  // for no such token. Empty: tokens act for nobody.
  std::function<std::optional<std::string>(std::string_view token_id)> token_creator;
};

class SupervisorService : public std::enable_shared_from_this<SupervisorService> {
 public:
  explicit SupervisorService(SupervisorOptions o);

  // --- built-in roles and scopes
  // Creates the three built-in roles that are missing and upgrades those
  // still holding an older release's permissions; logs failures.
  void initDefaultRoles();
  void ensureDefaultRole(const users::DefaultRoleSpec& spec);
  // The first stored role named name (trimmed, any case).
  std::optional<types::Role> findRoleByName(std::string_view name);
  // A user's session scopes from its permissions and role references.
  std::vector<std::string> ComputeUserScopes(const std::vector<std::string>& role_ids,
                                             const std::vector<std::string>& permissions);

  // --- invariant, bootstrap, repair
  SupervisorInvariantCheck checkSupervisorInvariant();
  // Logs "supervisor_self_check_ok", or the broken invariant.
  void checkSupervisorInvariantAndLog();
  // "supervisor_self_check_failed" with a fresh check's reason, message and
  // remediation (and user_id and email when given).
  void logSupervisorInvariantBroken(std::string_view code, std::string_view user_id = "",
                                    std::string_view email = "");
  // At start: gives the first supervisor a PIN when it has none, or, with
  // no supervisor at all, promotes one user (an enabled "Admin" first)
  // with a fresh PIN. The PIN reaches nobody: operators set their own
  // through the users API or run the repair.
  void initSupervisorBootstrap();
  // Makes the user with that e-mail a supervisor with a new PIN, creating
  // the built-in roles when the Supervisor role is missing; the PIN is in
  // the result for the caller to hand to the operator.
  Result<RepairSupervisorResult> RepairSupervisor(std::string_view email);

  // --- PIN and approval tokens
  // The enabled supervisor whose PIN this is (each one's hash is tried in
  // list order); nullopt when none matches or the invariant is broken.
  std::optional<types::User> validateSupervisorPIN(std::string_view pin);
  // The caller's user when it is an enabled supervisor.
  std::optional<types::User> currentSupervisorUser(const core::http::Request& r);
  // Whom an acting identity acts for: a stored API token ("api_token:" and
  // its id) for its creator, followed through tokens that made tokens;
  // any other identity (a user id, the static token) for itself.
  std::string principalOf(std::string_view identity);

  // A guess at a PIN, counted before it is checked.
  struct PINGuess {
    enum class Outcome { kLocked, kAccepted, kRefused };
    Outcome outcome = Outcome::kRefused;
    Duration wait;  // kLocked: the time left; kRefused: the wait before answering
    std::optional<types::User> supervisor;  // kAccepted: whose PIN it was
  };
  // Any enabled supervisor's PIN, guessed with the credential whose acting
  // identity this is (the verification endpoint and the gates). Guesses
  // spend that credential's own budget and, for a stored API token, also
  // the one budget of all tokens its principal made: minting tokens buys
  // no more guesses, and no token spends the budget of the credential that
  // made it, so a reader's token cannot lock out the token of its maker.
  // A token is refused while its principal's own budget is locked too.
  PINGuess guessSupervisorPIN(std::string_view identity, std::string_view pin);
  // Whether guesses with the credential of identity are locked out now.
  users::LockoutTracker::LockState supervisorPINLocked(std::string_view identity);
  // The supervisor me's own PIN (the own-PIN check and the PIN change).
  PINGuess guessOwnSupervisorPIN(const types::User& me, std::string_view pin);
  // The approval key of the current seed (32 bytes).
  std::string supervisorApprovalSecret();
  Result<users::IssuedApproval> issueSupervisorApprovalToken(std::string_view actor_id, std::string_view action,
                                                             std::string_view resource,
                                                             std::string_view supervisor_id);
  std::optional<std::string> validateSupervisorApprovalToken(std::string_view token, std::string_view actor_id,
                                                             std::string_view action, std::string_view resource);
  std::optional<std::string> validateSupervisorApprovalTokenWithAliases(std::string_view token,
                                                                        std::string_view actor_id,
                                                                        std::string_view primary,
                                                                        const std::vector<std::string>& aliases,
                                                                        std::string_view resource);

  // POST "/v1/auth/supervisor-pin/verify" {"pin", "action", "resource"}:
  // any supervisor's PIN; with an action, an approval token for the caller
  // (for a stored API token, for the user it acts for).
  void handleVerifySupervisorPIN(core::http::ResponseWriter& w, core::http::Request& r);
  // POST "/v1/auth/supervisor-pin/current" {"current_pin"}: the caller's own.
  void handleVerifyOwnSupervisorPIN(core::http::ResponseWriter& w, core::http::Request& r);
  // POST or PUT "/v1/auth/supervisor-pin" {"current_pin", "new_pin"};
  // wrong current PINs spend the supervisor's own lockout budget.
  void handleChangeSupervisorPIN(core::http::ResponseWriter& w, core::http::Request& r);

  // --- the gate
  // next, behind supervisor approval for action (next itself for a blank
  // action). The alias form also matches and accepts tokens for aliases.
  core::http::Handler requireSupervisorApproval(std::string action, core::http::Handler next);
  core::http::Handler requireSupervisorApprovalWithAliases(std::string primary, std::vector<std::string> aliases,
                                                           core::http::Handler next);
  // The remote-SSH approval step: every caller, whatever its approval
  // list, shows an approval token for "remote_ssh:start" or a supervisor
  // PIN (the headers, else the JSON body's "pin"; a body over max_body bytes
  // is then answered 413). PINs spend the verification lockout.
  core::http::Handler requireSupervisorForSSH(int64_t max_body, core::http::Handler next);
  // Whether the actor must get approval for the action (or one of the
  // aliases), and its user record when one was loaded. kUnknownCreator: a
  // stored token acting for a user (or a token) the store no longer has.
  struct ApprovalNeed {
    enum class Kind { kNone, kRequired, kUnknownCreator };
    Kind kind = Kind::kNone;
    std::optional<types::User> user;
  };
  ApprovalNeed userRequiresSupervisorApprovalWithAliases(std::string_view actor_id, std::string_view primary,
                                                         const std::vector<std::string>& aliases);
  // The "auth.supervisor_approval" event.
  void recordSupervisorApproval(std::string_view actor_id, std::string_view supervisor_id, std::string_view action,
                                std::string_view resource, std::string_view mode);

  users::LockoutTracker& lockout() { return lockout_; }
  const std::shared_ptr<users::Store>& store() const { return o_.store; }

  // The lockout keys: kVerifyLockoutKey, ":" and the acting identity for
  // guesses at any supervisor's PIN; kMintedLockoutPrefix and the principal
  // for the guesses of the tokens it made; kSelfLockoutPrefix and the user
  // id for a supervisor's own.
  static constexpr std::string_view kVerifyLockoutKey = "sup-pin-verify";
  static constexpr std::string_view kMintedLockoutPrefix = "sup-pin-minted:";
  static constexpr std::string_view kSelfLockoutPrefix = "sup-pin-self:";
  static std::string verifyLockoutKey(std::string_view identity);

 private:
  std::string rotateBootstrapSupervisorPIN(types::User user, std::string_view event);
  // Answers after the lockout's wait (at once for none).
  void DelayedError(core::http::ResponseWriter& w, Duration delay, int status, std::string message,
                    std::string code);
  void Info(std::string_view event, core::LogFields fields = {});
  // The lockout keys that guesses with identity's credential spend, and for
  // a stored token its principal's own key, which it only has to find
  // unlocked.
  struct PINBudgets {
    std::vector<std::string> spent;
    std::string principal;
  };
  PINBudgets pinBudgets(std::string_view identity);
  void Warn(std::string_view event, core::LogFields fields = {});
  void Err(std::string_view event, core::LogFields fields = {});

  SupervisorOptions o_;
  users::LockoutTracker lockout_;
};

// The PIN of "X-Supervisor-Pin", else "X-Velnor-Supervisor-Pin", trimmed.
std::string supervisorPINFromRequest(const core::http::Request& r);
// "METHOD /decoded/path", what an approval token is bound to; "" without a URL.
std::string approvalResourceForRequest(const core::http::Request& r);
// The trimmed "pin" of a JSON body of at most max_body bytes, which the
// handler behind then reads whole. A longer body sets too_large (and is
// read no further than max_body + 1 bytes); a body that is no JSON object
// gives an empty PIN.
struct PreflightPIN {
  std::string pin;
  bool too_large = false;
};
PreflightPIN sshPreflightPINFromBody(core::http::Request& r, int64_t max_body);

}  // namespace velnor::api
