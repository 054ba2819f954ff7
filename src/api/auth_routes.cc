// The authentication routes, until the route table registers every route
// with its guards.
#include "api/handler.h"
#include "auth/handlers.h"
#include "auth/middleware.h"

namespace velnor::api {

namespace {

void SendUnauthorized(core::http::ResponseWriter& w) {
  core::http::WriteJSONText(w, 401, "{\"code\":\"UNAUTHORIZED\",\"error\":\"unauthorized\",\"message\":\"unauthorized\"}");
}

}  // namespace

// The returned handler answers 401 without calling next when svc is null or the request yields no
// session; otherwise next runs with the session's user id in the request context. svc is kept as a
// bare pointer, so the service must outlive the handler.
core::http::Handler RequireSession(auth::AuthService* svc, core::http::Handler next) {
  return [svc, next = std::move(next)](core::http::ResponseWriter& w, core::http::Request& r) {
    if (svc == nullptr) {
      SendUnauthorized(w);
      return;
    }
    std::optional<auth::Session> s = svc->middleware().SessionFromRequest(r);
    if (!s) {
      SendUnauthorized(w);
      return;
    }
    // The new context is derived from the current one before the exchange stores it, so saved
    // holds exactly what the caller passed in.
    Context saved = std::exchange(r.ctx, auth::WithSessionUserID(r.ctx, s->user_id));
    // A destructor puts the context back, so the user id does not stay on the caller's request
    // even if next throws.
    struct Restore {
      core::http::Request& r;
      Context& saved;
      ~Restore() { r.ctx = std::move(saved); }
    } restore{r, saved};
    next(w, r);
  };
}

void RegisterAuthRoutes(Handler& h, core::http::Mux& mux) {
  auth::AuthService* svc = &h.auth_service();
  auth::AuthHandlers* ah = &svc->handlers();
  const auth::AuthMiddleware& mw = svc->middleware();
  // Login takes no session guard, as its callers have no session yet. The lambdas hold pointers
  // into h's authentication service, so h must outlive mux.
  mux.Handle("/v1/auth/login", [ah](core::http::ResponseWriter& w, core::http::Request& r) { ah->HandleLogin(w, r); });
  mux.Handle("/v1/auth/logout", RequireSession(svc, [ah](core::http::ResponseWriter& w, core::http::Request& r) {
               ah->HandleLogout(w, r);
             }));
  mux.Handle("/v1/auth/session", RequireSession(svc, [ah](core::http::ResponseWriter& w, core::http::Request& r) {
               ah->HandleSession(w, r);
             }));
  mux.Handle("/v1/auth/session-versions",
             mw.RequireAuth({"read", "admin"}, [ah](core::http::ResponseWriter& w, core::http::Request& r) {
               ah->HandleSessionVersions(w, r);
             }));
  mux.Handle("/v1/auth/bootstrap-token",
             mw.RequireAuth({"admin"}, [svc](core::http::ResponseWriter& w, core::http::Request& r) {
               svc->bootstrap().HandleRequest(w, r);
             }));
}

}  // namespace velnor::api
