/*
 * Makes one admin session ahead of time and gives its token to a single POST. Initialize fills
 * state_, State copies it and HandleRequest empties it, all under mu_.
 */
#include "auth/bootstrap.h"

#include "base/json_writer.h"

namespace velnor::auth {

void BootstrapTokenStore::Initialize(std::string_view user_id, const CreateSessionFunc& create) {
  std::lock_guard lock(mu_);
  if (user_id.empty() || state_.ttl <= Duration() || !create) return;
  if (!state_.token.empty()) return;
  CreatedSession s = create(user_id, {"admin"}, state_.ttl);
  if (s.token.empty()) return;
  state_.token = std::move(s.token);
  state_.expires_at = s.expires_at;
}

BootstrapTokenState BootstrapTokenStore::State() {
  std::lock_guard lock(mu_);
  return state_;
}

void BootstrapTokenStore::HandleRequest(core::http::ResponseWriter& w, core::http::Request& r) {
  if (r.method != "POST") {
    w.WriteHeader(405);
    return;
  }
  std::string token;
  Time expires;
  {
    std::lock_guard lock(mu_);
    if (state_.token.empty() || state_.issued) {
      w.WriteHeader(404);
      return;
    }
    // Taking the token and setting issued under one lock means that of two concurrent POSTs one
    // gets the token and the other 404. The reply is built from the local copies after the lock is
    // released.
    token = std::exchange(state_.token, {});
    expires = std::exchange(state_.expires_at, Time());
    state_.issued = true;
  }
  std::string body = "{\"expires_at\":";
  json::AppendQuoted(body, expires.FormatRFC3339Nano());
  body += ",\"token\":";
  json::AppendQuoted(body, token);
  body += "}";
  core::http::WriteJSONText(w, 200, body);
}

}  // namespace velnor::auth
