#include "store/hybrid_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/strings.h"
#include "store/housekeeping.h"
#include "store/hybrid_store_state.h"
#include "store/parts/nodes_dns.h"
#include "store/parts/nodes_integrity.h"
#include "store/parts/nodes_ops.h"
#include "store/postgres_schema.h"
#include "store/snapshot.h"
#include "store/sqlite_schema.h"
#include "store/store_parts.h"

namespace velnor::store {

const Error ErrSQLiteNotInitialized(
    "SQLite not initialized: this is a fatal configuration error - sqlitePath must be set during coordinator startup");
const Error ErrStoreClosed("hybrid store is closed");
const Error ErrStoreInUse("store is in use by another coordinator");
const Error ErrStoreNotSaving("store cannot save writes");

namespace {

std::atomic<int64_t> memory_id_counter{0};

int64_t WallUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ErrorList(const std::vector<Error>& errs) {
  std::string out = "[";
  for (size_t i = 0; i < errs.size(); i++) {
    if (i > 0) out += " ";
    out += errs[i].message();
  }
  return out + "]";
}

}  // namespace

// ---------------------------------------------------------- circuit breaker

bool CircuitBreaker::IsOpen() {
  if (failures_.load() < kThreshold) return false;
  int64_t since = clock_->Now().UnixNano() - last_fail_.load();
  if (since < kResetAfter.count()) return true;
  failures_.store(0);
  return false;
}

void CircuitBreaker::RecordFailure() {
  failures_.fetch_add(1);
  last_fail_.store(clock_->Now().UnixNano());
}

// ---------------------------------------------------------------- the core

HybridStore::HybridStore(Key, HybridStoreConfig config)
    : config_(std::move(config)),
      logger_(config_.logger),
      pg_circuit_(config_.clock),
      memory_(std::make_unique<MemoryState>()) {
  if (!logger_) logger_ = std::make_shared<core::Logger>("hybrid-store");
  mu_.SetReleaseWork([this] { DeliverChange(deferred_scopes_.exchange(0)); });
  api_token_ = config_.api_token;
}

HybridStore::~HybridStore() {
  if (listener_) listener_->Stop();
  UnlockSideStore();
}

Status HybridStore::LockSideStore() {
  std::string path = config_.sqlite_path + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A missing folder is the side store's own failure to report.
  if (fd < 0 && errno == ENOENT) return Ok();
  if (fd < 0) return Fail(Errorf("open store lock {}: {}", path, std::strerror(errno)));
  // flock, not fcntl: SQLite's own locks on the database are fcntl locks,
  // and this one must not be released when SQLite closes a descriptor.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Fail(WrapWith(ErrStoreInUse, fmt::format("{}: {} is locked ({}); stop the other coordinator first",
                                                      ErrStoreInUse.message(), config_.sqlite_path, path)));
    }
    return Fail(Errorf("lock store {}: {}", path, std::strerror(err)));
  }
  lock_fd_.store(fd);
  return Ok();
}

