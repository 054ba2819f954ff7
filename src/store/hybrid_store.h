// HybridStore: the coordinator's one store object.
//
// The core owns the database handles, the store lock, the change signal,
// id allocation, the internal API token, the PostgreSQL circuit breaker and
// the persistence loop. Each area's operations live in their own files
// (store_*_ops, snapshot, migration, housekeeping) and reach the core only
// through the members below.
//
// Modes, fixed at construction: with a PostgreSQL URL the relational data
// lives there and its operations take no store lock; without one, the
// entities live in the memory state (hybrid_store_state.h) under the store
// lock and survive restarts through the state snapshot. The SQLite side
// store is always present.
//
// Lock order: the site-gateway mutex, then mu() (the store lock), then the
// subscriber mutex, the mesh-CA key cache lock and the quarantine registry's
// mutex. The store lock is not re-entrant; operations named "...Locked"
// expect it held, which the thread-safety analysis checks (REQUIRES on
// StoreMu(store)).
//
// Lifetime: the store is shared (std::shared_ptr). After Close() every
// object stays valid and answers "closed": SQLite calls fail with
// ErrSQLiteClosed, Subscribe() returns a closed signal, notifications are
// dropped, and a running persistence loop returns.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "core/log.h"
#include "store/backup.h"
#include "store/hybrid_store_hooks.h"
#include "store/hybrid_store_lock.h"
#include "store/pg_pool.h"
#include "store/prepared_statements.h"
#include "store/sqlite_db.h"

namespace velnor::store {

struct MemoryState;

// The fault text of an operation that needs the side store when none is
// configured.
extern const Error ErrSQLiteNotInitialized;
// "hybrid store is closed".
extern const Error ErrStoreClosed;
// "store is in use by another coordinator": the side store's lock is held
// elsewhere; two processes on one store would lose each other's writes.
extern const Error ErrStoreInUse;
// "store cannot save writes": without PostgreSQL the last snapshot save
// failed, so a write answered now could be lost at the next stop.
extern const Error ErrStoreNotSaving;

// Timing of the persistence loop; the defaults are the production values.
struct PersistenceOptions {
  Duration save_interval = Duration::Seconds(1);
  // With PostgreSQL, changes of rows PostgreSQL keeps durably and the
  // document only copies (a heartbeat's record, a token's use; the scopes
  // kDatabaseRowScopes) are saved at this interval at most; any other
  // change still at the next save interval.
  Duration database_rows_interval = Duration::Seconds(10);
  Duration maintenance_interval = Duration::Hours(1);
};

struct HybridStoreConfig {
  std::string pg_url;       // empty: no PostgreSQL
  std::string sqlite_path;  // the side store's file, used as given; required
  std::string api_token;    // the primary (internal) API token
  std::string ca_kek;       // base64 of 32 bytes, or empty
  std::shared_ptr<core::StructuredLogger> logger;  // may be null
  BackupConfig backup;      // start-up passes all zeros: no scheduled backup
  // Beyond the settings: the subsystems' services, the clock for time rules
  // and the loop's timing.
  StoreHooks hooks;
  const Clock* clock = &SystemClock();
  PersistenceOptions persistence;
  // Called once the side store's schema is in place, before the snapshot
  // is restored: work the start will need (a key derivation) can begin
  // there and run while the store loads. May be absent.
  std::function<void(HybridStore&)> side_store_opened;
};

// PostgreSQL circuit breaker: open after `threshold` failures, for
// `reset_after` since the last one. Thread-safe (atomics).
class CircuitBreaker {
 public:
  explicit CircuitBreaker(const Clock* clock) : clock_(clock) {}
  // True while open. Once reset_after has passed since the last failure the
  // count goes back to 0 and the breaker reports closed.
  bool IsOpen();
  void RecordFailure();
  void Reset() { failures_.store(0); }
  int64_t failures() const { return failures_.load(); }

  static constexpr int64_t kThreshold = 5;
  static constexpr Duration kResetAfter = Duration::Seconds(30);

