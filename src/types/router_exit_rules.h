// The rules of router exit access that the store and the handlers share:
// the contracts "router-exit-access.v1" (the document a router downloads,
// its canonical hash) and "router-exit-status.v1" (the router's report, its
// normalisation and its evaluation against the current document), and the
// forwarding targets derived from a document.
//
// Every function here is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "types/agent.h"
#include "types/exit_route.h"
#include "types/site_gateway.h"
#include "types/site_gateway_rules.h"

namespace velnor::types {

inline constexpr std::string_view kRouterExitAccessContract = "router-exit-access.v1";
inline constexpr std::string_view kRouterExitStatusContract = "router-exit-status.v1";
inline constexpr std::string_view kRouterExitHashAlgorithm = "mesh-sha256-router-exit-access-v1";
inline constexpr std::string_view kRouterExitDefaultPoolID = "exitpool-default";
inline constexpr std::string_view kRouterExitPoolName = "Default exits";
inline constexpr std::string_view kRouterExitPoolStrategy = "manual";
inline constexpr std::string_view kRouterExitTag = "default";
inline constexpr std::string_view kRouterExitClientContract = "router-exit-client.v1";
inline constexpr int64_t kRouterExitPriority = 100;
inline constexpr int64_t kRouterExitWeight = 100;
inline constexpr Duration kRouterExitDocumentValidity = Duration::Seconds(120);
inline constexpr Duration kRouterExitOnlineWindow = Duration::Seconds(120);
inline constexpr size_t kRouterExitMaxEvents = 32;

// Trimmed and lower-cased: "" and "fail_closed" give "fail_closed";
// "fallback_wan" and "fallback_wan_explicit" stay; "" for anything else.
std::string NormalizeRouterExitFailBehavior(std::string_view s);
// Trimmed and lower-cased, only a-z, 0-9, "-", "." and "_" kept, then "-",
// "_" and "." trimmed from both ends; possibly "".
std::string NormalizeRouterExitPoolID(std::string_view s);
// The report's value sets (trimmed, lower-cased); "" for an invalid value.
std::string NormalizeRouterExitStatus(std::string_view s);
std::string NormalizeRouterExitMode(std::string_view s);
std::string NormalizeRouterExitReadiness(std::string_view s);
// Trimmed, incomplete ones and later repeats dropped, sorted by
// kind+id+reason.
std::vector<RouterExitRejection> NormalizeRouterExitRejections(const std::vector<RouterExitRejection>& in);
// Trimmed, kindless ones and later repeats dropped, oldest first, at most
// the newest 32.
std::vector<RouterExitEvent> NormalizeRouterExitEvents(const std::vector<RouterExitEvent>& in);

// SHA-256 (lower-case hex) of the document's canonical compact JSON: the
// top-level settings, the pools (id, enabled, strategy, members, active
// peer) and the exits (peer id, LAN egress flag), each list sorted. Online
// state, health, names, times and the version itself are not covered.
std::string HashRouterExitAccessV1(const RouterExitAccessResponse& doc);

// Status "degraded" with readiness state (when not blank) and reason (only
// when the status has none); active pool and exit peer cleared.
void DegradeRouterExitPolicyStatus(RouterExitPolicyStatus& st, std::string_view state, std::string_view reason);
// The stored status re-evaluated against a freshly built document.
RouterExitPolicyStatus RouterExitPolicyStatusForAccess(RouterExitPolicyStatus st, const RouterExitAccessResponse& doc);

// The forwarding targets of a document with the state and reason that go
// with them.
struct RouterExitTargets {
  std::vector<RouterLANExitTarget> targets;
  std::string state;
  std::string reason;
};
RouterExitTargets RouterExitForwardingDataplaneTargetsState(const RouterExitAccessResponse& doc);
// The targets' peer ids, trimmed, without blanks and repeats, ascending.
std::vector<std::string> RouterExitAccessPeerIDs(const RouterExitAccessResponse& doc);
// The heartbeat's LAN-exit settings from the linked gateway's document
// (none: supported, not ready, "disabled").
RouterLANExitAgentConfig RouterLANExitAgentConfigFor(const RouterExitAccessResponse* doc);

}  // namespace velnor::types
