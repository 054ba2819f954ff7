#include "store/snapshot.h"

#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/store_node_ops.h"
#include "types/addressing.h"

namespace velnor::store {

namespace {

constexpr std::string_view kSiteGatewayConfigKey = "site_gateway.v1.state";

constexpr std::string_view kUpsertSnapshot =
    "INSERT INTO snapshots (id, data, version, created_at) VALUES (1, $1, $2, datetime('now')) "
    "ON CONFLICT(id) DO UPDATE SET data = excluded.data, version = excluded.version, "
    "created_at = excluded.created_at";

// Without the site-gateway service, the stored document as it is (when it
// is JSON at all).
json::RawMessage StoredSiteGatewayLocked(HybridStore& store, const Context& ctx) {
  SQLiteDB* db = store.sqlite();
  if (db == nullptr) return {};
  auto row = db->QueryRow(ctx, "SELECT value FROM config WHERE key = ?", {kSiteGatewayConfigKey});
  if (!row) return {};
  auto text = row->Text(0);
  if (!text || TrimSpace(*text).empty()) return {};
  auto parsed = json::Parse(*text);
  if (!parsed) return {};
  json::RawMessage out;
  if (!json::FromValue(*parsed, out)) return {};
  return out;
}

std::string WrapMeshCAKey(HybridStore& store, const std::string& clear) {
  if (clear.empty()) return "";
  const auto& ca = store.hooks().ca;
  if (!ca) return "";
  Result<std::string> wrapped = Fail("no wrapping material");
  if (!store.ca_kek().empty()) {
    wrapped = ca->EncryptCAKeyV3(clear, store.ca_kek());
  } else {
    std::string token = store.GetInternalAPIToken();
    if (!token.empty()) wrapped = ca->EncryptCAKey(clear, token);
  }
  // A wrap that failed or came back unchanged would put the key in the
  // clear: store nothing instead.
  if (!wrapped || *wrapped == clear || !wrapped->starts_with("enc:")) return "";
  return *wrapped;
}

Status WriteEncodedLocked(HybridStore& store, const Context& ctx, const std::string& data) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  auto r = db->Exec(ctx, kUpsertSnapshot, {data, kSnapshotVersion});
  store.sqlite_write_ops().fetch_add(1);
  if (!r) return Fail(r.error());
  return Ok();
}

// Writes data as build `build` unless a newer build was written already.
Status WriteInOrder(HybridStore& store, const Context& ctx, uint64_t build, uint64_t changes_seen,
                    const std::string& data) {
  auto& book = store.snapshot_book();
  std::lock_guard lock(book.write_mu);
  if (build < book.written_build) return Ok();
  VELNOR_RETURN_IF_ERROR(WriteEncodedLocked(store, ctx, data));
  book.written_build = build;
  uint64_t prev = book.saved_changes.load();
  while (prev < changes_seen && !book.saved_changes.compare_exchange_weak(prev, changes_seen)) {
  }
  return Ok();
}

template <typename M, typename F>
void FillMap(HybridStore& store, const F& list, M& out) {
  if (!list) return;
  for (auto& item : list(store)) {
    std::string id = item.id;
    out.insert_or_assign(std::move(id), std::move(item));
  }
}

// With PostgreSQL the members come from its tables, through the list
// operations of their subsystems; no WAF members.
void FillFromPostgreSQL(HybridStore& store, StoreSnapshot& snap) {
  const SnapshotSources& src = store.hooks().snapshot_sources;
  FillMap(store, src.list_nodes, snap.nodes);
  FillMap(store, src.list_acls, snap.acls);
  FillMap(store, src.list_firewall_rules, snap.firewall);
  for (const auto& [id, rule] : snap.firewall) {
    if (rule.updated_at.After(snap.firewall_updated_at)) snap.firewall_updated_at = rule.updated_at;
  }
  FillMap(store, src.list_services, snap.services);
  if (src.list_service_path_rules) {
    for (const auto& [id, svc] : snap.services) {
      auto rules = src.list_service_path_rules(store, id);
      if (!rules.empty()) snap.service_path_rules[id] = std::move(rules);
    }
  }
  FillMap(store, src.list_domains, snap.domains);
  FillMap(store, src.list_certificates, snap.certs);
  FillMap(store, src.list_setup_keys, snap.setup_keys);
  FillMap(store, src.list_api_tokens, snap.api_tokens);
  FillMap(store, src.list_users, snap.users);
  FillMap(store, src.list_roles, snap.roles);
  FillMap(store, src.list_teams, snap.teams);
}

}  // namespace

