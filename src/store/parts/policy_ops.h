// Access policy's store operations: ACL rules (`acls`), group membership
// (`group_peers` and the `peer_ids` mirror of `teams`) with the group "All"
// and the default rule, and the agents' firewall rules (`firewall_rules`).
//
// One set of statements serves both databases: PostgreSQL when it is
// configured (no store lock), else the side store's tables under the store
// lock (read side for reads, write side for writes). Ids come from the
// PostgreSQL sequences, else from the memory counter. Every successful
// write signals a store change.
//
// Errors: reads report a database failure as an error, never as an empty
// list or a missing record, so that callers can answer 503 for an outage.
// Records handed out are copies. The caller holds no store lock. All
// operations are safe from any number of threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "types/policy.h"

namespace velnor::store {

class HybridStore;

// "database is unavailable": no database to run on.
extern const Error ErrPolicyDatabaseUnavailable;

// ------------------------------------------------------------ ACL rules

// Stores rule under a new id (prefix "acl", or "policy" for the seeded
// default rule) with updated_at now (UTC), in one transaction. Errors: the
// database error; nothing is stored then.
Result<types::ACLRule> CreateACL(HybridStore& store, types::ACLRule rule, std::string_view prefix = "acl");
// The rule, or nullopt when there is none.
Result<std::optional<types::ACLRule>> GetACL(HybridStore& store, std::string_view id);
// Every rule ascending by id (as text). A table of an older layout is read
// through its legacy columns (enabled, address-based rules). A row that
// cannot be read is skipped and logged as "scan_row_skipped"; a failed
// query or iteration is an error.
Result<std::vector<types::ACLRule>> ListACLs(HybridStore& store);
// Writes every column of rule but the id, with updated_at now; the stored
// row, or nullopt when there is no rule with id.
Result<std::optional<types::ACLRule>> UpdateACL(HybridStore& store, std::string_view id, types::ACLRule rule);
// Sets the action (as given) of the rule with id.
Result<std::optional<types::ACLRule>> UpdateACLAction(HybridStore& store, std::string_view id,
                                                      std::string_view action);
// True when a rule was deleted.
Result<bool> DeleteACL(HybridStore& store, std::string_view id);

// ------------------------------------------------------------- groups

// The id of the team named exactly "All", created ("group-<n>", "All peers
// in the mesh", no members) when missing; "" on any failure.
std::string EnsureAllGroup(HybridStore& store);
// Seeds the rule "Default" (All to All, any protocol, allow, bidirectional)
// when the acls table was counted and holds no rule; does nothing for an
// empty id, a table with rules or a count that failed.
void EnsureDefaultPolicy(HybridStore& store, std::string_view all_group_id);
// Adds the peer to "All" and rewrites its mirror; then signals a change and
// applies the default exit route again (outside the store lock). False when
// "All" is missing or a statement failed (nothing signalled then).
bool AddPeerToAllGroup(HybridStore& store, std::string_view peer_id);
// Adds the peer to each group id (trimmed; blank ones skipped; no check
// that the group exists), rewriting each mirror. The first failed insert
// ends it: "add peer %s to group %s: %w"; earlier rows stay.
Status AddPeerToGroups(HybridStore& store, std::string_view peer_id, const std::vector<std::string>& group_ids);
// Removes the peer from every group and rewrites every team's mirror, with
// one change signal; when the team list cannot be read no mirror is
// rewritten and nothing is signalled.
void RemovePeerFromAllGroups(HybridStore& store, std::string_view peer_id);
// The group's peers, ascending; empty on a failed read.
std::vector<std::string> LoadGroupPeerIDs(HybridStore& store, std::string_view group_id);
// A group's mirror (the JSON list of its peers, ascending) with one peer
// added: tok, the peer's JSON string, written between prev and next, its
// neighbours' JSON strings ("" for none). nullopt when mirror does not hold
// prev and next side by side as a list or when both are "": the caller
// then rebuilds the mirror from the rows.
std::optional<std::string> MirrorWithPeer(std::string_view mirror, std::string_view prev, std::string_view next,
                                          std::string_view tok);
// With PostgreSQL at start: makes sure "All" exists, adds every node of
// kind "peer" that is not a member and rewrites the mirror of "All" (a
// rewrite that fails is left to the next change of the group). Errors:
// "failed to ensure All group", "failed to sync All group peers: ...".
Status SyncAllGroupPeers(HybridStore& store);
// The peers (group_peers rows, ascending) of each of group_ids that has
// any; ids are trimmed and blanks skipped. One statement, whatever the size
// of other groups ("All" holds every node).
Result<std::map<std::string, std::vector<std::string>>> LoadPeersOfGroups(HybridStore& store,
                                                                         const std::vector<std::string>& group_ids);
// Whether peer_id has a group_peers row in one of group_ids.
Result<bool> PeerInGroups(HybridStore& store, std::string_view peer_id, const std::vector<std::string>& group_ids);
// Every team id with its peers as the access document resolves groups: the
// team's group_peers rows (ascending), or the teams row's own peer list
// when it has none. Two statements, whatever the number of teams.
Result<std::map<std::string, std::vector<std::string>>> LoadGroupMembers(HybridStore& store);

// ------------------------------------------------------- firewall rules

// Stores rule under a new "fw-<n>" id with created_at and updated_at now.
Result<types::FirewallRule> CreateFirewallRule(HybridStore& store, types::FirewallRule rule);
// The rule, or nullopt when there is none.
Result<std::optional<types::FirewallRule>> GetFirewallRule(HybridStore& store, std::string_view id);
// All rules, or the enabled ones, by priority, updated_at, then id. A row
// that cannot be read fails the whole list.
Result<std::vector<types::FirewallRule>> ListFirewallRules(HybridStore& store);
Result<std::vector<types::FirewallRule>> ListEnabledFirewallRules(HybridStore& store);
// Writes every field of rule but id and created_at, with updated_at now;
// the stored row, or nullopt when there is no rule with id.
Result<std::optional<types::FirewallRule>> UpdateFirewallRule(HybridStore& store, std::string_view id,
                                                              const types::FirewallRule& rule);
// True when a rule was deleted.
Result<bool> DeleteFirewallRule(HybridStore& store, std::string_view id);
// The newest updated_at of every rule, enabled or not (UTC); the zero time
// without rules or for a stored text no form of ParseFirewallWatermark
// reads.
Result<Time> FirewallUpdatedAt(HybridStore& store);
// A stored time text as the watermark reads it, in UTC: after trimming,
// the first of these that parses: "2006-01-02 15:04:05", RFC 3339 with an
// optional fraction, "2006-01-02 15:04:05.999999999 -0700 MST", the same
// without fraction, "2006-01-02 15:04:05.999999999Z07:00",
// "2006-01-02 15:04:05.999999999-07:00", "2006-01-02 15:04:05.999999999".
// The zero time otherwise.
Time ParseFirewallWatermark(std::string_view text);

}  // namespace velnor::store
