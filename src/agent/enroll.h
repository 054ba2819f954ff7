// "/v1/enroll": the first step of the agent protocol. The handler
// authenticates the caller itself (static token, session, stored API
// token, enroll token, setup key, in this order), asks for a one-time auth
// key as a second confirmation of this enrolment, and hands the node's
// data to the enrolment transaction; the reply carries the node's
// identity, node token and certificates.
//
// The handler is a record of function values that the composition fills
// once before serving; it keeps no state, so requests run concurrently. An
// absent value switches its step off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_key.h"
#include "auth/callbacks.h"
#include "auth/enroll_token_check.h"
#include "auth/logger.h"
#include "auth/middleware.h"
#include "auth/session_store.h"
#include "auth/token_auth.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/http.h"
#include "core/http_json.h"

namespace velnor::agent {

inline constexpr int64_t kMaxAgentBodyBytes = 1 << 20;

struct EnrollRequest {
  std::string name;
  std::string e2e_public_key;
  std::string os;
  std::string env;
  std::string kind;
  bool exit_node = false;
  std::string auth_key;
};
VELNOR_JSON(EnrollRequest, F("name", &EnrollRequest::name), F("e2e_public_key", &EnrollRequest::e2e_public_key),
            F("os", &EnrollRequest::os, kOmitEmpty), F("env", &EnrollRequest::env, kOmitEmpty),
            F("kind", &EnrollRequest::kind, kOmitEmpty), F("exit_node", &EnrollRequest::exit_node, kOmitEmpty),
            F("auth_key", &EnrollRequest::auth_key, kOmitEmpty))

struct EnrollResponse {
  std::string id;
  std::string name;
  std::string mesh_ip;
  std::string mesh_ipv6;
  std::string dns_name;
  std::string kind;
  std::string e2e_public_key;
  std::string token;
  std::string mesh_ca_cert;
  std::string mesh_ca_cert_prev;
  std::string mesh_cert;
  std::string mesh_key;
  std::string sshca_pubkey;
  int64_t sshca_rotation_id = 0;
};
VELNOR_JSON(EnrollResponse, F("id", &EnrollResponse::id), F("name", &EnrollResponse::name),
            F("mesh_ip", &EnrollResponse::mesh_ip), F("mesh_ipv6", &EnrollResponse::mesh_ipv6, kOmitEmpty),
            F("dns_name", &EnrollResponse::dns_name), F("kind", &EnrollResponse::kind, kOmitEmpty),
            F("e2e_public_key", &EnrollResponse::e2e_public_key), F("token", &EnrollResponse::token),
            F("mesh_ca_cert", &EnrollResponse::mesh_ca_cert, kOmitEmpty),
            F("mesh_ca_cert_prev", &EnrollResponse::mesh_ca_cert_prev, kOmitEmpty),
            F("mesh_cert", &EnrollResponse::mesh_cert, kOmitEmpty),
            F("mesh_key", &EnrollResponse::mesh_key, kOmitEmpty),
            F("sshca_pubkey", &EnrollResponse::sshca_pubkey, kOmitEmpty),
            F("sshca_rotation_id", &EnrollResponse::sshca_rotation_id, kOmitEmpty))

// What the enrolment transaction yields.
struct EnrollResult {
  std::string node_id;
  std::string node_name;
  std::string mesh_ip;
  std::string mesh_ipv6;
  std::string dns_name;
  std::string kind;
  std::string e2e_pub_key;
  std::string token;
  std::string mesh_ca_cert;
  std::string mesh_ca_cert_prev;
  std::string mesh_cert;
  std::string mesh_key;
};

// Marks an enrolment failure that is the client's to see: the transaction
// wraps its refusals with it (EnrollRefusal). A failure marked
// types::ErrStoreUnavailable is answered 503 with "Retry-After"; every other
// failure is the server's: answered 500 with a generic text, its detail
// only logged.
extern const Error ErrEnrollRefused;
// An error with text that carries ErrEnrollRefused.
Error EnrollRefusal(std::string text);

// The enrolment transaction. auth_key ("" when none is asked for) is
// consumed in the transaction that creates the node; its refusals carry
// their auth-key kind (types/auth_key.h).
using EnrollFunc = std::function<Result<EnrollResult>(
    const Context& ctx, std::string_view name, std::string_view e2e_public_key, std::string_view os,
    std::string_view env, std::string_view kind, std::string_view setup_key_id, bool used_enroll_token,
    bool exit_node, std::string_view auth_key)>;

struct EnrollHandler {
  EnrollFunc enroll;  // required
  // The credential lookups answer nullopt for an unknown credential and an
  // error when the store could not be read: then, unless another
  // credential passes, the answer is 503 with "Retry-After", not 401.
  std::function<Result<std::optional<auth::SetupKey>>(std::string_view secret)> validate_token;
  std::function<Result<std::optional<auth::SetupKey>>(std::string_view token)> validate_enroll_token;
  const auth::TokenAuth* token_auth = nullptr;
  // Sessions are checked as every guarded route checks them: the user's
  // current scopes, and for a cookie the origin and the CSRF token.
  const auth::AuthMiddleware* sessions = nullptr;
  std::function<Result<std::optional<auth::APIToken>>(std::string_view token, const auth::Scopes& scopes)>
      validate_api_token;
  std::shared_ptr<auth::Logger> logger;
  std::function<void()> metrics_enroll_inc;
  std::function<void(std::string_view type, std::string_view severity, std::string_view actor,
                     std::string_view resource, std::string_view detail)>
      emit_event;
  std::function<std::string()> sshca_pubkey;
  std::function<int64_t()> sshca_rotation_id;
  std::function<std::string()> mesh_ca_prev;
  std::shared_ptr<auth::AuthKeyMinter> auth_key_minter;  // absent: no auth key is asked for

  // The handler of "/v1/enroll" (any method; only POST enrols).
  void Handle(core::http::ResponseWriter& w, core::http::Request& r) const;
};

// The {"error": message} answer of the agent-protocol handlers.
void SendError(core::http::ResponseWriter& w, int status, std::string_view message);

// Reads at most max bytes of the body (the rest stays unread): a JSON value
// that does not end within them fails to decode.
using core::httpjson::ReadBodyPrefix;

}  // namespace velnor::agent
