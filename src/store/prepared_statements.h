// The hot lookups prepared once per store. The PostgreSQL slots hold
// statements registered with the pool (prepared on each connection at first
// use, checked on one connection when the store prepares them); the SQLite
// slots are prepared by the side store from the texts below.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/pg_pool.h"

namespace velnor::store {

// SQLite statement texts of the three side-store slots.
inline constexpr std::string_view kGetMeshCASQL = "SELECT cert, key FROM mesh_ca WHERE id = 1";
// Arguments: cert, key, cert, key.
inline constexpr std::string_view kSetMeshCASQL =
    "INSERT INTO mesh_ca (id, cert, key, created_at, updated_at) VALUES (1, ?, ?, datetime('now'), datetime('now')) "
    "ON CONFLICT(id) DO UPDATE SET cert = ?, key = ?, updated_at = datetime('now')";
inline constexpr std::string_view kGetConfigSQL = "SELECT value FROM config WHERE key = ?";

// The PostgreSQL statement texts, column lists written out in full.
const std::string& GetNodeSQL();
// GetNodeSQL with one more column: the node's endpoints in order, as a text
// array, so a lookup is one round trip.
const std::string& GetNodeWithEndpointsSQL();
const std::string& ListNodesSQL();
const std::string& GetACLSQL();
const std::string& ListACLsSQL();
const std::string& GetFirewallRuleSQL();
const std::string& GetUserSQL();
const std::string& GetServiceSQL();
// The heartbeat's write: only the columns a heartbeat reports, computed from
// the row as it is when the statement runs, and the node's endpoint rows,
// in one statement that never inserts a node. Arguments: id, time, OS,
// environment, agent version, key to store, statistics and inventory JSON
// (NULL keeps), normalised kind, the key and kind as read (the row must
// still hold them), endpoints (text array). Returns the node column list
// and the exit-node flag from before the statement; no row when the node
// is gone or its key or kind changed meanwhile.
const std::string& UpdateHeartbeatSQL();
// The whole heartbeat in one statement: locks the row, applies the key rule
// and the kind normalisation to it, and writes as UpdateHeartbeatSQL does.
// Arguments: id, time, OS, environment, agent version (trimmed), reported key
// (trimmed), statistics and inventory JSON (NULL keeps), endpoints. No row:
// no such node. Else one row: the node column list (all NULL when nothing
// was written), the exit-node flag from before, the host fingerprint, its
// first value and change time, and whether the key was refused. Nothing is written and the key is not refused when the stored key
// or kind carries padding the statement does not judge; the caller then
// decides (GetNodeSQL, then UpdateHeartbeatSQL).
const std::string& RecordHeartbeatSQL();

// The PostgreSQL slots; an invalid PgStatement is an empty slot (lookups
// then send the same text unprepared).
struct PgPreparedStatements {
  PgStatement get_node;
  PgStatement list_nodes;
  PgStatement update_heartbeat;
  PgStatement record_heartbeat;
  PgStatement get_acl;
  PgStatement list_acls;
  PgStatement get_firewall_rule;
  PgStatement get_user;
  PgStatement get_service;
};

// Prepares GetNode, ListNodes, UpdateHeartbeat, RecordHeartbeat, GetACL, ListACLs,
// GetFirewallRule, GetUser and GetService in that order (without a time limit), filling each slot as
// soon as it is prepared. The first failure returns "failed to prepare
// <slot>: %w" and leaves the earlier slots filled.
Status PreparePgStatements(PgPool& pool, PgPreparedStatements& out, const Context& ctx = Context::Background());

// Closes every filled slot in slot order and empties them.
void ClosePgStatements(PgPreparedStatements& stmts);

// Runs stmt when it is filled, else the same text unprepared.
Result<PgResult> ExecSlot(PgQuerier& q, const Context& ctx, const PgStatement& stmt, const std::string& sql,
                          const SqlArgs& args);

}  // namespace velnor::store
