// The coordinator as a node of its own mesh, and its dialer. The dialer
// enrols the coordinator once as the platform node
// "platform-coordinator-ssh", keeps that identity in a file, reconciles the
// file with the store on every use, renews the mesh certificate a week
// before it expires, merges new mesh CA certificates into the identity's
// bundle, keeps the node marked as seen, and dials nodes' services through
// a MeshTransport built from the current identity.
//
// Thread safety: every method may be called from many threads at once.
// One mutex covers the transport and every identity pass, so the file is
// read, reconciled and written by one pass at a time; dials themselves run
// outside it, in parallel.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "core/log.h"
#include "mesh/enrollment.h"
#include "mesh/peer_registry.h"
#include "mesh/stream_conn.h"
#include "mesh/transport.h"
#include "metrics/metric.h"
#include "types/node.h"
#include "types/node_registry.h"

namespace velnor::mesh {

// What the dialer needs of the node registry. Each method may be called
// from any thread; a store failure is an error, never a missing node.
class IdentityNodeStore {
 public:
  virtual ~IdentityNodeStore() = default;
  // The node with id; nullopt when there is none.
  virtual Result<std::optional<types::Node>> GetNode(std::string_view id) = 0;
  // A new node (new id, both mesh addresses, a unique DNS name).
  virtual Result<types::Node> EnrollWithKind(std::string_view name, std::string_view e2e_public_key,
                                             std::string_view os, std::string_view env, std::string_view kind) = 0;
  // Deletes the node; false when there was none.
  virtual Result<bool> DeleteNode(std::string_view id) = 0;
  // Records a heartbeat (last seen now); empty fields keep stored values.
  virtual Result<types::HeartbeatResult> UpdateHeartbeat(const types::HeartbeatReport& report) = 0;
  // Every node as a peer-list entry.
  virtual Result<std::vector<types::PeerStatus>> ListPeers() = 0;
};

// What the dialer needs of the mesh certificate authority.
class IdentityCA {
 public:
  virtual ~IdentityCA() = default;
  // True when the authority is loaded; nothing is issued otherwise.
  virtual bool Ready() const = 0;
  // The current CA certificate (PEM).
  virtual Result<std::string> CurrentCACert() const = 0;
  struct Issued {
    std::string cert_pem;
    std::string key_pem;
    std::string ca_cert_pem;
  };
  // A node certificate for id and both mesh addresses (ipv6 may be empty).
  virtual Result<Issued> IssueNodeCert(std::string_view id, std::string_view ipv4, std::string_view ipv6) const = 0;
};

inline constexpr std::string_view kCoordinatorNodeName = "platform-coordinator-ssh";
inline constexpr std::string_view kCoordinatorNodeKind = "platform";
inline constexpr std::string_view kFallbackIdentityPath = "remote_ssh_mesh_identity.json";

struct DialerOptions {
  std::string identity_path;  // trimmed; blank: kFallbackIdentityPath
  std::string relay_addrs;    // comma list, seeded into every transport
  core::StructuredLogger* logger = nullptr;  // null: nothing is logged; must outlive the dialer
  metrics::Counter* header_write_failures = nullptr;
  const Clock* clock = &SystemClock();  // renewal; must outlive the dialer
  // Makes the CA service once, at construction; empty, or an error (logged
  // "remote_ssh_mesh_ca_unavailable"): no identity is created or renewed,
  // an existing complete one still works.
  std::function<Result<std::shared_ptr<IdentityCA>>()> make_ca;
  // The settings of each transport; logger, counter and clock are the
  // dialer's.
  TransportOptions transport;
  Duration identity_interval = Duration::Seconds(60);
};

class RemoteSSHMeshDialer {
 public:
  static constexpr Duration kCertRenewalTTL = Duration::Hours(24 * 7);

  // Null without a store. Touches no file and no network.
  static std::shared_ptr<RemoteSSHMeshDialer> New(std::shared_ptr<IdentityNodeStore> store, DialerOptions options);
  ~RemoteSSHMeshDialer();  // stops the identity loop

