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

// The node a document's entry makes: its identity, addresses, DNS name and
// registration time over held, the node of that id the store holds (null:
// none), whose other fields (kind, end-to-end key, last sighting,
// endpoints, reports) the export does not carry and the import keeps.
types::Node NodeFromSnapshot(const types::NodeSnapshot& s, const types::Node* held);

// The nodes of an imported document: a blank id ("invalid_node_id"), an id
// seen before once trimmed ("duplicate_node_id"), then the address checks.
// The error is the node address validation error.
Status ValidateSystemSnapshotNodes(const std::vector<types::NodeSnapshot>& nodes);

}  // namespace velnor::api
