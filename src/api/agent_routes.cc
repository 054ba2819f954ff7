// The agent protocol's handlers (enrolment, heartbeat, node tokens, auth
// keys, the device flow) built over the one store; the route table serves
// them.
#include <cstring>

#include "agent/enroll.h"
#include "agent/heartbeat.h"
#include "api/agent_wiring.h"
#include "api/handler.h"
#include "api/store_services.h"
#include "store/parts/exit_route_ops.h"
#include "auth/device_auth.h"
#include "auth/enroll_token_check.h"
#include "auth/identity.h"
#include "auth/middleware.h"
#include "auth/node_token.h"
#include "base/strings.h"
#include "meshca/ca_records.h"
#include "nodes/identity.h"
#include "store/parts/auth_keys.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/site_gateway_ops.h"
#include "store/parts/store_outage.h"
#include "types/store_error.h"
#include "users/permissions.h"

namespace velnor::api {

using core::http::Request;
using core::http::ResponseWriter;

namespace {

// Copies a stored setup key field by field into the type the auth code works with. The usage
// counters, expiry and revocation time go along because validity is judged from them; a field
// added to either type has to be added here by hand.
auth::SetupKey ToAuthSetupKey(const types::SetupKey& k) {
  auth::SetupKey out;
  out.id = k.id;
  out.name = k.name;
  out.expires_at = k.expires_at;
  out.max_uses = k.max_uses;
  out.used_count = k.used_count;
  out.revoked_at = k.revoked_at;
  out.created_by = k.created_by;
  out.created_at = k.created_at;
  out.updated_at = k.updated_at;
  out.last_used_at = k.last_used_at;
  out.auto_group_ids.assign(k.auto_group_ids.begin(), k.auto_group_ids.end());
  return out;
}

// Passes the auth code's log calls on to the process logger. It does not own that logger, which
// has to outlive every handler built with this object.
class ProcessAuthLog : public auth::Logger {
 public:
  explicit ProcessAuthLog(core::StructuredLogger* log) : log_(log) {}
  void Error(std::string_view event, core::LogFields fields) override { log_->Error(event, fields); }
  void Info(std::string_view event, core::LogFields fields) override { log_->Info(event, fields); }
  void Warn(std::string_view event, core::LogFields fields) override { log_->Warn(event, fields); }