 private:
  const Clock* clock_;
  std::atomic<int64_t> failures_{0};
  std::atomic<int64_t> last_fail_{0};  // Unix nanoseconds
};

// A change subscription, owned by whoever holds it: dropping it (or
// calling Unsubscribe) ends it and closes its signal. Move-only; safe to
// end from a change callback, from any thread, and after the store closed
// or was destroyed.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& o) noexcept = default;
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      Unsubscribe();
      signal = std::move(o.signal);
      end_ = std::move(o.end_);
    }
    return *this;
  }
  ~Subscription() { Unsubscribe(); }

  // Ends the subscription; later calls do nothing.
  void Unsubscribe() {
    if (auto end = std::exchange(end_, nullptr)) end();
  }

  // The one-slot signal: a burst of changes leaves one pending wake-up; it
  // is closed when the subscription or the store ends.
  std::shared_ptr<ChangeSignal> signal;

 private:
  friend class HybridStore;
  std::function<void()> end_;
};

class HybridStore : public std::enable_shared_from_this<HybridStore> {
 public:
  struct Key {};
  HybridStore(Key, HybridStoreConfig config);
  ~HybridStore();
  HybridStore(const HybridStore&) = delete;
  HybridStore& operator=(const HybridStore&) = delete;

  // Saves a snapshot when a change is still unsaved, closes every change
  // subscription, the PostgreSQL pool and the SQLite handle, and logs
  // "hybrid_store_closed". Errors are collected: "errors closing hybrid
  // store: [a b]". Later calls do nothing and succeed. Thread-safe.
  Status Close() EXCLUDES(close_mu_, StoreMu(*this));
  bool closed() const { return closed_.Fired(); }

  // --- mode and handles
  bool HasPostgreSQL() const { return pg_ != nullptr; }
  // The PostgreSQL pool; null without PostgreSQL. (DB and GetPostgreSQLDB
  // are the same.)
  std::shared_ptr<PgPool> DB() const { return pg_; }
  std::shared_ptr<PgPool> GetPostgreSQLDB() const { return pg_; }
  // The configured URL (it may hold a password; never log it).
  const std::string& pg_url() const { return config_.pg_url; }
  // The prepared hot lookups; empty slots without PostgreSQL and after
  // Close.
  PgPreparedStatements& stmts() { return stmts_; }
  bool HasSQLite() const { return sqlite_ != nullptr; }
  // The side store's handle, or nullptr when none is configured. Statements
  // on the side store's own tables run with mu() held (read side for
  // reads, write side for writes).
  SQLiteDB* sqlite() const { return sqlite_.get(); }
  // The handle, or ErrSQLiteNotInitialized.
  Result<SQLiteDB*> RequireSQLite() const;
  const std::string& sqlite_path() const { return config_.sqlite_path; }
  // Connects the side store's handle again with its settings after the
  // file under it was replaced (backup restore). The caller holds the write
  // side of the store lock. Fails like the start-up's settings step.
  Status ReconnectSQLiteLocked() REQUIRES(StoreMu(*this));

  // Backups of both databases (configured from HybridStoreConfig::backup).
  Backups& backups() { return *backups_; }

  // --- locks
  StoreLock& mu() RETURN_CAPABILITY(StoreMu(*this)) { return mu_; }
  // The store lock for an entity operation: with PostgreSQL nothing is
  // taken; otherwise the write side when write, else the read side. The
  // guard releases exactly what it took, at Unlock() or destruction.
  class FallbackLock {
   public:
    FallbackLock() = default;
    FallbackLock(StoreLock* mu, bool write) : mu_(mu), write_(write) {}
    FallbackLock(FallbackLock&& o) noexcept : mu_(std::exchange(o.mu_, nullptr)), write_(o.write_) {}
    FallbackLock& operator=(FallbackLock&&) = delete;
    ~FallbackLock() { Unlock(); }
    // Whether it holds the lock is known only at run time, so the analysis
    // does not follow this guard; memory-state code takes StoreReadLock or
    // StoreWriteLock instead.
    void Unlock() NO_THREAD_SAFETY_ANALYSIS {
      if (mu_ == nullptr) return;
      if (write_) mu_->unlock();
      else mu_->unlock_shared();
      mu_ = nullptr;
    }

