#include "store/parts/row_change_triggers.h"

#include <fmt/format.h>

#include "store/hybrid_store.h"

namespace velnor::store {

Status InstallRowChangeTriggers(HybridStore& store, std::string_view table, std::string_view update_condition) {
  if (!store.HasPostgreSQL()) return Ok();
  // One simple query: the server runs it as one transaction, which holds
  // the lock until it ends, so two starts never drop each other's trigger.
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
DROP TRIGGER IF EXISTS velnor_{1}_inserted ON {1};
CREATE TRIGGER velnor_{1}_inserted AFTER INSERT ON {1} FOR EACH ROW EXECUTE FUNCTION velnor_row_changed();
DROP TRIGGER IF EXISTS velnor_{1}_updated ON {1};
CREATE TRIGGER velnor_{1}_updated AFTER UPDATE ON {1} FOR EACH ROW WHEN ({2}) EXECUTE FUNCTION velnor_row_changed();
DROP TRIGGER IF EXISTS velnor_{1}_deleted ON {1};
CREATE TRIGGER velnor_{1}_deleted AFTER DELETE ON {1} FOR EACH ROW EXECUTE FUNCTION velnor_row_changed();
DROP TRIGGER IF EXISTS velnor_{1}_truncated ON {1};
CREATE TRIGGER velnor_{1}_truncated AFTER TRUNCATE ON {1} FOR EACH STATEMENT EXECUTE FUNCTION velnor_row_changed();
)SQL",
      HybridStore::kRowChangeChannel, table, update_condition);
  auto c = HybridStore::DBContext();
  auto r = store.DB()->ExecScript(c.ctx, sql);
  c.cancel();
  if (!r) {
    store.RowChangeTriggersFailed();
    return Fail(Wrap(r.error(), fmt::format("install the row change triggers of {}", table)));
  }
  return Ok();
}

}  // namespace velnor::store
