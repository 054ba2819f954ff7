#include "auth/middleware.h"

#include "base/hostport.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "core/http_json.h"

namespace velnor::auth {

namespace {

// One request's stored-token lookup, kept for the request's later checks.
// A lookup that failed is not kept: the next check asks again.
struct TokenMemo {
  Mutex mu;
  std::string token GUARDED_BY(mu);
  std::optional<std::optional<APIToken>> found GUARDED_BY(mu);
};
const ContextKey<std::shared_ptr<TokenMemo>> kTokenMemoKey("auth_token_memo");

// The node id of a node token ("node:" + id), trimmed; nullopt for any
// other token. An empty id makes the token unusable.
std::optional<std::string> NodeOfToken(const APIToken& t) {
  if (!t.name.starts_with("node:")) return std::nullopt;
  return std::string(TrimSpace(std::string_view(t.name).substr(5)));
}

// The token a bearer value names: a whole configured-style entry
// ("read:<token>") counts as its token part.
std::string TokenOfBearer(const std::string& bearer) {
  TokenEntry entry = ParseTokenScopes(bearer);
  return entry.token.empty() ? bearer : std::move(entry.token);
}

// Runs next with ctx as the request's context, restoring the caller's
// afterwards; cheaper than copying the request for every call.
void CallWithContext(const core::http::Handler& next, core::http::ResponseWriter& w, core::http::Request& r,
                     Context ctx) {
  Context saved = std::exchange(r.ctx, std::move(ctx));
  struct Restore {
    core::http::Request& r;
    Context& saved;
    ~Restore() { r.ctx = std::move(saved); }
  } restore{r, saved};
  next(w, r);
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

struct URLParts {
  std::string scheme;     // lower case; "" for a relative reference
  std::string authority;  // host and port as written; "" without one
};

// The scheme and authority of a URL as a URL parser reads them; nullopt
// when the text does not parse.
std::optional<URLParts> ParseURL(std::string_view u) {
  for (char c : u) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (auto hash = u.find('#'); hash != std::string_view::npos) u = u.substr(0, hash);
  std::string_view rest = u;
  bool has_scheme = false;
  URLParts out;
  for (size_t i = 0; i < u.size(); i++) {
    char c = u[i];
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      has_scheme = true;
      out.scheme = AsciiLower(u.substr(0, i));
      rest = u.substr(i + 1);
      break;
    }
    if (!IsSchemeChar(c, i == 0)) break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!has_scheme) {
    // A colon in the first segment of a relative reference is an error.
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (rest.substr(0, 2) != "//") return out;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;  // invalid port
  }
  for (char c : authority) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
        c == '^' || c == '`') {
      return std::nullopt;
    }
  }
  out.authority = std::string(authority);
  return out;
}

std::string NormalizeHost(std::string_view host) {
  std::string h = AsciiLower(TrimSpace(host));
  if (h.empty()) return h;
  auto hp = SplitHostPort(h);
  return hp ? hp->host : h;
}

// The port of a host text, or the scheme's default when it names none.
std::string PortOr(std::string_view host, std::string_view scheme) {
  auto hp = SplitHostPort(TrimSpace(host));
  if (hp && !hp->port.empty()) return hp->port;
  return scheme == "https" ? "443" : scheme == "http" ? "80" : "";
}

// The value names the request's own origin: the same scheme, host (any
// case) and port, a missing port read as the scheme's default.
bool OriginMatchesRequest(std::string_view value, const core::http::Request& r) {
  auto u = ParseURL(value);
  if (!u || u->authority.empty()) return false;
  std::string scheme = IsSecureRequest(r) ? "https" : "http";
  return u->scheme == scheme && HostsMatch(u->authority, r.host) &&
         PortOr(u->authority, u->scheme) == PortOr(r.host, scheme);
}

Session DevAdminSession(const Clock& clock) {
  Session s;
  s.user_id = std::string(kDevAdminIdentity);
  s.scopes = {"admin", "supervisor", "read", "write"};
  s.version = 1;
  s.expires_at = clock.Now().Add(Duration::Hours(12));
  return s;
}

}  // namespace

bool HostsMatch(std::string_view a, std::string_view b) { return NormalizeHost(a) == NormalizeHost(b); }

