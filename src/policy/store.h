// What access policy needs of the store: ACL rules, teams (the policy's
// groups) and their references, the per-peer access document, and the
// agents' firewall rules. The API composition implements both interfaces
// over the one store.
//
// Errors: a refusal carries its own text (as the handlers pass it on); a
// read that failed, and a write the database could not be reached for, are
// marked ErrStoreUnavailable (answered 503); a write the reachable database
// refused is marked ErrStoreFailure (500). Their texts are never shown to
// clients. Records handed out are copies. Every method is
// safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "types/node.h"
#include "types/policy.h"
#include "types/users.h"

namespace velnor::policy {

// The identities of a store outage and of a refused write (test with
// Is()): "store unavailable", "store failure".
extern const Error ErrStoreUnavailable;
extern const Error ErrStoreFailure;
// A team name another team has: "team with this name already exists".
extern const Error ErrTeamNameTaken;

class Store {
 public:
  virtual ~Store() = default;

  // --- ACL rules
  // Every rule, ascending by id.
  virtual Result<std::vector<types::ACLRule>> ListACLs() = 0;
  virtual Result<std::optional<types::ACLRule>> GetACL(std::string_view id) = 0;
  // The stored rule with its new id and update time.
  virtual Result<types::ACLRule> CreateACL(const types::ACLRule& rule) = 0;
  // The stored row; nullopt when there is no rule with id.
  virtual Result<std::optional<types::ACLRule>> UpdateACL(std::string_view id, const types::ACLRule& rule) = 0;
  // True when a rule was deleted.
  virtual Result<bool> DeleteACL(std::string_view id) = 0;

  // --- the access document of a peer (access.h), with its containment
  // delivered when the peer is quarantined.
  virtual Result<types::PeerACLSync> BuildPeerACLSync(std::string_view peer_id) = 0;
  // The same document as compact JSON (json::Encode's bytes). The default
  // encodes BuildPeerACLSync's; an encoding failure is an ErrStoreFailure.
  virtual Result<std::string> EncodedPeerACLSync(std::string_view peer_id) {
    VELNOR_ASSIGN_OR_RETURN(types::PeerACLSync doc, BuildPeerACLSync(peer_id));
    auto text = json::Encode(doc);
    if (!text) return Fail(WrapWith(ErrStoreFailure, text.error().message()));
    return text;
  }

  // --- teams
  // Every team ascending by id; peers from the memberships.
  virtual Result<std::vector<types::Team>> ListTeams() = 0;
  virtual Result<std::optional<types::Team>> GetTeam(std::string_view id) = 0;
  // Errors: ErrTeamNameTaken, or an outage.
  virtual Result<types::Team> CreateTeam(const types::Team& team) = 0;
  // Replaces the team's fields and member and peer lists; nullopt when
  // there is no team with id. Errors: ErrTeamNameTaken, or an outage.
  virtual Result<std::optional<types::Team>> UpdateTeam(std::string_view id, const types::Team& team) = 0;
  // Why the team may not be deleted ("the default All group cannot be
  // deleted", "group is still used by policy %s", ...); Ok for an unknown
  // id. An outage is marked as such.
  virtual Status ValidateTeamDeletion(std::string_view id) = 0;
  // True when the team was deleted.
  virtual Result<bool> DeleteTeam(std::string_view id) = 0;

  // --- what references are resolved against
  virtual Result<std::vector<types::Node>> ListNodes() = 0;
  virtual Result<std::vector<types::User>> ListUsers() = 0;
  // The id of the live LAN resource whose id or name matches the reference
  // ("resource:" optional) without regard to case; nullopt when none does.
  virtual Result<std::optional<std::string>> ResolveLANResourcePolicyReference(std::string_view ref) = 0;
};

class FirewallStore {
 public:
  virtual ~FirewallStore() = default;
  // The stored rule with its new id and times.
  virtual Result<types::FirewallRule> CreateFirewallRule(const types::FirewallRule& rule) = 0;
  // True when a rule was deleted.
  virtual Result<bool> DeleteFirewallRule(std::string_view id) = 0;
  // The newest updated_at of every rule; the zero time without rules.
  virtual Result<Time> FirewallUpdatedAt() = 0;
  virtual Result<std::optional<types::FirewallRule>> GetFirewallRule(std::string_view id) = 0;
  // By priority, updated_at, then id.
  virtual Result<std::vector<types::FirewallRule>> ListEnabledFirewallRules() = 0;
  virtual Result<std::vector<types::FirewallRule>> ListFirewallRules() = 0;
  // The stored row; nullopt when there is no rule with id.
  virtual Result<std::optional<types::FirewallRule>> UpdateFirewallRule(std::string_view id,
                                                                        const types::FirewallRule& rule) = 0;
};

}  // namespace velnor::policy
