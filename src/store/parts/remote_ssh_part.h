// Remote SSH's part of the store: the side store's host-key pins, one row
// per node in "remote_ssh_host_keys", moved there once from the older JSON
// document under the configuration key "remote_ssh_host_keys". Every write
// holds the store's write lock from the legacy migration through the
// write, so one node's read-decide-write is atomic against every other
// side-store writer. Callers must not hold the store lock; none of these
// raises the change signal.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "store/store_part.h"
#include "types/remote_ssh.h"

namespace velnor::store {

inline constexpr std::string_view kRemoteSSHHostKeysLegacyKey = "remote_ssh_host_keys";

// UTC text "YYYY-MM-DD HH:MM:SS", else RFC 3339 with an optional fraction;
// anything else (or blank) the zero time.
Time ParseSQLiteTimestamp(std::string_view text);

// Every pin by node id. The legacy document when the table cannot be
// read for want of the table; an empty table first takes the legacy pins.
// Rows that do not read and blank ids are skipped. An error when the side
// store is unreachable or the table cannot be read.
Result<std::map<std::string, types::RemoteSSHHostKeyPin>> LoadRemoteSSHHostKeyPins(HybridStore& store);

// What a trust check found for the key a node reports.
enum class HostKeyCheck {
  kTrusted,    // the pinned key: the row is trusted, last seen now
  kFirstSeen,  // no approved key yet: the key waits for approval
  kChanged,    // another key than the pinned one: it waits for approval
};
struct HostKeyCheckResult {
  HostKeyCheck outcome = HostKeyCheck::kTrusted;
  std::string pinned_fingerprint;  // kChanged: the approved key's
};
// Compares the trimmed reported key with node_id's pin and writes the
// result (a trusted row that would be rewritten unchanged within the same
// second is left alone). Errors: "remote SSH host key node ID is
// required", the database's.
Result<HostKeyCheckResult> CheckRemoteSSHHostKeyPin(HybridStore& store, std::string_view node_id,
                                                    std::string_view key, std::string_view fingerprint, Time now);
// Trusts key for node_id (approved now by actor), clearing what was pending.
Result<types::RemoteSSHHostKeyPin> ApproveRemoteSSHHostKeyPin(HybridStore& store, std::string_view node_id,
                                                              std::string_view key, std::string_view fingerprint,
                                                              std::string_view actor, Time now);
// Deletes node_id's pin (none is no error).
Status DeleteRemoteSSHHostKeyPin(HybridStore& store, std::string_view node_id);

class RemoteSSHPart : public StorePart {
 public:
  std::string_view name() const override { return "remote_ssh"; }
  std::span<const SchemaSection> SQLiteSchema() const override;
};

}  // namespace velnor::store
