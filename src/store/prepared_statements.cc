#include "store/prepared_statements.h"

#include <fmt/format.h>

#include "store/row_mapping_columns.h"

namespace velnor::store {

namespace {
std::string Select(std::string_view cols, std::string_view rest) {
  std::string s = "SELECT ";
  s += cols;
  s += rest;
  return s;
}
}  // namespace

const std::string& GetNodeSQL() {
  static const std::string s = Select(kNodeColumns, " FROM nodes WHERE id = $1");
  return s;
}
const std::string& GetNodeWithEndpointsSQL() {
  static const std::string s =
      Select(kNodeColumns,
             ", ARRAY(SELECT endpoint FROM node_endpoints WHERE node_id = nodes.id ORDER BY endpoint) "
             "FROM nodes WHERE id = $1");
  return s;
}
const std::string& ListNodesSQL() {
  static const std::string s = Select(kNodeColumns, " FROM nodes ORDER BY id");
  return s;
}
const std::string& GetACLSQL() {
  static const std::string s = Select(kACLColumns, " FROM acls WHERE id = $1");
  return s;
}
const std::string& ListACLsSQL() {
  static const std::string s = Select(kACLColumns, " FROM acls ORDER BY id");
  return s;
}
const std::string& GetFirewallRuleSQL() {
  static const std::string s = Select(kFirewallRuleColumns, " FROM firewall_rules WHERE id = $1");
  return s;
}
const std::string& GetUserSQL() {
  static const std::string s = Select(kUserColumns, " FROM users WHERE id = $1");
  return s;
}
const std::string& GetServiceSQL() {
  static const std::string s = Select(kServiceColumns, " FROM services WHERE id = $1");
  return s;
}

namespace {
// The node column list qualified with the update's alias.
std::string QualifiedNodeColumns() {
  std::string out;
  for (std::string_view rest = kNodeColumns; !rest.empty();) {
    size_t comma = rest.find(", ");
    out += out.empty() ? "n." : ", n.";
    out += rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  return out;
}

// True when a non-empty text starts and ends with a character no trimming
// removes; only such texts are judged in SQL, the rest by the caller.
std::string Untrimmable(std::string_view col) {
  constexpr std::string_view kSafe = "'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=_-.:'";
  return fmt::format("(strpos({0}, left({1}, 1)) > 0 AND strpos({0}, right({1}, 1)) > 0)", kSafe, col);
}
}  // namespace

namespace {
std::string BuildRecordHeartbeatSQL() {
  const std::string key = "COALESCE(e2e_public_key, '')";
  const std::string lower_kind = "translate(kind, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')";
  // cur holds the row lock for the whole statement, so the rule is decided
  // on the row the update then writes. new_key or new_kind is NULL when the
  // statement cannot decide (a key refused, a padded stored value, or a
  // blank stored key taking one, which must be checked against the other
  // nodes under the enrolment lock).
  return fmt::format(
      "WITH cur AS ("
      "SELECT id, is_exit_node AS was_exit, COALESCE(NULLIF($3::text, ''), os, '') AS new_os, "
      "COALESCE(NULLIF($4::text, ''), env, '') AS new_env, "
      "CASE WHEN $6::text = '' THEN {0} WHEN {0} = $6::text THEN $6::text END AS new_key, "
      "($6::text <> '' AND {0} NOT IN ('', $6::text) AND {1}) AS key_refused, "
      "CASE WHEN kind = '' THEN 'peer' WHEN {2} THEN CASE {3} WHEN 'core' THEN 'core' "
      "WHEN 'platform' THEN 'platform' WHEN 'system' THEN 'platform' ELSE 'peer' END END AS new_kind, "
      "COALESCE(host_fingerprint, '') AS fp, COALESCE(host_fingerprint_first_seen, '') AS fp_first, "
      "host_fingerprint_changed_at AS fp_changed "
      "FROM nodes WHERE id = $1::text FOR UPDATE), "
      "upd AS (UPDATE nodes AS n SET last_seen = $2::timestamptz, os = cur.new_os, env = cur.new_env, "
      "agent_version = COALESCE(NULLIF($5::text, ''), n.agent_version), e2e_public_key = cur.new_key, "
      "node_stats = COALESCE($7::text, n.node_stats), node_inventory = COALESCE($8::text, n.node_inventory), "
      "kind = cur.new_kind, "
      "can_be_exit_node = (cur.new_kind = 'peer' AND cur.new_os = 'linux' AND cur.new_env = 'server'), "
      "is_exit_node = (n.is_exit_node AND cur.new_kind = 'peer' AND cur.new_os = 'linux' "
      "AND cur.new_env = 'server') "
      "FROM cur WHERE n.id = cur.id AND cur.new_key IS NOT NULL AND cur.new_kind IS NOT NULL "
      "RETURNING {4}), "
      "del AS (DELETE FROM node_endpoints AS e USING upd WHERE e.node_id = upd.id "
      "AND e.endpoint <> ALL($9::text[])), "
      "ins AS (INSERT INTO node_endpoints (node_id, endpoint, updated_at) "
      "SELECT upd.id, ep, $2::timestamptz FROM upd, unnest($9::text[]) AS ep "
      "ON CONFLICT (node_id, endpoint) DO UPDATE SET updated_at = EXCLUDED.updated_at) "
      "SELECT upd.*, cur.was_exit, cur.fp, cur.fp_first, cur.fp_changed, cur.key_refused "
      "FROM cur LEFT JOIN upd ON true",
      key, Untrimmable("e2e_public_key"), Untrimmable("kind"), lower_kind, QualifiedNodeColumns());
}
}  // namespace

// Built once: every heartbeat asks for it.
const std::string& RecordHeartbeatSQL() {
  static const std::string s = BuildRecordHeartbeatSQL();
  return s;
}

namespace {
std::string BuildUpdateHeartbeatSQL() {
  std::string returning = QualifiedNodeColumns();
  // The row lock of `cur` makes the read of the old values and the update
  // one step; the endpoint rows not reported are deleted and the reported
  // ones upserted, which touch different rows.
  return "WITH cur AS ("
         "SELECT id, is_exit_node AS was_exit, COALESCE(NULLIF($3::text, ''), os, '') AS new_os, "
         "COALESCE(NULLIF($4::text, ''), env, '') AS new_env FROM nodes "
         "WHERE id = $1::text AND e2e_public_key IS NOT DISTINCT FROM $10::text AND kind = $11::text FOR UPDATE), "
         "upd AS (UPDATE nodes AS n SET last_seen = $2::timestamptz, os = cur.new_os, env = cur.new_env, "
         "agent_version = COALESCE(NULLIF($5::text, ''), n.agent_version), e2e_public_key = $6::text, "
         "node_stats = COALESCE($7::text, n.node_stats), node_inventory = COALESCE($8::text, n.node_inventory), "
         "kind = $9::text, "
         "can_be_exit_node = ($9::text = 'peer' AND cur.new_os = 'linux' AND cur.new_env = 'server'), "
         "is_exit_node = (n.is_exit_node AND $9::text = 'peer' AND cur.new_os = 'linux' AND cur.new_env = 'server') "
         "FROM cur WHERE n.id = cur.id RETURNING " +
         returning +
         ", cur.was_exit), "
         "del AS (DELETE FROM node_endpoints AS e USING upd WHERE e.node_id = upd.id "
         "AND e.endpoint <> ALL($12::text[])), "
         "ins AS (INSERT INTO node_endpoints (node_id, endpoint, updated_at) "
         "SELECT upd.id, ep, $2::timestamptz FROM upd, unnest($12::text[]) AS ep "
         "ON CONFLICT (node_id, endpoint) DO UPDATE SET updated_at = EXCLUDED.updated_at) "
         "SELECT * FROM upd";
}
}  // namespace

// Built once: every heartbeat asks for it.
const std::string& UpdateHeartbeatSQL() {
  static const std::string s = BuildUpdateHeartbeatSQL();
  return s;
}

Status PreparePgStatements(PgPool& pool, PgPreparedStatements& out, const Context& ctx) {
  struct Slot {
    const char* name;
    PgStatement PgPreparedStatements::*slot;
    const std::string& (*sql)();
  };
  const Slot slots[] = {
      {"GetNode", &PgPreparedStatements::get_node, GetNodeSQL},
      {"ListNodes", &PgPreparedStatements::list_nodes, ListNodesSQL},
      {"UpdateHeartbeat", &PgPreparedStatements::update_heartbeat, UpdateHeartbeatSQL},
      {"RecordHeartbeat", &PgPreparedStatements::record_heartbeat, RecordHeartbeatSQL},
      {"GetACL", &PgPreparedStatements::get_acl, GetACLSQL},
      {"ListACLs", &PgPreparedStatements::list_acls, ListACLsSQL},
      {"GetFirewallRule", &PgPreparedStatements::get_firewall_rule, GetFirewallRuleSQL},
      {"GetUser", &PgPreparedStatements::get_user, GetUserSQL},
      {"GetService", &PgPreparedStatements::get_service, GetServiceSQL},
  };
  for (const Slot& s : slots) {
    auto stmt = pool.PrepareNow(ctx, s.sql());
    if (!stmt) return Fail(Wrap(stmt.error(), std::string("failed to prepare ") + s.name));
    out.*(s.slot) = std::move(*stmt);
  }
  return Ok();
}

void ClosePgStatements(PgPreparedStatements& stmts) {
  for (PgStatement* s : {&stmts.get_node, &stmts.list_nodes, &stmts.update_heartbeat, &stmts.record_heartbeat,
                         &stmts.get_acl, &stmts.list_acls, &stmts.get_firewall_rule, &stmts.get_user,
                         &stmts.get_service}) {
    // Marked closed, never replaced: a request still running at the close
    // reads the same object on another thread, and would read the
    // registration the replacement freed.
    s->Close();
  }
}

Result<PgResult> ExecSlot(PgQuerier& q, const Context& ctx, const PgStatement& stmt, const std::string& sql,
                          const SqlArgs& args) {
  if (stmt.valid() && !stmt.closed()) return q.Exec(ctx, stmt, args);
  return q.Exec(ctx, sql, args);
}

}  // namespace velnor::store