 private:
  core::StructuredLogger* log_;
};

}  // namespace

// Builds the enrolment transaction and the enrolment and heartbeat handlers, then fills the device
// flow's hooks on the auth service. Services are captured as they are at this moment, so the
// members read here must be set before the call; replacing one later does not reach the handlers.
// The lambdas that capture this or a raw service pointer need the API object to outlive the
// handlers.
void Handler::InitPeers() {
  std::shared_ptr<store::HybridStore> st = store_;
  auto log = std::make_shared<ProcessAuthLog>(logger_);
  auto nodes = std::make_shared<NodeStore>(st);
  std::shared_ptr<AgentCredentials> creds = services_.agent_credentials;
  std::shared_ptr<auth::AuthKeyMinter> minter = services_.auth_keys;
  std::shared_ptr<meshca::MeshCAService> mesh = mesh_ca_service_;
  const Clock* clock = services_.clock != nullptr ? services_.clock : &SystemClock();
  metrics::Metrics* m = metrics_;

  EnrollmentTransaction::Deps deps;
  deps.nodes = nodes;
  deps.credentials = creds;
  deps.node_ops = services_.agent_node_ops;
  deps.mesh_ca = [mesh] { return mesh; };
  deps.logger = log;
  deps.process_log = logger_;
  deps.clock = clock;
  deps.random_token = services_.node_token_source;
  enrollment_ = std::make_shared<EnrollmentTransaction>(std::move(deps));
  std::shared_ptr<EnrollmentTransaction> tx = enrollment_;

  auto e = std::make_shared<agent::EnrollHandler>();
  e->enroll = [tx](const Context&, std::string_view name, std::string_view key, std::string_view os,
                   std::string_view env, std::string_view kind, std::string_view setup_key_id, bool, bool exit_node,
                   std::string_view auth_key) {
    auto r = tx->Enroll(name, key, os, env, kind, setup_key_id, exit_node, auth_key);
    // The lambda names no return type, so the error has to be wrapped in the same Result type as
    // the success below. Marking it lets callers tell a store outage from a refused enrolment.
    if (!r) return decltype(r)(Fail(store::MarkOutage(r.error())));
    return r;
  };
  // There are three outcomes: an error when the key could not be checked, an empty optional when
  // no key matches, and the key itself. Folding the first two together would report a failing
  // store as a bad secret.
  e->validate_token = [creds](std::string_view secret) -> Result<std::optional<auth::SetupKey>> {
    VELNOR_ASSIGN_OR_RETURN(std::optional<types::SetupKey> k, creds->CheckSetupKeySecret(secret));
    if (!k) return std::optional<auth::SetupKey>();
    return ToAuthSetupKey(*k);
  };
  auth::AuthService* a = auth_service_.get();
  e->validate_enroll_token = [creds, a, clock](std::string_view token) -> Result<std::optional<auth::SetupKey>> {
    // The check reads the key through a callback that can only say "none":
    // a read that failed is kept aside and reported instead of the miss.
    std::optional<Error> failed;
    std::optional<auth::SetupKey> k = auth::ValidateEnrollToken(
        token, a->enroll_token_secret(),
        [creds, &failed](std::string_view id) -> std::optional<auth::SetupKey> {
          auto found = creds->CheckSetupKey(id);
          if (!found) {
            failed = found.error();
            return std::nullopt;
          }
          if (!*found) return std::nullopt;
          return ToAuthSetupKey(**found);
        },
        clock->Now());
    // An error is returned only when validation found no key and a read failed on the way. A miss
    // without a failed read stays an empty optional, which means the token was refused.
    if (!k && failed) return Fail(*failed);
    return k;
  };
  e->token_auth = a->token_auth();
  e->sessions = &a->middleware();
  e->validate_api_token = AuthTokenValidator(services_.api_tokens);
  e->logger = log;
  if (m != nullptr) e->metrics_enroll_inc = [m] { m->EnrollsTotal.Inc(); };
  e->emit_event = events_;
  std::shared_ptr<const sshca::SSHCA> ssh = sshca_.ca;
  auto ssh_line = [ssh] { return ssh ? ssh->PublicKeyLine() : std::string(); };
  e->sshca_pubkey = ssh_line;
  // Asks the handler on each call instead of copying the number here. Enrolment and heartbeat
  // share this function and ssh_line, so both replies describe the same loaded key.
  auto ssh_rotation = [self = this] { return self->sshcaRotationID(); };
  e->sshca_rotation_id = ssh_rotation;
  // Gives an empty string when there is no CA service, when it is not ready or when its answer
  // fails, so enrolment goes on without a previous certificate.
  e->mesh_ca_prev = [mesh]() -> std::string {
    if (!mesh || !mesh->Ready()) return "";
    auto prev = mesh->GetCertRenewResponseWithPrev();
    return prev ? prev->ca_cert_prev : std::string();
  };
  e->auth_key_minter = minter;
  enroll_handler_ = e;

  auto hb = std::make_shared<agent::HeartbeatHandler>();
  hb->clock = clock;
  hb->logger = log;
  std::shared_ptr<ExitRouteService> exits = exit_route_service_;
  // Records one heartbeat in three steps: with an inventory, compare it and the key with the
  // stored node; write the report; then bring the exit routes up to date. The view returned
  // carries the final record, so later callbacks of the same heartbeat need no read of their own.
  hb->update_heartbeat = [nodes, clock, exits](const Context&, std::string_view id,
                                               const std::vector<std::string>& endpoints,
                                        std::string_view key, std::string_view os, std::string_view env,
                                        std::string_view version, const std::optional<types::NodeStats>& stats,
                                        const std::optional<types::NodeInventory>& inventory)
      -> Result<agent::HeartbeatNode> {
    // Without an inventory the key is the only identity check, and the
    // store's recording applies the same rule to the row it locks; the
    // earlier read is needed only to compare inventories (and, once exit
    // routes are followed up here, to know whether the node was a usable
    // exit router before).
    const bool read_first = inventory.has_value();
    // Starts as a successful read that found nothing, so without an inventory the checks below are
    // skipped instead of failing.
    Result<std::optional<types::Node>> prev = std::optional<types::Node>();
    if (read_first) prev = nodes->GetNode(id);
    // A store that failed is not a missing node: the node would re-enrol.
    if (!prev) return Fail(types::StoreUnavailable(prev.error()));
    Time now = clock->Now().UTC();
    if (*prev) {
      std::string_view have = TrimSpace((*prev)->e2e_public_key);
      std::string_view got = TrimSpace(key);
      // Keys are compared trimmed, and only when both sides have one: a node that has no key
      // stored yet, or a report that leaves it out, is not a mismatch.
      if (!have.empty() && !got.empty() && have != got) return Fail(types::ErrNodeIdentityMismatch);
      if (nodes::HeartbeatInventoryIdentityConflict(inventory ? &*inventory : nullptr, now, **prev)) {
        return Fail(types::ErrNodeIdentityMismatch);
      }
    }
    types::HeartbeatReport report;
    report.node_id = std::string(id);
    for (const std::string& ep : endpoints) {
      std::string_view t = TrimSpace(ep);
      if (!t.empty()) report.endpoints.emplace_back(t);
    }
    report.e2e_public_key = std::string(key);
    report.os = std::string(os);
    report.env = std::string(env);
    report.agent_version = std::string(version);
    report.stats = stats;
    report.inventory = inventory;
    auto recorded = nodes->UpdateHeartbeat(report);
    // A key that belongs to another node is a refusal, not an outage, so it has to be returned
    // before the general error path below marks the error.
    if (!recorded && recorded.error().Is(types::ErrE2EPublicKeyInUse)) return Fail(recorded.error());
    // When no earlier read was made, the store's own comparison on the locked row is what finds a
    // foreign key, and it is reported with the same error as the check above.
    if (recorded && recorded->status == types::HeartbeatStatus::kKeyRefused && !read_first) {
      return Fail(types::ErrNodeIdentityMismatch);
    }
    if (!recorded) return Fail(store::MarkOutage(recorded.error()));
    if (recorded->status != types::HeartbeatStatus::kRecorded) return Fail("node not found");
    // The default exit route follows: an exit node that has just become
    // usable may take clients (known when the earlier read was made; the
    // 30-second reconcile catches the rest), and a client's selection is
    // checked against the route.
    if (exits) {
      const types::Node& n = recorded->node;
      // The time is read again because the write took place after now was taken; usability after
      // the write is judged against the later time.
      Time after = clock->Now().UTC();
      if (n.is_exit_node && store::IsUsableExitRouter(after, n)) {
        // Judges the earlier record at the earlier time, to find the change from unusable to
        // usable.
        bool was_usable = *prev && (*prev)->is_exit_node && store::IsUsableExitRouter(now, **prev);
        // Without the earlier read was_usable is false merely because nothing is known. The
        // read_first test keeps each plain heartbeat of a working exit node from starting a
        // reconcile.
        if (read_first && !was_usable) {
          exits->ReconcileDefaultExitRoutePolicy();
          // The reconcile may have changed this very node, so it is read again for the reply. If
          // that read fails, the record from the write stands.
          if (auto again = nodes->GetNode(id); again && *again) recorded->node = std::move(**again);
        }
      } else if (!n.is_exit_node && !n.selected_exit_node_id.empty()) {
        // Only a client that has selected an exit node gets here. A refreshed record replaces the
        // written one; with none, the written one is kept.
        if (auto refreshed = exits->RefreshNodeExitRouteAssignment(id, false)) recorded->node = std::move(*refreshed);
      }
    }
    // The record becomes shared and constant once no step here changes it any more. The view is
    // built from it before the pointer is moved into the view.
    auto stored = std::make_shared<const types::Node>(std::move(recorded->node));
    agent::HeartbeatNode view = agent::HeartbeatNodeView(*stored);
    view.stored = std::move(stored);
    // Handing on the fingerprint read during the write spares the handler another store read.
    view.recorded_fingerprint = std::move(recorded->host_fingerprint);
    return view;
  };
  hb->update_host_fingerprint = [nodes](const Context&, std::string_view id, std::string_view fp) {
    return nodes->UpdateHostFingerprint(id, fp);
  };
  hb->get_host_fingerprint = [nodes](const Context&, std::string_view id)
      -> Result<std::tuple<std::string, std::string, Time>> {
    auto fp = nodes->GetHostFingerprint(id);
    if (!fp) return Fail(fp.error());
    return std::make_tuple(fp->current, fp->first, fp->changed_at);
  };
  hb->check_node_token_expiry = [nodes](const Context&, std::string_view id) -> Result<agent::NodeTokenExpiry> {
    auto t = nodes->GetNodeTokenExpiry(id);
    if (!t) return Fail(t.error());
    return agent::NodeTokenExpiry{t->issued_at, t->expires_at, t->grace_until};
  };
  // The node as this heartbeat stored it, else as the store holds it now
  // (kept in *read); null when there is none.
  auto stored_or_read = [nodes](std::string_view id, const types::Node* recorded,
                                std::optional<types::Node>& read) -> const types::Node* {
    // The heartbeat's own record wins even if the store has moved on since. Otherwise the returned
    // pointer points into read, so the caller must keep read alive for as long as it uses the
    // result.
    if (recorded != nullptr) return recorded;
    auto node = nodes->GetNode(id);
    if (!node || !*node) return nullptr;
    read = std::move(**node);
    return &*read;
  };
  // Never writes a kind. A matching report returns the node's view; a missing node or a different
  // kind returns nothing, and the latter is logged with both kinds.
  hb->update_node_kind = [stored_or_read, log](const Context&, std::string_view id, std::string_view kind,
                                               const types::Node* recorded) -> std::optional<agent::HeartbeatNode> {
    std::optional<types::Node> read;
    recorded = stored_or_read(id, recorded, read);
    if (recorded == nullptr) return std::nullopt;
    // The kind is the one the node was enrolled with: a peer enrolled by
    // setup key must not make itself a hidden, undeletable platform node.
    if (types::NormalizeNodeKind(kind) != recorded->kind) {
      log->Warn("heartbeat_kind_change_refused",
                {{"node_id", id}, {"stored_kind", recorded->kind}, {"reported_kind", kind}});
      return std::nullopt;
    }
    return agent::HeartbeatNodeView(*recorded);
  };
  hb->issue_node_cert_with_mesh_ipv6 = [mesh](std::string_view id, std::string_view ip4,
                                              std::string_view ip6) -> Result<agent::NodeCert> {
    // Readiness is checked again here because is_ca_ready is a separate call, and the answer may
    // have changed in between or never been asked for.
    if (!mesh || !mesh->Ready()) return Fail("CA not ready");
    auto issued = mesh->IssueNodeCertDualStack(id, ip4, ip6);
    if (!issued) return Fail(issued.error());
    return agent::NodeCert{issued->cert_pem, issued->key_pem, issued->ca_cert_pem};
  };
  hb->is_ca_ready = [mesh] { return mesh && mesh->Ready(); };
  if (m != nullptr) hb->metrics_heartbeat_inc = [m] { m->HeartbeatsTotal.Inc(); };
  // An empty string stands for no certificate to send, whether the service is absent, not ready or
  // failed to answer.
  hb->get_current_mesh_ca_cert = [mesh]() -> std::string {
    if (!mesh || !mesh->Ready()) return "";
    auto r = mesh->GetCACertResponse();
    return r ? r->ca_cert : std::string();
  };
  // The node's auto-update settings and rollout, from the record the
  // heartbeat stored (no further read); the defaults for an unknown node.
  hb->auto_update_provider = [stored_or_read](std::string_view id, const types::Node* recorded)
      -> std::optional<agent::AutoUpdateAgentConfig> {
    // read is declared in this scope so that a record fetched from the store lives until the
    // settings have been derived from it.
    std::optional<types::Node> read;
    return AgentAutoUpdateConfig(stored_or_read(id, recorded, read));
  };
  // No commands are queued for agents here, and the result handler below accepts reports and drops
  // them.
  hb->command_provider = [](std::string_view) { return std::vector<types::AgentCommand>(); };
  hb->exit_node_masquerade_provider = [exits] { return exits->ExitNodeMasquerade(); };
  // The LAN-exit settings of a router gateway's linked peer.
  if (st) {
    hb->router_lan_exit_provider = [st](std::string_view id) { return store::RouterLANExitAgentConfig(*st, id); };
  }
  hb->command_result_handler = [](std::string_view, const std::vector<types::AgentCommandResult>&) {};
  const Handler* self = this;
  // Uses the record of this heartbeat when there is one; only without it does the lookup by id go
  // to the store, which may find no node and so give no settings.
  hb->exposure_config_provider = [self](std::string_view id, const types::Node* recorded) {
    return recorded != nullptr ? self->exposureConfigFor(*recorded) : self->exposureConfigForNode(id);
  };
  // The gateway pointer is copied into the lambda, so it is shared with this handler; without a
  // gateway the reply carries no remote SSH settings.
  hb->remote_ssh_config_provider = [gw = remote_ssh_gateway_](std::string_view id)
      -> std::optional<types::RemoteSSHAgentConfig> {
    if (!gw) return std::nullopt;
    return gw->AgentConfigForNode(id);
  };
  hb->sshca_pubkey = ssh_line;
  hb->sshca_rotation_id = ssh_rotation;
  trust::TrustHealthService* trust = trust_health_.get();
  hb->trust_health_ingest = [trust](std::string_view id, const types::TrustHealthReport* report,
                                    const types::Node* recorded) {
    if (trust == nullptr) return;
    // Passing the recorded name and kind along uses what the heartbeat already holds; the form
    // without them is left for a heartbeat with no record. A null report is passed on too.
    if (recorded != nullptr) return trust->IngestHeartbeat(id, report, recorded->name, recorded->kind);
    trust->IngestHeartbeat(id, report);
  };
  // This counter, the token's mint count and the remediation flag are read afresh on each call.
  // Together they decide whether a renewal is refused, so a rotation takes effect without wiring
  // the handler again.
  hb->current_ca_rotation_seq = [self] { return self->currentCARotationSeq(); };
  hb->node_token_mint_seq = [creds](std::string_view id) { return creds->GetNodeTokenMintSeq(id); };
  hb->trust_remediation_active = [self] { return self->trustRemediationActive(); };
  // Every direct mesh route of the statistics goes to the trust-health
  // registry, which flags pairs that no access rule relates.
  hb->update_heartbeat_wrapper = [weak = std::weak_ptr<agent::HeartbeatHandler>(hb), self](
                                      const Context& ctx, std::string_view id, const std::vector<std::string>& endpoints,
                                      std::string_view key, std::string_view os, std::string_view env,
                                      std::string_view version, const std::optional<types::NodeStats>& stats,
                                      const std::optional<types::NodeInventory>& inventory) -> Result<agent::HeartbeatNode> {
    // The wrapper is stored inside the very handler it calls. A shared pointer here would make the
    // handler own itself and never be freed, hence the weak one.
    auto h = weak.lock();
    if (!h) return Fail("node not found");
    auto view = h->update_heartbeat(ctx, id, endpoints, key, os, env, version, stats, inventory);
    // Routes are looked at only after the recording succeeded, so a heartbeat refused for its key
    // or an unknown node raises no trust events. The result of the recording is returned unchanged
    // either way.
    if (view) self->observeHeartbeatRoutes(id, stats ? &*stats : nullptr);
    return view;
  };
  heartbeat_handler_ = hb;

  a->enroll = [tx](std::string_view name, std::string_view key, std::string_view os, std::string_view env,
                   std::string_view auth_key) { return tx->DeviceEnroll(name, key, os, env, auth_key); };
  a->auth_key_minter = minter;
  a->sshca_pubkey = ssh_line;
  // Hooks that were set before this call are kept, here and in the two cases below, so whoever
  // builds the service can supply its own. The enrolment hook, the minter and the SSH key line
  // above are always replaced.
  if (!a->create_api_token) {
    a->create_api_token = [creds](std::string_view name, std::string_view secret, const auth::Scopes& scopes,
                                  Time expires, std::string_view created_by) {
      return creds->CreateAPIToken(name, secret, scopes, expires, created_by);
    };
  }
  if (!a->update_node_token_expiry) {
    a->update_node_token_expiry = [nodes](std::string_view id, Time issued, Time expires, Time grace) {
      return nodes->UpdateNodeTokenExpiry(id, types::NodeTokenTimes{issued, expires, grace});
    };
  }
  std::shared_ptr<AgentNodeOps> ops = services_.agent_node_ops;
  if (!a->add_peer_to_all_group) {
    a->add_peer_to_all_group = [ops](std::string_view id) {
      // A failed group change is dropped on purpose: the node is already enrolled by then, and an
      // error could not undo that.
      ops->AddPeerToAllGroup(id).IgnoreError("the enrolment stands without the membership");
    };
  }
}

}  // namespace velnor::api

