// Relays' store operations: the relay rows, their peer activity and node
// assignments, the relays' command queue and pending deletions, and the
// one-time relay registration tokens.
//
// The relay tables exist only in the PostgreSQL schema. Without PostgreSQL
// the statements go to the side store, which has none of them, so they
// fail: reads find nothing, lists are empty, writes report false and
// creations the database error. The command queue and the pending-deletion
// marks then fall back to memory (lost at restart).
//
// A database that cannot be reached is never "not found": lookups, lists
// and the operations that answer requests fail with an error marked
// types::ErrStoreUnavailable (the creations mark their errors the same).
//
// With PostgreSQL the operations take no store lock and leave concurrency
// to the database; every statement runs under the store's 30-second
// deadline. Writes that change what others read notify (said per
// operation). Safe from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "types/relay.h"

namespace velnor::store {

class HybridStore;
class PgQuerier;

// ------------------------------------------------------------ relay rows

// Inserts the relay (an empty id gets "relay-" and the next value of
// coordinator_relay_seq) with creation and update time now; every other
// field as given. in_tx, when set, runs inside the inserting transaction
// with the new id (PostgreSQL only); its error rolls the insert back and
// is returned. Notifies. Errors: "database is unavailable", the database's
// (a duplicate id: the unique-key error), marked when it is an outage.
using RelayCreateStep = std::function<Status(const Context& ctx, PgQuerier& tx, const std::string& relay_id)>;
Result<types::Relay> CreateRelay(HybridStore& store, types::Relay relay, const RelayCreateStep& in_tx = {});
// Not found (nullopt) for no row or a row that does not map.
Result<std::optional<types::Relay>> GetRelay(HybridStore& store, std::string_view id);
// Every relay by id; a row that does not map is skipped ("scan_row_skipped"),
// a failed query gives an empty list.
Result<std::vector<types::Relay>> ListRelays(HybridStore& store);
// Applies a heartbeat: the public and HTTP addresses when given, every
// figure as reported (absent ones become zero), last seen and update time
// now; then the peer activity in one transaction. Writes only those
// columns, so a concurrent rename or health change is kept. Does not
// notify. nullopt when the relay does not exist or the update failed.
Result<std::optional<types::Relay>> UpdateRelay(HybridStore& store, std::string_view id,
                                                const types::RelayHeartbeatRequest& req);
// Sets name and region as given. Notifies.
Result<std::optional<types::Relay>> UpdateRelayMeta(HybridStore& store, std::string_view id, std::string_view name,
                                                    std::string_view region);
// Replaces the secret. Does not notify.
Result<std::optional<types::Relay>> RotateRelaySecret(HybridStore& store, std::string_view id,
                                                      std::string_view secret);
// Removes the relay with its assignments, commands, mark and peer
// activity. True, and notifies, when a relay row went.
Result<bool> DeleteRelay(HybridStore& store, std::string_view id);
// True, and notifies, when the stored flag changed.
bool SetRelayHealthy(HybridStore& store, std::string_view id, bool healthy);
// The relay's peer activity, the most recently seen first. Errors:
// "database is unavailable", the database's (marked when an outage).
Result<std::vector<types::RelayPeerActivity>> ListRelayPeerActivity(HybridStore& store, std::string_view relay_id);

// ---------------------------------------------------------- assignments

// Assigns the node to the relay, replacing an earlier assignment. True,
// and notifies, on success; false for an unknown relay or a failure.
bool AddAgentToRelay(HybridStore& store, std::string_view agent_id, std::string_view relay_id);
// True, and notifies, when an assignment went.
bool RemoveAgentFromRelay(HybridStore& store, std::string_view agent_id);
Result<std::optional<types::Relay>> GetRelayForAgent(HybridStore& store, std::string_view agent_id);
// By node id; empty when the table cannot be read for any other reason
// than an outage.
Result<std::vector<std::string>> ListAgentsOnRelay(HybridStore& store, std::string_view relay_id);
// Moves the listed nodes to to_relay and queues on from_relay one
// redirect command per node naming target_addr, in list order, all in one
// transaction. The count moved; 0 on failure (nothing changes). Notifies
// when any moved.
int64_t MoveAgentsBetweenRelays(HybridStore& store, std::string_view from_relay,
                                const std::vector<std::string>& agent_ids, std::string_view to_relay,
                                std::string_view target_addr);

// Creates the assignment, command and pending-deletion tables (PostgreSQL
// only; nothing without it). Errors: "failed to create relay runtime
// tables: ...".
Status EnsureRelayAgentsTable(HybridStore& store);
Status InitializeRelaySchema(HybridStore& store);

// ----------------------------------------------- command queue and marks

// Queues the command (memory when the database step fails). Notifies once
// stored.
void AddRelayCommand(HybridStore& store, std::string_view relay_id, const types::RelayCommand& cmd);
// Queues one command per entry in one transaction (memory when it fails).
void AddRelayCommands(HybridStore& store, std::string_view relay_id, const std::vector<types::RelayCommand>& cmds);
// Every queued command, oldest first, removed: the database's rows read and
// deleted in one transaction, then whatever the memory queue holds. Each
// command is handed out once, however many pops race.
std::vector<types::RelayCommand> PopRelayCommands(HybridStore& store, std::string_view relay_id);
void MarkRelayPendingDelete(HybridStore& store, std::string_view relay_id);
void ClearRelayPendingDelete(HybridStore& store, std::string_view relay_id);
// Whether the database or the memory set holds the mark.
bool IsRelayPendingDelete(HybridStore& store, std::string_view relay_id);
// Queued commands of all relays (database and memory).
int64_t PendingRelayCommandsCount(HybridStore& store);

// --------------------------------------------------------------- tokens

// Stores the token by its hash, id "rtoken-" and Unix nanoseconds now; the
// result carries the plain token in secret. Notifies. Errors: "database is
// unavailable", the database's (marked when an outage).
Result<types::RelayToken> CreateRelayToken(HybridStore& store, std::string_view name, std::string_view token,
                                           Time expires_at, std::string_view region, int64_t max_connections);
// Marks the unconsumed, unexpired token of this hash consumed, under its
// row lock: of racing consumptions exactly one succeeds. Notifies. nullopt
// for no such token (or one expired).
Result<std::optional<types::RelayToken>> ConsumeRelayToken(HybridStore& store, std::string_view token_hash);
// Newest first; empty on failure.
std::vector<types::RelayToken> ListRelayTokens(HybridStore& store);
std::optional<types::RelayToken> UpdateRelayToken(HybridStore& store, std::string_view id,
                                                  const types::RelayToken& token);
// True when the statement ran.
bool DeleteRelayToken(HybridStore& store, std::string_view id);

// SHA-256 of text as 64 lowercase hex characters.
std::string RelayTokenHash(std::string_view text);

}  // namespace velnor::store
