// The mesh incident store: incidents, the scored signals that built them
// and the actions taken on them, in the side store's mesh_incidents,
// mesh_incident_signals and mesh_incident_actions tables (whether or not
// PostgreSQL is configured; every read comes from the side store). With
// PostgreSQL each incident a signal or an action writes is also copied to
// mesh_incidents_mirror, which nothing reads.
//
// Also here: the remediation policy row of the config table, and the
// lookup of a node by its mesh IPv4 address.
//
// Every operation takes the store lock itself: callers must not hold it.
// Times are stored as "YYYY-MM-DD HH:MM:SS" text in UTC. A failing read is
// an error (a store outage is never an empty answer); rows that cannot be
// decoded are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/hybrid_store_lock.h"
#include "types/mesh_incident.h"
#include "types/remediation.h"

namespace velnor::store {

class HybridStore;
class SQLRow;
class SQLiteRowView;
class SQLiteTx;

// "mesh incident entity key is required".
extern const Error ErrMeshIncidentEntityKey;

// prefix, "-" and the current Unix time in nanoseconds; never the same
// number twice in one process (a repeat is bumped past the last).
std::string MeshRecordID(std::string_view prefix, Time now);

// Time columns read back through ParseSQLiteTimestamp (remote_ssh_part.h).

// Record normalisation before a write: ids assigned, texts trimmed, the
// entity key derived, zero times set to now, a missing score delta taken
// from the kind, an empty action status derived from its error.
types::IncidentSignal NormalizeMeshIncidentSignal(types::IncidentSignal s, Time now);
types::IncidentAction NormalizeMeshIncidentAction(types::IncidentAction a, Time now);

// Row operations for the bulk export and import: one row written through
// tx, or one row decoded (columns in table order), from a row read or one
// streamed.
Status InsertMeshIncidentTx(SQLiteTx& tx, const types::Incident& i);
Status InsertMeshIncidentSignalTx(SQLiteTx& tx, const types::IncidentSignal& s);
Status InsertMeshIncidentActionTx(SQLiteTx& tx, const types::IncidentAction& a);
Result<types::Incident> ScanMeshIncident(const SQLRow& row);
Result<types::IncidentSignal> ScanMeshIncidentSignal(const SQLRow& row);
Result<types::IncidentAction> ScanMeshIncidentAction(const SQLRow& row);
Result<types::Incident> ScanMeshIncident(const SQLiteRowView& row);
Result<types::IncidentSignal> ScanMeshIncidentSignal(const SQLiteRowView& row);
Result<types::IncidentAction> ScanMeshIncidentAction(const SQLiteRowView& row);

struct RecordedSignal {
  types::Incident incident;  // as stored, without signals and actions
  types::IncidentSignal signal;
};

// Merges the signal into the active incident of its entity whose last_seen
// is at or after the signal's time minus 30 minutes (newest first), or
// opens a new one; one side-store transaction, then the change signal and
// the mirror copy (a mirror failure is logged as "mesh_incident_mirror_failed"
// and not returned). Errors: ErrMeshIncidentEntityKey when the signal has
// no entity key, peer or address; the database's (nothing written).
Result<RecordedSignal> RecordMeshIncidentSignal(HybridStore& store, types::IncidentSignal signal);

struct RecordedAction {
  types::Incident incident;
  types::IncidentAction action;
};

// Stores the action and sets the incident's status (normalised), its
// update time, its last_seen (when the action executed later), the
// automatic flags (or-ed, never cleared) and its eligibility. Errors:
// "incident_id is required"; ErrNoRows for an unknown incident; the
// database's.
Result<RecordedAction> RecordMeshIncidentAction(HybridStore& store, types::IncidentAction action,
                                                std::string_view status, bool auto_attempted, bool auto_actioned);

struct ReleasedIncidents {
  std::vector<types::Incident> incidents;
  std::vector<types::IncidentAction> actions;
};

// Resolves every "quarantined" incident of the peer (newest last_seen
// first) with a "release_quarantine" action by actor ("system" when
// empty); zero now is the store clock's. The registry is not touched.
// Errors: "peer_id is required"; the database's (nothing written).
Result<ReleasedIncidents> RecordMeshQuarantineRelease(HybridStore& store, std::string_view peer_id,
                                                      std::string_view actor, std::string_view reason, Time now);

// Newest last_seen first, at most limit (0 or less: 100; above 200: 200);
// only active incidents unless include_inactive.
Result<std::vector<types::Incident>> ListMeshIncidents(HybridStore& store, int64_t limit, bool include_inactive);
Result<std::optional<types::Incident>> GetMeshIncident(HybridStore& store, std::string_view id);
// With its 50 newest signals and 50 newest actions, each oldest first.
Result<std::optional<types::Incident>> GetMeshIncidentDetail(HybridStore& store, std::string_view id);
// The newest signals of all incidents (limit as ListMeshIncidents), oldest
// first.
Result<std::vector<types::IncidentSignal>> ListRecentMeshIncidentSignals(HybridStore& store, int64_t limit);

// The snapshot's export: every incident (only the active ones unless
// include_inactive), newest last_seen first, each with all its signals and
// actions oldest first. Three reads (incidents, then all signals, then all
// actions), with no lock taken: the caller holds the store lock. A failing
// read fails the list (a snapshot must not hold an empty list for an
// unread one); undecodable rows are left out.
Result<std::vector<types::Incident>> ListAllMeshIncidentDetailsLocked(HybridStore& store, bool include_inactive)
    REQUIRES_SHARED(StoreMu(store));

// The snapshot's import, through tx: deletes every action, signal and
// incident, then writes the incidents as they are and their signals and
// actions (an empty incident id, and a signal's empty entity key, taken
// from the incident; then normalised). A duplicate id or a signal or
// action of an incident not in the list fails first with "snapshot
// validation failed: ..."; else the first failing statement is returned.
// The caller rolls tx back on failure. No change signal.
Status ReplaceMeshIncidentsLocked(HybridStore& store, SQLiteTx& tx, const std::vector<types::Incident>& incidents)
    REQUIRES(StoreMu(store));

// The stored remediation policy, normalised; the defaults when there is no
// row or it cannot be decoded. Errors: the database's.
Result<types::RemediationPolicySettings> LoadRemediationPolicySettings(HybridStore& store);
// Stores the normalised policy and raises the change signal; returns what
// was stored. Errors: the database's (nothing changed, no signal).
Result<types::RemediationPolicySettings> UpdateRemediationPolicySettings(HybridStore& store,
                                                                         const types::RemediationPolicySettings& s);

// The id of the node whose stored mesh IPv4 address is the trimmed text,
// "" when none. With PostgreSQL through the nodes' unique address index;
// without, through the memory nodes' mesh-address index (MeshAddressIndex).
Result<std::string> FindNodeIDByMeshIP(HybridStore& store, std::string_view mesh_ip);

}  // namespace velnor::store
