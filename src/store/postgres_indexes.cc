#include "store/postgres_indexes.h"

#include "base/strings.h"

namespace velnor::store {
namespace {

constexpr std::string_view kIndexes = R"SQL(
CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS uq_nodes_mesh_ip ON nodes (mesh_ip);
CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS uq_nodes_mesh_ipv6 ON nodes (mesh_ipv6) WHERE mesh_ipv6 IS NOT NULL AND mesh_ipv6 <> '';
CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS uq_nodes_dns_name ON nodes (dns_name);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_nodes_id ON nodes (id);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_nodes_registered_at ON nodes (registered_at);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_nodes_last_seen ON nodes (last_seen);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_nodes_mesh_ipv6 ON nodes (mesh_ipv6) WHERE mesh_ipv6 IS NOT NULL AND mesh_ipv6 <> '';
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_nodes_is_exit_node ON nodes (is_exit_node) WHERE is_exit_node = true;
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_users_email ON users (email);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_users_disabled ON users (disabled) WHERE disabled = false;
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_users_created_at ON users (created_at);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_acls_protocol ON acls (protocol);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_acls_enabled ON acls (enabled) WHERE enabled = true;
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_acls_updated_at ON acls (updated_at);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_firewall_rules_direction ON firewall_rules (direction);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_firewall_rules_enabled ON firewall_rules (enabled) WHERE enabled = true;
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_firewall_rules_priority ON firewall_rules (priority);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_firewall_rules_updated_at ON firewall_rules (updated_at);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_services_owner_id ON services (owner_id);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_services_type ON services (type);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_services_created_at ON services (created_at);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_teams_name ON teams (name);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_teams_created_at ON teams (created_at);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_roles_name ON roles (name);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_setup_keys_token ON setup_keys (token);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_setup_keys_expires_at ON setup_keys (expires_at);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_setup_keys_revoked ON setup_keys (revoked) WHERE revoked = false;
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_api_tokens_name ON api_tokens (name);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_api_tokens_expires_at ON api_tokens (expires_at);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_api_tokens_revoked ON api_tokens (revoked) WHERE revoked = false;
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_relays_last_seen ON relays (last_seen);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_relays_healthy ON relays (healthy) WHERE healthy = true;
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_team_members_team_id ON team_members (team_id);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_team_members_user_id ON team_members (user_id);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_group_peers_group_id ON group_peers (group_id);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_group_peers_peer_id ON group_peers (peer_id);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_node_endpoints_node_id ON node_endpoints (node_id);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_events_action ON events (action);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_events_created_at ON events (created_at);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_events_target_id ON events (target_id);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_events_actor_id ON events (actor_id);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_dns_zones_enabled ON dns_zones (enabled) WHERE enabled = true;
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_dns_records_zone_id ON dns_records (zone_id);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_dns_forwarders_enabled ON dns_forwarders (enabled) WHERE enabled = true;
)SQL";

// The index name of one of our statements: the word after "IF NOT EXISTS".
std::string IndexName(std::string_view stmt) {
  constexpr std::string_view kMarker = "IF NOT EXISTS ";
  size_t p = stmt.find(kMarker);
  if (p == std::string_view::npos) return "";
  p += kMarker.size();
  size_t e = stmt.find(' ', p);
  return std::string(stmt.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p));
}

// True when an index of that name exists in the current schema and is not
// valid. Lookup failures count as "no".
bool IsInvalid(PgPool* pool, const Context& ctx, const std::string& name) {
  auto r = pool->Exec(ctx,
                      "SELECT NOT i.indisvalid FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                      "WHERE c.relname = $1 AND c.relnamespace = current_schema()::regnamespace",
                      {name});
  return r && r->Rows() == 1 && r->Text(0, 0) == "t";
}

// The name comes from our own list; it is still checked to be a plain
// identifier before it is put into a statement.
bool PlainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string_view PostgresIndexStatements() { return kIndexes; }

Status CreatePostgresIndexes(PgPool* pool, core::StructuredLogger* logger, const Context& parent) {
  if (pool == nullptr) {
    if (logger) logger->Info("postgres_indexes_skipped", {{"reason", "postgresql_not_configured"}});
    return Ok();
  }
  if (logger) logger->Info("postgres_index_creation_started");
  auto c = WithTimeout(parent, Duration::Seconds(30));
  for (const std::string& piece : Split(kIndexes, ";")) {
    std::string stmt(TrimSpace(piece));
    if (stmt.empty()) continue;
    std::string name = IndexName(stmt);
    bool named = PlainIdentifier(name);
    if (named && IsInvalid(pool, c.ctx, name)) {
      if (logger) logger->Warn("postgres_index_invalid_rebuilt", {{"index", name}});
      pool->ExecScript(c.ctx, "DROP INDEX CONCURRENTLY IF EXISTS " + name).IgnoreError("the create below reports what is still wrong");
    }
    auto r = pool->ExecScript(c.ctx, stmt);
    if (!r) {
      if (logger) logger->Warn("postgres_index_statement_failed", {{"statement", stmt}, {"error", r.error()}});
      // Do not leave a half-built index behind: it would cost every write
      // and serve no read.
      if (named && IsInvalid(pool, c.ctx, name)) {
        pool->ExecScript(c.ctx, "DROP INDEX CONCURRENTLY IF EXISTS " + name).IgnoreError("the create below reports what is still wrong");
      }
    }
  }
  c.cancel();
  if (logger) logger->Info("postgres_index_creation_completed");
  return Ok();
}

Result<std::vector<std::string>> InvalidPostgresIndexes(PgPool* pool, const Context& ctx) {
  if (pool == nullptr) return std::vector<std::string>{};
  VELNOR_ASSIGN_OR_RETURN(
      PgResult r, pool->Exec(ctx,
                             "SELECT c.relname FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                             "WHERE NOT i.indisvalid AND c.relnamespace = current_schema()::regnamespace "
                             "ORDER BY c.relname"));
  std::vector<std::string> out;
  for (auto row : r) out.emplace_back(row.Text(0));
  return out;
}

}  // namespace velnor::store
