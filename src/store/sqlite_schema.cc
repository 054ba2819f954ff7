/*
 * Builds the side store's tables and default rows from what the store parts contribute. Each phase
 * asks the parts for one kind of contribution, puts it in run order with InRunOrder and runs it
 * through the SQLiteDB: steps before the script, the script, added columns, steps after the
 * columns, default rows. The first error ends the build. No transaction is opened around the
 * phases, so earlier work can remain after a failure, and the next run goes over it again.
 */
#include "store/sqlite_schema.h"

#include "base/strings.h"
#include "store/store_parts.h"

namespace velnor::store {
namespace {

// The order existing side stores were built in; sections and steps of new
// parts follow each list, in part order.
constexpr std::string_view kScriptOrder[] = {
    "ca.tables",           "ca.ssh_tables",        "config.table",          "core.snapshots",
    "config.audit_logs",   "monitoring.notifications", "remote_ssh.host_keys", "users.accounts",
    "policy.acls",         "users.memberships",    "rollouts.tables",       "ingress.tables",
    "mesh_threat.incidents", "dns.tables",         "core.retired_tables",   "mesh_threat.signals",
};
constexpr std::string_view kBeforeScriptOrder[] = {"ingress.service_renames"};
constexpr std::string_view kColumnOrder[] = {
    "ingress.certificate_columns",
    "ingress.later_columns",
    "ca.columns",
    "monitoring.notification_columns",
};
constexpr std::string_view kAfterColumnsOrder[] = {"monitoring.notification_index"};
constexpr std::string_view kDefaultsOrder[] = {"ca.mesh_ca_row", "monitoring.telemetry_settings"};

// Adds one column; "duplicate column name" means it is there already.
Status AddColumn(const Context& ctx, SQLiteDB& db, std::string_view table, std::string_view definition) {
  auto r = db.Exec(ctx, fmt::format("ALTER TABLE {} ADD COLUMN {}", table, definition));
  // On a second run SQLite answers "duplicate column name: ...", which counts as success; other
  // errors, such as a missing table, stop the build.
  if (!r && !ErrorContainsAny(r.error(), {"duplicate column name"})) return Fail(r.error());
  return Ok();
}

Status RunSteps(const Context& ctx, SQLiteDB& db, const std::vector<const SQLiteStep*>& steps) {
  for (const SQLiteStep* step : steps) VELNOR_RETURN_IF_ERROR(step->run(ctx, db));
  return Ok();
}

// Returns a step's error as it is; ApplySQLiteSchemaLocked adds its own prefix.
Status InitDefaults(const Context& ctx, SQLiteDB& db, const std::vector<const StorePart*>& parts) {
  return RunSteps(ctx, db,
                  InRunOrder<SQLiteStep>(kDefaultsOrder, parts, [](const StorePart& p) { return p.SQLiteDefaults(); }));
}

}  // namespace

bool ErrorContainsAny(const Error& err, std::initializer_list<std::string_view> needles) {
  // Only the message is lowered, so a needle with a capital letter never matches.
  std::string text = AsciiLower(err.message());
  for (auto n : needles) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

std::string ComposeSQLiteScript(const std::vector<const StorePart*>& parts) {
  std::string script = "\n";
  for (const SchemaSection* s :
       InRunOrder<SchemaSection>(kScriptOrder, parts, [](const StorePart& p) { return p.SQLiteSchema(); })) {
    // Nothing is put between sections, so each one must end its last statement with a semicolon.
    script += s->sql;
  }
  return script;
}

std::string_view SQLiteSchemaScript() {
  // Composed once, at the first call, and never freed, so the returned view stays valid until the
  // process ends.
  static const auto* script = new std::string(ComposeSQLiteScript(RegisteredStoreParts()));
  return *script;
}

Status InitSQLiteDefaultsLocked(const Context& ctx, SQLiteDB& db) {
  return InitDefaults(ctx, db, RegisteredStoreParts());
}

Status ApplySQLiteSchemaLocked(const Context& ctx, SQLiteDB& db) {
  return ApplySQLiteSchemaLocked(ctx, db, RegisteredStoreParts());
}

Status ApplySQLiteSchemaLocked(const Context& ctx, SQLiteDB& db, const std::vector<const StorePart*>& parts) {
  if (auto st = db.ExecScript(ctx, ComposeSQLiteScript(parts)); !st) {
    return Fail(Wrap(st.error(), "failed to initialize SQLite schema"));
  }
  for (const SQLiteColumnGroup* group :
       InRunOrder<SQLiteColumnGroup>(kColumnOrder, parts, [](const StorePart& p) { return p.SQLiteColumns(); })) {
    for (const SQLiteColumn& c : group->columns) {
      if (auto st = AddColumn(ctx, db, c.table, c.definition); !st) {
        return Fail(Wrap(st.error(), fmt::format("failed to add {}", c.name)));
      }
    }
  }
  // Runs after the column loop, so a step can rely on a column just added to an older table.
  VELNOR_RETURN_IF_ERROR(RunSteps(
      ctx, db,
      InRunOrder<SQLiteStep>(kAfterColumnsOrder, parts, [](const StorePart& p) { return p.SQLiteAfterColumns(); })));
  if (auto st = InitDefaults(ctx, db, parts); !st) {
    return Fail(Wrap(st.error(), "failed to initialize SQLite defaults"));
  }
  return Ok();
}

Status BuildSQLiteSchemaLocked(const Context& ctx, SQLiteDB& db) {
  const auto& parts = RegisteredStoreParts();
  // Renames must precede the script: had it already created a table under the new name, the rename
  // would fail.
  VELNOR_RETURN_IF_ERROR(RunSteps(
      ctx, db,
      InRunOrder<SQLiteStep>(kBeforeScriptOrder, parts, [](const StorePart& p) { return p.SQLiteBeforeScript(); })));
  return ApplySQLiteSchemaLocked(ctx, db, parts);
}

}  // namespace velnor::store
