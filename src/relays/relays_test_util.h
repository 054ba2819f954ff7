// A relay store in memory for the relay area's tests: every operation as
// the real store behaves, with the calls it saw. With down set, every
// operation that reports a store failure fails as an outage does.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "relays/store.h"
#include "types/store_error.h"

namespace velnor::relays::testing {

// The maps are public so that a test can set them up and inspect them directly. Methods that touch
// them hold mu, which is not recursive, so one must not call another while holding it.
class MemoryStore : public Store {
 public:
  std::mutex mu;
  std::map<std::string, types::Relay> relays;
  // An agent has one relay at most, as a new mapping replaces the old one.
  std::map<std::string, std::string> agents;  // node -> relay
  std::map<std::string, std::vector<types::RelayCommand>> commands;
  // Kept apart from relays, so an id can be pending with no record left, the case Heartbeat
  // answers with 202.
  std::set<std::string> pending;
  // Register looks up the hex SHA-256 of the trimmed token, so an entry a test adds needs that as
  // its key.
  std::map<std::string, types::RelayToken> tokens;  // by hash
  std::map<std::string, types::Node> nodes;
  std::map<std::string, std::vector<types::RelayPeerActivity>> activity;
  std::vector<std::string> events;  // "type resource detail"
  std::set<std::string> auth_keys;  // unconsumed
  // Shared by relays and tokens: after "relay-1" the next token is "rtoken-2".
  int64_t next_id = 1;
  // Counts every call, including those that change nothing.
  int64_t set_healthy_calls = 0;
  // With this set, Heartbeat stops at UpdateRelay, before PopRelayCommands, so queued commands
  // stay where they are.
  bool down = false;

  Error Outage() const { return types::StoreUnavailable(Error("dial tcp 127.0.0.1:5432: connect: connection refused")); }