void HybridStore::UnlockSideStore() {
  int fd = lock_fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// Out of line: a second declaration in a header would be another function
// to the analysis, and the lock rules naming it would stop matching.
StoreLock& StoreMu(HybridStore& store) { return store.mu(); }

Result<SQLiteDB*> HybridStore::RequireSQLite() const {
  if (!sqlite_) return Fail(ErrSQLiteNotInitialized);
  return sqlite_.get();
}

HybridStore::FallbackLock HybridStore::LockSQLiteFallback(bool write) {
  if (HasPostgreSQL()) return FallbackLock();
  if (write) mu_.lock();
  else mu_.lock_shared();
  return FallbackLock(&mu_, write);
}

CancelableContext HybridStore::DBContext(const Context& parent) { return WithTimeout(parent, kDBTimeout); }

void HybridStore::NotifyLocked(uint32_t scope) {
  if (closed()) return;
  if (scope & kEventLog) scope_changes_[0].fetch_add(1);
  if (scope & kTokenUse) scope_changes_[1].fetch_add(1);
  if (scope & ~kCountedApart) scope_changes_[2].fetch_add(1);
  if (scope & kNodeRecord) scope_changes_[3].fetch_add(1);
  if (scope & kSiteGateway) scope_changes_[4].fetch_add(1);
  if (scope & kWAFBlocks) scope_changes_[5].fetch_add(1);
  book_.changes.fetch_add(1);
  // Callbacks never run under the store lock: a holder's offers wait for
  // its release.
  if (mu_.HeldByThisThread()) {
    deferred_scopes_.fetch_or(scope);
    mu_.DeferUntilReleased();
  } else {
    DeliverChange(scope);
  }
}

uint64_t HybridStore::ChangeCount(uint32_t scopes) const {
  uint64_t n = 0;
  if (scopes & kEventLog) n += scope_changes_[0].load();
  if (scopes & kTokenUse) n += scope_changes_[1].load();
  if (scopes & ~kCountedApart) n += scope_changes_[2].load();
  if (scopes & kNodeRecord) n += scope_changes_[3].load();
  if (scopes & kSiteGateway) n += scope_changes_[4].load();
  if (scopes & kWAFBlocks) n += scope_changes_[5].load();
  return n;
}

void HybridStore::NotifyOtherProcessWrite() {
  static_assert((kOtherProcess & kCountedApart) == 0, "counted with the rest");
  if (closed()) return;
  scope_changes_[2].fetch_add(1);
  DeliverChange(kOtherProcess, /*save=*/false);
}

void HybridStore::DeliverChange(uint32_t scope, bool save) {
  std::shared_ptr<const SubscriberList> list;
  {
    MutexLock lock(subscribers_mu_);
    list = subscribers_;
  }
  if (list) {
    for (const auto& s : *list) {
      if (s.scopes & scope) s.signal->Notify();
    }
  }
  if (save) save_ch_.Notify();
}

Subscription HybridStore::Subscribe(uint32_t scopes) {
  Subscription sub;
  sub.signal = std::make_shared<ChangeSignal>();
  {
    MutexLock lock(subscribers_mu_);
    if (!subscribers_closed_) {
      auto list = std::make_shared<SubscriberList>(subscribers_ ? *subscribers_ : SubscriberList{});
      list->push_back({sub.signal, scopes});
      subscribers_ = std::move(list);
      std::weak_ptr<HybridStore> weak = weak_from_this();
      std::weak_ptr<ChangeSignal> weak_signal = sub.signal;
      sub.end_ = [weak, weak_signal] {
        auto self = weak.lock();
        auto sig = weak_signal.lock();
        if (!self || !sig) return;
        bool removed = false;
        {
          MutexLock lock(self->subscribers_mu_);
          if (self->subscribers_) {
            auto list = std::make_shared<SubscriberList>(*self->subscribers_);
            auto it = std::find_if(list->begin(), list->end(), [&](const Subscriber& s) { return s.signal == sig; });
            if (it != list->end()) {
              list->erase(it);
              self->subscribers_ = std::move(list);
              removed = true;
            }
          }
        }
        // Outside the mutex: closing runs the signal's callbacks.
        if (removed) sig->Close();
      };
      return sub;
    }
  }
  sub.signal->Close();
  return sub;
}

size_t HybridStore::SubscriberCount() const {
  MutexLock lock(subscribers_mu_);
  return subscribers_ ? subscribers_->size() : 0;
}

// ------------------------------------------------------------ row changes

bool HybridStore::RowChangesHeard() const {
  return listener_ != nullptr && listener_->listening() && !row_change_triggers_failed_.load();
}

Registration HybridStore::OnRowChange(RowChangeFn fn) {
  uint64_t id;
  {
    MutexLock lock(row_change_mu_);
    id = ++next_row_change_fn_;
    auto list = std::make_shared<std::vector<std::pair<uint64_t, RowChangeFn>>>(
        row_change_fns_ ? *row_change_fns_ : std::vector<std::pair<uint64_t, RowChangeFn>>{});
    list->emplace_back(id, std::move(fn));
    row_change_fns_ = std::move(list);
  }
  std::weak_ptr<HybridStore> weak = weak_from_this();
  return Registration([weak, id] {
    auto self = weak.lock();
    if (!self) return false;
    MutexLock lock(self->row_change_mu_);
    if (!self->row_change_fns_) return false;
    auto list = std::make_shared<std::vector<std::pair<uint64_t, RowChangeFn>>>(*self->row_change_fns_);
    auto it = std::find_if(list->begin(), list->end(), [&](const auto& e) { return e.first == id; });
    if (it == list->end()) return false;
    list->erase(it);
    self->row_change_fns_ = std::move(list);
    return true;
  });
}

void HybridStore::DeliverRowChange(std::string_view table, std::string_view id, bool own) {
  std::shared_ptr<const std::vector<std::pair<uint64_t, RowChangeFn>>> list;
  {
    MutexLock lock(row_change_mu_);
    list = row_change_fns_;
  }
  if (list) {
    for (const auto& [n, fn] : *list) fn(table, id, own);
  }
  // After the handlers: whoever sees the count move sees what they did.
  row_changes_.fetch_add(1, std::memory_order_acq_rel);
}

void HybridStore::StartRowChangeListener() {
  if (!pg_ || row_change_triggers_failed_.load()) return;
  std::weak_ptr<HybridStore> weak = weak_from_this();
  auto warned = std::make_shared<std::atomic<bool>>(false);
  PgListener::Handlers h;
  // Whatever changed while nobody listened is unknown: every copy goes.
  h.listening = [weak, warned] {
    if (auto self = weak.lock()) {
      self->DeliverRowChange("", "", false);
      if (warned->exchange(false)) self->logger().Info("row_change_listener_recovered");
    }
  };
  h.notify = [weak](std::string_view payload, int sender) {
    auto self = weak.lock();
    if (!self) return;
    size_t colon = payload.find(':');
    if (colon == std::string_view::npos) return self->DeliverRowChange("", "", false);
    self->DeliverRowChange(payload.substr(0, colon), payload.substr(colon + 1), self->pg_->OwnsBackend(sender));
  };
  h.lost = [weak, warned](const Error& err) {
    auto self = weak.lock();
    if (!self) return;
    self->DeliverRowChange("", "", false);
    // Retried every second; said once until it listens again.
    if (!warned->exchange(true)) self->logger().Warn("row_change_listener_lost", {{"error", err}});
  };
  listener_ = PgListener::Start(*pg_, std::string(kRowChangeChannel), std::move(h));
}

// --------------------------------------------------------- part state

size_t HybridStore::NextPartStateSlot() {
  static std::atomic<size_t> next{0};
  size_t slot = next.fetch_add(1);
  // A fixed table: each type that asks takes one slot for the process.
  if (slot >= kPartStateSlots) std::abort();
  return slot;
}

void* HybridStore::MakePartState(size_t slot, std::shared_ptr<void> (*make)()) {
  MutexLock lock(part_state_mu_);
  if (void* p = part_state_[slot].load(std::memory_order_acquire)) return p;
  std::shared_ptr<void> made = make();
  void* p = made.get();
  part_state_owned_.push_back(std::move(made));
  part_state_[slot].store(p, std::memory_order_release);
  return p;
}

std::string HybridStore::NextMemoryID(std::string_view prefix) {
  int64_t now = WallUnixNanos();
  int64_t cur = memory_id_counter.load();
  int64_t next;
  do {
    next = cur < now ? now : cur + 1;
  } while (!memory_id_counter.compare_exchange_weak(cur, next));
  return fmt::format("{}-{}", prefix, next);
}

Result<int64_t> HybridStore::NextSeq(const Context& ctx, PgQuerier* tx, std::string_view name) {
  if (!HasPostgreSQL()) return NextMemorySeq(*this, name);
  // Sequence names come from the code, never from input; refuse anything
  // else rather than splice it into the statement.
  for (char c : name) {
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return Fail(Errorf("invalid sequence {}", name));
    }
  }
  PgQuerier& q = tx != nullptr ? *tx : static_cast<PgQuerier&>(*pg_);
  VELNOR_ASSIGN_OR_RETURN(PgResult res, q.Exec(ctx, fmt::format("SELECT nextval('{}')", name)));
  VELNOR_ASSIGN_OR_RETURN(auto row, res.First());
  int64_t value = 0;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&value));
  if (value < 0) return Fail(Errorf("invalid sequence {}", name));
  return value;
}