   private:
    StoreLock* mu_ = nullptr;
    bool write_ = false;
  };
  [[nodiscard]] FallbackLock LockSQLiteFallback(bool write) NO_THREAD_SAFETY_ANALYSIS;

  // A context with the 30-second deadline of every SQL call, derived from
  // parent. Always call its cancel.
  static CancelableContext DBContext(const Context& parent = Context::Background());
  static constexpr Duration kDBTimeout = Duration::Seconds(30);

  // --- change notification
  // Called by every operation after a successful write, while it still
  // holds the store lock if it holds one. Offers one signal to every
  // subscriber and to the persistence loop without waiting; never blocks.
  // The offers (and so the signals' callbacks) happen when this thread
  // releases the store lock, or at once when it holds none: no callback
  // ever runs under a store lock, and a woken subscriber that reads the
  // store sees the finished write.
  // scope says what the write touched: a subscriber that watches none of
  // it is not woken (the persistence loop always is).
  void NotifyLocked(uint32_t scope = kAllChanges) EXCLUDES(subscribers_mu_);
  // For a change another process committed, heard from the row-change
  // notifications: counted and offered to the subscribers as NotifyLocked
  // does, but not to the persistence loop, whose copy of the database
  // follows such changes by itself. Called holding no store lock.
  void NotifyOtherProcessWrite() EXCLUDES(StoreMu(*this), subscribers_mu_);
  // What a change touches, for subscribers that watch only part of the
  // store. The event log is read by no view a subscriber shows; a token's
  // use mark (last use and update time) by none but the token list.
  static constexpr uint32_t kEventLog = 1u << 0;
  static constexpr uint32_t kTokenUse = 1u << 1;
  // A node's own row as its heartbeat records it (last seen, endpoints,
  // statistics, inventory): read by the peer views, not by users or teams.
  static constexpr uint32_t kNodeRecord = 1u << 2;
  // The site-gateway document: read by the peer views, not by the lists of
  // nodes, users, teams or rules.
  static constexpr uint32_t kSiteGateway = 1u << 3;
  // The WAF's block records (and the bans they stand for): read by WAF
  // management's lists and statistics alone, so a flood of blocks wakes no
  // peer view.
  static constexpr uint32_t kWAFBlocks = 1u << 4;
  // A write another process committed to a table the views read, heard
  // from the row-change notifications (store/parts/foreign_writes.h).
  static constexpr uint32_t kOtherProcess = 1u << 5;
  static constexpr uint32_t kAllChanges = ~0u;
  // With PostgreSQL: changes of rows that PostgreSQL keeps and the state
  // snapshot only copies, and that no other scope's change accompanies.
  static constexpr uint32_t kDatabaseRowScopes = kNodeRecord | kTokenUse;
  // What the peer views show: everything but the event log, use marks and
  // block records.
  static constexpr uint32_t kPeerViewScopes = kAllChanges & ~(kEventLog | kTokenUse | kWAFBlocks);
  // A count that every change touching one of scopes raises before its
  // subscribers are woken: equal counts mean no such change in between.
  uint64_t ChangeCount(uint32_t scopes) const;
  // A new subscription, woken by the changes of the given scopes. After
  // Close its signal comes back already closed. Signal callbacks
  // (ChangeSignal::OnReady) run on the writer's thread after it released
  // the store lock and outside every store mutex: they may read the store,
  // end their own or other subscriptions, or write to a stream, but must
  // not block for long.
  [[nodiscard]] Subscription Subscribe(uint32_t scopes = kAllChanges) EXCLUDES(subscribers_mu_);
  size_t SubscriberCount() const EXCLUDES(subscribers_mu_);

