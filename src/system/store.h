// What the setup-key, API-token and snapshot handlers need of the store,
// declared here and implemented by the API composition's adapter over the
// HybridStore. Records handed to the handlers carry no secret, no secret
// hash and no mint rotation sequence.
//
// Every operation is safe from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "types/snapshot.h"
#include "types/users.h"

namespace velnor::system {

// What an import could not apply. Empty when the store took everything.
struct ImportReport {
  // Lists of the document the store does not hold, with their lengths.
  std::map<std::string, int64_t> not_applied;
  // Imported records that hold no secret now (no key or token with that id
  // was stored before), so they authenticate nothing until replaced.
  std::vector<std::string> setup_keys_without_secret;
  std::vector<std::string> api_tokens_without_secret;

  bool empty() const {
    return not_applied.empty() && setup_keys_without_secret.empty() && api_tokens_without_secret.empty();
  }
};

// A permanent refusal of the store to import (with PostgreSQL the live
// import is not offered); its text is the store's reason, fit for a reply.
extern const Error ErrImportRefused;
// An import that would change a stored credential in a way the caller may
// not (CheckTokenChange); its text is fit for a reply.
extern const Error ErrImportForbidden;

// Judges one API token of an imported document against the token of that
// id the store holds at the time of the import (null: none): an error
// refuses the whole import. It runs under the store's lock and must not
// call into the store.
using ImportTokenCheck = std::function<Status(const types::APIToken* held, const types::APIToken& incoming)>;

class Store {
 public:
  virtual ~Store() = default;
  // The stored token, or the error of the store (its text never reaches a
  // reply).
  virtual Result<types::APIToken> CreateAPIToken(std::string_view name, std::string_view secret,
                                                 const std::vector<std::string>& scopes, Time expires_at,
                                                 std::string_view created_by) = 0;
  // An enroll token for the key and its expiry.
  virtual Result<std::pair<std::string, Time>> CreateEnrollToken(std::string_view setup_key_id) = 0;
  virtual Result<types::SetupKey> CreateSetupKey(std::string_view name, std::string_view secret, Time expires_at,
                                                 int64_t max_uses, std::string_view created_by,
                                                 const std::vector<std::string>& auto_group_ids) = 0;
  virtual bool DeleteSetupKey(std::string_view id) = 0;
  // The whole state as the exported document.
  virtual Result<types::Snapshot> ExportSnapshot() = 0;
  virtual std::optional<types::APIToken> GetAPIToken(std::string_view id) = 0;
  virtual std::optional<types::SetupKey> GetSetupKey(std::string_view id) = 0;
  // Makes the store adopt snap, after check has passed every token of it
  // (under the store's lock, so the held tokens cannot change in between).
  // Nodes the store holds keep what the document does not carry of them.
  // Errors whose text holds "snapshot validation failed" or "node address
  // validation failed" are refusals of the document, ErrImportRefused a
  // refusal of the store that trying again will not change, check's error
  // a refusal of the caller; nothing changed then, nor for any other error.
  virtual Result<ImportReport> ImportSnapshot(const types::Snapshot& snap, const ImportTokenCheck& check) = 0;
  // An error: the store could not be read (never an empty list).
  virtual Result<std::vector<types::APIToken>> ListAPITokens() = 0;
  virtual Result<std::vector<types::SetupKey>> ListSetupKeys() = 0;
  // Empty fields of update leave the stored values; nullopt: not found or
  // refused.
  virtual std::optional<types::APIToken> UpdateAPIToken(std::string_view id, const types::APIToken& update) = 0;
  // Likewise, with max_uses -1 for no change and auto_group_ids_set telling
  // whether the groups are replaced.
  virtual std::optional<types::SetupKey> UpdateSetupKey(std::string_view id, const types::SetupKey& update) = 0;
};

// Offered by stores that can list teams, for the resolution of a setup
// key's automatic groups.
class TeamLister {
 public:
  virtual ~TeamLister() = default;
  virtual std::vector<types::Team> ListTeams() = 0;
};

}  // namespace velnor::system
