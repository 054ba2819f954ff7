// The supervisor approval gate in front of configured actions.
#include <fmt/format.h>

#include "api/supervisor.h"
#include "auth/identity.h"
#include "base/strings.h"
#include "types/monitoring.h"

namespace velnor::api {

namespace {

// The bytes already read, then nothing; closing it closes the body it
// replaced.
class ReplayBody : public core::http::Body {
 public:
  ReplayBody(std::string data, std::shared_ptr<core::http::Body> original)
      : data_(std::move(data)), original_(std::move(original)) {}
  size_t Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  void Close() override {
    if (original_) original_->Close();
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  std::shared_ptr<core::http::Body> original_;
};

struct PreflightBody {
  std::string pin;
};
VELNOR_JSON(PreflightBody, F("pin", &PreflightBody::pin))

// Identities that are no user: the static token, the configured primary
// token (which the token store answers as the token "primary"), the dev
// bypass and the coordinator itself ("system", and "system:" with a
// purpose).
bool ActsForNoUser(std::string_view principal) {
  if (principal.starts_with(auth::kAPITokenIdentityPrefix) &&
      principal.substr(auth::kAPITokenIdentityPrefix.size()) == "primary") {
    return true;
  }
  return principal == auth::kStaticTokenIdentity || principal == auth::kDevAdminIdentity || principal == "system" ||
         principal.starts_with("system:");
}

}  // namespace

std::string supervisorPINFromRequest(const core::http::Request& r) {
  std::string pin(TrimSpace(r.header.Get("X-Supervisor-Pin")));
  if (pin.empty()) pin = std::string(TrimSpace(r.header.Get("X-Velnor-Supervisor-Pin")));
  return pin;
}

std::string approvalResourceForRequest(const core::http::Request& r) {
  if (r.path.empty() && r.request_uri.empty()) return "";
  return r.method + " " + r.path;
}

PreflightPIN sshPreflightPINFromBody(core::http::Request& r, int64_t max_body) {
  PreflightPIN out;
  if (!r.body) return out;
  if (r.content_length > max_body) {
    out.too_large = true;
    return out;
  }
  std::string data = users::ReadBodyPrefix(r.body.get(), max_body + 1);
  if (static_cast<int64_t>(data.size()) > max_body) {
    out.too_large = true;
    return out;
  }
  std::shared_ptr<core::http::Body> original = r.body;
  PreflightBody body;
  bool decoded = static_cast<bool>(json::Decode(data, body));
  r.body = std::make_shared<ReplayBody>(std::move(data), std::move(original));
  if (decoded) out.pin = std::string(TrimSpace(body.pin));
  return out;
}

void SupervisorService::recordSupervisorApproval(std::string_view actor_id, std::string_view supervisor_id,
                                                 std::string_view action, std::string_view resource,
                                                 std::string_view mode) {
  if (!o_.store || !o_.events) return;
  std::string detail = fmt::format("action={} supervisor={} mode={}", action, supervisor_id, mode);
  o_.events("auth.supervisor_approval", "info", actor_id, resource, detail);
}

SupervisorService::ApprovalNeed SupervisorService::userRequiresSupervisorApprovalWithAliases(
    std::string_view actor_id, std::string_view primary, const std::vector<std::string>& aliases) {
  using Kind = ApprovalNeed::Kind;
  if (!o_.store) return {};
  std::string_view id = TrimSpace(actor_id);
  if (id.empty()) return {};
  // A stored token carries the gate of the user who made it, so a gated
  // user cannot mint a token and act through it ungated. The static token,
  // the dev bypass and the coordinator's own tokens act for no user and
  // have no gate.
  std::string principal = principalOf(id);
  if (ActsForNoUser(principal)) return {};
  bool via_token = id.starts_with(auth::kAPITokenIdentityPrefix);
  // A token whose chain ends at no user record (its creator, or a token
  // in between, deleted) has lost the gate it had: refuse rather than let
  // it through ungated.
  if (principal.starts_with(auth::kAPITokenIdentityPrefix)) return {Kind::kUnknownCreator, std::nullopt};
  std::optional<types::User> u = o_.store->GetUser(principal);
  if (!u) return {via_token ? Kind::kUnknownCreator : Kind::kNone, std::nullopt};
  // A disabled user's session is refused before it gets here; its tokens
  // keep the gate.
  if (u->disabled && principal == id) return {};
  if (users::userHasSupervisorRole(RolesOrNone(*o_.store), *u)) return {Kind::kNone, u};
  std::vector<std::string> patterns(u->approval_required.begin(), u->approval_required.end());
  if (users::approvalActionMatches(patterns, primary)) return {Kind::kRequired, u};
  for (const auto& alias : aliases) {
    if (users::approvalActionMatches(patterns, alias)) return {Kind::kRequired, u};
  }
  return {Kind::kNone, u};
}

core::http::Handler SupervisorService::requireSupervisorApproval(std::string action, core::http::Handler next) {
  return requireSupervisorApprovalWithAliases(std::move(action), {}, std::move(next));
}

core::http::Handler SupervisorService::requireSupervisorApprovalWithAliases(std::string primary,
                                                                            std::vector<std::string> aliases,
                                                                            core::http::Handler next) {
  if (TrimSpace(primary).empty()) return next;
  auto self = shared_from_this();
  return [self, primary = std::move(primary), aliases = std::move(aliases), next = std::move(next)](
             core::http::ResponseWriter& w, core::http::Request& r) {
    // A node token acts for its node, never for a user: it has no gate,
    // whatever its record says of who made it.
    if (auth::NodeIDFromContext(r.context()).present) {
      next(w, r);
      return;
    }
    ApprovalNeed need = self->userRequiresSupervisorApprovalWithAliases(auth::SessionUserID(r), primary, aliases);
    if (need.kind == ApprovalNeed::Kind::kNone) {
      next(w, r);
      return;
    }
    if (need.kind == ApprovalNeed::Kind::kUnknownCreator) {
      sendCoordinatorJSONError(w, 403, "the api token's creator no longer exists", "TOKEN_CREATOR_UNKNOWN");
      return;
    }
    const std::optional<types::User>& user = need.user;
    SupervisorInvariantCheck inv = self->checkSupervisorInvariant();
    if (!inv.ok) {
      sendCoordinatorJSONError(w, 503, inv.message, inv.code);
      return;
    }
    std::string resource = approvalResourceForRequest(r);
    // Either header may carry the token; a bad one in the first does not
    // stop the second.
    for (const char* header : {"X-Supervisor-Approval", "X-Velnor-Supervisor-Approval"}) {
      std::string token(TrimSpace(r.header.Get(header)));
      if (token.empty()) continue;
      if (auto supervisor =
              self->validateSupervisorApprovalTokenWithAliases(token, user->id, primary, aliases, resource)) {
        self->recordSupervisorApproval(user->id, *supervisor, primary, resource, "token");
        next(w, r);
        return;
      }
    }
    std::string pin = supervisorPINFromRequest(r);
    // A PIN sent with a request is a guess like one at the verification
    // endpoint: it spends the same budget, the guessing credential's.
    if (users::validCoordinatorSupervisorPIN(pin)) {
      PINGuess guess = self->guessSupervisorPIN(auth::SessionUserID(r), pin);
      if (guess.outcome == PINGuess::Outcome::kLocked) {
        w.header().Set("Retry-After", users::retryAfterFromDuration(guess.wait));
        sendCoordinatorJSONError(w, 429, "supervisor pin verify is locked. try again later", "SUPERVISOR_PIN_LOCKED");
        return;
      }
      if (guess.outcome == PINGuess::Outcome::kAccepted) {
        self->recordSupervisorApproval(user->id, guess.supervisor->id, primary, resource, "pin");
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
