// The side-store rows behind the mesh quarantine: one mesh_quarantine row
// per contained peer (read back only to re-arm the registry at load), the
// last time each peer was handed its containment (mesh_containment_deliveries,
// never deleted), and the incidents still marked "quarantined".
//
// Every operation runs under the store lock its caller holds. Times are
// the side store's "YYYY-MM-DD HH:MM:SS" UTC text; a zero time is the text
// of the zero time.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/hybrid_store_lock.h"
#include "types/policy.h"

namespace velnor::store {

// Inserts the peer's row or replaces its other columns.
Status PersistMeshQuarantineEntryLocked(HybridStore& store, const types::QuarantineEntry& e)
    REQUIRES(StoreMu(store));
Status DeleteMeshQuarantineEntryLocked(HybridStore& store, std::string_view peer_id) REQUIRES(StoreMu(store));
// The rows whose expires_at text is strictly after now's (so a row without
// expiry is never armed from the table alone), delivered_at left zero;
// rows that fail to decode are skipped.
Result<std::vector<types::QuarantineEntry>> LoadPersistedMeshQuarantineLocked(HybridStore& store, Time now)
    REQUIRES_SHARED(StoreMu(store));
// Upserts the peer's delivery row with now; an empty peer id writes nothing.
Status MarkMeshContainmentDeliveredLocked(HybridStore& store, std::string_view peer_id, Time now)
    REQUIRES(StoreMu(store));
// Every delivery row, by peer id.
Result<std::map<std::string, Time>> ListMeshContainmentDeliveriesLocked(HybridStore& store)
    REQUIRES_SHARED(StoreMu(store));
// The distinct non-empty peer ids of "quarantined" incidents, in the order
// read.
Result<std::vector<std::string>> ListQuarantinedIncidentPeersLocked(HybridStore& store)
    REQUIRES_SHARED(StoreMu(store));
// Sets the peer's "quarantined" incidents to "resolved" (nothing else
// changes); the number of rows changed.
Result<int64_t> ResolveQuarantinedIncidentsLocked(HybridStore& store, std::string_view peer_id)
    REQUIRES(StoreMu(store));

}  // namespace velnor::store