bool SameOrigin(const core::http::Request& r) {
  std::string origin(TrimSpace(r.header.Get("Origin")));
  if (!origin.empty()) return OriginMatchesRequest(origin, r);
  std::string referer(TrimSpace(r.header.Get("Referer")));
  if (!referer.empty()) return OriginMatchesRequest(referer, r);
  return false;
}

// The cookie names no Domain, so browsers send it back to this host alone:
// a domain taken from the request (or a forwarded host) would hand the
// session to sibling hosts, or be a public suffix that browsers drop.
void SetSessionCookie(core::http::ResponseWriter& w, const core::http::Request&, std::string_view token,
                      const Time& expires, bool secure) {
  if (token.empty()) return;
  std::string c = std::string(kSessionCookieName) + "=" + std::string(token) + "; Path=/";
  if (expires.UTC().Year() >= 1601) c += "; Expires=" + expires.UTC().Format("Mon, 02 Jan 2006 15:04:05 GMT");
  c += "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Lax";
  w.header().Add("Set-Cookie", c);
}

void ClearSessionCookie(core::http::ResponseWriter& w, const core::http::Request&, bool secure) {
  std::string c = std::string(kSessionCookieName) + "=; Path=/";
  c += "; Max-Age=0; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Lax";
  w.header().Add("Set-Cookie", c);
}

AuthMiddleware::Credential AuthMiddleware::RequestAuthHeader(const core::http::Request& r) {
  std::string h = r.header.Get("Authorization");
  if (!h.empty()) return {std::move(h), false};
  if (auto c = r.Cookie(kSessionCookieName)) {
    std::string_view v = TrimSpace(*c);
    if (!v.empty()) return {"Bearer " + std::string(v), true};
  }
  return {};
}

void AuthMiddleware::Record(std::string_view reason) const {
  if (metrics_recorder_) metrics_recorder_(reason);
}

bool AuthMiddleware::CSRFTokenMatches(const core::http::Request& r, const Credential& cred) const {
  if (!cred.from_cookie || !IsUnsafeMethod(r.method) || sessions_ == nullptr) return true;
  std::string want = sessions_->CSRFTokenFor(cred.text);
  if (want.empty()) return true;  // sessions made before CSRF tokens existed
  std::string got(TrimSpace(r.header.Get("X-CSRF-Token")));
  return !got.empty() && got == want;
}

AuthMiddleware::SessionCheck AuthMiddleware::CheckSession(const core::http::Request& r, const Credential& cred,
                                                          const Scopes& required) const {
  if (sessions_ == nullptr) return {};
  auto found = sessions_->LookupChecked(cred.text);
  if (!found) return {SessionVerdict::kUnavailable, std::nullopt};
  std::optional<Session> s = std::move(*found);
  if (!s) return {};
  bool allowed;
  if (scope_resolver_) {
    // The user's scopes as they are now, not as they were at login: a
    // demotion or a disable takes effect on the next request.
    Scopes resolved = NormalizeList(scope_resolver_(s->user_id));
    allowed = ScopeListAllows(resolved, required);
    if (allowed) s->scopes = ScopeSet(resolved);
  } else {
    allowed = ScopeListAllows(s->scopes, required);
  }
  if (!allowed) return {SessionVerdict::kLacksScopes, std::move(s)};
  if (cred.from_cookie && IsUnsafeMethod(r.method)) {
    if (!SameOrigin(r)) return {SessionVerdict::kOriginMismatch, std::move(s)};
    if (!CSRFTokenMatches(r, cred)) return {SessionVerdict::kBadCSRFToken, std::move(s)};
  }
  return {SessionVerdict::kAllowed, std::move(s)};
}

bool AuthMiddleware::AnswersAtOnce(const core::http::Request& r, Context& ctx) const {
  if (!kept_lookup_ || IsLocalDevAuthBypass(r)) return false;
  // A cookie's session may need its user's scopes and its CSRF token read.
  Credential cred = RequestAuthHeader(r);
  if (cred.from_cookie || (sessions_ != nullptr && !sessions_->AnswersAtOnce(cred.text))) return false;
  std::string bearer = BearerToken(cred.text);
  if (bearer.empty()) return false;
  std::string token = TokenOfBearer(bearer);
  std::optional<std::optional<APIToken>> kept = kept_lookup_(token);
  if (!kept) return false;
  auto memo = std::make_shared<TokenMemo>();
  {
    MutexLock lock(memo->mu);
    memo->token = std::move(token);
    memo->found = std::move(*kept);
  }
  ctx = ctx.WithValue(kTokenMemoKey, std::move(memo));
  return true;
}

