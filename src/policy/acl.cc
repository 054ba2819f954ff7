/*
 * Checks requests for access rules and turns the references in them into stored ids. ValidateACL
 * comes first and looks nothing up; NormalizeACLReferences then runs both group lists through
 * NormalizeACLSubjects, against maps built from teams and nodes. Map keys are trimmed and
 * lower-cased, so a value has to be folded the same way before it is looked up. Nothing is kept
 * between calls, and failures come back as messages. BuildACLSyncResponse wraps finished rules for
 * sending and checks nothing itself.
 */
#include "policy/acl.h"

#include <fmt/format.h>

#include <set>

#include "base/strings.h"
#include "types/unicode_lower.h"

namespace velnor::policy {
namespace {

// Map keys and the values looked up in them both pass through here, so a change to the folding has
// to suit both sides.
std::string Lower(std::string_view s) { return types::ToLower(s); }

// Only value is folded, so prefix must be given in lower case: " Resource:x" matches "resource:".
bool StartsWithFold(std::string_view value, std::string_view prefix) {
  return Lower(TrimSpace(value)).starts_with(prefix);
}

// A decimal port 1 to 65535 in ASCII digits.
bool PortNumber(std::string_view s, int* out) {
  // Five digits at most keep v at or below 99999, so the sum can't overflow. Leading zeros count
  // as digits: "00080" is 80, "000080" is refused.
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Reached with digits only, so this stops 0 and anything from 65536 to 99999; out is written on
  // success alone.
  if (v < 1 || v > 65535) return false;
  *out = v;
  return true;
}

bool HasLANResource(const std::vector<std::string>& refs) {
  for (const auto& r : refs) {
    if (StartsWithFold(r, "resource:")) return true;
  }
  return false;
}

// Adds each key of one record; ids go in last so that they win.
void AddKeys(ReferenceMap& map, std::string_view id, const std::vector<std::string_view>& others) {
  std::string value(TrimSpace(id));
  // Without an id there is nothing for the keys to point to, so the record's names are dropped
  // too.
  if (value.empty()) return;
  for (std::string_view key : others) {
    std::string k = Lower(TrimSpace(key));
    // Overwrites, so when two records share a name the later one in the list gets it.
    if (!k.empty()) map[k] = value;
  }
}

// The keys function returns views into the record it is given, so it must take the record by
// reference; views into a copy would dangle.
template <typename T, typename Keys>
ReferenceMap BuildMap(const std::vector<T>& records, const Keys& keys) {
  ReferenceMap map;
  for (const auto& r : records) AddKeys(map, r.id, keys(r));
  // A second pass over the records, because one is not enough. Take id "b" first and then id "a"
  // with the name "b": in a single pass the name would overwrite the key "b" and lead to "a". Here
  // the ids are written after all names.
  for (const auto& r : records) {
    std::string value(TrimSpace(r.id));
    if (!value.empty()) map[Lower(value)] = value;
  }
  return map;
}

}  // namespace

bool ValidPorts(std::string_view ports) {
  ports = TrimSpace(ports);
  // Compared without folding, so "ANY" goes on to the loop and fails there as a port number.
  if (ports.empty() || ports == "*" || ports == "any") return true;
  for (const std::string& raw : Split(ports, ",")) {
    std::string_view item = TrimSpace(raw);
    // Lets "80,,443" and a trailing comma pass.
    if (item.empty()) continue;
    size_t dash = item.find('-');
    int low = 0, high = 0;
    if (dash == std::string_view::npos) {
      if (!PortNumber(item, &low)) return false;
      continue;
    }
    // In "1-2-3" the second half is "2-3", which is no port number, so the item fails; so does
    // "-80", whose first half is empty.
    if (!PortNumber(item.substr(0, dash), &low) || !PortNumber(item.substr(dash + 1), &high)) return false;
    // Equal ends are fine: "80-80" is a range of one port.
    if (high < low) return false;
  }
  return true;
}

bool IsGroupDirectionMarker(std::string_view value) {
  std::string v = Lower(TrimSpace(value));
  return v.empty() || v == "group" || v == "group:reverse" || v == "reverse-only";
}

bool ACLReverseOnly(const types::ACLRule& rule) {
  // Joining the fields lets one search find the marker in either. The blank keeps the end of
  // source and the start of destination from forming a marker together, as "reverse-" and "only"
  // would.
  std::string joined = Lower(TrimSpace(rule.source + " " + rule.destination));
  return joined.find("group:reverse") != std::string::npos || joined.find("reverse-only") != std::string::npos;
}

Result<types::ACLRule> ValidateACL(const types::ACLRequest& req, Time now) {
  std::string source(TrimSpace(req.source));
  std::string destination(TrimSpace(req.destination));
  // Judged after trimming, so a source of blanks counts as not given.
  bool has_addresses = !source.empty() || !destination.empty();
  bool has_groups = !req.source_groups.empty() || !req.dest_groups.empty();
  if (!has_addresses && !has_groups) return Fail("source_groups/destination_groups or source/destination required");
  if (has_groups) {
    if (req.source_groups.empty()) return Fail("source_groups is required when using group-based policies");
    if (req.dest_groups.empty()) return Fail("destination_groups is required when using group-based policies");
    if (has_addresses && (!IsGroupDirectionMarker(source) || !IsGroupDirectionMarker(destination))) {
      return Fail("source/destination cannot be mixed with source_groups/destination_groups");
    }
  } else {
    // At least one address is present at this point, so these two checks catch a request that
    // names only one side.
    if (source.empty()) return Fail("source is empty");
    if (destination.empty()) return Fail("destination is empty");
  }
  std::string protocol = Lower(TrimSpace(req.protocol));
  // The default is stored in the rule, so what follows never meets an empty protocol; action is
  // treated the same way.
  if (protocol.empty()) protocol = "any";
  if (protocol != "any" && protocol != "tcp" && protocol != "udp" && protocol != "icmp") {
    return Fail("protocol is invalid");
  }
  std::string action = Lower(TrimSpace(req.action));
  if (action.empty()) action = "allow";
  if (action != "allow" && action != "deny") return Fail("action is invalid");
  std::string ports(TrimSpace(req.ports));
  if (!ports.empty() && !ValidPorts(ports)) return Fail("ports is invalid");
  bool enabled = req.enabled.value_or(true);
  bool bidirectional = req.bidirectional.value_or(true);

  // Comes after the defaults and the folding because the checks below rely on them: an omitted
  // protocol has become "any" and is refused here.
  if (HasLANResource(req.dest_groups)) {
    if (HasLANResource(req.source_groups)) return Fail("LAN resources can only be policy destinations");
    // An absent bidirectional has already become true, so a request for a LAN resource has to send
    // false explicitly.
    if (bidirectional) return Fail("LAN resource policies must be one-way");
    if (action != "allow") return Fail("LAN resource policies must use allow action");
    if (protocol == "any") return Fail("LAN resource policies require a concrete protocol");
    std::string p = Lower(ports);
    // Only tcp and udp need ports; an icmp policy may leave them empty.
    if ((protocol == "tcp" || protocol == "udp") && (p.empty() || p == "*" || p == "any")) {
      return Fail("LAN resource policies require explicit ports");
    }
  }

  types::ACLRule rule;
  rule.name = std::string(TrimSpace(req.name));
  rule.description = std::string(TrimSpace(req.description));
  rule.enabled = enabled;
  rule.source = std::move(source);
  rule.destination = std::move(destination);
  rule.source_groups = req.source_groups;
  rule.dest_groups = req.dest_groups;
  rule.protocol = std::move(protocol);
  rule.action = std::move(action);
  rule.ports = std::move(ports);
  rule.bidirectional = bidirectional;
  rule.updated_at = now.UTC();
  return rule;
}

ReferenceMap TeamReferenceMap(const std::vector<types::Team>& teams) {
  return BuildMap(teams, [](const types::Team& t) { return std::vector<std::string_view>{t.name}; });
}

ReferenceMap PeerReferenceMap(const std::vector<types::Node>& nodes) {
  return BuildMap(nodes, [](const types::Node& n) {
    return std::vector<std::string_view>{n.name, n.dns_name};
  });
}

ReferenceMap UserReferenceMap(const std::vector<types::User>& users) {
  return BuildMap(users, [](const types::User& u) {
    return std::vector<std::string_view>{u.email, u.name};
  });
}

Result<std::vector<std::string>> NormalizeEntityIDs(const std::vector<std::string>& values, const ReferenceMap* map,
                                                    std::string_view field) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : values) {
    std::string value(TrimSpace(raw));
    if (value.empty()) continue;
    if (map != nullptr) {
      auto it = map->find(Lower(value));
      // The message quotes the value as it was given after trimming, not its lower-cased key.
      if (it == map->end()) return Fail(fmt::format("{} references unknown id {}", field, Quote(value)));
      value = it->second;
    }
    // Repeats are judged after resolution, so a record given once by name and once by id leaves a
    // single entry.
    if (seen.insert(Lower(value)).second) out.push_back(std::move(value));
  }
  return out;
}

