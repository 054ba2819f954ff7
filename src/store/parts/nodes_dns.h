// Node DNS names: every node holds one label under ".velnor.mesh", unique
// in the store. The allocators give a new node a free name made from its
// node name; the repair plan and the start-up repair make the stored names
// valid and unique again, the earliest-registered holder keeping a
// contested name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/parts/nodes_part.h"
#include "store/pg_pool.h"

namespace velnor::store {

class HybridStore;

// A set of canonical DNS names taken during one allocation or repair.
using UsedDNSNames = std::set<std::string, std::less<>>;

// What the repair plan reads of a node.
struct NodeDNSAssignment {
  std::string id;
  std::string name;
  std::string dns_name;  // as stored
  Time registered_at;
};

// The canonical form of a stored name and true, adding it to used; "" and
// false when the name is refused or already in used (then nothing is
// added).
std::pair<std::string, bool> ReserveExistingMagicDNS(UsedDNSNames& used, std::string_view stored);

// The first free name for a node name: the label of the name, then the
// label with "-2", "-3", ... (cut to stay a label), each followed by
// ".velnor.mesh"; taken(candidate) tells whether a candidate is held.
std::string FirstFreeDNSName(std::string_view name, const std::function<bool(std::string_view)>& taken);

// The new names of the nodes whose stored name is refused, not canonical,
// or held by an earlier-registered node (earlier registration, then the
// smaller id in byte order, wins). Nodes with a blank id are skipped.
std::map<std::string, std::string> PlanNodeDNSRepairs(const std::vector<NodeDNSAssignment>& nodes);

// One assignment per map entry, id from the trimmed key (else the node's
// trimmed id).
std::vector<NodeDNSAssignment> NodeDNSAssignmentsFromMap(const NodeMap& nodes);

// The temporary name the PostgreSQL repair gives a node before its final
// one: "repair-<seed>-<ordinal>.velnor.mesh".
std::string NodeDNSRepairStagingName(int64_t seed, int64_t ordinal);

// Without PostgreSQL: a free name for a new node named name, every node but
// exclude_id counting as holding its canonical stored name (or the name its
// node name asks for when the stored one is refused or already held). The
// caller holds the write side of the store lock.
std::string AllocateUniqueDNSNameMemoryLocked(HybridStore& store, std::string_view name,
                                              std::string_view exclude_id = {}) REQUIRES(StoreMu(store));

// With PostgreSQL, inside the caller's transaction (which holds the
// enrolment advisory lock): a free name for a new node named name. The
// candidates are looked up through the unique index on dns_name, so the
// cost does not grow with the number of nodes; stored names are taken as
// written (the start-up repair and every writer of names store the
// canonical form). Fails with the database error.
Result<std::string> AllocateUniqueDNSNamePG(const Context& ctx, PgQuerier& tx, std::string_view name,
                                            std::string_view exclude_id = {});

// The start-up repair: applies PlanNodeDNSRepairs to the stored nodes.
// With PostgreSQL in one transaction (through staging names, so the unique
// index holds after every statement); without it under the write side of
// the store lock, saving the snapshot and signalling the change when
// something changed. Returns the first error (a failed PostgreSQL repair
// leaves nothing changed). The caller holds no store lock.
Status RepairNodeDNSNames(HybridStore& store);

}  // namespace velnor::store
