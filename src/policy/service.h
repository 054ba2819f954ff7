// The policy service: ACL rules (validated, their references resolved)
// and teams (the policy's groups, their member and peer references
// resolved), over the policy store.
//
// Errors: a refusal of the request carries its message (the handlers
// answer it with 400 or 409); a store outage is marked ErrStoreUnavailable
// (503). The service keeps no state of its own; safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "policy/store.h"
#include "types/policy.h"
#include "types/users.h"
#include "types/validation.h"

namespace velnor::policy {

class Service {
 public:
  Service(std::shared_ptr<Store> store, const Clock* clock = &SystemClock())
      : store_(std::move(store)), clock_(clock) {}

  // --- ACL rules
  Result<std::vector<types::ACLRule>> ListACLs();
  // Validates the request (destination_groups from dest_groups when only
  // that is given), resolves its references and stores it.
  Result<types::ACLRule> CreateACL(types::ACLRequest req);
  // Merges the present fields into the stored rule, validates and resolves
  // the whole rule again, and stores it; nullopt for an unknown id.
  Result<std::optional<types::ACLRule>> UpdateACL(std::string_view id, const types::ACLUpdateRequest& req);
  // The action ("allow" or "deny", trimmed, any case) of the stored rule;
  // "invalid action: %s" otherwise.
  Result<std::optional<types::ACLRule>> UpdateACLAction(std::string_view id, std::string_view action);
  Result<bool> DeleteACL(std::string_view id);
  // Every rule, their newest update and whether there is none.
  Result<types::ACLSyncResponse> ACLSyncResponse();
  Result<types::PeerACLSync> BuildPeerACLSync(std::string_view peer_id) { return store_->BuildPeerACLSync(peer_id); }
  Result<std::string> EncodedPeerACLSync(std::string_view peer_id) { return store_->EncodedPeerACLSync(peer_id); }

  // --- teams
  Result<std::vector<types::Team>> ListTeams() { return store_->ListTeams(); }
  Result<std::optional<types::Team>> GetTeam(std::string_view id) { return store_->GetTeam(id); }
  // Errors: "name is empty", "name is too long", "%s references unknown
  // id %q", ErrTeamNameTaken.
  Result<types::Team> CreateTeam(const types::TeamRequest& req);
  // The whole team is replaced: lists left out are emptied.
  Result<std::optional<types::Team>> UpdateTeam(std::string_view id, const types::TeamRequest& req);
  // ValidateTeamDeletion's refusal, or whether a team was deleted.
  Result<bool> DeleteTeam(std::string_view id);

 private:
  Result<types::ACLRule> Finish(const types::ACLRequest& req);
  Result<types::Team> TeamFromRequest(const types::TeamRequest& req);

  std::shared_ptr<Store> store_;
  const Clock* clock_;
};

}  // namespace velnor::policy
