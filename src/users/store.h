// What the users, roles and teams API needs of the store. The composition
// root implements it over the HybridStore (api/user_store_adapter.h).
//
// The store assigns ids and the creation and update times. Records handed
// out are copies owned by the caller; users never carry MFA fields. Every
// operation is synchronous and safe to call from many threads at once.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "types/users.h"

namespace velnor::users {

class Store {
 public:
  virtual ~Store() = default;

  // The stored role (name, description and permissions as given, repeats
  // dropped), or the error: "role with this name already exists" for a
  // taken name.
  virtual Result<types::Role> CreateRole(const types::Role& role) = 0;
  // The stored team, or the error ("team with this name already exists").
  virtual Result<types::Team> CreateTeam(const types::Team& team) = 0;
  // The stored user, or the error ("user with this email already exists").
  virtual Result<types::User> CreateUser(const types::User& user) = 0;
  // True when something was deleted; the record's links go with it.
  virtual bool DeleteRole(std::string_view id) = 0;
  virtual bool DeleteTeam(std::string_view id) = 0;
  virtual bool DeleteUser(std::string_view id) = 0;
  virtual std::optional<types::Role> GetRole(std::string_view id) = 0;
  virtual std::optional<types::Team> GetTeam(std::string_view id) = 0;
  virtual std::optional<types::User> GetUser(std::string_view id) = 0;
  // E-mails match trimmed and without regard to case.
  virtual std::optional<types::User> GetUserByEmail(std::string_view email) = 0;
  // Every record, ordered by id (as text), or the error when the store
  // could not be read (marked types::ErrStoreUnavailable for an outage).
  virtual Result<std::vector<types::Role>> ListRoles() = 0;
  virtual Result<std::vector<types::Team>> ListTeams() = 0;
  virtual Result<std::vector<types::User>> ListUsers() = 0;
  // Replaces the role's name (when not blank), description and
  // permissions; nullopt when the role is missing or the write failed.
  virtual std::optional<types::Role> UpdateRole(std::string_view id, const types::Role& role) = 0;
  // Replaces the team's fields and its member and peer links.
  virtual std::optional<types::Team> UpdateTeam(std::string_view id, const types::Team& team) = 0;
  // Writes user over the stored one: an empty password or PIN hash, a zero
  // PIN time or last login, and an empty e-mail keep the stored value; a
  // never-set list keeps the stored list (a set empty one clears it).
  virtual std::optional<types::User> UpdateUser(std::string_view id, const types::User& user) = 0;
  // Sets the user's PIN hash and time and, when role_ids is given, its
  // role links, in one write that touches nothing else: a change made to
  // the user meanwhile (a disable) is never undone. The stored user, or
  // nullopt when it is missing or the write failed.
  virtual std::optional<types::User> SetSupervisorPIN(std::string_view id, std::string_view hash, Time at,
                                                      const std::vector<std::string>* role_ids = nullptr) = 0;
};

// For checks that have no way to report a failed read: it counts as no
// roles (or users), which grants nothing.
inline std::vector<types::Role> RolesOrNone(Store& s) { return s.ListRoles().value_or(std::vector<types::Role>{}); }
inline std::vector<types::User> UsersOrNone(Store& s) { return s.ListUsers().value_or(std::vector<types::User>{}); }

}  // namespace velnor::users
