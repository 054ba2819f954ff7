// The node registry's store operations: enrolment, reads, heartbeat
// recording, host fingerprints and node-token times, and node updates.
//
// Every operation chooses its path by the store's mode. With PostgreSQL the
// rows of `nodes` and `node_endpoints` are the registry and no store lock is
// taken (a transaction-scoped advisory lock serialises every choice of a DNS
// name across processes). Without it the registry is the memory node map,
// read under the read side and changed under the write side of the store
// lock, and saved through the state snapshot. Every successful change calls
// NotifyLocked, so subscribers and the snapshot see it.
//
// Records handed out are copies; changing them changes nothing stored. The
// caller holds no store lock unless a name ends in "Locked". All operations
// are safe to call from any number of threads.
//
// Errors: the reads and writes report a database failure as an error, never
// as a missing node, so that callers can tell an outage from an absent
// node. Refusals that callers test for are the named errors below.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/parts/nodes_part.h"
#include "types/node.h"
#include "types/users.h"
#include "types/node_registry.h"

namespace velnor::store {

class HybridStore;

// The named refusals (types/node_registry.h), here under the store's names.
using types::ErrDNSNameInUse;
using types::ErrE2EPublicKeyInUse;
using types::ErrInvalidNodeMetadata;
using types::ErrMeshIPExhausted;
using types::ErrNodeAlreadyExists;
using types::ErrNodeIDExhausted;
using types::ErrPlatformIdentityEdit;
using types::HeartbeatReport;
using types::HeartbeatResult;
using types::HeartbeatStatus;
using types::HostFingerprint;
using types::NodeTokenTimes;

// True for a PostgreSQL uniqueness violation (SQLSTATE 23505) anywhere in
// err's causes.
bool IsNodeUniqueConstraintError(const Error& err);

// ----------------------------------------------------------------- enrol

// Creates one node with a new id, the mesh IPv4 and IPv6 addresses of one
// new sequence, a unique DNS name made from name and its registration time
// (also its first last-seen time). name "" becomes "node"; the key is
// trimmed; kind is normalised ("core", "platform" or "peer"); the node may
// be an exit node only as a "peer" with os exactly "linux" and env exactly
// "server". Never reuses a node: every success adds exactly one.
//
// A non-blank key (trimmed) that another node holds is refused, checked
// under the same serialisation as the address choice.
//
// With PostgreSQL one transaction under the enrolment advisory lock;
// without it the node is made durable before the call returns. Errors:
// ErrE2EPublicKeyInUse, ErrMeshIPExhausted, ErrNodeAlreadyExists, ErrNodeIDExhausted, "persist
// enrolled node: ..." (nothing stored), or the database error. Each
// outcome is recorded in the enrolment metrics.
Result<types::Node> EnrollWithKind(HybridStore& store, std::string_view name, std::string_view e2e_public_key,
                                   std::string_view os, std::string_view env, std::string_view kind);
// EnrollWithKind with kind "peer".
Result<types::Node> Enroll(HybridStore& store, std::string_view name, std::string_view e2e_public_key,
                           std::string_view os, std::string_view env);

// What an enrolment commits together with its node, so that a crash or a
// refusal leaves all of it or none.
struct EnrollmentCommit {
  bool exit_node = false;  // the exit-node role; taken only by an eligible peer
  // The node token (a record of PrepareAPIToken), stored under the name
  // "node:" + the new id; absent: none.
  std::optional<types::APIToken> node_token;
  std::string setup_key_id;  // "": no use counted
  std::string auth_key;      // "": none consumed (auth keys live only in PostgreSQL)
};
// "setup key is no longer available": the enrolment's setup key is gone,
// revoked, expired or used up by now.
extern const Error ErrSetupKeyUnavailable;

// EnrollWithKind with everything of commit in the same transaction: with
// PostgreSQL one transaction holds the node, its token, the setup key's row
// and the auth key's row until they commit together; without it all
// changes happen under one hold of the write side of the store lock, the
// node made durable at once and the rest with the next snapshot save.
// Errors: those of EnrollWithKind, ErrSetupKeyUnavailable, the auth-key
// refusals of ConsumeAuthKey (an auth key without PostgreSQL is the
// internal kind), or the database error; nothing is stored then.
Result<types::Node> EnrollWithCommit(HybridStore& store, std::string_view name, std::string_view e2e_public_key,
                                     std::string_view os, std::string_view env, std::string_view kind,
                                     const EnrollmentCommit& commit);

// ----------------------------------------------------------------- reads

// The node with id, or nullopt when there is none. The record's mesh IPv6
// address is derived when blank, its kind normalised, and its endpoints are
// the stored ones (with PostgreSQL sorted; without, as last reported).
// Errors: the database error (a failed read never reads as a missing node).
Result<std::optional<types::Node>> GetNode(HybridStore& store, std::string_view id);

// Every node, by id in byte order (node-10 before node-2), adjusted as
// GetNode's. A PostgreSQL row that cannot be mapped is skipped and logged
// as "scan_row_skipped"; a failed query is an error.
Result<std::vector<types::Node>> ListNodes(HybridStore& store);
// The nodes among ids (by id; unknown ids left out) and the nodes with the
// exit-node role, adjusted and ordered as ListNodes: what the exit route
// reads instead of every node.
Result<std::vector<types::Node>> ListNodesByID(HybridStore& store, const std::vector<std::string>& ids);
Result<std::vector<types::Node>> ListExitNodes(HybridStore& store);

// Copies of the memory nodes, adjusted as ListNodes. The caller holds the
// store lock (either side).
std::vector<types::Node> ListNodesMemoryLocked(HybridStore& store) REQUIRES_SHARED(StoreMu(store));

// Without PostgreSQL, a node id no memory node has: NextMemoryID("node"),
// up to 128 draws, else ErrNodeIDExhausted. The caller holds the write
// side of the store lock.
Result<std::string> NextAvailableMemoryNodeIDLocked(HybridStore& store) REQUIRES(StoreMu(store));

// Without PostgreSQL, "coordinator_ip_seq" is one above the highest mesh
// address sequence in use (1 with none); other names fail with "sqlite
// fallback sequence %s is not supported". Takes the read side of the lock.
Result<int64_t> NextMemorySeq(HybridStore& store, std::string_view name);

// ------------------------------------------------------------- heartbeat

// The key a heartbeat stores and whether it is accepted: a blank incoming
// key keeps the stored one; a blank stored key takes the trimmed incoming
// one; otherwise both trimmed must be equal.
std::pair<std::string, bool> HeartbeatPublicKeyUpdate(std::string_view stored, std::string_view incoming);

// Records a heartbeat: last seen (now, UTC), OS, environment, agent
// version, key, statistics, inventory, endpoints, the normalised kind and
// exit-node eligibility (a "peer" with OS "linux" and environment
// "server"); a node that is no longer eligible stops being an exit node and
// its failover starts (the exit_node_failover hook, outside every lock).
// Nothing else of the node changes: with PostgreSQL only these columns are
// written, by one statement that never inserts, so an operator's change
// made meanwhile stays and a deleted node stays deleted; the row and its
// endpoint rows are written by that one statement. A node without a key
// that reports one another node holds is refused as enrolment refuses it:
// ErrE2EPublicKeyInUse, nothing written (with PostgreSQL that claim is
// decided in a transaction under the enrolment lock). Errors otherwise: the
// database error (nothing written).
Result<HeartbeatResult> UpdateHeartbeat(HybridStore& store, const HeartbeatReport& report);

// The agent's hardware fingerprint (PostgreSQL only; without it a no-op).
// Returns true when the stored fingerprint changed (also at the first
// recording, which sets the first fingerprint as well); false for a blank
// fingerprint, an unchanged one or an unknown node. Errors: "read host
// fingerprint: ..." or "write host fingerprint: ...".
Result<bool> UpdateHostFingerprint(HybridStore& store, std::string_view node_id, std::string_view fingerprint);

// Empty values for an unknown node or without PostgreSQL. Errors: "read
// host fingerprint: ...".
Result<HostFingerprint> GetHostFingerprint(HybridStore& store, std::string_view node_id);

// The node token's times (PostgreSQL only; without it a no-op). Zero times
// are stored as NULL and read back as zero; an unknown node is no error.
// Errors: "update node token expiry: ...".
Status UpdateNodeTokenExpiry(HybridStore& store, std::string_view node_id, const NodeTokenTimes& times);
// Zero times for an unknown node or without PostgreSQL. Errors: "read node
// token expiry: ...".
Result<NodeTokenTimes> GetNodeTokenExpiry(HybridStore& store, std::string_view node_id);
// Drops the kept copy of the node's token times (after a write of them).
void ForgetNodeTokenTimes(HybridStore& store, std::string_view node_id);

// --------------------------------------------------------------- updates

// Writes a whole record back under id. Never changes the id, addresses,
// DNS name or registration time; with PostgreSQL not the rollout columns
// either (the rollout operations own them), and without it the stored
// endpoints stay when the record has none and a zero last-seen becomes
// now. Never creates a node: nullopt when none has id. Errors: the database
// error.
Result<std::optional<types::Node>> UpdateNode(HybridStore& store, std::string_view id, const types::Node& node);

// Changes a node's kind ("core", "peer" or "platform"; others are "peer").
// A node of the same normalised kind is returned unchanged, nothing
// written. A core or platform node loses its exit-node role, its selected
// exit node and its group memberships (hooks), and the default exit route
// is applied again (hook); the result is then read again. A node that
// becomes a peer has its eligibility recomputed. nullopt when none has id.
// Errors: the database error of the write.
Result<std::optional<types::Node>> SetNodeKind(HybridStore& store, std::string_view id, std::string_view kind);

// The operator's rename: sets the display name (trimmed) and the DNS name
// (NormalizePeerDNSNameInput of dns_name) of an operator-managed node, the
// DNS name unique among the other nodes. Serialised with enrolment (the
// advisory lock, or the write side of the store lock). nullopt when none
// has id. Errors: ErrInvalidNodeMetadata, ErrPlatformIdentityEdit,
// ErrDNSNameInUse, or the database error.
Result<std::optional<types::Node>> UpdateNodeMetadata(HybridStore& store, std::string_view id, std::string_view name,
                                                      std::string_view dns_name);

// ------------------------------------------------------------ peer list

// Every stored node of every kind as a peer-list entry, by id: status
// "online" when last seen at most 120 seconds ago (a future time
// included), "offline" when earlier, "unknown" when never seen; address
// problems marked. Errors: the database error (never an empty list for an
// outage).
Result<std::vector<types::PeerStatus>> ListPeers(HybridStore& store);
// Of ListPeers' entries, those of the kinds "core" and "peer" (normalised)
// and how many of them are online, read from each node's kind and last
// sighting alone. Errors: the database error.
struct PeerCount {
  int64_t counted = 0;
  int64_t online = 0;
};
Result<PeerCount> CountPeers(HybridStore& store);
// The last instant at which every "online" entry of peers is still online
// by the online window; nullopt when none is online.
std::optional<Time> PeerStatusesKeptUntil(const std::vector<types::PeerStatus>& peers);
// The entry ListPeers gives node at now while no router gateway is linked
// to a peer, without the address marks (which depend on every node). Pure.
types::PeerStatus PeerEntryAt(const types::Node& node, Time now);
// True while a router gateway is linked to a peer: entries then depend on
// the gateways' state as well. Errors: the gateway document's.
Result<bool> PeerEntriesNeedGateways(HybridStore& store);

// The order in which reads list a node's endpoints (with PostgreSQL the
// database's order of the texts), for a record a heartbeat returned rather
// than a read. The database's collation is read once. Thread-safe.
class EndpointOrder {
 public:
  explicit EndpointOrder(std::shared_ptr<HybridStore> store);
  ~EndpointOrder();
  // Sorts endpoints as a read lists them; false when that order is not
  // known here (an ICU collation, a locale this host lacks, an unreadable
  // database).
  bool Apply(std::vector<std::string>& endpoints);

