// Store parts: each area's share of the HybridStore.
//
// An area that keeps data in the store brings, in its own files under
// store/parts/, everything the store core needs of it:
//
//   - its memory-mode containers (`Memory`), which become members of
//     MemoryState and are guarded by the store lock;
//   - its members of the state snapshot (`Snapshot`, a record with a
//     VELNOR_JSON field table), which become members of StoreSnapshot and
//     are written in the order of the part list;
//   - the services it needs from other subsystems (`Hooks`), which become
//     members of StoreHooks;
//   - its schema statements for both databases, its start-up steps and its
//     steps of the hourly retention sweep, as named sections and steps;
//   - its snapshot behaviour: what it copies, checks, restores, imports.
//
// It registers by one line in store/store_parts.h. The core files only list
// the parts: they never name an area's containers, members or statements.
//
// To add a part "foo":
//   1. store/parts/foo_part.h: `struct FooMemory`, `struct FooSnapshot`
//      (with VELNOR_JSON), `struct FooHooks` as needed (member names must
//      not clash with other parts'), and
//        class FooPart : public StorePart {
//         public:
//          using Memory = FooMemory;      // each alias optional
//          using Snapshot = FooSnapshot;
//          using Hooks = FooHooks;
//          std::string_view name() const override { return "foo"; }
//          ...overrides...
//        };
//   2. store/parts/foo_part.cc: the overrides and the SQL; tests beside it
//      as foo_part_test.cc (picked up by the build).
//   3. store/store_parts.h: include the header and add FooPart to the end
//      of StoreParts.
// Sections and steps of a new part run after all established ones, in part
// order; the established order is listed in the core file of each kind
// (postgres_schema.cc, sqlite_schema.cc, housekeeping.cc, ...), so that the
// bytes existing databases were built with never change.
//
// Locks: methods named "...Locked" run with the store lock held (the write
// side unless said otherwise) and must not take it; the others take what
// they need. No method may run a callback or call a store operation that
// takes the store lock while it holds that lock. Change signals go through
// HybridStore::NotifyLocked, the one mechanism.
//
// Parts are stateless singletons shared by every store of the process: keep
// per-store state in Memory (or in the hooks), never in the part object.
#pragma once

#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store/hybrid_store_lock.h"

namespace velnor::store {

class HybridStore;
class SQLiteDB;
class SQLiteTx;
struct StoreSnapshot;

// A run of statements of a schema script. `name` is "<part>.<what>" and
// unique among all parts.
struct SchemaSection {
  std::string_view name;
  std::string_view sql;
};

// A column that older side-store files lack: "ALTER TABLE <table> ADD
// COLUMN <definition>", where "duplicate column name" means it is there
// already. A failure is reported as "failed to add <name>: %w".
struct SQLiteColumn {
  std::string_view name;  // "table.column"
  std::string_view table;
  std::string_view definition;
};

// Columns added together, in order.
struct SQLiteColumnGroup {
  std::string_view name;
  std::span<const SQLiteColumn> columns;
};

// A side-store step of its own (renames before the script, indexes after
// the columns, default rows): runs the statements and returns the error
// text the step reports. The caller holds the write side of the store lock.
struct SQLiteStep {
  std::string_view name;
  Status (*run)(const Context& ctx, SQLiteDB& db);
};

// A start-up step with PostgreSQL, run after the core script. A failure is
// logged as the warning `warn_event` (with "error") and start-up goes on;
// with an empty `warn_event` it ends start-up, wrapped in `fatal_prefix`
// (as it is when that is empty too).
struct PostgresStartStep {
  std::string_view name;
  Status (*run)(HybridStore& store);
  std::string_view warn_event;
  std::string_view fatal_prefix;
};

// What every sweep step sees: now (UTC), the cutoff (now minus the
// retention) and the retention in days.
struct SweepContext {
  Time now;
  Time cutoff;
  int64_t retention_days = 30;
};

// One step of the hourly retention sweep. It logs its own lines, takes the
// locks it needs and never throws; a failing step never stops the others.
struct SweepStep {
  std::string_view name;
  void (*run)(HybridStore& store, const SweepContext& sweep);
};

// The behaviour of a part. Every method has a harmless default, so a part
// overrides only what it has. All methods are called by the store core, from
// any thread, possibly for several stores at once.
class StorePart {
 public:
  virtual ~StorePart() = default;

  // The part's short name; the prefix of its section and step names.
  virtual std::string_view name() const = 0;

  // --- schema: statements run at every start; each must be idempotent.