core::http::Handler WithCredentialMemo(core::http::Handler next) {
  return [next = std::move(next)](core::http::ResponseWriter& w, core::http::Request& r) {
    // Only a credential is looked up; other requests need no room. A
    // lookup made before (AnswersAtOnce) stands.
    if ((!r.header.Has("Authorization") && !r.header.Has("Cookie")) || r.ctx.Value(kTokenMemoKey) != nullptr) {
      return next(w, r);
    }
    CallWithContext(next, w, r, r.ctx.WithValue(kTokenMemoKey, std::make_shared<TokenMemo>()));
  };
}

Result<std::optional<APIToken>> AuthMiddleware::LookUpToken(const core::http::Request& r,
                                                            const std::string& token) const {
  const std::shared_ptr<TokenMemo>* held = r.ctx.Value(kTokenMemoKey);
  TokenMemo* memo = held != nullptr ? held->get() : nullptr;
  if (memo != nullptr) {
    MutexLock lock(memo->mu);
    if (memo->found && memo->token == token) return *memo->found;
  }
  // The scopes are judged here, so one lookup serves every requirement.
  Result<std::optional<APIToken>> t = api_validator_(token, {});
  if (t && memo != nullptr) {
    MutexLock lock(memo->mu);
    memo->token = token;
    memo->found = *t;
  }
  return t;
}

bool AuthMiddleware::AcceptsCredential(const core::http::Request& r) const {
  Credential cred = RequestAuthHeader(r);
  if (cred.text.empty()) return false;
  if (token_auth_ != nullptr && token_auth_->Knows(cred.text)) return true;
  if (sessions_ != nullptr) {
    auto s = sessions_->Peek(cred.text);
    if (s && *s) return true;
  }
  std::string bearer = BearerToken(cred.text);
  if (bearer.empty() || !api_validator_) return false;
  auto t = LookUpToken(r, TokenOfBearer(bearer));
  if (!t || !*t) return false;
  std::optional<std::string> node = NodeOfToken(**t);
  return !node || !node->empty();
}

core::http::Handler AuthMiddleware::RequireAuth(Scopes required, core::http::Handler next) const {
  return [this, required = std::move(required), next = std::move(next)](core::http::ResponseWriter& w,
                                                                        core::http::Request& r) {
    Serve(required, next, w, r);
  };
}

AuthMiddleware::Outcome AuthMiddleware::Authenticate(const core::http::Request& r, const Scopes& required,
                                                     bool report, Context* ctx) const {
  auto record = [&](std::string_view reason) {
    if (report) Record(reason);
  };
  // Without any way to check a credential nobody is let through: a request
  // must never reach a protected handler with no identity.
  if (token_auth_ == nullptr && sessions_ == nullptr && !api_validator_) {
    record("missing_auth_header");
    return Outcome::kUnauthorized;
  }
  if (IsLocalDevAuthBypass(r)) {
    *ctx = WithSessionUserID(r.context(), std::string(kDevAdminIdentity));
    return Outcome::kPass;
  }
  Credential cred = RequestAuthHeader(r);
  bool recognized = false;
  // A check the store could not make: unless another check decides, the
  // answer is 503, never 401 (a node would take its token for revoked).
  bool unavailable = false;

  if (token_auth_ != nullptr) {
    if (token_auth_->Allow(cred.text, required)) {
      *ctx = WithSessionUserID(r.context(), std::string(kStaticTokenIdentity));
      return Outcome::kPass;
    }
    recognized = token_auth_->Allow(cred.text, BroadAuthScopes());
  }

  SessionCheck session = CheckSession(r, cred, required);
  switch (session.verdict) {
    case SessionVerdict::kOriginMismatch:
      return Outcome::kOriginMismatch;
    case SessionVerdict::kBadCSRFToken:
      return Outcome::kBadCSRFToken;
    case SessionVerdict::kAllowed:
      if (report && anomaly_func_) ReportAnomalies(*session.session, r);
      *ctx = WithSessionUserID(r.context(), session.session->user_id);
      return Outcome::kPass;
    case SessionVerdict::kLacksScopes:
      recognized = true;
      break;
    case SessionVerdict::kUnavailable:
      unavailable = true;
      break;
    case SessionVerdict::kNone:
      break;
  }

  std::string bearer = BearerToken(cred.text);
  if (!bearer.empty() && api_validator_) {
    Result<std::optional<APIToken>> found = LookUpToken(r, TokenOfBearer(bearer));
    const APIToken* t = found && *found ? &**found : nullptr;
    if (!found) {
      unavailable = true;
    } else if (t != nullptr && TokenScopesAllow(t->scopes, required)) {
      Context c = WithSessionUserID(r.context(), std::string(kAPITokenIdentityPrefix) + t->id);
      if (std::optional<std::string> node = NodeOfToken(*t)) {
        if (node->empty()) {
          record("invalid_node_token");
          return Outcome::kInvalidNodeToken;
        }
        c = WithAuthNodeID(c, std::move(*node));
      }
      *ctx = std::move(c);
      return Outcome::kPass;
    } else if (t != nullptr && TokenScopesAllow(t->scopes, BroadAuthScopes())) {
      recognized = true;
    } else {
      record("invalid_api_token");
    }
  } else {
    record("missing_auth_header");
  }

  if (recognized) {
    record("insufficient_scope");
    return Outcome::kForbidden;
  }
  if (unavailable) {
    record("store_unavailable");
    return Outcome::kUnavailable;
  }
  return Outcome::kUnauthorized;
}