 private:
  struct Collation;
  const Collation* Learn();
  std::shared_ptr<HybridStore> store_;
  std::mutex mu_;
  std::unique_ptr<Collation> collation_;
};

// ------------------------------------------- configuration and deletion

// True when choosing candidate as node's exit node would make a loop of
// exit-node choices (also the node itself, and a walk of 32 nodes that
// each select a further one). Blank ids: false.
bool IsCircularRouting(HybridStore& store, std::string_view node_id, std::string_view candidate);

// Sets a core or peer node's exit-node flag, selected exit node and
// exposure mode ("" resets to "normal"; an unknown one keeps the stored
// mode). False, nothing changed, when the node is missing or another kind,
// when it is to serve without being eligible, when the selection is the
// node itself, would loop, or is no eligible exit node usable now, and for
// "strict_mesh_only" without a selection. An exit node keeps no
// selection; one that stops serving has its clients moved. Errors: the
// database error (never false for an outage).
Result<bool> UpdateNodeConfig(HybridStore& store, std::string_view node_id, bool is_exit_node,
                              std::string_view selected_exit_node_id, std::string_view exposure_mode);

// Deletes a node of any kind with its endpoints; revokes its live node
// tokens, switches off the services that target it, moves its exit-node
// clients and removes it from every group. False when there is no such
// node. Errors: the database error (nothing changed).
Result<bool> DeleteNode(HybridStore& store, std::string_view node_id);

// -------------------------------------------------------- install sessions

// Install sessions live only in PostgreSQL; without it every call but the
// list fails with "pending_installs requires PostgreSQL (pgDB is nil)" and
// the list is empty. Times come from the database clock.

// Inserts the session; an existing id keeps its row and takes the new host
// name only. Errors: "session_id and hostname are required", the database
// error.
Status StartInstall(HybridStore& store, std::string_view session_id, std::string_view hostname,
                    std::string_view created_via);
// Sets ready_at once, on a session neither completed nor failed; no row
// matching is no error.
Status MarkInstallReady(HybridStore& store, std::string_view session_id);
// Sets completed_at once and node_id when node_id is not empty; no row is
// no error.
Status MarkInstallComplete(HybridStore& store, std::string_view session_id, std::string_view node_id);
// Deletes the session. Errors: ErrPendingInstallNotFound, "delete
// pending_install: ...".
Status MarkInstallFailed(HybridStore& store, std::string_view session_id);
// Errors: ErrPendingInstallNotFound, "scan install: ...".
Result<types::PendingInstall> GetInstall(HybridStore& store, std::string_view session_id);
// Sessions ready and not finished, oldest ready first. Errors: "query
// ready installs: ...".
Result<std::vector<types::PendingInstall>> ListReadyInstalls(HybridStore& store);

// ------------------------------------------------------------- endpoints

// Endpoints without blanks and repeats, first occurrence kept, in order.
std::vector<std::string> CleanEndpoints(const std::vector<std::string>& endpoints);

}  // namespace velnor::store
