#include "api/relay_store_adapter.h"

#include "store/parts/auth_keys.h"
#include "store/parts/nodes_ops.h"

namespace velnor::api {

namespace {
types::RelayToken WithoutHash(types::RelayToken t) {
  t.secret_hash.clear();
  return t;
}
}  // namespace

bool RelayStoreAdapter::AddAgentToRelay(std::string_view agent_id, std::string_view relay_id) {
  return records_->AddAgentToRelay(agent_id, relay_id);
}

void RelayStoreAdapter::AddEvent(std::string_view type, std::string_view severity, std::string_view actor,
                                 std::string_view resource, std::string_view detail) {
  if (events_) events_(type, severity, actor, resource, detail);
}

void RelayStoreAdapter::AddRelayCommand(std::string_view relay_id, const types::RelayCommand& cmd) {
  records_->AddRelayCommand(relay_id, cmd);
}

void RelayStoreAdapter::ClearRelayPendingDelete(std::string_view relay_id) {
  records_->ClearRelayPendingDelete(relay_id);
}

std::optional<types::RelayToken> RelayStoreAdapter::ConsumeRelayToken(std::string_view token_hash) {
  auto t = records_->ConsumeRelayToken(token_hash);
  if (!t) return std::nullopt;
  return WithoutHash(std::move(*t));
}

Result<types::Relay> RelayStoreAdapter::CreateRelay(const types::Relay& relay) { return records_->CreateRelay(relay); }

Result<types::RelayToken> RelayStoreAdapter::CreateRelayToken(std::string_view name, std::string_view secret,
                                                              Time expires_at, std::string_view region,
                                                              int64_t max_connections) {
  auto t = records_->CreateRelayToken(name, secret, expires_at, region, max_connections);
  if (!t) return Fail(t.error());
  return WithoutHash(std::move(*t));
}

bool RelayStoreAdapter::DeleteRelay(std::string_view id) { return records_->DeleteRelay(id); }

bool RelayStoreAdapter::DeleteRelayToken(std::string_view id) { return records_->DeleteRelayToken(id); }

std::optional<types::Node> RelayStoreAdapter::GetNode(std::string_view id) {
  if (!store_) return std::nullopt;
  auto n = store::GetNode(*store_, id);
  return n ? *n : std::nullopt;
}

std::optional<types::Relay> RelayStoreAdapter::GetRelay(std::string_view id) { return records_->GetRelay(id); }

std::optional<types::Relay> RelayStoreAdapter::GetRelayForAgent(std::string_view agent_id) {
  return records_->GetRelayForAgent(agent_id);
}

bool RelayStoreAdapter::IsRelayPendingDelete(std::string_view relay_id) {
  return records_->IsRelayPendingDelete(relay_id);
}

std::vector<std::string> RelayStoreAdapter::ListAgentsOnRelay(std::string_view relay_id) {
  return records_->ListAgentsOnRelay(relay_id);
}

Result<std::vector<types::RelayPeerActivity>> RelayStoreAdapter::ListRelayPeerActivity(std::string_view relay_id) {
  return records_->ListRelayPeerActivity(relay_id);
}

std::vector<types::RelayToken> RelayStoreAdapter::ListRelayTokens() {
  std::vector<types::RelayToken> out;
  for (types::RelayToken& t : records_->ListRelayTokens()) out.push_back(WithoutHash(std::move(t)));
  return out;
}

std::vector<types::Relay> RelayStoreAdapter::ListRelays() { return records_->ListRelays(); }

void RelayStoreAdapter::MarkRelayPendingDelete(std::string_view relay_id) {
  records_->MarkRelayPendingDelete(relay_id);
}

std::vector<types::RelayCommand> RelayStoreAdapter::PopRelayCommands(std::string_view relay_id) {
  return records_->PopRelayCommands(relay_id);
}

bool RelayStoreAdapter::RemoveAgentFromRelay(std::string_view agent_id) {
  return records_->RemoveAgentFromRelay(agent_id);
}

std::optional<types::Relay> RelayStoreAdapter::RotateRelaySecret(std::string_view id, std::string_view new_secret) {
  return records_->RotateRelaySecret(id, new_secret);
}

bool RelayStoreAdapter::SetRelayHealthy(std::string_view id, bool healthy) {
  return records_->SetRelayHealthy(id, healthy);
}

std::optional<types::Relay> RelayStoreAdapter::UpdateRelay(std::string_view id,
                                                           const types::RelayHeartbeatRequest& updates) {
  return records_->UpdateRelay(id, updates);
}

std::optional<types::Relay> RelayStoreAdapter::UpdateRelayMeta(std::string_view id, std::string_view name,
                                                               std::string_view region) {
  return records_->UpdateRelayMeta(id, name, region);
}

std::shared_ptr<AuthKeyMinterAdapter> NewStoreRelayAuthKeys(std::shared_ptr<store::HybridStore> store) {
  auto m = std::make_shared<AuthKeyMinterAdapter>();
  m->validate = [store](std::string_view key) -> Result<RelayMintedAuthKey> {
    auto k = store::ValidateAuthKey(*store, key);
    if (!k) return Fail(k.error());
    return RelayMintedAuthKey{k->key, k->purpose, k->expires_at, k->created_by, k->created_via};
  };
  m->consume = [store](std::string_view key, std::string_view consumed_by) {
    return store::ConsumeAuthKey(*store, key, consumed_by);
  };
  return m;
}

}  // namespace velnor::api
