// The state snapshot: one versioned JSON document with the store's state,
// kept in row 1 of the side store's snapshots table.
//
// Without PostgreSQL it is the only persistence of the memory-mode nodes,
// setup keys, API tokens, WAF rules and WAF blocks; in both modes start-up
// restores the quarantine registry from it and refuses to start when its
// nodes have unsafe addresses. The mesh CA key is carried in the clear in
// memory and is always wrapped (or left empty) before the document is
// stored: a private key never reaches the row in the clear.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "store/store_parts.h"

namespace velnor::store {

class HybridStore;

// The document: the `Snapshot` members of every store part, written in
// part order as one JSON object. Decoding follows the records' rules across
// all parts' members (exact key first, then without regard to case).
struct StoreSnapshot : SnapshotOfParts<StoreParts> {
  // Members a part's copy could not read (a PostgreSQL outage): a save or
  // export of such a copy fails rather than keep them empty. Never encoded.
  std::vector<std::string> unreadable;
  // Set before a decode whose document PostgreSQL's rows stand for: the
  // members of parts marked kSnapshotMembersFromDatabase (their copy of the
  // database, which a start with PostgreSQL does not restore) are skipped,
  // not read into records. Never encoded.
  bool skip_database_members = false;
  // Set before a save's copy of the database: a part may fill its members
  // in their stored form (nodes encoded as they are read), which nothing
  // but the encoding of the document looks at. Never encoded.
  bool for_storage = false;

  void WriteJson(json::Writer& w) const;
  Status ReadJson(const json::Value& v);
  // ReadJson for the one-pass decoder (base/json_stream.h).
  static const json::stream::Ops& StreamOps();
};

// Builds the current snapshot and returns it; the mesh CA key is in the
// clear and must stay inside the process. Takes the write side of the lock.
Result<StoreSnapshot> ExportSnapshot(HybridStore& store) EXCLUDES(StoreMu(store));

// "snapshot import for PostgreSQL-backed stores is not supported by the
// live API; use offline restore tooling".
extern const Error ErrSnapshotImportNeedsOfflineRestore;

// The records an import replaces, as the store holds them at that moment.
struct HeldRecords {
  const std::map<std::string, types::APIToken>& api_tokens;
  const NodeMap& nodes;
};
// Called under the write lock before an import writes anything, so it
// must not call into the store: its error refuses the import and is
// returned unchanged; it may complete the incoming document from what the
// store holds.
using ImportPrepare = std::function<Status(StoreSnapshot& incoming, const HeldRecords& held)>;

// Validates snap (taken by value: pass it moved when it is not needed
// after), has prepare (when given) check and complete it, stores it and
// makes it the current state (memory maps, quarantine, site-gateway
// document, incidents), then signals the change. Fails with "snapshot
// validation failed: ..." for a bad document, with
// ErrSnapshotImportNeedsOfflineRestore when PostgreSQL is configured, and
// with prepare's error. Takes the write side of the lock.
Status ImportSnapshot(HybridStore& store, StoreSnapshot snap, const ImportPrepare& prepare = {})
    EXCLUDES(StoreMu(store));

// The persistence loop's save: copies the state under the write side of
// the lock, then encodes and writes it after releasing the lock. Writes
// land in build order, so an older build never replaces a newer one.
Status SaveSnapshot(HybridStore& store) EXCLUDES(StoreMu(store));

// Builds, encodes and writes the snapshot while the caller holds the write
// side of the lock (enrolment and the DNS repair without PostgreSQL). The
// whole save then runs under the lock (hundreds of milliseconds with 10,000
// nodes); a caller that can release the lock first and then call
// SaveSnapshot gets the same durability with the lock held only for the
// copy.
Status SaveSnapshotLocked(HybridStore& store, const Context& ctx) REQUIRES(StoreMu(store));

// The snapshot of the current state, as taken under the lock (the caller
// holds it): nodes are shared, and their blank mesh IPv6 addresses are
// derived when the document is encoded or exported.
StoreSnapshot SnapshotLocked(HybridStore& store, const Context& ctx) REQUIRES(StoreMu(store));

// The identity of a start-up restore that found a document this binary
// cannot use and set it aside (test with Is()).
extern const Error ErrSnapshotSetAside;

// Start-up restore of row 1. No row: success and an empty start. Nodes
// with address problems are restored as they are (the store held them;
// readiness and the integrity view report them). A document
// that cannot be decoded or has an unusable version is first copied to a
// new file "<side store path>.unreadable-snapshot-<UTC time>.json" (mode
// 0600, synced), logged as warn "snapshot_set_aside" with "path" and
// "error", and the decode or version error is returned marked with
// ErrSnapshotSetAside: the store may start empty without losing it. Every
// other failure (the row cannot be read, or set aside) is returned as it
// is and must stop start-up. Takes the write side of the lock.
Status LoadSnapshotAtStart(HybridStore& store) EXCLUDES(StoreMu(store));

// Decodes a stored document, adds the nodes enrolled after it was stored
// (the enrolment rows of enrolled_from, when given) and validates it:
// "decode snapshot: ...", "read enrolled nodes: ..." or "snapshot
// validation failed: ...". With accept_address_issues (the start-up
// restore) node-address problems pass.
Result<StoreSnapshot> DecodeStoredSnapshot(HybridStore& store, std::string_view data,
                                           SQLiteDB* enrolled_from = nullptr, bool accept_address_issues = false);

// Checks and upgrades snap in place: version 0 becomes 1; a negative or
// newer version fails; version 1 nodes are checked for address problems.
Status ValidateAndMigrateSnapshot(HybridStore& store, StoreSnapshot& snap);

// Makes a validated snapshot the current memory state and quarantine; the
// caller holds the write side of the lock. Does not fail.
void LoadSnapshotLocked(HybridStore& store, const StoreSnapshot& snap) REQUIRES(StoreMu(store));
// The same for a snapshot the caller no longer needs: parts may take their
// members out of it.
void LoadSnapshotLocked(HybridStore& store, StoreSnapshot&& snap) REQUIRES(StoreMu(store));

// The JSON text written to the row: snap with its mesh CA key wrapped (with
// the key-encryption key, else the legacy wrap with the API token, else
// left empty). Fails only when the document cannot be encoded.
Result<std::string> EncodeSnapshotForStorage(HybridStore& store, StoreSnapshot snap);

}  // namespace velnor::store
