/*
 * Decides which operator may open SSH to which node under which OS user name, and keeps the stored
 * policy in a usable form. Stored JSON is decoded, migrated and normalised on the way in; a save
 * migrates, then validates, then encodes. Authorization takes one operator, node and name through
 * a chain of checks that stops at the first refusal. The listing functions work the other way
 * round and collect the names the policy yields for a node, by a scan of the teams or by a
 * prebuilt index, through one shared helper.
 */
#include "remotessh/policy.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "users/permissions.h"

namespace velnor::remotessh {
namespace {

// Keeps the first occurrence and the input order. The scan is linear, which suits short lists.
void appendUnique(json::List<std::string>& out, std::string_view v) {
  if (v.empty()) return;
  if (std::find(out.begin(), out.end(), v) != out.end()) return;
  out.emplace_back(v);
}

// The normalised OS user names under key, or nothing.
const json::List<std::string>* namesUnder(const json::Map<json::List<std::string>>& m, std::string_view key) {
  // Only the looked-up key is trimmed, so m must already have trimmed keys; callers here pass maps
  // from a migrated policy.
  auto it = m.find(TrimSpace(key));
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

// The user, team and node lists are not set here. Required team membership is what lets these
// defaults pass the last rule of validateRemoteSSHPolicy.
types::RemoteSSHPolicy defaultRemoteSSHPolicy() {
  types::RemoteSSHPolicy p;
  p.require_peer_team_membership = true;
  p.allowed_os_usernames = std::vector<std::string>{"root"};
  p.max_concurrent_sessions = kRemoteSSHDefaultMaxSessions;
  p.max_sessions_per_operator = kRemoteSSHDefaultMaxSessionsPerUser;
  p.max_sessions_per_peer = kRemoteSSHDefaultMaxSessionsPerNode;
  p.idle_timeout_seconds = kRemoteSSHDefaultIdleTimeoutSeconds;
  p.orphan_timeout_seconds = kRemoteSSHDefaultOrphanTimeoutSeconds;
  p.root_os_username_seeded = true;
  return p;
}

// Accepts 1 to 64 ASCII letters, digits, "_" and "-", not starting with a digit or "-". So "web-1"
// and "_web" pass, while "1web", "-web" and "web.1" fail.
bool validRemoteSSHUsername(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return !(name[0] >= '0' && name[0] <= '9') && name[0] != '-';
}

// Trims, then drops blanks and duplicates: {" a", "a", ""} becomes {"a"}.
json::List<std::string> normalizeRemoteSSHList(const std::vector<std::string>& in) {
  auto out = json::List<std::string>::Empty();
  for (const auto& v : in) appendUnique(out, TrimSpace(v));
  return out;
}

// Invalid names are dropped without an error: {"root ", "1x", "root"} becomes {"root"}. A caller
// that wants to report a bad name has to check it beforehand.
json::List<std::string> normalizeRemoteSSHUsernameList(const std::vector<std::string>& in) {
  auto out = json::List<std::string>::Empty();
  for (const auto& v : in) {
    std::string_view t = TrimSpace(v);
    if (validRemoteSSHUsername(t)) appendUnique(out, t);
  }
  return out;
}

// An entry whose key is blank, or whose list has no valid name left, disappears. Keys that become
// equal after trimming are not merged: the one visited last replaces the earlier list.
json::Map<json::List<std::string>> normalizeRemoteSSHUsernameMap(const json::Map<json::List<std::string>>& in) {
  json::Map<json::List<std::string>> out;
  for (const auto& [k, v] : in) {
    std::string key(TrimSpace(k));
    if (key.empty()) continue;
    auto names = normalizeRemoteSSHUsernameList(v);
    if (names.empty()) continue;
    out[key] = std::move(names);
  }
  return out;
}

// Both sides are trimmed, so raw lists work too; the comparison is case-sensitive. A blank needle
// matches nothing, even if the list holds a blank entry.
bool remoteSSHListContains(const std::vector<std::string>& list, std::string_view needle) {
  needle = TrimSpace(needle);
  if (needle.empty()) return false;
  return std::any_of(list.begin(), list.end(), [&](const std::string& v) { return TrimSpace(v) == needle; });
}

// A limit below 1 becomes its default, so zero or a negative number cannot mean "unlimited".
// Values that are too large stay as they are; validateRemoteSSHPolicy rejects those. Running it
// twice changes nothing more.
types::RemoteSSHPolicy normalizeRemoteSSHPolicy(types::RemoteSSHPolicy p) {
  if (p.max_concurrent_sessions < 1) p.max_concurrent_sessions = kRemoteSSHDefaultMaxSessions;
  if (p.max_sessions_per_operator < 1) p.max_sessions_per_operator = kRemoteSSHDefaultMaxSessionsPerUser;
  if (p.max_sessions_per_peer < 1) p.max_sessions_per_peer = kRemoteSSHDefaultMaxSessionsPerNode;
  if (p.idle_timeout_seconds < 1) p.idle_timeout_seconds = kRemoteSSHDefaultIdleTimeoutSeconds;
  if (p.orphan_timeout_seconds < 1) p.orphan_timeout_seconds = kRemoteSSHDefaultOrphanTimeoutSeconds;
  p.allowed_user_ids = normalizeRemoteSSHList(p.allowed_user_ids);
  p.allowed_team_ids = normalizeRemoteSSHList(p.allowed_team_ids);
  p.allowed_node_ids = normalizeRemoteSSHList(p.allowed_node_ids);
  p.disabled_node_ids = normalizeRemoteSSHList(p.disabled_node_ids);
  p.allowed_os_usernames = normalizeRemoteSSHUsernameList(p.allowed_os_usernames);
  p.user_os_usernames = normalizeRemoteSSHUsernameMap(p.user_os_usernames);
  p.team_os_usernames = normalizeRemoteSSHUsernameMap(p.team_os_usernames);
  return p;
}

types::RemoteSSHPolicy migrateRemoteSSHPolicyConfig(types::RemoteSSHPolicy p) {
  // "root" comes back on every migration: it cannot be removed.
  if (!remoteSSHListContains(p.allowed_os_usernames, "root")) p.allowed_os_usernames.push_back("root");
  p.root_os_username_seeded = true;
  return normalizeRemoteSSHPolicy(std::move(p));
}

// Expects a normalised policy: the session limits have no lower bound here because normalisation
// has already raised them to at least 1. An idle timeout of 0 has become the default by then, but
// 30 is kept and is refused here.
Status validateRemoteSSHPolicy(const types::RemoteSSHPolicy& p) {
  if (p.max_concurrent_sessions > 256) return Fail("remote SSH max concurrent sessions cannot exceed 256");
  if (p.max_sessions_per_operator > 32) return Fail("remote SSH per-operator session limit cannot exceed 32");
  if (p.max_sessions_per_peer > 32) return Fail("remote SSH per-peer session limit cannot exceed 32");
  if (p.idle_timeout_seconds < 60 || p.idle_timeout_seconds > 28800) {
    return Fail("remote SSH idle timeout must be between 60 seconds and 8 hours");
  }
  if (p.orphan_timeout_seconds < 15 || p.orphan_timeout_seconds > 1800) {
    return Fail("remote SSH orphan timeout must be between 15 seconds and 30 minutes");
  }
  // With membership not required and both lists empty, no rule would narrow down the operators. A
  // list of allowed nodes does not make up for that.
  if (!p.require_peer_team_membership && p.allowed_user_ids.empty() && p.allowed_team_ids.empty()) {
    return Fail("remote SSH policy without peer team membership must restrict allowed users or teams");
  }
  return Ok();
}

const Error ErrStoreUnavailable("remote SSH store unavailable");

// The function-local static is built on first use, and C++ makes that thread-safe. The load and
// save functions here do not lock it, so code that reads, changes and saves the policy has to hold
// it across all three steps.
Mutex& remoteSSHPolicyWriteMutex() {
  static Mutex mu;
  return mu;
}

// A null store gives the defaults, but a failed read is passed on as an error, unlike in
// loadRemoteSSHPolicyConfig.
Result<types::RemoteSSHPolicy> readRemoteSSHPolicyConfig(Store* store) {
  if (store == nullptr) return defaultRemoteSSHPolicy();
  VELNOR_ASSIGN_OR_RETURN(auto raw, store->GetConfig(kRemoteSSHPolicyKey));
  return remoteSSHPolicyFromStored(raw);
}

// Missing, blank and undecodable text all give the defaults. For text that decodes, migration
// fills in limits below 1 but leaves the membership flag as decoded.
types::RemoteSSHPolicy remoteSSHPolicyFromStored(const std::optional<std::string>& raw) {
  if (!raw || TrimSpace(*raw).empty()) return defaultRemoteSSHPolicy();
  types::RemoteSSHPolicy p;  // all empty: absent keys are not the defaults
  if (!json::Decode(*raw, p)) return defaultRemoteSSHPolicy();
  return migrateRemoteSSHPolicyConfig(std::move(p));
}

// A read error is hidden behind the defaults. Code that writes the policy back should start from
// readRemoteSSHPolicyConfig, or a failed read could replace the stored policy with defaults.
types::RemoteSSHPolicy loadRemoteSSHPolicyConfig(Store* store) {
  auto p = readRemoteSSHPolicyConfig(store);
  return p ? *std::move(p) : defaultRemoteSSHPolicy();
}

// Migration must come before validation, which relies on its lower bounds. The stored text may
// therefore differ from in, for example by dropped names or an added "root".
Status saveRemoteSSHPolicyConfig(Store* store, const types::RemoteSSHPolicy& in) {
  if (store == nullptr) return Fail("remote SSH policy store unavailable");
  auto p = migrateRemoteSSHPolicyConfig(in);
  VELNOR_RETURN_IF_ERROR(validateRemoteSSHPolicy(p));
  VELNOR_ASSIGN_OR_RETURN(std::string text, json::Encode(p));
  return store->SetConfig(kRemoteSSHPolicyKey, text);
}

// The values are matched to the fields of remoteSSHLimits by position, so their order must follow
// its declaration. Normalising first gives usable limits even for a policy filled in by hand.
remoteSSHLimits remoteSSHLimitsFromPolicy(const types::RemoteSSHPolicy& in) {
  auto p = normalizeRemoteSSHPolicy(in);
  return {p.max_concurrent_sessions, p.max_sessions_per_operator, p.max_sessions_per_peer,
          Duration::Seconds(p.idle_timeout_seconds), Duration::Seconds(p.orphan_timeout_seconds)};
}

// Looks at the disabled list alone; allowed_node_ids is applied by the authorization and the name
// listing.
bool remoteSSHNodeEnabledByPolicy(const types::RemoteSSHPolicy& p, std::string_view node_id) {
  if (TrimSpace(node_id).empty()) return false;
  return !remoteSSHListContains(normalizeRemoteSSHList(p.disabled_node_ids), node_id);
}

// A team counts only if it holds both the user and the node. Being in one team with the user and
// another with the node gives no match.
std::vector<types::Team> remoteSSHMatchingTeams(const std::vector<types::Team>& teams, std::string_view user_id,
                                                std::string_view node_id) {
  std::vector<types::Team> out;
  for (const auto& t : teams) {
    if (remoteSSHListContains(t.member_ids, user_id) && remoteSSHListContains(t.peer_ids, node_id)) out.push_back(t);
  }
  return out;
}

// A name passes if it is allowed for everyone, for this user or for one of teams. Membership is
// not checked here, so the caller must pass only teams that apply to the user and node.
bool remoteSSHUsernameAllowedByPolicy(const types::RemoteSSHPolicy& in, std::string_view user_id,
                                      const std::vector<types::Team>& teams, std::string_view name) {
  name = TrimSpace(name);
  auto p = migrateRemoteSSHPolicyConfig(in);
  if (remoteSSHListContains(p.allowed_os_usernames, name)) return true;
  if (const auto* l = namesUnder(p.user_os_usernames, user_id); l && remoteSSHListContains(*l, name)) return true;
  for (const auto& t : teams) {
    if (const auto* l = namesUnder(p.team_os_usernames, t.id); l && remoteSSHListContains(*l, name)) return true;
  }
  return false;
}

std::vector<std::string> remoteSSHPolicyUsernamesForNode(Store* store, const types::RemoteSSHPolicy& p,
                                                         std::string_view node_id) {
  if (TrimSpace(node_id).empty()) return {};
  // Without a store there are no teams or users, so only the names allowed for everyone can come
  // back.
  if (store == nullptr) return remoteSSHPolicyUsernamesForNode({}, {}, p, node_id);
  return remoteSSHPolicyUsernamesForNode(store->ListTeams(), store->ListUsers(), p, node_id);
}

namespace {

// The names of the policy for a node in node_teams (in the teams' order).
std::vector<std::string> usernamesForNodeTeams(const std::vector<const types::Team*>& node_teams,
                                               const std::vector<types::User>& users,
                                               const types::RemoteSSHPolicy& in, std::string_view node_id) {
  // Migration has to precede the lookups below, since namesUnder needs trimmed keys.
  auto p = migrateRemoteSSHPolicyConfig(in);
  if (!p.allowed_node_ids.empty() && !remoteSSHListContains(p.allowed_node_ids, node_id)) return {};
  // The set removes duplicates across the sources and makes the result sorted.
  std::set<std::string> names(p.allowed_os_usernames.begin(), p.allowed_os_usernames.end());
  for (const types::Team* t : node_teams) {
    if (!p.allowed_team_ids.empty() && !remoteSSHListContains(p.allowed_team_ids, t->id)) continue;
    if (const auto* l = namesUnder(p.team_os_usernames, t->id)) names.insert(l->begin(), l->end());
  }
  // Each user is matched against the node's teams alone, not against
  // every team.
  for (const auto& u : users) {
    if (u.disabled) continue;
    if (!p.allowed_user_ids.empty() && !remoteSSHListContains(p.allowed_user_ids, u.id)) continue;
    bool member = false, allowed_team = false;
    // All the node's teams are looked at, because one may give membership and another the
    // permission. With allowed teams {B}, a user in A and B ends with both flags set; a user in A
    // alone is a member but is skipped below.
    for (const types::Team* t : node_teams) {
      if (!remoteSSHListContains(t->member_ids, u.id)) continue;
      member = true;
      if (!p.allowed_team_ids.empty() && remoteSSHListContains(p.allowed_team_ids, t->id)) allowed_team = true;
    }
    if (p.require_peer_team_membership && !member) continue;
    if (!p.allowed_team_ids.empty() && !allowed_team) continue;
    if (const auto* l = namesUnder(p.user_os_usernames, u.id)) names.insert(l->begin(), l->end());
  }
  return {names.begin(), names.end()};
}

}  // namespace

std::vector<std::string> remoteSSHPolicyUsernamesForNode(const std::vector<types::Team>& teams,
                                                         const std::vector<types::User>& users,
                                                         const types::RemoteSSHPolicy& in, std::string_view node_id) {
  if (TrimSpace(node_id).empty()) return {};
  // The pointers refer to elements of teams, which outlives this call.
  std::vector<const types::Team*> node_teams;
  for (const auto& t : teams) {
    if (remoteSSHListContains(t.peer_ids, node_id)) node_teams.push_back(&t);
  }
  return usernamesForNodeTeams(node_teams, users, in, node_id);
}

// The index holds pointers into teams, so that vector must stay alive and must not be resized
// while the index is in use.
RemoteSSHTeamsByNode remoteSSHTeamsByNode(const std::vector<types::Team>& teams) {
  RemoteSSHTeamsByNode out;
  for (const auto& t : teams) {
    for (const auto& peer : t.peer_ids) {
      std::string_view id = TrimSpace(peer);
      if (id.empty()) continue;
      // Teams are handled one at a time, so t can only be the last entry; checking back() is
      // enough.
      auto& list = out[std::string(id)];
      // A team that lists a node twice is one of its teams once.
      if (list.empty() || list.back() != &t) list.push_back(&t);
    }
  }
  return out;
}

// Gives the same names as the scan over all teams, but one index can serve many nodes. A node
// found in no team still gets the names allowed for everyone.
std::vector<std::string> remoteSSHPolicyUsernamesFromIndex(const RemoteSSHTeamsByNode& by_node,
                                                           const std::vector<types::User>& users,
                                                           const types::RemoteSSHPolicy& in, std::string_view node_id) {
  std::string_view id = TrimSpace(node_id);
  if (id.empty()) return {};
  static const std::vector<const types::Team*> kNone;
  auto it = by_node.find(std::string(id));
  return usernamesForNodeTeams(it == by_node.end() ? kNone : it->second, users, in, node_id);
}

// The disabled list is not consulted here; remoteSSHNodeEnabledByPolicy answers that separately.
Status authorizeRemoteSSHOperator(Store* store, std::string_view actor, const types::Node& node,
                                  std::string_view username, const types::RemoteSSHPolicy& p) {
  if (store == nullptr) return Fail("remote SSH authorization store unavailable");
  VELNOR_ASSIGN_OR_RETURN(auto user, store->ReadUser(actor));
  if (!user || user->disabled) return Fail("remote SSH operator is not active");
  // The bypass skips every check below, including those on the node and the user name, but not the
  // one for an active user.
  if (p.allow_supervisor_bypass && users::userHasSupervisorRole(store->ListRoles(), *user)) return Ok();
  if (!p.allowed_user_ids.empty() && !remoteSSHListContains(p.allowed_user_ids, user->id)) {
    return Fail("remote SSH operator is not allowed by policy");
  }
  if (!p.allowed_node_ids.empty() && !remoteSSHListContains(p.allowed_node_ids, node.id)) {
    return Fail("remote SSH peer is not allowed by policy");
  }
  // A failed read of the teams returns its error, so the operator is refused rather than judged on
  // an empty list.
  VELNOR_ASSIGN_OR_RETURN(auto teams, store->ReadTeams());
  auto matching = remoteSSHMatchingTeams(teams, user->id, node.id);
  if (p.require_peer_team_membership && matching.empty()) {
    return Fail("remote SSH operator is not assigned to this peer");
  }
  // none_of is true for an empty range, so an operator without a matching team is refused here
  // even when membership is not required.
  if (!p.allowed_team_ids.empty() &&
      std::none_of(matching.begin(), matching.end(),
                   [&](const types::Team& t) { return remoteSSHListContains(p.allowed_team_ids, t.id); })) {
    return Fail("remote SSH peer team is not allowed by policy");
  }
  // Passing matching instead of teams keeps out names granted to teams that lack this user or this
  // node.
  if (!remoteSSHUsernameAllowedByPolicy(p, user->id, matching, username)) {
    return Fail("remote SSH username is not allowed by policy");
  }
  return Ok();
}

}  // namespace velnor::remotessh
