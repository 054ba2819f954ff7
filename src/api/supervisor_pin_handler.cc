// The supervisor PIN: checks against the supervisors, approval tokens, and
// the three PIN endpoints.
#include "api/supervisor.h"

#include <algorithm>

#include "auth/identity.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "core/http_json.h"

namespace velnor::api {

namespace {

// Longer bodies are cut here, not refused by size. The cut leaves broken JSON, so a valid PIN
// followed by a 5000-character member ends as INVALID_JSON.
constexpr int64_t kMaxPINBodyBytes = 4096;

// A member left out stays empty. Without an action the endpoint just confirms the PIN and issues
// no token.
struct VerifyRequest {
  std::string pin;
  std::string action;
  std::string resource;
};
VELNOR_JSON(VerifyRequest, F("pin", &VerifyRequest::pin), F("action", &VerifyRequest::action),
            F("resource", &VerifyRequest::resource))

struct ChangeRequest {
  // The own-PIN check decodes into this struct too and looks at current_pin alone.
  std::string current_pin;
  std::string new_pin;
};
VELNOR_JSON(ChangeRequest, F("current_pin", &ChangeRequest::current_pin), F("new_pin", &ChangeRequest::new_pin))

std::string CodedBody(std::string_view message, std::string_view code) {
  return core::httpjson::CodedErrorBody(message, code);
}

// False covers malformed JSON, a wrong member type such as a numeric pin, and a body cut at the
// limit; the handlers answer all of them with the same 400.
template <typename T>
bool DecodeBody(core::http::Request& r, T& out) {
  return static_cast<bool>(json::Decode(users::ReadBodyPrefix(r.body.get(), kMaxPINBodyBytes), out));
}

void InvalidJSON(core::http::ResponseWriter& w) { sendCoordinatorJSONError(w, 400, "invalid json", "INVALID_JSON"); }
void InvalidPIN(core::http::ResponseWriter& w) {
  sendCoordinatorJSONError(w, 400, "pin must contain 6 digits", "INVALID_SUPERVISOR_PIN");
}
void Locked(core::http::ResponseWriter& w, Duration remaining) {
  // Set before the error is written, since headers go out ahead of the body. The time is rounded
  // up: with half a second left the client is told 1, not 0.
  w.header().Set("Retry-After", users::retryAfterFromDuration(remaining));
  sendCoordinatorJSONError(w, 429, "supervisor pin verify is locked. try again later", "SUPERVISOR_PIN_LOCKED");
}

}  // namespace

void sendCoordinatorJSONError(core::http::ResponseWriter& w, int status, std::string_view message,
                              std::string_view code) {
  core::http::WriteJSONText(w, status, CodedBody(message, code));
}

// Answers a refused guess after its wait. The texts are taken by value because the answer may be
// written after the handler has returned.
void SupervisorService::DelayedError(core::http::ResponseWriter& w, Duration delay, int status, std::string message,
                                     std::string code) {
  if (delay <= Duration()) {
    sendCoordinatorJSONError(w, status, message, code);
    return;
  }
  // Detaching lets the handler return while the client waits, so a slow refusal does not hold the
  // calling thread. From here on w must not be used for the reply.
  std::shared_ptr<core::http::ResponseStream> stream = w.Detach();
  if (!stream) return;
  // The newline makes a delayed body equal to the one sent without a delay.
  std::string body = CodedBody(message, code) + "\n";
  // The callback owns the stream and the body and captures neither w nor the request, which may be
  // gone when it runs. It must close the stream itself, as nobody else will end the response.
  o_.delay(delay, [stream, status, body = std::move(body)]() mutable {
    stream->header().Set("Content-Type", "application/json");
    stream->WriteHeader(status);
    stream->Write(std::move(body));
    stream->Close();
  });
}

// Compares the PIN with every enabled supervisor that has one, in list order, and returns the
// first match. It counts no guesses, so request paths go through guessSupervisorPIN instead.
std::optional<types::User> SupervisorService::validateSupervisorPIN(std::string_view pin) {
  // While the invariant is broken no PIN is accepted, not even the right PIN of a later
  // supervisor.
  if (!o_.store || !checkSupervisorInvariant().ok) return std::nullopt;
  std::string_view p = TrimSpace(pin);
  if (!users::validCoordinatorSupervisorPIN(p)) return std::nullopt;
  std::vector<types::Role> roles = RolesOrNone(*o_.store);
  for (auto& u : UsersOrNone(*o_.store)) {
    if (u.disabled || u.supervisor_pin_hash.empty() || !users::userHasSupervisorRole(roles, u)) continue;
    if (o_.check(u.supervisor_pin_hash, p)) return std::move(u);
  }
  return std::nullopt;
}

// The one place that builds this key. A token looking up its maker's lock must get the very string
// the maker's own guesses are counted under.
std::string SupervisorService::verifyLockoutKey(std::string_view identity) {
  return std::string(kVerifyLockoutKey) + ":" + std::string(identity);
}

// Says which counters a guess uses up and which further lock merely blocks it. For user U, spent
// holds U's key. For a token T made by U, spent holds T's key and a key shared by all of U's
// tokens, and principal holds U's own key.
SupervisorService::PINBudgets SupervisorService::pinBudgets(std::string_view identity) {
  std::string id(TrimSpace(identity));
  PINBudgets b;
  b.spent.push_back(verifyLockoutKey(id));
  std::string principal = principalOf(id);
  if (principal != id) {
    // The shared key stops a maker from gaining guesses by minting tokens, and keeps a token's
    // failures away from the maker's own budget.
    b.spent.push_back(std::string(kMintedLockoutPrefix) + principal);
    // A principal locked out is not let in again through its tokens.
    b.principal = verifyLockoutKey(principal);
  }
  return b;
}

// Looks without counting. With several locks in force it reports the longest, so a client that
// waits as told is not stopped by another one.
users::LockoutTracker::LockState SupervisorService::supervisorPINLocked(std::string_view identity) {
  PINBudgets b = pinBudgets(identity);
  if (!b.principal.empty()) b.spent.push_back(b.principal);
  users::LockoutTracker::LockState worst;
  for (const std::string& key : b.spent) {
    auto lock = lockout_.IsLocked(key);
    if (lock.locked && (!worst.locked || lock.remaining > worst.remaining)) worst = lock;
  }
  return worst;
}

// Follows a token to whoever made it, through tokens that made tokens, and returns any other
// identity trimmed but otherwise unchanged.
std::string SupervisorService::principalOf(std::string_view identity) {
  std::string id(TrimSpace(identity));
  // Tokens are made by sessions or by other tokens, so the chain is short;
  // the bound only guards against a corrupt store.
  for (int depth = 0; depth < 16 && o_.token_creator && id.starts_with(auth::kAPITokenIdentityPrefix); depth++) {
    std::string_view token_id = std::string_view(id).substr(auth::kAPITokenIdentityPrefix.size());
    std::optional<std::string> creator = o_.token_creator(token_id);
    // With an unknown or blank creator the walk ends, and the last identity reached, possibly the
    // token itself, is the answer.
    if (!creator || TrimSpace(*creator).empty()) break;
    id = std::string(TrimSpace(*creator));
  }
  return id;
}

// Decides a guess at any supervisor's PIN: look for locks, count the guess on each budget, then
// compare. The wait returned with a refusal is for the caller to impose.
SupervisorService::PINGuess SupervisorService::guessSupervisorPIN(std::string_view identity, std::string_view pin) {
  std::vector<std::string> keys = pinBudgets(identity).spent;
  // A locked budget refuses before any is spent.
  if (auto lock = supervisorPINLocked(identity); lock.locked) {
    return {PINGuess::Outcome::kLocked, lock.remaining, std::nullopt};
  }
  Duration wait;
  for (const std::string& key : keys) {
    // The guess is counted before the PIN is compared. No failure is recorded later; a success
    // clears the count again, so every return without RecordSuccess leaves the guess spent.
    users::LockoutTracker::Reservation r = lockout_.Reserve(key);
    if (r.locked) return {PINGuess::Outcome::kLocked, r.remaining, std::nullopt};
    // Budgets may stand at different counts, and the strictest one sets the wait.
    wait = std::max(wait, r.delay);
  }
  if (std::optional<types::User> supervisor = validateSupervisorPIN(pin)) {
    for (const std::string& key : keys) lockout_.RecordSuccess(key);
    return {PINGuess::Outcome::kAccepted, Duration(), std::move(supervisor)};
  }
  return {PINGuess::Outcome::kRefused, wait, std::nullopt};
}

// Like guessSupervisorPIN, but compares with this user's hash alone and uses a budget keyed by
// user id. Locking it leaves the user's budget for approvals untouched.
SupervisorService::PINGuess SupervisorService::guessOwnSupervisorPIN(const types::User& me, std::string_view pin) {
  std::string key = std::string(kSelfLockoutPrefix) + me.id;
  users::LockoutTracker::Reservation r = lockout_.Reserve(key);
  if (r.locked) return {PINGuess::Outcome::kLocked, r.remaining, std::nullopt};
  // Without a stored PIN nothing can match, yet the guess has already been counted.
  if (!me.supervisor_pin_hash.empty() && o_.check(me.supervisor_pin_hash, TrimSpace(pin))) {
    lockout_.RecordSuccess(key);
    return {PINGuess::Outcome::kAccepted, Duration(), me};
  }
  return {PINGuess::Outcome::kRefused, r.delay, std::nullopt};
}

// Takes the session identity as a user id and does not walk from a token to its maker, so a
// supervisor's token does not stand in for the supervisor here. Disabled users and non-supervisors
// give nullopt.
std::optional<types::User> SupervisorService::currentSupervisorUser(const core::http::Request& r) {
  if (!o_.store) return std::nullopt;
  std::string id(TrimSpace(auth::SessionUserID(r)));
  if (id.empty()) return std::nullopt;
  std::optional<types::User> u = o_.store->GetUser(id);
  if (!u || u->disabled || !users::userHasSupervisorRole(RolesOrNone(*o_.store), *u)) return std::nullopt;
  return u;
}

// Read again on each call, so tokens issued under one seed stop validating once the seed changes.
// Both callers treat the empty string as a refusal.
std::string SupervisorService::supervisorApprovalSecret() {
  std::string seed = o_.approval_seed ? o_.approval_seed() : std::string();
  // No seed, no key: a key from the label alone would be the same everywhere.
  if (seed.empty()) return "";
  return users::supervisorApprovalKey(seed);
}

// Binds the approval to actor, action and resource; the same three must be presented when it is
// validated. It does not check a PIN, so the caller must have done that.
Result<users::IssuedApproval> SupervisorService::issueSupervisorApprovalToken(std::string_view actor_id,
                                                                              std::string_view action,
                                                                              std::string_view resource,
                                                                              std::string_view supervisor_id) {
  std::string key = supervisorApprovalSecret();
  if (key.empty()) return Fail("no approval key");
  return users::issueSupervisorApprovalToken(key, o_.clock->Now(), actor_id, action, resource, supervisor_id);
}

std::optional<std::string> SupervisorService::validateSupervisorApprovalToken(std::string_view token,
                                                                             std::string_view actor_id,
                                                                             std::string_view action,
                                                                             std::string_view resource) {
  return validateSupervisorApprovalTokenWithAliases(token, actor_id, action, {}, resource);
}

std::optional<std::string> SupervisorService::validateSupervisorApprovalTokenWithAliases(
    std::string_view token, std::string_view actor_id, std::string_view primary,
    const std::vector<std::string>& aliases, std::string_view resource) {
  // A token issued for the primary action or for any alias is accepted.
  std::vector<std::string> actions = {std::string(primary)};
  actions.insert(actions.end(), aliases.begin(), aliases.end());
  std::string key = supervisorApprovalSecret();
  if (key.empty()) return std::nullopt;
  return users::validateSupervisorApprovalToken(key, token, o_.clock->Now(), actor_id, actions, resource);
}

void SupervisorService::handleVerifySupervisorPIN(core::http::ResponseWriter& w, core::http::Request& r) {
  if (r.method != "POST") {
    w.WriteHeader(405);
    return;
  }
  VerifyRequest req;
  if (!DecodeBody(r, req)) return InvalidJSON(w);
  // Each credential guesses on its own budget: a caller who may only read
  // cannot lock the PIN out for everyone else, nor for whoever made it.
  std::string identity = auth::SessionUserID(r);
  // The guess is charged to the credential, but the approval is issued to its principal, so a user
  // and the user's tokens can use the same approval.
  std::string actor = principalOf(identity);
  // Comes before the format check, so a locked caller gets 429 even for a malformed PIN. A
  // malformed PIN from an unlocked caller costs no guess.
  if (auto lock = supervisorPINLocked(identity); lock.locked) return Locked(w, lock.remaining);
  if (!users::validCoordinatorSupervisorPIN(req.pin)) return InvalidPIN(w);
  PINGuess guess = guessSupervisorPIN(identity, req.pin);
  // Still needed after the check above, because another request may have locked the budget in
  // between.
  if (guess.outcome == PINGuess::Outcome::kLocked) return Locked(w, guess.wait);
  if (guess.outcome == PINGuess::Outcome::kRefused) {
    DelayedError(w, guess.wait, 403, "supervisor approval denied", "SUPERVISOR_APPROVAL_DENIED");
    return;
  }
  const types::User& supervisor = *guess.supervisor;
  std::string action(TrimSpace(req.action)), resource(TrimSpace(req.resource));
  std::string body;
  json::Writer jw(&body);
  jw.BeginObject();
  json::WriteMember(jw, "ok", true);
  json::WriteMember(jw, "supervisor_id", supervisor.id);
  if (!action.empty()) {
    auto issued = issueSupervisorApprovalToken(actor, action, resource, supervisor.id);
    if (!issued) {
      // The body begun above is a local string, so dropping it here sends nothing of the success
      // answer.
      sendCoordinatorJSONError(w, 500, "approval token error", "SUPERVISOR_APPROVAL_TOKEN_ERROR");
      return;
    }
    json::WriteMember(jw, "approval_token", issued->token);
    json::WriteMember(jw, "expires_at", issued->expires_at);
    // Recorded once the token exists; a bare PIN check leaves no approval event.
    recordSupervisorApproval(actor, supervisor.id, action, resource, "issued");
  }
  jw.EndObject();
  core::http::WriteJSONText(w, 200, body);
}

// Lets a supervisor confirm the own PIN without changing it. The answer to a wrong PIN and the
// budget are the same as on the change route.
void SupervisorService::handleVerifyOwnSupervisorPIN(core::http::ResponseWriter& w, core::http::Request& r) {
  if (r.method != "POST") {
    w.WriteHeader(405);
    return;
  }
  if (!o_.store) return sendCoordinatorJSONError(w, 503, "store unavailable", "STORE_UNAVAILABLE");
  ChangeRequest req;
  if (!DecodeBody(r, req)) return InvalidJSON(w);
  std::string caller(TrimSpace(auth::SessionUserID(r)));
  if (!caller.empty()) {
    // Must build the same key as guessOwnSupervisorPIN, where the user id takes the caller's
    // place.
    if (auto lock = lockout_.IsLocked(std::string(kSelfLockoutPrefix) + caller); lock.locked) {
      return Locked(w, lock.remaining);
    }
  }
  if (!users::validCoordinatorSupervisorPIN(req.current_pin)) return InvalidPIN(w);
  std::optional<types::User> me = currentSupervisorUser(r);
  if (!me) return sendCoordinatorJSONError(w, 403, "supervisor access required", "SUPERVISOR_REQUIRED");
  PINGuess guess = guessOwnSupervisorPIN(*me, req.current_pin);
  if (guess.outcome == PINGuess::Outcome::kLocked) return Locked(w, guess.wait);
  if (guess.outcome == PINGuess::Outcome::kRefused) {
    DelayedError(w, guess.wait, 403, "current supervisor pin is invalid", "SUPERVISOR_PIN_DENIED");
    return;
  }
  core::http::WriteJSONText(w, 200, "{\"ok\":true}");
}

void SupervisorService::handleChangeSupervisorPIN(core::http::ResponseWriter& w, core::http::Request& r) {
  if (r.method != "POST" && r.method != "PUT") {
    w.WriteHeader(405);
    return;
  }
  if (!o_.store) return sendCoordinatorJSONError(w, 503, "store unavailable", "STORE_UNAVAILABLE");
  ChangeRequest req;
  if (!DecodeBody(r, req)) return InvalidJSON(w);
  std::string current(TrimSpace(req.current_pin)), next(TrimSpace(req.new_pin));
  if (!users::validCoordinatorSupervisorPIN(current) || !users::validCoordinatorSupervisorPIN(next)) {
    return InvalidPIN(w);
  }
  // The values are compared after trimming, and before any guess is counted, so " 222222 " against
  // "222222" is refused as unchanged at no cost.
  if (current == next) {
    return sendCoordinatorJSONError(w, 400, "new pin must differ from current pin", "SUPERVISOR_PIN_UNCHANGED");
  }
  std::optional<types::User> me = currentSupervisorUser(r);
  if (!me) return sendCoordinatorJSONError(w, 403, "supervisor access required", "SUPERVISOR_REQUIRED");
  // The current PIN is a guess like one at the own-PIN check: the same
  // budget, or the change route would be an unlimited way to guess it.
  PINGuess guess = guessOwnSupervisorPIN(*me, current);
  if (guess.outcome == PINGuess::Outcome::kLocked) return Locked(w, guess.wait);
  if (guess.outcome == PINGuess::Outcome::kRefused) {
    DelayedError(w, guess.wait, 403, "current supervisor pin is invalid", "SUPERVISOR_PIN_DENIED");
    return;
  }
  auto hash = o_.hash(next);
  if (!hash) return sendCoordinatorJSONError(w, 500, "pin error", "SUPERVISOR_PIN_HASH_ERROR");
  Time at = o_.clock->Now().UTC();
  // No role list is passed, unlike in the bootstrap, so this call asks for a new hash and time
  // alone. An empty result is answered as 404.
  std::optional<types::User> saved = o_.store->SetSupervisorPIN(me->id, *hash, at);
  if (!saved) return sendCoordinatorJSONError(w, 404, "supervisor user not found", "SUPERVISOR_NOT_FOUND");
  // The supervisor is both actor and approver. The resource text is fixed, so a PUT is recorded as
  // POST too.
  recordSupervisorApproval(me->id, me->id, "supervisor_pin:rotate", "POST /v1/auth/supervisor-pin", "self");
  std::string body;
  json::Writer jw(&body);
  jw.BeginObject();
  json::WriteMember(jw, "ok", true);
  json::WriteMember(jw, "supervisor_pin_set", true);
  json::WriteMember(jw, "supervisor_pin_rotated_at", at);
  jw.EndObject();
  core::http::WriteJSONText(w, 200, body);
}

}  // namespace velnor::api
