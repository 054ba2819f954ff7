// The nodes' public keys as the uniqueness rule compares them, with
// PostgreSQL: node_keys holds each node's key trimmed of blanks (btrim),
// one row per node with a key, written by triggers on nodes only when a
// key or an id changes. Heartbeats, which rewrite the key column with the
// value it holds, write nothing there, and a lookup is one index probe
// where the trimmed comparison over nodes was a scan of every node.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "store/pg_pool.h"

namespace velnor::store {

class HybridStore;

// Installs (again) node_keys, its triggers and index, and brings its rows
// to what nodes holds, in one transaction that keeps other writers of nodes
// out meanwhile; serialised with other coordinators' starts. Errors: the
// database's (the start step names the step).
Status InstallNodeKeys(HybridStore& store);

// Whether a node other than except_id ("" for none) holds key, a key
// already trimmed and not blank: a stored key equal to it once trimmed of
// blanks. Runs on q (the enrolment's or key claim's transaction).
Result<bool> NodeKeyHeldPG(PgQuerier& q, const Context& ctx, const std::string& key, const std::string& except_id);

}  // namespace velnor::store
