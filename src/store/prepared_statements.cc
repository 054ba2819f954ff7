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

Status PreparePgStatements(PgPool& pool, PgPreparedStatements& out, const Context& ctx) {
  struct Slot {
    const char* name;
    PgStatement PgPreparedStatements::*slot;
    std::string (*sql)();
  };
  const Slot slots[] = {
      {"GetNode", &PgPreparedStatements::get_node, GetNodeSQL},
      {"ListNodes", &PgPreparedStatements::list_nodes, ListNodesSQL},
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