namespace {

// What a save takes under the lock: the snapshot without its nodes, and the
// nodes as shared pointers (cheap to copy; the document's map is built from
// them after the lock is released).
struct LockedCopy {
  StoreSnapshot snap;
  std::vector<std::shared_ptr<const types::Node>> nodes;
};

LockedCopy CopyStateLocked(HybridStore& store, const Context& ctx) {
  LockedCopy copy;
  StoreSnapshot& snap = copy.snap;
  snap.version = kSnapshotVersion;
  Time now = store.clock().Now();
  if (store.HasPostgreSQL()) {
    FillFromPostgreSQL(store, snap);
  } else {
    MemoryState& mem = store.MemoryLocked();
    copy.nodes.reserve(mem.nodes.size());
    for (const auto& [id, node] : mem.nodes) copy.nodes.push_back(node.ptr());
    snap.setup_keys = mem.setup_keys;
    snap.api_tokens = mem.api_tokens;
    for (const auto& [id, rule] : mem.waf_rules) snap.waf_rules.emplace(id, rule);
    snap.waf_blocks.reserve(mem.waf_blocks.size());
    for (const auto& b : mem.waf_blocks) snap.waf_blocks.push_back(CloneWAFBlock(b));
  }
  const StoreHooks& hooks = store.hooks();
  snap.site_gateway = hooks.site_gateway ? hooks.site_gateway->StateForSnapshotLocked(store, now)
                                         : StoredSiteGatewayLocked(store, ctx);
  if (hooks.mesh_threat) {
    snap.mesh_incidents = hooks.mesh_threat->ListAllMeshIncidentDetailsLocked(store);
    snap.mesh_quarantine = hooks.mesh_threat->QuarantineSnapshot(now);
  }
  if (hooks.ca) {
    if (auto ca = hooks.ca->GetMeshCALocked(store)) {
      snap.mesh_ca_cert = ca->cert;
      snap.mesh_ca_key = ca->key;
    }
  }
  return copy;
}

// The finished document: the nodes keyed by id, blank IPv6 addresses
// derived from the IPv4 address (a changed copy; the memory state's node
// stays as it is).
StoreSnapshot Finish(LockedCopy copy) {
  StoreSnapshot snap = std::move(copy.snap);
  for (auto& p : copy.nodes) {
    std::string id = p->id;
    snap.nodes.emplace_hint(snap.nodes.end(), std::move(id), SharedNode(std::move(p)));
  }
  for (auto& [id, node] : snap.nodes) {
    if (!TrimSpace(node->mesh_ipv6).empty()) continue;
    types::Node changed = *node;
    changed.mesh_ipv6 = types::MeshIPv6FromMeshIP(changed.mesh_ip);
    node = SharedNode(std::move(changed));
  }
  return snap;
}

}  // namespace

StoreSnapshot SnapshotLocked(HybridStore& store, const Context& ctx) { return Finish(CopyStateLocked(store, ctx)); }

Result<std::string> EncodeSnapshotForStorage(HybridStore& store, StoreSnapshot snap) {
  snap.mesh_ca_key = WrapMeshCAKey(store, snap.mesh_ca_key);
  auto encoded = json::Encode(snap);
  if (!encoded) return Fail(Wrap(encoded.error(), "encode snapshot"));
  return encoded;
}

Status SaveSnapshotLocked(HybridStore& store, const Context& ctx) {
  VELNOR_RETURN_IF_ERROR(store.RequireSQLite());
  auto& book = store.snapshot_book();
  uint64_t changes_seen = book.changes.load();
  uint64_t build = book.next_build.fetch_add(1) + 1;
  VELNOR_ASSIGN_OR_RETURN(std::string data, EncodeSnapshotForStorage(store, SnapshotLocked(store, ctx)));
  Status st = WriteInOrder(store, ctx, build, changes_seen, data);
  store.RecordSnapshotSave(st.has_value());
  return st;
}

Status SaveSnapshot(HybridStore& store) {
  VELNOR_RETURN_IF_ERROR(store.RequireSQLite());
  auto [ctx, cancel] = HybridStore::DBContext();
  auto& book = store.snapshot_book();
  uint64_t changes_seen;
  uint64_t build;
  LockedCopy copy;
  {
    // Only the copy needs the lock; building the document, encoding and
    // the write run after it, so writers wait for a copy of pointers, not
    // for the disk.
    std::unique_lock lock(store.mu());
    int64_t start = MonotonicNanos();
    changes_seen = book.changes.load();
    build = book.next_build.fetch_add(1) + 1;
    copy = CopyStateLocked(store, ctx);
    book.last_lock_hold_ns.store(MonotonicNanos() - start);
  }
  auto data = EncodeSnapshotForStorage(store, Finish(std::move(copy)));
  Status st = data ? WriteInOrder(store, ctx, build, changes_seen, *data) : Status(Fail(data.error()));
  cancel();
  store.RecordSnapshotSave(st.has_value());
  return st;
}

