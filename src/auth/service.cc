/*
 * Builds the authentication service and wires its parts together. The constructor applies
 * defaults, picks the session store and hands raw pointers to the middleware and handlers, which
 * therefore rely on the service staying alive at one address. NewAuthService adds the enroll
 * secret afterwards, and the function values are filled in later still, which is why
 * ValidateCallbacks is a separate step.
 */
#include "auth/service.h"

#include "auth/db_session_store.h"
#include "auth/handlers.h"
#include "auth/memory_session_store.h"
#include "auth/middleware.h"

namespace velnor::auth {

AuthService::AuthService(Key, AuthServiceConfig config)
    : bootstrap_(config.bootstrap_token_ttl),
      logger_(std::move(config.logger)),
      clock_(config.clock ? config.clock : &SystemClock()),
      throttle_(config.throttle ? config.throttle : &LoginThrottle::Default()),
      hash_runner_(config.hash_runner ? std::move(config.hash_runner) : DefaultHashRunner()),
      delay_scheduler_(config.delay_scheduler ? std::move(config.delay_scheduler) : DefaultDelayScheduler()),
      enroll_token_ttl_(config.enroll_token_ttl > Duration() ? config.enroll_token_ttl : Duration::Hours(24)),
      node_token_rotation_interval_(config.node_token_rotation_interval),
      node_token_grace_interval_(config.node_token_grace_interval) {
  // The recorder must be set before the middleware is built from it below.
  metrics_recorder = std::move(config.metrics_recorder);
  compute_user_scopes = std::move(config.user_scopes_func);
  // The store and token table come first because the middleware receives their raw pointers. The
  // handlers get a service that is still incomplete: device_auth_ and the enroll secret are not
  // set yet, so their constructors must not use either.
  if (config.db) {
    sessions_ = std::make_shared<DBSessionStore>(std::move(config.db), clock_);
  } else {
    sessions_ = std::make_shared<MemorySessionStore>(clock_);
  }
  token_auth_ = TokenAuth::New(config.api_token, config.api_tokens);
  middleware_ = std::make_unique<AuthMiddleware>(token_auth_.get(), sessions_.get(), metrics_recorder, clock_);
  handlers_ = std::make_unique<AuthHandlers>(this);
  node_token_handlers_ = std::make_unique<NodeTokenHandlers>(this);
  device_handlers_ = std::make_unique<DeviceAuthHandlers>(this);
  device_auth_ = std::make_unique<DeviceAuthStore>(clock_);
}

AuthService::~AuthService() = default;

Result<std::shared_ptr<AuthService>> NewAuthService(AuthServiceConfig config) {
  // Copied before config is moved into the constructor. Without a primary token the secret is
  // fresh for each service built, so it differs after a restart.
  std::string secret = config.api_token;
  if (secret.empty()) {
    auto random = RandomToken(32);
    if (!random) return Fail(Wrap(random.error(), "generate enroll secret"));
    secret = std::move(*random);
  }
  auto svc = std::make_shared<AuthService>(AuthService::Key{}, std::move(config));
  svc->enroll_token_secret_ = std::move(secret);
  return svc;
}

Status AuthService::ValidateCallbacks() const {
  if (!get_user) return Fail("GetUserFunc is required");
  if (!get_user_by_id) return Fail("GetUserByIDFunc is required");
  if (!set_user_last_login) return Fail("SetUserLastLoginFunc is required");
  if (!compute_user_scopes) return Fail("ComputeUserScopes is required");
  if (!get_node) return Fail("GetNodeFunc is required");
  return Ok();
}

void AuthService::SetAPIValidator(APITokenValidator v, KeptAPITokenLookup kept) {
  if (!middleware_) return;
  middleware_->SetAPIValidator(std::move(v));
  middleware_->SetKeptAPITokenLookup(std::move(kept));
}

void AuthService::InitializeBootstrapToken(std::string_view user_id) {
  SessionStore* store = sessions_.get();
  // The lambda holds a raw store pointer. That works because sessions_ is declared before
  // bootstrap_, and members are destroyed in reverse order.
  bootstrap_.Initialize(user_id, [store](std::string_view id, const Scopes& scopes, Duration ttl) {
    return store->Create(id, scopes, ttl);
  });
}

}  // namespace velnor::auth
