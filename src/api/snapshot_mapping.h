// The exported snapshot and the store's state snapshot, converted into each
// other field by field, and the check of an imported document's nodes.
//
// The export carries identities and configuration only: setup keys and API
// tokens without their secret hashes, users without passwords, PINs or MFA
// state, nodes with identity and addresses, domains and certificates with
// their identity; the hashes of published services and path rules travel.
// Entries made from keyed maps come in map order. The functions are pure
// apart from the current time that the site-gateway state is stamped with.
#pragma once

#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/snapshot.h"
#include "types/snapshot.h"

namespace velnor::api {

types::Snapshot StoreSnapshotToSystemSnapshot(const store::StoreSnapshot& snap);
// Lists become maps keyed by each entry's id as written (a later entry
// replaces an earlier one); what the export does not carry stays empty. An
// absent site-gateway member becomes an empty state stamped with now.
store::StoreSnapshot SystemSnapshotToStoreSnapshot(const types::Snapshot& snap, Time now);

// A node of the map SystemSnapshotToStoreSnapshot made (its identity,
// addresses, DNS name and registration time) over held, the node of that
// id the store holds, whose other fields (kind, end-to-end key, last
// sighting, endpoints, reports) the export does not carry and the import
// keeps.
types::Node ImportedOverHeld(const types::Node& imported, const types::Node& held);

// The checks of an imported document's nodes, in two steps so that the
// nodes are checked in the form the store takes, without a copy of their
// own. First the ids: a blank one ("invalid_node_id"), one seen before once
// trimmed ("duplicate_node_id").
Status ValidateSystemSnapshotNodeIDs(const std::vector<types::NodeSnapshot>& nodes);
// Then the addresses of the map SystemSnapshotToStoreSnapshot made of
// nodes that passed the first step: every node is in it, each named by its
// trimmed id, so the checks find what they would in a map of those ids.
// The errors of both are the node address validation error.
Status ValidateImportedNodeAddresses(const store::NodeMap& converted);

}  // namespace velnor::api
