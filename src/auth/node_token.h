// Node tokens outside enrolment: an enroller or administrator mints a new
// token for any existing node ("/v1/auth/node-token"), and a node rotates
// its own ("/v1/auth/node-token/rotate"). Each new token revokes the
// node's earlier ones (the token store's creation does so for node-token
// names) and records the rotation deadline and grace period on the node.
//
// The handlers reach the store through the service's function values
// (create_api_token, get_node, update_node_token_expiry) and are safe for
// concurrent requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/logger.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/http.h"

namespace velnor::auth {

class AuthService;

inline constexpr std::string_view kNodeTokenPrefix = "nt_";
inline constexpr Duration kNodeTokenLifetime = Duration::Hours(24 * 365);

// The body of both endpoints. Intervals are JSON integers of nanoseconds.
struct NodeTokenRequest {
  std::string node_id;
  int64_t rotation_interval = 0;
  int64_t grace_interval = 0;
};
VELNOR_JSON(NodeTokenRequest, F("node_id", &NodeTokenRequest::node_id),
            F("rotation_interval", &NodeTokenRequest::rotation_interval),
            F("grace_interval", &NodeTokenRequest::grace_interval))

struct NodeTokenResponse {
  std::string token;
  std::optional<Time> expires_at;
  std::optional<Time> grace_until;
};
VELNOR_JSON(NodeTokenResponse, F("token", &NodeTokenResponse::token),
            F("expires_at", &NodeTokenResponse::expires_at, json::kOmitEmpty),
            F("grace_until", &NodeTokenResponse::grace_until, json::kOmitEmpty))

// "nt_" and 48 lower-case hex digits of fresh random bytes.
Result<std::string> NewNodeTokenSecret();

class NodeTokenHandlers {
 public:
  explicit NodeTokenHandlers(AuthService* service) : service_(service) {}

  // Mints and stores a node token for node_id: the API token "node:" +
  // node_id with scopes "heartbeat" and "read", valid 365 days, created by
  // created_by. With an effective rotation interval (the given one when
  // above zero, else the service's) the answer carries the rotation
  // deadline and grace end, which are also recorded on the node (zero
  // times otherwise, clearing an earlier deadline; a failed recording is
  // only logged as "node_token_expiry_update_failed"). Errors: "token
  // generation failed: ...", "api token creation failed: ...".
  Result<NodeTokenResponse> mintNodeToken(std::string_view node_id, Duration rotation, Duration grace,
                                          std::string_view created_by = "system:node-token");

  // POST: 200 with the new token; 405, 400 "invalid json", 400 "node_id is
  // required", 404 "node not found", 500 "token creation failed" (the
  // cause only in the log, "node_token_create_failed"; 503 when the store
  // is unavailable).
  void HandleNodeToken(core::http::ResponseWriter& w, core::http::Request& r);
  // POST by a node token for its own node: 200 with the new token (the
  // presenting one is revoked); 403 "node token required", 403 "node_id
  // mismatch with token", 400, 500 "token rotation failed" (the cause in
  // the log, "node_token_rotate_failed"; 503 when the store is
  // unavailable). With a
  // server rotation interval, the node's asked intervals are capped at the
  // server's rotation and grace intervals.
  void HandleNodeTokenRotate(core::http::ResponseWriter& w, core::http::Request& r);

 private:
  void MintFailed(core::http::ResponseWriter& w, const Error& err, std::string_view node_id, std::string_view event,
                  std::string_view answer);

  AuthService* service_;
};

}  // namespace velnor::auth
