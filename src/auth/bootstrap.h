// The bootstrap token: one "admin" session for the default administrator,
// prepared at start-up and handed out exactly once (POST), then 404 until
// the process restarts. The token lives only in memory until it is handed
// out. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "auth/session_store.h"
#include "base/time.h"
#include "core/http.h"

namespace velnor::auth {

struct BootstrapTokenState {
  std::string token;  // empty before creation and after the hand-out
  Time expires_at;
  bool issued = false;
  Duration ttl;
};

class BootstrapTokenStore {
 public:
  // Makes a session: (user id, scopes, lifetime) -> token and expiry.
  using CreateSessionFunc = std::function<CreatedSession(std::string_view, const Scopes&, Duration)>;

  explicit BootstrapTokenStore(Duration ttl) { state_.ttl = ttl; }

  // Creates the bootstrap session once: nothing for an empty user id, a
  // lifetime of zero or less, or while a token is held. create runs under
  // the store's mutex.
  void Initialize(std::string_view user_id, const CreateSessionFunc& create);
  BootstrapTokenState State();
  // POST: 200 {"expires_at", "token"} once, 404 afterwards or without a
  // token; other methods 405. Bare statuses carry no body.
  void HandleRequest(core::http::ResponseWriter& w, core::http::Request& r);

 private:
  std::mutex mu_;
  BootstrapTokenState state_;
};

}  // namespace velnor::auth
