// The users, roles and supervisor-PIN routes with their guards, until the
// route table registers every route.
#include <mutex>
#include <unordered_map>

#include "api/handler.h"
#include "auth/identity.h"
#include "auth/middleware.h"
#include "users/permissions.h"

namespace velnor::api {

namespace {

using core::http::Request;
using core::http::ResponseWriter;

// The administrative routes' per-client token bucket: 10 requests a
// second, bursts of 20. Idle clients are forgotten, so the map stays small.
class AdminRateLimiter {
 public:
  // The clock is kept as a plain pointer and must outlive the limiter.
  explicit AdminRateLimiter(const Clock* clock) : clock_(clock) {}

  // Takes one token for the client, or refuses when less than one is left. A new client starts
  // with 20, so 20 calls at the same instant pass and the 21st fails; a tenth of a second later
  // one more passes.
  bool Allow(const std::string& client) {
    // One lock covers the map and all buckets, so the reference taken below stays valid while it
    // is used.
    std::lock_guard lock(mu_);
    Time now = clock_->Now();
    // Sweeps at most about once a minute, as it walks the whole map. Dropping a client idle that
    // long changes nothing for it: 60 seconds at 10 a second would have refilled its bucket to 20,
    // which is what a new entry gets.
    if (now.Sub(last_sweep_) > kForgetAfter) {
      std::erase_if(visitors_, [&](const auto& kv) { return now.Sub(kv.second.seen) > kForgetAfter; });
      last_sweep_ = now;
    }
    auto [it, fresh] = visitors_.try_emplace(client, Visitor{kBurst, now});
    Visitor& v = it->second;
    if (!fresh) {
      // Credits the time since the last call, up to the cap: 5 tokens and half a second give 10,
      // while 5 tokens and 3 seconds give 20 and not 35.
      v.tokens = std::min(kBurst, v.tokens + now.Sub(v.seen).SecondsF() * kRate);
      // Moved on even if the call is then refused, because that time has just been credited;
      // otherwise the next call would count it twice.
      v.seen = now;
    }
    // A refused call costs nothing and keeps its fraction, so steady retries still build up to a
    // whole token.
    if (v.tokens < 1) return false;
    v.tokens -= 1;
    return true;
  }

 private:
  static constexpr double kRate = 10;
  static constexpr double kBurst = 20;
  static constexpr Duration kForgetAfter = Duration::Minutes(1);
  struct Visitor {
    double tokens;
    Time seen;
  };
  const Clock* clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Visitor> visitors_;
  Time last_sweep_;
};

// Sits outside the authentication guard, so calls with bad credentials use up tokens too.
core::http::Handler RateLimited(std::shared_ptr<AdminRateLimiter> limiter, core::http::Handler next) {
  return [limiter = std::move(limiter), next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!limiter->Allow(auth::ClientKey(r))) {
      // One second brings back 10 tokens, enough for the retry to pass if the client sends nothing
      // else.
      w.header().Set("Retry-After", "1");
      sendCoordinatorJSONError(w, 429, "rate limit exceeded", "RATE_LIMITED");
      return;
    }
    next(w, r);
  };
}

// Reads need the scopes of read_permission; writes the "supervisor" scope
// and, for gated users, a supervisor's approval (of post_action and its
// aliases for POST, of "supervisor" otherwise).
core::http::Handler ByMethod(Handler& h, std::string_view read_permission, std::string post_action,
                             std::vector<std::string> post_aliases, core::http::Handler next) {
  // Builds three chains around the same handler when the route is registered; a request only
  // chooses between them by its method.
  const auth::AuthMiddleware& mw = h.auth_service().middleware();
  core::http::Handler read = mw.RequireAuth(users::permissionScopes(read_permission), next);
  core::http::Handler post = mw.RequireAuth(
      users::permissionScopes("supervisor"),
      h.requireSupervisorApprovalWithAliases(std::move(post_action), std::move(post_aliases), next));
  core::http::Handler write =
      mw.RequireAuth(users::permissionScopes("supervisor"), h.requireSupervisorApproval("supervisor", next));
  return [read, post, write](ResponseWriter& w, Request& r) {
    // Reads are sorted out first, so the POST test below divides only the unsafe methods.
    if (!auth::IsUnsafeMethod(r.method)) read(w, r);
    else if (r.method == "POST") post(w, r);
    else write(w, r);
  };
}

// A failure inside a PIN handler is answered, never passed to the server.
core::http::Handler Guarded(core::http::Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    // Covers the handler only. RequireAuth and the limiter are wrapped around this, so an
    // exception thrown there is not caught here.
    try {
      h(w, r);
    } catch (...) {
      sendCoordinatorJSONError(w, 500, "internal server error", "INTERNAL_ERROR");
    }
  };
}

}  // namespace

void RegisterUserRoutes(Handler& h, core::http::Mux& mux) {
  const Clock* clock = h.services().clock != nullptr ? h.services().clock : &SystemClock();
  // All the routes below share this limiter, so a client's burst of 20 is spent across users,
  // roles and PIN calls together.
  auto limiter = std::make_shared<AdminRateLimiter>(clock);
  const users::Handlers& uh = h.userHandlers();
  // Creating a user asks for approval of its own action, with "supervisor" as an alias; the role
  // routes use "supervisor" directly and need no alias.
  mux.Handle("/v1/users", RateLimited(limiter, ByMethod(h, "users:read", "add_user:start", {"supervisor"}, uh.Users)));
  mux.Handle("/v1/users/",
             RateLimited(limiter, ByMethod(h, "users:read", "add_user:start", {"supervisor"}, uh.UserItem)));
  mux.Handle("/v1/roles", RateLimited(limiter, ByMethod(h, "roles:read", "supervisor", {}, uh.Roles)));
  mux.Handle("/v1/roles/", RateLimited(limiter, ByMethod(h, "roles:read", "supervisor", {}, uh.RoleItem)));

  const auth::AuthMiddleware& mw = h.auth_service().middleware();
  // The routes hold their own share of the service. shared_from_this needs it to be owned by a
  // shared pointer already, and throws otherwise.
  std::shared_ptr<SupervisorService> sup = h.supervisor().shared_from_this();
  mux.Handle("/v1/auth/supervisor-pin",
             RateLimited(limiter, mw.RequireAuth({"supervisor"}, Guarded([sup](ResponseWriter& w, Request& r) {
               sup->handleChangeSupervisorPIN(w, r);
             }))));
  mux.Handle("/v1/auth/supervisor-pin/current",
             RateLimited(limiter, mw.RequireAuth({"supervisor"}, Guarded([sup](ResponseWriter& w, Request& r) {
               sup->handleVerifyOwnSupervisorPIN(w, r);
             }))));
  // Guarded by the read and admin scopes, where the two PIN routes above ask for supervisor. None
  // of the three varies its guard by method, as ByMethod does.
  mux.Handle("/v1/auth/supervisor-pin/verify",
             RateLimited(limiter, mw.RequireAuth({"read", "admin"}, Guarded([sup](ResponseWriter& w, Request& r) {
               sup->handleVerifySupervisorPIN(w, r);
             }))));
}

}  // namespace velnor::api