Result<std::string> HybridStore::NextDBID(const Context& ctx, PgQuerier* tx, std::string_view sequence,
                                          std::string_view prefix) {
  if (!HasPostgreSQL()) return NextMemoryID(prefix);
  VELNOR_ASSIGN_OR_RETURN(int64_t n, NextSeq(ctx, tx, sequence));
  return fmt::format("{}-{}", prefix, n);
}

void HybridStore::SetAPIToken(std::string token) {
  MutexLock lock(api_token_mu_);
  api_token_ = std::move(token);
}

std::string HybridStore::GetInternalAPIToken() {
  MutexLock lock(api_token_mu_);
  return api_token_;
}

Status HybridStore::CheckPGCircuit() {
  if (pg_circuit_.IsOpen()) return Fail("postgresql circuit breaker is open");
  return Ok();
}

// ------------------------------------------------------------- persistence

void HybridStore::RecordSnapshotSave(const Status& st) {
  saves_failing_.store(!st, std::memory_order_release);
  // A save that reached the disk is the proof that it takes writes again.
  if (st) side_store_failing_.store(false, std::memory_order_release);
  (st ? snapshot_saves_ : snapshot_save_failures_).fetch_add(1);
  save_events_->Notify();
}

void HybridStore::NoteSideStoreDiskFailure(const Error& err) {
  if (side_store_failing_.exchange(true, std::memory_order_acq_rel)) return;
  // Once per spell: the persistence loop tries a save at every tick until
  // one succeeds.
  logger_->Error("side_store_write_failed",
                 {{"error", err},
                  {"path", config_.sqlite_path},
                  {"impact", HasPostgreSQL() ? "side-store writes fail until the disk takes them"
                                             : "writes are refused with 503 until a snapshot save succeeds"}});
  save_events_->Notify();
}

