// Enrolment: a new node with a new id, the two mesh addresses of one new
// sequence and a unique DNS name.
#include <mutex>

#include "base/strings.h"
#include "metrics/recorders.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/auth_keys.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/nodes_dns.h"
#include "store/parts/nodes_internal.h"
#include "store/parts/nodes_keys.h"
#include "store/parts/nodes_ops.h"
#include "store/row_mapping.h"
#include "store/row_mapping_columns.h"
#include "store/snapshot.h"
#include "types/addressing.h"
#include "types/store_error.h"

namespace velnor::store {

// Turns a name, key, system and environment into a stored node, in one PostgreSQL transaction or
// in the memory maps under the store's write lock. Both ways refuse a key that another node holds,
// choose an id, a mesh address and a DNS name, build the record with NewNode and ApplyExitRole,
// and store it. An optional EnrollmentCommit adds a node token and uses up a setup key with the
// enrolment; an auth key works only with PostgreSQL. Change notices go out once the node is
// stored.
const Error ErrSetupKeyUnavailable("setup key is no longer available");

// Does not tell which unique constraint was hit; EnrollPG reports each such insert failure as
// ErrNodeAlreadyExists.
bool IsNodeUniqueConstraintError(const Error& err) { return err.Is(ErrPgUniqueViolation); }

namespace {

// The enrolment metrics of one attempt. Failures of the id, address, name
// and insert steps are not recorded (they have no reason of their own).
class EnrollmentOutcome {
 public:
  // The time starts here, so the public functions create the outcome before any other work. The
  // monotonic clock keeps wall-clock changes out of the duration.
  EnrollmentOutcome() : start_(MonotonicNanos()) {}
  // Records at once, and nothing is recorded on destruction, so a path calls Fail or Succeed at
  // most once and a path that calls neither leaves no metric.
  void Fail(std::string_view reason) { Record(false, reason); }
  void Succeed() { Record(true, ""); }