  // --- rows changed by anyone (PostgreSQL)
  // With PostgreSQL the parts' start steps install triggers that notify the
  // channel kRowChangeChannel of changes to rows this process keeps copies
  // of ("<table>:<id>", "<table>:" for a whole table), and the store
  // listens on a connection of its own. RowChangesHeard() tells whether a
  // change that another process, or a statement by hand, commits reaches
  // OnRowChange's handlers now: true while the listener listens and the
  // triggers are in place. A copy kept from those tables is trusted only
  // while it holds. Always false without PostgreSQL.
  static constexpr std::string_view kRowChangeChannel = "velnor_row_changes";
  bool RowChangesHeard() const;
  // fn(table, id, own) for every notified change, on the listener's
  // thread: id "" when every row of table may have changed, table "" when
  // any row of any table may have changed unheard (a new connection listens
  // after a loss). own: this process's pool committed it (a change of its
  // own that its operations already signalled); false when unknown. fn must
  // be quick and must not wait for the store. Ends with the Registration.
  Registration OnRowChange(std::function<void(std::string_view table, std::string_view id, bool own)> fn)
      EXCLUDES(row_change_mu_);
  // Raised by every notified change and every listener loss and recovery,
  // once OnRowChange's handlers have run.
  uint64_t RowChangeCount() const { return row_changes_.load(std::memory_order_acquire); }
  // For the start steps that install the triggers: the listener starts
  // with the store only when every one of them succeeded.
  void RowChangeTriggersFailed() { row_change_triggers_failed_.store(true); }

  // --- per-store state of the parts
  // What a part keeps beside the store lock rather than under it (a cache
  // with a lock of its own): one T per store, made on first use, destroyed
  // with the store. Lock-free after the first use; thread-safe.
  template <typename T>
  T& PartState() {
    static const size_t slot = NextPartStateSlot();
    if (void* p = part_state_[slot].load(std::memory_order_acquire)) return *static_cast<T*>(p);
    return *static_cast<T*>(MakePartState(slot, [] { return std::static_pointer_cast<void>(std::make_shared<T>()); }));
  }

  // --- ids
  // prefix, "-", and a process-wide strictly increasing count of Unix
  // nanoseconds (the current time, or one more than the last id when the
  // clock has not moved past it). Thread-safe.
  static std::string NextMemoryID(std::string_view prefix);
  // The next value of a sequence. With PostgreSQL it is drawn inside tx (the
  // caller's transaction; the pool when null); a negative value fails with
  // "invalid sequence %s". Without PostgreSQL only "coordinator_ip_seq"
  // exists (see NextMemorySeq); the caller must not hold the store lock.
  Result<int64_t> NextSeq(const Context& ctx, PgQuerier* tx, std::string_view name);
  // prefix + "-" + NextSeq with PostgreSQL, else NextMemoryID(prefix),
  // which never fails.
  Result<std::string> NextDBID(const Context& ctx, PgQuerier* tx, std::string_view sequence, std::string_view prefix);

  // --- internal API token (thread-safe; a lock of its own, taken after the
  // store lock, so holders of the store lock may read it)
  void SetAPIToken(std::string token) EXCLUDES(api_token_mu_);
  std::string GetInternalAPIToken() EXCLUDES(api_token_mu_);
  const std::string& ca_kek() const { return config_.ca_kek; }

  // --- PostgreSQL circuit breaker
  CircuitBreaker& pg_circuit() { return pg_circuit_; }
  // "postgresql circuit breaker is open" while open.
  Status CheckPGCircuit();

  // --- persistence
  // Runs the loop in the calling thread until ctx ends or the store is
  // closed: saves the snapshot at most once per save interval after a
  // change (a failed save is logged and retried at the next tick), runs the
  // retention sweep every maintenance interval, and saves a pending change
  // once more before returning.
  void StartPersistence(const Context& ctx);
  // Runs StartPersistence(ctx) on a thread of its own; the signal fires
  // when the loop has returned.
  std::shared_ptr<StopSignal> StartPersistenceAsync(const Context& ctx);
  // Counts of snapshot saves written and failed since construction.
  int64_t snapshot_saves() const { return snapshot_saves_.load(); }
  int64_t snapshot_save_failures() const { return snapshot_save_failures_.load(); }
  // Without PostgreSQL the memory state reaches the disk only through the
  // snapshot saves: from a failed save, or from the first write the side
  // store's disk refused (a full disk is noticed there, not only at the
  // next save), until a save succeeds this fails with ErrStoreNotSaving, so
  // readiness, the database health and the API's write gate can report it
  // (the error itself is in the log, not in answers). Always Ok with
  // PostgreSQL. Thread-safe.
  Status SaveHealth() const;

