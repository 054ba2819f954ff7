// Setup keys' and API tokens' part of the store: the memory-mode maps, the
// "setup_keys" and "api_tokens" members of the snapshot (with their stored
// hashes; plain secrets never reach JSON) and their PostgreSQL tables. The
// operations are in credentials_ops.h.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/store_part.h"
#include "types/users.h"

namespace velnor::store {

struct CredentialsMemory {
  std::map<std::string, types::SetupKey> setup_keys;
  std::map<std::string, types::APIToken> api_tokens;
};

struct CredentialsSnapshot {
  std::map<std::string, types::SetupKey> setup_keys;
  std::map<std::string, types::APIToken> api_tokens;
};
VELNOR_JSON(CredentialsSnapshot,
    F("setup_keys", &CredentialsSnapshot::setup_keys),
    F("api_tokens", &CredentialsSnapshot::api_tokens));

class CredentialsPart : public StorePart {
 public:
  using Memory = CredentialsMemory;
  using Snapshot = CredentialsSnapshot;
  std::string_view name() const override { return "credentials"; }
  std::span<const SchemaSection> PostgresSchema() const override;
  std::span<const SchemaSection> PostgresIndexes() const override;
  void CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const override
      REQUIRES(StoreMu(store));
  void RestoreLocked(HybridStore& store, const StoreSnapshot& snap, Time) const override REQUIRES(StoreMu(store));
};

}  // namespace velnor::store