 private:
  void Record(bool ok, std::string_view reason) {
    metrics::RecordEnrollmentMetrics(Duration::Nanoseconds(MonotonicNanos() - start_), ok, reason);
  }
  int64_t start_;
};

types::Node NewNode(std::string id, std::string_view name, std::string mesh_ip, std::string dns_name, Time now,
                    std::string_view key, std::string_view os, std::string_view env, const std::string& kind) {
  types::Node n;
  n.id = std::move(id);
  n.name = std::string(name);
  n.mesh_ip = std::move(mesh_ip);
  // Reads the member, because the mesh_ip parameter has been moved from by now.
  n.mesh_ipv6 = types::MeshIPv6FromMeshIP(n.mesh_ip);
  n.dns_name = std::move(dns_name);
  n.registered_at = now;
  n.last_seen = now;
  // Trimmed like the value in the duplicate checks; storing the padding would let the same key
  // pass as a different one.
  n.e2e_public_key = std::string(TrimSpace(key));
  n.os = std::string(os);
  n.env = std::string(env);
  n.kind = kind;
  // Only says that the node may take the exit role; ApplyExitRole decides whether it does.
  n.can_be_exit_node = EligibleExitNode(kind, os, env);
  return n;
}

// Only an empty name is replaced; one made of spaces passes through. The result may point into the
// caller's buffer, which must outlive it.
std::string_view NameOrDefault(std::string_view name) { return name.empty() ? std::string_view("node") : name; }

std::string NodeTokenName(std::string_view node_id) { return "node:" + std::string(node_id); }

// The exit role asked for, on a node that may take it.
void ApplyExitRole(types::Node& node, const EnrollmentCommit* commit) {
  // An exit role asked for on a node that is not eligible is no error: the node enrols without it.
  if (commit == nullptr || !commit->exit_node || !node.can_be_exit_node) return;
  node.is_exit_node = true;
  node.exposure_mode = std::string(types::kExposureNormal);
}

// The rest of commit, inside the enrolment's transaction after the node's
// insert; any failure rolls all of it back.
Status CommitWithNodePG(HybridStore& store, const Context& ctx, PgTx& tx, const types::Node& node,
                        const EnrollmentCommit& commit) {
  if (commit.node_token) {
    // A copy, since commit is const and the token's name needs the id that was chosen only during
    // this enrolment: "n1" gives "node:n1".
    types::APIToken t = *commit.node_token;
    t.name = NodeTokenName(node.id);
    VELNOR_RETURN_IF_ERROR(InsertAPITokenTx(store, ctx, tx, t, true));
  }
  if (!commit.setup_key_id.empty()) {
    VELNOR_ASSIGN_OR_RETURN(bool used, MarkSetupKeyUsedTx(store, ctx, tx, commit.setup_key_id));
    // The node and its token are already written in tx, and this error makes the caller drop tx
    // and so undo both.
    if (!used) return Fail(ErrSetupKeyUnavailable);
  }
  if (!commit.auth_key.empty()) VELNOR_RETURN_IF_ERROR(ConsumeAuthKeyTx(store, ctx, tx, commit.auth_key, node.id));
  return Ok();
}

// A free mesh IPv4 address from "coordinator_ip_seq", inside tx. Addresses
// still held (the sequence lagging behind copied rows) are skipped.
Result<std::string> AllocateMeshIPPG(HybridStore& store, const Context& ctx, PgTx& tx) {
  // Each pass draws a new sequence number: if the address for 5 is held, the next number drawn is
  // tried. The bound keeps a long run of held addresses from looping without end.
  for (int64_t attempt = 0; attempt < types::kMaxNodes; attempt++) {
    VELNOR_ASSIGN_OR_RETURN(int64_t seq, store.NextSeq(ctx, &tx, "coordinator_ip_seq"));
    std::string ip = IPFromSequence(seq);
    // An empty address means that the sequence number has none, so the search ends at once instead
    // of using up its attempts.
    if (ip.empty()) return Fail(ErrMeshIPExhausted);
    VELNOR_ASSIGN_OR_RETURN(PgResult r, tx.Exec(ctx, "SELECT EXISTS (SELECT 1 FROM nodes WHERE mesh_ip = $1)", {ip}));
    VELNOR_ASSIGN_OR_RETURN(auto row, r.First());
    bool held = false;
    VELNOR_RETURN_IF_ERROR(row.ScanAll(&held));
    if (!held) return ip;
  }
  return Fail(ErrMeshIPExhausted);
}

Result<types::Node> EnrollPG(HybridStore& store, std::string_view name, std::string_view key, std::string_view os,
                             std::string_view env, const std::string& kind, EnrollmentOutcome& outcome,
                             const EnrollmentCommit* commit) {
  auto c = HybridStore::DBContext();
  // Cancels the context on every return path. Being declared before tx, it runs after tx is
  // destroyed.
  struct Cancel {
    CancelableContext& c;
    ~Cancel() { c.cancel(); }
  } cancel{c};
  auto tx = store.DB()->Begin(c.ctx);
  if (!tx) {
    outcome.Fail("db_begin_failed");
    return Fail(tx.error());
  }
  // Dropping an uncommitted transaction rolls it back.
  if (auto r = tx->Exec(c.ctx, "SELECT pg_advisory_xact_lock(hashtext('velnor_node_enrollment'))"); !r) {
    outcome.Fail("enrollment_lock_failed");
    return Fail(r.error());
  }
  // The advisory lock lasts until the transaction ends, and the heartbeat's key claim takes the
  // same one, so the answer here still holds at the insert. An empty key is not checked: many
  // nodes may have none.
  if (std::string held(TrimSpace(key)); !held.empty()) {
    VELNOR_ASSIGN_OR_RETURN(bool taken, NodeKeyHeldPG(*tx, c.ctx, held, ""));
    if (taken) return Fail(ErrE2EPublicKeyInUse);
  }
  VELNOR_ASSIGN_OR_RETURN(std::string id, store.NextDBID(c.ctx, &*tx, "coordinator_node_seq", "node"));
  VELNOR_ASSIGN_OR_RETURN(std::string mesh_ip, AllocateMeshIPPG(store, c.ctx, *tx));
  std::string_view node_name = NameOrDefault(name);
  Time now = store.clock().Now().UTC();
  VELNOR_ASSIGN_OR_RETURN(std::string dns, AllocateUniqueDNSNamePG(c.ctx, *tx, node_name));
  types::Node node = NewNode(std::move(id), node_name, std::move(mesh_ip), std::move(dns), now, key, os, env, kind);
  ApplyExitRole(node, commit);
  // The 28 placeholders must match kNodeColumns and NodeInsertArgs in number and order; a new
  // column changes all three.
  std::string insert = fmt::format("INSERT INTO nodes ({}) VALUES ({})", kNodeColumns,
                                   "$1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, "
                                   "$19, $20, $21, $22, $23, $24, $25, $26, $27, $28");
  if (auto r = tx->Exec(c.ctx, insert, NodeInsertArgs(node)); !r) {
    if (IsNodeUniqueConstraintError(r.error())) return Fail(ErrNodeAlreadyExists);
    return Fail(r.error());
  }
  if (commit != nullptr) VELNOR_RETURN_IF_ERROR(CommitWithNodePG(store, c.ctx, *tx, node, *commit));
  if (auto st = tx->Commit(c.ctx); !st) {
    outcome.Fail("commit_failed");
    return Fail(st.error());
  }
  // Comes after the commit, so that whoever reacts to the notice can already read the new row.
  store.NotifyLocked();
  outcome.Succeed();
  return node;
}

Result<types::Node> EnrollMemory(HybridStore& store, std::string_view name, std::string_view key, std::string_view os,
                                 std::string_view env, const std::string& kind, EnrollmentOutcome& outcome,
                                 const EnrollmentCommit* commit) {
  // Refused before the lock is taken and before anything changes.
  if (commit != nullptr && !commit->auth_key.empty()) {
    return Fail(types::NeedsPostgreSQL(kAuthKeysNeedPostgreSQL));
  }
  StoreWriteLock lock(store.mu());
  // Refusals first: nothing may change before them under this hold.
  if (commit != nullptr && !commit->setup_key_id.empty() && !SetupKeyUsableMemoryLocked(store, commit->setup_key_id)) {
    return Fail(ErrSetupKeyUnavailable);
  }
  NodeAllocationIndex& index = AllocationIndexLocked(store);
  std::string held(TrimSpace(key));
  if (!held.empty() && index.keys.contains(held)) return Fail(ErrE2EPublicKeyInUse);
  std::string_view node_name = NameOrDefault(name);
  Time now = store.clock().Now().UTC();
  // Goes one past the highest sequence in use and leaves gaps alone: with 7 as the highest the
  // node gets 8, even if 3 is free.
  int64_t sequence = index.highest_sequence + 1;
  std::string mesh_ip = IPFromSequence(sequence);
  if (mesh_ip.empty()) {
    outcome.Fail("mesh_ip_exhausted");
    return Fail(ErrMeshIPExhausted);
  }
  auto id = NextAvailableMemoryNodeIDLocked(store);
  if (!id) {
    outcome.Fail("node_id_exhausted");
    return Fail(id.error());
  }
  // With every stored name valid and unique the names held are the index's;
  // otherwise the allocator's walk decides who holds what.
  std::string dns = index.exact ? FirstFreeDNSName(node_name, [&](std::string_view c) {
    return index.names.contains(std::string(c));
  })
                                : AllocateUniqueDNSNameMemoryLocked(store, node_name);
  types::Node node = NewNode(*id, node_name, std::move(mesh_ip), std::move(dns), now, key, os, env, kind);
  ApplyExitRole(node, commit);
  NodeMap& nodes = store.MemoryLocked().nodes;
  // Stored before the journal write and taken out again if that fails. The write lock is held
  // throughout, and the index is still untouched, so the erase is all there is to undo.
  nodes[node.id] = node;
  auto c = HybridStore::DBContext();
  Status saved = JournalEnrolledNodeLocked(store, c.ctx, node);
  c.cancel();
  if (!saved) {
    nodes.erase(node.id);
    outcome.Fail("snapshot_save_failed");
    return Fail(Wrap(saved.error(), "persist enrolled node"));
  }
  // Follows the save, so a failed save leaves the token list and the setup key as they were.
  if (commit != nullptr) {
    if (commit->node_token) {
      types::APIToken t = *commit->node_token;
      t.name = NodeTokenName(node.id);
      InsertAPITokenMemoryLocked(store, t, true);
    }
    // Checked usable above, under this same hold.
    if (!commit->setup_key_id.empty()) MarkSetupKeyUsedMemoryLocked(store, commit->setup_key_id);
  }
  store.NotifyLocked();
  // Brings the index up to date with this node so that the next enrolment can use it again. Its
  // name, key and sequence go in before KeepAllocationIndexLocked, which is called after
  // NotifyLocked as in the memory heartbeat. An inexact index is not carried on.
  if (index.exact) {
    index.names.insert(node.dns_name);
    if (!held.empty()) index.keys[held]++;
    index.highest_sequence = sequence;
    KeepAllocationIndexLocked(store);
  }
  outcome.Succeed();
  return node;
}

}  // namespace

Result<types::Node> EnrollWithKind(HybridStore& store, std::string_view name, std::string_view e2e_public_key,
                                   std::string_view os, std::string_view env, std::string_view kind) {
  EnrollmentOutcome outcome;
  std::string normalized = types::NormalizeNodeKind(kind);
  // The null commit means a plain enrolment: no token, no setup or auth key, no exit role.
  if (store.HasPostgreSQL()) return EnrollPG(store, name, e2e_public_key, os, env, normalized, outcome, nullptr);
  return EnrollMemory(store, name, e2e_public_key, os, env, normalized, outcome, nullptr);
}

Result<types::Node> EnrollWithCommit(HybridStore& store, std::string_view name, std::string_view e2e_public_key,
                                     std::string_view os, std::string_view env, std::string_view kind,
                                     const EnrollmentCommit& commit) {
  EnrollmentOutcome outcome;
  std::string normalized = types::NormalizeNodeKind(kind);
  if (store.HasPostgreSQL()) return EnrollPG(store, name, e2e_public_key, os, env, normalized, outcome, &commit);
  return EnrollMemory(store, name, e2e_public_key, os, env, normalized, outcome, &commit);
}

Result<types::Node> Enroll(HybridStore& store, std::string_view name, std::string_view e2e_public_key,
                           std::string_view os, std::string_view env) {
  return EnrollWithKind(store, name, e2e_public_key, os, env, types::kNodeKindPeer);
}

}  // namespace velnor::store
