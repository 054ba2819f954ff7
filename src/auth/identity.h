// Request identity and the small request rules every authentication path
// shares: who is acting (read from the request context), the scope rule,
// the unsafe-method test, client addresses and the JSON error answers.
//
// The identity is written only by the authentication middleware
// (middleware.h) and the session guard of the route table; everything else
// reads it through SessionUserID and NodeIDFromContext. All functions are
// thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "core/http.h"

namespace velnor::auth {

using Scopes = std::vector<std::string>;

// The context keys of the acting identity ("session_user_id") and of a node
// token's node id ("auth_node_id"). Keys compare by identity, so a lookup
// with any other key of the same name finds nothing.
extern const ContextKey<std::string> kSessionUserIDKey;
extern const ContextKey<std::string> kAuthNodeIDKey;

// Identity values recorded under kSessionUserIDKey.
inline constexpr std::string_view kDevAdminIdentity = "dev-admin";
inline constexpr std::string_view kStaticTokenIdentity = "api_token:static";
inline constexpr std::string_view kAPITokenIdentityPrefix = "api_token:";

// The acting identity of r, as stored (not trimmed); "" when none.
std::string SessionUserID(const core::http::Request& r);
std::string SessionUserID(const Context& ctx);

// What a node token left in a context: with no node id value, {"", false,
// true}; with one, the trimmed id, present, and valid when non-empty.
struct NodeIdentity {
  std::string node_id;
  bool present = false;
  bool valid = true;
};
NodeIdentity NodeIDFromContext(const Context& ctx);

// ctx with the acting identity (and, for node tokens, the node id) set.
Context WithSessionUserID(const Context& ctx, std::string user_id);
Context WithAuthNodeID(const Context& ctx, std::string node_id);

// Every method except GET, HEAD, OPTIONS and TRACE (any case), the empty
// one included.
bool IsUnsafeMethod(std::string_view method);

// The scope rule: "supervisor" held passes everything; a requirement that
// names "supervisor" (trimmed) fails everyone else; "admin" held passes the
// rest; otherwise any one required scope held exactly passes. An empty
// requirement passes only "supervisor" and "admin" holders. Empty held
// entries are ignored.
bool ScopeListAllows(const Scopes& held, const Scopes& required);
// The token store's scope rule for stored API tokens: "supervisor", "all"
// and "*" held pass everything; a requirement that names "supervisor"
// (trimmed) fails everyone else; "admin" held passes the rest; otherwise
// any one required scope held exactly. An empty requirement passes all.
bool TokenScopesAllow(const Scopes& held, const Scopes& required);

// Every scope the system knows, for telling "recognised but lacking" (403)
// from "not recognised" (401).
const Scopes& BroadAuthScopes();

// core::http::CanonicalAddress (core/client_address.h).
std::string CanonicalClientAddress(std::string_view text);

// True when peer (a canonical address, see CanonicalClientAddress) is a
// proxy whose forwarding headers are believed: one of the configured
// trusted proxies (core::http::IsTrustedProxyAddress). Any text that is not
// an address is not.
bool TrustsForwardingHeaders(std::string_view peer);

// The client address authentication records for r: core::http::ClientAddress
// (the rightmost "X-Forwarded-For" entry that no trusted proxy wrote, when
// the peer is one; else the peer's canonical address).
std::string ClientKey(const core::http::Request& r);

// True over TLS, or with "X-Forwarded-Proto: https" (any case), or a
// "Forwarded" header naming proto=https. Decides only the cookie's Secure.
bool IsSecureRequest(const core::http::Request& r);

// True for a peer address in 127.0.0.0/8 or ::1, or exactly "localhost".
bool IsLoopbackRequest(std::string_view remote_addr);
// "VELNOR_DEV_AUTH_BYPASS" is "1", "true" or "yes" (trimmed, any case);
// read at every call.
bool IsDevAuthBypassEnabled();
// The development bypass applies: enabled, and the socket peer is loopback
// (forwarding headers play no part).
bool IsLocalDevAuthBypass(const core::http::Request& r);

// The authentication layer's error: {"error": msg, "message": msg} and a
// line feed, "application/json", status.
void SendJSONError(core::http::ResponseWriter& w, int status, std::string_view msg);
// The authentication handlers' error: {"error": msg} and a line feed.
void SendError(core::http::ResponseWriter& w, int status, std::string_view msg);

}  // namespace velnor::auth
