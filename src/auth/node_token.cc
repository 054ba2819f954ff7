/*
 * Mints node tokens and answers the two HTTP endpoints that hand them out, one for a named
 * existing node and one for a node replacing its own. Both handlers decode and check the body,
 * then go through mintNodeToken, which stores the secret as an API token and afterwards records
 * the rotation deadline on the node. Failures of minting meet in MintFailed, which logs the cause
 * and picks the status. Clock, logger, default intervals and store functions come from the shared
 * AuthService.
 */
#include "auth/node_token.h"

#include "auth/identity.h"
#include "auth/service.h"
#include "auth/session_store.h"
#include "core/http_json.h"
#include "types/store_error.h"

namespace velnor::auth {
namespace {

constexpr int64_t kMaxNodeTokenBody = 1 << 20;

// Decodes one JSON value from at most 1 MiB of body.
bool DecodeBody(core::http::Request& r, NodeTokenRequest& req) {
  auto raw = core::http::ReadAll(r.body.get(), kMaxNodeTokenBody);
  // A failed read and a failed decode both give false, so callers answer "invalid json" for
  // either.
  return raw && json::Decode(*raw, req);
}

void WriteToken(core::http::ResponseWriter& w, const NodeTokenResponse& resp) {
  auto text = json::Encode(resp);
  core::http::WriteJSONText(w, 200, text ? *text : "{}");
}

}  // namespace

// The store's or generator's text goes to the log, never to the caller.
void NodeTokenHandlers::MintFailed(core::http::ResponseWriter& w, const Error& err, std::string_view node_id,
                                   std::string_view event, std::string_view answer) {
  if (service_->logger() != nullptr) service_->logger()->Error(event, {{"error", err}, {"node_id", node_id}});
  // Tested before the general answer, so an unavailable store gives 503 and the caller's text goes
  // out only with a 500.
  if (types::IsStoreUnavailable(err)) return core::httpjson::SendUnavailable(w);
  SendError(w, 500, answer);
}

Result<std::string> NewNodeTokenSecret() {
  auto hex = RandomToken(24);
  if (!hex) return Fail(hex.error());
  return std::string(kNodeTokenPrefix) + *hex;
}

Result<NodeTokenResponse> NodeTokenHandlers::mintNodeToken(std::string_view node_id, Duration rotation,
                                                           Duration grace, std::string_view created_by) {
  // Generated before any store call, so a failure here leaves the node's current token and
  // deadline as they were.
  auto secret = NewNodeTokenSecret();
  if (!secret) return Fail(Wrap(secret.error(), "token generation failed"));
  Time issued = service_->clock().Now().UTC();
  Time api_expiry = issued.Add(kNodeTokenLifetime);
  // Zero or negative means "not given". With a service rotation of 24h and grace of 1h, a request
  // of 0 and 0 expires at issued + 24h and has grace until issued + 25h, since grace counts from
  // the deadline.
  Duration effective = rotation > Duration() ? rotation : service_->node_token_rotation_interval();
  NodeTokenResponse out;
  out.token = *secret;
  if (effective > Duration()) {
    out.expires_at = issued.Add(effective);
    out.grace_until = out.expires_at->Add(grace > Duration() ? grace : service_->node_token_grace_interval());
  }
  if (service_->create_api_token) {
    // The stored token gets the 365-day expiry, not the rotation deadline, which goes only to the
    // node's record and the answer.
    Status st = service_->create_api_token("node:" + std::string(node_id), out.token, {"heartbeat", "read"},
                                           api_expiry, created_by);
    if (!st) return Fail(Wrap(st.error(), "api token creation failed"));
  }
  if (service_->update_node_token_expiry) {
    // grace_until is set whenever expires_at is, so testing one covers both.
    Status st = out.expires_at ? service_->update_node_token_expiry(node_id, issued, *out.expires_at, *out.grace_until)
                               : service_->update_node_token_expiry(node_id, Time(), Time(), Time());
    // The new token is already stored and the earlier ones revoked by now, so an error returned
    // here would withhold the only token the node can use.
    if (!st && service_->logger() != nullptr) {
      service_->logger()->Error("node_token_expiry_update_failed", {{"error", st.error()}, {"node_id", node_id}});
    }
  }
  return out;
}

void NodeTokenHandlers::HandleNodeToken(core::http::ResponseWriter& w, core::http::Request& r) {
  if (r.method != "POST") return w.WriteHeader(405);
  NodeTokenRequest req;
  if (!DecodeBody(r, req)) return SendError(w, 400, "invalid json");
  if (req.node_id.empty()) return SendError(w, 400, "node_id is required");
  if (service_->get_node && !service_->get_node(req.node_id)) return SendError(w, 404, "node not found");
  auto minted = mintNodeToken(req.node_id, Duration::Nanoseconds(req.rotation_interval),
                              Duration::Nanoseconds(req.grace_interval));
  if (!minted) return MintFailed(w, minted.error(), req.node_id, "node_token_create_failed", "token creation failed");
  WriteToken(w, *minted);
}

void NodeTokenHandlers::HandleNodeTokenRotate(core::http::ResponseWriter& w, core::http::Request& r) {
  if (r.method != "POST") return w.WriteHeader(405);
  NodeIdentity id = NodeIDFromContext(r.context());
  if (!id.present || !id.valid) return SendError(w, 403, "node token required");
  NodeTokenRequest req;
  if (!DecodeBody(r, req)) return SendError(w, 400, "invalid json");
  if (req.node_id.empty()) return SendError(w, 400, "node_id is required");
  // The body may name only the node that the presented token belongs to.
  if (req.node_id != id.node_id) return SendError(w, 403, "node_id mismatch with token");
  Duration rotation = Duration::Nanoseconds(req.rotation_interval);
  Duration grace = Duration::Nanoseconds(req.grace_interval);
  // Under the server's rotation policy a node may shorten its token's life,
  // never lengthen it past what the server gives every node.
  if (Duration policy = service_->node_token_rotation_interval(); policy > Duration()) {
    // With a policy of 24h, 48h becomes 24h and 6h stays; 0 also stays, and mintNodeToken turns it
    // into the policy.
    if (rotation > policy) rotation = policy;
    if (grace > service_->node_token_grace_interval()) grace = service_->node_token_grace_interval();
  }
  auto minted = mintNodeToken(req.node_id, rotation, grace);
  if (!minted) return MintFailed(w, minted.error(), req.node_id, "node_token_rotate_failed", "token rotation failed");
  if (service_->logger() != nullptr) {
    service_->logger()->Info("node_token_rotated", {{"node_id", req.node_id}, {"trigger", "agent_self_service"}});
  }
  WriteToken(w, *minted);
}

}  // namespace velnor::auth
