// Changes of existing nodes: the whole-record write, the kind change and
// the operator's rename.
#include <mutex>

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/nodes_internal.h"
#include "store/parts/nodes_ops.h"
#include "store/row_mapping.h"
#include "store/row_mapping_columns.h"
#include "types/addressing.h"

namespace velnor::store {


namespace {

// The returned row of a node write, with its endpoints and normalised kind.
Result<std::optional<types::Node>> WrittenNode(HybridStore& store, const Context& ctx, const PgResult& rows) {
  // No returned row means that the WHERE id matched nothing. That is a successful result holding
  // nullopt, not an error.
  if (rows.Rows() == 0) return std::optional<types::Node>();
  auto row = rows.At(0);
  VELNOR_ASSIGN_OR_RETURN(types::Node node, ScanNode(row));
  node.kind = types::NormalizeNodeKind(node.kind);
  // RETURNING yields only columns of nodes, so the endpoints need a second read. It uses the same
  // ctx, which callers may therefore cancel only after this function has returned.
  node.endpoints = LoadNodeEndpointsPG(store, ctx, node.id);
  return std::optional<types::Node>(std::move(node));
}

// The leading space lets callers append this straight to a WHERE clause.
std::string Returning() { return std::string(" RETURNING ") + std::string(kNodeColumns); }

// ------------------------------------------------------------ UpdateNode

Result<std::optional<types::Node>> UpdateNodePG(HybridStore& store, std::string_view id, const types::Node& node) {
  // all is indexed from 0 in insert order, while the placeholders count from 1. From $3 on, $k
  // takes all[k + 3]: $3 (last_seen) is all[6] and $20 (last_update_status) is all[23]. A column
  // inserted earlier in the list shifts these numbers. $1 is the id argument, so node.id has no
  // say in which row is written.
  SqlArgs all = NodeInsertArgs(node);
  // The 19 columns a whole-record write owns, in the order of the column
  // list; id, addresses, DNS name, registration and rollout state stay.
  SqlArgs args = {std::string(id), all[1],  all[6],  all[7],  all[8],  all[9],  all[10], all[11], all[12], all[13],
                  all[14],         all[15], all[16], all[17], all[18], all[19], all[20], all[21], all[22], all[23]};
  auto c = HybridStore::DBContext();
  // An UPDATE, never an insert: a node deleted meanwhile stays deleted.
  auto rows = store.DB()->Exec(
      c.ctx,
      "UPDATE nodes SET name = $2, last_seen = $3, e2e_public_key = $4, kind = $5, is_exit_node = $6, "
      "can_be_exit_node = $7, selected_exit_node_id = $8, exposure_mode = $9, os = $10, env = $11, "
      "agent_version = $12, node_stats = $13, node_inventory = $14, auto_update_enabled = $15, "
      "auto_update_strategy = $16, auto_update_window = $17, pinned_version = $18, last_update_at = $19, "
      "last_update_status = $20 WHERE id = $1" +
          Returning(),
      args);
  if (!rows) {
    c.cancel();
    return Fail(rows.error());
  }
  auto written = WrittenNode(store, c.ctx, *rows);
  c.cancel();
  // An update that matched no row changed nothing and signals nothing.
  if (written && *written) store.NotifyLocked();
  return written;
}

Result<std::optional<types::Node>> UpdateNodeMemory(HybridStore& store, std::string_view id, const types::Node& node) {
  StoreWriteLock lock(store.mu());
  // Asked before the map changes: the answer decides whether the index is adjusted along with the
  // record below or left alone.
  bool index_current = AllocationIndexCurrentLocked(store);
  NodeMap& nodes = store.MemoryLocked().nodes;
  auto it = nodes.find(std::string(id));
  if (it == nodes.end()) return std::optional<types::Node>();
  // A reference into the entry itself. It is valid only until it->second is replaced below, so
  // everything needed from the old record, its key included, must be read before that.
  const types::Node& stored = *it->second;
  types::Node n = node;
  // The identity fields come from the stored record whatever the caller passed, so this write
  // cannot move a node to another id, address or DNS name.
  n.id = stored.id;
  n.mesh_ip = stored.mesh_ip;
  n.mesh_ipv6 = stored.mesh_ipv6;
  n.dns_name = stored.dns_name;
  n.registered_at = stored.registered_at;
  // An empty list means keep, so a caller cannot clear the endpoints this way. In the same manner
  // a zero last_seen becomes the current time.
  if (n.endpoints.empty()) n.endpoints = stored.endpoints;
  if (n.last_seen.IsZero()) n.last_seen = store.clock().Now().UTC();
  // Comes after the stored addresses are back in n, so that it works on those and not on the
  // caller's.
  n = NodeWithDerivedMeshIPv6(std::move(n));
  types::Node out = n;
  if (index_current) {
    // keys counts the nodes per trimmed public key, blank keys left out. If two nodes hold A and
    // this one changes to B, A drops from 2 to 1 and B rises from 0 to 1. With an unchanged key
    // held once, the entry is erased at 0 and then created again at 1, so the order of the two
    // steps does no harm.
    auto& keys = store.MemoryLocked().allocation.keys;
    if (std::string_view was = TrimSpace(stored.e2e_public_key); !was.empty()) {
      if (auto k = keys.find(std::string(was)); k != keys.end() && --k->second == 0) keys.erase(k);
    }
    if (std::string_view now = TrimSpace(n.e2e_public_key); !now.empty()) keys[std::string(now)]++;
  }
  it->second = SharedNode(std::move(n));
  store.NotifyLocked();
  if (index_current) KeepAllocationIndexLocked(store);  // names and addresses stay
  return std::optional<types::Node>(std::move(out));
}

}  // namespace

// Both modes return nullopt for an unknown id and never create a node.
Result<std::optional<types::Node>> UpdateNode(HybridStore& store, std::string_view id, const types::Node& node) {
  return store.HasPostgreSQL() ? UpdateNodePG(store, id, node) : UpdateNodeMemory(store, id, node);
}

// ----------------------------------------------------------- SetNodeKind

namespace {

// The memory counterpart of the CASE expressions in WriteKind's UPDATE; the two must change
// together. A non-peer loses every exit role. A peer keeps its current role and selection, while
// its eligibility is worked out anew: linux with server gives true, linux with another env gives
// false.
void ApplyKind(types::Node& n, const std::string& kind) {
  n.kind = kind;
  if (kind != types::kNodeKindPeer) {
    n.is_exit_node = false;
    n.can_be_exit_node = false;
    n.selected_exit_node_id.clear();
  } else {
    n.can_be_exit_node = n.os == "linux" && n.env == "server";
  }
}

// nullopt: no such node. The flag tells whether anything was written.
Result<std::pair<std::optional<types::Node>, bool>> WriteKind(HybridStore& store, std::string_view id,
                                                              const std::string& kind) {
  using Out = std::pair<std::optional<types::Node>, bool>;
  if (store.HasPostgreSQL()) {
    VELNOR_ASSIGN_OR_RETURN(std::optional<types::Node> stored, GetNode(store, id));
    if (!stored) return Out{};
    // An equal kind is reported as unchanged, which also makes SetNodeKind skip its hooks.
    if (stored->kind == kind) return Out{std::move(stored), false};  // GetNode normalised it
    auto c = HybridStore::DBContext();
    // Only the columns the kind decides; the rest of the row stays as it is
    // when the statement runs.
    auto rows = store.DB()->Exec(
        c.ctx,
        "UPDATE nodes SET kind = $2, "
        "is_exit_node = CASE WHEN $2 = 'peer' THEN is_exit_node ELSE false END, "
        "can_be_exit_node = ($2 = 'peer' AND COALESCE(os, '') = 'linux' AND COALESCE(env, '') = 'server'), "
        "selected_exit_node_id = CASE WHEN $2 = 'peer' THEN selected_exit_node_id ELSE '' END "
        "WHERE id = $1" +
            Returning(),
        {std::string(id), kind});
    if (!rows) {
      c.cancel();
      return Fail(rows.error());
    }
    auto written = WrittenNode(store, c.ctx, *rows);
    c.cancel();
    if (!written) return Fail(written.error());
    if (*written) store.NotifyLocked();
    // Moving out of an optional leaves it engaged, so has_value() still tells whether a row was
    // written. It is false when the node was deleted between the read above and the UPDATE.
    return Out{std::move(*written), written->has_value()};
  }
  StoreWriteLock lock(store.mu());
  bool index_current = AllocationIndexCurrentLocked(store);
  NodeMap& nodes = store.MemoryLocked().nodes;
  auto it = nodes.find(std::string(id));
  if (it == nodes.end()) return Out{};
  // The stored kind is normalised for the comparison, so a different spelling of the same kind is
  // no change. The kind argument must arrive normalised, as SetNodeKind passes it.
  if (types::NormalizeNodeKind(it->second->kind) == kind) return Out{AdjustedNode(*it->second), false};
  types::Node n = *it->second;
  ApplyKind(n, kind);
  // The caller gets the adjusted form, while the map keeps n as it is.
  types::Node out = AdjustedNode(n);
  it->second = SharedNode(std::move(n));
  store.NotifyLocked();
  // A kind change touches no name, address or key, so a current index needs no edits.
  if (index_current) KeepAllocationIndexLocked(store);
  return Out{std::move(out), true};
}

}  // namespace

Result<std::optional<types::Node>> SetNodeKind(HybridStore& store, std::string_view id, std::string_view kind) {
  std::string want = types::NormalizeNodeKind(kind);
  VELNOR_ASSIGN_OR_RETURN(auto written, WriteKind(store, id, want));
  auto& [node, changed] = written;
  // The hooks are for a node that has just become something other than a peer. An unknown id, an
  // unchanged kind and a change to peer all end here.
  if (!node || !changed || want == types::kNodeKindPeer) return std::move(node);
  // The follow-ups take the store lock themselves; none is held here.
  const auto& hooks = store.hooks();
  if (hooks.remove_peer_from_all_groups) {
    hooks.remove_peer_from_all_groups(store, std::string(id)).IgnoreError("the kind is stored; groups follow later");
  }
  if (hooks.reconcile_default_exit_route_policy) {
    hooks.reconcile_default_exit_route_policy(store).IgnoreError("the kind is stored; the route follows later");
  }
  // The hooks may have changed the node, so it is read again. If that read fails or finds nothing,
  // the record from the write itself is returned.
  if (auto again = GetNode(store, id); again && *again) return std::move(*again);
  return std::move(node);
}

// ---------------------------------------------------- UpdateNodeMetadata

Result<std::optional<types::Node>> UpdateNodeMetadata(HybridStore& store, std::string_view id, std::string_view name,
                                                      std::string_view dns_name) {
  std::string trimmed(TrimSpace(name));
  auto [dns, ok] = types::NormalizePeerDNSNameInput(dns_name);
  // Both inputs are checked before a lock is taken or a query runs, so bad input fails alike in
  // both modes, even for an unknown id.
  if (trimmed.empty() || !ok) return Fail(ErrInvalidNodeMetadata);
  const std::string node_id(id);

  if (!store.HasPostgreSQL()) {
    StoreWriteLock lock(store.mu());
    bool index_current = AllocationIndexCurrentLocked(store);
    NodeMap& nodes = store.MemoryLocked().nodes;
    auto it = nodes.find(node_id);
    if (it == nodes.end()) return std::optional<types::Node>();
    if (!types::IsOperatorManagedNodeKind(it->second->kind)) return Fail(ErrPlatformIdentityEdit);
    for (const auto& [other_id, other] : nodes) {
      // The node's own entry is skipped, so that it can be renamed while keeping its DNS name.
      // Other nodes' names are compared in normalised form, and those that do not normalise block
      // nothing.
      if (other_id == node_id) continue;
      auto [held, valid] = types::NormalizeStoredPeerDNSName(other->dns_name);
      if (valid && held == dns) return Fail(ErrDNSNameInUse);
    }
    types::Node n = *it->second;
    // Taken before n.dns_name is overwritten, as the index update below needs the old name.
    auto [old_name, old_valid] = types::NormalizeStoredPeerDNSName(n.dns_name);
    n.name = trimmed;
    n.dns_name = dns;
    types::Node out = AdjustedNode(n);
    it->second = SharedNode(std::move(n));
    store.NotifyLocked();
    NodeAllocationIndex& index = store.MemoryLocked().allocation;
    // An exact index knows the old name as this node's alone.
    if (index_current && index.exact && old_valid) {
      // Erase comes before insert, so keeping the same DNS name leaves it in the index; the other
      // way round would drop it. If the index is not exact or the old name was not valid, it is
      // neither edited nor kept.
      index.names.erase(old_name);
      index.names.insert(dns);
      KeepAllocationIndexLocked(store);
    }
    return std::optional<types::Node>(std::move(out));
  }

  auto c = HybridStore::DBContext();
  // Cancels on each of the many returns below. It is declared before tx and so destroyed after it:
  // an uncommitted transaction is dropped while its context is still live.
  struct Cancel {
    CancelableContext& c;
    ~Cancel() { c.cancel(); }
  } cancel{c};
  VELNOR_ASSIGN_OR_RETURN(PgTx tx, store.DB()->Begin(c.ctx));
  // The enrolment's lock: a rename and an enrolment never choose names at
  // the same time. Dropping the uncommitted transaction rolls it back.
  VELNOR_RETURN_IF_ERROR(tx.Exec(c.ctx, "SELECT pg_advisory_xact_lock(hashtext('velnor_node_enrollment'))"));
  VELNOR_ASSIGN_OR_RETURN(PgResult kinds, tx.Exec(c.ctx, "SELECT kind FROM nodes WHERE id = $1", {node_id}));
  if (kinds.Rows() == 0) return std::optional<types::Node>();
  if (!types::IsOperatorManagedNodeKind(kinds.Text(0, 0))) return Fail(ErrPlatformIdentityEdit);
  // Leaving out the node's own row allows a change of name alone. PostgreSQL writes a true boolean
  // as the text t.
  VELNOR_ASSIGN_OR_RETURN(PgResult taken, tx.Exec(c.ctx, "SELECT EXISTS (SELECT 1 FROM nodes WHERE id <> $1 AND dns_name = $2)",
                                                  {node_id, dns}));
  if (taken.Text(0, 0) == "t") return Fail(ErrDNSNameInUse);
  auto rows = tx.Exec(c.ctx, "UPDATE nodes SET name = $2, dns_name = $3 WHERE id = $1" + Returning(),
                      {node_id, trimmed, dns});
  if (!rows) {
    // The advisory lock binds only writers that take it, so a unique violation can still occur and
    // is reported like the check above.
    if (IsNodeUniqueConstraintError(rows.error())) return Fail(ErrDNSNameInUse);
    return Fail(rows.error());
  }
  // The SELECT of the kind locks no row, so the node may have been deleted since.
  if (rows->Rows() == 0) return std::optional<types::Node>();
  // Commit comes before WrittenNode, which reads the endpoints through the store and not through
  // tx, and before the signal, so that whoever reacts to it finds the new name.
  VELNOR_RETURN_IF_ERROR(tx.Commit(c.ctx));
  VELNOR_ASSIGN_OR_RETURN(std::optional<types::Node> node, WrittenNode(store, c.ctx, *rows));
  store.NotifyLocked();
  return node;
}

}  // namespace velnor::store
