#include "store/postgres_indexes.h"

#include "base/strings.h"
#include "store/store_parts.h"

namespace velnor::store {
namespace {

// The order existing databases were given their indexes in; sections of
// new parts follow, in part order.
constexpr std::string_view kEstablishedOrder[] = {
    "nodes.indexes",       "users.user_indexes",   "policy.acl_indexes", "policy.firewall_indexes",
    "ingress.indexes",     "users.team_indexes",   "credentials.indexes", "relays.indexes",
    "users.member_indexes", "nodes.endpoint_indexes", "monitoring.indexes", "dns.indexes",
};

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

std::string ComposePostgresIndexes(const std::vector<const StorePart*>& parts) {
  auto sections = InRunOrder<SchemaSection>(kEstablishedOrder, parts,
                                            [](const StorePart& p) { return p.PostgresIndexes(); });
  std::string out = "\n";
  for (const SchemaSection* s : sections) out += s->sql;
  return out;
}

std::string_view PostgresIndexStatements() {
  static const auto* statements = new std::string(ComposePostgresIndexes(RegisteredStoreParts()));
  return *statements;
}

Status CreatePostgresIndexes(PgPool* pool, core::StructuredLogger* logger, const Context& parent) {
  if (pool == nullptr) {
    if (logger) logger->Info("postgres_indexes_skipped", {{"reason", "postgresql_not_configured"}});
    return Ok();
  }
  if (logger) logger->Info("postgres_index_creation_started");
  auto c = WithTimeout(parent, Duration::Seconds(30));
  for (const std::string& piece : Split(PostgresIndexStatements(), ";")) {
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
