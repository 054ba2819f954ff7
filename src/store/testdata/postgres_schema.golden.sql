
CREATE SEQUENCE IF NOT EXISTS coordinator_node_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_user_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_team_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_acl_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_relay_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_event_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_ip_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_role_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_setup_key_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_firewall_seq START 1;

DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_class WHERE relkind = 'S' AND relname = 'coordinator_resource_seq')
     AND NOT EXISTS (SELECT 1 FROM pg_class WHERE relkind = 'S' AND relname = 'coordinator_service_seq') THEN
    ALTER SEQUENCE coordinator_resource_seq RENAME TO coordinator_service_seq;
  END IF;
END $$;

CREATE SEQUENCE IF NOT EXISTS coordinator_service_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_api_token_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_domain_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_cert_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_scan_seq START 1;

CREATE TABLE IF NOT EXISTS nodes (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  mesh_ip TEXT NOT NULL UNIQUE,
  mesh_ipv6 TEXT,
  dns_name TEXT NOT NULL UNIQUE,
  registered_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  last_seen TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  e2e_public_key TEXT,
  kind TEXT NOT NULL DEFAULT 'peer',
  is_exit_node BOOLEAN NOT NULL DEFAULT false,
  can_be_exit_node BOOLEAN NOT NULL DEFAULT false,
  selected_exit_node_id TEXT,
  exposure_mode TEXT NOT NULL DEFAULT 'normal',
  os TEXT,
  env TEXT,
  agent_version TEXT,
  node_stats TEXT,
  node_inventory TEXT,
  active BOOLEAN NOT NULL DEFAULT true
);

DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'mesh_ipv6') THEN
    ALTER TABLE nodes ADD COLUMN mesh_ipv6 TEXT;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'agent_version') THEN
    ALTER TABLE nodes ADD COLUMN agent_version TEXT;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'node_stats') THEN
    ALTER TABLE nodes ADD COLUMN node_stats TEXT;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'node_inventory') THEN
    ALTER TABLE nodes ADD COLUMN node_inventory TEXT;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'exposure_mode') THEN
    ALTER TABLE nodes ADD COLUMN exposure_mode TEXT NOT NULL DEFAULT 'normal';
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'host_fingerprint') THEN
    ALTER TABLE nodes ADD COLUMN host_fingerprint TEXT;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'host_fingerprint_first_seen') THEN
    ALTER TABLE nodes ADD COLUMN host_fingerprint_first_seen TEXT;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'host_fingerprint_changed_at') THEN
    ALTER TABLE nodes ADD COLUMN host_fingerprint_changed_at TIMESTAMPTZ;
  END IF;
END $$;

CREATE INDEX IF NOT EXISTS idx_nodes_host_fingerprint_changed_at ON nodes (host_fingerprint_changed_at)
  WHERE host_fingerprint_changed_at IS NOT NULL;

DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'node_token_issued_at') THEN
    ALTER TABLE nodes ADD COLUMN node_token_issued_at TIMESTAMPTZ;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'node_token_expires_at') THEN
    ALTER TABLE nodes ADD COLUMN node_token_expires_at TIMESTAMPTZ;
  END IF;
END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'node_token_grace_until') THEN
    ALTER TABLE nodes ADD COLUMN node_token_grace_until TIMESTAMPTZ;
  END IF;
END $$;

DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'auto_update_enabled') THEN
    ALTER TABLE nodes ADD COLUMN auto_update_enabled BOOLEAN NOT NULL DEFAULT false;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'auto_update_strategy') THEN
    ALTER TABLE nodes ADD COLUMN auto_update_strategy TEXT NOT NULL DEFAULT 'manual';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'auto_update_window') THEN
    ALTER TABLE nodes ADD COLUMN auto_update_window TEXT NOT NULL DEFAULT '02:00-04:00';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'pinned_version') THEN
    ALTER TABLE nodes ADD COLUMN pinned_version TEXT NOT NULL DEFAULT '';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'last_update_at') THEN
    ALTER TABLE nodes ADD COLUMN last_update_at TIMESTAMPTZ;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'last_update_status') THEN
    ALTER TABLE nodes ADD COLUMN last_update_status TEXT NOT NULL DEFAULT '';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'current_rollout_id') THEN
    ALTER TABLE nodes ADD COLUMN current_rollout_id TEXT;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'current_rollout_status') THEN
    ALTER TABLE nodes ADD COLUMN current_rollout_status TEXT NOT NULL DEFAULT '';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'rollout_target_version') THEN
    ALTER TABLE nodes ADD COLUMN rollout_target_version TEXT NOT NULL DEFAULT '';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'nodes' AND column_name = 'rollout_dry_run') THEN
    ALTER TABLE nodes ADD COLUMN rollout_dry_run BOOLEAN NOT NULL DEFAULT false;
  END IF;
