// Relay administration: the operator list and a node's assignment, rename,
// removal with its drain, the node list of a relay, the manual rebalance
// and the minting of registration tokens.
#include <fmt/format.h>

#include "auth/identity.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "core/crypto.h"
#include "relays/handlers_internal.h"

namespace velnor::relays::internal {
namespace {

// One relay as the operator sees it: Inline places the relay's own fields in the same JSON object,
// with agent_count after them.
struct RelayListItem {
  types::Relay relay;
  int64_t agent_count = 0;
};
VELNOR_JSON(RelayListItem,
            Inline(&RelayListItem::relay),
            F("agent_count", &RelayListItem::agent_count))

struct RelayAgentsResponse {
  std::string relay_id;
  // A list that was never assigned encodes as null, not []; ListAgents relies on that for a relay
  // without nodes.
  json::List<std::string> agents;
};
VELNOR_JSON(RelayAgentsResponse,
            F("relay_id", &RelayAgentsResponse::relay_id),
            F("agents", &RelayAgentsResponse::agents))

struct UpdateBody {
  std::string name;
  // Stays empty when the body leaves it out, and Update then passes the empty region on to the
  // store.
  std::string region;
};
VELNOR_JSON(UpdateBody,
            F("name", &UpdateBody::name),
            F("region", &UpdateBody::region))

struct TokenCreateBody {
  std::string name;
  std::string region;
  // Zero, the value when the field is missing, makes Tokens use the default capacity.
  int64_t max_connections = 0;
};
VELNOR_JSON(TokenCreateBody,
            F("name", &TokenCreateBody::name),
            F("region", &TokenCreateBody::region),
            F("max_connections", &TokenCreateBody::max_connections))

struct TokenCreateResponse {
  std::string id;
  std::string name;
  // The token in clear, filled from the text Tokens generated and not from the stored record.
  std::string token;
  std::string region;
  int64_t max_connections = 0;
  std::optional<Time> expires_at;  // left out without an expiry
  bool consumed = false;
  Time created_at;
};
VELNOR_JSON(TokenCreateResponse,
            F("id", &TokenCreateResponse::id),
            F("name", &TokenCreateResponse::name),
            F("token", &TokenCreateResponse::token),
            F("region", &TokenCreateResponse::region),
            F("max_connections", &TokenCreateResponse::max_connections),
            F("expires_at", &TokenCreateResponse::expires_at, kOmitEmpty),
            F("consumed", &TokenCreateResponse::consumed),
            F("created_at", &TokenCreateResponse::created_at))

std::string Actor(const HandlerOptions& o, const core::http::Request& r) {
  // Gives events and log lines a non-empty actor.
  std::string a = o.acting_identity(r);
  return a.empty() ? "system" : a;
}

// A relay pending deletion takes no nodes and keeps none: its nodes move
// when they next ask.
std::vector<types::Relay> Usable(Store& store, const std::vector<types::Relay>& relays) {
  // Whether a relay is pending deletion is asked of the store by id, once for each relay the
  // filter tests.
  return UsableRelays(relays, [&](const std::string& id) { return store.IsRelayPendingDelete(id); });
}

// Keeps a node on its relay while that relay is healthy and not being drained, and writes nothing
// then. Otherwise it picks a new primary among the usable relays and records it. For example, a
// node on a pending relay-1 with relay-2 free is answered relay-2 and stored there, which brings
// relay-1 one node closer to removal. Both reads must succeed first, so an outage never moves a
// node.
void NodeAssignment(core::http::ResponseWriter& w, const HandlerOptions& o, const std::string& node_id) {
  auto relays = o.store->ListRelays();
  if (!relays) return core::httpjson::SendUnavailable(w);
  std::vector<types::Relay> usable = Usable(*o.store, *relays);
  auto assigned = o.store->GetRelayForAgent(node_id);
  if (!assigned) return SendUnavailable(w);
  const std::optional<types::Relay>& current = *assigned;
  bool leaving = current && o.store->IsRelayPendingDelete(current->id);
  if (current && current->healthy && !leaving) return SendJSON(w, 200, AssignRelays(usable, current));
  // Asked as for a node without a relay, so the unhealthy or leaving one is not passed on as
  // current.
  types::RelayAssignResponse out = AssignRelays(usable, std::nullopt);
  // An empty primary id means no relay could be chosen. A node whose relay is merely unhealthy
  // then keeps its stored assignment; only a leaving relay loses it.
  if (!out.primary.id.empty()) {
    (void)o.store->AddAgentToRelay(node_id, out.primary.id);
  } else if (leaving) {
    // With nowhere to go the node still leaves, so the relay's drain ends.
    (void)o.store->RemoveAgentFromRelay(node_id);
  }
  SendJSON(w, 200, out);
}

void List(core::http::ResponseWriter& w, core::http::Request& r, const HandlerOptions& o) {
  if (r.method != "GET") return Bare(w, 405);
  auth::NodeIdentity node = auth::NodeIDFromContext(r.context());
  // The same route serves two callers: a request with a node identity gets that node's assignment,
  // other requests the operator list. A node identity that is present but invalid is refused here,
  // so it cannot fall through to the operator list.
  if (node.present) {
    if (!node.valid || node.node_id.empty()) return SendError(w, 403, "invalid node token");
    return NodeAssignment(w, o, node.node_id);
  }
  auto relays = o.store->ListRelays();
  if (!relays) return core::httpjson::SendUnavailable(w);
  // Starts as an explicit empty list, so that without relays the answer is [] and not null.
  json::List<RelayListItem> out = json::List<RelayListItem>::Empty();
  for (auto& relay : *relays) {
    auto agents = o.store->ListAgentsOnRelay(relay.id);
    // Nothing has been written yet, so one failed count turns the whole answer into a 503 instead
    // of a partial list.
    if (!agents) return SendUnavailable(w);
    // The relay is moved from here, so its id has to be used before this line.
    out.push_back({std::move(relay), static_cast<int64_t>(agents->size())});
  }
  SendJSON(w, 200, out);
}

void Update(core::http::ResponseWriter& w, core::http::Request& r, const HandlerOptions& o) {
  if (r.method != "PUT") return Bare(w, 405);
  std::string id = RelayIDFromPath(r, "");
  // With no suffix to strip, the id is the rest of the path; a slash in it means a deeper path
  // such as "a/b", which names no relay.
  if (id.empty() || id.find('/') != std::string::npos) return Bare(w, 404);
  auto found = o.store->GetRelay(id);
  if (!found) return SendUnavailable(w);
  const std::optional<types::Relay>& relay = *found;
  if (!relay) return Bare(w, 404);
  // Existence and the system flag are settled before the body is read, so an unknown or system
  // relay gets the same answer whatever was sent.
  if (relay->is_system) return SendError(w, 403, "system relay is read-only");
  UpdateBody body;
  // On failure DecodeBody has already answered, so nothing more may be written.
  if (!core::httpjson::DecodeBody(w, r, body, kMaxBodyBytes)) return;
  // Both views point into body, which must stay unchanged until the store call below.
  std::string_view name = TrimSpace(body.name);
  std::string_view region = TrimSpace(body.region);
  if (name.empty()) return SendError(w, 400, "name is required");
  // Lengths are bytes after trimming: a name of 128 passes, 129 does not.
  if (name.size() > 128) return SendError(w, 400, "name too long (max 128)");
  if (region.size() > 64) return SendError(w, 400, "region too long (max 64)");
  // Counted first: a rename is not answered with a count that could not be
  // read.
  auto agents = o.store->ListAgentsOnRelay(id);
  if (!agents) return SendUnavailable(w);
  auto updated = o.store->UpdateRelayMeta(id, name, region);
  if (!updated) return SendUnavailable(w);
  // The relay can disappear between the lookup above and this write; that is a 404 as well.
  if (!*updated) return Bare(w, 404);
  std::string actor = Actor(o, r);
  o.store->AddEvent("relay.updated", "info", actor, id, "");
  Log(o.logger, "info", "relay_updated", {{"relay_id", id}, {"actor", actor}});
  SendJSON(w, 200, RelayListItem{std::move(**updated), static_cast<int64_t>(agents->size())});
}

// Removes a relay at once when it has no nodes (204), or starts its drain when it has some (202).
// A drained relay is removed later, by the heartbeat that finds no node left on it.
void Delete(core::http::ResponseWriter& w, core::http::Request& r, const HandlerOptions& o) {
  if (r.method != "DELETE") return Bare(w, 405);
  std::string id = RelayIDFromPath(r, "");
  if (id.empty()) return Bare(w, 404);
  auto relay = o.store->GetRelay(id);
  if (!relay) return SendUnavailable(w);
  // An unknown relay passes this check; its 404 comes from DeleteRelay further down.
  if (*relay && (*relay)->is_system) return SendError(w, 403, "system relay cannot be removed");
  auto agents = o.store->ListAgentsOnRelay(id);
  if (!agents) return SendUnavailable(w);
  if (!agents->empty()) {
    // Marked before the redirects are queued, so that a node reacting to its redirect is not
    // assigned to this relay again.
    o.store->MarkRelayPendingDelete(id);
    std::vector<types::RelayCommand> cmds;
    // The redirect names no target; the node gets its new relay from NodeAssignment when it asks.
    for (const auto& a : *agents) cmds.push_back({std::string(types::kRelayCommandRedirect), a, ""});
    o.store->AddRelayCommands(id, cmds);
    Log(o.logger, "info", "relay_delete_pending_drain",
        {{"relay_id", id}, {"agents_notified", static_cast<int64_t>(cmds.size())}});
    return Bare(w, 202);
  }
  auto deleted = o.store->DeleteRelay(id);
  if (!deleted) return SendUnavailable(w);
  if (!*deleted) return Bare(w, 404);
  std::string actor = Actor(o, r);
  o.store->AddEvent("relay.deleted", "warning", actor, id, "");
  Log(o.logger, "info", "relay_deleted", {{"relay_id", id}, {"actor", actor}, {"agents_notified", 0}});
  Bare(w, 204);
}

void ListAgents(core::http::ResponseWriter& w, core::http::Request& r, const HandlerOptions& o) {
  if (r.method != "GET") return Bare(w, 405);
  std::string id = RelayIDFromPath(r, "/agents");
  if (id.empty()) return Bare(w, 404);
  // The relay's existence is not checked: an unknown id is answered 200 with agents null, like a
  // relay without nodes.
  RelayAgentsResponse out{id, {}};
  auto agents = o.store->ListAgentsOnRelay(id);
  if (!agents) return SendUnavailable(w);
  if (!agents->empty()) out.agents = std::move(*agents);
  SendJSON(w, 200, out);
}

void Rebalance(core::http::ResponseWriter& w, core::http::Request& r, const HandlerOptions& o) {
  if (r.method != "POST") return Bare(w, 405);
  std::string id = RelayIDFromPath(r, "/rebalance");
  if (id.empty()) return Bare(w, 404);
  auto relay = o.store->GetRelay(id);
  if (!relay) return SendUnavailable(w);
  if (!*relay) return Bare(w, 404);
  Log(o.logger, "info", "relay_rebalance_triggered", {{"relay_id", id}});
  // The id only has to exist; Rebalance takes no relay, so the run is not limited to the one in
  // the path.
  if (o.rebalancer) o.rebalancer->Rebalance();
  Bare(w, 202);
}

void Tokens(core::http::ResponseWriter& w, core::http::Request& r, const HandlerOptions& o) {
  if (r.method != "POST") return Bare(w, 405);
  TokenCreateBody body;
  if (!core::httpjson::DecodeBody(w, r, body, kMaxBodyBytes)) return;
  std::string_view name = TrimSpace(body.name);
  if (name.empty()) return SendError(w, 400, "name is empty");
  auto random = o.random(32);
  // A short read is refused too, so a token never carries less than 32 random bytes. With the
  // five-character prefix and 64 hex digits it is 69 characters long.
  if (!random || random->size() != 32) return SendError(w, 500, "token generation failed");
  std::string token = std::string(kRelayTokenPrefix) + HexEncode(*random);
  // Zero and negative capacities both become 10000.
  int64_t capacity = body.max_connections < 1 ? kDefaultCapacity : body.max_connections;
  // The zero time stands for no expiry; further down it turns into an absent expires_at.
  auto created = o.store->CreateRelayToken(name, token, Time(), TrimSpace(body.region), capacity);
  // An outage is split off so the client learns it may retry; other store errors are a plain 500.
  if (!created && IsOutage(created.error())) return SendUnavailable(w);
  if (!created) return SendError(w, 500, "token creation failed");
  // The event names the token by id and name and leaves its text out.
  o.store->AddEvent("relay_token.created", "info", "system", created->id,
                    "New relay token created: " + created->name);
  std::optional<Time> expires;
  if (!created->expires_at.IsZero()) expires = created->expires_at;
  SendJSON(w, 201,
           TokenCreateResponse{created->id, created->name, token, created->region, created->max_connections, expires,
                               false, created->created_at});
}

// Makes a Handler from a function known at compile time. The closure owns its own copy of the
// options, so it stays usable after the caller's options are gone; the store behind them is
// shared.
template <void (*F)(core::http::ResponseWriter&, core::http::Request&, const HandlerOptions&)>
core::http::Handler Bind(HandlerOptions o) {
  return [o = std::move(o)](core::http::ResponseWriter& w, core::http::Request& r) { F(w, r, o); };
}

}  // namespace

// The method is checked inside the bound functions, so a wrong one is answered 405 by the handler
// itself.
core::http::Handler ListHandler(HandlerOptions o) { return Bind<List>(std::move(o)); }
core::http::Handler ListAgentsHandler(HandlerOptions o) { return Bind<ListAgents>(std::move(o)); }
core::http::Handler RebalanceHandler(HandlerOptions o) { return Bind<Rebalance>(std::move(o)); }
core::http::Handler DeleteHandler(HandlerOptions o) { return Bind<Delete>(std::move(o)); }
core::http::Handler UpdateHandler(HandlerOptions o) { return Bind<Update>(std::move(o)); }
core::http::Handler TokensHandler(HandlerOptions o) { return Bind<Tokens>(std::move(o)); }

}  // namespace velnor::relays::internal
