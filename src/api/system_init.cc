// The handlers of the setup-key, API-token and snapshot routes, built on
// the store and the authentication service's enrolment-token settings.
#include "api/handler.h"
#include "api/system_store_adapter.h"
#include "auth/enroll_token.h"
#include "auth/identity.h"
#include "auth/middleware.h"

namespace velnor::api {

void Handler::InitSystem() {
  std::shared_ptr<auth::AuthService> auth = auth_service_;
  const Clock* clock = services_.clock != nullptr ? services_.clock : &SystemClock();
  auto enroll = [auth, clock](std::string_view setup_key_id) {
    return auth::NewEnrollToken(setup_key_id, auth->enroll_token_secret(), auth->enroll_token_ttl(), clock->Now());
  };
  auto adapter = std::make_shared<SystemStoreAdapter>(store_, enroll);
  const auth::AuthMiddleware* mw = &auth->middleware();
  system_handlers_ = system::NewHandlers(
      adapter, enroll, [](const core::http::Request& r) { return auth::SessionUserID(r); },
      [mw](const core::http::Request& r, std::string_view scope) { return mw->Holds(r, scope); }, logger_, clock);
}

}  // namespace velnor::api
