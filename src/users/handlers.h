// The HTTP handlers of console user, role and team management.
//
// They do not look at who is calling: the route table's guards decide who
// may read and write. Inside, supervisor authority is a question about the
// target user: a user given supervisor authority receives a six-digit
// supervisor PIN, which the answer that set it carries once in the clear.
// Password and PIN hashes and MFA fields never appear in an answer.
//
// Errors are {"error": text} with a line feed, "application/json"; 404
// and 405 carry no body. Every check runs before the single store write,
// so a refused request changes nothing. A failure inside a handler is
// answered 500 "internal server error". Safe for concurrent requests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/http.h"
#include "core/http_json.h"
#include "users/store.h"

namespace velnor::users {

// Hashes a password or PIN with bcrypt (cost 10 in production).
using HashFunc = std::function<Result<std::string>(std::string_view secret)>;

inline constexpr int64_t kMaxBodyBytes = 1 << 20;
inline constexpr size_t kMaxRolePermissions = 1000;

// A user as every answer shows it.
struct UserResponse {
  std::string id;
  std::string email;
  std::string name;
  std::string display_name;  // always name
  json::List<std::string> permissions;
  json::List<std::string> approval_required;
  json::List<std::string> role_ids;  // always written
  json::List<std::string> team_ids;  // always written
  bool disabled = false;
  bool must_change_password = false;
  bool supervisor_pin_set = false;
  Time supervisor_pin_at;
  std::string supervisor_pin;  // only in the answer that set it
  Time last_login;
  Time created_at;
  Time updated_at;
};
VELNOR_JSON(UserResponse,
            F("id", &UserResponse::id),
            F("email", &UserResponse::email),
            F("name", &UserResponse::name),
            F("display_name", &UserResponse::display_name),
            F("permissions", &UserResponse::permissions, kOmitEmpty),
            F("approval_required_actions", &UserResponse::approval_required, kOmitEmpty),
            F("role_ids", &UserResponse::role_ids),
            F("team_ids", &UserResponse::team_ids),
            F("disabled", &UserResponse::disabled),
            F("must_change_password", &UserResponse::must_change_password),
            F("supervisor_pin_set", &UserResponse::supervisor_pin_set),
            F("supervisor_pin_rotated_at", &UserResponse::supervisor_pin_at),
            F("supervisor_pin", &UserResponse::supervisor_pin, kOmitEmpty),
            F("last_login", &UserResponse::last_login),
            F("created_at", &UserResponse::created_at),
            F("updated_at", &UserResponse::updated_at))

// The six handlers. The item handlers take the id as the request path
// without "/v1/users/", "/v1/roles/" or "/v1/teams/".
struct Handlers {
  core::http::Handler Users;     // GET list, POST create
  core::http::Handler UserItem;  // GET, PUT, DELETE
  core::http::Handler Roles;
  core::http::Handler RoleItem;
  core::http::Handler Teams;
  core::http::Handler TeamItem;
};

// Ends the sessions of a user whose password r changed, except the one r
// came with.
using EndSessionsFunc = std::function<void(std::string_view user_id, const core::http::Request& r)>;

// The handlers over store; hash makes password and PIN hashes, clock gives
// the time a PIN is set, end_sessions (may be empty) runs after a password
// change. Deleting the last enabled user with supervisor authority is
// refused 409 "cannot delete the last supervisor".
Handlers NewHandlers(std::shared_ptr<Store> store, HashFunc hash, const Clock* clock = &SystemClock(),
                     EndSessionsFunc end_sessions = {});

using core::httpjson::ReadBodyPrefix;

// Whether a stored user has supervisor authority: a supervisor-authority
// word among its permissions, or a role id (looked up exactly in roles)
// of the role named "Supervisor".
bool userHasSupervisorAuthority(const std::vector<types::Role>& roles, const types::User& user);

}  // namespace velnor::users
