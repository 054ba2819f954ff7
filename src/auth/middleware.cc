#include "auth/middleware.h"

#include "base/hostport.h"
#include "base/strings.h"
#include "types/ip.h"

namespace velnor::auth {

namespace {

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

// The host part of a URL as a URL parser reads it ("" when the URL has no
// authority); nullopt when the text does not parse.
std::optional<std::string> URLHost(std::string_view u) {
  for (char c : u) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (auto hash = u.find('#'); hash != std::string_view::npos) u = u.substr(0, hash);
  std::string_view rest = u;
  bool has_scheme = false;
  for (size_t i = 0; i < u.size(); i++) {
    char c = u[i];
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      has_scheme = true;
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
  if (rest.substr(0, 2) != "//") return std::string();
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
  return std::string(authority);
}

std::string NormalizeHost(std::string_view host) {
  std::string h = AsciiLower(TrimSpace(host));
  if (h.empty()) return h;
  auto hp = SplitHostPort(h);
  return hp ? hp->host : h;
}

bool OriginMatchesHost(std::string_view value, std::string_view host) {
  auto h = URLHost(value);
  return h && HostsMatch(*h, host);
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
  if (!origin.empty()) return OriginMatchesHost(origin, r.host);
  std::string referer(TrimSpace(r.header.Get("Referer")));
  if (!referer.empty()) return OriginMatchesHost(referer, r.host);
  return false;
}

std::string CookieDomain(const core::http::Request& r) {
  std::string host = r.header.Get("X-Forwarded-Host");
  if (host.empty()) host = r.host;
  auto hp = SplitHostPort(host);
  std::string d = AsciiLower(TrimSpace(hp ? hp->host : host));
  if (d.empty() || types::IP::Parse(d)) return "";
  std::vector<std::string> labels = Split(d, ".");
  if (labels.size() < 2) return "";
  for (const auto& l : labels) {
    if (l.empty()) return "";
  }
  return "." + labels[labels.size() - 2] + "." + labels.back();
}

namespace {

void AppendDomain(std::string& c, const core::http::Request& r) {
  std::string d = CookieDomain(r);
  // Written without its leading dot, which browsers ignore anyway.
  if (!d.empty()) c += "; Domain=" + d.substr(1);
}

}  // namespace

void SetSessionCookie(core::http::ResponseWriter& w, const core::http::Request& r, std::string_view token,
                      const Time& expires, bool secure) {
  if (token.empty()) return;
  std::string c = std::string(kSessionCookieName) + "=" + std::string(token) + "; Path=/";
  AppendDomain(c, r);
  if (expires.UTC().Year() >= 1601) c += "; Expires=" + expires.UTC().Format("Mon, 02 Jan 2006 15:04:05 GMT");
  c += "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Lax";
  w.header().Add("Set-Cookie", c);
}

void ClearSessionCookie(core::http::ResponseWriter& w, const core::http::Request& r, bool secure) {
  std::string c = std::string(kSessionCookieName) + "=; Path=/";
  AppendDomain(c, r);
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

std::pair<std::optional<Session>, bool> AuthMiddleware::AuthorizeSession(std::string_view credential,
                                                                         const Scopes& required) const {
  std::optional<Session> s = sessions_->Lookup(credential);
  if (!s) return {std::nullopt, false};
  if (scope_resolver_) {
    Scopes resolved = NormalizeList(scope_resolver_(s->user_id));
    if (ScopeListAllows(resolved, required)) {
      s->scopes = ScopeSet(resolved);
      return {std::move(s), true};
    }
    return {std::move(s), false};
  }
  bool ok = ScopeListAllows(s->scopes, required);
  return {std::move(s), ok};
}

bool AuthMiddleware::AcceptsCredential(const core::http::Request& r) const {
  Credential cred = RequestAuthHeader(r);
  if (cred.text.empty()) return false;
  if (token_auth_ != nullptr && token_auth_->Allow(cred.text, BroadAuthScopes())) return true;
  if (sessions_ != nullptr && sessions_->Lookup(cred.text)) return true;
  std::string bearer = BearerToken(cred.text);
  if (bearer.empty() || !api_validator_) return false;
  TokenEntry entry = ParseTokenScopes(bearer);
  return api_validator_(entry.token.empty() ? bearer : entry.token, BroadAuthScopes()).has_value();
}

core::http::Handler AuthMiddleware::RequireAuth(Scopes required, core::http::Handler next) const {
  return [this, required = std::move(required), next = std::move(next)](core::http::ResponseWriter& w,
                                                                        core::http::Request& r) {
    Serve(required, next, w, r);
  };
}

void AuthMiddleware::Serve(const Scopes& required, const core::http::Handler& next, core::http::ResponseWriter& w,
                           core::http::Request& r) const {
  // Without any way to check a credential nobody is let through: a request
  // must never reach a protected handler with no identity.
  if (token_auth_ == nullptr && sessions_ == nullptr && !api_validator_) {
    Record("missing_auth_header");
    SendJSONError(w, 401, "unauthorized");
    return;
  }
  if (IsLocalDevAuthBypass(r)) {
    CallWithContext(next, w, r, WithSessionUserID(r.context(), std::string(kDevAdminIdentity)));
    return;
  }
  Credential cred = RequestAuthHeader(r);
  bool recognized = false;

  if (token_auth_ != nullptr) {
    if (token_auth_->Allow(cred.text, required)) {
      CallWithContext(next, w, r, WithSessionUserID(r.context(), std::string(kStaticTokenIdentity)));
      return;
    }
    recognized = token_auth_->Allow(cred.text, BroadAuthScopes());
  }

  if (sessions_ != nullptr) {
    auto [session, allowed] = AuthorizeSession(cred.text, required);
    if (session && allowed) {
      if (cred.from_cookie && IsUnsafeMethod(r.method)) {
        if (!SameOrigin(r)) {
          SendJSONError(w, 403, "csrf protection: origin mismatch");
          return;
        }
        std::string want = sessions_->CSRFTokenFor(cred.text);
        if (!want.empty()) {
          std::string got(TrimSpace(r.header.Get("X-CSRF-Token")));
          if (got.empty() || got != want) {
            SendJSONError(w, 403, "csrf protection: X-CSRF-Token missing or invalid");
            return;
          }
        }
      }
      if (anomaly_func_) {
        if (!session->first_seen_ip.empty()) {
          std::string ip = CanonicalClientAddress(r.remote_addr);
          if (!ip.empty() && ip != session->first_seen_ip) anomaly_func_(*session, r, "ip_changed");
        }
        if (!session->first_seen_ua.empty()) {
          std::string ua(TrimSpace(r.header.Get("User-Agent")));
          if (!ua.empty() && ua != session->first_seen_ua) anomaly_func_(*session, r, "ua_changed");
        }
      }
      CallWithContext(next, w, r, WithSessionUserID(r.context(), session->user_id));
      return;
    }
    if (session) recognized = true;
  }

  std::string bearer = BearerToken(cred.text);
  if (!bearer.empty() && api_validator_) {
    TokenEntry entry = ParseTokenScopes(bearer);
    const std::string& token = entry.token.empty() ? bearer : entry.token;
    if (std::optional<APIToken> t = api_validator_(token, required)) {
      Context ctx = WithSessionUserID(r.context(), std::string(kAPITokenIdentityPrefix) + t->id);
      if (t->name.starts_with("node:")) {
        std::string node(TrimSpace(std::string_view(t->name).substr(5)));
        if (node.empty()) {
          Record("invalid_node_token");
          SendJSONError(w, 401, "invalid node token");
          return;
        }
        ctx = WithAuthNodeID(ctx, std::move(node));
      }
      CallWithContext(next, w, r, std::move(ctx));
      return;
    }
    if (api_validator_(token, BroadAuthScopes())) {
      recognized = true;
    } else {
      Record("invalid_api_token");
    }
  } else {
    Record("missing_auth_header");
  }

  if (recognized) {
    Record("insufficient_scope");
    SendJSONError(w, 403, "forbidden");
    return;
  }
  SendJSONError(w, 401, "unauthorized");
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
