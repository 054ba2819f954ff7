/*
 * Answers the node routes: list, read, metadata, delete and configuration work on the node store,
 * and the connectivity view joins peers, teams and the access rules of one node. Each handler runs
 * inside a wrapper that turns exceptions into a 500. Single-node store results have two layers: a
 * failed result means the store could not do its work, while an empty or false value inside a good
 * result means there was no such node and gives 404. Handlers that change a node look it up first
 * to keep platform identities from being altered.
 */
#include "nodes/handlers.h"

#include <algorithm>
#include <map>
#include <set>

#include "auth/identity.h"
#include "base/hostport.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/http_json.h"
#include "types/addressing.h"

namespace velnor::nodes {

namespace http = core::http;

// Returns the text for a 400 reply, or nothing when the request is acceptable. Lengths are taken
// after trimming, so an id of 64 letters with spaces around it passes.
std::optional<std::string> ConfigUpdateRequest::Validate() const {
  if (TrimSpace(selected_exit_node_id).size() > 64) {
    return "validation failed: selected_exit_node_id: must be 64 characters or less";
  }
  // A blank mode is accepted as not given. For other input, an empty normalized form is the sign
  // of an unknown mode.
  if (!TrimSpace(exposure_mode).empty() && types::NormalizePeerExposureMode(exposure_mode).empty()) {
    return "validation failed: exposure_mode: must be one of: normal, block_public_inbound, strict_mesh_only";
  }
  return std::nullopt;
}

// Gives the host part when the address splits into host and port, and the whole address when it
// does not.
std::string ClientIPFromRequest(const http::Request& r) {
  if (r.remote_addr.empty()) return "unknown";
  if (auto hp = SplitHostPort(r.remote_addr)) return hp->host;
  return r.remote_addr;
}

namespace {

template <typename Fn>
http::Handler Guard(Fn fn) {
  return [fn = std::move(fn)](http::ResponseWriter& w, http::Request& r) {
    try {
      fn(w, r);
    } catch (const http::AbortHandler&) {
      throw;
    } catch (...) {
      SendError(w, 500, "internal server error");
    }
  };
}

// Turns "/v1/nodes/n1" into "n1" and leaves a path without the prefix as it is. The result is a
// view into the path, so callers copy it when they need a string.
std::string_view Tail(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return path;
}

bool IsSystemNode(const types::Node& n) { return !types::IsOperatorManagedNodeKind(n.kind); }

// The refusal of node tokens on changes; false when one was answered.
bool RefuseNodeToken(http::ResponseWriter& w, const http::Request& r, std::string_view what) {
  auto id = auth::NodeIDFromContext(r.context());
  // Only a request without a node identity may go on. A valid node token is refused as well, with
  // the caller's own message, and a broken one gets the general message.
  if (!id.present) return true;
  if (!id.valid || id.node_id.empty()) {
    SendError(w, 403, "invalid node token");
  } else {
    SendError(w, 403, what);
  }
  return false;
}

// ---------------------------------------------------- connectivity view

using RuleIndex = std::map<std::string, std::set<std::string>>;
using AddressIndex = std::map<std::string, std::vector<const types::PeerStatus*>>;

// Blank values are dropped so that a rule without, say, ports adds no empty entry to the peer's
// list.
void AddStringSet(RuleIndex& idx, const std::string& key, const std::string& value) {
  if (key.empty() || value.empty()) return;
  idx[key].insert(value);
}

json::List<std::string> SortedMergedKeys(const RuleIndex& idx, const std::vector<std::string>& keys) {
  std::set<std::string> all;
  for (const auto& k : keys) {
    auto it = idx.find(std::string(TrimSpace(k)));
    if (it != idx.end()) all.insert(it->second.begin(), it->second.end());
  }
  return json::List<std::string>(std::vector<std::string>(all.begin(), all.end()));
}

std::vector<std::string> RuleKeys(std::string_view ip4, std::string_view ip6) {
  std::vector<std::string> out;
  if (auto a = TrimSpace(ip4); !a.empty()) out.emplace_back(a);
  if (auto a = TrimSpace(ip6); !a.empty()) out.emplace_back(a);
  return out;
}

// Builds a stand-alone entry for an address that no peer holds. A colon marks it as IPv6 and
// decides which field takes it.
types::PeerStatus UnknownPeerForAddress(const std::string& address) {
  types::PeerStatus p;
  p.id = address;
  (address.find(':') != std::string::npos ? p.mesh_ipv6 : p.mesh_ip) = address;
  p.status = "unknown";
  return p;
}

std::optional<types::PeerStatus> PeerForMeshAddress(std::string_view address, const AddressIndex& idx) {
  std::string a(TrimSpace(address));
  auto it = idx.find(a);
  if (it == idx.end() || it->second.empty()) return std::nullopt;
  if (it->second.size() == 1) return *it->second[0];
  types::PeerStatus p;
  p.id = a;
  bool v6 = a.find(':') != std::string::npos;
  (v6 ? p.mesh_ipv6 : p.mesh_ip) = a;
  p.status = "ambiguous";
  p.address_issue = true;
  // The set starts with the duplicate issue and then takes in the issues the peers already carry,
  // so a type that several of them report is listed once.
  std::set<std::string> types_set{v6 ? "duplicate_mesh_ipv6" : "duplicate_mesh_ip"};
  std::vector<std::string> ids;
  for (const auto* e : it->second) {
    for (const auto& t : e->address_issue_types) {
      if (!t.empty()) types_set.insert(t);
    }
    ids.push_back(e->id);
  }
  std::sort(ids.begin(), ids.end());
  p.address_issue_types = json::List<std::string>(std::vector<std::string>(types_set.begin(), types_set.end()));
  p.conflicting_peer_ids = json::List<std::string>(std::move(ids));
  return p;
}

struct RuleIndexes {
  RuleIndex directions, protocols, ports, policies;
  // Replaces the four lists instead of adding to them, so a repeated call for the same peer must
  // pass all of its addresses again.
  void Fill(types::ConnectivityPeer& cp, const std::vector<std::string>& keys) const {
    cp.directions = SortedMergedKeys(directions, keys);
    cp.protocols = SortedMergedKeys(protocols, keys);
    cp.ports = SortedMergedKeys(ports, keys);
    cp.policy_ids = SortedMergedKeys(policies, keys);
  }
};

void Connectivity(PeerStore& store, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return w.WriteHeader(405);
  std::string_view rest = Tail(r.path, "/v1/nodes/");
  // For "/v1/nodes/n1/connectivity" this leaves "n1". With nothing between the two parts the id
  // becomes empty and the answer is 404.
  if (rest.ends_with("/connectivity")) rest.remove_suffix(std::string_view("/connectivity").size());
  std::string id(rest);
  if (id.empty()) return w.WriteHeader(404);
  auto node = store.GetNode(id);
  if (!node) return core::httpjson::SendUnavailable(w);
  if (!*node) return w.WriteHeader(404);
  // A hidden system node gets the same answer as a node that does not exist.
  if (!IncludeSystemNodes(r) && IsSystemNode(**node)) return w.WriteHeader(404);

  auto peers = store.ListPeers();
  if (!peers) return core::httpjson::SendUnavailable(w);
  // Both indexes point into the peer list, so that list must stay unchanged until the reply is
  // built. A peer with an IPv4 and an IPv6 address is entered under each.
  std::map<std::string, const types::PeerStatus*> by_id;
  AddressIndex by_address;
  for (const auto& p : *peers) {
    by_id[p.id] = &p;
    for (const auto& k : RuleKeys(p.mesh_ip, p.mesh_ipv6)) by_address[k].push_back(&p);
  }
  auto teams = store.ListTeams();
  if (!teams) return core::httpjson::SendUnavailable(w);
  auto doc = store.BuildPeerACLSync(id);
  if (!doc) return core::httpjson::SendUnavailable(w);

  types::NodeConnectivity out;
  out.updated_at = SystemClock().Now().UTC();
  out.groups = json::List<types::ConnectivityGroup>::Empty();
  for (const auto& t : *teams) {
    if (std::find(t.peer_ids.begin(), t.peer_ids.end(), id) == t.peer_ids.end()) continue;
    out.groups.push_back({t.id, t.name, t.description, json::List<std::string>(std::vector<std::string>(t.peer_ids))});
  }
  std::sort(out.groups.begin(), out.groups.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

  // The index covers all rules that name an address, quarantine rules included, so a peer's lists
  // show everything that applies to it. A rule's ports go in as one string and are not split.
  RuleIndexes idx;
  for (const auto& rule : doc->peer_rules) {
    if (rule.peer_ip.empty()) continue;
    AddStringSet(idx.directions, rule.peer_ip, rule.direction);
    AddStringSet(idx.protocols, rule.peer_ip, rule.protocol);
    AddStringSet(idx.ports, rule.peer_ip, rule.ports);
    AddStringSet(idx.policies, rule.peer_ip, rule.policy_id);
  }

  out.allowed_peers = json::List<types::ConnectivityPeer>::Empty();
  for (const auto& a : doc->allowed_peers) {
    std::optional<types::PeerStatus> found;
    // The id is tried first, then the IPv4 and then the IPv6 address. An ambiguous match counts as
    // found, so a shared IPv4 address ends the search before IPv6 is tried.
    if (auto it = by_id.find(a.id); it != by_id.end()) found = *it->second;
    if (!found && !a.mesh_ip.empty()) found = PeerForMeshAddress(a.mesh_ip, by_address);
    if (!found && !a.mesh_ipv6.empty()) found = PeerForMeshAddress(a.mesh_ipv6, by_address);
    if (!found) {
      // No known peer matches, so the entry is built from what the access document itself says and
      // is marked unknown.
      types::PeerStatus p;
      p.id = a.id;
      p.mesh_ip = a.mesh_ip;
      p.mesh_ipv6 = a.mesh_ipv6;
      p.dns_name = a.dns_name;
      p.e2e_public_key = a.e2e_public_key;
      p.status = "unknown";
      found = std::move(p);
    }
    types::ConnectivityPeer cp;
    cp.peer_status = std::move(*found);
    // The addresses come from the access document and not from the peer that was found, because
    // the rules are looked up by address.
    idx.Fill(cp, RuleKeys(a.mesh_ip, a.mesh_ipv6));
    out.allowed_peers.push_back(std::move(cp));
  }

  // Keyed by peer id, so that rules for the IPv4 and the IPv6 address of one peer end up in a
  // single entry.
  std::map<std::string, types::ConnectivityPeer> quarantine;
  std::set<std::string> seen_ips;
  for (const auto& rule : doc->peer_rules) {
    if (rule.policy_id != "mesh-quarantine" || rule.peer_ip.empty()) continue;
    // Several rules may name the same address. The first is enough, since the index already holds
    // the values of all of them.
    if (!seen_ips.insert(rule.peer_ip).second) continue;
    auto resolved = PeerForMeshAddress(rule.peer_ip, by_address);
    types::PeerStatus p = resolved ? *resolved : UnknownPeerForAddress(rule.peer_ip);
    std::string key = TrimSpace(p.id).empty() ? rule.peer_ip : p.id;
    auto it = quarantine.find(key);
    if (it != quarantine.end()) {
      // A second address of a peer already listed. The lists are rebuilt from the peer's own
      // addresses plus this one, because Fill discards what was there.
      auto keys = RuleKeys(it->second.peer_status.mesh_ip, it->second.peer_status.mesh_ipv6);
      keys.push_back(rule.peer_ip);
      idx.Fill(it->second, keys);
      continue;
    }
    types::ConnectivityPeer cp;
    // The addresses must be read before the peer is moved into the entry below. The rule's address
    // may repeat one of them, which does no harm because the values are merged as a set.
    auto keys = RuleKeys(p.mesh_ip, p.mesh_ipv6);
    keys.push_back(rule.peer_ip);
    cp.peer_status = std::move(p);
    idx.Fill(cp, keys);
    cp.quarantined = true;
    cp.quarantine_reason = "mesh-quarantine";
    quarantine.emplace(key, std::move(cp));
  }
  // Entries made up for unknown or ambiguous addresses have no name and sort ahead of named peers.
  auto by_name = [](const auto& a, const auto& b) { return a.peer_status.name < b.peer_status.name; };
  std::sort(out.allowed_peers.begin(), out.allowed_peers.end(), by_name);
  for (auto& [k, v] : quarantine) out.quarantined_peers.push_back(std::move(v));
  std::sort(out.quarantined_peers.begin(), out.quarantined_peers.end(), by_name);
  out.peer_rules = doc->peer_rules;
  SendJSON(w, out);
}

}  // namespace

// The handlers copy the shared pointers, so both stores live at least as long as the handlers that
// use them.
NodeHandlers NewNodeHandlers(std::shared_ptr<NodeAdminStore> store, std::shared_ptr<PeerStore> peers) {
  NodeHandlers h;
  h.list = Guard([store](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET") return w.WriteHeader(405);
    auto nodes = store->ListNodes();
    if (!nodes) return core::httpjson::SendUnavailable(w);
    std::vector<types::Node> out;
    bool all = IncludeSystemNodes(r);
    for (auto& n : *nodes) {
      if (all || !IsSystemNode(n)) out.push_back(std::move(n));
    }
    SendJSON(w, out);
  });
  h.get = Guard([store](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET") return w.WriteHeader(405);
    std::string id(Tail(r.path, "/v1/nodes/"));
    if (id.empty()) return w.WriteHeader(404);
    auto node = store->GetNode(id);
    if (!node) return core::httpjson::SendUnavailable(w);
    if (!*node) return w.WriteHeader(404);
    if (!IncludeSystemNodes(r) && IsSystemNode(**node)) return w.WriteHeader(404);
    SendJSON(w, **node);
  });
  h.update_metadata = Guard([store](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "PUT" && r.method != "PATCH") return w.WriteHeader(405);
    std::string id(Tail(r.path, "/v1/nodes/"));
    // A further slash means a deeper path and not a node id, so it is answered as not found.
    if (id.empty() || id.find('/') != std::string::npos) return w.WriteHeader(404);
    if (!RefuseNodeToken(w, r, "node tokens cannot edit node metadata")) return;
    auto node = store->GetNode(id);
    if (!node) return core::httpjson::SendUnavailable(w);
    // A missing node is let through at this point. The 404 comes from the empty update result
    // further down, so a bad body sent to an unknown id gets 400 first.
    if (*node && IsSystemNode(**node)) return SendError(w, 403, "platform identities cannot be edited as peers");
    auto body = http::ReadAll(r.body.get(), kMaxNodeBodyBytes);
    types::NodeMetadataUpdateRequest req;
    if (!body || !json::Decode(*body, req)) return SendError(w, 400, "invalid json");
    // Checks and storage both use the trimmed name, so a name of spaces counts as missing.
    std::string name(TrimSpace(req.name));
    if (name.empty()) return SendError(w, 400, "peer name is required");
    if (name.size() > 128) return SendError(w, 400, "peer name must be 128 characters or less");
    auto [dns, ok] = types::NormalizePeerDNSNameInput(req.dns_name);
    if (!ok) return SendError(w, 400, "magic dns must be a valid label under velnor.mesh");
    auto updated = store->UpdateNodeMetadata(id, name, dns);
    if (!updated) {
      // A name conflict is recognized only by the wording of the store's error, compared in lower
      // case. If that wording changes, the reply turns from 409 into 500.
      std::string text = AsciiLower(updated.error().message());
      if (text.find("already in use") != std::string::npos || text.find("duplicate") != std::string::npos) {
        return SendError(w, 409, "magic dns name is already in use");
      }
      return SendError(w, 500, "failed to update node metadata");
    }
    if (!*updated) return w.WriteHeader(404);
    SendJSON(w, **updated);
  });
  h.remove = Guard([store](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "DELETE") return w.WriteHeader(405);
    std::string id(Tail(r.path, "/v1/nodes/"));
    if (id.empty()) return w.WriteHeader(404);
    if (!RefuseNodeToken(w, r, "node tokens cannot delete nodes")) return;
    auto node = store->GetNode(id);
    if (!node) return core::httpjson::SendUnavailable(w);
    if (*node && IsSystemNode(**node)) return SendError(w, 403, "platform identities cannot be deleted as peers");
    auto deleted = store->Delete(id);
    if (!deleted) return core::httpjson::SendUnavailable(w);
    // The store reports whether a node was removed, so deleting the same id again gives 404.
    w.WriteHeader(*deleted ? 204 : 404);
  });
  h.config = Guard([store](http::ResponseWriter& w, http::Request& r) {
    std::string id(Tail(r.path, "/v1/nodes-config/"));
    // The id is checked before the method here, so a GET without an id gets 404 and not 405.
    if (id.empty()) return SendError(w, 404, "missing node id");
    if (r.method != "POST" && r.method != "PUT") return w.WriteHeader(405);
    auto node = store->GetNode(id);
    if (!node) return core::httpjson::SendUnavailable(w);
    if (*node && IsSystemNode(**node)) return SendError(w, 403, "platform identities cannot be configured as peers");
    auto body = http::ReadAll(r.body.get(), kMaxNodeBodyBytes);
    ConfigUpdateRequest req;
    if (!body || !json::Decode(*body, req)) return SendError(w, 400, "invalid json");
    if (auto err = req.Validate()) return SendError(w, 400, *err);
    // Validate has already refused unknown modes, so an empty mode can only come from a blank one
    // in the request.
    std::string mode = types::NormalizePeerExposureMode(req.exposure_mode);
    auto updated = store->UpdateConfig(id, req.is_exit_node, req.selected_exit_node_id, mode);
    if (!updated) return core::httpjson::SendUnavailable(w);
    if (!*updated) return SendError(w, 404, "node not found or update failed");
    http::WriteJSONText(w, 200, "{\"ok\":true}");
  });
  h.connectivity = Guard([peers](http::ResponseWriter& w, http::Request& r) { Connectivity(*peers, w, r); });
  return h;
}

}  // namespace velnor::nodes