  // --- memory state; the caller holds mu() (write side to change it)
  MemoryState& MemoryLocked() REQUIRES_SHARED(StoreMu(*this)) { return *memory_; }

  // --- the rest of the core
  core::StructuredLogger& logger() const { return *logger_; }
  std::shared_ptr<core::StructuredLogger> shared_logger() const { return logger_; }
  const Clock& clock() const { return *config_.clock; }
  const StoreHooks& hooks() const { return config_.hooks; }

  // SQLite operation counters of the database metrics.
  std::atomic<int64_t>& sqlite_read_ops() { return sqlite_read_ops_; }
  std::atomic<int64_t>& sqlite_write_ops() { return sqlite_write_ops_; }
  // Accumulated wait for the store lock, in nanoseconds (every acquisition
  // that had to wait adds to it).
  std::atomic<int64_t>& sqlite_lock_wait_ns() { return mu_.wait_ns(); }

  // The site-gateway mutex: taken before the store lock by the site-gateway
  // operations while they read and write their document.
  std::mutex& site_gateway_mu() { return site_gateway_mu_; }

  // Snapshot bookkeeping for the snapshot operations (snapshot.cc): the
  // change counter that NotifyLocked raises, and the write ordering of
  // saves built under the lock but written after it.
  struct SnapshotBook {
    std::atomic<uint64_t> changes{0};      // raised by NotifyLocked
    std::atomic<uint64_t> saved_changes{0};  // `changes` seen by the last stored save
    std::atomic<uint64_t> next_build{0};   // order of builds taken under the lock
    Mutex write_mu;                        // after mu() in the lock order
    uint64_t written_build GUARDED_BY(write_mu) = 0;
    std::atomic<int64_t> last_lock_hold_ns{0};  // the last save's time under the store lock
    // The last save's encoding buffer, kept with its capacity so the next
    // save writes into pages already mapped; buffer_mu is a leaf lock.
    Mutex buffer_mu;
    std::string buffer GUARDED_BY(buffer_mu);
  };
  SnapshotBook& snapshot_book() { return book_; }
  // Records a finished save attempt (for the counters and SaveHealth).
  void RecordSnapshotSave(const Status& st);
  // Raised after every save attempt; lets tests and benchmarks wait for the
  // loop instead of sleeping.
  std::shared_ptr<ChangeSignal> save_events() const { return save_events_; }

 private:
  friend Result<std::shared_ptr<HybridStore>> NewHybridStore(HybridStoreConfig config);
  Status OpenSQLite();
  Status ApplySQLitePragmas();
  Status OpenPostgreSQL();
  Status InitPostgreSQL();
  // One save in the loop, with the failure logging and retry bookkeeping.
  bool LoopSave(int64_t& consecutive_failures);
  // Takes the side store's exclusive lock (its file with ".lock" added),
  // which this object holds until Close or destruction.
  Status LockSideStore();
  void UnlockSideStore();

  // The listener on kRowChangeChannel, started at the end of the start.
  void StartRowChangeListener() EXCLUDES(row_change_mu_);
  void DeliverRowChange(std::string_view table, std::string_view id, bool own) EXCLUDES(row_change_mu_);
  static size_t NextPartStateSlot();
  void* MakePartState(size_t slot, std::shared_ptr<void> (*make)()) EXCLUDES(part_state_mu_);

  HybridStoreConfig config_;
  std::shared_ptr<core::StructuredLogger> logger_;
  std::shared_ptr<PgPool> pg_;
  PgPreparedStatements stmts_;
  std::unique_ptr<SQLiteDB> sqlite_;
  std::unique_ptr<Backups> backups_;
  StoreLock mu_;
  std::mutex site_gateway_mu_;

