// A relay's heartbeat (its report, its queued commands, the drain of a
// deleted relay) and its certificate renewal.
#include "base/strings.h"
#include "relays/handlers_internal.h"

namespace velnor::relays::internal {
namespace {

// Answers 200 while the relay's record exists, 202 when only its pending delete is left, and a
// bare 404 when there is neither. The 202 answer still carries queued commands.
void Heartbeat(core::http::ResponseWriter& w, core::http::Request& r, const HandlerOptions& o) {
  if (r.method != "POST") return Bare(w, 405);
  // Credentials before the body.
  std::optional<std::string> cert_id;
  if (r.tls && !r.tls->peer_certificates.empty()) {
    // An unreadable certificate and one without a common name both become an empty string and end
    // in the 401 below, so a set cert_id is not empty further down.
    cert_id = CertificateCommonName(r.tls->peer_certificates.front()).value_or("");
    if (cert_id->empty()) return SendError(w, 401, "invalid client certificate subject");
  } else if (TrimSpace(r.header.Get(kRelaySecretHeader)).empty()) {
    // Only the header's presence is tested here. AuthenticateRelayRequest compares the secret once
    // the body has named the relay.
    return SendError(w, 401, "relay authentication required");
  }
  types::RelayHeartbeatRequest body;
  if (!core::httpjson::DecodeBody(w, r, body, kMaxBodyBytes)) return;
  std::string relay_id;
  if (cert_id) {
    // The certificate names the relay, so the body may leave relay_id out. If given, it must match
    // exactly, as it is not trimmed here.
    if (!body.relay_id.empty() && body.relay_id != *cert_id) return SendError(w, 403, "certificate identity mismatch");
    relay_id = *cert_id;
  } else {
    RelayAuth auth = AuthenticateRelayRequest(r, body.relay_id, *o.store);
    if (!auth.ok()) return SendRefusal(w, auth);
    relay_id = auth.relay_id;
  }
  // Checked before UpdateRelay, so a refused address changes nothing in the store.
  if (IsMeshPublicAddr(body.public_addr)) return SendError(w, 400, kMeshPublicAddrRefusal);
  // An empty answer tells a relay it was removed: never for a store that
  // could not be read.
  auto stored = o.store->UpdateRelay(relay_id, body);
  if (!stored) return SendUnavailable(w);
  bool updated = stored->has_value();
  bool draining = o.store->IsRelayPendingDelete(relay_id);
  if (!updated && !draining) return Bare(w, 404);
  types::RelayHeartbeatResponse out;
  // Taken only after authentication and the 404 check, so a refused request leaves the queue
  // alone.
  std::vector<types::RelayCommand> cmds = o.store->PopRelayCommands(relay_id);
  if (!cmds.empty()) out.commands = std::move(cmds);
  if (draining) {
    // A list that cannot be read keeps the relay until a later heartbeat.
    auto agents = o.store->ListAgentsOnRelay(relay_id);
    if (agents && agents->empty()) {
      o.store->ClearRelayPendingDelete(relay_id);
      (void)o.store->DeleteRelay(relay_id);
    }
  }
  if (o.current_ca_cert) out.mesh_ca_cert = o.current_ca_cert();
  // The value of updated was fixed before the drain, so the heartbeat that deletes the relay's
  // record still answers 200.
  SendJSON(w, updated ? 200 : 202, out);
}

void RenewCert(core::http::ResponseWriter& w, core::http::Request& r, const HandlerOptions& o) {
  if (r.method != "POST") return Bare(w, 405);
  if (!o.issue_cert) return SendError(w, 503, "relay cert renewal unavailable");
  types::RelayRenewCertRequest body;
  if (!core::httpjson::DecodeBody(w, r, body, kMaxBodyBytes)) return;
  RelayAuth auth = AuthenticateRelayRequest(r, body.relay_id, *o.store);
  if (!auth.ok()) return SendRefusal(w, auth);
  // Issued for the authenticated identity, not for the id as the body spelled it.
  auto cert = o.issue_cert(auth.relay_id);
  if (!cert) {
    Log(o.logger, "error", "relay_cert_renew_failed", {{"relay_id", auth.relay_id}, {"error", cert.error().message()}});
    // These two causes are picked out first; the 500 is for what remains.
    if (cert.error().Is(ErrMeshPublicAddr)) return SendError(w, 400, kMeshPublicAddrRefusal);
    if (IsOutage(cert.error())) return SendUnavailable(w);
    return SendError(w, 500, "cert issue failed");
  }
  SendJSON(w, 200, *cert);
}

}  // namespace

// The lambda owns its copy of the options, so the handler can outlive the caller's.
core::http::Handler HeartbeatHandler(HandlerOptions o) {
  return [o = std::move(o)](core::http::ResponseWriter& w, core::http::Request& r) { Heartbeat(w, r, o); };
}

core::http::Handler RenewCertHandler(HandlerOptions o) {
  return [o = std::move(o)](core::http::ResponseWriter& w, core::http::Request& r) { RenewCert(w, r, o); };
}

}  // namespace velnor::relays::internal
