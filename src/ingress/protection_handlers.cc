// "/v1/ingress/protection/state": the brute-force counters that ingress
// agents consult and feed while visitors try a protected service's PIN or
// password.
#include <cmath>

#include "base/strings.h"
#include "ingress/handler_env.h"
#include "types/ip.h"

namespace velnor::ingress::internal {
namespace {

using core::http::Request;
using core::http::ResponseWriter;

// The POST body. Post trims each field before use, folds the case of action only, and treats
// reason as optional; the other three must be non-empty.
struct ProtectionStateRequest {
  std::string target_id;
  std::string client_ip;
  std::string action;
  std::string reason;
};
VELNOR_JSON(ProtectionStateRequest,
            F("target_id", &ProtectionStateRequest::target_id),
            F("client_ip", &ProtectionStateRequest::client_ip),
            F("action", &ProtectionStateRequest::action),
            F("reason", &ProtectionStateRequest::reason))

struct ProtectionStateResponse {
  bool blocked = false;
  int64_t retry_after_seconds = 0;
  int64_t failures = 0;
};
// Without kOmitEmpty on it, blocked is written even when false, so an agent gets an explicit
// answer for a client that has no counter.
VELNOR_JSON(ProtectionStateResponse,
            F("blocked", &ProtectionStateResponse::blocked),
            F("retry_after_seconds", &ProtectionStateResponse::retry_after_seconds, kOmitEmpty),
            F("failures", &ProtectionStateResponse::failures, kOmitEmpty))

// One address has one counter whatever form the agent writes it in.
std::string CanonicalClient(std::string_view client) {
  std::string_view t = TrimSpace(client);
  // Text that does not parse comes back trimmed rather than emptied, so that KeyProblem can reject
  // it as a bad address instead of the handler reporting it as missing.
  if (auto ip = types::IP::Parse(t)) return ip->String();
  return std::string(t);
}

// A counter's key is its primary key in both databases: an id of
// reasonable length and an address. "" when both fit; else the 400 text.
std::string KeyProblem(std::string_view target, std::string_view client) {
  types::ValidationErrors errs;
  errs.Storable("target_id", target, 255);
  // The address is parsed only after the storage check has passed, so one bad value does not
  // collect two complaints.
  if (errs.Storable("client_ip", client, 64) && !types::IP::Parse(client)) errs.Add("client_ip", "must be an IP address");
  auto found = std::move(errs).IfAny();
  return found ? found->Error() : "";
}

// Whole seconds to the block end, halves away from zero, at least 1.
int64_t RetryHint(Time until, Time now) {
  double s = std::round(until.Sub(now).SecondsF());
  // 89.5 s gives 90, while 0.3 s rounds to 0 and is raised to 1. A blocked answer thus always
  // carries a wait, which kOmitEmpty would drop if it were 0.
  return s < 1 ? 1 : static_cast<int64_t>(s);
}

// Turns a stored counter into the reply. The failure count is reported whether or not a block is
// running.
ProtectionStateResponse BlockAnswer(const types::IngressProtectionAttempt& a, Time now) {
  ProtectionStateResponse out;
  out.failures = a.failures;
  // A zero blocked_until means no block was set. The end instant itself is already unblocked, so
  // RetryHint is only called with time remaining.
  if (a.blocked_until.IsZero() || !now.Before(a.blocked_until)) return out;
  out.blocked = true;
  out.retry_after_seconds = RetryHint(a.blocked_until, now);
  return out;
}

// Holds nothing but the shared Env and has only const methods; all counter state lives in the
// store, so one instance serves all requests.
class ProtectionRoutes {
 public:
  explicit ProtectionRoutes(std::shared_ptr<const Env> env) : env_(std::move(env)) {}

  void Serve(ResponseWriter& w, Request& r) const {
    if (r.method == "GET") return Get(w, r);
    if (r.method == "POST") return Post(w, r);
    Empty(w, 405);
  }

