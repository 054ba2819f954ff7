// Authentication of protected requests.
//
// RequireAuth finds a request's credential ("Authorization", else the
// "velnor_session" cookie), tells which kind it is (static token, session,
// stored API token, node token), checks the route's scopes, protects cookie
// sessions on unsafe methods (same origin, then the CSRF token), reports
// session anomalies and records the acting identity in the request context
// before it calls the route's handler. Answers:
//
//   401 "unauthorized"      no credential recognised, no credential source,
//                           or a token lacking the scopes
//   403 "forbidden"         a session lacking the scopes
//   403 "csrf protection: origin mismatch"
//   403 "csrf protection: X-CSRF-Token missing or invalid"
//   401 "invalid node token" a node token without a node id
//   503 "store unavailable" with "Retry-After": no check passed and a
//                           session or token lookup could not be made
//
// The middleware is filled at composition and only read afterwards;
// RequireAuth is safe for any number of concurrent requests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "auth/callbacks.h"
#include "auth/identity.h"
#include "auth/session_store.h"
#include "auth/token_auth.h"
#include "core/http.h"

namespace velnor::auth {

class AuthMiddleware {
 public:
  AuthMiddleware(const TokenAuth* token_auth, SessionStore* sessions, MetricsRecorder metrics_recorder,
                 const Clock* clock = &SystemClock())
      : token_auth_(token_auth), sessions_(sessions), metrics_recorder_(std::move(metrics_recorder)),
        clock_(clock) {}

  // The guarded handler: authenticates each request for required and calls
  // next with the identity in its context.
  core::http::Handler RequireAuth(Scopes required, core::http::Handler next) const;

  // The request's session without a scope check (the development bypass
  // gives a made-up "dev-admin" session). A cookie session on an unsafe
  // method must pass the same-origin test; the CSRF token is not checked.
  std::optional<Session> SessionFromRequest(const core::http::Request& r) const;

  void SetSessionScopeResolver(SessionScopeResolver resolver) { scope_resolver_ = std::move(resolver); }
  void SetSessionAnomalyFunc(SessionAnomalyFunc fn) { anomaly_func_ = std::move(fn); }
  void SetAPIValidator(APITokenValidator v) { api_validator_ = std::move(v); }
  void SetKeptAPITokenLookup(KeptAPITokenLookup v) { kept_lookup_ = std::move(v); }

  // Whether RequireAuth can decide r from memory alone, reading no store
  // and waiting for nothing: a bearer credential (no cookie) that cannot
  // name a session kept elsewhere, whose stored-token lookup the kept
  // lookup answers. Then ctx gets that answer as the request's token
  // lookup (WithCredentialMemo), so that the decision is the one taken
  // here; ctx stays as it was otherwise. For a caller on an I/O thread.
  bool AnswersAtOnce(const core::http::Request& r, Context& ctx) const;

  // Whether the request's credential (as RequireAuth finds it) is one that
  // request authentication accepts: a configured static token, the token
  // of a live session, a valid API token or a node token, whatever the
  // scopes (the route's scopes are RequireAuth's business). Answers
  // nothing, records no login and leaves every session as it was; a stored
  // token's lookup is the request's own (WithCredentialMemo), its use
  // recorded once as authentication records it. False when a lookup
  // cannot be made. Safe from any thread.
  bool AcceptsCredential(const core::http::Request& r) const;

  // The credential text and whether it came from the cookie (then it reads
  // "Bearer <cookie value>").
  struct Credential {
    std::string text;
    bool from_cookie = false;
  };
  static Credential RequestAuthHeader(const core::http::Request& r);

