/*
 * Builds the guards that stand in front of API handlers: each function takes the next handler and
 * returns one that either answers the request itself or passes it on. The permission guards check
 * scopes through the auth middleware first and then, for changes, may ask for a supervisor's
 * approval. Their chains are composed when the guard is built, and at request time the HTTP method
 * only picks one of them. The session, rate limit and node token guards decide from the request or
 * its context. Some returned handlers keep raw pointers to services taken from the Handler, so
 * those services must outlive the routes.
 */
#include "api/guards.h"

#include <utility>

#include "api/handler.h"
#include "api/rate_limiter.h"
#include "auth/middleware.h"
#include "base/strings.h"
#include "users/permissions.h"

namespace velnor::api {

namespace {

using core::http::Request;
using core::http::ResponseWriter;

// The comparison is exact, and whatever is not listed, including an unknown method, is treated as
// a write by the callers. New methods thus fall under the stricter chain by default.
bool IsReadMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// One fixed body serves both a missing auth service and a missing session, so the client sees no
// difference between them.
void SendUnauthorizedSession(ResponseWriter& w) {
  core::http::WriteJSONText(w, 401, "{\"code\":\"UNAUTHORIZED\",\"error\":\"unauthorized\",\"message\":\"unauthorized\"}");
}

// The approval gate for action around next; next itself for no action.
core::http::Handler Gate(const Handler& h, const std::string& action, const core::http::Handler& next) {
  // An action of only whitespace counts as none, so the handler then runs without approval.
  if (TrimSpace(action).empty()) return next;
  return h.requireSupervisorApproval(action, next);
}

// The by-method guards, with the chain of each method class built once.
core::http::Handler ByMethod(const Handler& h, std::string read_permission, auth::Scopes read_extras,
                             std::string write_permission, std::string delete_permission,
                             std::optional<std::string> custom_action, core::http::Handler next) {
  const auth::AuthMiddleware& mw = h.auth_service().middleware();
  // Reads never pass an approval gate. The extra scopes are added to this chain alone and do not
  // widen writes or deletes.
  core::http::Handler read =
      mw.RequireAuth(users::dedupeStrings(users::permissionScopes(read_permission), read_extras), next);

  // Authentication wraps the approval gate, not the other way round, so a request that fails the
  // scope check never reaches the approval step. The lambda captures locals by reference and must
  // not outlive this function.
  auto chain_for = [&](const std::string& action) {
    core::http::Handler inner;
    // Applies when the write or delete permission is itself the custom action. It then goes
    // through the alias form of the gate, with its own name as the only alias.
    if (custom_action && !action.empty() && action == *custom_action) {
      inner = h.requireSupervisorApprovalWithAliases(action, {action}, next);
    } else {
      inner = Gate(h, action, next);
    }
    return mw.RequireAuth(users::dedupeStrings(users::permissionScopes(action)), std::move(inner));
  };
  // A blank delete permission falls back to the write permission: with "network-resources:write"
  // and "", a DELETE needs the scopes and the approval of "network-resources:write".
  std::string delete_action = TrimSpace(delete_permission).empty() ? write_permission : delete_permission;
  core::http::Handler del = chain_for(delete_action);
  core::http::Handler write = chain_for(write_permission);

  // Stays empty without a custom action; the dispatcher below tests for that and sends POST to the
  // write chain.
  core::http::Handler post;
  if (custom_action) {
    // A custom action that is set but blank differs from one not set: POST then skips approval
    // altogether. A non-blank one is the action to approve, with the write permission as its
    // alias. In both cases the scopes required are still those of the write permission.
    core::http::Handler inner =
        TrimSpace(*custom_action).empty()
            ? next
            : h.requireSupervisorApprovalWithAliases(*custom_action, {write_permission}, next);
    post = mw.RequireAuth(users::dedupeStrings(users::permissionScopes(write_permission)), std::move(inner));
  }
  return [read = std::move(read), del = std::move(del), write = std::move(write), post = std::move(post)](
             ResponseWriter& w, Request& r) {
    // PUT, PATCH and any method not named here end in the write chain, as does POST when there is
    // no chain of its own.
    if (IsReadMethod(r.method)) read(w, r);
    else if (r.method == "DELETE") del(w, r);
    else if (post && r.method == "POST") post(w, r);
    else write(w, r);
  };
}

}  // namespace

// Checks scopes only; no approval is asked, whatever the method.
core::http::Handler requireAuth(const Handler& h, auth::Scopes scopes, core::http::Handler next) {
  return h.auth_service().middleware().RequireAuth(std::move(scopes), std::move(next));
}

// Both chains require the same scopes; only the unsafe one adds the approval gate. The split
// follows auth::IsUnsafeMethod, not the IsReadMethod used by the by-method guards.
core::http::Handler requirePermission(const Handler& h, std::string permission, core::http::Handler next) {
  const auth::AuthMiddleware& mw = h.auth_service().middleware();
  auth::Scopes scopes = users::permissionScopes(permission);
  core::http::Handler safe = mw.RequireAuth(scopes, next);
  core::http::Handler unsafe = mw.RequireAuth(scopes, Gate(h, permission, next));
  return [safe = std::move(safe), unsafe = std::move(unsafe)](ResponseWriter& w, Request& r) {
    if (auth::IsUnsafeMethod(r.method)) unsafe(w, r);
    else safe(w, r);
  };
}

core::http::Handler requirePermissionByMethod(const Handler& h, std::string read_permission,
                                              std::string write_permission, std::string delete_permission,
                                              core::http::Handler next) {
  return requirePermissionByMethodWithReadExtras(h, std::move(read_permission), {}, std::move(write_permission),
                                                 std::move(delete_permission), std::move(next));
}

core::http::Handler requirePermissionByMethodWithReadExtras(const Handler& h, std::string read_permission,
                                                            auth::Scopes read_extras, std::string write_permission,
                                                            std::string delete_permission,
                                                            core::http::Handler next) {
  // The nullopt keeps POST on the write chain, approval included.
  return ByMethod(h, std::move(read_permission), std::move(read_extras), std::move(write_permission),
                  std::move(delete_permission), std::nullopt, std::move(next));
}

core::http::Handler requirePermissionByMethodWithCustomAction(const Handler& h, std::string read_permission,
                                                              auth::Scopes read_extras, std::string write_permission,
                                                              std::string delete_permission,
                                                              std::string custom_action, core::http::Handler next) {
  // The string always becomes a set optional, even when empty, so a blank custom action here means
  // POST without approval.
  return ByMethod(h, std::move(read_permission), std::move(read_extras), std::move(write_permission),
                  std::move(delete_permission), std::move(custom_action), std::move(next));
}

// DELETE counts as a write here, and neither chain has an approval gate.
core::http::Handler requireAuthByMethod(const Handler& h, auth::Scopes read_scopes, auth::Scopes write_scopes,
                                        core::http::Handler next) {
  const auth::AuthMiddleware& mw = h.auth_service().middleware();
  core::http::Handler read = mw.RequireAuth(std::move(read_scopes), next);
  core::http::Handler write = mw.RequireAuth(std::move(write_scopes), next);
  return [read = std::move(read), write = std::move(write)](ResponseWriter& w, Request& r) {
    if (IsReadMethod(r.method)) read(w, r);
    else write(w, r);
  };
}

core::http::Handler RequireSession(auth::AuthService* svc, core::http::Handler next) {
  return [svc, next = std::move(next)](ResponseWriter& w, Request& r) {
    // Tested on each request, so a route built without an auth service can still be registered and
    // answers 401.
    if (svc == nullptr) {
      SendUnauthorizedSession(w);
      return;
    }
    const auth::AuthMiddleware& mw = svc->middleware();
    std::optional<auth::Session> s = mw.SessionFromRequest(r);
    if (!s) {
      SendUnauthorizedSession(w);
      return;
    }
    // A cookie on an unsafe method (a logout) shows the CSRF token like on
    // every other route.
    if (!auth::IsLocalDevAuthBypass(r) && !mw.CSRFTokenMatches(r, auth::AuthMiddleware::RequestAuthHeader(r))) {
      // The session was found, so this is a 403 and not the 401 used above.
      auth::SendJSONError(w, 403, "csrf protection: X-CSRF-Token missing or invalid");
      return;
    }
    // The new context is computed from r.ctx before the exchange replaces it, so saved receives
    // the untouched original.
    Context saved = std::exchange(r.ctx, auth::WithSessionUserID(r.ctx, s->user_id));
    // Puts the context back in a destructor, so the user id does not stay on the request after
    // next returns or throws. It refers to saved, which must be declared before it in order to be
    // destroyed after it.
    struct Restore {
      Request& r;
      Context& saved;
      ~Restore() { r.ctx = std::move(saved); }
    } restore{r, saved};
    next(w, r);
  };
}

core::http::Handler requireSession(const Handler& h, core::http::Handler next) {
  return RequireSession(&h.auth_service(), std::move(next));
}

core::http::Handler requireSupervisorForSSH(const Handler& h, core::http::Handler next) {
  // The setting is read when the route is built, not per request; a later change does not affect
  // handlers already made.
  if (!h.remote_ssh_require_supervisor_approval()) return next;
  return h.supervisor().requireSupervisorForSSH(kRemoteSSHSessionMaxBodyBytes, std::move(next));
}

core::http::Handler adminRateLimit(const Handler& h, core::http::Handler next) {
  IPRateLimiter* limiter = &h.adminRateLimiter();
  core::StructuredLogger* log = &h.logger();
  return [limiter, log, next = std::move(next)](ResponseWriter& w, Request& r) {
    // If no client key can be derived, the remote address takes its place, so such clients do not
    // all share the limit of one empty key.
    std::string key = auth::ClientKey(r);
    if (key.empty()) key = r.remote_addr;
    if (!limiter->Allow(key)) {
      log->Warn("http_rate_limit_exceeded", {{"ip", key}, {"path", r.path}, {"method", r.method}});
      core::http::Error(w, "Rate limit exceeded", 429);
      return;
    }
    next(w, r);
  };
}

core::http::Handler refuseNodeTokens(core::http::Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    // Tests only that a node identity is present, so one that is not valid is refused too. The
    // identity must already be in the context, which is why this guard belongs inside the one that
    // authenticates.
    if (auth::NodeIDFromContext(r.ctx).present) {
      auth::SendJSONError(w, 403, "forbidden");
      return;
    }
    next(w, r);
  };
}

core::http::Handler nodeTokenOwnNodeOnly(std::string prefix, core::http::Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, Request& r) {
    auth::NodeIdentity node = auth::NodeIDFromContext(r.ctx);
    // Requests without a node identity pass through unchecked; limiting them is left to the guards
    // around this one.
    if (node.present) {
      std::string_view path = TrimSpace(r.path);
      // Everything after the prefix is taken as the id. With the prefix "/v1/nodes-config/", the
      // path "/v1/nodes-config/n1" gives "n1" and passes for node n1, while
      // "/v1/nodes-config/n1/x" gives "n1/x" and is refused.
      std::string_view id = path.starts_with(prefix) ? path.substr(prefix.size()) : std::string_view();
      if (!node.valid || id != node.node_id) {
        auth::SendJSONError(w, 403, "forbidden");
        return;
      }
    }
    next(w, r);
  };
}

}  // namespace velnor::api
