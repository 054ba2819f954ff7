/*
 * Holds the rules by which a request is judged: context values say who acts, scope lists what is
 * permitted, and the headers and peer address where it came from. The With functions put an
 * identity into a new context, and SessionUserID and NodeIDFromContext read it back through the
 * same two keys. Address questions go on to core::http, while the two error writers build their
 * JSON here and send it through WriteJSONText.
 */
#include "auth/identity.h"

#include <cstdlib>

#include "base/json_writer.h"
#include "base/strings.h"
#include "core/client_address.h"
#include "types/ip.h"

namespace velnor::auth {

const ContextKey<std::string> kSessionUserIDKey("session_user_id");
const ContextKey<std::string> kAuthNodeIDKey("auth_node_id");

std::string SessionUserID(const Context& ctx) {
  const std::string* v = ctx.Value(kSessionUserIDKey);
  return v ? *v : std::string();
}

std::string SessionUserID(const core::http::Request& r) { return SessionUserID(r.context()); }

NodeIdentity NodeIDFromContext(const Context& ctx) {
  const std::string* v = ctx.Value(kAuthNodeIDKey);
  if (v == nullptr) return {};
  NodeIdentity id;
  id.node_id = std::string(TrimSpace(*v));
  id.present = true;
  // A blank id such as "  " is present but not valid, which lets a caller tell a bad node id from
  // none at all.
  id.valid = !id.node_id.empty();
  return id;
}

Context WithSessionUserID(const Context& ctx, std::string user_id) {
  return ctx.WithValue(kSessionUserIDKey, std::move(user_id));
}

Context WithAuthNodeID(const Context& ctx, std::string node_id) {
  return ctx.WithValue(kAuthNodeIDKey, std::move(node_id));
}

bool IsUnsafeMethod(std::string_view method) {
  return !(EqualFoldAscii(method, "GET") || EqualFoldAscii(method, "HEAD") || EqualFoldAscii(method, "OPTIONS") ||
           EqualFoldAscii(method, "TRACE"));
}

bool ScopeListAllows(const Scopes& held, const Scopes& required) {
  // Lists are short (a role's permissions at most): a scan beats building
  // a set on every request.
  auto holds = [&held](std::string_view s) {
    for (const auto& h : held) {
      if (!h.empty() && h == s) return true;
    }
    return false;
  };
  if (holds("supervisor")) return true;
  // The order of the steps is the rule. Held {"read", "admin"} against required {"read",
  // "supervisor"} is refused here, before the admin or "read" match below could pass it.
  for (const auto& r : required) {
    if (TrimSpace(r) == "supervisor") return false;
  }
  if (holds("admin")) return true;
  for (const auto& r : required) {
    if (!r.empty() && holds(r)) return true;
  }
  return false;
}

bool TokenScopesAllow(const Scopes& held, const Scopes& required) {
  // Differs from ScopeListAllows, where an empty requirement passes only supervisor and admin
  // holders.
  if (required.empty()) return true;
  for (const auto& h : held) {
    // Has to come before the supervisor refusal below, so that "all" and "*" meet that requirement
    // too.
    if (h == "supervisor" || h == "all" || h == "*") return true;
  }
  for (const auto& r : required) {
    if (TrimSpace(r) == "supervisor") return false;
  }
  for (const auto& h : held) {
    if (h == "admin") return true;
    for (const auto& r : required) {
      if (h == r) return true;
    }
  }
  return false;
}

const Scopes& BroadAuthScopes() {
  // Built once on first use and kept until exit, so the returned reference stays valid for
  // callers.
  static const Scopes kScopes = {"read", "write", "admin", "supervisor", "heartbeat", "enroll", "ingress"};
  return kScopes;
}

std::string CanonicalClientAddress(std::string_view text) { return core::http::CanonicalAddress(text); }

bool TrustsForwardingHeaders(std::string_view peer) { return core::http::IsTrustedProxyAddress(peer); }

std::string ClientKey(const core::http::Request& r) { return core::http::ClientAddress(r); }

bool IsSecureRequest(const core::http::Request& r) {
  if (r.tls) return true;
  if (EqualFoldAscii(TrimSpace(r.header.Get("X-Forwarded-Proto")), "https")) return true;
  return AsciiLower(r.header.Get("Forwarded")).find("proto=https") != std::string::npos;
}

bool IsLoopbackRequest(std::string_view remote_addr) {
  std::string a = CanonicalClientAddress(remote_addr);
  if (a.empty()) return false;
  // Text that parses as an address is decided by IsLoopback alone; the name test below sees only
  // what does not parse.
  if (auto ip = types::IP::Parse(a)) return ip->IsLoopback();
  return a == "localhost";
}

bool IsDevAuthBypassEnabled() {
  const char* v = std::getenv("VELNOR_DEV_AUTH_BYPASS");
  if (v == nullptr) return false;
  std::string s = AsciiLower(TrimSpace(v));
  return s == "1" || s == "true" || s == "yes";
}

bool IsLocalDevAuthBypass(const core::http::Request& r) {
  return IsDevAuthBypassEnabled() && IsLoopbackRequest(r.remote_addr);
}

void SendJSONError(core::http::ResponseWriter& w, int status, std::string_view msg) {
  std::string body = "{\"error\":";
  // AppendQuoted adds the quotes and escapes the message, so a quote mark inside it cannot end the
  // JSON string early.
  json::AppendQuoted(body, msg);
  body += ",\"message\":";
  json::AppendQuoted(body, msg);
  body += "}";
  core::http::WriteJSONText(w, status, body);
}

void SendError(core::http::ResponseWriter& w, int status, std::string_view msg) {
  std::string body = "{\"error\":";
  json::AppendQuoted(body, msg);
  body += "}";
  core::http::WriteJSONText(w, status, body);
}

}  // namespace velnor::auth
