// The service, domain and certificate tables of both databases.
#include "store/parts/ingress_part.h"

#include "store/sqlite_db.h"
#include "store/sqlite_schema.h"

namespace velnor::store {
namespace {

// ingress.tables
constexpr std::string_view kPgTables = R"SQL(DO $$ BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.tables WHERE table_schema = 'public' AND table_name = 'resources')
     AND NOT EXISTS (SELECT 1 FROM information_schema.tables WHERE table_schema = 'public' AND table_name = 'services') THEN
    ALTER TABLE resources RENAME TO services;
  END IF;
END $$;

CREATE TABLE IF NOT EXISTS services (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  public_host TEXT,
  path TEXT NOT NULL DEFAULT '/',
  domain_id TEXT,
  subdomain TEXT,
  target_peer_id TEXT REFERENCES nodes(id) ON DELETE SET NULL,
  mesh_address_family TEXT NOT NULL DEFAULT '',
  target_ip TEXT,
  target_port INTEGER,
  local_forward TEXT NOT NULL DEFAULT '',
  protocol TEXT,
  protection_mode TEXT NOT NULL DEFAULT 'none',
  password_hash TEXT,
  pin_hash TEXT,
  allowed_user_ids TEXT,
  allowed_team_ids TEXT,
  load_balance TEXT NOT NULL DEFAULT '',
  backends TEXT,
  sticky_cookie_name TEXT,
  dial_timeout INTEGER NOT NULL DEFAULT 0,
  response_header_timeout INTEGER NOT NULL DEFAULT 0,
  idle_conn_timeout INTEGER NOT NULL DEFAULT 0,
  max_request_body_size BIGINT NOT NULL DEFAULT 0,
  set_request_headers TEXT,
  set_response_headers TEXT,
  clear_response_headers TEXT,
  pass_host_header BOOLEAN NOT NULL DEFAULT true,
  rewrite_redirects BOOLEAN NOT NULL DEFAULT true,
  enabled BOOLEAN NOT NULL DEFAULT true,
  status TEXT NOT NULL DEFAULT 'unknown',
  status_message TEXT,
  status_checked TIMESTAMPTZ,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  owner_id TEXT,
  allowed_methods TEXT,
  allowed_content_types TEXT,
  suppressed_rules TEXT,
  rate_limit_per_second INTEGER NOT NULL DEFAULT 0,
  rate_limit_burst INTEGER NOT NULL DEFAULT 0,
  anomaly_enabled BOOLEAN NOT NULL DEFAULT false,
  country_allowlist TEXT,
  country_denylist TEXT
);

DO $$ BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.columns
             WHERE table_name = 'services' AND column_name = 'local_forward' AND data_type = 'boolean') THEN
    ALTER TABLE services ALTER COLUMN local_forward DROP DEFAULT;
    ALTER TABLE services ALTER COLUMN local_forward TYPE TEXT
      USING (CASE WHEN local_forward THEN 'localhost' ELSE '' END);
    ALTER TABLE services ALTER COLUMN local_forward SET DEFAULT '';
  END IF;
END $$;

DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'mesh_address_family') THEN
    ALTER TABLE services ADD COLUMN mesh_address_family TEXT NOT NULL DEFAULT '';
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'protection_mode') THEN
    ALTER TABLE services ADD COLUMN protection_mode TEXT NOT NULL DEFAULT 'none';
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'allowed_methods') THEN
    ALTER TABLE services ADD COLUMN allowed_methods TEXT;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'allowed_content_types') THEN
    ALTER TABLE services ADD COLUMN allowed_content_types TEXT;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'suppressed_rules') THEN
    ALTER TABLE services ADD COLUMN suppressed_rules TEXT;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'rate_limit_per_second') THEN
    ALTER TABLE services ADD COLUMN rate_limit_per_second INTEGER NOT NULL DEFAULT 0;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'rate_limit_burst') THEN
    ALTER TABLE services ADD COLUMN rate_limit_burst INTEGER NOT NULL DEFAULT 0;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'anomaly_enabled') THEN
    ALTER TABLE services ADD COLUMN anomaly_enabled BOOLEAN NOT NULL DEFAULT false;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'country_allowlist') THEN
    ALTER TABLE services ADD COLUMN country_allowlist TEXT;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'country_denylist') THEN
    ALTER TABLE services ADD COLUMN country_denylist TEXT;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'load_balance') THEN
    ALTER TABLE services ADD COLUMN load_balance TEXT NOT NULL DEFAULT '';
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'backends') THEN
    ALTER TABLE services ADD COLUMN backends TEXT;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'sticky_cookie_name') THEN
    ALTER TABLE services ADD COLUMN sticky_cookie_name TEXT;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'dial_timeout') THEN
    ALTER TABLE services ADD COLUMN dial_timeout INTEGER NOT NULL DEFAULT 0;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'response_header_timeout') THEN
    ALTER TABLE services ADD COLUMN response_header_timeout INTEGER NOT NULL DEFAULT 0;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'idle_conn_timeout') THEN
    ALTER TABLE services ADD COLUMN idle_conn_timeout INTEGER NOT NULL DEFAULT 0;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'max_request_body_size') THEN
    ALTER TABLE services ADD COLUMN max_request_body_size BIGINT NOT NULL DEFAULT 0;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'set_request_headers') THEN
    ALTER TABLE services ADD COLUMN set_request_headers TEXT;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'set_response_headers') THEN
    ALTER TABLE services ADD COLUMN set_response_headers TEXT;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'clear_response_headers') THEN
    ALTER TABLE services ADD COLUMN clear_response_headers TEXT;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'password_hash') THEN
    ALTER TABLE services ADD COLUMN password_hash TEXT;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'services' AND column_name = 'pin_hash') THEN
    ALTER TABLE services ADD COLUMN pin_hash TEXT;
  END IF;