Status HybridStore::SaveHealth() const {
  if (HasPostgreSQL()) return Ok();
  if (saves_failing_.load(std::memory_order_acquire)) {
    return Fail(
        WrapWith(ErrStoreNotSaving, std::string(ErrStoreNotSaving.message()) + ": the last snapshot save failed"));
  }
  if (side_store_failing_.load(std::memory_order_acquire)) {
    return Fail(WrapWith(ErrStoreNotSaving,
                         std::string(ErrStoreNotSaving.message()) + ": the disk of the side store refused a write"));
  }
  return Ok();
}

namespace {

// Wake-ups of the persistence loop. Shared with the callbacks, which may
// still run while the loop returns.
struct LoopWake {
  Mutex mu;
  CondVar cv;
  bool woke GUARDED_BY(mu) = false;
  void Wake() {
    {
      MutexLock lock(mu);
      woke = true;
    }
    cv.Signal();
  }
};

std::chrono::steady_clock::duration ToSteady(Duration d) { return std::chrono::nanoseconds(d.count()); }

// The next tick strictly after now, on the grid start + k * interval (a
// ticker drops the ticks it missed).
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point tick,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration interval) {
  if (interval <= std::chrono::steady_clock::duration::zero()) return now;
  while (tick <= now) tick += interval;
  return tick;
}

}  // namespace

bool HybridStore::LoopSave(int64_t& consecutive_failures) {
  // A write the disk refused closed the store as a failed save does; the
  // save that opens it again says so too.
  bool refused_write = side_store_failing_.load(std::memory_order_acquire);
  Status st = SaveSnapshot(*this);
  if (st) {
    if (consecutive_failures > 0 || refused_write) {
      logger_->Info("snapshot_save_recovered", {{"failed_attempts", consecutive_failures}});
    }
    consecutive_failures = 0;
    return true;
  }
  consecutive_failures++;
  // Retried every tick; log the first failure and then once a minute.
  if (consecutive_failures == 1 || consecutive_failures % 60 == 0) {
    logger_->Warn("snapshot_save_failed", {{"error", st.error()}, {"attempt", consecutive_failures}});
  }
  return false;
}

