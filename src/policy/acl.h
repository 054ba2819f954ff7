// ACL rules: what a valid rule is, and how the references a rule makes to
// groups, peers and LAN resources are resolved into the stored ids.
//
// A rule names its sides either by groups (source_groups and
// destination_groups: team ids, "peer:<node id>", and on the destination
// side "resource:<LAN resource id>"; source and destination then hold at
// most a group direction marker) or by addresses (source and destination
// hold an address or CIDR, both group lists empty).
//
// Every function here is pure and safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "types/node.h"
#include "types/policy.h"
#include "types/users.h"
#include "types/validation.h"

namespace velnor::policy {

// Empty, "*" and "any" (exactly); else comma-separated items (trimmed,
// blank ones dropped), each a port or "low-high" (split at the first
// hyphen, the halves not trimmed), every port a decimal 1 to 65535 and a
// range ascending.
bool ValidPorts(std::string_view ports);

// The trimmed, lower-cased value is "", "group", "group:reverse" or
// "reverse-only".
bool IsGroupDirectionMarker(std::string_view value);
// source, a blank and destination, trimmed and lower-cased, contain
// "group:reverse" or "reverse-only".
bool ACLReverseOnly(const types::ACLRule& rule);

// The request turned into a rule (id empty, updated_at now), or the first
// failed check's message ("protocol is invalid", "LAN resource policies
// must be one-way", ...). The group lists are taken as given; resolve them
// with NormalizeACLReferences afterwards. enabled and bidirectional default
// to true.
Result<types::ACLRule> ValidateACL(const types::ACLRequest& req, Time now);

// Lower-cased reference -> stored id. An exact id always wins over a name,
// an e-mail or a DNS name that reads the same, so no record can take over
// another's id by its name.
using ReferenceMap = std::unordered_map<std::string, std::string>;
// Keys: team id and name.
ReferenceMap TeamReferenceMap(const std::vector<types::Team>& teams);
// Keys: node id, name and DNS name.
ReferenceMap PeerReferenceMap(const std::vector<types::Node>& nodes);
// Keys: user id, e-mail and name.
ReferenceMap UserReferenceMap(const std::vector<types::User>& users);

// The values trimmed (blank ones dropped), each replaced by the id the map
// holds for it in lower case, repeats (in lower case) dropped, order kept.
// Without a map the trimmed values stay. Errors: "%s references unknown id
// %q" (field, value).
Result<std::vector<std::string>> NormalizeEntityIDs(const std::vector<std::string>& values, const ReferenceMap* map,
                                                    std::string_view field);

// What reference normalisation looks up. peers may be absent (references
// stay unresolved); resolve_lan_resource may be empty (the reference is
// kept as given), else it gives the id of a live LAN resource whose id or
// name matches, or nullopt.
struct ReferenceSources {
  ReferenceMap teams;
  std::optional<ReferenceMap> peers;
  std::function<std::optional<std::string>(std::string_view reference)> resolve_lan_resource;
};

// One side's references in their stored form, or the first failure ("%s
// references unknown group %q", "%s cannot reference LAN resources", ...).
Result<std::vector<std::string>> NormalizeACLSubjects(const std::vector<std::string>& values, std::string_view field,
                                                      const ReferenceSources& sources);
// Both sides of rule, source first; the first failure leaves rule as it was.
Status NormalizeACLReferences(types::ACLRule& rule, const ReferenceSources& sources);

// The sync document of every rule: the newest updated_at (zero without
// rules) and open_mesh when there is none.
types::ACLSyncResponse BuildACLSyncResponse(std::vector<types::ACLRule> rules);

}  // namespace velnor::policy
