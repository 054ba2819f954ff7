/*
 * Holds the PostgreSQL scripts for the WAF tables and runs them. MigrateWAF is the outer step: it
 * calls InitWAFSchema and then an optional callback that installs a rule bundle. InitWAFSchema
 * runs the creation script first and the upgrade script second, because the upgrade alters tables
 * that the creation makes. Tables, columns and indexes are created with IF NOT EXISTS, so a later
 * run passes over those already there. A failing step ends the sequence and its error comes back
 * wrapped with what was being done.
 */
#include "store/waf_tables.h"

namespace velnor::store {
namespace {

// waf_rules has to come before waf_blocks, whose rule_id refers to it. ON DELETE SET NULL keeps
// the row of a block when its rule is deleted and only clears the link. CREATE TABLE IF NOT EXISTS
// leaves an existing table as it is, so a column added here alone never reaches an older database;
// it needs an ALTER TABLE in kUpgrade too. Indexes on columns that an older table may lack, such
// as priority or bundle_id, belong in kUpgrade after that ALTER, since an index on a missing
// column fails.
constexpr std::string_view kCreation = R"SQL(
CREATE TABLE IF NOT EXISTS waf_rules (
  id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
  name VARCHAR(255) NOT NULL,
  description TEXT,
  pattern TEXT NOT NULL,
  category VARCHAR(50) NOT NULL,
  severity INTEGER NOT NULL DEFAULT 5,
  action VARCHAR(32) NOT NULL DEFAULT 'block',
  priority INTEGER NOT NULL DEFAULT 1000,
  mode VARCHAR(32) NOT NULL DEFAULT 'active',
  definition_json JSONB,
  expression TEXT,
  enabled BOOLEAN NOT NULL DEFAULT true,
  source VARCHAR(50) NOT NULL DEFAULT 'custom',
  managed BOOLEAN NOT NULL DEFAULT false,
  editable BOOLEAN NOT NULL DEFAULT true,
  enabled_by_default BOOLEAN NOT NULL DEFAULT true,
  signature_id VARCHAR(255),
  bundle_id VARCHAR(255),
  bundle_version VARCHAR(100),
  superseded_by VARCHAR(255),
  created_at TIMESTAMP NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS waf_blocks (
  id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
  rule_id UUID REFERENCES waf_rules(id) ON DELETE SET NULL,
  client_ip INET NOT NULL,
  asn INTEGER,
  isp VARCHAR(255),
  country VARCHAR(2),
  request_uri TEXT NOT NULL,
  request_method VARCHAR(10) NOT NULL,
  user_agent TEXT,
  matched_pattern TEXT,
  blocked_at TIMESTAMP NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS asn_reputation (
  asn INTEGER PRIMARY KEY,
  isp_name VARCHAR(255) NOT NULL,
  country VARCHAR(2),
  reputation_score INTEGER NOT NULL DEFAULT 50,
  total_blocks INTEGER NOT NULL DEFAULT 0,
  last_incident TIMESTAMP,
  is_bulletproof BOOLEAN NOT NULL DEFAULT false,
  created_at TIMESTAMP NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_waf_rules_category ON waf_rules (category);
CREATE INDEX IF NOT EXISTS idx_waf_rules_enabled ON waf_rules (enabled) WHERE enabled = true;
CREATE INDEX IF NOT EXISTS idx_waf_rules_source ON waf_rules (source);
CREATE INDEX IF NOT EXISTS idx_waf_rules_created_at ON waf_rules (created_at);
CREATE INDEX IF NOT EXISTS idx_waf_blocks_client_ip ON waf_blocks (client_ip);
CREATE INDEX IF NOT EXISTS idx_waf_blocks_asn ON waf_blocks (asn);
CREATE INDEX IF NOT EXISTS idx_waf_blocks_blocked_at ON waf_blocks (blocked_at);
CREATE INDEX IF NOT EXISTS idx_waf_blocks_rule_id ON waf_blocks (rule_id);
CREATE INDEX IF NOT EXISTS idx_waf_blocks_country ON waf_blocks (country);
CREATE INDEX IF NOT EXISTS idx_asn_reputation_score ON asn_reputation (reputation_score);
CREATE INDEX IF NOT EXISTS idx_asn_reputation_bulletproof ON asn_reputation (is_bulletproof) WHERE is_bulletproof = true;
)SQL";

// The wording with which kUpgrade first inserts the rule. It is a macro because adjacent string
// literals are joined at compile time, which lets it sit between two raw strings of the script. It
// lands inside a single-quoted SQL literal, so an apostrophe in the text would end that literal
// early and break the whole batch.
#define VELNOR_BOLA_DESC                                                                          \
  "Flags a request of one tenant that touches an object first seen from another tenant. The WAF " \
  "engine drives this rule in code, so it has no pattern; the row exists so that WAF blocks can "  \
  "refer to it."
// The final wording, with the code path added. A macro is expanded where it is used, so it may
// name VELNOR_BOLA_DESC_TRIMMED before that is defined. On a newly inserted row the script strips
// the last period and appends the path and a period, which gives exactly this text, so the closing
// UPDATE finds nothing to change there.
#define VELNOR_BOLA_ANNOTATED VELNOR_BOLA_DESC_TRIMMED " Code path: internal/waf/cross_tenant.cc."
// The same text as VELNOR_BOLA_DESC without its last period, as RTRIM leaves it in the script. The
// two must be edited together; otherwise a new row is first annotated with one wording and then
// rewritten with the other.
#define VELNOR_BOLA_DESC_TRIMMED                                                                  \
  "Flags a request of one tenant that touches an object first seen from another tenant. The WAF " \
  "engine drives this rule in code, so it has no pattern; the row exists so that WAF blocks can "  \
  "refer to it"

// The order matters. Columns such as action and priority are added without a default, so old rows
// hold NULL, and the defaults set next apply to later inserts only. The UPDATEs fill the gaps, and
// only then can SET NOT NULL succeed. An old row with enabled = false and none of these columns
// ends with action 'block', priority 1000, mode 'disabled' and enabled_by_default false. The
// unique index on signature_id must exist before the INSERTs, as ON CONFLICT needs it; it admits
// many NULLs, so rules without a signature don't collide.
constexpr std::string_view kUpgrade = R"SQL(
ALTER TABLE waf_rules ADD COLUMN IF NOT EXISTS managed BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE waf_rules ADD COLUMN IF NOT EXISTS editable BOOLEAN NOT NULL DEFAULT true;
ALTER TABLE waf_rules ADD COLUMN IF NOT EXISTS enabled_by_default BOOLEAN;
ALTER TABLE waf_rules ADD COLUMN IF NOT EXISTS action VARCHAR(32);
ALTER TABLE waf_rules ADD COLUMN IF NOT EXISTS priority INTEGER;
ALTER TABLE waf_rules ADD COLUMN IF NOT EXISTS mode VARCHAR(32);
ALTER TABLE waf_rules ADD COLUMN IF NOT EXISTS definition_json JSONB;
ALTER TABLE waf_rules ADD COLUMN IF NOT EXISTS expression TEXT;
ALTER TABLE waf_rules ADD COLUMN IF NOT EXISTS signature_id VARCHAR(255);
ALTER TABLE waf_rules ADD COLUMN IF NOT EXISTS bundle_id VARCHAR(255);
ALTER TABLE waf_rules ADD COLUMN IF NOT EXISTS bundle_version VARCHAR(100);
ALTER TABLE waf_rules ADD COLUMN IF NOT EXISTS superseded_by VARCHAR(255);
ALTER TABLE waf_rules ADD COLUMN IF NOT EXISTS fields TEXT[] NOT NULL DEFAULT '{}';

ALTER TABLE waf_rules ALTER COLUMN source SET DEFAULT 'custom';
ALTER TABLE waf_rules ALTER COLUMN enabled_by_default SET DEFAULT true;
ALTER TABLE waf_rules ALTER COLUMN action SET DEFAULT 'block';
ALTER TABLE waf_rules ALTER COLUMN priority SET DEFAULT 1000;
ALTER TABLE waf_rules ALTER COLUMN mode SET DEFAULT 'active';

ALTER TABLE waf_blocks ADD COLUMN IF NOT EXISTS escalate_to_firewall BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE waf_blocks ADD COLUMN IF NOT EXISTS ban_expires_at TIMESTAMP;
ALTER TABLE waf_blocks ADD COLUMN IF NOT EXISTS ban_reason VARCHAR(64);
ALTER TABLE waf_blocks ADD COLUMN IF NOT EXISTS unbanned_at TIMESTAMP;
ALTER TABLE waf_blocks ADD COLUMN IF NOT EXISTS unbanned_by VARCHAR(64);
CREATE INDEX IF NOT EXISTS idx_waf_blocks_active_bans ON waf_blocks (client_ip, blocked_at)
  WHERE escalate_to_firewall = true AND unbanned_at IS NULL;

UPDATE waf_rules SET source = 'custom' WHERE source IS NULL OR source = '' OR source = 'manual';

UPDATE waf_rules
   SET managed = (source IN ('system', 'intel')), editable = NOT (source IN ('system', 'intel'))
 WHERE managed IS DISTINCT FROM (source IN ('system', 'intel'))
    OR editable IS DISTINCT FROM NOT (source IN ('system', 'intel'));

UPDATE waf_rules SET enabled_by_default = enabled WHERE enabled_by_default IS NULL;
UPDATE waf_rules SET enabled_by_default = true WHERE enabled_by_default IS NULL;

UPDATE waf_rules SET action = 'block' WHERE action IS NULL OR action = '';
UPDATE waf_rules SET priority = 1000 WHERE priority IS NULL;
UPDATE waf_rules SET mode = CASE WHEN enabled THEN 'active' ELSE 'disabled' END WHERE mode IS NULL OR mode = '';

ALTER TABLE waf_rules ALTER COLUMN action SET NOT NULL;
ALTER TABLE waf_rules ALTER COLUMN priority SET NOT NULL;
ALTER TABLE waf_rules ALTER COLUMN mode SET NOT NULL;
ALTER TABLE waf_rules ALTER COLUMN enabled_by_default SET NOT NULL;

CREATE UNIQUE INDEX IF NOT EXISTS uq_waf_rules_signature_id ON waf_rules (signature_id);
CREATE INDEX IF NOT EXISTS idx_waf_rules_priority ON waf_rules (priority);
CREATE INDEX IF NOT EXISTS idx_waf_rules_action ON waf_rules (action);
CREATE INDEX IF NOT EXISTS idx_waf_rules_mode ON waf_rules (mode);
CREATE INDEX IF NOT EXISTS idx_waf_rules_bundle ON waf_rules (bundle_id, bundle_version);

CREATE TABLE IF NOT EXISTS waf_audit_events (
  id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
  event_at TIMESTAMP NOT NULL DEFAULT NOW(),
  action VARCHAR(64) NOT NULL,
  host VARCHAR(255),
  vhost VARCHAR(255),
  client_ip INET,
  method VARCHAR(10),
  path TEXT,
  user_agent TEXT,
  rule_id VARCHAR(255),
  rule_name VARCHAR(255),
  reason TEXT,
  status INTEGER,
  country VARCHAR(2),
  host_ban BOOLEAN NOT NULL DEFAULT false
);
CREATE INDEX IF NOT EXISTS idx_waf_audit_events_event_at ON waf_audit_events (event_at DESC);
CREATE INDEX IF NOT EXISTS idx_waf_audit_events_action ON waf_audit_events (action, event_at DESC);
CREATE INDEX IF NOT EXISTS idx_waf_audit_events_vhost ON waf_audit_events (vhost, event_at DESC) WHERE vhost IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_waf_audit_events_client_ip ON waf_audit_events (client_ip, event_at DESC) WHERE client_ip IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_waf_audit_events_rule_id ON waf_audit_events (rule_id, event_at DESC) WHERE rule_id IS NOT NULL;

UPDATE waf_rules SET action = 'log'
 WHERE action = 'block' AND signature_id IN (
   'velnor.auth.bola_cross_tenant', 'velnor.auth.session_anomaly',
   'velnor.auth.mass_assignment.password_hash', 'velnor.auth.mass_assignment.csrf_token',
   'velnor.auth.mass_assignment.supervisor_pin_hash', 'velnor.auth.mass_assignment.mfa_secret',
   'velnor.auth.mass_assignment.server_timestamps', 'velnor.api.mass_assignment', 'velnor.graphql.probe');

INSERT INTO waf_rules (name, description, pattern, category, severity, action, priority, mode, definition_json,
                       expression, fields, enabled, source, managed, editable, enabled_by_default, signature_id,
                       bundle_id, bundle_version, created_at, updated_at)
VALUES
  ('BOLA-CrossTenant', ')SQL" VELNOR_BOLA_DESC R"SQL(',
   '', 'auth', 8, 'log', 1000, 'active', NULL, '', ARRAY['url', 'headers'], true, 'baseline', true, false, true,
   'velnor.auth.bola_cross_tenant', 'velnor-baseline-synthetic', '1', NOW(), NOW()),
  ('SessionAnomaly', 'Flags a session that is used from a new client address or user agent. The WAF engine drives this rule in code, so it has no pattern; the row exists so that WAF blocks can refer to it.',
   '', 'auth', 5, 'log', 1000, 'active', NULL, '', ARRAY['headers'], true, 'baseline', true, false, true,
   'velnor.auth.session_anomaly', 'velnor-baseline-synthetic', '1', NOW(), NOW()),
  ('MgmtVHostAllowlist', 'Flags a request to an allow-listed management virtual host from an address outside its list. The WAF engine drives this rule in code, so it has no pattern; the row exists so that WAF blocks can refer to it.',
   '', 'auth', 7, 'block', 1000, 'active', NULL, '', ARRAY['headers'], true, 'baseline', true, false, true,
   'velnor.auth.mgmt_vhost_allowlist', 'velnor-baseline-synthetic', '1', NOW(), NOW())
ON CONFLICT (signature_id) DO NOTHING;

INSERT INTO waf_rules (name, description, pattern, category, severity, action, priority, mode, definition_json,
                       expression, fields, enabled, source, managed, editable, enabled_by_default, signature_id,
                       bundle_id, bundle_version, created_at, updated_at)
VALUES
  ('WAF-Log-Brute-Force', 'Flags many 401 answers on the login path from one address. The WAF engine drives this rule in code, so it has no pattern; the row exists so that WAF blocks can refer to it.',
   '', 'auth', 5, 'log', 1000, 'active', NULL, '', ARRAY['url', 'headers'], true, 'baseline', true, false, true,
   'velnor.auth.brute_force', 'velnor-baseline-synthetic', '1', NOW(), NOW()),
  ('WAF-Log-SessionEnumeration', 'Flags many 401 answers on the session path from one address. The WAF engine drives this rule in code, so it has no pattern; the row exists so that WAF blocks can refer to it.',
   '', 'auth', 5, 'log', 1000, 'active', NULL, '', ARRAY['url', 'headers'], true, 'baseline', true, false, true,
   'velnor.auth.session_enumeration', 'velnor-baseline-synthetic', '1', NOW(), NOW()),
  ('WAF-Log-Credential-Stuffing', 'Flags many 401 answers on one path from one /24 network. The WAF engine drives this rule in code, so it has no pattern; the row exists so that WAF blocks can refer to it.',
   '', 'auth', 6, 'log', 1000, 'active', NULL, '', ARRAY['url', 'headers'], true, 'baseline', true, false, true,
   'velnor.auth.credential_stuffing', 'velnor-baseline-synthetic', '1', NOW(), NOW())
ON CONFLICT (signature_id) DO NOTHING;

UPDATE waf_rules
   SET description = RTRIM(COALESCE(description, ''), '.') || ' Code path: internal/waf/' ||
       CASE signature_id
         WHEN 'velnor.auth.bola_cross_tenant' THEN 'cross_tenant.cc'
         WHEN 'velnor.auth.session_anomaly' THEN 'session_guard.cc'
         WHEN 'velnor.auth.mgmt_vhost_allowlist' THEN 'session_guard.cc'
         ELSE 'auth_path_limits.cc'
       END || '.'
 WHERE signature_id IN ('velnor.auth.bola_cross_tenant', 'velnor.auth.session_anomaly',
                        'velnor.auth.mgmt_vhost_allowlist', 'velnor.auth.brute_force',
                        'velnor.auth.session_enumeration', 'velnor.auth.credential_stuffing')
   AND strpos(COALESCE(description, ''), 'Code path: internal/waf/') = 0;

UPDATE waf_rules
   SET description = RTRIM(COALESCE(description, ''), '.') || ' Code path: internal/waf/' ||
       CASE signature_id WHEN 'velnor.auth.bola_cross_tenant' THEN 'cross_tenant.cc' ELSE 'session_guard.cc' END || '.'
 WHERE signature_id IN ('velnor.auth.bola_cross_tenant', 'velnor.auth.session_anomaly',
                        'velnor.auth.mgmt_vhost_allowlist')
   AND strpos(COALESCE(description, ''), 'Code path: internal/waf/cross_tenant.cc') = 0
   AND strpos(COALESCE(description, ''), 'Code path: internal/waf/session_guard.cc') = 0;

UPDATE waf_blocks b
   SET rule_id = (SELECT r.id FROM waf_rules r WHERE r.name = b.matched_pattern)
 WHERE b.rule_id IS NULL AND b.matched_pattern IS NOT NULL;

UPDATE waf_rules SET description = ')SQL" VELNOR_BOLA_ANNOTATED R"SQL(', updated_at = NOW()
 WHERE signature_id = 'velnor.auth.bola_cross_tenant'
   AND description IS DISTINCT FROM ')SQL" VELNOR_BOLA_ANNOTATED R"SQL(';
)SQL";

}  // namespace

// The view points at a string literal, which lives as long as the program, so a caller may keep
// it.
std::string_view WAFCreationBatch() { return kCreation; }
// Must run after the creation batch. A seed row that already exists is left alone by ON CONFLICT
// DO NOTHING. The first annotating UPDATE adds a code path only where strpos finds none: for
// velnor.auth.brute_force, "x." becomes "x Code path: internal/waf/auth_path_limits.cc.", and the
// next run skips the row. The index on active bans leaves the expiry out, because the predicate of
// a partial index can't depend on the current time; a query has to test ban_expires_at itself.
std::string_view WAFUpgradeBatch() { return kUpgrade; }
// Returns the text that the last UPDATE of kUpgrade writes. Both come from one macro, so the
// wording in the program and in the row agree once the batch has run. That UPDATE compares with IS
// DISTINCT FROM, which also catches a NULL description and leaves updated_at alone when the text
// already matches.
std::string_view BolaCrossTenantDescription() { return VELNOR_BOLA_ANNOTATED; }

// Both pointers may be null. Without a logger the work is done silently; without a pool there is
// nothing to set up and the result is Ok, so a caller can't tell from the status alone whether any
// tables were made.
Status InitWAFSchema(PgPool* pool, core::StructuredLogger* logger, const Context& parent) {
  if (pool == nullptr) {
    if (logger) logger->Info("waf_schema_skipped", {{"reason", "postgresql_not_configured"}});
    return Ok();
  }
  // One limit of 30 seconds covers both scripts together: if the creation takes 20, the upgrade
  // has 10 left. The deadline derives from parent, and both scripts run under c.ctx.
  auto c = WithTimeout(parent, Duration::Seconds(30));
  auto created = pool->ExecScript(c.ctx, kCreation);
  if (!created) {
    // This early return needs its own cancel, since the one further down is not reached from here.
    c.cancel();
    return Fail(Wrap(created.error(), "failed to create WAF schema"));
  }
  // Reached only when the creation succeeded, because the ALTER statements need waf_rules and
  // waf_blocks to exist.
  auto upgraded = pool->ExecScript(c.ctx, kUpgrade);
  // Cancelled before the result is looked at, so that one call serves both success and failure. No
  // SQL may use c.ctx after this point.
  c.cancel();
  if (!upgraded) return Fail(Wrap(upgraded.error(), "failed to upgrade WAF schema"));
  if (logger) logger->Info("waf_schema_initialized");
  return Ok();
}

// Logs the start, prepares the schema, then runs install_bundle, which can therefore count on the
// upgraded columns and the unique signature index when a pool is given. With a null pool
// InitWAFSchema returns Ok and install_bundle is still called, so the callback has to cope with
// that case itself.
Status MigrateWAF(PgPool* pool, core::StructuredLogger* logger, const std::function<Status()>& install_bundle,
                  const Context& parent) {
  if (logger) logger->Info("waf_migration_started");
  // Errors gather context from the inside out: a failed creation arrives here as "failed to create
  // WAF schema" and gets "failed to initialize WAF schema" added. The bundle isn't tried after
  // such a failure.
  if (auto st = InitWAFSchema(pool, logger, parent); !st) {
    return Fail(Wrap(st.error(), "failed to initialize WAF schema"));
  }
  // An empty std::function throws when called, so this test is what makes the callback optional.
  if (install_bundle) {
    if (auto st = install_bundle(); !st) return Fail(Wrap(st.error(), "failed to insert default WAF rules"));
  }
  // Logged only when each step returned Ok; a started event without this one means that the
  // migration returned an error or did not finish.
  if (logger) logger->Info("waf_migration_completed");
  return Ok();
}

}  // namespace velnor::store
