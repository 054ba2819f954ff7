/*
 * Joins the remote SSH area to the API object. An adapter over the shared HybridStore serves the
 * area's reads and writes, and failures it returns as a Result or Status become the area's outage
 * error. InitRemoteSSHGateway builds this store and the gateway over it; InitRemoteSSHAPI then
 * passes both to the API object and gives the gateway a validator that calls back into that
 * object. The gateway step has to come first, because the API step copies the store and gateway
 * pointers as they are at that moment.
 */
#include "api/remote_ssh_wiring.h"

#include "store/parts/config_part.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/remote_ssh_part.h"
#include "store/parts/users_store.h"

namespace velnor::api {
namespace {

// A failure of the database as the remote SSH area sees it: an outage,
// whose text goes to logs only.
Error RemoteSSHOutage(const Error& err) { return WrapWith(remotessh::ErrStoreUnavailable, err.message()); }

// A success passes through unchanged, even one holding an empty optional, so "not found" does not
// turn into an outage. SetConfig and DeleteHostKeyPin send their Status through here as well.
template <typename T>
Result<T> MarkRemoteSSHOutage(Result<T> r) {
  if (!r) return Fail(RemoteSSHOutage(r.error()));
  return r;
}

// Keeps no state besides its share in the HybridStore. The UserStore is made anew for each call
// over that same store.
class RemoteSSHStoreAdapter : public remotessh::Store {
 public:
  explicit RemoteSSHStoreAdapter(std::shared_ptr<store::HybridStore> s) : s_(std::move(s)) {}

  Result<std::optional<std::string>> GetConfig(std::string_view key) override {
    return MarkRemoteSSHOutage(store::ReadSQLiteConfig(*s_, key));
  }
  Status SetConfig(std::string_view key, std::string_view value) override {
    return MarkRemoteSSHOutage(store::SetSQLiteConfig(*s_, key, value));
  }
  // This method and the three lists after it return plain values and have no way to report a
  // failure. Code that must tell a broken database from a missing user or team uses ReadUser,
  // ReadUsers or ReadTeams.
  std::optional<types::User> GetUser(std::string_view id) override { return store::UserStore(*s_).GetUser(id); }
  std::vector<types::User> ListUsers() override { return store::UserStore(*s_).ListUsers(); }
  std::vector<types::Role> ListRoles() override { return store::UserStore(*s_).ListRoles(); }
  std::vector<types::Team> ListTeams() override { return store::UserStore(*s_).ListTeams(); }
  Result<std::optional<types::User>> ReadUser(std::string_view id) override {
    return MarkRemoteSSHOutage(store::UserStore(*s_).ReadUser(id));
  }
  Result<std::vector<types::Team>> ReadTeams() override { return MarkRemoteSSHOutage(store::UserStore(*s_).ReadTeams()); }
  Result<std::vector<types::User>> ReadUsers() override { return MarkRemoteSSHOutage(store::UserStore(*s_).ReadUsers()); }
  // Heartbeats record their nodes without raising it, so a fleet's
  // heartbeats keep the gateway's per-node user names; nor do WAF blocks.
  std::optional<uint64_t> ChangeCount() override {
    return s_->ChangeCount(store::HybridStore::kPeerViewScopes & ~store::HybridStore::kNodeRecord);
  }
  Result<std::vector<types::Node>> ListNodes() override { return MarkRemoteSSHOutage(store::ListNodes(*s_)); }
  Result<std::optional<types::Node>> GetNode(std::string_view id) override { return MarkRemoteSSHOutage(store::GetNode(*s_, id)); }
  Result<std::map<std::string, types::RemoteSSHHostKeyPin>> LoadHostKeyPins() override {
    return MarkRemoteSSHOutage(store::LoadRemoteSSHHostKeyPins(*s_));
  }
  Result<remotessh::HostKeyCheckResult> CheckHostKeyPin(std::string_view node_id, std::string_view key,
                                                        std::string_view fingerprint, Time now) override {
    // A store failure returns here, so a caller that gets an outcome knows the pin was really
    // looked up. A changed key is such an outcome and not an error; the pinned fingerprint travels
    // with it.
    VELNOR_ASSIGN_OR_RETURN(auto r, MarkRemoteSSHOutage(store::CheckRemoteSSHHostKeyPin(*s_, node_id, key, fingerprint, now)));
    remotessh::HostKeyCheckResult out;
    out.pinned_fingerprint = std::move(r.pinned_fingerprint);
    // The store and the remote SSH area have separate enums, matched by name so that their numeric
    // values need not agree. A new outcome in the store needs its own case, or out.outcome keeps
    // its initial value.
    switch (r.outcome) {
      case store::HostKeyCheck::kTrusted: out.outcome = remotessh::HostKeyCheck::kTrusted; break;
      case store::HostKeyCheck::kFirstSeen: out.outcome = remotessh::HostKeyCheck::kFirstSeen; break;
      case store::HostKeyCheck::kChanged: out.outcome = remotessh::HostKeyCheck::kChanged; break;
    }
    return out;
  }
  Result<types::RemoteSSHHostKeyPin> ApproveHostKeyPin(std::string_view node_id, std::string_view key,
                                                       std::string_view fingerprint, std::string_view actor,
                                                       Time now) override {
    return MarkRemoteSSHOutage(store::ApproveRemoteSSHHostKeyPin(*s_, node_id, key, fingerprint, actor, now));
  }
  Status DeleteHostKeyPin(std::string_view node_id) override {
    return MarkRemoteSSHOutage(store::DeleteRemoteSSHHostKeyPin(*s_, node_id));
  }
  std::string KeyEncryptionKey() override { return s_->ca_kek(); }
  std::string APIToken() override { return s_->GetInternalAPIToken(); }

