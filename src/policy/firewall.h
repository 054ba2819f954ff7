// The firewall service: the packet-filter rules every agent applies
// (stored, validated, served with a change watermark), the host bans of
// the coordinator's own host, and the remediation orders of the WAF
// management and the mesh threat detection (an outside address is banned,
// a mesh peer contained through the quarantine its peers' access
// documents carry).
//
// Every change is recorded as a monitoring event (after the store reported
// success, never for a failed write) and logged. The service holds no lock
// of its own; safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/http.h"
#include "core/log.h"
#include "policy/ban_manager.h"
#include "policy/quarantine.h"
#include "policy/store.h"
#include "types/ip.h"
#include "types/monitoring.h"
#include "types/node.h"
#include "types/policy.h"
#include "types/validation.h"

namespace velnor::policy {

// "firewall rule not found".
extern const Error ErrFirewallRuleNotFound;
// "firewall ban manager is not available".
extern const Error ErrNoBanManager;

// The second check of a rule request, which also gives the stored values:
// defaults (direction "inbound", action "allow", protocol "tcp", "any" as
// "all", priority 100, enabled), the address and port checks. The first
// failure's message.
Result<types::FirewallRule> ValidateFirewallRule(const types::FirewallRuleRequest& req);
// The address rule of a rule's source and destination (already trimmed).
Status ValidateFirewallAddress(std::string_view address);
// The port list rule (already trimmed, not empty).
Status ValidateFirewallPorts(std::string_view ports);

// Addresses never banned: loopback, unspecified, multicast, the limited
// broadcast address, link-local, private, the mesh pool and the other
// internal blocks; IPv4-mapped addresses judged as their IPv4 address.
bool IsProtectedAddress(const types::IP& ip);

using NodeLookup = std::function<Result<std::optional<types::Node>>(std::string_view id)>;

struct FirewallServiceOptions {
  std::shared_ptr<FirewallStore> store;  // required
  std::shared_ptr<BanManager> bans;      // may be null: no host bans
  std::shared_ptr<Quarantine> quarantine;  // may be null: containment refused
  types::EventFunc events;                 // may be empty
  core::StructuredLogger* logger = nullptr;
  NodeLookup nodes;  // checks that a contained peer owns its address; may be empty
  // This host's own addresses, which are never banned either; asked at each
  // ban (empty: none known).
  std::function<Result<std::vector<types::IP>>()> host_addresses;
  const Clock* clock = &SystemClock();
};

class FirewallService {
 public:
  // Errors: "firewall: store is nil".
  static Result<std::shared_ptr<FirewallService>> New(FirewallServiceOptions options);

  // --- rules (the actor "" is recorded as "system")
  Result<std::vector<types::FirewallRule>> ListFirewallRules();
  Result<types::FirewallRule> CreateFirewallRule(const types::FirewallRuleRequest& req, std::string_view actor);
  Result<std::optional<types::FirewallRule>> GetFirewallRule(std::string_view id);
  // Errors: ErrFirewallRuleNotFound, a validation message, the store's.
  Result<types::FirewallRule> UpdateFirewallRule(std::string_view id, const types::FirewallRuleRequest& req,
                                                 std::string_view actor);
  Status DeleteFirewallRule(std::string_view id, std::string_view actor);
  // The enabled rules, then the watermark.
  Result<types::FirewallSyncResponse> SyncRules();

  // --- bans
  // The ban sets' elements; never set (JSON null) when the sets are empty
  // or missing; an empty list without a ban manager or when it fails
  // (logged as "firewall_ban_list_unavailable").
  json::List<types::BanEntry> ListBans();
  // Errors: ErrNoBanManager, "ip is required", "invalid IP address: %s",
  // "refusing to ban protected/internal address: %s" (also for an address
  // of this host), the manager's.
  Status AddBan(const types::FirewallBanRequest& req, std::string_view actor);
  // The address as received. Errors: ErrNoBanManager, "ip is required",
  // the manager's.
  Status RemoveBan(std::string_view address, std::string_view actor, std::string_view reason);
  // "quarantine_peer" contains the subject peer (1800 s); "ban_ip" and
  // "temporary_block" contain it for a mesh address (900 s), else ban the
  // address as AddBan does (600 s); other actions do nothing. A duration
  // in the order replaces the default. Containment needs the subject's
  // peer id ("peer_id is required for mesh containment of %s") and, when
  // an address is given, that it is the peer's own mesh address.
  Status ExecuteRemediation(const types::RemediationRequest& req, std::string_view actor);

 private:
  explicit FirewallService(FirewallServiceOptions o) : o_(std::move(o)) {}
  Status Contain(const types::RemediationRequest& req, std::string_view actor, int64_t default_seconds);
  // ip is one of host_addresses (a failed listing is logged and counts as
  // none).
  bool IsHostAddress(const types::IP& ip) const;
  void Event(std::string_view type, std::string_view severity, std::string_view actor, std::string_view resource,
             std::string_view detail) const;

  FirewallServiceOptions o_;
};

// The HTTP handlers of "/v1/firewall-rules", "/v1/firewall-rules/<id>",
// "/v1/firewall-rules/sync", "/v1/firewall-bans" and
// "/v1/firewall-bans/<address>". Errors are {"error": text} with a line
// feed; 404 (but that of an update) and 405 carry no body; a store outage
// answers 503, a refused write 500, a failure inside a handler 500
// "internal server error".
struct FirewallHandlers {
  core::http::Handler Rules;
  core::http::Handler RuleItem;
  core::http::Handler RulesSync;
  core::http::Handler Bans;
  core::http::Handler BanItem;
};

// actor gives the acting identity of a request ("" for none).
FirewallHandlers NewFirewallHandlers(std::shared_ptr<FirewallService> service,
                                     std::function<std::string(const core::http::Request&)> actor);

}  // namespace velnor::policy
