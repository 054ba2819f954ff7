/*
 * Serves a node's periodic report: it checks the body and the node token, records the report, and
 * answers with the node's current view plus whatever the configured providers have for it. Handle
 * runs the whole sequence; the helpers filter endpoints, decide whether a certificate may be
 * renewed, and encode the reply. The reply is built up in one HeartbeatResponse whose node view
 * later steps may amend or replace, so the order of the steps matters. Most callbacks are
 * optional, and an unset one skips its step. Nothing is written to the store before the token has
 * been matched to the reported node.
 */
#include "agent/heartbeat.h"

#include <exception>

#include "agent/enroll.h"
#include "auth/identity.h"
#include "base/hostport.h"
#include "base/strings.h"
#include "core/log.h"
#include "types/ip.h"
#include "types/node_registry.h"
#include "types/store_error.h"
#include "types/stored_text.h"

namespace velnor::agent {
namespace {

// Used for registered_at and last_seen; the fingerprint's change time is formatted with
// FormatRFC3339Nano instead.
std::string Seconds(const Time& t) { return t.FormatRFC3339(); }

// The reply: the node view's keys, then the reply's own.
void WriteResponse(json::Writer& w, const HeartbeatResponse& r) {
  const HeartbeatNode& n = r.node;
  w.BeginObject();
  json::WriteMember(w, "id", n.id);
  json::WriteMember(w, "name", n.name);
  json::WriteMember(w, "mesh_ip", n.mesh_ip);
  // Members guarded by a test are left out when empty, null or zero. The unguarded ones are
  // written even when empty or false, so a client can rely on finding those keys.
  if (!n.mesh_ipv6.empty()) json::WriteMember(w, "mesh_ipv6", n.mesh_ipv6);
  json::WriteMember(w, "dns_name", n.dns_name);
  json::WriteMember(w, "registered_at", n.registered_at);
  json::WriteMember(w, "last_seen", n.last_seen);
  json::WriteMember(w, "endpoints", n.endpoints);
  json::WriteMember(w, "e2e_public_key", n.e2e_public_key);
  if (!n.kind.empty()) json::WriteMember(w, "kind", n.kind);
  json::WriteMember(w, "is_exit_node", n.is_exit_node);
  json::WriteMember(w, "can_be_exit_node", n.can_be_exit_node);
  json::WriteMember(w, "selected_exit_node_id", n.selected_exit_node_id);
  json::WriteMember(w, "os", n.os);
  json::WriteMember(w, "env", n.env);
  if (!n.agent_version.empty()) json::WriteMember(w, "agent_version", n.agent_version);
  if (n.stats) json::WriteMember(w, "stats", *n.stats);
  if (!n.host_fingerprint.empty()) json::WriteMember(w, "host_fingerprint", n.host_fingerprint);
  if (!n.host_fingerprint_first_seen.empty()) {
    json::WriteMember(w, "host_fingerprint_first_seen", n.host_fingerprint_first_seen);
  }
  if (!n.host_fingerprint_changed_at.empty()) {
    json::WriteMember(w, "host_fingerprint_changed_at", n.host_fingerprint_changed_at);
  }
  json::WriteMember(w, "auto_update_enabled", n.auto_update_enabled);
  json::WriteMember(w, "auto_update_strategy", n.auto_update_strategy);
  json::WriteMember(w, "auto_update_window", n.auto_update_window);
  json::WriteMember(w, "pinned_version", n.pinned_version);
  if (!n.last_update_at.empty()) json::WriteMember(w, "last_update_at", n.last_update_at);
  if (!n.last_update_status.empty()) json::WriteMember(w, "last_update_status", n.last_update_status);
  if (!n.current_rollout_id.empty()) json::WriteMember(w, "current_rollout_id", n.current_rollout_id);
  if (!n.current_rollout_status.empty()) json::WriteMember(w, "current_rollout_status", n.current_rollout_status);
  if (!n.rollout_target_version.empty()) json::WriteMember(w, "rollout_target_version", n.rollout_target_version);
  json::WriteMember(w, "rollout_dry_run", n.rollout_dry_run);

  // These keys go into the same JSON object as the node's, so a new one must not reuse a node
  // key's name.
  if (!r.mesh_ca_cert.empty()) json::WriteMember(w, "mesh_ca_cert", r.mesh_ca_cert);
  if (!r.mesh_cert.empty()) json::WriteMember(w, "mesh_cert", r.mesh_cert);
  if (!r.mesh_key.empty()) json::WriteMember(w, "mesh_key", r.mesh_key);
  if (!r.commands.empty()) json::WriteMember(w, "commands", r.commands);
  if (r.remote_ssh) json::WriteMember(w, "remote_ssh", *r.remote_ssh);
  if (r.router_lan_exit) json::WriteMember(w, "router_lan_exit", *r.router_lan_exit);
  if (r.exposure) json::WriteMember(w, "exposure", *r.exposure);
  json::WriteMember(w, "masquerade", r.masquerade);
  if (!r.sshca_pubkey.empty()) json::WriteMember(w, "sshca_pubkey", r.sshca_pubkey);
  if (r.sshca_rotation_id != 0) json::WriteMember(w, "sshca_rotation_id", r.sshca_rotation_id);
  if (!r.renew_refused_reason.empty()) json::WriteMember(w, "renew_refused_reason", r.renew_refused_reason);
  if (r.auto_update) json::WriteMember(w, "auto_update", *r.auto_update);
  w.EndObject();
}

// A URL's host part ("host:port" of "scheme://user@host:port/path"); ""
// when the text is not a URL with a scheme and an authority.
std::string URLHost(std::string_view text) {
  // The scheme is what stands before the first colon, so a text without a colon, or starting with
  // one, is no URL.
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return "";
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return "";
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

}  // namespace

// Fills the view from the stored node alone. The fingerprint, auto-update and rollout fields are
// not set here and keep their defaults.
HeartbeatNode HeartbeatNodeView(const types::Node& node) {
  HeartbeatNode v;
  v.id = node.id;
  v.name = node.name;
  v.mesh_ip = node.mesh_ip;
  v.mesh_ipv6 = node.mesh_ipv6;
  v.dns_name = node.dns_name;
  v.registered_at = Seconds(node.registered_at);
  v.last_seen = Seconds(node.last_seen);
  v.endpoints = node.endpoints;
  v.e2e_public_key = node.e2e_public_key;
  v.kind = node.kind;
  v.is_exit_node = node.is_exit_node;
  v.can_be_exit_node = node.can_be_exit_node;
  v.selected_exit_node_id = node.selected_exit_node_id;
  v.os = node.os;
  v.env = node.env;
  v.agent_version = node.agent_version;
  // The view gets its own copy of the stats, so it does not depend on the node's lifetime.
  if (node.stats) v.stats = std::make_shared<const types::NodeStats>(*node.stats);
  return v;
}

// Returns text only if the writer stayed valid to the end; otherwise the partial output is
// dropped. Handle encodes before it sends a status, so it can still answer 500.
Result<std::string> EncodeHeartbeatResponse(const HeartbeatResponse& resp) {
  std::string out;
  json::Writer w(&out);
  WriteResponse(w, resp);
  if (!w.ok()) return Fail("json: unsupported value");
  return out;
}

// True means that other nodes cannot use the address and it should be dropped. Text that does not
// split into host and port is taken as a host as a whole.
bool EndpointHostUnroutable(std::string_view address) {
  std::string host;
  if (auto hp = SplitHostPort(address)) {
    if (TrimSpace(hp->port).empty()) return true;
    host = hp->host;
  } else {
    host = std::string(address);
  }
  if (TrimSpace(host).empty()) return true;
  std::optional<types::IP> ip = types::IP::Parse(host);
  // A host name is not resolved here, so whatever does not parse as an IP is kept.
  if (!ip) return false;
  bool unspecified = true;
  for (uint8_t b : ip->bytes()) unspecified = unspecified && b == 0;
  if (ip->Is4()) {
    types::IP::Bytes4 v4 = ip->V4();
    // For IPv4 the result of the loop is replaced by a test of the four address bytes themselves.
    unspecified = v4 == types::IP::Bytes4{0, 0, 0, 0};
    if (v4[0] == 172 && v4[1] == 17) return true;
  }
  return unspecified || ip->IsLoopback() || ip->IsLinkLocalUnicast();
}

std::string NormalizeHeartbeatEndpoint(std::string_view endpoint) {
  std::string_view e = TrimSpace(endpoint);
  if (e.empty()) return "";
  std::string host = URLHost(e);
  if (!host.empty()) return EndpointHostUnroutable(host) ? "" : std::string(e);
  return EndpointHostUnroutable(e) ? "" : std::string(e);
}

// Keeps the order and any duplicates. The result may be shorter than the input, or empty.
std::vector<std::string> NormalizeHeartbeatEndpoints(const std::vector<std::string>& endpoints) {
  std::vector<std::string> out;
  out.reserve(endpoints.size());
  for (const std::string& e : endpoints) {
    std::string n = NormalizeHeartbeatEndpoint(e);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

// An empty result lets the renewal go ahead; otherwise the text is the reason sent to the node. A
// token minted at sequence 4 is blocked when the current rotation is 5, and one minted at 5 is
// not. With either sequence callback unset, or no mint sequence for the node, nothing is blocked.
std::string HeartbeatHandler::renewalBlockedByEpoch(std::string_view node_id) const {
  if (!current_ca_rotation_seq || !node_token_mint_seq) return "";
  std::optional<int64_t> mint = node_token_mint_seq(node_id);
  if (!mint) return "";
  // Read after the mint sequence, so a rotation that lands between the two reads counts against
  // the token rather than being missed.
  int64_t current = current_ca_rotation_seq();
  if (*mint >= current) return "";
  // An open remediation window lets an old token renew. It is asked about only once the token is
  // known to be old, so the warning marks real exceptions.
  if (trust_remediation_active && trust_remediation_active()) {
    if (logger) {
      logger->Warn("cert_renew_epoch_bypass",
                   {{"node_id", node_id},
                    {"mint_seq", *mint},
                    {"current_seq", current},
                    {"hint", "trust-remediation window is open; pre-rotation token allowed to renew"}});
    }
    return "";
  }
  return "token_epoch_stale: node token was minted before the current mesh CA rotation; re-enroll the node or open "
         "a trust-remediation window";
}

// The steps run in a fixed order: validate the body, match the token, check its expiry, record the
// heartbeat, update fingerprint and kind, hand over results, collect the providers' answers, renew
// the certificate if asked, encode. An error up to the recording ends the request with its own
// status; after it, failed updates leave the reply at 200.
void HeartbeatHandler::Handle(core::http::ResponseWriter& w, core::http::Request& r) const {
  auth::Logger* log = logger.get();
  try {
    if (r.method != "POST") return w.WriteHeader(405);
    HeartbeatRequest req;
    if (!json::Decode(ReadBodyPrefix(r.body.get(), kMaxAgentBodyBytes), req)) {
      return SendError(w, 400, "invalid json");
    }
    if (req.id.empty()) return SendError(w, 400, "node_id is empty");
    // Tested before anything is stored, so that one bad text field is answered as the client's 400
    // and not as a failure of the store.
    bool storable = true;
    for (std::string_view text : {std::string_view(req.id), std::string_view(req.e2e_public_key),
                                  std::string_view(req.kind), std::string_view(req.os), std::string_view(req.env),
                                  std::string_view(req.agent_version), std::string_view(req.host_fingerprint)}) {
      storable = storable && types::IsStorableText(text);
    }
    for (const std::string& ep : req.endpoints) storable = storable && types::IsStorableText(ep);
    if (!storable) return SendError(w, 400, "fields must be valid UTF-8 without NUL");
    auth::NodeIdentity token = auth::NodeIDFromContext(r.context());
    // Another credential holding the scope would otherwise report for any
    // node and collect its renewed certificate and key.
    if (!token.present) return SendError(w, 403, "node token required");
    // From here on req.id is known to be the token's own node, which the calls below that take
    // req.id depend on.
    if (!token.valid || token.node_id != req.id) return SendError(w, 403, "token not authorized for this node");
    const Context& ctx = r.context();

    if (check_node_token_expiry) {
      auto expiry = check_node_token_expiry(ctx, req.id);
      // A zero grace_until means that no expiry is applied. With expiry at 12:00 and grace until
      // 13:00, a heartbeat at 12:30 is served but carries the warning headers with Retry-After
      // 300; one at 13:01 gets Retry-After 60 and a 401.
      if (expiry && !expiry->grace_until.IsZero()) {
        Time now = clock->Now();
        if (now.After(expiry->grace_until) || now.After(expiry->expires_at)) {
          bool hard = now.After(expiry->grace_until);
          // Set now, ahead of the body, because within the grace period the same headers go out
          // with the normal reply at the end.
          w.header().Set("X-Node-Token-Expired", "1");
          w.header().Set("Retry-After", hard ? "60" : "300");
          w.header().Set("X-Node-Token-Expires-At", expiry->expires_at.FormatRFC3339Nano());
          if (hard) {
            if (log != nullptr) {
              log->Error("heartbeat_node_token_expired",
                         {{"node_id", req.id}, {"grace_until", expiry->grace_until.FormatRFC3339()}});
            }
            return SendError(w, 401, "node token expired; rotate via /v1/auth/node-token");
          }
        }
      }
    }

    std::vector<std::string> endpoints = NormalizeHeartbeatEndpoints(req.endpoints);
    // The wrapper, when set, takes the place of the plain update; the two are never both called.
    const HeartbeatRecordFunc& record = update_heartbeat_wrapper ? update_heartbeat_wrapper : update_heartbeat;
    auto recorded = record(ctx, req.id, endpoints, req.e2e_public_key, req.os, req.env, req.agent_version, req.stats,
                           req.inventory);
    if (!recorded) {
      if (recorded.error().Is(types::ErrNodeIdentityMismatch)) {
        return SendError(w, 403, types::ErrNodeIdentityMismatch.message());
      }
      // An unavailable store must be told apart from the final 404, or a node would hear that it
      // does not exist during an outage.
      if (types::IsStoreUnavailable(recorded.error())) {
        if (log != nullptr) log->Warn("heartbeat_store_unavailable", {{"node_id", req.id}, {"error", recorded.error()}});
        return core::httpjson::SendUnavailable(w);
      }
      // Revoked after the check let it in: the answer the check gives now.
      if (recorded.error().Is(types::ErrNodeTokenRevoked)) return auth::SendJSONError(w, 401, "unauthorized");
      // A key another node holds, refused as enrolment refuses it.
      if (recorded.error().Is(types::ErrE2EPublicKeyInUse)) {
        return SendError(w, 409, types::ErrE2EPublicKeyInUse.message());
      }
      return SendError(w, 404, "node not found");
    }
    HeartbeatResponse resp;
    resp.node = std::move(*recorded);
    // A copy, not a reference, because resp.node may be replaced by the kind update below.
    const std::string node_id = resp.node.id;

    // Holds the current fingerprint, when it was first seen and when it changed, in that order.
    // Empty means that it still has to be read.
    std::optional<std::tuple<std::string, std::string, Time>> fp;
    if (const auto& rf = resp.node.recorded_fingerprint) fp.emplace(rf->current, rf->first, rf->changed_at);
    std::string_view reported_fp = TrimSpace(req.host_fingerprint);
    // A reported fingerprint equal to the one just read would change nothing.
    if (update_host_fingerprint && !reported_fp.empty() && !(fp && std::get<0>(*fp) == reported_fp)) {
      auto changed = update_host_fingerprint(ctx, node_id, req.host_fingerprint);
      if (!changed) {
        if (log != nullptr) log->Error("host_fingerprint_ingest_error", {{"error", changed.error()}, {"node_id", node_id}});
      } else if (*changed && log != nullptr) {
        log->Info("host_fingerprint_changed", {{"node_id", node_id},
                                               {"new_fingerprint", req.host_fingerprint},
                                               {"request_id", core::RequestIDFromContext(ctx)}});
      }
      // Forgets the value read before the update, so the block below reads it again and the reply
      // does not show the old fingerprint.
      fp.reset();
    }
    if (get_host_fingerprint) {
      if (!fp) {
        if (auto read = get_host_fingerprint(ctx, node_id)) fp = std::move(*read);
      }
      // An empty current fingerprint leaves all three reply fields unset, so the encoder omits
      // them.
      if (fp && !std::get<0>(*fp).empty()) {
        resp.node.host_fingerprint = std::get<0>(*fp);
        resp.node.host_fingerprint_first_seen = std::get<1>(*fp);
        if (!std::get<2>(*fp).IsZero()) resp.node.host_fingerprint_changed_at = std::get<2>(*fp).FormatRFC3339Nano();
      }
    }
    if (update_node_kind && !TrimSpace(req.kind).empty()) {
      // The update returns a whole new view that replaces the old one, so anything gathered since
      // must be carried over first. On failure the old view stays and the heartbeat goes on.
      if (auto view = update_node_kind(ctx, node_id, req.kind, resp.node.stored.get())) {
        // The fingerprint read above stays in the reply.
        if (!view->stored) view->stored = resp.node.stored;
        view->host_fingerprint = resp.node.host_fingerprint;
        view->host_fingerprint_first_seen = resp.node.host_fingerprint_first_seen;
        view->host_fingerprint_changed_at = resp.node.host_fingerprint_changed_at;
        resp.node = std::move(*view);
      }
    }
    // Runs before command_provider is asked, so the results in this heartbeat are handed over
    // before the next commands are chosen.
    if (command_result_handler && !req.command_results.empty()) command_result_handler(req.id, req.command_results);
    if (trust_health_ingest) {
      // Called even without a report, with a null pointer, so the receiver also learns of
      // heartbeats that carry none. The pointer refers into req and is valid for this request
      // only.
      trust_health_ingest(req.id, req.trust_health ? &*req.trust_health : nullptr, resp.node.stored.get());
    }
    if (metrics_heartbeat_inc) metrics_heartbeat_inc();
    if (log != nullptr) {
      log->Info("heartbeat", {{"node_id", resp.node.id},
                              {"mesh_ip", resp.node.mesh_ip},
                              {"endpoints", resp.node.endpoints},
                              {"request_id", core::RequestIDFromContext(ctx)}});
    }

    if (command_provider) resp.commands = command_provider(req.id);
    if (remote_ssh_config_provider) resp.remote_ssh = remote_ssh_config_provider(req.id);
    if (router_lan_exit_provider) resp.router_lan_exit = router_lan_exit_provider(req.id);
    // Taken after the kind update, which may have replaced the view. It may be null, and
    // resp.node.stored keeps the node alive while the providers use it.
    const types::Node* stored = resp.node.stored.get();
    if (auto_update_provider) resp.auto_update = auto_update_provider(req.id, stored);
    if (exposure_config_provider) resp.exposure = exposure_config_provider(req.id, stored);
    if (exit_node_masquerade_provider) resp.masquerade = exit_node_masquerade_provider();
    if (sshca_pubkey) resp.sshca_pubkey = sshca_pubkey();
    if (sshca_rotation_id) resp.sshca_rotation_id = sshca_rotation_id();
    if (get_current_mesh_ca_cert) resp.mesh_ca_cert = get_current_mesh_ca_cert();

    // If the CA is not ready or no issuer is set, the request to renew is passed over and no
    // reason is given.
    if (req.renew_cert && is_ca_ready && is_ca_ready() && (issue_node_cert_with_mesh_ipv6 || issue_node_cert)) {
      std::string reason = renewalBlockedByEpoch(node_id);
      if (!reason.empty()) {
        // A refused renewal does not fail the heartbeat: the reason travels in the normal 200
        // reply, along with commands and settings.
        resp.renew_refused_reason = reason;
        if (log != nullptr) {
          log->Error("cert_renew_epoch_refused",
                     {{"node_id", node_id},
                      {"reason", reason},
                      {"recovery", "re-enroll the node (fresh token under the current epoch) or open a time-boxed "
                                   "trust-remediation window"},
                      {"remediation", "coordinator --trust-remediation-until <RFC3339>"}});
        }
      } else {
        // The issuer that also takes the IPv6 address is preferred when both are set.
        auto cert = issue_node_cert_with_mesh_ipv6
                        ? issue_node_cert_with_mesh_ipv6(node_id, resp.node.mesh_ip, resp.node.mesh_ipv6)
                        : issue_node_cert(node_id, resp.node.mesh_ip);
        if (cert) {
          // Replaces the CA certificate fetched above with the one returned by the issuer, so that
          // the CA and the node certificate in the reply come from the same call.
          resp.mesh_ca_cert = cert->ca_cert;
          resp.mesh_cert = cert->cert;
          resp.mesh_key = cert->key;
          if (log != nullptr) log->Info("cert_renewed", {{"node_id", node_id}});
        }
      }
    }
    auto text = EncodeHeartbeatResponse(resp);
    if (!text) return SendError(w, 500, "encode failed");
    core::http::WriteJSONText(w, 200, *text);
  } catch (const core::http::AbortHandler&) {
    // Passed on to the caller instead of being turned into a 500 by the handlers below.
    throw;
  } catch (const std::exception& e) {
    // The exception's text goes to the log, and the client gets a bare 500.
    if (log != nullptr) log->Error("heartbeat_panic", {{"error", e.what()}});
    w.WriteHeader(500);
  } catch (...) {
    if (log != nullptr) log->Error("heartbeat_panic", {{"error", "unknown exception"}});
    w.WriteHeader(500);
  }
}

}  // namespace velnor::agent
