#include "store/prepared_statements.h"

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

std::string GetNodeSQL() { return Select(kNodeColumns, " FROM nodes WHERE id = $1"); }
std::string ListNodesSQL() { return Select(kNodeColumns, " FROM nodes ORDER BY id"); }
std::string GetACLSQL() { return Select(kACLColumns, " FROM acls WHERE id = $1"); }
std::string ListACLsSQL() { return Select(kACLColumns, " FROM acls ORDER BY id"); }
std::string GetFirewallRuleSQL() { return Select(kFirewallRuleColumns, " FROM firewall_rules WHERE id = $1"); }
std::string GetUserSQL() { return Select(kUserColumns, " FROM users WHERE id = $1"); }
std::string GetServiceSQL() { return Select(kServiceColumns, " FROM services WHERE id = $1"); }

std::string UpdateHeartbeatSQL() {
  std::string returning;
  for (std::string_view rest = kNodeColumns; !rest.empty();) {
    size_t comma = rest.find(", ");
    returning += returning.empty() ? "n." : ", n.";
    returning += rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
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

Status PreparePgStatements(PgPool& pool, PgPreparedStatements& out, const Context& ctx) {
  struct Slot {
    const char* name;
    PgStatement PgPreparedStatements::*slot;
    std::string (*sql)();
  };
  const Slot slots[] = {
      {"GetNode", &PgPreparedStatements::get_node, GetNodeSQL},
      {"ListNodes", &PgPreparedStatements::list_nodes, ListNodesSQL},
      {"UpdateHeartbeat", &PgPreparedStatements::update_heartbeat, UpdateHeartbeatSQL},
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
  for (PgStatement* s : {&stmts.get_node, &stmts.list_nodes, &stmts.update_heartbeat, &stmts.get_acl,
                         &stmts.list_acls, &stmts.get_firewall_rule, &stmts.get_user, &stmts.get_service}) {
    s->Close();
    *s = PgStatement();
  }
}

Result<PgResult> ExecSlot(PgQuerier& q, const Context& ctx, const PgStatement& stmt, const std::string& sql,
                          const SqlArgs& args) {
  if (stmt.valid() && !stmt.closed()) return q.Exec(ctx, stmt, args);
  return q.Exec(ctx, sql, args);
}

}  // namespace velnor::store
