// The setup-key, API-token and snapshot handlers' store: the HybridStore's
// operations, with records copied so that no secret, secret hash or mint
// rotation sequence reaches a handler, and the snapshot converted between
// its exported and stored forms.
#pragma once

#include <functional>
#include <memory>

#include "store/hybrid_store.h"
#include "system/store.h"

namespace velnor::api {

class SystemStoreAdapter : public system::Store, public system::TeamLister {
 public:
  using EnrollTokenFunc = std::function<Result<std::pair<std::string, Time>>(std::string_view setup_key_id)>;
  SystemStoreAdapter(std::shared_ptr<store::HybridStore> store, EnrollTokenFunc enroll_token)
      : store_(std::move(store)), enroll_token_(std::move(enroll_token)) {}

  Result<types::APIToken> CreateAPIToken(std::string_view name, std::string_view secret,
                                         const std::vector<std::string>& scopes, Time expires_at,
                                         std::string_view created_by) override;
  Result<std::pair<std::string, Time>> CreateEnrollToken(std::string_view setup_key_id) override;
  Result<types::SetupKey> CreateSetupKey(std::string_view name, std::string_view secret, Time expires_at,
                                         int64_t max_uses, std::string_view created_by,
                                         const std::vector<std::string>& auto_group_ids) override;
  bool DeleteSetupKey(std::string_view id) override;
  Result<types::Snapshot> ExportSnapshot() override;
  std::optional<types::APIToken> GetAPIToken(std::string_view id) override;
  std::optional<types::SetupKey> GetSetupKey(std::string_view id) override;
  // The node check, then the store's import. Without PostgreSQL the store
  // holds nodes, setup keys, API tokens, quarantine, incidents and the
  // site-gateway state; the users, roles, teams, ACL and firewall rules,
  // services, domains and certificates of the document are reported as not
  // applied, and so are imported keys and tokens that hold no secret.
  Result<system::ImportReport> ImportSnapshot(const types::Snapshot& snap,
                                              const system::ImportTokenCheck& check) override;
  Result<std::vector<types::APIToken>> ListAPITokens() override;
  Result<std::vector<types::SetupKey>> ListSetupKeys() override;
  std::optional<types::APIToken> UpdateAPIToken(std::string_view id, const types::APIToken& update) override;
  std::optional<types::SetupKey> UpdateSetupKey(std::string_view id, const types::SetupKey& update) override;
  std::vector<types::Team> ListTeams() override;

 private:
  std::shared_ptr<store::HybridStore> store_;
  EnrollTokenFunc enroll_token_;
};

}  // namespace velnor::api