END $$;

DO $$ BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.tables WHERE table_schema = 'public' AND table_name = 'resource_access')
     AND NOT EXISTS (SELECT 1 FROM information_schema.tables WHERE table_schema = 'public' AND table_name = 'service_access') THEN
    ALTER TABLE resource_access RENAME TO service_access;
  END IF;
END $$;

DO $$
BEGIN
  UPDATE services SET allowed_methods = '' WHERE allowed_methods IS NULL;
  UPDATE services SET allowed_content_types = '' WHERE allowed_content_types IS NULL;
  UPDATE services SET suppressed_rules = '' WHERE suppressed_rules IS NULL;
  UPDATE services SET country_allowlist = '' WHERE country_allowlist IS NULL;
  UPDATE services SET country_denylist = '' WHERE country_denylist IS NULL;
  BEGIN
    ALTER TABLE services ALTER COLUMN allowed_methods SET DEFAULT '';
  EXCEPTION WHEN OTHERS THEN NULL;
  END;
  BEGIN
    ALTER TABLE services ALTER COLUMN allowed_content_types SET DEFAULT '';
  EXCEPTION WHEN OTHERS THEN NULL;
  END;
  BEGIN
    ALTER TABLE services ALTER COLUMN suppressed_rules SET DEFAULT '';
  EXCEPTION WHEN OTHERS THEN NULL;
  END;
  BEGIN
    ALTER TABLE services ALTER COLUMN country_allowlist SET DEFAULT '';
  EXCEPTION WHEN OTHERS THEN NULL;
  END;
  BEGIN
    ALTER TABLE services ALTER COLUMN country_denylist SET DEFAULT '';
  EXCEPTION WHEN OTHERS THEN NULL;
  END;
END $$;

DO $$ BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'service_access' AND column_name = 'resource_id')
     AND NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'service_access' AND column_name = 'service_id') THEN
    ALTER TABLE service_access RENAME COLUMN resource_id TO service_id;
  END IF;
END $$;

CREATE TABLE IF NOT EXISTS service_access (
  service_id TEXT NOT NULL REFERENCES services(id) ON DELETE CASCADE,
  user_id TEXT REFERENCES users(id) ON DELETE CASCADE,
  team_id TEXT REFERENCES teams(id) ON DELETE CASCADE,
  CHECK (user_id IS NOT NULL OR team_id IS NOT NULL)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_service_access_user ON service_access (service_id, user_id) WHERE user_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_service_access_team ON service_access (service_id, team_id) WHERE team_id IS NOT NULL;

DO $$ BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.tables WHERE table_schema = 'public' AND table_name = 'resource_path_rules')
     AND NOT EXISTS (SELECT 1 FROM information_schema.tables WHERE table_schema = 'public' AND table_name = 'service_path_rules') THEN
    ALTER TABLE resource_path_rules RENAME TO service_path_rules;
  END IF;
  IF EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'service_path_rules' AND column_name = 'resource_id')
     AND NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'service_path_rules' AND column_name = 'service_id') THEN
    ALTER TABLE service_path_rules RENAME COLUMN resource_id TO service_id;
  END IF;
