#include "store/parts/nodes_integrity.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>

#include "base/encoding.h"
#include "base/strings.h"
#include "core/crypto.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/store_outage.h"
#include "store/row_mapping.h"
#include "types/addressing.h"

namespace velnor::store {
namespace {

using types::NodeAddressIssue;
using types::NodeIntegrityIssue;
using types::NodeIntegrityPeer;

struct Catalogue {
  std::string_view message;
  std::string_view recommendation;
};

constexpr std::string_view kDuplicateIPAdvice =
    "Identify the valid peer, delete the duplicate bad peer record, wipe that agent identity, and re-enroll it; do "
    "not renumber live peers in place.";

// Fixed texts of each issue type; "node_address_query_failed" has none.
Catalogue TextsOf(std::string_view type) {
  static const std::map<std::string_view, Catalogue> kTexts = {
      {"invalid_mesh_ip",
       {"peer has an invalid mesh IP outside the allocator range",
        "Do not edit this peer IP in place; delete the bad peer record and re-enroll the agent with a fresh "
        "identity."}},
      {"invalid_mesh_ipv6",
       {"peer has an invalid mesh IPv6 address outside the allocator ULA range",
        "Do not edit this peer IPv6 in place; delete the bad peer record and re-enroll the agent with a fresh "
        "identity."}},
      {"mesh_ipv6_sequence_drift",
       {"peer mesh IPv6 does not match its deterministic mesh IPv4 allocation sequence",
        "Delete the bad peer record and re-enroll the agent; do not renumber live peers in place because ACL and "
        "DNS state may already reference the identity."}},
      {"invalid_dns_name",
       {"peer has an invalid MagicDNS hostname",
        "Use the node metadata API to assign a valid unique MagicDNS name, or delete and re-enroll if the peer "
        "identity is stale."}},
      {"duplicate_mesh_ip", {"multiple peers own the same mesh IP", kDuplicateIPAdvice}},
      {"duplicate_mesh_ipv6", {"multiple peers own the same mesh IPv6 address", kDuplicateIPAdvice}},
      {"duplicate_e2e_public_key",
       {"multiple peers advertise the same E2E public key",
        "Identify the valid peer, delete the duplicate reused identity record, wipe that agent identity, and "
        "re-enroll it so every peer has unique key material."}},
      {"duplicate_dns_name",
       {"multiple peers own the same MagicDNS hostname",
        "Identify the valid peer, delete or rename the duplicate stale record, and re-enroll any agent whose "
        "identity was reused."}},
      {"postgres_unique_index_missing",
       {"",  // formatted with the column
        "Resolve any duplicate peer records first, then let coordinator startup create the unique index or apply "
        "the schema migration offline."}},
      {"postgres_index_check_failed",
       {"could not verify PostgreSQL unique indexes for peer mesh IPs and MagicDNS",
        "Check PostgreSQL connectivity and permissions, then rerun the integrity report before enrolling more "
        "peers."}},
      {"postgres_ip_sequence_drift",
       {"PostgreSQL coordinator_ip_seq is behind the highest allocated peer mesh IP",
        "Do not enroll new peers until the sequence is advanced above the highest live mesh IP; delete bad "
        "duplicate peer records first if duplicates are present."}},
      {"mesh_ip_pool_exhausted",
       {"the mesh IP allocation sequence has reached the end of the configured mesh subnet",
        "Pause enrollment and plan an address-space migration before adding more peers."}},
      {"postgres_ip_sequence_check_failed",
       {"could not verify coordinator_ip_seq against live peer mesh IPs",
        "Check PostgreSQL sequence access and rerun this report before enrolling more peers."}},
      {"node_integrity_query_failed",
       {"could not read live peer records for integrity inspection",
        "Check PostgreSQL connectivity and coordinator logs before enrolling more peers."}},
      {"store_unavailable",
       {"coordinator store is unavailable",
        "Restart the coordinator and inspect startup logs before continuing live tests."}},
  };
  auto it = kTexts.find(type);
  return it == kTexts.end() ? Catalogue{} : it->second;
}

NodeAddressIssue NewIssue(std::string_view type, std::string value) {
  Catalogue texts = TextsOf(type);
  NodeAddressIssue issue;
  issue.type = std::string(type);
  issue.severity = "error";
  issue.value = std::move(value);
  issue.message = std::string(texts.message);
  issue.recommendation = std::string(texts.recommendation);
  return issue;
}

NodeAddressIssue NodeIssue(std::string_view type, std::string value, const NodeIntegrityPeer& peer) {
  NodeAddressIssue issue = NewIssue(type, std::move(value));
  issue.node_ids.push_back(peer.id);
  issue.nodes.push_back(peer);
  return issue;
}

template <typename R>
std::string EffectiveID(std::string_view key, const R& node) {
  std::string_view id = TrimSpace(node.id);
  if (id.empty()) id = TrimSpace(key);
  if (id.empty()) return "<missing>";
  return std::string(id);
}

constexpr std::string_view kDefaultRecommendation =
    "Review the affected peer records before continuing live enrollment tests.";

}  // namespace

namespace {

// The checks over any map from key to a node record or to its address
// columns (SharedNode, NodeAddressColumns).
template <typename M>
using RecordOf = std::remove_cvref_t<decltype(*std::declval<const typename M::mapped_type&>())>;

template <typename M>
std::vector<NodeAddressIssue> IssuesOf(const M& nodes) {
  std::vector<NodeAddressIssue> issues;
  if (nodes.empty()) return issues;

  std::vector<std::pair<std::string, const RecordOf<M>*>> entries;
  entries.reserve(nodes.size());
  for (const auto& [key, node] : nodes) entries.emplace_back(EffectiveID(key, *node), &*node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // Groups keyed by the compared value; members in walk order.
  std::unordered_map<std::string, std::vector<std::string>> by_ip, by_ipv6, by_key, by_dns;
  std::unordered_map<std::string, NodeIntegrityPeer> peers;
  for (const auto& [id, node] : entries) {
    NodeIntegrityPeer& peer = peers[id];
    peer = NodeIntegrityPeer{id, node->name, node->mesh_ip, node->mesh_ipv6, node->dns_name};

    std::string ip(TrimSpace(node->mesh_ip));
    int64_t seq4 = SequenceFromIP(ip);
    if (seq4 != 0) {
      by_ip[ip].push_back(id);
    } else {
      issues.push_back(NodeIssue("invalid_mesh_ip", ip, peer));
    }

    std::string ipv6(TrimSpace(node->mesh_ipv6));
    if (ipv6.empty() && seq4 > 0) {
      ipv6 = types::MeshIPv6FromSequence(seq4);
      peer.mesh_ipv6 = ipv6;
    }
    if (!ipv6.empty()) {
      int64_t seq6 = types::MeshIPv6Sequence(ipv6);
      if (seq6 != 0) {
        std::string canonical = types::MeshIPv6String(types::ParseMeshIPv6(ipv6));
        by_ipv6[canonical].push_back(id);
        if (seq4 > 0 && seq4 != seq6) {
          NodeAddressIssue drift = NodeIssue("mesh_ipv6_sequence_drift", canonical, peer);
          drift.details = {{"mesh_ip", ip},
                           {"mesh_ip_sequence", std::to_string(seq4)},
                           {"mesh_ipv6_sequence", std::to_string(seq6)},
                           {"expected_mesh_ipv6", types::MeshIPv6FromSequence(seq4)},
                           {"configured_mesh_ipv6", canonical}};
          issues.push_back(std::move(drift));
        }
      } else {
        issues.push_back(NodeIssue("invalid_mesh_ipv6", ipv6, peer));
      }
    }

    auto [dns, ok] = types::NormalizeStoredPeerDNSName(node->dns_name);
    if (ok) {
      by_dns[dns].push_back(id);
    } else {
      issues.push_back(NodeIssue("invalid_dns_name", std::string(TrimSpace(node->dns_name)), peer));
    }

    std::string key(TrimSpace(node->e2e_public_key));
    if (!key.empty()) by_key[key].push_back(id);
  }

  auto duplicates = [&](std::unordered_map<std::string, std::vector<std::string>>& groups, std::string_view type,
                        bool fingerprint) {
    for (auto& [value, ids] : groups) {
      if (ids.size() < 2) continue;
      std::sort(ids.begin(), ids.end());
      NodeAddressIssue issue = NewIssue(type, fingerprint ? PublicKeyFingerprint(value) : value);
      for (const auto& id : ids) {
        issue.node_ids.push_back(id);
        issue.nodes.push_back(peers[id]);
      }
      issues.push_back(std::move(issue));
    }
  };
  duplicates(by_ip, "duplicate_mesh_ip", false);
  duplicates(by_ipv6, "duplicate_mesh_ipv6", false);
  duplicates(by_key, "duplicate_e2e_public_key", true);
  duplicates(by_dns, "duplicate_dns_name", false);

  std::stable_sort(issues.begin(), issues.end(), [](const NodeAddressIssue& a, const NodeAddressIssue& b) {
    if (a.type != b.type) return a.type < b.type;
    return a.value < b.value;
  });
  return issues;
}

}  // namespace

std::vector<NodeAddressIssue> NodeAddressIssuesFromMap(const NodeMap& nodes) { return IssuesOf(nodes); }
std::vector<NodeAddressIssue> NodeAddressIssuesFromMap(const NodeAddressMap& nodes) { return IssuesOf(nodes); }

// The same walk as NodeAddressIssuesFromMap, counting: groups hold sizes,
// keyed by views into the nodes where the compared value is stored as is.
// IPv6 addresses grouped by their bytes, which compare as their canonical
// texts do, without writing the texts.
struct BytesHash {
  size_t operator()(const types::IP::Bytes16& b) const {
    uint64_t hi, lo;
    std::memcpy(&hi, b.data(), 8);
    std::memcpy(&lo, b.data() + 8, 8);
    return std::hash<uint64_t>()(hi * 0x9E3779B97F4A7C15ULL ^ lo);
  }
};

namespace {

template <typename M>
size_t CountIssuesOf(const M& nodes, bool with_key_duplicates) {
  size_t n = 0;
  std::unordered_map<std::string_view, uint32_t> by_ip, by_key;
  std::unordered_map<types::IP::Bytes16, uint32_t, BytesHash> by_ipv6;
  std::unordered_map<std::string, uint32_t> by_dns;
  by_ip.reserve(nodes.size());
  by_ipv6.reserve(nodes.size());
  by_dns.reserve(nodes.size());
  if (with_key_duplicates) by_key.reserve(nodes.size());
  for (const auto& [key, node] : nodes) {
    std::string_view ip = TrimSpace(node->mesh_ip);
    int64_t seq4 = SequenceFromIP(ip);
    if (seq4 != 0) by_ip[ip]++;
    else n++;

    std::string_view ipv6 = TrimSpace(node->mesh_ipv6);
    // A blank address is the one the IPv4 sequence derives.
    std::optional<types::IP> parsed;
    bool present = !ipv6.empty();
    if (present) {
      parsed = types::ParseMeshIPv6(ipv6);
    } else if (seq4 > 0) {
      parsed = types::MeshIPv6OfSequence(seq4);
      present = parsed.has_value();
    }
    if (present) {
      int64_t seq6 = parsed ? types::MeshIPv6Sequence(*parsed) : 0;
      if (seq6 != 0) {
        by_ipv6[parsed->bytes()]++;
        if (seq4 > 0 && seq4 != seq6) n++;
      } else {
        n++;
      }
    }

    auto [dns, ok] = types::NormalizeStoredPeerDNSName(node->dns_name);
    if (ok) by_dns[std::move(dns)]++;
    else n++;

    if (with_key_duplicates) {
      std::string_view k = TrimSpace(node->e2e_public_key);
      if (!k.empty()) by_key[k]++;
    }
  }
  auto groups = [](const auto& m) {
    size_t g = 0;
    for (const auto& [value, size] : m) g += size >= 2;
    return g;
  };
  return n + groups(by_ip) + groups(by_ipv6) + groups(by_dns) + groups(by_key);
}

}  // namespace

size_t CountNodeAddressIssues(const NodeMap& nodes, bool with_key_duplicates) {
  return CountIssuesOf(nodes, with_key_duplicates);
}
size_t CountNodeAddressIssues(const NodeAddressMap& nodes, bool with_key_duplicates) {
  return CountIssuesOf(nodes, with_key_duplicates);
}

std::vector<NodeIntegrityIssue> NodeAddressIssuesToIntegrityIssues(const std::vector<NodeAddressIssue>& issues) {
  std::vector<NodeIntegrityIssue> out;
  out.reserve(issues.size());
  for (const auto& i : issues) {
    NodeIntegrityIssue o;
    o.type = i.type;
    o.severity = i.severity.empty() ? "error" : i.severity;
    o.value = i.value;
    o.message = i.message.empty() ? i.type : i.message;
    o.recommendation = i.recommendation.empty() ? std::string(kDefaultRecommendation) : i.recommendation;
    o.node_ids = i.node_ids;
    o.nodes = i.nodes;
    o.details = i.details;
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<std::string> AppendIntegrityRecommendations(const std::vector<NodeIntegrityIssue>& issues) {
  std::set<std::string> distinct;
  for (const auto& i : issues) {
    std::string_view r = TrimSpace(i.recommendation);
    if (!r.empty()) distinct.emplace(r);
  }
  return {distinct.begin(), distinct.end()};
}

std::vector<types::PeerStatus>& AnnotatePeerAddressIssues(std::vector<types::PeerStatus>& peers,
                                                          const std::vector<NodeAddressIssue>& issues) {
  if (peers.empty() || issues.empty()) return peers;
  std::unordered_map<std::string, std::set<std::string>> types_of, conflicts_of;
  auto markable = [](const std::string& id) { return !id.empty() && id != "<missing>"; };
  for (const auto& issue : issues) {
    bool duplicate = issue.type.starts_with("duplicate_");
    for (const auto& id : issue.node_ids) {
      if (!markable(id)) continue;
      if (!issue.type.empty()) types_of[id].insert(issue.type);
      if (!duplicate) continue;
      for (const auto& other : issue.node_ids) {
        if (markable(other) && other != id) conflicts_of[id].insert(other);
      }
    }
  }
  for (auto& peer : peers) {
    auto t = types_of.find(peer.id);
    if (t == types_of.end() || t->second.empty()) continue;
    peer.address_issue = true;
    peer.address_issue_types = std::vector<std::string>(t->second.begin(), t->second.end());
    auto c = conflicts_of.find(peer.id);
    if (c != conflicts_of.end() && !c->second.empty()) {
      peer.conflicting_peer_ids = std::vector<std::string>(c->second.begin(), c->second.end());
    } else {
      peer.conflicting_peer_ids.SetNull();
    }
  }
  return peers;
}

std::string PublicKeyFingerprint(std::string_view key) {
  std::string digest = core::SHA256(TrimSpace(key));
  return "sha256:" + HexEncode(std::string_view(digest).substr(0, 8));
}

types::PostgresIPSequenceIntegrity EvaluatePostgresIPSequence(int64_t last_value, bool is_called,
                                                              int64_t max_node_sequence) {
  types::PostgresIPSequenceIntegrity seq;
  seq.last_value = last_value;
  seq.is_called = is_called;
  seq.next_value = is_called ? last_value + 1 : last_value;
  if (seq.next_value >= 1 && seq.next_value <= types::kMaxNodes) seq.next_mesh_ip = IPFromSequence(seq.next_value);
  seq.max_node_sequence = max_node_sequence;
  if (max_node_sequence > 0) seq.max_node_mesh_ip = IPFromSequence(max_node_sequence);
  if (seq.next_mesh_ip.empty()) {
    seq.status = "exhausted";
  } else if (max_node_sequence > 0 && max_node_sequence >= seq.next_value) {
    seq.status = "behind";
  } else {
    seq.status = "ok";
  }
  return seq;
}

std::optional<NodeAddressIssue> PostgresIPSequenceIssue(const types::PostgresIPSequenceIntegrity& seq) {
  if (seq.status == "behind") {
    NodeAddressIssue issue = NewIssue("postgres_ip_sequence_drift", seq.sequence_name);
    issue.details = {{"next_value", std::to_string(seq.next_value)},
                     {"next_mesh_ip", seq.next_mesh_ip},
                     {"max_node_sequence", std::to_string(seq.max_node_sequence)},
                     {"max_node_mesh_ip", seq.max_node_mesh_ip}};
    return issue;
  }
  if (seq.status == "exhausted") {
    NodeAddressIssue issue = NewIssue("mesh_ip_pool_exhausted", seq.sequence_name);
    issue.details = {{"next_value", std::to_string(seq.next_value)},
                     {"max_node_sequence", std::to_string(seq.max_node_sequence)},
                     {"max_node_mesh_ip", seq.max_node_mesh_ip}};
    return issue;
  }
  return std::nullopt;
}

// ------------------------------------------------------------ store checks

namespace {

constexpr Duration kIntegrityTimeout = Duration::Seconds(2);

constexpr std::string_view kIntegrityNodesSQL =
    "SELECT id, name, mesh_ip, COALESCE(mesh_ipv6, ''), dns_name, COALESCE(e2e_public_key, '') FROM nodes "
    "ORDER BY id";

// The six columns alone: a node record is 3 KB whatever it holds.
Result<NodeAddressMap> LoadNodesForIntegrity(PgPool& pg, const Context& ctx) {
  VELNOR_ASSIGN_OR_RETURN(PgResult rows, pg.Exec(ctx, kIntegrityNodesSQL));
  NodeAddressMap nodes;
  for (auto row : rows) {
    NodeAddressColumns n;
    VELNOR_RETURN_IF_ERROR(row.ScanAll(&n.id, &n.name, &n.mesh_ip, &n.mesh_ipv6, &n.dns_name, &n.e2e_public_key));
    std::string id = n.id;
    nodes.insert_or_assign(std::move(id), std::move(n));
  }
  return nodes;
}

NodeAddressColumns AddressColumnsOf(const types::Node& n) {
  return NodeAddressColumns{n.id, n.name, n.mesh_ip, n.mesh_ipv6, n.dns_name, n.e2e_public_key};
}

// A failed check's value: what failed, in this system's words.
std::string QueryFailure(const Error& err, bool* unreachable) {
  if (!IsStoreOutage(err)) return "query failed";
  if (unreachable != nullptr) *unreachable = true;
  return "PostgreSQL is unreachable";
}

NodeMap CopyMemoryNodes(HybridStore& store) {
  StoreReadLock lock(store.mu());
  return store.MemoryLocked().nodes;  // pointers only
}

struct IndexCheck {
  std::map<std::string, bool> indexes{{"dns_name", false}, {"mesh_ip", false}, {"mesh_ipv6", false}};
  std::vector<NodeAddressIssue> issues;
};

IndexCheck PostgresNodeUniqueIndexes(PgPool& pg, const Context& ctx, bool* unreachable) {
  IndexCheck out;
  // Unique, valid, single-key indexes of nodes in the current schema.
  auto rows = pg.Exec(ctx,
                      "SELECT a.attname FROM pg_index i "
                      "JOIN pg_class t ON t.oid = i.indrelid "
                      "JOIN pg_namespace n ON n.oid = t.relnamespace "
                      "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = i.indkey[0] "
                      "WHERE t.relname = 'nodes' AND n.nspname = current_schema() AND i.indisunique "
                      "AND i.indisvalid AND i.indnkeyatts = 1 "
                      "AND a.attname IN ('mesh_ip', 'mesh_ipv6', 'dns_name')");
  if (!rows) {
    out.issues.push_back(NewIssue("postgres_index_check_failed", QueryFailure(rows.error(), unreachable)));
    return out;
  }
  for (auto row : *rows) out.indexes[std::string(row.Text(0))] = true;
  for (std::string_view column : {"mesh_ip", "mesh_ipv6", "dns_name"}) {
    if (out.indexes[std::string(column)]) continue;
    NodeAddressIssue issue = NewIssue("postgres_unique_index_missing", std::string(column));
    issue.message = fmt::format("PostgreSQL nodes.{} is missing a valid single-column unique index", column);
    out.issues.push_back(std::move(issue));
  }
  return out;
}

}  // namespace

std::vector<NodeAddressIssue> CheckNodeAddressIssues(HybridStore* store, bool* unreachable) {
  if (store == nullptr) return {};
  if (!store->HasPostgreSQL()) return NodeAddressIssuesFromMap(CopyMemoryNodes(*store));
  auto c = WithTimeout(Context::Background(), kIntegrityTimeout);
  Result<NodeAddressMap> nodes = LoadNodesForIntegrity(*store->DB(), c.ctx);
  c.cancel();
  if (!nodes) {
    NodeAddressIssue failed;
    failed.type = "node_address_query_failed";
    failed.value = QueryFailure(nodes.error(), unreachable);
    return {std::move(failed)};
  }
  return NodeAddressIssuesFromMap(*nodes);
}

size_t CountStoredNodeAddressIssues(HybridStore* store, bool with_key_duplicates) {
  if (store == nullptr) return 0;
  if (!store->HasPostgreSQL()) return CountNodeAddressIssues(CopyMemoryNodes(*store), with_key_duplicates);
  auto c = WithTimeout(Context::Background(), kIntegrityTimeout);
  Result<NodeAddressMap> nodes = LoadNodesForIntegrity(*store->DB(), c.ctx);
  c.cancel();
  if (!nodes) return 1;  // the one "node_address_query_failed" issue
  return CountNodeAddressIssues(*nodes, with_key_duplicates);
}

types::NodeIntegrityReport InspectNodeIntegrity(HybridStore* store, bool* unreachable) {
  types::NodeIntegrityReport report;
  if (store == nullptr) {
    report.checked_at = SystemClock().Now().UTC();
    report.status = "error";
    report.issues = NodeAddressIssuesToIntegrityIssues({NewIssue("store_unavailable", "")});
    report.summary.issue_count = 1;
    report.recommendations = AppendIntegrityRecommendations(report.issues);
    return report;
  }
  report.checked_at = store->clock().Now().UTC();
  report.issues.MarkSet();
  std::vector<NodeIntegrityIssue> head;  // database issues, before the address issues
  NodeAddressMap nodes;
  if (store->HasPostgreSQL()) {
    report.backend = "postgresql";
    report.postgresql.configured = true;
    auto c = WithTimeout(Context::Background(), kIntegrityTimeout);
    PgPool& pg = *store->DB();
    Result<NodeAddressMap> loaded = LoadNodesForIntegrity(pg, c.ctx);
    if (loaded) {
      nodes = std::move(*loaded);
    } else {
      auto failed = NodeAddressIssuesToIntegrityIssues(
          {NewIssue("node_integrity_query_failed", QueryFailure(loaded.error(), unreachable))});
      head.insert(head.end(), failed.begin(), failed.end());
    }
    IndexCheck idx = PostgresNodeUniqueIndexes(pg, c.ctx, unreachable);
    report.postgresql.unique_indexes = idx.indexes;
    report.summary.postgres_index_ok = idx.indexes["mesh_ip"] && idx.indexes["mesh_ipv6"] && idx.indexes["dns_name"];
    for (auto& i : NodeAddressIssuesToIntegrityIssues(idx.issues)) head.push_back(std::move(i));

    int64_t max_seq = 0;
    for (const auto& [id, n] : nodes) max_seq = std::max(max_seq, SequenceFromIP(n->mesh_ip));
    auto seq_row = pg.Exec(c.ctx, "SELECT last_value, is_called FROM coordinator_ip_seq");
    Result<PgResult::Row> first = seq_row ? seq_row->First() : Result<PgResult::Row>(Fail(seq_row.error()));
    int64_t last_value = 0;
    bool is_called = false;
    Status scanned = first ? first->ScanAll(&last_value, &is_called) : Status(Fail(first.error()));
    if (scanned) {
      types::PostgresIPSequenceIntegrity seq = EvaluatePostgresIPSequence(last_value, is_called, max_seq);
      report.summary.postgres_sequence_ok = seq.status == "ok";
      if (auto issue = PostgresIPSequenceIssue(seq)) {
        for (auto& i : NodeAddressIssuesToIntegrityIssues({*issue})) head.push_back(std::move(i));
      }
      report.postgresql.ip_sequence = std::move(seq);
    } else {
      auto failed = NodeAddressIssuesToIntegrityIssues(
          {NewIssue("postgres_ip_sequence_check_failed", QueryFailure(scanned.error(), unreachable))});
      head.insert(head.end(), failed.begin(), failed.end());
    }
    c.cancel();
  } else {
    for (const auto& [key, node] : CopyMemoryNodes(*store)) {
      if (!TrimSpace(node->mesh_ipv6).empty()) {
        nodes.emplace(key, AddressColumnsOf(*node));
        continue;
      }
      nodes.emplace(key, AddressColumnsOf(NodeWithDerivedMeshIPv6(*node)));
    }
  }

  report.summary.node_count = static_cast<int64_t>(nodes.size());
  std::vector<NodeAddressIssue> address = NodeAddressIssuesFromMap(nodes);
  for (const auto& issue : address) {
    int64_t types::NodeIntegritySummary::*counter = nullptr;
    if (issue.type == "duplicate_mesh_ip") counter = &types::NodeIntegritySummary::duplicate_mesh_ip_count;
    else if (issue.type == "duplicate_mesh_ipv6") counter = &types::NodeIntegritySummary::duplicate_mesh_ipv6_count;
    else if (issue.type == "duplicate_dns_name") counter = &types::NodeIntegritySummary::duplicate_dns_name_count;
    else if (issue.type == "duplicate_e2e_public_key")
      counter = &types::NodeIntegritySummary::duplicate_e2e_public_key_count;
    else if (issue.type == "invalid_mesh_ip") counter = &types::NodeIntegritySummary::invalid_mesh_ip_count;
    else if (issue.type == "invalid_mesh_ipv6") counter = &types::NodeIntegritySummary::invalid_mesh_ipv6_count;
    else if (issue.type == "mesh_ipv6_sequence_drift")
      counter = &types::NodeIntegritySummary::mesh_ipv6_sequence_drift_count;
    else if (issue.type == "invalid_dns_name") counter = &types::NodeIntegritySummary::invalid_dns_name_count;
    if (counter != nullptr) ++(report.summary.*counter);
  }
  report.issues.insert(report.issues.end(), head.begin(), head.end());
  for (auto& i : NodeAddressIssuesToIntegrityIssues(address)) report.issues.push_back(std::move(i));
  if (!address.empty()) report.node_issues = std::move(address);
  if (report.issues.empty()) report.issues.SetNull();
  report.summary.issue_count = static_cast<int64_t>(report.issues.size());
  if (report.summary.issue_count > 0) report.status = "error";
  std::vector<std::string> recs = AppendIntegrityRecommendations(report.issues);
  if (!recs.empty()) report.recommendations = std::move(recs);
  return report;
}

}  // namespace velnor::store
