// What the API object needs of areas that are built elsewhere: the store's
// user, API-token and node operations, the stored access rules and the
// policy's seed data, the WAF's pressure detector and block path and the
// WAF audit log. Each is a
// small interface; DefaultServices (handler.h) fills the ones a caller
// leaves empty with the store's. Every implementation must be safe to call from many threads at once
// and must not call back into the API object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/store_waf_ops.h"
#include "types/policy.h"
#include "types/users.h"

namespace velnor::api {

using Scopes = std::vector<std::string>;

// Console users (the user store). E-mails match without regard to case.
class UserDirectory {
 public:
  virtual ~UserDirectory() = default;
  // The user with that e-mail, or nullopt (also on a store error).
  virtual std::optional<types::User> GetUserByEmail(std::string_view email) = 0;
  // The user with that id, or nullopt.
  virtual std::optional<types::User> GetUser(std::string_view id) = 0;
  // Stores t as the user's last login (that column only) and gives the
  // updated user; nullopt when there is no such user or the write failed.
  virtual std::optional<types::User> SetUserLastLogin(std::string_view id, Time t) = 0;
  // The user's scopes from its own permissions and its roles, in no fixed
  // order. The disabled flag is not looked at.
  virtual Scopes ComputeUserScopes(const Scopes& role_ids, const Scopes& permissions) = 0;
};

// Stored API tokens, node tokens included (the token store).
class APITokenStore {
 public:
  virtual ~APITokenStore() = default;
  // The stored token that the presented text names, when it is not revoked
  // or expired and its scopes pass required by the token store's rule
  // ("supervisor", "all" and "*" pass everything; otherwise "admin" or a
  // required scope, unless "supervisor" is required). The configured
  // primary token answers as the token "primary". nullopt otherwise.
  virtual std::optional<types::APIToken> ValidateAPIToken(std::string_view token, const Scopes& required) = 0;
  // ValidateAPIToken telling a miss (nullopt) from a store that could not
  // be read (an error marked types::ErrStoreUnavailable). A store that
  // cannot fail keeps this default.
  virtual Result<std::optional<types::APIToken>> CheckAPIToken(std::string_view token, const Scopes& required) {
    return ValidateAPIToken(token, required);
  }
  // CheckAPIToken's answer with no scopes required when memory alone can
  // give it (the use recorded as CheckAPIToken records it); nullopt when
  // only a read of the store could. A store that keeps nothing keeps this
  // default.
  virtual std::optional<std::optional<types::APIToken>> KeptAPIToken(std::string_view) { return std::nullopt; }
};

// The node registry.
class NodeDirectory {
 public:
  virtual ~NodeDirectory() = default;
  virtual bool NodeExists(std::string_view node_id) = 0;
};

// The WAF's verdict on an address's authentication pressure.
struct AuthSignalResult {
  std::string action = "allow";  // "allow", "challenge", "throttle" or "block"
  int64_t score = 0;
  std::string reason;
  std::map<std::string, int64_t> signals;
};

// The process-wide abuse-pressure detector of the WAF.
class PressureDetector {
 public:
  virtual ~PressureDetector() = default;
  // Counts a "login_failure" or "concurrent_login_blocked" signal for the
  // address and scores it; a loopback address and other kinds answer
  // "allow" without counting.
  virtual AuthSignalResult RecordAuthSignal(std::string_view client_ip, std::string_view user_agent,
                                            std::string_view kind) = 0;
};

// A WAF block as the WAF hands it on.
struct WAFRuleRef {
  std::string id;
  std::string name;
  std::string category;
  std::string description;
  int64_t severity = 0;
  std::string action;
  int64_t priority = 0;
};
struct BlockRecord {
  std::string client_ip;
  WAFRuleRef rule;
  std::string request_uri;
  std::string request_method;
  std::string user_agent;
  std::optional<int64_t> asn;
  std::optional<std::string> isp;
  std::optional<std::string> country;
};

// The WAF management's block path: stores the block and, when the host
// firewall is ready and the rule qualifies, bans the client. Reports its
// own failures in the log.
class WAFBlockSink {
 public:
  virtual ~WAFBlockSink() = default;
  virtual void HandleLocalWAFBlock(const BlockRecord& block) = 0;
};

// The access rules of the store.
class AccessRules {
 public:
  virtual ~AccessRules() = default;
  // Every rule in the store's order; nullopt when they cannot be read (the
  // pair test then counts every pair as related).
  virtual std::optional<std::vector<types::ACLRule>> ListACLs() = 0;
};

// The access policy's seed data.
class DefaultGroups {
 public:
  virtual ~DefaultGroups() = default;
  // The id of the group named "All", created when missing; "" when there
  // is no group store or the group could not be made.
  virtual std::string EnsureAllGroup() = 0;
  // Adds the default access rule for that group when no rule exists at all.
  virtual void EnsureDefaultPolicy(std::string_view all_group_id) = 0;
};

// The WAF audit log.
class WAFAuditLog {
 public:
  virtual ~WAFAuditLog() = default;
  virtual Status InsertWAFAuditEvent(const store::WAFAuditEvent& event) = 0;
};

}  // namespace velnor::api
