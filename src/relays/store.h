// What the relay control plane needs of the rest of the coordinator: its
// records (relays, registration tokens, node assignments, queued commands,
// pending deletions, peer activity), the nodes, the event feed, the auth
// keys of the enrolment exchange and the stored metric history. The API
// composition implements these over the one store (api/relay_store_adapter.h).
//
// Common rules: safe from many threads at once; records handed out are
// copies; lists are in the store's order; nullopt means not found; writes
// report false when nothing was written. Where a result is a Result, a
// store that cannot be reached fails it with an error marked
// types::ErrStoreUnavailable (answered 503), never "not found" or an empty
// list; the other operations read a failed store as nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "types/node.h"
#include "types/relay.h"

namespace velnor::relays {

// The cause of a CreateRelayWithAuthKey failure that is the key's refusal
// (unknown, consumed or expired), not the store's.
extern const Error ErrAuthKeyRefused;

class Store {
 public:
  virtual ~Store() = default;
  // Assigns the node to the relay (one relay per node); true on success.
  virtual bool AddAgentToRelay(std::string_view agent_id, std::string_view relay_id) = 0;
  // Records a monitoring event; the outcome is not reported.
  virtual void AddEvent(std::string_view type, std::string_view severity, std::string_view actor,
                        std::string_view resource, std::string_view detail) = 0;
  // Queues commands for the relay's next heartbeat, in order.
  virtual void AddRelayCommand(std::string_view relay_id, const types::RelayCommand& cmd) = 0;
  virtual void AddRelayCommands(std::string_view relay_id, const std::vector<types::RelayCommand>& cmds) = 0;
  virtual void ClearRelayPendingDelete(std::string_view relay_id) = 0;
  // Marks an unexpired, unconsumed token of this hash consumed and gives it;
  // of racing consumptions one succeeds.
  virtual Result<std::optional<types::RelayToken>> ConsumeRelayToken(std::string_view token_hash) = 0;
  // Inserts the relay (an empty id gets one). Errors are the database's.
  virtual Result<types::Relay> CreateRelay(const types::Relay& relay) = 0;
  // Inserts the relay and consumes the auth key for it in one transaction:
  // both or neither. A refused key fails with ErrAuthKeyRefused as cause.
  virtual Result<types::Relay> CreateRelayWithAuthKey(const types::Relay& relay, std::string_view auth_key) = 0;
  // Stores the token by the hash of its text; gives it with the plain text.
  virtual Result<types::RelayToken> CreateRelayToken(std::string_view name, std::string_view token,
                                                     Time expires_at, std::string_view region,
                                                     int64_t max_connections) = 0;
  virtual Result<bool> DeleteRelay(std::string_view id) = 0;
  virtual bool DeleteRelayToken(std::string_view id) = 0;
  virtual std::optional<types::Node> GetNode(std::string_view id) = 0;
  virtual Result<std::optional<types::Relay>> GetRelay(std::string_view id) = 0;
  // The relay the node is assigned to.
  virtual Result<std::optional<types::Relay>> GetRelayForAgent(std::string_view agent_id) = 0;
  virtual bool IsRelayPendingDelete(std::string_view relay_id) = 0;
  // By node id.
  virtual Result<std::vector<std::string>> ListAgentsOnRelay(std::string_view relay_id) = 0;
  // The most recently seen first; the store's error when it cannot be read.
  virtual Result<std::vector<types::RelayPeerActivity>> ListRelayPeerActivity(std::string_view relay_id) = 0;
  // Newest first.
  virtual std::vector<types::RelayToken> ListRelayTokens() = 0;
  // By id; the store's error (an outage) when it cannot be read.
  virtual Result<std::vector<types::Relay>> ListRelays() = 0;
  virtual void MarkRelayPendingDelete(std::string_view relay_id) = 0;
  // Moves the nodes to to_relay and queues on from_relay a redirect naming
  // target_addr for each, in one step; the count moved (0: nothing moved).
  virtual int64_t MoveAgents(std::string_view from_relay, const std::vector<std::string>& agent_ids,
                             std::string_view to_relay, std::string_view target_addr) = 0;
  // The queued commands, oldest first; each is handed out once.
  virtual std::vector<types::RelayCommand> PopRelayCommands(std::string_view relay_id) = 0;
  virtual bool RemoveAgentFromRelay(std::string_view agent_id) = 0;
  virtual Result<std::optional<types::Relay>> RotateRelaySecret(std::string_view id, std::string_view new_secret) = 0;
  // True when the stored flag changed.
  virtual bool SetRelayHealthy(std::string_view id, bool healthy) = 0;
  // Applies a heartbeat to the relay's own columns and stores its peer
  // activity.
  virtual Result<std::optional<types::Relay>> UpdateRelay(std::string_view id,
                                                          const types::RelayHeartbeatRequest& req) = 0;
  virtual Result<std::optional<types::Relay>> UpdateRelayMeta(std::string_view id, std::string_view name,
                                                              std::string_view region) = 0;
};

// An enrolment auth key as the exchange sees it.
struct MintedAuthKey {
  std::string key;
  std::string purpose;
  Time expires_at;
  std::string created_by;
  std::string created_via;
  bool operator==(const MintedAuthKey&) const = default;
};

// The auth keys of the enrolment exchange.
class AuthKeyMinter {
 public:
  virtual ~AuthKeyMinter() = default;
  // Marks the key used by consumed_by.
  virtual Status ConsumeAuthKey(std::string_view key, std::string_view consumed_by) = 0;
  // The unexpired, unconsumed key; an error for any other.
  virtual Result<MintedAuthKey> ValidateAuthKey(std::string_view key) = 0;
};

// One stored point of a metric series.
struct MetricPoint {
  Time timestamp;
  double value = 0;
};

// The stored metric history the relay history view reads.
class HistoryReader {
 public:
  virtual ~HistoryReader() = default;
  // The points of one metric with start <= timestamp <= end whose labels
  // hold every pair of labels, oldest first.
  virtual Result<std::vector<MetricPoint>> QueryMetrics(const Context& ctx, std::string_view name, Time start,
                                                        Time end, const std::map<std::string, std::string>& labels) = 0;
};

}  // namespace velnor::relays
