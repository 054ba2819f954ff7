#include "store/parts/remote_ssh_part.h"

namespace velnor::store {
namespace {

// remote_ssh.host_keys
constexpr std::string_view kSQLiteHostKeys = R"SQL(CREATE TABLE IF NOT EXISTS remote_ssh_host_keys (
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
)SQL";

constexpr SchemaSection kSQLiteSections[] = {
    {"remote_ssh.host_keys", kSQLiteHostKeys},
};

}  // namespace

std::span<const SchemaSection> RemoteSSHPart::SQLiteSchema() const { return kSQLiteSections; }

}  // namespace velnor::store