  // Sections of the core PostgreSQL script, sent as one request and run as
  // one implicit transaction.
  virtual std::span<const SchemaSection> PostgresSchema() const { return {}; }
  // Secondary indexes, one "CREATE [UNIQUE] INDEX CONCURRENTLY IF NOT
  // EXISTS <name> ..." statement each, separated by ";".
  virtual std::span<const SchemaSection> PostgresIndexes() const { return {}; }
  // Steps after the core script and the indexes (tables kept apart, data
  // the area must find).
  virtual std::span<const PostgresStartStep> PostgresStartSteps() const { return {}; }
  // Side store: steps before the script (renames of old tables), sections
  // of the script, columns added to older files, and steps after them.
  virtual std::span<const SQLiteStep> SQLiteBeforeScript() const { return {}; }
  virtual std::span<const SchemaSection> SQLiteSchema() const { return {}; }
  virtual std::span<const SQLiteColumnGroup> SQLiteColumns() const { return {}; }
  virtual std::span<const SQLiteStep> SQLiteAfterColumns() const { return {}; }
  // Default rows, inserted only when absent; a failure is reported inside
  // "failed to initialize SQLite defaults: %w".
  virtual std::span<const SQLiteStep> SQLiteDefaults() const { return {}; }

  // --- start-up

  // Without PostgreSQL, after the schemas and before the snapshot restore:
  // fills empty memory containers with their initial content. Takes the
  // store lock itself.
  virtual void PrepareMemory(HybridStore&) const {}

  // --- snapshot

  // With PostgreSQL: fills the part's snapshot members that PostgreSQL
  // holds. Its reads take no store lock, so the save runs it before it
  // takes the lock: side-store readers (a heartbeat's configuration read)
  // do not wait for these reads. Runs before CopyLocked.
  virtual void CopyDatabase(HybridStore&, StoreSnapshot&, const Context&, Time /*now*/) const {}
  // With PostgreSQL the persistence loop keeps the members CopyDatabase
  // filled from one save to the next while nothing but what the parts
  // follow themselves has changed (snapshot.cc). A part with CopyDatabase
  // moves those members between the save's document and the kept copy
  // here, every one of them (a member left out would be missing from the
  // next save), ...
  virtual void MoveDatabaseMembers(StoreSnapshot& /*from*/, StoreSnapshot& /*to*/) const {}
  // ... and brings the kept members up to date with the changes it follows
  // itself (the rows a heartbeat recorded, the token uses written since):
  // reading only those rows, it costs what changed. A read that fails
  // marks the member unreadable, as CopyDatabase does; the kept copy is
  // then read afresh by the next save.
  virtual void RefreshDatabaseCopy(HybridStore&, StoreSnapshot& /*kept*/, const Context&) const {}
  // Fills the part's snapshot members from the memory and side-store state.
  // The caller holds the write side; keep the work small (copy pointers,
  // not records) and leave the rest to FinishCopy.
  virtual void CopyLocked([[maybe_unused]] HybridStore& store, StoreSnapshot&, const Context&, Time /*now*/) const
      REQUIRES(StoreMu(store)) {}
  // Completes a copy after the lock was released.
  virtual void FinishCopy(StoreSnapshot&) const {}
  // Before a document is written to the row: replaces what must never be
  // stored in the clear (wraps it, or leaves it empty when it cannot).
  virtual void SealForStorage(HybridStore&, StoreSnapshot&) const {}
  // Checks and upgrades the part's members of a decoded document in place
  // (start-up restore, import, backup restore). An error refuses the whole
  // document.
  virtual Status Validate(HybridStore&, StoreSnapshot&) const { return Ok(); }
  // Makes a validated document the current state of the part (both modes;
  // a part with PostgreSQL tables usually restores nothing with them).
  // Must not fail.
  virtual void RestoreLocked([[maybe_unused]] HybridStore& store, const StoreSnapshot&, Time /*now*/) const
      REQUIRES(StoreMu(store)) {}
  // RestoreLocked of a document nothing reads afterwards (the start's): a
  // part may move its members out of snap instead of copying them.
  virtual void RestoreTakingLocked(HybridStore& store, StoreSnapshot& snap, Time now) const
      REQUIRES(StoreMu(store)) {
    RestoreLocked(store, snap, now);
  }
  // Import only: stores what lives in the side store's own tables, through
  // tx, the one side-store transaction of the whole import (never a
  // transaction of its own). The first error rolls the import back, and
  // RestoreLocked runs only after the commit, so a failed import changes
  // nothing; keep every change that is not in tx out of this method.
  virtual Status ImportLocked([[maybe_unused]] HybridStore& store, SQLiteTx& /*tx*/, const StoreSnapshot&,
                              Time /*now*/) const REQUIRES(StoreMu(store)) {
    return Ok();
  }
  // The side store's file was replaced under the store (backup restore):
  // drop every cache of side-store data. Before RestoreLocked runs with the
  // restored document.
  virtual void SideStoreReplacedLocked([[maybe_unused]] HybridStore& store) const REQUIRES(StoreMu(store)) {}