END $$;

CREATE INDEX IF NOT EXISTS idx_nodes_auto_update_enabled ON nodes (auto_update_enabled) WHERE auto_update_enabled = true;
CREATE INDEX IF NOT EXISTS idx_nodes_node_token_expires_at ON nodes (node_token_expires_at) WHERE node_token_expires_at IS NOT NULL;

CREATE TABLE IF NOT EXISTS node_endpoints (
  node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  endpoint TEXT NOT NULL,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (node_id, endpoint)
);

CREATE TABLE IF NOT EXISTS teams (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT,
  member_ids TEXT,
  peer_ids TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS group_peers (
  group_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
  peer_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  PRIMARY KEY (group_id, peer_id)
);

CREATE TABLE IF NOT EXISTS update_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  default_strategy TEXT NOT NULL DEFAULT 'manual',
  default_window TEXT NOT NULL DEFAULT '02:00-04:00',
  default_pinned_version TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS update_group_peers (
  group_id TEXT NOT NULL REFERENCES update_groups(id) ON DELETE CASCADE,
  peer_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  added_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (group_id, peer_id)
);

CREATE TABLE IF NOT EXISTS rollouts (
  id TEXT PRIMARY KEY,
  group_id TEXT NOT NULL REFERENCES update_groups(id) ON DELETE RESTRICT,
  target_version TEXT NOT NULL,
  target_strategy TEXT NOT NULL,
  target_window TEXT NOT NULL,
  target_pinned_version TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  dry_run BOOLEAN NOT NULL DEFAULT false,
  started_at TIMESTAMPTZ,
  completed_at TIMESTAMPTZ,
  paused_at TIMESTAMPTZ,
  rolled_back_at TIMESTAMPTZ,
  rollback_target_version TEXT,
  total_peers INTEGER NOT NULL DEFAULT 0,
  succeeded INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  in_progress INTEGER NOT NULL DEFAULT 0,
  pending_count INTEGER NOT NULL DEFAULT 0,
  skipped INTEGER NOT NULL DEFAULT 0,
  rolled_back_count INTEGER NOT NULL DEFAULT 0,
  created_by TEXT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS rollout_events (
  id BIGSERIAL PRIMARY KEY,
  rollout_id TEXT NOT NULL REFERENCES rollouts(id) ON DELETE CASCADE,
  peer_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  from_version TEXT NOT NULL DEFAULT '',
  to_version TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  timestamp TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_rollouts_status ON rollouts (status);
CREATE INDEX IF NOT EXISTS idx_rollouts_group_id ON rollouts (group_id);
CREATE INDEX IF NOT EXISTS idx_rollout_events_rollout_id ON rollout_events (rollout_id);
CREATE INDEX IF NOT EXISTS idx_rollout_events_peer_id ON rollout_events (peer_id);

DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_views WHERE viewname = 'groups') THEN
    CREATE VIEW groups AS SELECT * FROM teams;
  END IF;
END $$;

CREATE TABLE IF NOT EXISTS acls (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  source TEXT,
  destination TEXT,
  protocol TEXT NOT NULL DEFAULT 'any',
  ports TEXT,
  action TEXT NOT NULL DEFAULT 'allow',
  enabled BOOLEAN NOT NULL DEFAULT true,
  source_groups TEXT,
  dest_groups TEXT,
  bidirectional BOOLEAN NOT NULL DEFAULT false,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_views WHERE viewname = 'acl_rules') THEN
    CREATE VIEW acl_rules AS SELECT * FROM acls;
  END IF;
END $$;

CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  disabled BOOLEAN NOT NULL DEFAULT false,
  last_login TIMESTAMPTZ,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  must_change_password BOOLEAN NOT NULL DEFAULT false,
  mfa_enabled BOOLEAN NOT NULL DEFAULT false,
  mfa_secret TEXT,
  supervisor_pin_hash TEXT NOT NULL DEFAULT '',
  supervisor_pin_rotated_at TIMESTAMPTZ,
  permissions TEXT NOT NULL DEFAULT '[]',
  approval_required_actions TEXT NOT NULL DEFAULT '[]',
  active BOOLEAN NOT NULL DEFAULT true
);
ALTER TABLE users ADD COLUMN IF NOT EXISTS supervisor_pin_hash TEXT NOT NULL DEFAULT '';
ALTER TABLE users ADD COLUMN IF NOT EXISTS supervisor_pin_rotated_at TIMESTAMPTZ;
ALTER TABLE users ADD COLUMN IF NOT EXISTS permissions TEXT NOT NULL DEFAULT '[]';
ALTER TABLE users ADD COLUMN IF NOT EXISTS approval_required_actions TEXT NOT NULL DEFAULT '[]';

CREATE TABLE IF NOT EXISTS roles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT,
  permissions TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS permissions (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT
);

CREATE TABLE IF NOT EXISTS role_permissions (
  role_id TEXT NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
  permission_id TEXT NOT NULL REFERENCES permissions(id) ON DELETE CASCADE,
  PRIMARY KEY (role_id, permission_id)
);

CREATE TABLE IF NOT EXISTS user_roles (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role_id TEXT NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
  PRIMARY KEY (user_id, role_id)
);

CREATE TABLE IF NOT EXISTS coordinator_sessions (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  token_hash TEXT PRIMARY KEY,
  scopes JSONB NOT NULL DEFAULT '[]'::jsonb,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  expires_at TIMESTAMPTZ NOT NULL,
  last_seen_at TIMESTAMPTZ,
  revoked_at TIMESTAMPTZ,
  client_ip TEXT NOT NULL DEFAULT '',
  user_agent TEXT NOT NULL DEFAULT '',
  login_method TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_coordinator_sessions_user_id ON coordinator_sessions (user_id);
CREATE INDEX IF NOT EXISTS idx_coordinator_sessions_expires_at ON coordinator_sessions (expires_at);
ALTER TABLE coordinator_sessions ADD COLUMN IF NOT EXISTS client_ip TEXT NOT NULL DEFAULT '';
ALTER TABLE coordinator_sessions ADD COLUMN IF NOT EXISTS user_agent TEXT NOT NULL DEFAULT '';
ALTER TABLE coordinator_sessions ADD COLUMN IF NOT EXISTS login_method TEXT NOT NULL DEFAULT '';
ALTER TABLE coordinator_sessions ADD COLUMN IF NOT EXISTS csrf_token TEXT NOT NULL DEFAULT '';

CREATE TABLE IF NOT EXISTS team_members (
  team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY (team_id, user_id)
);

CREATE TABLE IF NOT EXISTS relays (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  public_addr TEXT NOT NULL,
  http_addr TEXT NOT NULL DEFAULT '',
  region TEXT,
  last_seen TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  connections INTEGER NOT NULL DEFAULT 0,
  max_connections INTEGER NOT NULL DEFAULT 1000,
  datagrams_ps INTEGER NOT NULL DEFAULT 0,
  healthy BOOLEAN NOT NULL DEFAULT true,
  version TEXT,
  secret TEXT NOT NULL DEFAULT '',
  is_system BOOLEAN NOT NULL DEFAULT false,
  uptime_seconds BIGINT NOT NULL DEFAULT 0,
  bw_in_total BIGINT NOT NULL DEFAULT 0,
  bw_out_total BIGINT NOT NULL DEFAULT 0,
  handshakes_total BIGINT NOT NULL DEFAULT 0,
  p95_ms DOUBLE PRECISION NOT NULL DEFAULT 0,
  p99_ms DOUBLE PRECISION NOT NULL DEFAULT 0,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
ALTER TABLE relays ADD COLUMN IF NOT EXISTS secret TEXT NOT NULL DEFAULT '';
ALTER TABLE relays ADD COLUMN IF NOT EXISTS http_addr TEXT NOT NULL DEFAULT '';
ALTER TABLE relays ADD COLUMN IF NOT EXISTS is_system BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE relays ADD COLUMN IF NOT EXISTS uptime_seconds BIGINT NOT NULL DEFAULT 0;
ALTER TABLE relays ADD COLUMN IF NOT EXISTS bw_in_total BIGINT NOT NULL DEFAULT 0;
ALTER TABLE relays ADD COLUMN IF NOT EXISTS bw_out_total BIGINT NOT NULL DEFAULT 0;
ALTER TABLE relays ADD COLUMN IF NOT EXISTS handshakes_total BIGINT NOT NULL DEFAULT 0;
ALTER TABLE relays ADD COLUMN IF NOT EXISTS p95_ms DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE relays ADD COLUMN IF NOT EXISTS p99_ms DOUBLE PRECISION NOT NULL DEFAULT 0;

UPDATE relays SET name = 'system relay', region = 'system', is_system = true
  WHERE region = 'local' AND name LIKE 'local-%' AND is_system = false;

DO $$ BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'relays' AND column_name = 'datagrams_per_second')
     AND NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'relays' AND column_name = 'datagrams_ps') THEN
    ALTER TABLE relays RENAME COLUMN datagrams_per_second TO datagrams_ps;
  END IF;
END $$;

CREATE TABLE IF NOT EXISTS relay_tokens (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  secret_hash TEXT NOT NULL UNIQUE,
  region TEXT,
  max_connections INTEGER NOT NULL DEFAULT 1000,
  expires_at TIMESTAMPTZ NOT NULL,
  consumed BOOLEAN NOT NULL DEFAULT false,
  consumed_at TIMESTAMPTZ,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS relay_agents (
  agent_id TEXT PRIMARY KEY,
  relay_id TEXT NOT NULL REFERENCES relays(id) ON DELETE CASCADE,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS relay_commands (
  id BIGSERIAL PRIMARY KEY,
  relay_id TEXT NOT NULL REFERENCES relays(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  agent_id TEXT,
  target TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS relay_commands_relay_idx ON relay_commands (relay_id, id);

CREATE TABLE IF NOT EXISTS relay_pending_deletes (
  relay_id TEXT PRIMARY KEY REFERENCES relays(id) ON DELETE CASCADE,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS relay_peer_activity (
  relay_id TEXT NOT NULL REFERENCES relays(id) ON DELETE CASCADE,
  peer_node_id TEXT NOT NULL,
  first_seen TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  last_seen TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  total_connects BIGINT NOT NULL DEFAULT 1,
  bytes_in BIGINT NOT NULL DEFAULT 0,
  bytes_out BIGINT NOT NULL DEFAULT 0,
  last_latency_ms BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (relay_id, peer_node_id)
);
CREATE INDEX IF NOT EXISTS idx_relay_peer_activity_last_seen ON relay_peer_activity (relay_id, last_seen DESC);

DO $$ BEGIN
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

CREATE SEQUENCE IF NOT EXISTS coordinator_dns_zone_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_dns_record_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_dns_forwarder_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_dns_version_seq START 1;
CREATE SEQUENCE IF NOT EXISTS coordinator_avserver_seq START 1;

CREATE TABLE IF NOT EXISTS dns_zones (
  id TEXT PRIMARY KEY,
  domain TEXT NOT NULL,
  enabled BOOLEAN NOT NULL DEFAULT true,
  team_ids TEXT NOT NULL DEFAULT '[]',
  version BIGINT NOT NULL DEFAULT 1,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_dns_zones_domain ON dns_zones (LOWER(domain));

CREATE TABLE IF NOT EXISTS dns_records (
  id TEXT PRIMARY KEY,
  zone_id TEXT NOT NULL REFERENCES dns_zones(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  content TEXT NOT NULL,
  ttl INTEGER NOT NULL DEFAULT 30,
  enabled BOOLEAN NOT NULL DEFAULT true,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_dns_records_zone ON dns_records (zone_id);

CREATE TABLE IF NOT EXISTS dns_forwarders (
  id TEXT PRIMARY KEY,
  domain TEXT NOT NULL,
  targets TEXT NOT NULL DEFAULT '[]',
  via TEXT NOT NULL DEFAULT 'direct',
  team_ids TEXT NOT NULL DEFAULT '[]',
  enabled BOOLEAN NOT NULL DEFAULT true,
  version BIGINT NOT NULL DEFAULT 1,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_dns_fwd_domain ON dns_forwarders (LOWER(domain));

CREATE TABLE IF NOT EXISTS dns_tombstones (
  id TEXT PRIMARY KEY,
  domain TEXT NOT NULL DEFAULT '',
  version BIGINT NOT NULL DEFAULT 1,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS dns_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL DEFAULT ''
);

DROP TABLE IF EXISTS av_scan_requests;
DROP TABLE IF EXISTS av_servers;
DROP TABLE IF EXISTS av_detections;
DROP TABLE IF EXISTS av_cvd_mirror;
DROP INDEX IF EXISTS idx_av_detections_node;
DROP INDEX IF EXISTS uq_av_servers_public_addr;
DROP INDEX IF EXISTS uq_av_servers_node_id;
DROP INDEX IF EXISTS idx_av_scan_requests_node;

CREATE TABLE IF NOT EXISTS setup_keys (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  token TEXT,
  secret_hash TEXT NOT NULL UNIQUE,
  expires_at TIMESTAMPTZ NOT NULL,
  max_uses INTEGER NOT NULL DEFAULT 0,
  used_count INTEGER NOT NULL DEFAULT 0,
  revoked BOOLEAN NOT NULL DEFAULT false,
  revoked_at TIMESTAMPTZ,
  auto_group_ids TEXT,
  created_by TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  last_used_at TIMESTAMPTZ
);

CREATE TABLE IF NOT EXISTS api_tokens (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  secret_hash TEXT NOT NULL UNIQUE,
  scopes TEXT,
  expires_at TIMESTAMPTZ NOT NULL,
  revoked BOOLEAN NOT NULL DEFAULT false,
  revoked_at TIMESTAMPTZ,
  created_by TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  last_used_at TIMESTAMPTZ,
  mint_rotation_seq INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS firewall_rules (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  direction TEXT NOT NULL,
  action TEXT NOT NULL,
  protocol TEXT NOT NULL,
  source TEXT,
  destination TEXT,
  ports TEXT,
  interface TEXT,
  priority INTEGER NOT NULL DEFAULT 100,
  enabled BOOLEAN NOT NULL DEFAULT true,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS events (
  id TEXT PRIMARY KEY,
  actor_id TEXT,
  actor TEXT,
  event_type TEXT,
  severity TEXT,
  action TEXT NOT NULL,
  target_type TEXT,
  target_id TEXT,
  meta_json TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_views WHERE viewname = 'audit_events') THEN
    CREATE VIEW audit_events AS SELECT * FROM events;
  END IF;
END $$;

CREATE TABLE IF NOT EXISTS coordinator_snapshots (
  id SERIAL PRIMARY KEY,
  mesh_ca_cert TEXT,
  mesh_ca_key TEXT,
  data TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS auth_keys (
  key TEXT PRIMARY KEY,
  purpose TEXT NOT NULL DEFAULT 'add_peer',
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  expires_at TIMESTAMPTZ NOT NULL,
  consumed_at TIMESTAMPTZ,
  consumed_by_node TEXT,
  created_by_user TEXT NOT NULL,
  created_via TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_auth_keys_expires_at ON auth_keys (expires_at);
CREATE INDEX IF NOT EXISTS idx_auth_keys_purpose_consumed ON auth_keys (purpose, consumed_at);

CREATE TABLE IF NOT EXISTS pending_installs (
  session_id TEXT PRIMARY KEY,
  hostname TEXT NOT NULL,
  started_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  ready_at TIMESTAMPTZ,
  completed_at TIMESTAMPTZ,
  failed_at TIMESTAMPTZ,
  failure_reason TEXT,
  node_id TEXT,
  created_via TEXT NOT NULL DEFAULT 'add_peer_modal'
);
CREATE INDEX IF NOT EXISTS idx_pending_installs_ready ON pending_installs (ready_at)
  WHERE completed_at IS NULL AND failed_at IS NULL AND ready_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_pending_installs_started ON pending_installs (started_at)
  WHERE completed_at IS NULL AND failed_at IS NULL;

CREATE TABLE IF NOT EXISTS mesh_incidents_mirror (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL DEFAULT '',
  severity TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT '',
  peer_id TEXT NOT NULL DEFAULT '',
  source_ip TEXT NOT NULL DEFAULT '',
  score INTEGER NOT NULL DEFAULT 0,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  payload JSONB NOT NULL DEFAULT '{}'::jsonb
);
CREATE INDEX IF NOT EXISTS idx_mesh_incidents_mirror_peer ON mesh_incidents_mirror (peer_id, updated_at);
