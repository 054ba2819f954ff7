// What the node area's consumers need of the node registry in the store,
// one small interface per consumer: the enrolment transaction, the
// heartbeat's recording, the node administration API, and the health and
// integrity endpoints. The API composition implements them over the one
// store (api/node_store.h).
//
// Common rules: every method is safe to call from any number of threads at
// once and takes no lock of the caller's. Records handed out are copies.
// A database failure is reported as an error, never as a missing node, so
// that a caller can tell an outage from an absent node; "nullopt" always
// means the store answered and has no such node. Refusals callers test for
// are the named errors of types/node_registry.h (test with Is()).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "types/node.h"
#include "types/node_integrity.h"
#include "types/node_registry.h"
#include "types/policy.h"
#include "types/users.h"

namespace velnor::nodes {

// Reading nodes.
class NodeReader {
 public:
  virtual ~NodeReader() = default;
  // The node with id, or nullopt. Its mesh IPv6 address is derived from the
  // IPv4 one when blank, its kind normalised ("core", "peer", "platform"),
  // its endpoints the stored ones.
  virtual Result<std::optional<types::Node>> GetNode(std::string_view id) = 0;
  // Every node, by id in byte order (node-10 before node-2), adjusted as
  // GetNode's; empty when there are none.
  virtual Result<std::vector<types::Node>> ListNodes() = 0;
};

// The enrolment transaction.
class NodeEnrollmentStore : public virtual NodeReader {
 public:
  // Creates one node with a new id, both mesh addresses of one new
  // sequence and a unique DNS name made from name ("" becomes "node"); the
  // key is trimmed, kind normalised, and the node is exit-capable only as a
  // "peer" with os "linux" and env "server". Never reuses a node. On
  // success the node is stored and durable. Errors: ErrMeshIPExhausted,
  // ErrNodeAlreadyExists, ErrNodeIDExhausted, or a store failure (then
  // nothing was created).
  virtual Result<types::Node> EnrollWithKind(std::string_view name, std::string_view e2e_public_key,
                                             std::string_view os, std::string_view env, std::string_view kind) = 0;
};

// The heartbeat's recording step.
class HeartbeatStore : public virtual NodeReader {
 public:
  // Records the heartbeat: last seen, reported platform facts, key (set
  // once, never replaced), statistics and inventory (an absent one keeps
  // the stored one), endpoints, and exit-node eligibility; a node that
  // lost eligibility stops being an exit node and its clients are moved in
  // the background. Nothing else of the node changes, and a node deleted
  // meanwhile is never re-created. The status tells kRecorded (node is the
  // stored record), kNodeNotFound or kKeyRefused (nothing written).
  // Errors: a store failure.
  virtual Result<types::HeartbeatResult> UpdateHeartbeat(const types::HeartbeatReport& report) = 0;
  // Changes the node's kind (normalised); a core or platform node loses its
  // exit-node role, selection and groups. The same kind changes nothing.
  // nullopt when there is no such node. Errors: a store failure.
  virtual Result<std::optional<types::Node>> SetNodeKind(std::string_view id, std::string_view kind) = 0;
  // Stores the agent's hardware fingerprint; true when it changed (the
  // first one included). A blank one or an unknown node: false. Without
  // PostgreSQL nothing is kept and the answer is false.
  virtual Result<bool> UpdateHostFingerprint(std::string_view id, std::string_view fingerprint) = 0;
  // The stored fingerprints; empty for an unknown node or without
  // PostgreSQL.
  virtual Result<types::HostFingerprint> GetHostFingerprint(std::string_view id) = 0;
  // The node token's times; zero for an unknown node or without PostgreSQL.
  virtual Result<types::NodeTokenTimes> GetNodeTokenExpiry(std::string_view id) = 0;
  // Stores the node token's times (zero times as none); without PostgreSQL
  // nothing is kept. An unknown node is no error.
  virtual Status UpdateNodeTokenExpiry(std::string_view id, const types::NodeTokenTimes& times) = 0;
};

// The node administration API.
class NodeAdminStore : public virtual NodeReader {
 public:
  // Sets the display name (trimmed) and the DNS name (a label, or a label
  // and ".velnor.mesh", normalised to the full name) of an operator-managed
  // node; the DNS name must be free among the other nodes. nullopt when
  // there is no such node. Errors: ErrInvalidNodeMetadata,
  // ErrPlatformIdentityEdit, ErrDNSNameInUse (its text contains "already
  // in use"), or a store failure.
  virtual Result<std::optional<types::Node>> UpdateNodeMetadata(std::string_view id, std::string_view name,
                                                                std::string_view dns_name) = 0;
  // Sets the exit-node flag, the selected exit node and the exposure mode
  // (normalised; "" is "normal"). False when the node is missing or the
  // exit-node and exposure rules refuse the change. Errors: a store failure.
  virtual Result<bool> UpdateConfig(std::string_view id, bool is_exit_node, std::string_view selected_exit_node_id,
                                    std::string_view exposure_mode) = 0;
  // Deletes the node and what points at it. False when there is no such
  // node. Errors: a store failure (nothing changed).
  virtual Result<bool> Delete(std::string_view id) = 0;
};

// A subscription to the store's changes. Its signal holds one pending
// notification for any burst of changes and is closed when the store
// closes. Destroying the object ends the subscription; safe from any
// thread, also after the store closed.
class ChangeSubscription {
 public:
  virtual ~ChangeSubscription() = default;
  virtual const std::shared_ptr<ChangeSignal>& signal() const = 0;
};

// The peers a node's access document lets it reach, as flags over a list of
// node ids. The list stays the same object while the document's inputs stay
// the same (its generation), so a caller maps its positions once per list.
struct AllowedPeers {
  std::shared_ptr<const std::vector<std::string>> ids;
  std::vector<bool> allowed;  // one per entry of *ids
  uint64_t generation = 0;
};

// The peer list and what its per-node views and its stream need.
class PeerStore : public virtual NodeReader {
 public:
  // Every node of every kind as a peer-list entry, by id, with its live
  // status and address marks. Errors: a store failure (never an empty list
  // for an outage).
  virtual Result<std::vector<types::PeerStatus>> ListPeers() = 0;
  // The node's access document: the peers its policy lets it reach. A node
  // the store does not know gets a document without rules or peers.
  // Errors: a store failure.
  virtual Result<types::PeerACLSync> BuildPeerACLSync(std::string_view node_id) = 0;
  // The allowed peers of the node's access document (its "allowed_peers"),
  // with what building the document does besides (a quarantined node's
  // containment marked delivered). Errors: a store failure.
  virtual Result<AllowedPeers> AllowedPeersOf(std::string_view node_id) = 0;
  // The generation AllowedPeersOf answers with now. Errors: a store
  // failure.
  virtual Result<uint64_t> AccessGeneration() = 0;
  // A new change subscription, woken by the changes the peer views may
  // show; never null.
  virtual std::unique_ptr<ChangeSubscription> Subscribe() = 0;
  // A count that every change but a heartbeat's node record raises before
  // its subscribers are woken, other processes' writes included (heard
  // when they commit; while the store cannot hear them, probed within a
  // second, longer on a large mesh: store/parts/foreign_writes.h): equal
  // counts mean no such change in between.
  virtual uint64_t StructureChangeCount() = 0;
  // Calls fn with every node record a heartbeat stores, as GetNode reads it
  // (see OrderEndpointsAsListed), before its subscribers are woken. fn runs
  // on the writer's thread, maybe under the store lock: it must not call
  // the store, take only locks it never holds while calling the store, and
  // return quickly. Dropping the registration ends the calls.
  virtual Registration OnNodeRecorded(std::function<void(const types::Node&)> fn) = 0;
  // The entry ListPeers gives node at now, without the address marks (which
  // depend on every node). Calls nothing.
  virtual types::PeerStatus PeerEntry(const types::Node& node, Time now) = 0;
  // True while entries depend on more than their own node (router gateways
  // linked to peers): a heartbeat's record then needs a new list. Errors: a
  // store failure.
  virtual Result<bool> PeerEntriesNeedGateways() = 0;
  // Puts the endpoints of a node record heard from OnNodeRecorded in the
  // order ListPeers lists them; false when that order cannot be known
  // without a read.
  virtual bool OrderEndpointsAsListed(std::vector<std::string>& endpoints) = 0;
  // Every team, by id, with its peer ids. Errors: a store failure.
  virtual Result<std::vector<types::Team>> ListTeams() = 0;
};

// Install sessions (PostgreSQL only; see store/parts/nodes_ops.h for the
// rules of each call). Without PostgreSQL the writes and reads fail, the
// list is empty.
class InstallStore {
 public:
  virtual ~InstallStore() = default;
  virtual Status StartInstall(std::string_view session_id, std::string_view hostname,
                              std::string_view created_via) = 0;
  virtual Status MarkInstallReady(std::string_view session_id) = 0;
  virtual Status MarkInstallComplete(std::string_view session_id, std::string_view node_id) = 0;
  // Errors: ErrPendingInstallNotFound when no session has the id.
  virtual Status MarkInstallFailed(std::string_view session_id) = 0;
  // Errors: ErrPendingInstallNotFound when no session has the id.
  virtual Result<types::PendingInstall> GetInstall(std::string_view session_id) = 0;
  virtual Result<std::vector<types::PendingInstall>> ListReadyInstalls() = 0;
};

// Readiness, database health and the system integrity report.
class NodeIntegrityStore {
 public:
  virtual ~NodeIntegrityStore() = default;
  // The address issues of all nodes; empty means healthy. A failed read is
  // the one issue "node_address_query_failed". Never fails.
  virtual std::vector<types::NodeAddressIssue> CheckNodeAddressIssues() = 0;
  // The full integrity report; every failure is an issue of the report.
  virtual types::NodeIntegrityReport InspectNodeIntegrity() = 0;
};

}  // namespace velnor::nodes
