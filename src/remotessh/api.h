// The HTTP/JSON surface of browser SSH under "/v1/remote-access/ssh/": the
// policy and per-node access, the gateway key and its rotation, the host-key
// pins with approval and reset, and the sessions with input, close and
// their server-sent event stream. Authentication and the scope check are
// the route table's; these handlers read the acting identity through the
// actor function. Errors are {"code","error","message"} JSON.
//
// Every handler is safe from many threads at once; the object keeps no
// request state. Policy writes are serialised by one mutex (a node-access
// change reads, changes and writes back the whole document). A store outage
// answers 503 "store unavailable" (STORE_UNAVAILABLE) with Retry-After and
// never the database's text; it expires no session.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/time.h"
#include "core/http.h"
#include "core/log.h"
#include "remotessh/gateway.h"
#include "remotessh/store.h"

namespace velnor::remotessh {

// A session certificate from the SSH certificate authority, with the
// signer of its fresh key.
struct RemoteSSHSessionCert {
  std::string cert_line;
  std::string fingerprint;
  uint64_t serial = 0;
  Time expiry;
  std::shared_ptr<const Signer> signer;
};
using remoteSSHCertIssuer = std::function<Result<RemoteSSHSessionCert>(
    std::string_view node_id, std::string_view session_id, std::string_view username)>;

struct RemoteSSHAPIOptions {
  std::shared_ptr<Store> store;
  std::shared_ptr<RemoteSSHGateway> gateway;  // null: remote SSH unavailable
  bool require_supervisor_approval = false;
  remoteSSHCertIssuer issue_cert;  // empty without an SSH certificate authority
  core::StructuredLogger* logger = nullptr;
  remoteSSHEventRecorder record;
  std::function<std::string(const core::http::Request&)> actor;
  const Clock* clock = nullptr;  // null: the system's
  Duration keepalive = Duration::Seconds(20);
};

class RemoteSSHAPI : public std::enable_shared_from_this<RemoteSSHAPI> {
 public:
  explicit RemoteSSHAPI(RemoteSSHAPIOptions o);

  // "/v1/remote-access/ssh/policy": GET, PUT.
  void handleRemoteSSHPolicy(core::http::ResponseWriter& w, core::http::Request& r) const;
  // "/v1/remote-access/ssh/nodes/{id}": GET, PUT {"enabled": bool}.
  void handleRemoteSSHNodeAccess(core::http::ResponseWriter& w, core::http::Request& r) const;
  // "/v1/remote-access/ssh/gateway-key" GET and ".../rotate" POST.
  void handleRemoteSSHGatewayKey(core::http::ResponseWriter& w, core::http::Request& r) const;
  // "/v1/remote-access/ssh/host-keys/{id}": GET, DELETE; ".../approve" POST.
  void handleRemoteSSHHostKeyItem(core::http::ResponseWriter& w, core::http::Request& r) const;
  // "/v1/remote-access/ssh/sessions": POST opens a session.
  void handleRemoteSSHSessions(core::http::ResponseWriter& w, core::http::Request& r) const;
  // "/v1/remote-access/ssh/sessions/{id}[/input|/close|/events]".
  void handleRemoteSSHSessionItem(core::http::ResponseWriter& w, core::http::Request& r) const;

  // The gateway's validator: the admission checks again for a live session.
  // A store outage fails with "remote SSH authorization store unavailable",
  // marked ErrStoreUnavailable (the gateway then expires nothing).
  Status validateRemoteSSHSession(const types::RemoteSSHSession& s) const;

 private:
  Result<types::RemoteSSHPolicyResponse> remoteSSHPolicyResponse() const;
  void sendPolicyResponse(core::http::ResponseWriter& w) const;
  void sendStoreUnavailable(core::http::ResponseWriter& w, std::string_view op, const Error& err) const;
  bool nodeRemoteSSHReady(const types::Node& node) const;
  Status ensureRemoteSSHGatewayKeyAcknowledged(const types::Node& node) const;
  void handleRemoteSSHSessionEvents(core::http::ResponseWriter& w, core::http::Request& r,
                                    const std::string& id) const;
  void recordRemoteSSHEvent(std::string_view type, std::string_view severity, std::string_view actor,
                            std::string_view resource, std::string_view detail) const;
  Time now() const { return clock_->Now().UTC(); }

  RemoteSSHAPIOptions o_;
  const Clock* clock_;
};

// "{prefix}a/b": the first segment path-unescaped and trimmed (an escape
// that does not decode gives ""), the second trimmed; "" without the prefix.
std::pair<std::string, std::string> parseRemoteSSHItemPath(std::string_view path, std::string_view prefix);

}  // namespace velnor::remotessh