  // --- retention sweep
  virtual std::span<const SweepStep> SweepSteps() const { return {}; }
};

// ----------------------------------------------------------- composition

template <typename... P>
struct PartList {
  // The same list with more parts at the end.
  template <typename... More>
  using With = PartList<P..., More...>;
};

namespace part_detail {

// Stands in for a type a part does not declare; one distinct type per part
// so that several can be bases of one struct.
template <typename P>
struct Nothing {};

template <typename P>
struct MemoryOf {
  using type = Nothing<P>;
};
template <typename P>
  requires requires { typename P::Memory; }
struct MemoryOf<P> {
  using type = typename P::Memory;
};

template <typename P>
struct SnapshotOf {
  using type = Nothing<P>;
};
template <typename P>
  requires requires { typename P::Snapshot; }
struct SnapshotOf<P> {
  using type = typename P::Snapshot;
};

template <typename P>
struct HooksOf {
  using type = Nothing<P>;
};
template <typename P>
  requires requires { typename P::Hooks; }
struct HooksOf<P> {
  using type = typename P::Hooks;
};

template <typename P>
inline constexpr bool kHasSnapshot = !std::is_same_v<typename SnapshotOf<P>::type, Nothing<P>>;

}  // namespace part_detail

// The members of all parts of L, as bases of one struct.
template <typename L>
struct MemoryOfParts;
template <typename... P>
struct MemoryOfParts<PartList<P...>> : part_detail::MemoryOf<P>::type... {};

template <typename L>
struct HooksOfParts;
template <typename... P>
struct HooksOfParts<PartList<P...>> : part_detail::HooksOf<P>::type... {};

template <typename L>
struct SnapshotOfParts;
template <typename... P>
struct SnapshotOfParts<PartList<P...>> : part_detail::SnapshotOf<P>::type... {};

// The JSON form of a document made of the parts' `Snapshot` members (Doc
// derives from SnapshotOfParts<L>): one object, each part's members in part
// order; decoding matches a key exactly first, then without regard to
// case, across all parts, as a record with one field table would.
template <typename Doc, typename L>
struct SnapshotJson;
template <typename Doc, typename... P>
struct SnapshotJson<Doc, PartList<P...>> {
  static void Write(json::Writer& w, const Doc& doc) {
    w.BeginObject();
    (WriteOne<P>(w, doc), ...);
    w.EndObject();
  }
  static Status Read(const json::Value& v, Doc& doc) {
    if (!v.is_object()) return Fail(json::detail::TypeError(v, "", "object"));
    const json::DecodeOptions opt;
    for (const auto& kv : v.get_object()) {
      std::string_view key = kv.key();
      Status st = Ok();
      bool found = (ReadOne<P>(doc, key, kv.value(), opt, false, st) || ...);
      if (!found) (ReadOne<P>(doc, key, kv.value(), opt, true, st) || ...);
      if (!st) return st;
    }
    return Ok();
  }

 private:
  template <typename Q>
  static void WriteOne(json::Writer& w, const Doc& doc) {
    if constexpr (part_detail::kHasSnapshot<Q>) {
      json::WriteFields(w, static_cast<const typename Q::Snapshot&>(doc));
    }
  }
  template <typename Q>
  static bool ReadOne(Doc& doc, std::string_view key, const json::Value& v, const json::DecodeOptions& opt, bool fold,
                      Status& st) {
    if constexpr (part_detail::kHasSnapshot<Q>) {
      return json::ReadKey(static_cast<typename Q::Snapshot&>(doc), key, v, opt, fold, st);
    } else {
      return false;
    }
  }
};

namespace part_detail {
template <typename P>
const StorePart* Instance() {
  static_assert(std::is_base_of_v<StorePart, P>, "a store part derives from StorePart");
  static const P part;
  return &part;
}
}  // namespace part_detail

// One instance of every part of L, in list order.
template <typename... P>
std::vector<const StorePart*> PartInstances(PartList<P...>) {
  return {part_detail::Instance<P>()...};
}

// Items of all parts in run order: first the `established` names in their
// order, then every other item in part order. A listed name that no part
// provides is skipped; the parts' own tests check the lists are complete.
template <typename Item, typename Get>
std::vector<const Item*> InRunOrder(std::span<const std::string_view> established,
                                    const std::vector<const StorePart*>& parts, Get get) {
  std::vector<const Item*> all;
  for (const StorePart* p : parts) {
    for (const Item& item : get(*p)) all.push_back(&item);
  }
  std::vector<const Item*> out;
  std::vector<bool> used(all.size(), false);
  for (std::string_view name : established) {
    for (size_t i = 0; i < all.size(); i++) {
      if (!used[i] && all[i]->name == name) {
        used[i] = true;
        out.push_back(all[i]);
        break;
      }
    }
  }
  for (size_t i = 0; i < all.size(); i++) {
    if (!used[i]) out.push_back(all[i]);
  }
  return out;
}

}  // namespace velnor::store
