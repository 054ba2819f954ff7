// The handlers of the authentication routes: password login, the caller's
// session, the per-user session versions and logout.
//
// A login whose answer must wait (the throttle's delay, the bcrypt check)
// detaches its response: the delay is a timer and the check runs on the
// service's hashing pool, so no HTTP worker sleeps or hashes. A login that
// fails on its credentials, or is refused for another live session, is
// logged, written as a security-event line, counted and handed on as a
// security signal. Every handler is safe for concurrent requests.
#pragma once

#include <memory>
#include <string>

#include "auth/callbacks.h"
#include "base/json.h"
#include "core/http.h"

namespace velnor::auth {

class AuthService;

inline constexpr int64_t kMaxLoginBodyBytes = 1 << 20;

// The public view of a user in the login and session answers.
struct UserResponse {
  std::string id;
  std::string email;
  std::string name;
  std::string display_name;
  json::List<std::string> role_ids;  // [] when empty, never null
  json::List<std::string> team_ids;
  bool disabled = false;
  bool must_change_password = false;
  bool supervisor_pin_set = false;
  Time supervisor_pin_at;
  Time last_login;
  Time created_at;
  Time updated_at;
};
VELNOR_JSON(UserResponse,
            F("id", &UserResponse::id),
            F("email", &UserResponse::email),
            F("name", &UserResponse::name),
            F("display_name", &UserResponse::display_name),
            F("role_ids", &UserResponse::role_ids),
            F("team_ids", &UserResponse::team_ids),
            F("disabled", &UserResponse::disabled),
            F("must_change_password", &UserResponse::must_change_password),
            F("supervisor_pin_set", &UserResponse::supervisor_pin_set),
            F("supervisor_pin_rotated_at", &UserResponse::supervisor_pin_at),
            F("last_login", &UserResponse::last_login),
            F("created_at", &UserResponse::created_at),
            F("updated_at", &UserResponse::updated_at))

UserResponse ToUserResponse(const User& u);

class AuthHandlers {
 public:
  explicit AuthHandlers(AuthService* service) : service_(service) {}

  // POST {"email", "password"}: 200 with the session token, its expiry, the
  // user and its scopes, and the session cookie; 400 "invalid json" or
  // "invalid credentials"; 401 "invalid credentials"; 409 ACTIVE_SESSION;
  // 429 while the e-mail is locked (or while four of its attempts are
  // failed or still being checked); 503 when the hashing pool is full. An
  // unknown or disabled account's password is checked against a dummy hash
  // of the same cost, so the answer takes as long as a wrong password.
  void HandleLogin(core::http::ResponseWriter& w, core::http::Request& r);
  // The caller's session with its user, scopes, version and CSRF token;
  // 401 (no body) without a live session or for a missing or disabled user.
  void HandleSession(core::http::ResponseWriter& w, core::http::Request& r);
  // GET: {user id: version}; 405 for other methods.
  void HandleSessionVersions(core::http::ResponseWriter& w, core::http::Request& r);
  // Ends the caller's session (clearing the cookie when it came in one):
  // 204, or 401 (no body) when nothing was ended.
  void HandleLogout(core::http::ResponseWriter& w, core::http::Request& r);

  // Hands a security signal of kind to the service's signal function.
  void EmitAuthSecuritySignal(std::string_view kind, const User& user, std::string_view email,
                              const core::http::Request& r);

 private:
  friend struct LoginAttempt;
  AuthService* service_;
};

}  // namespace velnor::auth