END $$;

DO $$ BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.tables WHERE table_schema = 'public' AND table_name = 'api_tokens')
     AND NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'api_tokens' AND column_name = 'mint_rotation_seq') THEN
    ALTER TABLE api_tokens ADD COLUMN mint_rotation_seq INTEGER NOT NULL DEFAULT 0;
  END IF;
END $$;

CREATE TABLE IF NOT EXISTS service_path_rules (
  id TEXT PRIMARY KEY,
  service_id TEXT NOT NULL REFERENCES services(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  path_match_type TEXT NOT NULL DEFAULT 'prefix',
  mode TEXT NOT NULL DEFAULT 'none',
  password_hash TEXT,
  pin_hash TEXT,
  allowed_user_ids TEXT,
  allowed_team_ids TEXT,
  enabled BOOLEAN NOT NULL DEFAULT true,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS ingress_protection_state (
  target_id TEXT NOT NULL,
  client_ip TEXT NOT NULL,
  failures INTEGER NOT NULL DEFAULT 0,
  window_start TIMESTAMPTZ,
  last_failure TIMESTAMPTZ,
  blocked_until TIMESTAMPTZ,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (target_id, client_ip)
);
CREATE INDEX IF NOT EXISTS idx_ingress_protection_state_blocked_until ON ingress_protection_state (blocked_until);

CREATE TABLE IF NOT EXISTS ingress_runtime_event_state (
  resource_id TEXT PRIMARY KEY,
  last_bucket TEXT NOT NULL DEFAULT '',
  last_emitted_at TIMESTAMPTZ,
  last_transition_at TIMESTAMPTZ,
  maintenance_at TIMESTAMPTZ,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
ALTER TABLE ingress_runtime_event_state ADD COLUMN IF NOT EXISTS maintenance_at TIMESTAMPTZ;
CREATE INDEX IF NOT EXISTS idx_ingress_runtime_event_state_bucket ON ingress_runtime_event_state (last_bucket, updated_at);

CREATE TABLE IF NOT EXISTS domains (
  id TEXT PRIMARY KEY,
  base_domain TEXT NOT NULL UNIQUE,
  type TEXT NOT NULL DEFAULT 'managed',
  verified BOOLEAN NOT NULL DEFAULT false,
  dns_ready BOOLEAN NOT NULL DEFAULT false,
  last_validation_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  validation_error TEXT NOT NULL DEFAULT '',
  verification_token TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS certificates (
  id TEXT PRIMARY KEY,
  domain_id TEXT NOT NULL REFERENCES domains(id) ON DELETE CASCADE,
  domain TEXT NOT NULL,
  wildcard BOOLEAN NOT NULL DEFAULT false,
  managed_by TEXT NOT NULL DEFAULT 'acme',
  status TEXT NOT NULL DEFAULT 'pending',
  issuer TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  issued_at TIMESTAMPTZ,
  last_renewal_at TIMESTAMPTZ,
  next_renewal_at TIMESTAMPTZ,
  expires_at TIMESTAMPTZ NOT NULL,
  runtime_observed_at TIMESTAMPTZ,
  runtime_status TEXT NOT NULL DEFAULT '',
  runtime_issuer TEXT NOT NULL DEFAULT '',
  runtime_last_error TEXT NOT NULL DEFAULT '',
  runtime_issued_at TIMESTAMPTZ,
  runtime_expires_at TIMESTAMPTZ,
  runtime_mismatch BOOLEAN NOT NULL DEFAULT false,
  runtime_mismatch_detail TEXT NOT NULL DEFAULT '',
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
ALTER TABLE domains ADD COLUMN IF NOT EXISTS dns_ready BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE domains ADD COLUMN IF NOT EXISTS last_validation_at TIMESTAMPTZ NOT NULL DEFAULT NOW();
ALTER TABLE domains ADD COLUMN IF NOT EXISTS validation_error TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS status TEXT NOT NULL DEFAULT 'pending';
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS issuer TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS last_error TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS issued_at TIMESTAMPTZ;
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS managed_by TEXT NOT NULL DEFAULT 'acme';
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS last_renewal_at TIMESTAMPTZ;
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS next_renewal_at TIMESTAMPTZ;
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS runtime_observed_at TIMESTAMPTZ;
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS runtime_status TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS runtime_issuer TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS runtime_last_error TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS runtime_issued_at TIMESTAMPTZ;
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS runtime_expires_at TIMESTAMPTZ;
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS runtime_mismatch BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS runtime_mismatch_detail TEXT NOT NULL DEFAULT '';
)SQL";

// ingress.indexes
constexpr std::string_view kPgIndexes = R"SQL(CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_services_owner_id ON services (owner_id);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_services_type ON services (type);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_services_created_at ON services (created_at);
)SQL";

// ingress.tables
constexpr std::string_view kSQLiteTables = R"SQL(CREATE TABLE IF NOT EXISTS services (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  public_host TEXT,
  path TEXT NOT NULL DEFAULT '/',
  domain_id TEXT,
  subdomain TEXT,
  target_peer_id TEXT,
  mesh_address_family TEXT NOT NULL DEFAULT '',
  target_ip TEXT,
  target_port INTEGER,
  local_forward TEXT NOT NULL DEFAULT '',
  protocol TEXT,
  protection_mode TEXT NOT NULL DEFAULT 'none',
  password_hash TEXT,
  pin_hash TEXT,
  allowed_user_ids TEXT,
  allowed_team_ids TEXT,
  load_balance TEXT NOT NULL DEFAULT '',
  backends TEXT,
  sticky_cookie_name TEXT,
  dial_timeout INTEGER NOT NULL DEFAULT 0,
  response_header_timeout INTEGER NOT NULL DEFAULT 0,
  idle_conn_timeout INTEGER NOT NULL DEFAULT 0,
  max_request_body_size INTEGER NOT NULL DEFAULT 0,
  set_request_headers TEXT,
  set_response_headers TEXT,
  clear_response_headers TEXT,
  pass_host_header INTEGER NOT NULL DEFAULT 1,
  rewrite_redirects INTEGER NOT NULL DEFAULT 1,
  enabled INTEGER NOT NULL DEFAULT 1,
  status TEXT NOT NULL DEFAULT 'unknown',
  status_message TEXT,
  status_checked DATETIME,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  allowed_methods TEXT,
  allowed_content_types TEXT,
  suppressed_rules TEXT,
  rate_limit_per_second INTEGER NOT NULL DEFAULT 0,
  rate_limit_burst INTEGER NOT NULL DEFAULT 0,
  anomaly_enabled INTEGER NOT NULL DEFAULT 0,
  country_allowlist TEXT,
  country_denylist TEXT
);
CREATE TABLE IF NOT EXISTS service_access (
  service_id TEXT NOT NULL,
  user_id TEXT,
  team_id TEXT,
  CHECK (user_id IS NOT NULL OR team_id IS NOT NULL)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sqlite_service_access_user ON service_access(service_id, user_id) WHERE user_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_sqlite_service_access_team ON service_access(service_id, team_id) WHERE team_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS service_path_rules (
  id TEXT PRIMARY KEY,
  service_id TEXT NOT NULL,
  path TEXT NOT NULL,
  path_match_type TEXT NOT NULL DEFAULT 'prefix',
  mode TEXT NOT NULL DEFAULT 'none',
  password_hash TEXT,
  pin_hash TEXT,
  allowed_user_ids TEXT,
  allowed_team_ids TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS ingress_protection_state (
  target_id TEXT NOT NULL,
  client_ip TEXT NOT NULL,
  failures INTEGER NOT NULL DEFAULT 0,
  window_start DATETIME,
  last_failure DATETIME,
  blocked_until DATETIME,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (target_id, client_ip)
);
CREATE INDEX IF NOT EXISTS idx_sqlite_ingress_protection_state_blocked_until ON ingress_protection_state(blocked_until);
CREATE TABLE IF NOT EXISTS ingress_runtime_event_state (
  resource_id TEXT PRIMARY KEY,
  last_bucket TEXT NOT NULL DEFAULT '',
  last_emitted_at DATETIME,
  last_transition_at DATETIME,
  maintenance_at DATETIME,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_sqlite_ingress_runtime_event_state_bucket ON ingress_runtime_event_state(last_bucket, updated_at);
CREATE TABLE IF NOT EXISTS domains (
  id TEXT PRIMARY KEY,
  base_domain TEXT NOT NULL UNIQUE,
  type TEXT NOT NULL DEFAULT 'managed',
  verified INTEGER NOT NULL DEFAULT 0,
  dns_ready INTEGER NOT NULL DEFAULT 0,
  last_validation_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  validation_error TEXT NOT NULL DEFAULT '',
  verification_token TEXT,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS certificates (
  id TEXT PRIMARY KEY,
  domain_id TEXT NOT NULL,
  domain TEXT NOT NULL,
  wildcard INTEGER NOT NULL DEFAULT 0,
  managed_by TEXT NOT NULL DEFAULT 'acme',
  status TEXT NOT NULL DEFAULT 'pending',
  issuer TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  issued_at DATETIME,
  last_renewal_at DATETIME,
  next_renewal_at DATETIME,
  expires_at DATETIME NOT NULL,
  runtime_observed_at DATETIME,
  runtime_status TEXT NOT NULL DEFAULT '',
  runtime_issuer TEXT NOT NULL DEFAULT '',
  runtime_last_error TEXT NOT NULL DEFAULT '',
  runtime_issued_at DATETIME,
  runtime_expires_at DATETIME,
  runtime_mismatch INTEGER NOT NULL DEFAULT 0,
  runtime_mismatch_detail TEXT NOT NULL DEFAULT '',
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)SQL";

// The script can run again on a database it has already set up, because its statements check for
// what exists or touch only rows still NULL. The renames from the resource names must stay ahead
// of the CREATE TABLE statements. If services were created first, the rename guard would find that
// name taken and the old rows would stay behind in resources. Likewise service_access needs its
// service_id column before its two unique indexes are built, and domains must precede
// certificates, which references it.
constexpr SchemaSection kPgSections[] = {
    {"ingress.tables", kPgTables},
};

// CREATE INDEX CONCURRENTLY is refused by Postgres inside a transaction block, so these statements
// are kept out of the table script and must not be run within a transaction. In return, building
// them does not block writes to services. IF NOT EXISTS compares only the name: changing the
// columns of an index here has no effect on a database that already holds one under that name, so
// a changed index needs a new name or an explicit drop. The columns named must already exist in
// services.
constexpr SchemaSection kPgIndexSections[] = {
    {"ingress.indexes", kPgIndexes},
};

// CREATE TABLE IF NOT EXISTS leaves a table that is already there exactly as it is, so a column
// added only to this script reaches new files but not existing ones; it needs an entry in a column
// group as well. Unlike the Postgres script, the child tables here declare no foreign keys, so
// removing a service or a domain does not remove its dependent rows by itself, and the code that
// deletes has to do so. Flags are INTEGER columns holding 0 or 1, and times are DATETIME columns.
constexpr SchemaSection kSQLiteSections[] = {
    {"ingress.tables", kSQLiteTables},
};

// Columns that older side-store files lack.
constexpr SQLiteColumn kCertificateColumns[] = {
    {"certificates.managed_by", "certificates", "managed_by TEXT NOT NULL DEFAULT 'acme'"},
    {"ingress_runtime_event_state.maintenance_at", "ingress_runtime_event_state", "maintenance_at DATETIME"},
    {"certificates.status", "certificates", "status TEXT NOT NULL DEFAULT 'pending'"},
    {"certificates.issuer", "certificates", "issuer TEXT NOT NULL DEFAULT ''"},
    {"certificates.last_error", "certificates", "last_error TEXT NOT NULL DEFAULT ''"},
    {"certificates.issued_at", "certificates", "issued_at DATETIME"},
    {"certificates.last_renewal_at", "certificates", "last_renewal_at DATETIME"},
    {"certificates.next_renewal_at", "certificates", "next_renewal_at DATETIME"},
};

// A column added to an existing table cannot default to the current time,
// hence the constant default of last_validation_at.
constexpr SQLiteColumn kLaterColumns[] = {
    {"domains.dns_ready", "domains", "dns_ready INTEGER NOT NULL DEFAULT 0"},
    {"domains.last_validation_at", "domains", "last_validation_at DATETIME NOT NULL DEFAULT '1970-01-01 00:00:00'"},
    {"domains.validation_error", "domains", "validation_error TEXT NOT NULL DEFAULT ''"},
    {"services.mesh_address_family", "services", "mesh_address_family TEXT NOT NULL DEFAULT ''"},
    {"certificates.runtime_observed_at", "certificates", "runtime_observed_at DATETIME"},
    {"certificates.runtime_status", "certificates", "runtime_status TEXT NOT NULL DEFAULT ''"},
    {"certificates.runtime_issuer", "certificates", "runtime_issuer TEXT NOT NULL DEFAULT ''"},
    {"certificates.runtime_last_error", "certificates", "runtime_last_error TEXT NOT NULL DEFAULT ''"},
    {"certificates.runtime_issued_at", "certificates", "runtime_issued_at DATETIME"},
    {"certificates.runtime_expires_at", "certificates", "runtime_expires_at DATETIME"},
    {"certificates.runtime_mismatch", "certificates", "runtime_mismatch INTEGER NOT NULL DEFAULT 0"},
    {"certificates.runtime_mismatch_detail", "certificates", "runtime_mismatch_detail TEXT NOT NULL DEFAULT ''"},
    {"services.allowed_methods", "services", "allowed_methods TEXT"},
    {"services.allowed_content_types", "services", "allowed_content_types TEXT"},
    {"services.suppressed_rules", "services", "suppressed_rules TEXT"},
    {"services.rate_limit_per_second", "services", "rate_limit_per_second INTEGER NOT NULL DEFAULT 0"},
    {"services.rate_limit_burst", "services", "rate_limit_burst INTEGER NOT NULL DEFAULT 0"},
    {"services.anomaly_enabled", "services", "anomaly_enabled INTEGER NOT NULL DEFAULT 0"},
    {"services.country_allowlist", "services", "country_allowlist TEXT"},
    {"services.country_denylist", "services", "country_denylist TEXT"},
};

// Each entry holds a label, the table to alter and the column definition as it would follow ADD
// COLUMN. The same columns also stand in the CREATE TABLE statements of the script, so new and
// older files end up with the same set. SQLite accepts a NOT NULL column on an existing table only
// with a default that is not NULL, which is why each NOT NULL entry carries one. For example, a
// certificate row from before managed_by existed reads 'acme' afterwards, while issued_at, which
// has no default, reads NULL.
constexpr SQLiteColumnGroup kColumnGroups[] = {
    {"ingress.certificate_columns", kCertificateColumns},
    {"ingress.later_columns", kLaterColumns},
};

// These renames have to come before the table script. With an old file, running the script first
// would create an empty services table beside the filled resources table, and the new name would
// no longer be free for the rename. The script's unique indexes also name
// service_access.service_id, which an old access table has only after its resource_id column is
// renamed. The step is a plain function pointer, so a replacement must keep the signature taking a
// Context and a SQLiteDB.
constexpr SQLiteStep kBeforeScript[] = {
    {"ingress.service_renames", &MigrateSQLiteServiceTables},
};

}  // namespace

// Brings an SQLite file that still uses the resource names over to the service names, keeping its
// rows. It does not look up which state the file is in: it tries the renames one after another and
// reads a refusal that fits a new or already renamed file as nothing to do. That makes it
// repeatable, and on a new file it changes nothing. The Postgres script reaches the same result
// with lookups in information_schema, so a further rename has to be added in both places.
Status MigrateSQLiteServiceTables(const Context& ctx, SQLiteDB& db) {
  // The order matters: the three table renames come first because the two column renames address
  // the tables by their new names. Were the column statements first, an old file would answer them
  // with "no such table", which is tolerated below, and resource_id would stay in place unnoticed.
  // ingress_runtime_event_state also has a column called resource_id, but that name is current
  // there and is what the queries use, so it must not be added to this list.
  static constexpr std::string_view kRenames[] = {
      "ALTER TABLE resources RENAME TO services",
      "ALTER TABLE resource_access RENAME TO service_access",
      "ALTER TABLE resource_path_rules RENAME TO service_path_rules",
      "ALTER TABLE service_access RENAME COLUMN resource_id TO service_id",
      "ALTER TABLE service_path_rules RENAME COLUMN resource_id TO service_id",
  };
  // The function opens no transaction of its own, so unless the caller holds one, a rename that
  // succeeded stays when a later one fails. A repeated run copes with that. Suppose resources was
  // renamed and the next statement then failed: the second run gets "no such table" for the first
  // statement, passes over it and goes on with resource_access.
  for (auto stmt : kRenames) {
    // A failure is kept in r instead of being returned at once, since most outcomes here are
    // expected errors. On a new file the first statement fails because resources does not exist,
    // and the column renames fail because service_access and service_path_rules do not exist yet
    // either. On a file already renamed, the table statements again find no old table, and the
    // column statements find no resource_id.
    auto r = db.Exec(ctx, stmt);
    // The decision rests on the wording of the database's messages, not on an error code, so these
    // fragments have to match the text SQLite produces. "no such table" covers a new file and a
    // table already renamed, and "no such column" covers a table whose column already has its new
    // name. Keep the list narrow: a broad fragment would hide a real failure and let the table
    // script run against a half-renamed file. A locked database or a disk error matches none of
    // the four and ends the migration.
    if (!r && !ErrorContainsAny(r.error(), {"no such table", "already exists", "duplicate column name", "no such column"})) {
      // The first unexpected error stops the loop, so the remaining renames are not tried. The
      // database's own message is handed to Wrap together with the text about the migration,
      // because that text alone does not tell which of the five statements failed.
      return Fail(Wrap(r.error(), "failed to migrate SQLite service tables"));
    }
  }
  // Success means that each rename was either carried out or refused with a tolerated message. It
  // does not tell the caller which of the two happened, nor whether anything in the file changed.
  return Ok();
}

// The table script refers to nodes, users and teams through foreign keys without creating them, so
// those tables have to exist before it runs on a new database. The step for api_tokens differs: it
// first checks that the table is there and does nothing otherwise. When an older local_forward is
// still boolean, its default is dropped before the type changes and set again afterwards, because
// the old default belongs to the old type; a stored true becomes 'localhost'.
std::span<const SchemaSection> IngressPart::PostgresSchema() const { return kPgSections; }
// Kept apart from PostgresSchema because the two need different handling: the table script may be
// run as one unit, the concurrent index builds may not. They index services, so they can only run
// once the table script has finished. Indexes the tables depend on for correctness, such as the
// unique ones on service_access, are in the table script instead; those here only serve lookups
// and sorting.
std::span<const SchemaSection> IngressPart::PostgresIndexes() const { return kPgIndexSections; }
// The span points into a constexpr array with static storage, so it stays valid for the whole run
// and the caller neither frees nor copies it. The same is true of the other four accessors. A new
// step that has to see the file before CREATE TABLE IF NOT EXISTS touches it belongs in this
// array, and steps that depend on each other have to be listed in that order.
std::span<const SQLiteStep> IngressPart::SQLiteBeforeScript() const { return kBeforeScript; }
// The section carries the same label, "ingress.tables", as the Postgres one, though the two
// scripts are separate texts in different dialects: BOOLEAN against INTEGER, TIMESTAMPTZ against
// DATETIME, NOW() against CURRENT_TIMESTAMP. Nothing ties them together at compile time, so a
// change to one table has to be made by hand in both. One difference to know is owner_id, which
// the services table has on Postgres only.
std::span<const SchemaSection> IngressPart::SQLiteSchema() const { return kSQLiteSections; }
// Altering a table needs the table to exist, so these columns are of use only once the renames are
// done: on an old file, services and its new columns would otherwise have nothing to attach to.
// Entries added to an old services table without a default, such as allowed_methods, leave NULL in
// the existing rows. The Postgres script replaces those NULLs, so code reading services has to
// cope with NULL here even where Postgres would not return it.
std::span<const SQLiteColumnGroup> IngressPart::SQLiteColumns() const { return kColumnGroups; }

}  // namespace velnor::store
