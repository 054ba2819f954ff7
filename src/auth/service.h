// The authentication service: the one object through which the rest of the
// coordinator reaches authentication. It holds the session store, the
// static token table, the bootstrap token, the request middleware, the
// handlers of the authentication routes, and the function values through
// which authentication reads users and nodes and reports what it sees.
//
// NewAuthService builds it; the composition root then fills the function
// values, checks the required ones with ValidateCallbacks and keeps the
// service for the life of the process. Everything is written before the
// server accepts requests and only read afterwards; every function value
// must be safe to call from many threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/bootstrap.h"
#include "auth/auth_key.h"
#include "auth/callbacks.h"
#include "auth/device_auth.h"
#include "auth/identity.h"
#include "auth/logger.h"
#include "auth/node_token.h"
#include "auth/login_throttle.h"
#include "auth/session_store.h"
#include "auth/task_runner.h"
#include "auth/token_auth.h"
#include "base/error.h"
#include "base/time.h"
#include "core/http.h"

namespace velnor::auth {

class SessionRows;
class AuthMiddleware;
class AuthHandlers;

struct AuthServiceConfig {
  // Rows of `coordinator_sessions`; null keeps sessions in memory.
  std::shared_ptr<SessionRows> db;
  std::string api_token;   // the primary static token entry, trimmed by the caller
  std::string api_tokens;  // further entries, comma-separated
  Duration bootstrap_token_ttl;
  std::string enroll_token_secret;  // not read: derived below
  Duration enroll_token_ttl;        // 24 hours when zero or less
  Duration node_token_rotation_interval;
  Duration node_token_grace_interval;
  MetricsRecorder metrics_recorder;  // may be empty
  std::shared_ptr<Logger> logger;    // may be null
  ComputeUserScopesFunc user_scopes_func;

  // Not settings: the clock of every time rule, the throttle, where
  // passwords are hashed and how delays wait. Defaults serve production.
  const Clock* clock = &SystemClock();
  LoginThrottle* throttle = nullptr;  // null: the process-wide throttle
  std::shared_ptr<TaskRunner> hash_runner;  // null: DefaultHashRunner()
  DelayScheduler delay_scheduler;           // empty: DefaultDelayScheduler()
};

class AuthService : public std::enable_shared_from_this<AuthService> {
 public:
  struct Key {};
  AuthService(Key, AuthServiceConfig config);
  ~AuthService();
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  // The first missing required function value: "GetUserFunc is required",
  // then GetUserByIDFunc, SetUserLastLoginFunc, ComputeUserScopes,
  // GetNodeFunc.
  Status ValidateCallbacks() const;
  // Stores the stored-token validator, and its answers from memory, in the
  // middleware.
  void SetAPIValidator(APITokenValidator v, KeptAPITokenLookup kept = {});
  // Prepares the bootstrap token for user_id with the session store.
  void InitializeBootstrapToken(std::string_view user_id);

  SessionStore* sessions() const { return sessions_.get(); }
  const TokenAuth* token_auth() const { return token_auth_.get(); }
  BootstrapTokenStore& bootstrap() { return bootstrap_; }
  AuthMiddleware& middleware() { return *middleware_; }
  AuthHandlers& handlers() { return *handlers_; }
  NodeTokenHandlers& node_token_handlers() { return *node_token_handlers_; }
  DeviceAuthHandlers& device_handlers() { return *device_handlers_; }
  // The open device authorisations (in memory only).
  DeviceAuthStore& device_auth() { return *device_auth_; }
  Logger* logger() const { return logger_.get(); }
  const Clock& clock() const { return *clock_; }
  LoginThrottle& throttle() const { return *throttle_; }
  TaskRunner& hash_runner() const { return *hash_runner_; }
  const DelayScheduler& delay_scheduler() const { return delay_scheduler_; }

  const std::string& enroll_token_secret() const { return enroll_token_secret_; }
  Duration enroll_token_ttl() const { return enroll_token_ttl_; }
  Duration node_token_rotation_interval() const { return node_token_rotation_interval_; }
  Duration node_token_grace_interval() const { return node_token_grace_interval_; }

  // The function values; the composition root fills them before serving.
  MetricsRecorder metrics_recorder;
  GetUserFunc get_user;
  GetUserByIDFunc get_user_by_id;
  SetUserLastLoginFunc set_user_last_login;
  ComputeUserScopesFunc compute_user_scopes;
  EnrollFunc enroll;
  AddPeerToAllGroupFunc add_peer_to_all_group;
  CreateAPITokenFunc create_api_token;
  GetNodeFunc get_node;
  AddEventFunc add_event;
  AuthSecuritySignalFunc auth_security_signal;
  SSHCAPubkeyFunc sshca_pubkey;
  UpdateNodeTokenExpiryFunc update_node_token_expiry;
  // One-time enrolment auth keys; null: none are asked for or minted.
  std::shared_ptr<AuthKeyMinter> auth_key_minter;

 private:
  friend Result<std::shared_ptr<AuthService>> NewAuthService(AuthServiceConfig config);

  std::shared_ptr<SessionStore> sessions_;
  std::unique_ptr<TokenAuth> token_auth_;
  BootstrapTokenStore bootstrap_;
  std::unique_ptr<AuthMiddleware> middleware_;
  std::unique_ptr<AuthHandlers> handlers_;
  std::unique_ptr<NodeTokenHandlers> node_token_handlers_;
  std::unique_ptr<DeviceAuthHandlers> device_handlers_;
  std::unique_ptr<DeviceAuthStore> device_auth_;
  std::shared_ptr<Logger> logger_;
  const Clock* clock_;
  LoginThrottle* throttle_;
  std::shared_ptr<TaskRunner> hash_runner_;
  DelayScheduler delay_scheduler_;
  std::string enroll_token_secret_;
  Duration enroll_token_ttl_;
  Duration node_token_rotation_interval_;
  Duration node_token_grace_interval_;
};

// Builds the service: the database session store over config.db when set,
// else the memory store; the static token table; the bootstrap store; the
// middleware and handlers. The enroll-token secret is the primary token, or
// 64 random hex digits when there is none; fails only when the random
// source fails ("generate enroll secret: ...").
Result<std::shared_ptr<AuthService>> NewAuthService(AuthServiceConfig config);

}  // namespace velnor::auth
