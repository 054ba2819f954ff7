// The records and function values through which authentication reaches
// the rest of the coordinator. The composition root binds each function
// value; every one must be safe to call from many threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/identity.h"
#include "auth/session_store.h"
#include "base/error.h"
#include "base/time.h"
#include "core/http.h"

namespace velnor::auth {

// A console user as authentication sees it. `password` is the bcrypt hash.
struct User {
  std::string id;
  std::string email;
  std::string name;
  Scopes permissions;
  Scopes approval_required;
  Scopes role_ids;
  Scopes team_ids;
  bool disabled = false;
  std::string password;
  bool must_change_password = false;
  std::string supervisor_pin_hash;
  Time supervisor_pin_at;
  Time last_login;
  Time created_at;
  Time updated_at;
};

// A stored API token as the validator answers it; a name "node:" + id
// marks a node token.
struct APIToken {
  std::string id;
  std::string name;
  Scopes scopes;  // the token's own, judged by TokenScopesAllow
};

struct EnrollResult {
  std::string node_id;
  std::string node_name;
  std::string mesh_ip;
  std::string mesh_ipv6;
  std::string dns_name;
  std::string token;
  std::string mesh_ca_cert;
  std::string mesh_ca_cert_prev;
  std::string mesh_cert;
  std::string mesh_key;
};

// A failed or refused login, handed to the WAF correlation.
inline constexpr std::string_view kSignalLoginFailure = "login_failure";
inline constexpr std::string_view kSignalConcurrentLoginBlocked = "concurrent_login_blocked";
struct AuthSecuritySignal {
  std::string kind;
  std::string user_id;    // empty for a missing, id-less or disabled user
  std::string email;      // trimmed
  std::string client_ip;  // ClientKey of the request
  std::string user_agent; // trimmed
};

using GetUserFunc = std::function<std::optional<User>(std::string_view email)>;
using GetUserByIDFunc = std::function<std::optional<User>(std::string_view id)>;
// Stores t as the user's last login; the updated user, or nullopt.
using SetUserLastLoginFunc = std::function<std::optional<User>(std::string_view id, Time t)>;
using ComputeUserScopesFunc = std::function<Scopes(const User&)>;
using GetNodeFunc = std::function<bool(std::string_view node_id)>;
// Enrols a device; auth_key ("" when none) is consumed in the same
// transaction, its refusals carrying their auth-key kind.
using EnrollFunc = std::function<Result<EnrollResult>(std::string_view name, std::string_view public_key,
                                                       std::string_view os, std::string_view environment,
                                                       std::string_view auth_key)>;
using AddPeerToAllGroupFunc = std::function<void(std::string_view peer_id)>;
using CreateAPITokenFunc = std::function<Status(std::string_view name, std::string_view secret, const Scopes& scopes,
                                                Time expires, std::string_view created_by)>;
using AddEventFunc = std::function<void(std::string_view type, std::string_view severity, std::string_view actor,
                                        std::string_view resource, std::string_view detail)>;
using AuthSecuritySignalFunc = std::function<void(const AuthSecuritySignal&)>;
using SSHCAPubkeyFunc = std::function<std::string()>;
using UpdateNodeTokenExpiryFunc =
    std::function<Status(std::string_view node_id, Time issued, Time expires, Time grace_until)>;
// Counts one authentication failure under reason.
using MetricsRecorder = std::function<void(std::string_view reason)>;
// The stored token that token names when it passes required by the token
// store's own scope rule; nullopt otherwise; an error when the token store
// could not be read (then nobody can tell whether the token is good).
using APITokenValidator =
    std::function<Result<std::optional<APIToken>>(std::string_view token, const Scopes& required)>;
// The validator's answer for token whatever its scopes (required empty),
// its use recorded as the validator records it, when it can be given from
// memory without waiting for anything; nullopt when it cannot.
using KeptAPITokenLookup = std::function<std::optional<std::optional<APIToken>>(std::string_view token)>;
// The current scopes of a user; none for a missing or disabled user.
using SessionScopeResolver = std::function<Scopes(std::string_view user_id)>;
// Records a session used from another address or browser; never affects
// the request.
using SessionAnomalyFunc =
    std::function<void(const Session&, const core::http::Request&, std::string_view reason)>;

}  // namespace velnor::auth
