// The guards of the route table: request handlers built once, when the
// table is built, that decide per request whether it reaches the handler
// behind them and answer every refusal themselves.
//
// A guarded route's chain, outermost first: the administrative rate limit
// (on the routes that name it), authentication with a scope list (which
// records the acting identity), the node-token fence, the supervisor
// approval gate for the action the method selects (or the remote-SSH
// approval step), the handler. The chains of each method class are built
// once, so a request allocates nothing in the guards.
//
// Method classes: the permission guard asks approval on unsafe methods
// (auth::IsUnsafeMethod: anything but GET, HEAD, TRACE, OPTIONS, any case);
// the by-method guards read exactly "GET", "HEAD" and "OPTIONS" as reads
// and everything else, "get" and "TRACE" included, as writes.
//
// Refusals: 401/403 from authentication (auth/middleware.h), 403 "forbidden"
// from the node-token fence, 403/503 from the approval gates
// (api/supervisor.h), 413 from the remote-SSH step, 429 "Rate limit
// exceeded" (plain text) from the rate limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auth/identity.h"
#include "core/http.h"

namespace velnor::api {

class Handler;

// RequireAuth of h's authentication middleware with scopes.
core::http::Handler requireAuth(const Handler& h, auth::Scopes scopes, core::http::Handler next);

// The scopes of permission; on unsafe methods also approval for it.
core::http::Handler requirePermission(const Handler& h, std::string permission, core::http::Handler next);

// Reads: the scopes of read_permission (and read_extras), no approval.
// "DELETE": the scopes of delete_permission (write_permission when blank)
// and approval for it. Everything else: the scopes of write_permission and
// approval for it.
core::http::Handler requirePermissionByMethod(const Handler& h, std::string read_permission,
                                              std::string write_permission, std::string delete_permission,
                                              core::http::Handler next);
core::http::Handler requirePermissionByMethodWithReadExtras(const Handler& h, std::string read_permission,
                                                            auth::Scopes read_extras, std::string write_permission,
                                                            std::string delete_permission, core::http::Handler next);
// As above, but "POST" needs the write scopes and approval for
// custom_action, with write_permission accepted as its alias (no approval
// for a blank custom_action).
core::http::Handler requirePermissionByMethodWithCustomAction(const Handler& h, std::string read_permission,
                                                              auth::Scopes read_extras, std::string write_permission,
                                                              std::string delete_permission,
                                                              std::string custom_action, core::http::Handler next);

// read_scopes for reads, write_scopes for everything else; no approval.
core::http::Handler requireAuthByMethod(const Handler& h, auth::Scopes read_scopes, auth::Scopes write_scopes,
                                        core::http::Handler next);

// An interactive session of any scope (else 401 "UNAUTHORIZED"); its user
// becomes the acting identity. Static and API tokens are not sessions. A
// cookie on an unsafe method must pass the origin test (else 401) and show
// the session's CSRF token (else 403).
core::http::Handler requireSession(const Handler& h, core::http::Handler next);

// The largest body the remote-SSH session route reads.
inline constexpr int64_t kRemoteSSHSessionMaxBodyBytes = 32768;

// When remote SSH needs a supervisor's approval: every caller shows an
// approval token for "remote_ssh:start" or a supervisor PIN (headers first,
// else the body's "pin"). The handler still reads the whole body; a body
// over kRemoteSSHSessionMaxBodyBytes is answered 413 when the PIN is looked
// for in it. Goes inside requireAuth.
core::http::Handler requireSupervisorForSSH(const Handler& h, core::http::Handler next);

// One token of the client's bucket in h's administrative limiter. The
// client is auth::ClientKey: the peer's address without its port, or, when
// the peer is a proxy that authentication trusts, the rightmost
// "X-Forwarded-For" entry that no trusted proxy wrote.
core::http::Handler adminRateLimit(const Handler& h, core::http::Handler next);

// The node-token fence, inside authentication. A node token is an agent's
// credential: it may reach only the routes an agent uses for itself, so
// every other route refuses it with 403 "forbidden" even where its scopes
// would pass.
core::http::Handler refuseNodeTokens(core::http::Handler next);
// For the node read paths: a node token may read its own node only (the
// node id is the path after prefix, which the route matched).
core::http::Handler nodeTokenOwnNodeOnly(std::string prefix, core::http::Handler next);

}  // namespace velnor::api
