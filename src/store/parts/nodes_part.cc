#include "store/parts/nodes_part.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/json_stream.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/nodes_integrity.h"
#include "store/parts/nodes_internal.h"
#include "store/parts/nodes_ops.h"
#include "store/snapshot.h"
#include "types/addressing.h"

namespace velnor::store {

const Error ErrNodeAddressValidation("node address validation failed");

Registration NodeRecordBus::Listen(Listener fn) {
  MutexLock lock(mu_);
  auto list = std::make_shared<std::vector<Entry>>(listeners_ ? *listeners_ : std::vector<Entry>{});
  uint64_t id = ++next_;
  list->push_back({id, std::move(fn)});
  listeners_ = std::move(list);
  std::weak_ptr<NodeRecordBus> weak = weak_from_this();
  return Registration([weak, id] {
    auto self = weak.lock();
    if (!self) return false;
    MutexLock lock(self->mu_);
    if (!self->listeners_) return false;
    auto list = std::make_shared<std::vector<Entry>>(*self->listeners_);
    bool removed = std::erase_if(*list, [&](const Entry& e) { return e.id == id; }) > 0;
    self->listeners_ = std::move(list);
    return removed;
  });
}

void NodeRecordBus::Publish(const types::Node& node) const {
  std::shared_ptr<const std::vector<Entry>> list;
  {
    MutexLock lock(mu_);
    list = listeners_;
  }
  if (!list) return;
  for (const auto& e : *list) e.fn(node);
}

const std::shared_ptr<const types::Node>& SharedNode::Empty() {
  static const auto* empty = new std::shared_ptr<const types::Node>(std::make_shared<const types::Node>());
  return *empty;
}

SharedNode SharedNode::Encoded(const types::Node& node) {
  SharedNode out;
  std::string text;
  json::Writer w(&text);
  json::Write(w, node);
  // A node that cannot be encoded stays a record: its save fails as ever.
  if (!w.ok()) return SharedNode(node);
  // Kept for many saves: without the writer's spare capacity.
  text.shrink_to_fit();
  out.encoded_ = std::make_shared<const std::string>(std::move(text));
  return out;
}

void SharedNode::WriteJson(json::Writer& w) const {
  if (encoded_) return w.Raw(*encoded_);
  json::Write(w, *p_);
}

Status SharedNode::ReadJson(const json::Value& v) {
  types::Node node = *p_;
  VELNOR_RETURN_IF_ERROR(json::FromValue(v, node));
  p_ = std::make_shared<const types::Node>(std::move(node));
  encoded_.reset();
  return Ok();
}

// As ReadJson: the node held so far, changed by the object read into it.
// The new node is not shared until the document is read.
bool SharedNode::StreamObject(void* self, json::stream::Slot& frame) {
  auto* shared = static_cast<SharedNode*>(self);
  auto node = std::make_shared<types::Node>(**shared);
  shared->p_ = node;
  shared->encoded_.reset();
  return json::stream::OpsOf<types::Node>()->object(node.get(), frame);
}

namespace {
// Only objects are nodes; null leaves the node as it was.
bool NodeScalar(void*, const json::stream::Scalar& v) { return v.kind == json::stream::Scalar::kNull; }
}  // namespace

const json::stream::Ops& SharedNode::StreamOps() {
  static constexpr json::stream::Ops ops{nullptr, nullptr, &NodeScalar, &StreamObject, nullptr, nullptr, nullptr};
  return ops;
}

Error NodeAddressValidationError(const std::vector<NodeAddressIssue>& issues) {
  if (issues.empty()) return WrapWith(ErrNodeAddressValidation, "node address validation failed");
  const auto& first = issues.front();
  return WrapWith(ErrNodeAddressValidation,
                  fmt::format("node address validation failed: {} {} on nodes {}", first.type, Quote(first.value),
                              Join(first.node_ids, ",")));
}

bool IsNodeAddressValidationError(const Error& err) { return err.Is(ErrNodeAddressValidation); }

// ------------------------------------------------------------------ part

// With PostgreSQL every member of the part is the database's.
void NodesPart::MoveDatabaseMembers(StoreSnapshot& from, StoreSnapshot& to) const {
  static_cast<NodesSnapshot&>(to) = std::move(static_cast<NodesSnapshot&>(from));
}

namespace {

struct RecordedNodes {
  Mutex mu;
  std::set<std::string> ids GUARDED_BY(mu);
};

}  // namespace

void NoteRecordedNode(HybridStore& store, std::string_view id) {
  auto& r = store.PartState<RecordedNodes>();
  MutexLock lock(r.mu);
  r.ids.emplace(id);
}

std::vector<std::string> TakeRecordedNodes(HybridStore& store) {
  auto& r = store.PartState<RecordedNodes>();
  std::set<std::string> taken;
  {
    MutexLock lock(r.mu);
    taken.swap(r.ids);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

void NodesPart::RefreshDatabaseCopy(HybridStore& store, StoreSnapshot& kept, const Context& ctx) const {
  // Kept encoded: written as they are, and a fifth of the records' size. A
  // whole read is encoded here once (the document then copies the bytes).
  for (auto& [id, node] : kept.nodes) {
    if (!node.encoded()) node = SharedNode::Encoded(*node);
  }
  std::vector<std::string> ids = TakeRecordedNodes(store);
  if (ids.empty()) return;
  auto read = ListNodesByIDPG(store, ctx, ids);
  if (!read) {
    store.logger().Warn("snapshot_copy_failed", {{"member", "nodes"}, {"error", read.error()}});
    kept.unreadable.emplace_back("nodes");
    return;
  }
  for (const std::string& id : ids) kept.nodes.erase(id);
  for (const types::Node& n : *read) kept.nodes.insert_or_assign(n.id, SharedNode::Encoded(n));
}

void NodesPart::CopyDatabase(HybridStore& store, StoreSnapshot& snap, const Context& ctx, Time) const {
  if (!store.HasPostgreSQL()) return;
  if (snap.for_storage) {
    // Each node encoded as it is read: the copy holds a batch of records
    // at a time, not the whole mesh's beside its encoding. A read that
    // fails part-way must not be saved as the whole list.
    constexpr int kBatch = 1000;
    Status read = ForEachNodeBatchPG(store, ctx, kBatch, [&](std::vector<types::Node>& batch) {
      for (types::Node& n : batch) {
        std::string id = n.id;
        snap.nodes.insert_or_assign(std::move(id), SharedNode::Encoded(n));
      }
    });
    if (!read) {
      store.logger().Warn("snapshot_copy_failed", {{"member", "nodes"}, {"error", read.error()}});
      snap.nodes.clear();
      snap.unreadable.emplace_back("nodes");
    }
    return;
  }
  auto list = ListNodes(store);
  if (!list) {
    store.logger().Warn("snapshot_copy_failed", {{"member", "nodes"}, {"error", list.error()}});
    snap.unreadable.emplace_back("nodes");
    return;
  }
  for (types::Node& n : *list) {
    std::string id = n.id;
    snap.nodes.insert_or_assign(std::move(id), SharedNode(std::move(n)));
  }
}

void NodesPart::CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const {
  if (store.HasPostgreSQL()) return;
  const NodeMap& nodes = store.MemoryLocked().nodes;
  snap.enrolled_upto = store.MemoryLocked().enrolled_upto;
  snap.copied_nodes.reserve(nodes.size());
  for (const auto& [id, node] : nodes) snap.copied_nodes.push_back(node.ptr());
}

void NodesPart::FinishCopy(StoreSnapshot& snap) const {
  // The copy is in id order, so every insert goes at the end.
  for (auto& p : snap.copied_nodes) {
    std::string id = p->id;
    snap.nodes.emplace_hint(snap.nodes.end(), std::move(id), SharedNode(std::move(p)));
  }
  snap.copied_nodes.clear();
  for (auto& [id, node] : snap.nodes) {
    // Encoded from a record read with its address derived.
    if (node.encoded() || !TrimSpace(node->mesh_ipv6).empty()) continue;
    types::Node changed = *node;
    changed.mesh_ipv6 = types::MeshIPv6FromMeshIP(changed.mesh_ip);
    node = SharedNode(std::move(changed));
  }
}

Status NodesPart::Validate(HybridStore&, StoreSnapshot& snap) const {
  if (snap.accept_address_issues) return Ok();
  // Counting is cheap; the issues are built only to name the first.
  if (CountNodeAddressIssues(snap.nodes, /*with_key_duplicates=*/true) == 0) return Ok();
  auto issues = NodeAddressIssuesFromMap(snap.nodes);
  if (!issues.empty()) return Fail(NodeAddressValidationError(issues));
  return Ok();
}

void NodesPart::RestoreLocked(HybridStore& store, const StoreSnapshot& snap, Time) const {
  if (store.HasPostgreSQL()) return;
  NodeMap nodes;
  // In id order: every insert goes at the end.
  for (const auto& [id, node] : snap.nodes) {
    if (!TrimSpace(node->mesh_ipv6).empty()) {
      nodes.emplace_hint(nodes.end(), id, node);
      continue;
    }
    types::Node copy = *node;
    copy.mesh_ipv6 = types::MeshIPv6FromMeshIP(copy.mesh_ip);
    nodes.emplace_hint(nodes.end(), id, SharedNode(std::move(copy)));
  }
  store.MemoryLocked().nodes = std::move(nodes);
  store.MemoryLocked().enrolled_upto = snap.enrolled_upto;
}

}  // namespace velnor::store
