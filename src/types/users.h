// Records of console identities and machine credentials: users, roles,
// teams, API tokens (node tokens included) and setup keys. Plain secrets and
// hashes of passwords and PINs are never part of the JSON form.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace velnor::types {

// A console user. The API layer must clear mfa_secret before answering.
struct User {
  std::string id;
  std::string email;
  std::string name;
  json::List<std::string> permissions;
  json::List<std::string> approval_required;
  json::List<std::string> role_ids;
  json::List<std::string> team_ids;
  bool disabled = false;
  std::string password;  // bcrypt hash; never in JSON
  bool must_change_password = false;
  Time last_login;
  bool mfa_enabled = false;
  std::string mfa_secret;
  std::string supervisor_pin_hash;  // bcrypt hash; never in JSON
  Time supervisor_pin_at;
  Time created_at;
  Time updated_at;
};
VELNOR_JSON_SHARED(User,
            F("id", &User::id),
            F("email", &User::email),
            F("name", &User::name),
            F("permissions", &User::permissions, kOmitEmpty),
            F("approval_required_actions", &User::approval_required, kOmitEmpty),
            F("role_ids", &User::role_ids),
            F("team_ids", &User::team_ids),
            F("disabled", &User::disabled),
            F("password", &User::password, kNeverWritten),
            F("must_change_password", &User::must_change_password),
            F("last_login", &User::last_login),
            F("mfa_enabled", &User::mfa_enabled),
            F("mfa_secret", &User::mfa_secret, kOmitEmpty),
            F("supervisor_pin_hash", &User::supervisor_pin_hash, kNeverWritten),
            F("supervisor_pin_rotated_at", &User::supervisor_pin_at),
            F("created_at", &User::created_at),
            F("updated_at", &User::updated_at))

struct Role {
  std::string id;
  std::string name;
  std::string description;
  json::List<std::string> permissions;
  Time created_at;
  Time updated_at;
};
VELNOR_JSON_SHARED(Role,
            F("id", &Role::id),
            F("name", &Role::name),
            F("description", &Role::description),
            F("permissions", &Role::permissions),
            F("created_at", &Role::created_at),
            F("updated_at", &Role::updated_at))

// A team of users and peers; teams are also the groups ACL rules name.
struct Team {
  std::string id;
  std::string name;
  std::string description;
  json::List<std::string> member_ids;
  json::List<std::string> peer_ids;
  Time created_at;
  Time updated_at;
};
VELNOR_JSON_SHARED(Team,
            F("id", &Team::id),
            F("name", &Team::name),
            F("description", &Team::description),
            F("member_ids", &Team::member_ids),
            F("peer_ids", &Team::peer_ids),
            F("created_at", &Team::created_at),
            F("updated_at", &Team::updated_at))

// An API token; node tokens are named "node:" + node id. Zero times mean no
// expiry, not revoked, never used.
struct APIToken {
  std::string id;
  std::string name;
  std::string secret;       // plain token, right after creation only; never in JSON
  std::string secret_hash;  // "sha256:" + lower-case hex
  json::List<std::string> scopes;
  Time expires_at;
  Time revoked_at;
  std::string created_by;
  Time created_at;
  Time updated_at;
  Time last_used_at;
  int64_t mint_rotation_seq = 0;
};
VELNOR_JSON_SHARED(APIToken,
            F("id", &APIToken::id),
            F("name", &APIToken::name),
            F("secret", &APIToken::secret, kNeverWritten),
            F("secret_hash", &APIToken::secret_hash),
            F("scopes", &APIToken::scopes),
            F("expires_at", &APIToken::expires_at),
            F("revoked_at", &APIToken::revoked_at),
            F("created_by", &APIToken::created_by),
            F("created_at", &APIToken::created_at),
            F("updated_at", &APIToken::updated_at),
            F("last_used_at", &APIToken::last_used_at),
            F("mint_rotation_seq", &APIToken::mint_rotation_seq, kOmitEmpty))

// A reusable enrolment key.
struct SetupKey {
  std::string id;
  std::string name;
  std::string secret;       // plain key, right after creation only; never in JSON
  std::string secret_hash;  // bcrypt, cost 10
  Time expires_at;
  int64_t max_uses = 0;
  int64_t used_count = 0;
  Time revoked_at;
  json::List<std::string> auto_group_ids;
  bool auto_group_ids_set = false;  // in an update: the group list was given
  std::string created_by;
  Time created_at;
  Time updated_at;
  Time last_used_at;
};
VELNOR_JSON_SHARED(SetupKey,
            F("id", &SetupKey::id),
            F("name", &SetupKey::name),
            F("secret", &SetupKey::secret, kNeverWritten),
            F("secret_hash", &SetupKey::secret_hash),
            F("expires_at", &SetupKey::expires_at),
            F("max_uses", &SetupKey::max_uses),
            F("used_count", &SetupKey::used_count),
            F("revoked_at", &SetupKey::revoked_at),
            F("auto_group_ids", &SetupKey::auto_group_ids),
            F("auto_group_ids_set", &SetupKey::auto_group_ids_set, kNeverWritten),
            F("created_by", &SetupKey::created_by),
            F("created_at", &SetupKey::created_at),
            F("updated_at", &SetupKey::updated_at),
            F("last_used_at", &SetupKey::last_used_at))

}  // namespace velnor::types