void HybridStore::StartPersistence(const Context& ctx) {
  using Steady = std::chrono::steady_clock;
  auto wake = std::make_shared<LoopWake>();
  Registration ctx_reg = ctx.OnDone([wake] { wake->Wake(); });
  Registration close_reg = closed_.OnFire([wake] { wake->Wake(); });

  const auto save_every = ToSteady(config_.persistence.save_interval);
  const auto rows_every = ToSteady(config_.persistence.database_rows_interval);
  const auto maint_every = ToSteady(config_.persistence.maintenance_interval);
  const auto start = Steady::now();
  auto next_save = start + save_every;
  auto next_maint = start + maint_every;
  bool pending = false;
  int64_t failures = 0;
  // With PostgreSQL a change of the rows it keeps is already durable: the
  // document's copy of them (a whole document, its size the mesh's) waits
  // for the longer interval unless anything else changed.
  constexpr uint32_t kOthers = kAllChanges & ~kDatabaseRowScopes;
  uint64_t others_saved = ChangeCount(kOthers);
  auto last_save = start;
  auto only_rows_due = [&](Steady::time_point now) {
    return !HasPostgreSQL() || ChangeCount(kOthers) != others_saved || now - last_save >= rows_every;
  };
  auto save = [&](Steady::time_point now) {
    uint64_t others = ChangeCount(kOthers);
    if (!LoopSave(failures)) return false;
    others_saved = others;
    last_save = now;
    return true;
  };

  for (;;) {
    // While a change waits for the next save, later ones need not wake the
    // loop: their notification stays in the slot until that save is done.
    Registration save_reg = pending ? Registration() : save_ch_.OnReady([wake] { wake->Wake(); });
    {
      // steady_clock is CLOCK_MONOTONIC, the clock of WaitUntil.
      int64_t until = std::chrono::nanoseconds(std::min(next_save, next_maint).time_since_epoch()).count();
      MutexLock lock(wake->mu);
      while (!wake->woke && wake->cv.WaitUntil(wake->mu, until)) {
      }
      wake->woke = false;
    }
    if (ctx.Done() || closed()) {
      if (save_ch_.TryTake()) pending = true;
      if (pending && !closed()) LoopSave(failures);
      return;
    }
    if (!pending && save_ch_.TryTake()) pending = true;
    auto now = Steady::now();
    if (now >= next_save) {
      next_save = NextTick(next_save, now, save_every);
      // A failed save stays pending and is tried again at the next tick;
      // so is one that failed elsewhere, which the write gate waits on.
      if (((pending && only_rows_due(now)) || saves_failing_.load() || side_store_failing_.load()) && save(now)) {
        pending = false;
      }
    }
    if (now >= next_maint) {
      next_maint = NextTick(next_maint, now, maint_every);
      RunRetentionSweep(*this);
    }
  }
}

std::shared_ptr<StopSignal> HybridStore::StartPersistenceAsync(const Context& ctx) {
  auto done = std::make_shared<StopSignal>();
  std::thread([self = shared_from_this(), ctx, done] {
    self->StartPersistence(ctx);
    done->Fire();
  }).detach();
  return done;
}

// ----------------------------------------------------------- construction

Status HybridStore::OpenPostgreSQL() {
  PgPoolOptions options;  // 50 open, 20 idle, 5-minute life, 1-minute idle
  auto pool = PgPool::Open(config_.pg_url, options);
  if (!pool) return Fail(Wrap(pool.error(), "failed to open PostgreSQL connection"));
  auto ping = WithTimeout(Context::Background(), Duration::Seconds(5));
  Status st = (*pool)->Ping(ping.ctx);
  ping.cancel();
  if (!st) {
    (*pool)->Close().IgnoreError("the ping error is what the caller needs");
    return Fail(Wrap(st.error(), "failed to ping PostgreSQL"));
  }
  pg_ = std::move(*pool);
  logger_->Info("postgresql_initialized", {{"max_open_conns", options.max_open},
                                           {"max_idle_conns", options.max_idle},
                                           {"conn_max_life", "5m"},
                                           {"conn_max_idle", "1m"}});
  return Ok();
}

Status HybridStore::InitPostgreSQL() {
  if (auto st = OpenPostgreSQL(); !st) return Fail(Wrap(st.error(), "failed to initialize PostgreSQL"));
  // Its failure text already names the step.
  VELNOR_RETURN_IF_ERROR(InitPostgresSchema(pg_.get(), logger_.get()));
  // The parts' steps, in the order existing installations ran them.
  static constexpr std::string_view kEstablishedOrder[] = {"dns.all_group", "core.indexes", "waf.tables",
                                                           "relays.runtime_tables"};
  for (const PostgresStartStep* step : InRunOrder<PostgresStartStep>(
           kEstablishedOrder, RegisteredStoreParts(), [](const StorePart& p) { return p.PostgresStartSteps(); })) {
    Status st = step->run(*this);
    if (st) continue;
    if (step->warn_event.empty()) {
      // A step whose errors name their own failure needs no prefix.
      if (step->fatal_prefix.empty()) return Fail(st.error());
      return Fail(Wrap(st.error(), step->fatal_prefix));
    }
    logger_->Warn(step->warn_event, {{"error", st.error()}});
  }
  return Ok();
}