void AuthMiddleware::ReportAnomalies(const Session& session, const core::http::Request& r) const {
  if (!session.first_seen_ip.empty()) {
    // The login recorded the client address, so compare with the same.
    std::string ip = ClientKey(r);
    if (!ip.empty() && ip != session.first_seen_ip) anomaly_func_(session, r, "ip_changed");
  }
  if (!session.first_seen_ua.empty()) {
    std::string ua(TrimSpace(r.header.Get("User-Agent")));
    if (!ua.empty() && ua != session.first_seen_ua) anomaly_func_(session, r, "ua_changed");
  }
}

void AuthMiddleware::Serve(const Scopes& required, const core::http::Handler& next, core::http::ResponseWriter& w,
                           core::http::Request& r) const {
  Context ctx;
  switch (Authenticate(r, required, true, &ctx)) {
    case Outcome::kPass:
      CallWithContext(next, w, r, std::move(ctx));
      return;
    case Outcome::kOriginMismatch:
      return SendJSONError(w, 403, "csrf protection: origin mismatch");
    case Outcome::kBadCSRFToken:
      return SendJSONError(w, 403, "csrf protection: X-CSRF-Token missing or invalid");
    case Outcome::kInvalidNodeToken:
      return SendJSONError(w, 401, "invalid node token");
    case Outcome::kForbidden:
      return SendJSONError(w, 403, "forbidden");
    case Outcome::kUnauthorized:
      return SendJSONError(w, 401, "unauthorized");
    case Outcome::kUnavailable:
      w.header().Set("Retry-After", std::string(core::httpjson::kStoreRetryAfterSeconds));
      return SendJSONError(w, 503, "store unavailable");
  }
}

std::string AuthMiddleware::NodeTokenID(const core::http::Request& r) const {
  Context ctx;
  // Every node token holds "heartbeat".
  if (Authenticate(r, {"heartbeat"}, false, &ctx) != Outcome::kPass) return "";
  return NodeIDFromContext(ctx).node_id;
}

bool AuthMiddleware::Holds(const core::http::Request& r, std::string_view scope) const {
  Context ctx;
  return Authenticate(r, {std::string(scope)}, false, &ctx) == Outcome::kPass;
}

std::optional<Session> AuthMiddleware::SessionFromRequest(const core::http::Request& r) const {
  if (IsLocalDevAuthBypass(r)) return DevAdminSession(*clock_);
  if (sessions_ == nullptr) return std::nullopt;
  Credential cred = RequestAuthHeader(r);
  std::optional<Session> s = sessions_->Lookup(cred.text);
  if (s && cred.from_cookie && IsUnsafeMethod(r.method) && !SameOrigin(r)) return std::nullopt;
  return s;
}

}  // namespace velnor::auth
