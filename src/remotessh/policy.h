// The remote SSH policy: the one operator-set document, stored as JSON under
// the configuration key "remote_ssh_policy", that decides who may open
// browser SSH sessions to which nodes as which OS users, and the session
// limits and timeouts the gateway enforces. Every reader loads it afresh;
// nothing caches it. Plain functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "remotessh/store.h"
#include "types/node.h"
#include "types/remote_ssh.h"
#include "types/users.h"

namespace velnor::remotessh {

inline constexpr std::string_view kRemoteSSHPolicyKey = "remote_ssh_policy";

inline constexpr int64_t kRemoteSSHDefaultMaxSessions = 32;
inline constexpr int64_t kRemoteSSHDefaultMaxSessionsPerUser = 3;
inline constexpr int64_t kRemoteSSHDefaultMaxSessionsPerNode = 4;
inline constexpr int64_t kRemoteSSHDefaultIdleTimeoutSeconds = 600;
inline constexpr int64_t kRemoteSSHDefaultOrphanTimeoutSeconds = 120;

// What the gateway enforces, taken from the normalised document.
struct remoteSSHLimits {
  int64_t maxSessions = 0;
  int64_t maxSessionsPerUser = 0;
  int64_t maxSessionsPerNode = 0;
  Duration idleTimeout;
  Duration orphanTimeout;
};

// The default document: require_peer_team_membership true,
// allowed_os_usernames ["root"], the five default counts, the seeded flag.
types::RemoteSSHPolicy defaultRemoteSSHPolicy();

// A valid OS user name: 1 to 64 bytes of ASCII letters, digits, "_" and
// "-", not starting with a digit or "-". The name is tested as given.
bool validRemoteSSHUsername(std::string_view name);

// The list helpers of the whole area. Elements are trimmed; empty results
// and later duplicates are dropped, first-occurrence order kept. The
// username forms also drop invalid OS user names. A map whose entries all
// vanish (or an empty one) becomes a never-set map.
json::List<std::string> normalizeRemoteSSHList(const std::vector<std::string>& in);
json::List<std::string> normalizeRemoteSSHUsernameList(const std::vector<std::string>& in);
json::Map<json::List<std::string>> normalizeRemoteSSHUsernameMap(const json::Map<json::List<std::string>>& in);
// The trimmed needle equals some trimmed element; an empty needle never.
bool remoteSSHListContains(const std::vector<std::string>& list, std::string_view needle);

// Counts below 1 take their defaults; the lists and maps are normalised.
types::RemoteSSHPolicy normalizeRemoteSSHPolicy(types::RemoteSSHPolicy p);
// "root" appended when missing, the seeded flag set, then normalised.
types::RemoteSSHPolicy migrateRemoteSSHPolicyConfig(types::RemoteSSHPolicy p);
// The first broken bound of a migrated document (inclusive bounds), or the
// refusal of a document that neither requires team membership nor
// restricts users or teams.
Status validateRemoteSSHPolicy(const types::RemoteSSHPolicy& p);

// The stored document, migrated; the default one without a store, for a
// missing or blank value, or for one that is not JSON of this shape (a
// value that decodes starts from all-empty, not from the defaults). A side
// store that cannot be read is an error (callers that must answer keep the
// defaults: loadRemoteSSHPolicyConfig).
Result<types::RemoteSSHPolicy> readRemoteSSHPolicyConfig(Store* store);
// The policy that the stored value raw (nullopt: no row) stands for, by
// the same rules.
types::RemoteSSHPolicy remoteSSHPolicyFromStored(const std::optional<std::string>& raw);
types::RemoteSSHPolicy loadRemoteSSHPolicyConfig(Store* store);
// Held by every read-change-write of the stored document in the process
// (the API's policy and node-access writes, the key rotation's clearing of
// its flag), so that none undoes another.
Mutex& remoteSSHPolicyWriteMutex();

// Migrates, validates and stores p. Errors: "remote SSH policy store
// unavailable" without a store, the validation message, the write error.
Status saveRemoteSSHPolicyConfig(Store* store, const types::RemoteSSHPolicy& p);

remoteSSHLimits remoteSSHLimitsFromPolicy(const types::RemoteSSHPolicy& p);

// False for a blank id; otherwise true unless disabled_node_ids lists it.
bool remoteSSHNodeEnabledByPolicy(const types::RemoteSSHPolicy& p, std::string_view node_id);

// The teams, in the given order, that list user_id among their members
// and node_id among their peers.
std::vector<types::Team> remoteSSHMatchingTeams(const std::vector<types::Team>& teams, std::string_view user_id,
                                                std::string_view node_id);
// Whether name may be used: the global list, the user's list, or the list
// of any of teams.
bool remoteSSHUsernameAllowedByPolicy(const types::RemoteSSHPolicy& p, std::string_view user_id,
                                      const std::vector<types::Team>& teams, std::string_view name);

// Every OS user name that some authorised operator could use on node_id,
// sorted by bytes. With teams and users given, they are used instead of
// reading the store (a caller that evaluates many nodes reads them once).
std::vector<std::string> remoteSSHPolicyUsernamesForNode(Store* store, const types::RemoteSSHPolicy& p,
                                                         std::string_view node_id);
std::vector<std::string> remoteSSHPolicyUsernamesForNode(const std::vector<types::Team>& teams,
                                                         const std::vector<types::User>& users,
                                                         const types::RemoteSSHPolicy& p, std::string_view node_id);
// The teams (in their order, each once) that list each node among their
// peers, by trimmed node id: made once for a caller that evaluates many
// nodes over the same teams, which must outlive it. One walk over every
// team's peers, instead of one per node.
using RemoteSSHTeamsByNode = std::unordered_map<std::string, std::vector<const types::Team*>>;
RemoteSSHTeamsByNode remoteSSHTeamsByNode(const std::vector<types::Team>& teams);
// remoteSSHPolicyUsernamesForNode with the node's teams looked up in
// by_node (made from the teams the answer is for).
std::vector<std::string> remoteSSHPolicyUsernamesFromIndex(const RemoteSSHTeamsByNode& by_node,
                                                           const std::vector<types::User>& users,
                                                           const types::RemoteSSHPolicy& p, std::string_view node_id);

// Whether the acting identity may open a session to node as username;
// the first refusal as its message ("remote SSH operator is not active",
// "... is not allowed by policy", ...), or the store's outage.
Status authorizeRemoteSSHOperator(Store* store, std::string_view actor, const types::Node& node,
                                  std::string_view username, const types::RemoteSSHPolicy& p);

}  // namespace velnor::remotessh
