// The default internet exit route: its stored preferences (side-store key
// "exit_route.default"), the provider pool and router set derived from
// them, the usability of an exit node, the three selection strategies, the
// route's view, and the one writer of the nodes' exit fields with the
// operations built on it (apply, reconcile, per-node refresh, exit-node
// failover, clearing a gateway-linked peer).
//
// Every writer of a node's exit role or selected exit node (these
// operations, UpdateNodeConfig and DeleteNode) holds exit_route_writers_mu
// from its read to its write, so no batch is computed from a read another
// writer has since overtaken; batches write only the fields they mean to
// change. Lock order: exit_route_writers_mu, then the site-gateway mutex,
// then the store lock. Callers of the store-bound functions hold none of
// them (the ...Locked forms expect exit_route_writers_mu held).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "types/exit_route.h"
#include "types/node.h"
#include "types/users.h"

namespace velnor::store {

class HybridStore;

inline constexpr std::string_view kExitRoutePrefsKey = "exit_route.default";
inline constexpr Duration kExitRouterFreshness = Duration::Seconds(120);

// Marks a failure of the store (not a refusal meant for the operator).
extern const Error ErrExitRouteStoreFailure;

struct ExitRoutePrefs {
  bool auto_apply = false;
  std::optional<bool> masquerade;  // absent reads as true
  int64_t metric = 100;
  std::string strategy = "failover";
  json::List<std::string> router_peer_ids;
  json::List<std::string> router_group_ids;
  json::Map<int64_t> router_peer_weights;
  json::List<std::string> client_group_ids;
};
VELNOR_JSON(ExitRoutePrefs,
            F("auto_apply", &ExitRoutePrefs::auto_apply),
            F("masquerade", &ExitRoutePrefs::masquerade, kOmitEmpty),
            F("metric", &ExitRoutePrefs::metric),
            F("strategy", &ExitRoutePrefs::strategy, kOmitEmpty),
            F("router_peer_ids", &ExitRoutePrefs::router_peer_ids, kOmitEmpty),
            F("router_group_ids", &ExitRoutePrefs::router_group_ids, kOmitEmpty),
            F("router_peer_weights", &ExitRoutePrefs::router_peer_weights, kOmitEmpty),
            F("client_group_ids", &ExitRoutePrefs::client_group_ids, kOmitEmpty))

// ------------------------------------------------------------ pure rules

// "failover", "balanced" (also "balance", "load_balance", "load-balanced"),
// "weighted", or "" for anything else; trimmed, any case.
std::string NormalizeExitRouteStrategy(std::string_view s);
// Trimmed, without empty and repeated ids, sorted.
std::vector<std::string> NormalizePeerIDs(const std::vector<std::string>& ids);
// The trimmed peer ids of the teams whose id is one of groups.
std::set<std::string> PeerIDsForGroups(const std::vector<types::Team>& teams, const std::vector<std::string>& groups);
std::vector<std::string> MergeNormalizedIDs(const std::vector<std::string>& ids, const std::set<std::string>& more);
// The provider pool: the named peers and the peers of the named groups.
std::vector<std::string> RouterIDsForExitRoutePrefs(const std::vector<types::Team>& teams, const ExitRoutePrefs& p);
// The pool's members that hold the exit-node role and are not linked.
std::set<std::string> ExitRouteRouterSetForPrefs(const std::vector<types::Team>& teams,
                                                 const std::vector<types::Node>& nodes,
                                                 const std::set<std::string>& linked, const ExitRoutePrefs& p);
std::set<std::string> ExitRouteRouterSetForPrefs(const std::vector<types::Team>& teams,
                                                 const std::vector<const types::Node*>& nodes,
                                                 const std::set<std::string>& linked, const ExitRoutePrefs& p);
// Weights of ids only (trimmed keys), clamped to 1..1000; empty (null) when
// none remains.
json::Map<int64_t> NormalizeExitRouteWeights(const json::Map<int64_t>& weights, const std::vector<std::string>& ids);
bool ExitNodeDataplaneUsable(const types::Node& n);
// Eligible, not core, seen at most 120 s before now, usable data plane.
bool IsUsableExitRouter(Time now, const types::Node& n);
// 32-bit FNV-1a of the trimmed text.
uint32_t StableExitRouteHash(std::string_view s);

// The choice of exit nodes among a router set, computed once for many
// clients: the usable routers (sorted) and the failover choice (earliest
// registered usable router, the first in node order on a tie).
class ExitRouteSelector {
 public:
  ExitRouteSelector(const std::vector<types::Node>& nodes, const std::set<std::string>& routers,
                    const ExitRoutePrefs& prefs, Time now);
  ExitRouteSelector(const std::vector<const types::Node*>& nodes, const std::set<std::string>& routers,
                    const ExitRoutePrefs& prefs, Time now);
  const std::string& failover() const { return failover_; }
  const std::vector<std::string>& usable() const { return usable_; }
  // The exit node for client by the strategy, "" when none is usable.
  std::string Select(std::string_view client) const;
  // Whether Select hashes the client (else every client gets the same).
  bool Hashes() const;
  // Everything Select reads besides the client: equal keys, equal choices.
  std::string InputsKey() const;

