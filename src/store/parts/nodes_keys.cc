/*
 * Keeps a table of trimmed node public keys in step with the nodes table and answers whether a key
 * is taken. The install step creates the table, its index and the triggers, then repairs the rows.
 * It has to run before the lookup, which reads node_keys alone. From then on the triggers maintain
 * the rows inside the database, so the C++ code here keeps no state of its own.
 */
#include "store/parts/nodes_keys.h"

#include "store/hybrid_store.h"

namespace velnor::store {

// The repair deletes before it inserts. Take a node whose key went from k1 to k2 while no trigger
// was installed: its row no longer matches and is deleted, and only then does the insert find the
// node without a row and add k2.
Status InstallNodeKeys(HybridStore& store) {
  if (!store.HasPostgreSQL()) return Ok();
  // One simple query, so one transaction. The share lock on nodes holds
  // off every writer while the rows are compared, so none can change a key
  // between the comparison and the triggers taking over; a start repairs
  // whatever happened while no trigger was installed.
  constexpr std::string_view kInstall = R"SQL(SELECT pg_advisory_xact_lock(hashtext('velnor_node_keys'));
CREATE TABLE IF NOT EXISTS node_keys (
  node_id TEXT PRIMARY KEY,
  key TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_node_keys_key ON node_keys (key);
CREATE OR REPLACE FUNCTION velnor_node_key_changed() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    DELETE FROM node_keys;
    RETURN NULL;
  END IF;
  IF TG_OP <> 'INSERT' THEN
    DELETE FROM node_keys WHERE node_id = OLD.id;
  END IF;
  IF TG_OP <> 'DELETE' AND btrim(NEW.e2e_public_key) <> '' THEN
    INSERT INTO node_keys (node_id, key) VALUES (NEW.id, btrim(NEW.e2e_public_key))
      ON CONFLICT (node_id) DO UPDATE SET key = EXCLUDED.key;
  END IF;
  RETURN NULL;
END $fn$;
CREATE OR REPLACE TRIGGER velnor_node_keys_inserted AFTER INSERT ON nodes FOR EACH ROW
  WHEN (btrim(NEW.e2e_public_key) <> '') EXECUTE FUNCTION velnor_node_key_changed();
CREATE OR REPLACE TRIGGER velnor_node_keys_updated AFTER UPDATE ON nodes FOR EACH ROW
  WHEN (OLD.id IS DISTINCT FROM NEW.id OR OLD.e2e_public_key IS DISTINCT FROM NEW.e2e_public_key)
  EXECUTE FUNCTION velnor_node_key_changed();
CREATE OR REPLACE TRIGGER velnor_node_keys_deleted AFTER DELETE ON nodes FOR EACH ROW
  EXECUTE FUNCTION velnor_node_key_changed();
CREATE OR REPLACE TRIGGER velnor_node_keys_truncated AFTER TRUNCATE ON nodes FOR EACH STATEMENT
  EXECUTE FUNCTION velnor_node_key_changed();
LOCK TABLE nodes IN SHARE MODE;
DELETE FROM node_keys k WHERE NOT EXISTS (
  SELECT 1 FROM nodes n WHERE n.id = k.node_id AND btrim(n.e2e_public_key) = k.key);
INSERT INTO node_keys (node_id, key)
  SELECT n.id, btrim(n.e2e_public_key) FROM nodes n
  WHERE btrim(n.e2e_public_key) <> '' AND NOT EXISTS (SELECT 1 FROM node_keys k WHERE k.node_id = n.id);
)SQL";
  auto c = HybridStore::DBContext();
  auto r = store.DB()->ExecScript(c.ctx, kInstall);
  c.cancel();
  if (!r) return Fail(r.error());
  return Ok();
}

Result<bool> NodeKeyHeldPG(PgQuerier& q, const Context& ctx, const std::string& key, const std::string& except_id) {
  // An empty except_id drops the second condition, so any holder of the key counts.
  auto r = except_id.empty()
               ? q.Exec(ctx, "SELECT EXISTS (SELECT 1 FROM node_keys WHERE key = $1)", {key})
               : q.Exec(ctx, "SELECT EXISTS (SELECT 1 FROM node_keys WHERE key = $1 AND node_id <> $2)",
                        {key, except_id});
  // A failed query is returned as an error and never as false, which would read as a free key.
  if (!r) return Fail(r.error());
  VELNOR_ASSIGN_OR_RETURN(auto row, r->First());
  bool held = false;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&held));
  return held;
}

}  // namespace velnor::store
