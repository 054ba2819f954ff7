// The relay store over the one store: the relay tables' operations
// (store/parts/relays_ops.h), nodes from the node registry, events to the
// event feed, and the enrolment exchange's auth keys consumed in the
// transaction that creates the relay. Token hashes never leave it.
#pragma once

#include <functional>
#include <memory>

#include "api/relay_store.h"
#include "store/hybrid_store.h"
#include "store/metrics_history.h"
#include "types/monitoring.h"

namespace velnor::api {

class RelayStoreAdapter : public RelayStore {
 public:
  // store is required; events may be empty (then events are dropped).
  RelayStoreAdapter(std::shared_ptr<store::HybridStore> store, types::EventFunc events)
      : store_(std::move(store)), events_(std::move(events)) {}

  bool AddAgentToRelay(std::string_view agent_id, std::string_view relay_id) override;
  void AddEvent(std::string_view type, std::string_view severity, std::string_view actor, std::string_view resource,
                std::string_view detail) override;
  void AddRelayCommand(std::string_view relay_id, const types::RelayCommand& cmd) override;
  void AddRelayCommands(std::string_view relay_id, const std::vector<types::RelayCommand>& cmds) override;
  void ClearRelayPendingDelete(std::string_view relay_id) override;
  Result<std::optional<types::RelayToken>> ConsumeRelayToken(std::string_view token_hash) override;
  Result<types::Relay> CreateRelay(const types::Relay& relay) override;
  Result<types::Relay> CreateRelayWithAuthKey(const types::Relay& relay, std::string_view auth_key) override;
  Result<types::RelayToken> CreateRelayToken(std::string_view name, std::string_view token, Time expires_at,
                                             std::string_view region, int64_t max_connections) override;
  Result<bool> DeleteRelay(std::string_view id) override;
  bool DeleteRelayToken(std::string_view id) override;
  // A failed lookup reads as no node.
  std::optional<types::Node> GetNode(std::string_view id) override;
  Result<std::optional<types::Relay>> GetRelay(std::string_view id) override;
  Result<std::optional<types::Relay>> GetRelayForAgent(std::string_view agent_id) override;
  bool IsRelayPendingDelete(std::string_view relay_id) override;
  Result<std::vector<std::string>> ListAgentsOnRelay(std::string_view relay_id) override;
  Result<std::vector<types::RelayPeerActivity>> ListRelayPeerActivity(std::string_view relay_id) override;
  std::vector<types::RelayToken> ListRelayTokens() override;
  Result<std::vector<types::Relay>> ListRelays() override;
  void MarkRelayPendingDelete(std::string_view relay_id) override;
  int64_t MoveAgents(std::string_view from_relay, const std::vector<std::string>& agent_ids,
                     std::string_view to_relay, std::string_view target_addr) override;
  std::vector<types::RelayCommand> PopRelayCommands(std::string_view relay_id) override;
  bool RemoveAgentFromRelay(std::string_view agent_id) override;
  Result<std::optional<types::Relay>> RotateRelaySecret(std::string_view id, std::string_view new_secret) override;
  bool SetRelayHealthy(std::string_view id, bool healthy) override;
  Result<std::optional<types::Relay>> UpdateRelay(std::string_view id,
                                                  const types::RelayHeartbeatRequest& updates) override;
  Result<std::optional<types::Relay>> UpdateRelayMeta(std::string_view id, std::string_view name,
                                                      std::string_view region) override;

 private:
  std::shared_ptr<store::HybridStore> store_;
  types::EventFunc events_;
};

// The relay area's auth-key minter as two function values, each called
// with the caller's arguments.
class AuthKeyMinterAdapter : public RelayAuthKeyMinter {
 public:
  std::function<Result<RelayMintedAuthKey>(std::string_view key)> validate;
  std::function<Status(std::string_view key, std::string_view consumed_by)> consume;
  Status ConsumeAuthKey(std::string_view key, std::string_view consumed_by) override {
    return consume(key, consumed_by);
  }
  Result<RelayMintedAuthKey> ValidateAuthKey(std::string_view key) override { return validate(key); }
};

// The minter over the store's auth keys: validation carries the five
// fields the relay area knows, consumption the store's answer.
std::shared_ptr<AuthKeyMinterAdapter> NewStoreRelayAuthKeys(std::shared_ptr<store::HybridStore> store);

// The relay history view's reader over the stored metric history (null:
// the view answers from no points).
class RelayHistoryReader : public relays::HistoryReader {
 public:
  explicit RelayHistoryReader(store::MetricsHistoryReader* reader) : reader_(reader) {}
  Result<std::vector<relays::MetricPoint>> QueryMetrics(const Context& ctx, std::string_view name, Time start,
                                                        Time end,
                                                        const std::map<std::string, std::string>& labels) override;

 private:
  store::MetricsHistoryReader* reader_;
};

}  // namespace velnor::api
