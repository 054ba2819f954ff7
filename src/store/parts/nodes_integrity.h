// Node address integrity: the checks that every node owns a valid mesh IPv4
// address, the mesh IPv6 address of the same sequence and a valid DNS name,
// and that no two nodes share an address, a DNS name or an end-to-end key;
// the report built on them; and the PostgreSQL checks of the report (unique
// indexes, the address sequence). Nothing here changes a node.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/parts/nodes_part.h"
#include "types/node.h"
#include "types/node_integrity.h"

namespace velnor::store {

class HybridStore;

// ------------------------------------------------------------- pure checks

// The columns the checks read, for loads of every node that need no more
// (a node record is 3 KB whatever it holds). Reads as a record itself, so
// the checks take either kind of map.
struct NodeAddressColumns {
  std::string id, name, mesh_ip, mesh_ipv6, dns_name, e2e_public_key;
  const NodeAddressColumns& operator*() const { return *this; }
  const NodeAddressColumns* operator->() const { return this; }
};
using NodeAddressMap = std::map<std::string, NodeAddressColumns>;

// The address issues of nodes (map key to node), sorted by type, then
// value. A node is named by its trimmed id, else its trimmed key, else
// "<missing>". Pure; safe from any thread.
std::vector<types::NodeAddressIssue> NodeAddressIssuesFromMap(const NodeMap& nodes);
std::vector<types::NodeAddressIssue> NodeAddressIssuesFromMap(const NodeAddressMap& nodes);

// How many issues NodeAddressIssuesFromMap would give, without building
// them ("duplicate_e2e_public_key" ones only when with_key_duplicates).
// Pure; safe from any thread.
size_t CountNodeAddressIssues(const NodeMap& nodes, bool with_key_duplicates);
size_t CountNodeAddressIssues(const NodeAddressMap& nodes, bool with_key_duplicates);

// The report's form of issues: empty severities become "error", empty
// messages the type, empty recommendations a general advice. Order kept.
std::vector<types::NodeIntegrityIssue> NodeAddressIssuesToIntegrityIssues(
    const std::vector<types::NodeAddressIssue>& issues);

// The distinct trimmed, non-empty recommendations of issues, sorted.
std::vector<std::string> AppendIntegrityRecommendations(const std::vector<types::NodeIntegrityIssue>& issues);

// Marks each peer named by an issue: its issue types, and for duplicate
// issues the other peers involved, both sorted. "<missing>" and blank ids
// are never marked; peers without issues are left as they are. Changes
// peers in place and returns it.
std::vector<types::PeerStatus>& AnnotatePeerAddressIssues(std::vector<types::PeerStatus>& peers,
                                                          const std::vector<types::NodeAddressIssue>& issues);

// "sha256:" + the first 8 bytes of the SHA-256 of the trimmed key, in hex.
std::string PublicKeyFingerprint(std::string_view key);

// Where the mesh address sequence stands: next value last_value (+1 when
// is_called); "exhausted" when it maps to no address, "behind" when an
// allocated sequence is not below it, else "ok".
types::PostgresIPSequenceIntegrity EvaluatePostgresIPSequence(int64_t last_value, bool is_called,
                                                              int64_t max_node_sequence);
// The issue of a sequence that is "behind" or "exhausted"; nullopt for "ok".
std::optional<types::NodeAddressIssue> PostgresIPSequenceIssue(const types::PostgresIPSequenceIntegrity& seq);

// ------------------------------------------------------------ store checks

// The address issues of every stored node. With PostgreSQL the six
// columns the checks read are loaded under a 2-second deadline; a failed
// load gives the one issue "node_address_query_failed" whose value says in
// this system's words what failed ("PostgreSQL is unreachable" or "query
// failed": a driver's text is for the log, never for an answer), and sets
// *unreachable (when given) for a database that could not be reached.
// Without PostgreSQL the memory nodes are checked (the read side of the
// store lock is held for the copy only). A null store gives none. The
// caller holds no store lock. Thread-safe.
std::vector<types::NodeAddressIssue> CheckNodeAddressIssues(HybridStore* store, bool* unreachable = nullptr);

// CheckNodeAddressIssues(store).size(), less its "duplicate_e2e_public_key"
// issues unless with_key_duplicates. Thread-safe.
size_t CountStoredNodeAddressIssues(HybridStore* store, bool with_key_duplicates);

// The full report of "/v1/system/integrity". Never fails: every failure is
// an issue of the report, its value in this system's words as above, and a
// database that could not be reached sets *unreachable (when given). A
// null store gives the "store_unavailable" report. The caller holds no
// store lock. Thread-safe.
types::NodeIntegrityReport InspectNodeIntegrity(HybridStore* store, bool* unreachable = nullptr);

}  // namespace velnor::store