// The settings of the side store's one connection; the first statement
// also makes the connection.
Status HybridStore::ApplySQLitePragmas() {
  static constexpr std::pair<std::string_view, std::string_view> kPragmas[] = {
      {"journal_mode", "WAL"}, {"synchronous", "NORMAL"}, {"cache_size", "-64000"},
      {"temp_store", "MEMORY"}, {"mmap_size", "268435456"}, {"foreign_keys", "ON"},
      {"busy_timeout", "5000"},
  };
  auto [ctx, cancel] = DBContext();
  for (const auto& [name, value] : kPragmas) {
    auto r = sqlite_->Exec(ctx, fmt::format("PRAGMA {} = {}", name, value));
    if (!r) {
      cancel();
      return Fail(Wrap(r.error(), fmt::format("failed to set SQLite pragma {}", name)));
    }
  }
  cancel();
  auto ping = WithTimeout(Context::Background(), Duration::Seconds(5));
  Status st = sqlite_->Ping(ping.ctx);
  ping.cancel();
  if (!st) return Fail(Wrap(st.error(), "failed to ping SQLite"));
  return Ok();
}

Status HybridStore::ReconnectSQLiteLocked() {
  VELNOR_RETURN_IF_ERROR(RequireSQLite());
  return ApplySQLitePragmas();
}

Status HybridStore::OpenSQLite() {
  sqlite_ = std::make_unique<SQLiteDB>(config_.sqlite_path);
  // The store owns the handle, so the observer never outlives it.
  sqlite_->OnDiskFailure([this](const Error& err) { NoteSideStoreDiskFailure(err); });
  if (auto st = ApplySQLitePragmas(); !st) {
    sqlite_->Close().IgnoreError("the pragma error is what the caller needs");
    sqlite_.reset();
    return st;
  }
  logger_->Info("sqlite_initialized", {{"path", config_.sqlite_path},
                                       {"journal", "WAL"},
                                       {"cache_size", "64MB"},
                                       {"mmap_size", "256MB"}});
  return Ok();
}

namespace {

// Builds and upgrades the side store's schema under the write side of the
// lock, with one deadline for every step.
Status InitSQLiteSchema(HybridStore& store) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  StoreWriteLock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  // One transaction for the whole build: on a new file it is a hundred
  // statements, each its own commit otherwise. Nothing else uses the
  // connection before the store is returned, so no other write can land
  // inside it.
  Status st = Ok();
  if (auto begun = db->Exec(ctx, "BEGIN IMMEDIATE"); !begun) st = Fail(begun.error());
  if (st) {
    st = BuildSQLiteSchemaLocked(ctx, *db);
    auto end = db->Exec(ctx, st ? "COMMIT" : "ROLLBACK");
    if (st && !end) st = Fail(end.error());
  }
  cancel();
  if (!st) return st;
  store.logger().Info("sqlite_schema_initialized");
  return Ok();
}

}  // namespace