  // Runs EnsureIdentity now and every identity_interval until ctx ends.
  // Once per dialer.
  void Start(const Context& ctx);

  // A stream to service_id on node: its mesh IPv4 address for "ipv4", its
  // active mesh IPv6 address (listed in its inventory, with the overlay
  // supported) for "ipv6", both in that order for "auto" (family as
  // NormalizeRemoteSSHAddressFamily reads it). ctx bounds the whole dial.
  // Errors: "remote SSH mesh service ID is empty", an identity pass's
  // error, "refresh mesh peers: ...", "peer did not report a mesh address
  // for Remote SSH", "mesh service stream failed: family=ipv4 <host>:
  // <err>; family=ipv6 <host>: <err>".
  Result<std::unique_ptr<StreamConn>> Dial(const Context& ctx, const types::Node& node, std::string_view service_id,
                                           std::string_view family);

  // Closes the current transport; a later Dial builds a new one.
  Status Close();

  // One identity pass and, after a good one, the node's heartbeat (last
  // seen now, endpoints cleared). Failures are logged
  // ("remote_ssh_mesh_identity_ensure_failed").
  void EnsureIdentity();

  // One identity pass: loads the file, enrols or reconciles, renews,
  // saves when anything changed. Errors: "load coordinator Remote SSH mesh
  // identity: ...", "mesh CA is unavailable for coordinator Remote SSH
  // identity", "generate coordinator Remote SSH E2E keypair: ...", "enroll
  // coordinator Remote SSH mesh identity: ...", "issue coordinator Remote
  // SSH mesh certificate: ..." (the node just enrolled is deleted again),
  // "repair coordinator Remote SSH E2E keys: ...", "merge coordinator
  // Remote SSH mesh CA bundle (auto-sync): ...", "renew coordinator Remote
  // SSH mesh certificate: ...", "merge coordinator Remote SSH mesh CA
  // bundle: ...", "save coordinator Remote SSH mesh identity: ...".
  Result<Enrollment> IdentityPass();

  // The transport the last Dial used; null before it or after Close.
  std::shared_ptr<MeshTransport> CurrentTransport() const;
  const std::string& identity_path() const { return path_; }

 private:
  RemoteSSHMeshDialer(std::shared_ptr<IdentityNodeStore> store, DialerOptions options);

  Result<Enrollment> PassLocked() REQUIRES(mu_);
  Result<Enrollment> CreateEnrollment();
  Result<std::pair<Enrollment, bool>> ReconcileEnrollment(Enrollment e);
  Result<std::shared_ptr<MeshTransport>> CurrentTransportForDial();
  Status RefreshRegistry();
  bool CARead() const { return ca_ && ca_->Ready(); }

  const std::shared_ptr<IdentityNodeStore> store_;
  const DialerOptions options_;
  const std::string path_;
  std::shared_ptr<IdentityCA> ca_;
  const std::shared_ptr<PeerRegistry> registry_ = std::make_shared<PeerRegistry>();

  mutable Mutex mu_;
  std::string enrollment_key_ GUARDED_BY(mu_);
  std::shared_ptr<MeshTransport> transport_ GUARDED_BY(mu_);

  Mutex loop_mu_;
  CondVar loop_cv_;
  bool loop_stop_ GUARDED_BY(loop_mu_) = false;
  std::thread loop_;
  Registration loop_ctx_done_;
};

// The mesh hosts Dial tries for node and family, IPv4 first; empty for a
// family that normalises to nothing.
std::vector<std::string> RemoteSSHMeshHosts(const types::Node& node, std::string_view family);
// The key of the identity a transport was built from: id, both addresses,
// public key, CA bundle, certificate and key, trimmed, joined by NUL.
std::string RemoteSSHEnrollmentKey(const Enrollment& e);
// True unless cert_pem's first block is a certificate valid beyond now
// plus seven days.
bool RemoteSSHMeshCertNeedsRenewal(std::string_view cert_pem, Time now);

}  // namespace velnor::mesh