  struct Subscriber {
    std::shared_ptr<ChangeSignal> signal;
    uint32_t scopes = kAllChanges;
  };
  using SubscriberList = std::vector<Subscriber>;
  // Offers the change signal to every subscriber of scope and the loop.
  // Runs the signals' callbacks: never under a store lock.
  void DeliverChange(uint32_t scope, bool save = true) EXCLUDES(StoreMu(*this), subscribers_mu_);
  // The scopes of the changes whose delivery waits for the lock's release.
  std::atomic<uint32_t> deferred_scopes_{0};
  // Changes counted by scope: the event log, use marks, the rest, node
  // records, the site-gateway document and block records.
  std::atomic<uint64_t> scope_changes_[6] = {};
  // The scopes with a count of their own; "the rest" counts the others.
  static constexpr uint32_t kCountedApart = kEventLog | kTokenUse | kNodeRecord | kSiteGateway | kWAFBlocks;

  mutable Mutex subscribers_mu_;
  // Replaced, never changed in place, so a delivery iterates its copy of
  // the pointer outside the mutex without allocating.
  std::shared_ptr<const SubscriberList> subscribers_ GUARDED_BY(subscribers_mu_);
  bool subscribers_closed_ GUARDED_BY(subscribers_mu_) = false;
  ChangeSignal save_ch_;

  mutable Mutex api_token_mu_;
  std::string api_token_ GUARDED_BY(api_token_mu_);
  CircuitBreaker pg_circuit_;
  std::unique_ptr<MemoryState> memory_;  // through MemoryLocked()
  SnapshotBook book_;

  std::atomic<int64_t> sqlite_read_ops_{0};
  std::atomic<int64_t> sqlite_write_ops_{0};
  std::atomic<int64_t> snapshot_saves_{0};
  std::atomic<int64_t> snapshot_save_failures_{0};
  std::shared_ptr<ChangeSignal> save_events_ = std::make_shared<ChangeSignal>();
  std::atomic<bool> saves_failing_{false};  // the last save attempt failed
  // A side-store write failed on the disk since the last successful save.
  std::atomic<bool> side_store_failing_{false};
  // Called by the side store for a write its disk refused.
  void NoteSideStoreDiskFailure(const Error& err);

  using RowChangeFn = std::function<void(std::string_view, std::string_view, bool)>;
  mutable Mutex row_change_mu_;
  // Replaced, never changed in place, as subscribers_.
  std::shared_ptr<const std::vector<std::pair<uint64_t, RowChangeFn>>> row_change_fns_ GUARDED_BY(row_change_mu_);
  uint64_t next_row_change_fn_ GUARDED_BY(row_change_mu_) = 0;
  std::atomic<uint64_t> row_changes_{0};
  std::atomic<bool> row_change_triggers_failed_{false};
  std::shared_ptr<PgListener> listener_;

  static constexpr size_t kPartStateSlots = 16;
  std::array<std::atomic<void*>, kPartStateSlots> part_state_{};
  Mutex part_state_mu_;
  std::vector<std::shared_ptr<void>> part_state_owned_ GUARDED_BY(part_state_mu_);

  Mutex close_mu_;
  StopSignal closed_;
  std::atomic<int> lock_fd_{-1};
};

// Opens and prepares the store as the start-up sequence describes: with a
// PostgreSQL URL the pool, its schema, indexes, WAF tables and relay tables
// (an unreachable server fails within the 5-second ping); the side store
// with its settings and schema; the seeded WAF rules, the restored
// snapshot, the node DNS repair and the prepared lookups. Fails without a SQLite path
// ("failed to initialize SQLite: ..." and the like; see the .cc); while
// another store object, of this process or another, holds the same side
// store (ErrStoreInUse, before anything is opened). Stored nodes with
// address problems are restored and logged once as error
// "node_address_integrity_failed". On success logs "hybrid_store_initialized".
Result<std::shared_ptr<HybridStore>> NewHybridStore(HybridStoreConfig config);

}  // namespace velnor::store
