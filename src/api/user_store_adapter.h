// The users API's store and the authentication service's user directory
// over the one HybridStore.
//
// What crosses the boundary is chosen here: ids and times the store
// assigns are never passed in, and the MFA fields of a user never come
// out. Lists handed out are new lists in the store's order. Both adapters
// keep no state and are safe from any number of threads.
#pragma once

#include <memory>

#include "api/services.h"
#include "store/hybrid_store.h"
#include "store/parts/users_store.h"
#include "users/store.h"

namespace velnor::api {

class UserStoreAdapter : public users::Store {
 public:
  explicit UserStoreAdapter(std::shared_ptr<store::HybridStore> store) : store_(std::move(store)) {}

  Result<types::Role> CreateRole(const types::Role& role) override;
  Result<types::Team> CreateTeam(const types::Team& team) override;
  Result<types::User> CreateUser(const types::User& user) override;
  bool DeleteRole(std::string_view id) override;
  bool DeleteTeam(std::string_view id) override;
  bool DeleteUser(std::string_view id) override;
  std::optional<types::Role> GetRole(std::string_view id) override;
  std::optional<types::Team> GetTeam(std::string_view id) override;
  std::optional<types::User> GetUser(std::string_view id) override;
  std::optional<types::User> GetUserByEmail(std::string_view email) override;
  Result<std::vector<types::Role>> ListRoles() override;
  Result<std::vector<types::Team>> ListTeams() override;
  Result<std::vector<types::User>> ListUsers() override;
  std::optional<types::Role> UpdateRole(std::string_view id, const types::Role& role) override;
  std::optional<types::Team> UpdateTeam(std::string_view id, const types::Team& team) override;
  std::optional<types::User> UpdateUser(std::string_view id, const types::User& user) override;
  std::optional<types::User> SetSupervisorPIN(std::string_view id, std::string_view hash, Time at,
                                              const std::vector<std::string>* role_ids = nullptr) override;
  // Writes only the last login (and the update time).
  std::optional<types::User> SetUserLastLogin(std::string_view id, Time t);

 private:
  store::UserStore ops() { return store::UserStore(*store_); }
  std::shared_ptr<store::HybridStore> store_;
};

// Users as authentication looks them up, and their session scopes from
// their permissions and the stored roles.
class UserDirectoryAdapter : public UserDirectory {
 public:
  explicit UserDirectoryAdapter(std::shared_ptr<store::HybridStore> store) : users_(std::move(store)) {}
  std::optional<types::User> GetUserByEmail(std::string_view email) override;
  std::optional<types::User> GetUser(std::string_view id) override;
  std::optional<types::User> SetUserLastLogin(std::string_view id, Time t) override;
  Scopes ComputeUserScopes(const Scopes& role_ids, const Scopes& permissions) override;

 private:
  UserStoreAdapter users_;
};

}  // namespace velnor::api