 private:
  std::string strategy_;
  json::Map<int64_t> weights_;
  std::string failover_;
  std::vector<std::string> usable_;
  // Per usable router: its id as the hash sees it after "client|" (the
  // trimmed tail), and its weight, so that a choice hashes no more than it
  // must and looks nothing up.
  std::vector<std::string> tails_;
  std::vector<double> weight_;
};
std::string SelectExitRouterForClient(std::string_view client, const std::vector<types::Node>& nodes,
                                      const std::set<std::string>& routers, const ExitRoutePrefs& prefs, Time now);
std::string ChooseActiveExitRouter(const std::vector<types::Node>& nodes, const std::set<std::string>& routers,
                                   Time now);
std::vector<std::string> UsableExitRouterIDs(const std::vector<types::Node>& nodes,
                                             const std::set<std::string>& routers, Time now);

// The view of the default route over nodes (in id order) and teams.
types::ExitRoute BuildExitRouteView(const std::vector<types::Node>& nodes, const std::vector<types::Team>& teams,
                                    const std::set<std::string>& linked, const ExitRoutePrefs& prefs, Time now);

// ------------------------------------------------------------ store-bound

// The writers' mutex (see above), one for the process.
extern Mutex exit_route_writers_mu;

// The normalised preferences; defaults (masquerade on, metric 100,
// "failover") when none or damaged ones are stored. With PostgreSQL, a
// provider id that names no current node is translated through the state
// snapshot's node names; an id that names a current node never is. nodes,
// when given, is the current node list.
ExitRoutePrefs LoadDefaultExitRoutePrefs(HybridStore& store, const std::vector<types::Node>* nodes = nullptr);
Status SaveDefaultExitRoutePrefs(HybridStore& store, const ExitRoutePrefs& prefs);
// Raised by every save of the preferences (any store of the process).
uint64_t ExitRoutePrefsGeneration();

// One node's exit fields to write: the selection always, the exit-node
// role only when set.
struct ExitRouteNodeUpdate {
  std::string id;
  std::string selected_exit_node_id;
  std::optional<bool> is_exit_node;
};
// Writes all listed nodes or none ("failed to update peer %s" when one is
// missing), then the change signal.
Status ApplyExitRouteNodeUpdates(HybridStore& store, const std::vector<ExitRouteNodeUpdate>& updates);

// The view of the default route now.
Result<types::ExitRoute> DefaultExitRoute(HybridStore& store);
// Replaces the route's configuration and recomputes every selection; the
// node changes are undone when the preferences cannot be saved. Refusals
// carry the operator's text; store failures are marked
// ErrExitRouteStoreFailure.
Result<types::ExitRoute> ApplyDefaultExitRoute(HybridStore& store, const types::ExitRouteUpdateRequest& req);
// With auto-apply on: every client gets the strategy's exit node, every
// other node none, linked peers lose the exit role. True when a node
// changed; failures are logged ("exit_route_auto_apply_failed").
bool ReconcileDefaultExitRoutePolicy(HybridStore& store);
bool ReconcileDefaultExitRoutePolicyLocked(HybridStore& store) REQUIRES(exit_route_writers_mu);
// One node's selection checked against the route after its enrolment or
// heartbeat; the node as then stored, nullopt when missing or the write
// failed.
std::optional<types::Node> RefreshNodeExitRouteAssignment(HybridStore& store, std::string_view node_id,
                                                          bool allow_auto_apply);
// Moves the clients of old, which lost its exit role, to other exit nodes
// (or reconciles with auto-apply on); failures are logged
// ("exit_node_failover_failed").
void HandleExitNodeFailover(HybridStore& store, std::string_view old_exit_node_id);
// Takes a peer just linked to a router gateway out of exit routing. The
// caller holds no site-gateway mutex.
void ClearExitRouteStateForSiteGatewayPeer(HybridStore& store, std::string_view peer_id);

}  // namespace velnor::store