  // What the session behind a credential amounts to for a scope list.
  enum class SessionVerdict {
    kNone,            // no live session
    kAllowed,         // the user's current scopes pass, and so do the
                      // cookie checks of an unsafe method
    kLacksScopes,     // found; its user's current scopes fail
    kOriginMismatch,  // cookie, unsafe method: "Origin"/"Referer" foreign or missing
    kBadCSRFToken,    // cookie, unsafe method: "X-CSRF-Token" missing or wrong
    kUnavailable,     // the session store could not be read
  };
  struct SessionCheck {
    SessionVerdict verdict = SessionVerdict::kNone;
    // Set unless kNone; allowed, it carries the user's current scopes.
    std::optional<Session> session;
  };
  // The session check of RequireAuth, for handlers that authenticate their
  // callers themselves. The scope resolver is asked on every call.
  SessionCheck CheckSession(const core::http::Request& r, const Credential& cred, const Scopes& required) const;
  // For a cookie credential on an unsafe method: "X-CSRF-Token" equals the
  // session's CSRF token (a session without one needs none). True for every
  // other request.
  bool CSRFTokenMatches(const core::http::Request& r, const Credential& cred) const;

  // The node id of the request's credential when it is a node token (an
  // API token named "node:" and an id that RequireAuth accepts), "" for any
  // other credential. Answers, counts and reports nothing.
  std::string NodeTokenID(const core::http::Request& r) const;

  // Whether the request's credential holds scope: whether a route that
  // requires exactly {scope} would let it through, by the rule of the
  // credential's kind (a static token's configured scopes, a session user's
  // current scopes, a stored token's own scopes). Nothing is counted or
  // reported.
  bool Holds(const core::http::Request& r, std::string_view scope) const;

 private:
  enum class Outcome {
    kPass,
    kOriginMismatch,
    kBadCSRFToken,
    kInvalidNodeToken,
    kForbidden,
    kUnauthorized,
    kUnavailable
  };
  // RequireAuth's decision; on kPass *ctx is the request's context with
  // the identity. report: count failure reasons and report anomalies.
  Outcome Authenticate(const core::http::Request& r, const Scopes& required, bool report, Context* ctx) const;
  // The stored token that token names, whatever its scopes: the validator's
  // answer, asked once per request (WithCredentialMemo).
  Result<std::optional<APIToken>> LookUpToken(const core::http::Request& r, const std::string& token) const;
  void Serve(const Scopes& required, const core::http::Handler& next, core::http::ResponseWriter& w,
             core::http::Request& r) const;
  void ReportAnomalies(const Session& session, const core::http::Request& r) const;
  void Record(std::string_view reason) const;

  const TokenAuth* token_auth_;
  SessionStore* sessions_;
  MetricsRecorder metrics_recorder_;
  const Clock* clock_;
  APITokenValidator api_validator_;
  KeptAPITokenLookup kept_lookup_;
  SessionScopeResolver scope_resolver_;
  SessionAnomalyFunc anomaly_func_;
};

// next, with room in the context of each request that carries a credential
// for the stored-token lookup of AcceptsCredential and RequireAuth: the
// token is then looked up (and its use recorded) once per request, however
// many checks ask. Wrap it around everything that asks AcceptsCredential
// (the WAF), so the lookup the WAF makes is the one authentication reuses.
core::http::Handler WithCredentialMemo(core::http::Handler next);

// The same-origin test of unsafe cookie requests: "Origin" (else
// "Referer") must name the request's own origin: its scheme (https over
// TLS or behind a proxy that says so, else http), its "Host" in any letter
// case, and its port (a missing one read as the scheme's default). False
// without either header.
bool SameOrigin(const core::http::Request& r);
// Host comparison without case, blanks and port.
bool HostsMatch(std::string_view a, std::string_view b);

// Set-Cookie for the session, host-only (no Domain); nothing for an empty
// token.
void SetSessionCookie(core::http::ResponseWriter& w, const core::http::Request& r, std::string_view token,
                      const Time& expires, bool secure);
// Set-Cookie that deletes the session cookie.
void ClearSessionCookie(core::http::ResponseWriter& w, const core::http::Request& r, bool secure);

inline constexpr std::string_view kSessionCookieName = "velnor_session";

}  // namespace velnor::auth