Result<StoreSnapshot> ExportSnapshot(HybridStore& store) {
  std::unique_lock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  LockedCopy copy = CopyStateLocked(store, ctx);
  cancel();
  lock.unlock();
  return Finish(std::move(copy));
}

Status ValidateAndMigrateSnapshot(HybridStore& store, StoreSnapshot& snap) {
  if (snap.version == 0) snap.version = kSnapshotVersion;  // older documents carry no version
  if (snap.version < 0) {
    return Fail(Errorf("unsupported snapshot version: {} (minimum supported: 1)", snap.version));
  }
  if (snap.version > kSnapshotVersion) {
    return Fail(Errorf("snapshot version {} is newer than supported version {} (upgrade required)", snap.version,
                       kSnapshotVersion));
  }
  auto issues = NodeAddressIssuesFromMap(store, snap.nodes);
  if (!issues.empty()) return Fail(NodeAddressValidationError(issues));
  return Ok();
}

void LoadSnapshotLocked(HybridStore& store, const StoreSnapshot& snap) {
  Time now = store.clock().Now();
  if (!store.HasPostgreSQL()) {
    MemoryState& mem = store.MemoryLocked();
    NodeMap nodes;
    for (const auto& [id, node] : snap.nodes) {
      if (!TrimSpace(node->mesh_ipv6).empty()) {
        nodes.emplace(id, node);
        continue;
      }
      types::Node copy = *node;
      copy.mesh_ipv6 = types::MeshIPv6FromMeshIP(copy.mesh_ip);
      nodes.emplace(id, SharedNode(std::move(copy)));
    }
    mem.nodes = std::move(nodes);
    mem.setup_keys = snap.setup_keys;
    mem.api_tokens = snap.api_tokens;
    if (!snap.waf_rules.IsNull()) {
      mem.waf_rules.clear();
      for (const auto& [id, rule] : snap.waf_rules) mem.waf_rules.emplace(id, rule);
    }
    if (!snap.waf_blocks.IsNull()) {
      std::vector<WAFBlock> blocks;
      blocks.reserve(std::max<size_t>(32, snap.waf_blocks.size()));
      for (const auto& b : snap.waf_blocks) blocks.push_back(CloneWAFBlock(b));
      mem.waf_blocks = std::move(blocks);
    }
  }
  if (const auto& mt = store.hooks().mesh_threat) {
    mt->QuarantineReplace(snap.mesh_quarantine, now);
    mt->MergePersistedMeshQuarantineLocked(store);
  }
}

Status LoadSnapshotAtStart(HybridStore& store) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  std::unique_lock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  auto row = db->QueryRow(ctx, "SELECT data FROM snapshots WHERE id = 1");
  cancel();
  if (!row) {
    if (row.error().Is(ErrNoRows)) return Ok();
    return Fail(row.error());
  }
  VELNOR_ASSIGN_OR_RETURN(std::string data, row->Text(0));
  StoreSnapshot snap;
  if (auto st = json::Decode(data, snap); !st) return Fail(Wrap(st.error(), "decode snapshot"));
  if (auto st = ValidateAndMigrateSnapshot(store, snap); !st) {
    return Fail(Wrap(st.error(), "snapshot validation failed"));
  }
  LoadSnapshotLocked(store, snap);
  return Ok();
}

Status ImportSnapshot(HybridStore& store, const StoreSnapshot& given) {
  StoreSnapshot snap = given;
  if (auto st = ValidateAndMigrateSnapshot(store, snap); !st) {
    return Fail(Wrap(st.error(), "snapshot validation failed"));
  }
  if (store.HasPostgreSQL()) {
    return Fail(
        "snapshot import for PostgreSQL-backed stores is not supported by the live API; use offline restore "
        "tooling");
  }
  VELNOR_RETURN_IF_ERROR(store.RequireSQLite());
  std::unique_lock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  auto& book = store.snapshot_book();
  uint64_t build = book.next_build.fetch_add(1) + 1;
  auto data = EncodeSnapshotForStorage(store, snap);
  if (!data) {
    cancel();
    return Fail(data.error());
  }
  // In build order with the loop's saves, so a save built before this
  // import cannot overwrite it afterwards.
  if (auto st = WriteInOrder(store, ctx, build, 0, *data); !st) {
    cancel();
    return st;
  }
  LoadSnapshotLocked(store, snap);
  Status st = Ok();
  if (const auto& sg = store.hooks().site_gateway) {
    st = sg->WriteStateForSnapshotLocked(store, snap.site_gateway, store.clock().Now());
  }
  if (st) {
    if (const auto& mt = store.hooks().mesh_threat) st = mt->ReplaceMeshIncidentsLocked(store, snap.mesh_incidents);
  }
  cancel();
  if (!st) return st;
  store.NotifyLocked();
  return Ok();
}

}  // namespace velnor::store
