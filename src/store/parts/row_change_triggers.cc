/*
 * Makes PostgreSQL report writes on watched tables by running one SQL script per table. The two
 * public installers only format their own DROP and CREATE statements; the shared helper puts the
 * lock, the notifying function and the truncation trigger in front and executes the whole. Without
 * PostgreSQL nothing runs and the result is success. A failed script marks the store's triggers
 * failed before its error is returned.
 */
#include "store/parts/row_change_triggers.h"

#include <fmt/format.h>

#include "store/hybrid_store.h"

namespace velnor::store {

namespace {

// Installs the notifying function, table's truncation trigger and the
// statements of triggers under the advisory lock, as one simple query: the
// server runs it as one transaction, which holds the lock until it ends, so
// two starts never drop each other's trigger.
Status InstallTriggers(HybridStore& store, std::string_view table, const std::string& triggers) {
  if (!store.HasPostgreSQL()) return Ok();
  // {0} is the channel and {1} the table. Both are pasted in as plain text, and the table also
  // becomes part of a trigger name, so it must be a bare identifier.
  std::string sql = fmt::format(
      R"SQL(SELECT pg_advisory_xact_lock(hashtext('velnor_row_change_triggers'));
CREATE OR REPLACE FUNCTION velnor_row_changed() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  IF TG_LEVEL = 'STATEMENT' THEN
    PERFORM pg_notify('{0}', TG_TABLE_NAME || ':');
  ELSIF TG_OP = 'DELETE' THEN
    PERFORM pg_notify('{0}', TG_TABLE_NAME || ':' || OLD.id);
  ELSE
    PERFORM pg_notify('{0}', TG_TABLE_NAME || ':' || NEW.id);
  END IF;
  RETURN NULL;
END $fn$;
DROP TRIGGER IF EXISTS velnor_{1}_truncated ON {1};
CREATE TRIGGER velnor_{1}_truncated AFTER TRUNCATE ON {1} FOR EACH STATEMENT EXECUTE FUNCTION velnor_row_changed();
)SQL",
      HybridStore::kRowChangeChannel, table);
  sql += triggers;
  auto c = HybridStore::DBContext();
  auto r = store.DB()->ExecScript(c.ctx, sql);
  c.cancel();
  if (!r) {
    store.RowChangeTriggersFailed();
    return Fail(Wrap(r.error(), fmt::format("install the row change triggers of {}", table)));
  }
  return Ok();
}

}  // namespace

// update_condition becomes the trigger's WHEN clause, so PostgreSQL does not even call the
// function for an update that the condition leaves out.
Status InstallRowChangeTriggers(HybridStore& store, std::string_view table, std::string_view update_condition) {
  return InstallTriggers(
      store, table,
      fmt::format(
          R"SQL(DROP TRIGGER IF EXISTS velnor_{0}_inserted ON {0};
CREATE TRIGGER velnor_{0}_inserted AFTER INSERT ON {0} FOR EACH ROW EXECUTE FUNCTION velnor_row_changed();
DROP TRIGGER IF EXISTS velnor_{0}_updated ON {0};
CREATE TRIGGER velnor_{0}_updated AFTER UPDATE ON {0} FOR EACH ROW WHEN ({1}) EXECUTE FUNCTION velnor_row_changed();
DROP TRIGGER IF EXISTS velnor_{0}_deleted ON {0};
CREATE TRIGGER velnor_{0}_deleted AFTER DELETE ON {0} FOR EACH ROW EXECUTE FUNCTION velnor_row_changed();
)SQL",
          table, update_condition));
}

// Each table gets its own transaction and the first failure ends the loop: tables before it keep
// their new triggers, those after it are not touched.
Status InstallTableChangeTriggers(HybridStore& store, std::span<const std::string_view> tables) {
  for (std::string_view table : tables) {
    VELNOR_RETURN_IF_ERROR(InstallTriggers(
        store, table,
        fmt::format(R"SQL(DROP TRIGGER IF EXISTS velnor_{0}_changed ON {0};
CREATE TRIGGER velnor_{0}_changed AFTER INSERT OR UPDATE OR DELETE ON {0} FOR EACH STATEMENT EXECUTE FUNCTION velnor_row_changed();
)SQL",
                    table)));
  }
  return Ok();
}

}  // namespace velnor::store
