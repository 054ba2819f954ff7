/*
 * Connects the relay area's store interface to the free functions of store::, most methods passing
 * their arguments and the answer straight through. The exceptions carry the rules: tokens lose
 * their hash on the way out, a refused auth key is given the relay area's own error kind, and an
 * unreadable metric history is marked as an outage. The same store also backs the auth-key minter
 * built here, while the history reader works over a separate metrics reader that it does not own.
 */
#include "api/relay_store_adapter.h"

#include "store/parts/auth_keys.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/relays_ops.h"
#include "store/parts/store_outage.h"
#include "types/auth_key.h"

namespace velnor::api {

namespace {
// Each method here that returns a relay token passes it through this function, and a new one must
// do the same. Taking the token by value lets callers move it in and leaves the stored record
// untouched.
types::RelayToken WithoutHash(types::RelayToken t) {
  t.secret_hash.clear();
  return t;
}
}  // namespace

bool RelayStoreAdapter::AddAgentToRelay(std::string_view agent_id, std::string_view relay_id) {
  return store::AddAgentToRelay(*store_, agent_id, relay_id);
}

void RelayStoreAdapter::AddEvent(std::string_view type, std::string_view severity, std::string_view actor,
                                 std::string_view resource, std::string_view detail) {
  // Calling an empty std::function throws, so without a sink the event is dropped here.
  if (events_) events_(type, severity, actor, resource, detail);
}

void RelayStoreAdapter::AddRelayCommand(std::string_view relay_id, const types::RelayCommand& cmd) {
  store::AddRelayCommand(*store_, relay_id, cmd);
}

void RelayStoreAdapter::AddRelayCommands(std::string_view relay_id, const std::vector<types::RelayCommand>& cmds) {
  store::AddRelayCommands(*store_, relay_id, cmds);
}

void RelayStoreAdapter::ClearRelayPendingDelete(std::string_view relay_id) {
  store::ClearRelayPendingDelete(*store_, relay_id);
}

// Has three outcomes: a store error returns from inside the macro, a token that was not found
// stays a successful empty optional, and a found one is returned without its hash. The argument is
// already the hash, not the token itself.
Result<std::optional<types::RelayToken>> RelayStoreAdapter::ConsumeRelayToken(std::string_view token_hash) {
  VELNOR_ASSIGN_OR_RETURN(auto t, store::ConsumeRelayToken(*store_, token_hash));
  if (!t) return t;
  return WithoutHash(std::move(*t));
}

Result<types::Relay> RelayStoreAdapter::CreateRelay(const types::Relay& relay) {
  return store::CreateRelay(*store_, relay);
}

// Creates the relay and consumes the key as one unit. The callback gets the store's open
// transaction and the new relay's id, so the key is recorded as used by that id, and a failure it
// returns is meant to stop the creation too.
Result<types::Relay> RelayStoreAdapter::CreateRelayWithAuthKey(const types::Relay& relay, std::string_view auth_key) {
  // The callback holds its own copy of the key, so it does not depend on the lifetime of the
  // caller's view.
  std::string key(auth_key);
  auto created = store::CreateRelay(
      *store_, relay, [this, key](const Context& ctx, store::PgQuerier& tx, const std::string& id) -> Status {
        Status st = store::ConsumeAuthKeyTx(*store_, ctx, tx, key, id);
        if (st) return Ok();
        auto info = types::AsAuthKeyError(st.error());
        // Only an auth-key error of a kind other than kInternal means that the key itself was
        // refused. Internal ones and errors of other types, such as a failed query, pass through
        // unchanged, so callers can tell a bad key from a store in trouble.
        if (info && info->kind != types::AuthKeyErrorKind::kInternal) {
          return Fail(WrapWith(relays::ErrAuthKeyRefused, st.error().message()));
        }
        return Fail(st.error());
      });
  if (!created) return Fail(created.error());
  return created;
}

// The caller supplies the token text and gets back the stored record without its hash.
Result<types::RelayToken> RelayStoreAdapter::CreateRelayToken(std::string_view name, std::string_view token,
                                                              Time expires_at, std::string_view region,
                                                              int64_t max_connections) {
  auto t = store::CreateRelayToken(*store_, name, token, expires_at, region, max_connections);
  if (!t) return Fail(t.error());
  return WithoutHash(std::move(*t));
}

Result<bool> RelayStoreAdapter::DeleteRelay(std::string_view id) { return store::DeleteRelay(*store_, id); }

bool RelayStoreAdapter::DeleteRelayToken(std::string_view id) { return store::DeleteRelayToken(*store_, id); }

std::optional<types::Node> RelayStoreAdapter::GetNode(std::string_view id) {
  auto n = store::GetNode(*store_, id);
  // n is a result around an optional, so *n may itself be empty; a missing node and a failed
  // lookup both end as nullopt.
  return n ? *n : std::nullopt;
}

Result<std::optional<types::Relay>> RelayStoreAdapter::GetRelay(std::string_view id) {
  return store::GetRelay(*store_, id);
}

Result<std::optional<types::Relay>> RelayStoreAdapter::GetRelayForAgent(std::string_view agent_id) {
  return store::GetRelayForAgent(*store_, agent_id);
}

bool RelayStoreAdapter::IsRelayPendingDelete(std::string_view relay_id) {
  return store::IsRelayPendingDelete(*store_, relay_id);
}

Result<std::vector<std::string>> RelayStoreAdapter::ListAgentsOnRelay(std::string_view relay_id) {
  return store::ListAgentsOnRelay(*store_, relay_id);
}

Result<std::vector<types::RelayPeerActivity>> RelayStoreAdapter::ListRelayPeerActivity(std::string_view relay_id) {
  return store::ListRelayPeerActivity(*store_, relay_id);
}

// The return type has no room for an error, unlike ListRelays, so callers see only a list. Each
// token is moved through WithoutHash, and the order stays as the store gave it.
std::vector<types::RelayToken> RelayStoreAdapter::ListRelayTokens() {
  std::vector<types::RelayToken> out;
  for (types::RelayToken& t : store::ListRelayTokens(*store_)) out.push_back(WithoutHash(std::move(t)));
  return out;
}

Result<std::vector<types::Relay>> RelayStoreAdapter::ListRelays() { return store::ListRelays(*store_); }

void RelayStoreAdapter::MarkRelayPendingDelete(std::string_view relay_id) {
  store::MarkRelayPendingDelete(*store_, relay_id);
}

int64_t RelayStoreAdapter::MoveAgents(std::string_view from_relay, const std::vector<std::string>& agent_ids,
                                      std::string_view to_relay, std::string_view target_addr) {
  return store::MoveAgentsBetweenRelays(*store_, from_relay, agent_ids, to_relay, target_addr);
}

std::vector<types::RelayCommand> RelayStoreAdapter::PopRelayCommands(std::string_view relay_id) {
  return store::PopRelayCommands(*store_, relay_id);
}

bool RelayStoreAdapter::RemoveAgentFromRelay(std::string_view agent_id) {
  return store::RemoveAgentFromRelay(*store_, agent_id);
}

Result<std::optional<types::Relay>> RelayStoreAdapter::RotateRelaySecret(std::string_view id,
                                                                      std::string_view new_secret) {
  return store::RotateRelaySecret(*store_, id, new_secret);
}

bool RelayStoreAdapter::SetRelayHealthy(std::string_view id, bool healthy) {
  return store::SetRelayHealthy(*store_, id, healthy);
}

Result<std::optional<types::Relay>> RelayStoreAdapter::UpdateRelay(std::string_view id,
                                                                   const types::RelayHeartbeatRequest& updates) {
  return store::UpdateRelay(*store_, id, updates);
}

Result<std::optional<types::Relay>> RelayStoreAdapter::UpdateRelayMeta(std::string_view id, std::string_view name,
                                                                       std::string_view region) {
  return store::UpdateRelayMeta(*store_, id, name, region);
}

// Both functions capture the shared pointer by value, so the store lives at least as long as the
// minter. Consuming a key here is a separate step; CreateRelayWithAuthKey does it inside the
// transaction that creates the relay.
std::shared_ptr<AuthKeyMinterAdapter> NewStoreRelayAuthKeys(std::shared_ptr<store::HybridStore> store) {
  auto m = std::make_shared<AuthKeyMinterAdapter>();
  m->validate = [store](std::string_view key) -> Result<RelayMintedAuthKey> {
    auto k = store::ValidateAuthKey(*store, key);
    if (!k) return Fail(k.error());
    // The fields are filled by position, so this order must match the declaration of
    // relays::MintedAuthKey; swapping two of the same type would still compile.
    return RelayMintedAuthKey{k->key, k->purpose, k->expires_at, k->created_by, k->created_via};
  };
  m->consume = [store](std::string_view key, std::string_view consumed_by) {
    return store::ConsumeAuthKey(*store, key, consumed_by);
  };
  return m;
}

// Keeps "no history" and "history unavailable" apart: a null reader gives a successful empty list,
// a failed query gives an error marked as an outage.
Result<std::vector<relays::MetricPoint>> RelayHistoryReader::QueryMetrics(
    const Context& ctx, std::string_view name, Time start, Time end,
    const std::map<std::string, std::string>& labels) {
  std::vector<relays::MetricPoint> out;
  if (reader_ == nullptr) return out;
  auto points = reader_->QueryMetrics(ctx, name, start, end, labels);
  // A history that cannot be read is no empty history.
  if (!points) return Fail(store::MarkOutage(points.error()));
  out.reserve(points->size());
  // Only the time and the value are carried over, in the reader's order.
  for (const auto& p : *points) out.push_back({p.timestamp, p.value});
  return out;
}

}  // namespace velnor::api