namespace velnor::api {
namespace {

// Serves a request body from memory so that bytes already read can be read once more. It owns its
// copy of the data, and pos_ only moves forward, so one object serves a single pass.
class BytesBody : public core::http::Body {
 public:
  explicit BytesBody(std::string data) : data_(std::move(data)) {}
  size_t Read(char* buf, size_t n) override {
    // pos_ never passes the end, so the subtraction cannot wrap. Ten bytes read four at a time
    // give 4, 4, 2 and then 0, which marks the end.
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Holds the one field needed to choose the gate before the mint parses the body for itself.
struct PurposeOnly {
  std::string purpose;
};
VELNOR_JSON(PurposeOnly, F("purpose", &PurposeOnly::purpose))

}  // namespace

// Reads the body once to learn the purpose, puts the same bytes back and then either mints
// directly or goes through supervisor approval first. Other methods are refused before the body is
// touched.
void Handler::authAuthKeyMint(ResponseWriter& w, Request& r) const {
  if (r.method != "POST") return core::http::Error(w, "method not allowed", 405);
  std::string body = agent::ReadBodyPrefix(r.body.get(), auth::kMaxAuthKeyMintBody);
  // The mint reads the same bytes again; a longer body is cut here.
  r.body = std::make_shared<BytesBody>(body);
  PurposeOnly peek;
  json::Decode(body, peek).IgnoreError("a body that does not parse has no purpose to gate on");
  auth::AuthService* a = auth_service_.get();
  const Clock* clock = services_.clock != nullptr ? services_.clock : &SystemClock();
  // Both routes below run this same function, so approval only adds a step in front of the mint.
  // It captures plain copies of the pointers, not references to locals, because it is handed on
  // inside another handler.
  core::http::Handler mint = [a, clock](ResponseWriter& w2, Request& r2) {
    auth::HandleAuthKeyMint(a->auth_key_minter.get(), a->logger(), auth::SessionUserID(r2), *clock, w2, r2);
  };
  // The purpose is trimmed before the comparison, so " add_relay " needs approval as well. An
  // absent purpose, or a body that does not parse, goes straight to the mint, which judges the
  // body itself.
  if (TrimSpace(peek.purpose) == "add_relay") {
    return requireSupervisorApprovalWithAliases("add_relay:start", {"system:write"}, mint)(w, r);
  }
  mint(w, r);
}

}  // namespace velnor::api
