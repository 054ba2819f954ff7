// What the relay control plane needs of the store: its records (relays,
// registration tokens, node assignments, queued commands, pending
// deletions, peer activity), the nodes and the event feed, and the auth
// keys of its enrolment exchange. The relay area consumes these; the API
// object implements them over the one store (relay_store_adapter.h).
//
// Common rules: safe from many threads at once; records handed out are
// copies; lists are in the store's order and empty when there is nothing;
// nullopt means not found; store errors pass through unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "types/node.h"
#include "types/relay.h"

namespace velnor::api {

class RelayStore {
 public:
  virtual ~RelayStore() = default;
  // Assigns the node to the relay (one relay per node).
  virtual bool AddAgentToRelay(std::string_view agent_id, std::string_view relay_id) = 0;
  // Records an event in the operator-visible feed; the outcome is not
  // reported.
  virtual void AddEvent(std::string_view type, std::string_view severity, std::string_view actor,
                        std::string_view resource, std::string_view detail) = 0;
  // Queues a command for the relay's next heartbeat.
  virtual void AddRelayCommand(std::string_view relay_id, const types::RelayCommand& cmd) = 0;
  virtual void ClearRelayPendingDelete(std::string_view relay_id) = 0;
  // Marks an unexpired, unconsumed token consumed and gives it.
  virtual std::optional<types::RelayToken> ConsumeRelayToken(std::string_view token_hash) = 0;
  // Inserts the relay (an empty id gets one).
  virtual Result<types::Relay> CreateRelay(const types::Relay& relay) = 0;
  // Stores the token by the hash of its secret; gives it with the plain
  // secret.
  virtual Result<types::RelayToken> CreateRelayToken(std::string_view name, std::string_view secret,
                                                     Time expires_at, std::string_view region,
                                                     int64_t max_connections) = 0;
  virtual bool DeleteRelay(std::string_view id) = 0;
  virtual bool DeleteRelayToken(std::string_view id) = 0;
  virtual std::optional<types::Node> GetNode(std::string_view id) = 0;
  virtual std::optional<types::Relay> GetRelay(std::string_view id) = 0;
  // The relay the node is assigned to.
  virtual std::optional<types::Relay> GetRelayForAgent(std::string_view agent_id) = 0;
  virtual bool IsRelayPendingDelete(std::string_view relay_id) = 0;
  virtual std::vector<std::string> ListAgentsOnRelay(std::string_view relay_id) = 0;
  virtual Result<std::vector<types::RelayPeerActivity>> ListRelayPeerActivity(std::string_view relay_id) = 0;
  // Newest first.
  virtual std::vector<types::RelayToken> ListRelayTokens() = 0;
  // By id.
  virtual std::vector<types::Relay> ListRelays() = 0;
  virtual void MarkRelayPendingDelete(std::string_view relay_id) = 0;
  // The queued commands, which are removed.
  virtual std::vector<types::RelayCommand> PopRelayCommands(std::string_view relay_id) = 0;
  virtual bool RemoveAgentFromRelay(std::string_view agent_id) = 0;
  virtual std::optional<types::Relay> RotateRelaySecret(std::string_view id, std::string_view new_secret) = 0;
  // True when the stored flag changed.
  virtual bool SetRelayHealthy(std::string_view id, bool healthy) = 0;
  // Applies a relay heartbeat to the relay record.
  virtual std::optional<types::Relay> UpdateRelay(std::string_view id, const types::RelayHeartbeatRequest& updates) = 0;
  virtual std::optional<types::Relay> UpdateRelayMeta(std::string_view id, std::string_view name,
                                                      std::string_view region) = 0;
};

// An enrolment auth key as the relay area sees it (no creation time).
struct RelayMintedAuthKey {
  std::string key;
  std::string purpose;
  Time expires_at;
  std::string created_by;
  std::string created_via;
  bool operator==(const RelayMintedAuthKey&) const = default;
};

// The auth keys of the relay enrolment exchange.
class RelayAuthKeyMinter {
 public:
  virtual ~RelayAuthKeyMinter() = default;
  // Marks the key used by consumed_by (the new relay's id).
  virtual Status ConsumeAuthKey(std::string_view key, std::string_view consumed_by) = 0;
  // The unexpired, unconsumed key.
  virtual Result<RelayMintedAuthKey> ValidateAuthKey(std::string_view key) = 0;
};

// One pass of the relay health check (marks relays healthy or not and
// rebalances their nodes), run every 30 seconds.
class RelayHealthCheck {
 public:
  virtual ~RelayHealthCheck() = default;
  virtual void CheckRelays() = 0;
};

}  // namespace velnor::api