 private:
  void Get(ResponseWriter& w, Request& r) const {
    std::string target(TrimSpace(r.QueryValue("target_id")));
    std::string client = CanonicalClient(r.QueryValue("client_ip"));
    if (target.empty() || client.empty()) return SendError(w, 400, "target_id and client_ip are required");
    if (std::string problem = KeyProblem(target, client); !problem.empty()) return SendError(w, 400, problem);
    Store& s = *env_->o.store;
    auto row = s.GetIngressProtectionAttempt(target, client);
    // Two layers of absence: an error in the outer result is a store failure, while an empty inner
    // value only means this pair has no counter.
    if (!row) return env_->StoreFailure(w, "GetIngressProtectionAttempt", row.error());
    Time now = env_->Now();
    if (!*row) return SendJSON(w, 200, ProtectionStateResponse{});
    // A row without a block is still counting and has to survive this cleanup. At exactly
    // blocked_until the row is kept too, and BlockAnswer reports it as unblocked with its
    // failures.
    if (!(*row)->blocked_until.IsZero() && now.After((*row)->blocked_until)) {
      // An ended block is cleaned up when asked about.
      if (auto st = s.DeleteIngressProtectionAttempt(target, client); !st) {
        return env_->StoreFailure(w, "DeleteIngressProtectionAttempt", st.error());
      }
      return SendJSON(w, 200, ProtectionStateResponse{});
    }
    SendJSON(w, 200, BlockAnswer(**row, now));
  }

  void Post(ResponseWriter& w, Request& r) const {
    ProtectionStateRequest req;
    if (!DecodeStoredBody(w, r, req)) return;
    std::string target(TrimSpace(req.target_id));
    std::string client = CanonicalClient(req.client_ip);
    std::string action = AsciiLower(TrimSpace(req.action));
    std::string reason(TrimSpace(req.reason));
    if (target.empty() || client.empty() || action.empty()) {
      return SendError(w, 400, "target_id, client_ip, and action are required");
    }
    if (std::string problem = KeyProblem(target, client); !problem.empty()) return SendError(w, 400, problem);
    Store& s = *env_->o.store;
    Time now = env_->Now();
    ProtectionStateResponse out;
    if (action == "success") {
      // A success deletes the whole row, so the count and any block go together and the next
      // failure starts afresh.
      if (auto st = s.DeleteIngressProtectionAttempt(target, client); !st) {
        return env_->StoreFailure(w, "DeleteIngressProtectionAttempt", st.error());
      }
    } else if (action == "failure") {
      auto row = s.RecordIngressProtectionFailure(target, client, now);
      if (!row) return env_->StoreFailure(w, "RecordIngressProtectionFailure", row.error());
      // The reply is built from the row the store returns after counting, so the very failure that
      // sets off a block is answered with blocked and a wait.
      out = BlockAnswer(*row, now);
    } else if (action == "denied") {
      // A denied attempt only reads the counter: trying again during a block neither raises the
      // count nor prolongs the block.
      auto row = s.GetIngressProtectionAttempt(target, client);
      if (!row) return env_->StoreFailure(w, "GetIngressProtectionAttempt", row.error());
      if (*row) out = BlockAnswer(**row, now);
    }
    // The identity callback is optional, and calling an empty std::function would throw; a missing
    // or blank identity is recorded as "ingress".
    std::string actor(TrimSpace(env_->o.acting_identity ? env_->o.acting_identity(r) : ""));
    if (actor.empty()) actor = "ingress";
    std::string detail = "client_ip=" + client + " action=" + action;
    if (!reason.empty()) detail += " reason=" + reason;
    // Events come after the store work, whose errors have already returned, so none is sent for a
    // change that was not saved.
    if (action == "denied") env_->Event("ingress.protection.denied", "warn", actor, target, detail);
    if (action == "failure") {
      env_->Event("ingress.protection.failure", "warn", actor, target, detail);
      // A failure that leaves the client blocked produces two events, the failure and then the
      // block.
      if (out.blocked) env_->Event("ingress.protection.blocked", "warning", actor, target, detail);
    }
    if (action == "success") env_->Event("ingress.protection.success", "info", actor, target, detail);
    SendJSON(w, 200, out);
  }

  std::shared_ptr<const Env> env_;
};

}  // namespace

core::http::Handler ProtectionStateHandler(std::shared_ptr<const Env> env) {
  auto routes = std::make_shared<ProtectionRoutes>(std::move(env));
  // The handler captures the shared_ptr by value, which keeps the routes and their Env alive as
  // long as any copy of the handler exists.
  return [routes](ResponseWriter& w, Request& r) { routes->Serve(w, r); };
}

}  // namespace velnor::ingress::internal
