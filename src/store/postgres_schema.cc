#include "store/postgres_schema.h"

#include "store/store_parts.h"

namespace velnor::store {
namespace {

// The order in which existing databases were built: later sections refer
// to tables and columns that earlier ones create or rename. Sections of new
// parts follow, in part order.
constexpr std::string_view kEstablishedOrder[] = {
    "core.sequences",     "nodes.tables",       "users.teams",          "rollouts.tables",
    "users.groups_view",  "policy.acls",        "users.accounts",       "auth.sessions",
    "users.team_members", "relays.tables",      "ingress.tables",       "dns.tables",
    "core.retired_tables", "credentials.tables", "policy.firewall",     "monitoring.events",
    "core.snapshots",     "auth.enrolment",     "mesh_threat.mirror",
};

}  // namespace

std::string ComposePostgresSchema(const std::vector<const StorePart*>& parts) {
  auto sections = InRunOrder<SchemaSection>(kEstablishedOrder, parts,
                                            [](const StorePart& p) { return p.PostgresSchema(); });
  // Sections are separated by a blank line.
  std::string script = "\n";
  for (size_t i = 0; i < sections.size(); i++) {
    if (i > 0) script += "\n";
    script += sections[i]->sql;
  }
  return script;
}

std::string_view PostgresCoreSchemaScript() {
  static const auto* script = new std::string(ComposePostgresSchema(RegisteredStoreParts()));
  return *script;
}

Status InitPostgresSchema(PgPool* pool, core::StructuredLogger* logger, const Context& parent) {
  if (logger) logger->Info("postgres_schema_initialization_started");
  if (pool == nullptr) {
    if (logger) logger->Warn("postgres_schema_skipped", {{"reason", "postgresql_not_configured"}});
    return Ok();
  }
  auto c = WithTimeout(parent, Duration::Seconds(30));
  auto r = pool->ExecScript(c.ctx, PostgresCoreSchemaScript());
  c.cancel();
  if (!r) return Fail(Wrap(r.error(), "failed to initialize PostgreSQL core schema"));
  if (logger) logger->Info("postgres_schema_initialized");
  return Ok();
}

}  // namespace velnor::store