Result<std::vector<std::string>> NormalizeACLSubjects(const std::vector<std::string>& values, std::string_view field,
                                                      const ReferenceSources& sources) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : values) {
    std::string value(TrimSpace(raw));
    if (value.empty()) continue;
    std::string result;
    // The prefix matches in any letter case but is stored in lower case, so "Resource: x" becomes
    // "resource:" and the resolved id.
    if (Lower(value).starts_with("resource:")) {
      if (field != "destination_groups") return Fail(fmt::format("{} cannot reference LAN resources", field));
      // 9 is the length of "resource:"; the rest is trimmed again, so blanks after the colon do no
      // harm.
      std::string ref(TrimSpace(std::string_view(value).substr(9)));
      if (ref.empty()) return Fail(fmt::format("{} contains an empty LAN resource reference", field));
      if (sources.resolve_lan_resource) {
        auto id = sources.resolve_lan_resource(ref);
        if (!id) return Fail(fmt::format("{} references unknown LAN resource {}", field, Quote(ref)));
        ref = *id;
      }
      result = "resource:" + ref;
    } else if (value.starts_with("peer:")) {
      std::string ref(TrimSpace(std::string_view(value).substr(5)));
      if (ref.empty()) return Fail(fmt::format("{} contains an empty peer reference", field));
      // Without the map the reference is kept as given, apart from the trimming.
      if (sources.peers) {
        auto it = sources.peers->find(Lower(ref));
        if (it == sources.peers->end()) return Fail(fmt::format("{} references unknown peer {}", field, Quote(ref)));
        ref = it->second;
      }
      result = "peer:" + ref;
    } else {
      // No prefix means a team. This map is not optional, so with an empty one each group
      // reference fails.
      auto it = sources.teams.find(Lower(value));
      if (it == sources.teams.end()) return Fail(fmt::format("{} references unknown group {}", field, Quote(value)));
      result = it->second;
    }
    // The prefix is part of the key, so a peer and a team with the same id are not taken for
    // repeats.
    if (seen.insert(Lower(result)).second) out.push_back(std::move(result));
  }
  return out;
}

Status NormalizeACLReferences(types::ACLRule& rule, const ReferenceSources& sources) {
  VELNOR_ASSIGN_OR_RETURN(std::vector<std::string> src, NormalizeACLSubjects(rule.source_groups, "source_groups", sources));
  VELNOR_ASSIGN_OR_RETURN(std::vector<std::string> dst,
                          NormalizeACLSubjects(rule.dest_groups, "destination_groups", sources));
  // Both sides are resolved before either is assigned, so a failure on the destination side can't
  // leave the rule half rewritten.
  rule.source_groups = json::List<std::string>(std::move(src));
  rule.dest_groups = json::List<std::string>(std::move(dst));
  return Ok();
}

types::ACLSyncResponse BuildACLSyncResponse(std::vector<types::ACLRule> rules) {
  types::ACLSyncResponse out;
  for (const auto& r : rules) {
    if (r.updated_at.After(out.updated_at)) out.updated_at = r.updated_at;
  }
  // Has to be read before the next line moves the rules away.
  out.open_mesh = rules.empty();
  out.rules = json::List<types::ACLRule>(std::move(rules));
  return out;
}

}  // namespace velnor::policy
