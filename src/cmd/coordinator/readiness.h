// The coordinator's readiness: what "/healthz" and "/readyz" report.
//
// A probe costs the same whatever the number of nodes: the node-address
// count is taken again only after the store changed, and the database ping
// at most once a second, each once for all the probes waiting on it. An
// answer may so lag the store by up to a second while it keeps changing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/time.h"
#include "core/health.h"
#include "store/hybrid_store.h"

namespace velnor {

// The number of node-address problems among the store's nodes that make
// the coordinator unready (duplicate or invalid mesh addresses and names; a
// failed PostgreSQL read counts as one). Two nodes holding one end-to-end
// key are not counted: the mesh still routes, and one node must not be able
// to take the coordinator out of service; the integrity view reports them.
// The caller must not hold the store lock.
size_t NodeAddressIssueCount(store::HybridStore& store);

// What a readiness answer is made of.
struct ReadinessSources {
  // The full count of node-address problems; called without any lock held.
  std::function<size_t()> count_issues;
  // A number that moves whenever the nodes' addresses may have changed
  // (the store's change count of what may touch them, and its count of
  // row changes heard from the database).
  std::function<uint64_t()> changes;
  // True while the nodes can change without `changes` moving (with
  // PostgreSQL, while the store does not hear of others' writes): the count
  // is then taken again once it is a second old. Null: never.
  std::function<bool()> recount_unchanged;
  // The database ping under the caller's context; null without a database.
  std::function<Status(const Context&)> ping;
  // Whether the store can save what it is given (a flag read, never
  // blocking); null when it always can.
  std::function<Status()> saving;
  const Clock* clock = &SystemClock();
};

// The sources of store: its node count, change count, save health and
// PostgreSQL ping, and its clock. Keeps store alive.
ReadinessSources StoreReadinessSources(std::shared_ptr<store::HybridStore> store);

// Fails with the store's error while it cannot save, with "node address
// integrity failed: %d issue(s)" while there are node-address problems,
// else with the error of the ping; succeeds
// otherwise. The count is reused until `changes` moves (or, while
// recount_unchanged holds, until it is a second old) and is taken at most once a
// second; a ping's answer is reused for a second. Concurrent probes that
// need either wait for the one being taken (or until their own deadline).
// A ping ended by its caller's context is answered to that caller only.
// Asked at once (core::http::MustAnswerAtOnce), it answers from the kept
// count and ping alone, or fails with ErrWouldBlock. Safe for concurrent
// calls.
core::http::ReadinessFunc CoordinatorReadiness(ReadinessSources sources);
core::http::ReadinessFunc CoordinatorReadiness(std::shared_ptr<store::HybridStore> store);

// next, except that while the store cannot save (HybridStore::SaveHealth) a
// request of any method but GET, HEAD and OPTIONS is answered 503 with
// "Retry-After" and {"error":"store cannot save writes"}: without
// PostgreSQL a write answered now would be lost at the next stop.
core::http::Handler RefuseWritesWhileSavesFail(std::shared_ptr<store::HybridStore> store, core::http::Handler next);

}  // namespace velnor