Result<std::shared_ptr<HybridStore>> NewHybridStore(HybridStoreConfig config) {
  auto store = std::make_shared<HybridStore>(HybridStore::Key{}, std::move(config));
  if (!TrimSpace(store->config_.sqlite_path).empty()) {
    if (auto st = store->LockSideStore(); !st) return Fail(Wrap(st.error(), "failed to lock the store"));
  }

  // Everything that the side store holds (the CA rows, settings, audit log,
  // snapshot) would fail at its first use without it; refuse to start.
  if (!store->config_.pg_url.empty()) {
    if (auto st = store->InitPostgreSQL(); !st) {
      if (store->pg_) store->pg_->Close().IgnoreError("the start-up error is what the caller needs");
      return Fail(st.error());
    }
  }
  if (TrimSpace(store->config_.sqlite_path).empty()) {
    if (store->pg_) store->pg_->Close().IgnoreError("the start-up error is what the caller needs");
    return Fail(
        "failed to initialize SQLite: no SQLite path configured: the store path must be set to start the "
        "coordinator");
  }
  if (auto st = store->OpenSQLite(); !st) {
    if (store->pg_) store->pg_->Close().IgnoreError("the start-up error is what the caller needs");
    return Fail(Wrap(st.error(), "failed to initialize SQLite"));
  }
  if (auto st = InitSQLiteSchema(*store); !st) {
    store->Close().IgnoreError("the start-up error is what the caller needs");
    return Fail(Wrap(st.error(), "failed to initialize SQLite schema"));
  }

  if (store->config_.side_store_opened) store->config_.side_store_opened(*store);
  if (!store->HasPostgreSQL()) {
    for (const StorePart* part : RegisteredStoreParts()) part->PrepareMemory(*store);
  }

  if (auto st = LoadSnapshotAtStart(*store); !st) {
    if (!st.error().Is(ErrSnapshotSetAside)) {
      store->Close().IgnoreError("the restore error is what the caller needs");
      return Fail(Wrap(st.error(), "failed to restore snapshot"));
    }
    store->logger().Warn("snapshot_restore_failed", {{"error", st.error()}});
  }

  if (auto st = RepairNodeDNSNames(*store); !st) {
    store->logger().Warn("node_dns_repair_failed", {{"error", st.error()}});
  }
  // A state with address problems starts all the same (it may only be
  // repaired through the API); say so once, as readiness will.
  if (CountStoredNodeAddressIssues(store.get(), /*with_key_duplicates=*/true) > 0) {
    if (auto issues = CheckNodeAddressIssues(store.get()); !issues.empty()) {
      store->logger().Error("node_address_integrity_failed",
                            {{"issues", static_cast<int64_t>(issues.size())},
                             {"error", NodeAddressValidationError(issues)},
                             {"remedy", "see /v1/system/integrity; delete or re-enrol the nodes named"}});
    }
  }

  if (store->pg_) {
    if (auto st = PreparePgStatements(*store->pg_, store->stmts_); !st) {
      store->Close().IgnoreError("the start-up error is what the caller needs");
      return Fail(Wrap(st.error(), "failed to prepare statements"));
    }
  }

  // Last: the triggers' steps have run, and copies may be kept from now on.
  store->StartRowChangeListener();

  store->backups_ = std::make_unique<Backups>(MakeBackupStore(store), store->config_.backup, store->logger_.get(),
                                              store->config_.clock);

  store->logger().Info("hybrid_store_initialized",
                       {{"postgresql", store->HasPostgreSQL()}, {"sqlite", store->HasSQLite()}});
  return store;
}

Status HybridStore::Close() {
  MutexLock close_lock(close_mu_);
  if (closed()) return Ok();
  std::vector<Error> errs;
  // A change that the persistence loop has not saved yet (or a store whose
  // loop never ran) is saved here, so that a shutdown keeps it.
  if (sqlite_ && book_.changes.load() != book_.saved_changes.load()) {
    if (auto st = SaveSnapshot(*this); !st) {
      logger_->Warn("snapshot_save_failed", {{"error", st.error()}, {"attempt", int64_t{1}}});
      // What is lost: the changes made since the last save that reached
      // the disk (without PostgreSQL the entities themselves).
      uint64_t lost = book_.changes.load() - book_.saved_changes.load();
      errs.push_back(Wrap(st.error(),
                          fmt::format("snapshot save error: {} change(s) to the {} since the last saved snapshot "
                                      "are not saved in {}",
                                      lost,
                                      HasPostgreSQL() ? "state kept beside PostgreSQL"
                                                      : "entities (nodes, keys, tokens, users, policy and the rest)",
                                      config_.sqlite_path)));
    }
  }
  closed_.Fire();
  if (listener_) listener_->Stop();
  ClosePgStatements(stmts_);
  std::shared_ptr<const SubscriberList> subscribers;
  {
    MutexLock lock(subscribers_mu_);
    subscribers_closed_ = true;
    subscribers = std::exchange(subscribers_, nullptr);
  }
  // Outside the mutex: a callback that sees the close may end its own
  // subscription.
  if (subscribers) {
    for (const auto& s : *subscribers) s.signal->Close();
  }
  if (pg_) {
    if (auto st = pg_->Close(); !st) errs.push_back(Wrap(st.error(), "PostgreSQL close error"));
  }
  if (sqlite_) {
    StoreWriteLock lock(mu());
    if (auto st = sqlite_->Close(); !st) errs.push_back(Wrap(st.error(), "SQLite close error"));
  }
  UnlockSideStore();
  if (!errs.empty()) return Fail(Errorf("errors closing hybrid store: {}", ErrorList(errs)));
  logger_->Info("hybrid_store_closed");
  return Ok();
}

}  // namespace velnor::store
