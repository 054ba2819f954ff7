// The approval step in front of opening a browser SSH session.
#include "api/supervisor.h"
#include "auth/identity.h"
#include "base/strings.h"

namespace velnor::api {

namespace {

constexpr std::string_view kRemoteSSHAction = "remote_ssh:start";

}  // namespace

core::http::Handler SupervisorService::requireSupervisorForSSH(int64_t max_body, core::http::Handler next) {
  auto self = shared_from_this();
  return [self, max_body, next = std::move(next)](core::http::ResponseWriter& w, core::http::Request& r) {
    SupervisorInvariantCheck inv = self->checkSupervisorInvariant();
    if (!inv.ok) {
      sendCoordinatorJSONError(w, 503, inv.message, inv.code);
      return;
    }
    std::string resource = approvalResourceForRequest(r);
    std::string actor = self->principalOf(auth::SessionUserID(r));
    for (const char* header : {"X-Supervisor-Approval", "X-Velnor-Supervisor-Approval"}) {
      std::string token(TrimSpace(r.header.Get(header)));
      if (token.empty()) continue;
      if (auto supervisor = self->validateSupervisorApprovalToken(token, actor, kRemoteSSHAction, resource)) {
        self->recordSupervisorApproval(actor, *supervisor, kRemoteSSHAction, resource, "token");
        next(w, r);
        return;
      }
    }
    // The body is consulted only when no header carries a PIN, so a wrong
    // header PIN is never rescued by the body's.
    std::string pin = supervisorPINFromRequest(r);
    if (pin.empty()) {
      PreflightPIN body = sshPreflightPINFromBody(r, max_body);
      if (body.too_large) {
        sendCoordinatorJSONError(w, 413, "request body too large", "REQUEST_TOO_LARGE");
        return;
      }
      pin = std::move(body.pin);
    }
    // A PIN here is a guess like one at the verification endpoint.
    if (users::validCoordinatorSupervisorPIN(pin)) {
      PINGuess guess = self->guessSupervisorPIN(auth::SessionUserID(r), pin);
      if (guess.outcome == PINGuess::Outcome::kLocked) {
        w.header().Set("Retry-After", users::retryAfterFromDuration(guess.wait));
        sendCoordinatorJSONError(w, 429, "supervisor pin verify is locked. try again later", "SUPERVISOR_PIN_LOCKED");
        return;
      }
      if (guess.outcome == PINGuess::Outcome::kAccepted) {
        self->recordSupervisorApproval(actor, guess.supervisor->id, kRemoteSSHAction, resource, "pin");
        next(w, r);
        return;
      }
      self->DelayedError(w, guess.wait, 403, "supervisor approval required", "SUPERVISOR_APPROVAL_REQUIRED");
      return;
    }
    sendCoordinatorJSONError(w, 403, "supervisor approval required", "SUPERVISOR_APPROVAL_REQUIRED");
  };
}

}  // namespace velnor::api
