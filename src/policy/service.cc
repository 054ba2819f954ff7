/*
 * Turns policy requests into records the store can hold and passes the store's answers back. Rule
 * creation and merged rule updates go through Finish, which validates first and then resolves
 * group references; team writes go through TeamFromRequest in the same way. The first error ends a
 * call before its write, so a refused request leaves the store unchanged. Nothing is kept between
 * calls, so reference maps are built anew from the store when they are needed.
 */
#include "policy/service.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "policy/acl.h"
#include "types/unicode_lower.h"

namespace velnor::policy {

// The extern declarations in store.h give these constants external linkage; without that header in
// view, const at namespace scope would make them private to this source file.
const Error ErrStoreUnavailable("store unavailable");
const Error ErrStoreFailure("store failure");
const Error ErrTeamNameTaken("team with this name already exists");

namespace {

std::vector<std::string> Strings(const json::List<std::string>& l) { return {l.begin(), l.end()}; }

}  // namespace

Result<std::vector<types::ACLRule>> Service::ListACLs() { return store_->ListACLs(); }

Result<types::ACLRule> Service::Finish(const types::ACLRequest& req) {
  // Validation comes first, so a malformed request is refused without reading teams or nodes.
  VELNOR_ASSIGN_OR_RETURN(types::ACLRule rule, ValidateACL(req, clock_->Now()));
  // A rule that names no groups has nothing to resolve and skips the three kinds of store lookup
  // below.
  if (rule.source_groups.empty() && rule.dest_groups.empty()) return rule;
  ReferenceSources sources;
  VELNOR_ASSIGN_OR_RETURN(std::vector<types::Team> teams, store_->ListTeams());
  sources.teams = TeamReferenceMap(teams);
  VELNOR_ASSIGN_OR_RETURN(std::vector<types::Node> nodes, store_->ListNodes());
  sources.peers = PeerReferenceMap(nodes);
  // The store's answer, or its outage, for each LAN resource reference.
  Status lan_outage = Ok();
  // The resolver can only answer an id or nothing, so a failed read is set aside in lan_outage. It
  // captures locals by reference and must not outlive this call.
  sources.resolve_lan_resource = [&](std::string_view ref) -> std::optional<std::string> {
    auto id = store_->ResolveLANResourcePolicyReference(ref);
    if (!id) {
      lan_outage = Fail(id.error());
      return std::nullopt;
    }
    return *id;
  };
  Status normalised = NormalizeACLReferences(rule, sources);
  // The outage is checked before the normalisation result: a failed lookup looks like an unknown
  // reference there, and its refusal would blame the request for a store that was down.
  VELNOR_RETURN_IF_ERROR(lan_outage);
  VELNOR_RETURN_IF_ERROR(normalised);
  return rule;
}

Result<types::ACLRule> Service::CreateACL(types::ACLRequest req) {
  if (auto errs = req.Validate()) return Fail(errs->Error());
  VELNOR_ASSIGN_OR_RETURN(types::ACLRule rule, Finish(req));
  return store_->CreateACL(rule);
}

Result<std::optional<types::ACLRule>> Service::UpdateACL(std::string_view id, const types::ACLUpdateRequest& req) {
  VELNOR_ASSIGN_OR_RETURN(std::optional<types::ACLRule> stored, store_->GetACL(id));
  // An unknown id is a successful empty result, not an error.
  if (!stored) return std::optional<types::ACLRule>();
  types::ACLRequest merged;
  merged.name = req.name.value_or(stored->name);
  merged.description = req.description.value_or(stored->description);
  merged.source = req.source.value_or(stored->source);
  merged.destination = req.destination.value_or(stored->destination);
  merged.source_groups = req.source_groups ? *req.source_groups : Strings(stored->source_groups);
  // destination_groups wins over dest_groups when both are sent; the stored groups are kept only
  // when neither is.
  if (req.destination_groups) {
    merged.dest_groups = *req.destination_groups;
  } else if (req.dest_groups) {
    merged.dest_groups = *req.dest_groups;
  } else {
    merged.dest_groups = Strings(stored->dest_groups);
  }
  merged.protocol = req.protocol.value_or(stored->protocol);
  merged.ports = req.ports.value_or(stored->ports);
  merged.action = req.action.value_or(stored->action);
  merged.bidirectional = req.bidirectional.value_or(stored->bidirectional);
  merged.enabled = req.enabled.value_or(stored->enabled);
  VELNOR_ASSIGN_OR_RETURN(types::ACLRule rule, Finish(merged));
  return store_->UpdateACL(id, rule);
}

Result<std::optional<types::ACLRule>> Service::UpdateACLAction(std::string_view id, std::string_view action) {
  std::string a = types::ToLower(TrimSpace(action));
  // Checked before the store is read, so " Deny " becomes "deny" and is accepted, while "drop" is
  // refused even for an unknown id.
  if (a != "allow" && a != "deny") return Fail(fmt::format("invalid action: {}", a));
  VELNOR_ASSIGN_OR_RETURN(std::optional<types::ACLRule> stored, store_->GetACL(id));
  if (!stored) return std::optional<types::ACLRule>();
  // Only the action changes; the other fields go back as read, without another pass through
  // Finish.
  stored->action = a;
  return store_->UpdateACL(id, *stored);
}

Result<bool> Service::DeleteACL(std::string_view id) { return store_->DeleteACL(id); }

Result<types::ACLSyncResponse> Service::ACLSyncResponse() {
  VELNOR_ASSIGN_OR_RETURN(std::vector<types::ACLRule> rules, store_->ListACLs());
  return BuildACLSyncResponse(std::move(rules));
}

Result<types::Team> Service::TeamFromRequest(const types::TeamRequest& req) {
  std::string name(TrimSpace(req.name));
  if (name.empty()) return Fail("name is empty");
  // The limit counts bytes after trimming: 100 pass, 101 are refused.
  if (name.size() > 100) return Fail("name is too long");
  types::Team team;
  team.name = std::move(name);
  std::vector<std::string> members(req.member_ids.begin(), req.member_ids.end());
  std::vector<std::string> peers(req.peer_ids.begin(), req.peer_ids.end());
  // Users are read only when members are named, and nodes below only when peers are, so an empty
  // list needs no lookup and stays empty.
  if (!members.empty()) {
    VELNOR_ASSIGN_OR_RETURN(std::vector<types::User> users, store_->ListUsers());
    ReferenceMap map = UserReferenceMap(users);
    VELNOR_ASSIGN_OR_RETURN(members, NormalizeEntityIDs(members, &map, "member_ids"));
  }
  if (!peers.empty()) {
    VELNOR_ASSIGN_OR_RETURN(std::vector<types::Node> nodes, store_->ListNodes());
    ReferenceMap map = PeerReferenceMap(nodes);
    VELNOR_ASSIGN_OR_RETURN(peers, NormalizeEntityIDs(peers, &map, "peer_ids"));
  }
  team.member_ids = json::List<std::string>(std::move(members));
  team.peer_ids = json::List<std::string>(std::move(peers));
  team.description = std::string(TrimSpace(req.description));
  return team;
}

Result<types::Team> Service::CreateTeam(const types::TeamRequest& req) {
  VELNOR_ASSIGN_OR_RETURN(types::Team team, TeamFromRequest(req));
  return store_->CreateTeam(team);
}

Result<std::optional<types::Team>> Service::UpdateTeam(std::string_view id, const types::TeamRequest& req) {
  VELNOR_ASSIGN_OR_RETURN(types::Team team, TeamFromRequest(req));
  return store_->UpdateTeam(id, team);
}

Result<bool> Service::DeleteTeam(std::string_view id) {
  // An unknown id passes this check, and DeleteTeam then reports false.
  VELNOR_RETURN_IF_ERROR(store_->ValidateTeamDeletion(id));
  return store_->DeleteTeam(id);
}

}  // namespace velnor::policy