  bool AddAgentToRelay(std::string_view a, std::string_view r) override {
    std::lock_guard l(mu);
    if (!relays.count(std::string(r))) return false;
    agents[std::string(a)] = std::string(r);
    return true;
  }
  // The two unnamed arguments are dropped. A stored line reads like "relay.registered relay-1
  // Relay registered in region eu".
  void AddEvent(std::string_view type, std::string_view, std::string_view, std::string_view resource,
                std::string_view detail) override {
    std::lock_guard l(mu);
    events.push_back(std::string(type) + " " + std::string(resource) + " " + std::string(detail));
  }
  // Takes no lock itself, because AddRelayCommands does.
  void AddRelayCommand(std::string_view r, const types::RelayCommand& c) override { AddRelayCommands(r, {c}); }
  void AddRelayCommands(std::string_view r, const std::vector<types::RelayCommand>& cs) override {
    std::lock_guard l(mu);
    // Creates the queue on first use. New commands go to the end, so they are popped in the order
    // they were added.
    auto& q = commands[std::string(r)];
    q.insert(q.end(), cs.begin(), cs.end());
  }
  void ClearRelayPendingDelete(std::string_view r) override {
    std::lock_guard l(mu);
    pending.erase(std::string(r));
  }
  // A failed result means the store could not be read, while a good result with an empty optional
  // means no usable token. Handlers answer the two differently, and the other lookups follow the
  // same rule.
  Result<std::optional<types::RelayToken>> ConsumeRelayToken(std::string_view hash) override {
    std::lock_guard l(mu);
    if (down) return Fail(Outage());
    auto it = tokens.find(std::string(hash));
    if (it == tokens.end() || it->second.consumed) return std::optional<types::RelayToken>();
    it->second.consumed = true;
    return std::optional<types::RelayToken>(it->second);
  }
  Result<types::Relay> CreateRelay(const types::Relay& relay) override {
    std::lock_guard l(mu);
    if (down) return Fail(Outage());
    types::Relay r = relay;
    // A test may choose its own id; only an empty one is replaced.
    if (r.id.empty()) r.id = "relay-" + std::to_string(next_id++);
    // Only the id is checked for a clash, not the address. The text contains "duplicate", which
    // leads Register to its conflict answer.
    if (relays.count(r.id)) return Fail("duplicate key value violates unique constraint");
    relays[r.id] = r;
    return r;
  }
  Result<types::Relay> CreateRelayWithAuthKey(const types::Relay& relay, std::string_view key) override {
    {
      // The inner block releases mu before CreateRelay locks it again; without it the call would
      // deadlock.
      std::lock_guard l(mu);
      // The erase tests and consumes the key in one step, so a second call with the same key is
      // refused. The error wraps ErrAuthKeyRefused so that Exchange can recognise it.
      if (!auth_keys.erase(std::string(key))) return Fail(Wrap(ErrAuthKeyRefused, "auth_key already consumed"));
    }
    return CreateRelay(relay);
  }
  // The unnamed Time argument is ignored.
  Result<types::RelayToken> CreateRelayToken(std::string_view name, std::string_view token, Time,
                                             std::string_view region, int64_t max) override {
    std::lock_guard l(mu);
    if (down) return Fail(Outage());
    types::RelayToken t;
    t.id = "rtoken-" + std::to_string(next_id++);
    t.name = std::string(name);
    t.region = std::string(region);
    t.max_connections = max;
    t.secret = std::string(token);
    tokens_by_text[std::string(token)] = t.id;
    // Kept so that a test can see what the last call was given.
    last_token = t;
    return t;
  }
  // Also drops the relay's agent mappings, queued commands and pending mark. False means there was
  // no such relay, and then nothing else is touched.
  Result<bool> DeleteRelay(std::string_view id) override {
    std::lock_guard l(mu);
    if (down) return Fail(Outage());
    if (!relays.erase(std::string(id))) return false;
    // Erasing invalidates the iterator, so the loop continues from the one erase returns.
    for (auto it = agents.begin(); it != agents.end();) it = it->second == id ? agents.erase(it) : std::next(it);
    commands.erase(std::string(id));
    pending.erase(std::string(id));
    return true;
  }
  bool DeleteRelayToken(std::string_view) override { return true; }
  std::optional<types::Node> GetNode(std::string_view id) override {
    std::lock_guard l(mu);
    auto it = nodes.find(std::string(id));
    if (it == nodes.end()) return std::nullopt;
    return it->second;
  }
  Result<std::optional<types::Relay>> GetRelay(std::string_view id) override {
    std::lock_guard l(mu);
    if (down) return Fail(Outage());
    auto it = relays.find(std::string(id));
    if (it == relays.end()) return std::optional<types::Relay>();
    // Hands out a copy, so a caller's changes do not reach the store.
    return std::optional<types::Relay>(it->second);
  }
  Result<std::optional<types::Relay>> GetRelayForAgent(std::string_view a) override {
    std::lock_guard l(mu);
    if (down) return Fail(Outage());
    auto it = agents.find(std::string(a));
    if (it == agents.end()) return std::optional<types::Relay>();
    auto r = relays.find(it->second);
    // A mapping can name a relay that is not in the map, since MoveAgents does not check its
    // target.
    if (r == relays.end()) return std::optional<types::Relay>();
    return std::optional<types::Relay>(r->second);
  }
  bool IsRelayPendingDelete(std::string_view r) override {
    std::lock_guard l(mu);
    return pending.count(std::string(r)) > 0;
  }
  Result<std::vector<std::string>> ListAgentsOnRelay(std::string_view r) override {
    std::lock_guard l(mu);
    if (down) return Fail(Outage());
    std::vector<std::string> out;
    for (const auto& [a, rr] : agents) {
      if (rr == r) out.push_back(a);
    }
    return out;
  }
  Result<std::vector<types::RelayPeerActivity>> ListRelayPeerActivity(std::string_view r) override {
    std::lock_guard l(mu);
    if (down) return Fail(Outage());
    // The index adds an empty list for an unknown relay, so the answer is empty and not an error.
    return activity[std::string(r)];
  }
  std::vector<types::RelayToken> ListRelayTokens() override { return {}; }
  Result<std::vector<types::Relay>> ListRelays() override {
    std::lock_guard l(mu);
    if (down) return Fail(Outage());
    std::vector<types::Relay> out;
    // Follows the map's text order, so "relay-10" comes before "relay-2".
    for (const auto& [id, r] : relays) out.push_back(r);
    return out;
  }
  void MarkRelayPendingDelete(std::string_view r) override {
    std::lock_guard l(mu);
    pending.insert(std::string(r));
  }
  // Remaps each agent and queues a redirect for it on the old relay, which picks it up with its
  // next heartbeat. The agents need not have been on that relay, and the count returned is the
  // number of ids passed in.
  int64_t MoveAgents(std::string_view from, const std::vector<std::string>& ids, std::string_view to,
                     std::string_view target) override {
    std::lock_guard l(mu);
    for (const auto& a : ids) {
      agents[a] = std::string(to);
      commands[std::string(from)].push_back({std::string(types::kRelayCommandRedirect), a, std::string(target)});
    }
    return static_cast<int64_t>(ids.size());
  }
  std::vector<types::RelayCommand> PopRelayCommands(std::string_view r) override {
    std::lock_guard l(mu);
    auto it = commands.find(std::string(r));
    if (it == commands.end()) return {};
    auto out = std::move(it->second);
    // The queue is removed with its contents, so a second pop returns nothing.
    commands.erase(it);
    return out;
  }
  bool RemoveAgentFromRelay(std::string_view a) override {
    std::lock_guard l(mu);
    return agents.erase(std::string(a)) > 0;
  }
  Result<std::optional<types::Relay>> RotateRelaySecret(std::string_view id, std::string_view s) override {
    std::lock_guard l(mu);
    if (down) return Fail(Outage());
    auto it = relays.find(std::string(id));
    if (it == relays.end()) return std::optional<types::Relay>();
    it->second.secret = std::string(s);
    return std::optional<types::Relay>(it->second);
  }
  bool SetRelayHealthy(std::string_view id, bool h) override {
    std::lock_guard l(mu);
    set_healthy_calls++;
    auto it = relays.find(std::string(id));
    // False covers both an unknown relay and one already in that state; true means a real change.
    if (it == relays.end() || it->second.healthy == h) return false;
    it->second.healthy = h;
    return true;
  }
  Result<std::optional<types::Relay>> UpdateRelay(std::string_view id,
                                                  const types::RelayHeartbeatRequest& req) override {
    std::lock_guard l(mu);
    if (down) return Fail(Outage());
    auto it = relays.find(std::string(id));
    if (it == relays.end()) return std::optional<types::Relay>();
    // Only the address is kept when the request leaves it empty. The other figures are
    // overwritten, so a max_conn of 0 is stored as 0.
    if (!req.public_addr.empty()) it->second.public_addr = req.public_addr;
    it->second.connections = req.connections;
    it->second.max_connections = req.max_conn;
    it->second.version = req.version;
    return std::optional<types::Relay>(it->second);
  }
  Result<std::optional<types::Relay>> UpdateRelayMeta(std::string_view id, std::string_view n,
                                                      std::string_view rg) override {
    std::lock_guard l(mu);
    if (down) return Fail(Outage());
    auto it = relays.find(std::string(id));
    if (it == relays.end()) return std::optional<types::Relay>();
    // Both values are written as given, so an empty name or region clears the old one.
    it->second.name = std::string(n);
    it->second.region = std::string(rg);
    return std::optional<types::Relay>(it->second);
  }

  // Maps a token's plain text to its id.
  std::map<std::string, std::string> tokens_by_text;
  types::RelayToken last_token;
};

}  // namespace velnor::relays::testing
