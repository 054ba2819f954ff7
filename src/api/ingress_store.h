// What ingress publishing's services need of the store: services, path
// rules, protection counters and runtime-event memory, the
// nodes it targets, the event feed, and the users and teams that protected
// paths name. The publishing area consumes these; the API object
// implements them over the one store (ingress_store_adapter.h).
//
// Common rules: safe from many threads at once; records handed out are
// copies; lists are in the store's order and empty when there is nothing;
// nullopt means not found; store errors pass through unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "types/domain.h"
#include "types/ingress_service.h"
#include "types/node.h"
#include "types/users.h"

namespace velnor::api {

// The debounce memory of one published service's runtime events.
struct IngressRuntimeEventState {
  std::string resource_id;
  std::string last_bucket;  // "" after a narrated return to active
  Time last_emitted_at;     // zero when unset
  Time last_transition;
  Time maintenance_at;  // zero when unset
  bool operator==(const IngressRuntimeEventState&) const = default;
};

// The answer of the ingress status view.
struct IngressStatusSnapshot {
  int64_t active_connections = 0;
  int64_t requests_per_second = 0;
  int64_t bytes_in = 0;
  int64_t bytes_out = 0;
  int64_t uptime_seconds = 0;
  bool operator==(const IngressStatusSnapshot&) const = default;
};

class IngressStore {
 public:
  virtual ~IngressStore() = default;
  // Records an event in the operator-visible feed; the outcome is not
  // reported.
  virtual void AddEvent(std::string_view type, std::string_view severity, std::string_view actor,
                        std::string_view resource, std::string_view detail) = 0;
  virtual types::ServiceRecord CreateService(const types::ServiceRecord& record) = 0;
  // The service and its rules in one transaction.
  virtual Result<types::ServiceRecord> CreateServiceWithPathRules(
      const types::ServiceRecord& record, const std::vector<types::PathProtectionRule>& rules) = 0;
  virtual bool DeleteService(std::string_view id) = 0;
  virtual std::optional<IngressRuntimeEventState> GetIngressRuntimeEventState(std::string_view resource_id) = 0;
  // With its allowed user and team ids.
  virtual std::optional<types::ServiceRecord> GetService(std::string_view id) = 0;
  virtual std::vector<types::Node> ListNodes() = 0;
  virtual std::vector<types::PathProtectionRule> ListServicePathRules(std::string_view resource_id) = 0;
  virtual std::vector<types::ServiceRecord> ListServices() = 0;
  // The services whose target is that peer.
  virtual std::vector<types::ServiceRecord> ListServicesForPeer(std::string_view peer_id) = 0;
  // Replaces all of the service's rules in one transaction.
  virtual Status ReplaceServicePathRules(std::string_view resource_id,
                                         const std::vector<types::PathProtectionRule>& rules) = 0;
  virtual std::optional<types::ServiceRecord> UpdateService(std::string_view id,
                                                            const types::ServiceRecord& record) = 0;
  virtual void UpdateServiceStatus(std::string_view id, std::string_view status, std::string_view message,
                                   Time checked_at) = 0;
  // (the record, whether it was updated).
  virtual Result<std::pair<types::ServiceRecord, bool>> UpdateServiceWithPathRules(
      std::string_view id, const types::ServiceRecord& record, const std::vector<types::PathProtectionRule>& rules) = 0;
  virtual Status UpsertIngressRuntimeEventState(const IngressRuntimeEventState& state) = 0;
};

// The users and teams that session-protected paths may name.
class IngressAccessReferences {
 public:
  virtual ~IngressAccessReferences() = default;
  virtual std::vector<types::Team> ListTeams() = 0;
  // Without any secret: no password or PIN hash, no MFA fields.
  virtual std::vector<types::User> ListUsers() = 0;
};

}  // namespace velnor::api
