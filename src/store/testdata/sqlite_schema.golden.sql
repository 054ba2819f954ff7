
CREATE TABLE IF NOT EXISTS mesh_ca (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  cert TEXT NOT NULL,
  key TEXT NOT NULL,
  rotation_seq INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS mesh_ca_prev (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  cert TEXT NOT NULL,
  grace_until TEXT NOT NULL,
  rotated_at TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS sshca_prev (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  cert TEXT NOT NULL,
  grace_until TEXT NOT NULL,
  rotated_at TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS sshca_rotation (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  rotation_id INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS config (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS snapshots (
  id INTEGER PRIMARY KEY,
  data TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS audit_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL DEFAULT (datetime('now')),
  action TEXT NOT NULL,
  actor TEXT NOT NULL,
  target TEXT,
  target_type TEXT,
  details TEXT,
  ip_address TEXT
);
CREATE INDEX IF NOT EXISTS idx_audit_logs_timestamp ON audit_logs(timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_logs_action ON audit_logs(action);
CREATE INDEX IF NOT EXISTS idx_audit_logs_actor ON audit_logs(actor);
CREATE INDEX IF NOT EXISTS idx_audit_logs_target ON audit_logs(target, target_type);
CREATE TABLE IF NOT EXISTS notification_acks (
  notification_id TEXT PRIMARY KEY,
  acknowledged_by TEXT NOT NULL,
  acknowledged_at TEXT NOT NULL DEFAULT (datetime('now')),
  dismissed_by TEXT NOT NULL DEFAULT '',
  dismissed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_notification_acks_acknowledged_at ON notification_acks(acknowledged_at);
CREATE TABLE IF NOT EXISTS remote_ssh_host_keys (
  node_id TEXT PRIMARY KEY,
  host_key TEXT NOT NULL DEFAULT '',
  fingerprint TEXT NOT NULL DEFAULT '',
  first_seen_at TEXT,
  last_seen_at TEXT,
  approved_at TEXT,
  approved_by TEXT NOT NULL DEFAULT '',
  pending_host_key TEXT NOT NULL DEFAULT '',
  pending_fingerprint TEXT NOT NULL DEFAULT '',
  pending_at TEXT,
  status TEXT NOT NULL DEFAULT 'trusted'
);
CREATE INDEX IF NOT EXISTS idx_remote_ssh_host_keys_status ON remote_ssh_host_keys(status);
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  disabled INTEGER NOT NULL DEFAULT 0,
  last_login DATETIME,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  must_change_password INTEGER NOT NULL DEFAULT 0,
  mfa_enabled INTEGER NOT NULL DEFAULT 0,
  mfa_secret TEXT,
  supervisor_pin_hash TEXT NOT NULL DEFAULT '',
  supervisor_pin_rotated_at DATETIME,
  permissions TEXT NOT NULL DEFAULT '[]',
  approval_required_actions TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE IF NOT EXISTS roles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS permissions (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT
);
CREATE TABLE IF NOT EXISTS role_permissions (
  role_id TEXT NOT NULL,
  permission_id TEXT NOT NULL,
  PRIMARY KEY (role_id, permission_id)
);
CREATE TABLE IF NOT EXISTS acls (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  source TEXT NOT NULL DEFAULT '',
  destination TEXT NOT NULL DEFAULT '',
  source_groups TEXT NOT NULL DEFAULT '[]',
  dest_groups TEXT NOT NULL DEFAULT '[]',
  protocol TEXT NOT NULL DEFAULT 'any',
  ports TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL DEFAULT 'allow',
  bidirectional INTEGER NOT NULL DEFAULT 0,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS user_roles (
  user_id TEXT NOT NULL,
  role_id TEXT NOT NULL,
  PRIMARY KEY (user_id, role_id)
);
CREATE TABLE IF NOT EXISTS teams (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT,
  member_ids TEXT,
  peer_ids TEXT,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS team_members (
  team_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  PRIMARY KEY (team_id, user_id)
);
CREATE TABLE IF NOT EXISTS group_peers (
  group_id TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  PRIMARY KEY (group_id, peer_id)
);
CREATE TABLE IF NOT EXISTS update_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  default_strategy TEXT NOT NULL DEFAULT 'manual',
  default_window TEXT NOT NULL DEFAULT '02:00-04:00',
  default_pinned_version TEXT NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS update_group_peers (
  group_id TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  added_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (group_id, peer_id)
);
CREATE TABLE IF NOT EXISTS rollouts (
  id TEXT PRIMARY KEY,
  group_id TEXT NOT NULL,
  target_version TEXT NOT NULL,
  target_strategy TEXT NOT NULL,
  target_window TEXT NOT NULL,
  target_pinned_version TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  dry_run INTEGER NOT NULL DEFAULT 0,
  started_at DATETIME,
  completed_at DATETIME,
  paused_at DATETIME,
  rolled_back_at DATETIME,
  rollback_target_version TEXT,
  total_peers INTEGER NOT NULL DEFAULT 0,
  succeeded INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  in_progress INTEGER NOT NULL DEFAULT 0,
  pending_count INTEGER NOT NULL DEFAULT 0,
  skipped INTEGER NOT NULL DEFAULT 0,
  rolled_back_count INTEGER NOT NULL DEFAULT 0,
  created_by TEXT NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS rollout_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  rollout_id TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  from_version TEXT NOT NULL DEFAULT '',
  to_version TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_rollouts_status ON rollouts(status);
CREATE INDEX IF NOT EXISTS idx_rollouts_group_id ON rollouts(group_id);
CREATE INDEX IF NOT EXISTS idx_rollout_events_rollout_id ON rollout_events(rollout_id);
CREATE INDEX IF NOT EXISTS idx_rollout_events_peer_id ON rollout_events(peer_id);
CREATE TABLE IF NOT EXISTS services (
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
CREATE TABLE IF NOT EXISTS mesh_incidents (
  id TEXT PRIMARY KEY,
  entity_key TEXT NOT NULL,
  node_id TEXT NOT NULL DEFAULT '',
  peer_id TEXT NOT NULL DEFAULT '',
  source_ip TEXT NOT NULL DEFAULT '',
  severity TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  score INTEGER NOT NULL DEFAULT 0,
  signal_count INTEGER NOT NULL DEFAULT 0,
  title TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  suggested_action TEXT NOT NULL DEFAULT '',
  suggested_duration_seconds INTEGER NOT NULL DEFAULT 0,
  confidence TEXT NOT NULL DEFAULT '',
  last_signal_kind TEXT NOT NULL DEFAULT '',
  auto_action_eligible INTEGER NOT NULL DEFAULT 0,
  auto_action_attempted INTEGER NOT NULL DEFAULT 0,
  auto_actioned INTEGER NOT NULL DEFAULT 0,
  evidence TEXT NOT NULL DEFAULT '{}',
  first_seen DATETIME NOT NULL,
  last_seen DATETIME NOT NULL,
  updated_at DATETIME NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sqlite_mesh_incidents_entity_key ON mesh_incidents(entity_key, status, last_seen);
CREATE INDEX IF NOT EXISTS idx_sqlite_mesh_incidents_status ON mesh_incidents(status, last_seen);
CREATE INDEX IF NOT EXISTS idx_sqlite_mesh_incidents_last_seen ON mesh_incidents(last_seen);
CREATE TABLE IF NOT EXISTS mesh_quarantine (
  peer_id TEXT PRIMARY KEY,
  mesh_ip TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  source_event TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS mesh_containment_deliveries (
  peer_id TEXT PRIMARY KEY,
  delivered_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS dns_zones (
  id TEXT PRIMARY KEY,
  domain TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  team_ids TEXT NOT NULL DEFAULT '[]',
  version INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sqlite_dns_zones_domain ON dns_zones(domain COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS dns_records (
  id TEXT PRIMARY KEY,
  zone_id TEXT NOT NULL,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  content TEXT NOT NULL,
  ttl INTEGER NOT NULL DEFAULT 30,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_sqlite_dns_records_zone ON dns_records(zone_id);
CREATE TABLE IF NOT EXISTS dns_forwarders (
  id TEXT PRIMARY KEY,
  domain TEXT NOT NULL,
  targets TEXT NOT NULL DEFAULT '[]',
  via TEXT NOT NULL DEFAULT 'direct',
  team_ids TEXT NOT NULL DEFAULT '[]',
  enabled INTEGER NOT NULL DEFAULT 1,
  version INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sqlite_dns_fwd_domain ON dns_forwarders(domain COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS dns_tombstones (
  id TEXT PRIMARY KEY,
  domain TEXT NOT NULL DEFAULT '',
  version INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS dns_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL DEFAULT ''
);
DROP TABLE IF EXISTS av_scan_requests;
DROP TABLE IF EXISTS av_servers;
DROP TABLE IF EXISTS av_detections;
DROP TABLE IF EXISTS av_cvd_mirror;
CREATE TABLE IF NOT EXISTS mesh_incident_signals (
  id TEXT PRIMARY KEY,
  incident_id TEXT NOT NULL REFERENCES mesh_incidents(id) ON DELETE CASCADE,
  event_id TEXT NOT NULL DEFAULT '',
  entity_key TEXT NOT NULL DEFAULT '',
  node_id TEXT NOT NULL DEFAULT '',
  peer_id TEXT NOT NULL DEFAULT '',
  source_ip TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  severity TEXT NOT NULL DEFAULT '',
  confidence TEXT NOT NULL DEFAULT '',
  suggested_action TEXT NOT NULL DEFAULT '',
  suggested_duration_seconds INTEGER NOT NULL DEFAULT 0,
  score_delta INTEGER NOT NULL DEFAULT 0,
  count INTEGER NOT NULL DEFAULT 0,
  unique_ports INTEGER NOT NULL DEFAULT 0,
  unique_targets INTEGER NOT NULL DEFAULT 0,
  unique_policies INTEGER NOT NULL DEFAULT 0,
  unique_contexts INTEGER NOT NULL DEFAULT 0,
  evidence TEXT NOT NULL DEFAULT '{}',
  observed_at DATETIME NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sqlite_mesh_incident_signals_incident ON mesh_incident_signals(incident_id, observed_at);
CREATE INDEX IF NOT EXISTS idx_sqlite_mesh_incident_signals_recent ON mesh_incident_signals(observed_at);
CREATE TABLE IF NOT EXISTS mesh_incident_actions (
  id TEXT PRIMARY KEY,
  incident_id TEXT NOT NULL REFERENCES mesh_incidents(id) ON DELETE CASCADE,
  action TEXT NOT NULL,
  status TEXT NOT NULL,
  actor TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  evidence TEXT NOT NULL DEFAULT '{}',
  created_at DATETIME NOT NULL,
  executed_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_sqlite_mesh_incident_actions_incident ON mesh_incident_actions(incident_id, created_at);
CREATE TABLE IF NOT EXISTS enrolled_nodes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL,
  data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS firewall_rules (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  direction TEXT NOT NULL,
  action TEXT NOT NULL,
  protocol TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT '',
  destination TEXT NOT NULL DEFAULT '',
  ports TEXT NOT NULL DEFAULT '',
  interface TEXT NOT NULL DEFAULT '',
  priority INTEGER NOT NULL DEFAULT 100,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_firewall_rules_priority ON firewall_rules (priority, updated_at, id);
CREATE INDEX IF NOT EXISTS idx_audit_logs_target_type_id ON audit_logs(target_type, id);
