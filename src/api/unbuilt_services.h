// Sub-services of areas that are not built yet, as the API object uses
// them, and their stand-ins, gathered here. When an area lands it
// implements the interface (or replaces it with its own), fills the member
// of HandlerServices in DefaultServices, and deletes the stand-in.
//
//   DeviceAuthorizations  device-authorisation store   nothing to sweep
//   ExitRoutePolicy       default exit-route policy    never applies
//   AccessRules           stored access rules          unknown (nullopt)
//   RelayDirectory        stored relays                none
//
// Every implementation must be safe to call from many threads at once and
// must not call back into the API object.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "types/policy.h"
#include "types/relay.h"

namespace velnor::api {

// The authentication service's pending device authorisations.
class DeviceAuthorizations {
 public:
  virtual ~DeviceAuthorizations() = default;
  // Drops every device request whose expiry has passed.
  virtual void Cleanup() = 0;
};

// The stored default exit-route preferences.
class ExitRoutePolicy {
 public:
  virtual ~ExitRoutePolicy() = default;
  // When the preferences ask for automatic application, re-selects the exit
  // node of every client node in the configured groups and clears
  // selections that are not allowed; true when it applied them.
  virtual bool ReconcileDefaultExitRoutePolicy() = 0;
};

// The access rules of the store.
class AccessRules {
 public:
  virtual ~AccessRules() = default;
  // Every rule in the store's order; nullopt while there is no rule store
  // (the pair test then counts every pair as related).
  virtual std::optional<std::vector<types::ACLRule>> ListACLs() = 0;
};

// The relays of the store.
class RelayDirectory {
 public:
  virtual ~RelayDirectory() = default;
  // The stored relay, or nullopt.
  virtual std::optional<types::Relay> GetRelay(std::string_view id) = 0;
};

class NoDeviceAuthorizations : public DeviceAuthorizations {
 public:
  void Cleanup() override {}
};

class NoExitRoutePolicy : public ExitRoutePolicy {
 public:
  bool ReconcileDefaultExitRoutePolicy() override { return false; }
};

class NoAccessRules : public AccessRules {
 public:
  std::optional<std::vector<types::ACLRule>> ListACLs() override { return std::nullopt; }
};

class NoRelays : public RelayDirectory {
 public:
  std::optional<types::Relay> GetRelay(std::string_view) override { return std::nullopt; }
};

}  // namespace velnor::api
