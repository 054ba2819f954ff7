// What passes between the node registry's store operations and their
// callers: a heartbeat's report and its outcome, the host fingerprint, the
// node-token times, and the named refusals callers test for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "types/node.h"

namespace velnor::types {

// "node identity public key mismatch": a heartbeat from an agent that is
// not the node on record (another end-to-end key, or other hardware).
extern const Error ErrNodeIdentityMismatch;
// "mesh ip subnet exhausted": no mesh address is left.
extern const Error ErrMeshIPExhausted;
// "node already exists with this identity, mesh ip, or dns name".
extern const Error ErrNodeAlreadyExists;
// "unable to allocate unique node id".
extern const Error ErrNodeIDExhausted;
// "invalid node metadata": an empty name or a refused DNS name.
extern const Error ErrInvalidNodeMetadata;
// "platform identities cannot be edited as peers".
extern const Error ErrPlatformIdentityEdit;
// "dns name already in use".
extern const Error ErrDNSNameInUse;
// "e2e_public_key is already held by another node": an enrolment whose
// key another node has; two nodes with one key break the mesh's identity.
extern const Error ErrE2EPublicKeyInUse;
// "node token revoked": the token that let a heartbeat in was revoked
// before its recording committed; nothing was recorded.
extern const Error ErrNodeTokenRevoked;

// "pending_install not found": no install session has that id.
extern const Error ErrPendingInstallNotFound;

// One install session (a row of `pending_installs`); times from the
// database clock, absent when not reached.
struct PendingInstall {
  std::string session_id;
  std::string hostname;
  Time started_at;
  std::optional<Time> ready_at;
  std::optional<Time> completed_at;
  std::optional<Time> failed_at;
  std::string failure_reason;
  std::string node_id;
  std::string created_via;
};

// What an agent reports in one heartbeat.
struct HeartbeatReport {
  std::string node_id;
  std::vector<std::string> endpoints;  // empty and repeated entries are dropped
  std::string e2e_public_key;
  std::string os;             // "" keeps the stored value
  std::string env;            // "" keeps the stored value
  std::string agent_version;  // trimmed; "" keeps the stored value
  std::optional<NodeStats> stats;          // absent keeps the stored one
  std::optional<NodeInventory> inventory;  // absent keeps the stored one
};

enum class HeartbeatStatus {
  kRecorded,
  kNodeNotFound,
  kKeyRefused,  // the node holds another end-to-end key; nothing was written
};

struct HostFingerprint {
  std::string current;
  std::string first;
  Time changed_at;  // zero when never changed
};

struct HeartbeatResult {
  HeartbeatStatus status = HeartbeatStatus::kNodeNotFound;
  Node node;                    // the recorded node (kRecorded only)
  bool lost_exit_role = false;  // the node stopped being an exit node
  // The host fingerprint as stored when the recording read it in the same
  // step; absent when it did not, and the caller reads it itself.
  std::optional<HostFingerprint> host_fingerprint;
};

// The times of a node's token; all zero: no token rotation policy.
struct NodeTokenTimes {
  Time issued_at;
  Time expires_at;
  Time grace_until;
};

}  // namespace velnor::types