 private:
  std::shared_ptr<store::HybridStore> s_;
};

}  // namespace

// No store gives a null pointer instead of an adapter, whose methods dereference the store
// unchecked.
std::shared_ptr<remotessh::Store> NewRemoteSSHStore(std::shared_ptr<store::HybridStore> store) {
  if (!store) return nullptr;
  return std::make_shared<RemoteSSHStoreAdapter>(std::move(store));
}

}  // namespace velnor::api

#include "api/handler.h"
#include "remotessh/ssh_client.h"

namespace velnor::api {

namespace {

// The mesh dialer's stream as the gateway's SSH client uses it: closing
// ends both directions, so that a read waiting on another thread returns.
class GatewayMeshConn : public remotessh::MeshConn {
 public:
  explicit GatewayMeshConn(std::unique_ptr<api::MeshConn> c) : c_(std::move(c)) {}
  Result<size_t> Read(char* buf, size_t n) override { return c_->Read(buf, n); }
  Status Write(std::string_view data) override { return c_->Write(data); }
  Status Close() override {
    auto st = c_->Close();
    // One nanosecond after the Unix epoch is long past, so a read still waiting runs into its
    // deadline at once. The status returned is the one Close gave before this.
    c_->SetReadDeadline(Time::FromUnixNano(1));
    return st;
  }
  void SetDeadline(Time t) override { c_->SetDeadline(t); }

 private:
  std::unique_ptr<api::MeshConn> c_;
};

// An empty dialer stays empty, so the gateway can still see that there is none. Wrapped in the
// lambda it would look set and fail when first called.
remotessh::RemoteSSHPeerDialer GatewayDialer(RemoteSSHPeerDialer dial) {
  if (!dial) return {};
  return [dial = std::move(dial)](const Context& ctx, const types::Node& node, std::string_view service_id,
                                  std::string_view family) -> Result<std::unique_ptr<remotessh::MeshConn>> {
    VELNOR_ASSIGN_OR_RETURN(auto conn, dial(ctx, node, service_id, family));
    // A dial may succeed without a stream. The null is handed on as it is, because GatewayMeshConn
    // would dereference it on first use.
    if (!conn) return std::unique_ptr<remotessh::MeshConn>();
    return std::unique_ptr<remotessh::MeshConn>(std::make_unique<GatewayMeshConn>(std::move(conn)));
  };
}

}  // namespace

void Handler::InitRemoteSSHAPI() {
  remotessh::RemoteSSHAPIOptions o;
  o.store = remote_ssh_store_;
  o.gateway = remote_ssh_gateway_;
  o.require_supervisor_approval = remote_ssh_require_supervisor_approval_;
  // Without a certificate authority issue_cert stays unset. The lambda keeps its own copy of the
  // CA pointer and does not reach back into the handler.
  if (auto ca = sshca_.ca) {
    o.issue_cert = [ca](std::string_view node_id, std::string_view session_id,
                        std::string_view user) -> Result<remotessh::RemoteSSHSessionCert> {
      VELNOR_ASSIGN_OR_RETURN(auto c, ca->IssueSessionCert(node_id, session_id, user));
      return remotessh::RemoteSSHSessionCert{c.cert_line, c.fingerprint, c.serial, c.expiry,
                                             remotessh::sessionKeySigner(c.signer)};
    };
  }
  o.logger = logger_;
  types::EventFunc events = events_;
  if (events) {
    o.record = [events](std::string_view type, std::string_view severity, std::string_view actor,
                        std::string_view resource, std::string_view detail) {
      events(type, severity, actor, resource, detail);
    };
  }
  // Unlike the callbacks above, this one captures the handler itself, so the API object must not
  // ask for an actor once the handler is gone.
  o.actor = [this](const core::http::Request& r) { return sessionUserID(r); };
  o.clock = services_.clock;
  remote_ssh_api_ = std::make_shared<remotessh::RemoteSSHAPI>(std::move(o));
  if (remote_ssh_gateway_) {
    // The API object was given the gateway through o.gateway. A strong pointer back to it in the
    // gateway's validator could keep each of the two alive through the other.
    std::weak_ptr<remotessh::RemoteSSHAPI> weak = remote_ssh_api_;
    remote_ssh_gateway_->setValidator([weak](const types::RemoteSSHSession& s) -> Status {
      auto api = weak.lock();
      if (!api) return Ok();
      return api->validateRemoteSSHSession(s);
    });
  }
}

void Handler::InitRemoteSSHGateway(const HandlerOptions& opts) {
  remote_ssh_store_ = NewRemoteSSHStore(store_);
  types::EventFunc events = events_;
  remotessh::remoteSSHEventRecorder record;
  // Events are recorded when there is both a store and a feed; otherwise record stays empty and
  // the gateway receives an empty recorder.
  if (store_ && events) {
    record = [events](std::string_view type, std::string_view severity, std::string_view actor,
                      std::string_view resource, std::string_view detail) {
      events(type, severity, actor, resource, detail);
    };
  }
  remote_ssh_gateway_ = remotessh::RemoteSSHGateway::newRemoteSSHGateway(remote_ssh_store_, logger_,
                                                                          std::move(record), services_.clock);
  // The factory may return no gateway. Dialer and connector are then skipped, and InitRemoteSSHAPI
  // sets no validator for the same reason.
  if (remote_ssh_gateway_) {
    remote_ssh_gateway_->setMeshDialer(GatewayDialer(opts.remote_ssh_peer_dialer));
    remote_ssh_gateway_->setConnector(remotessh::NewSSHConnector());
  }
}

}  // namespace velnor::api
