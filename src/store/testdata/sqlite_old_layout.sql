-- A side store as an early coordinator left it: published services still
-- called resources (keyed by resource_id), certificates, domains, mesh CA
-- and notification acknowledgements without their later columns, and the
-- retired antivirus tables.
CREATE TABLE mesh_ca (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  cert TEXT NOT NULL,
  key TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO mesh_ca (id, cert, key) VALUES (1, 'OLD-CERT', 'enc:v3:OLDKEY');
CREATE TABLE config (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO config (key, value) VALUES ('telemetry_settings', '{"retention_days":90}');
CREATE TABLE notification_acks (
  notification_id TEXT PRIMARY KEY,
  acknowledged_by TEXT NOT NULL,
  acknowledged_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO notification_acks (notification_id, acknowledged_by) VALUES ('n-1', 'admin');
CREATE TABLE resources (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  public_host TEXT,
  path TEXT NOT NULL DEFAULT '/',
  domain_id TEXT,
  subdomain TEXT,
  target_peer_id TEXT,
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
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO resources (id, name, type) VALUES ('resource-1', 'wiki', 'http');
CREATE TABLE resource_access (
  resource_id TEXT NOT NULL,
  user_id TEXT,
  team_id TEXT,
  CHECK (user_id IS NOT NULL OR team_id IS NOT NULL)
);
INSERT INTO resource_access (resource_id, user_id) VALUES ('resource-1', 'user-1');
CREATE TABLE resource_path_rules (
  id TEXT PRIMARY KEY,
  resource_id TEXT NOT NULL,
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
INSERT INTO resource_path_rules (id, resource_id, path) VALUES ('pathrule-1', 'resource-1', '/admin');
CREATE TABLE ingress_runtime_event_state (
  resource_id TEXT PRIMARY KEY,
  last_bucket TEXT NOT NULL DEFAULT '',
  last_emitted_at DATETIME,
  last_transition_at DATETIME,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE domains (
  id TEXT PRIMARY KEY,
  base_domain TEXT NOT NULL UNIQUE,
  type TEXT NOT NULL DEFAULT 'managed',
  verified INTEGER NOT NULL DEFAULT 0,
  verification_token TEXT,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO domains (id, base_domain) VALUES ('domain-1', 'example.org');
CREATE TABLE certificates (
  id TEXT PRIMARY KEY,
  domain_id TEXT NOT NULL,
  domain TEXT NOT NULL,
  wildcard INTEGER NOT NULL DEFAULT 0,
  expires_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO certificates (id, domain_id, domain, expires_at) VALUES ('cert-1', 'domain-1', 'example.org', '2030-01-01 00:00:00');
CREATE TABLE av_scan_requests (id TEXT PRIMARY KEY);
CREATE INDEX idx_av_scan_requests_id ON av_scan_requests(id);
CREATE TABLE av_servers (id TEXT PRIMARY KEY);
