#include "store/snapshot.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json_stream.h"
#include "base/memory.h"
#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/nodes_part.h"
#include "store/sqlite_db.h"
#include "types/store_error.h"

namespace velnor::store {

void StoreSnapshot::WriteJson(json::Writer& w) const { SnapshotJson<StoreSnapshot, StoreParts>::Write(w, *this); }

Status StoreSnapshot::ReadJson(const json::Value& v) { return SnapshotJson<StoreSnapshot, StoreParts>::Read(v, *this); }

namespace {

// A null document is an empty one, as for ReadJson.
bool SnapshotScalar(void*, const json::stream::Scalar& v) { return v.kind == json::stream::Scalar::kNull; }
bool SnapshotObject(void* p, json::stream::Slot& frame) {
  frame = json::stream::Slot{p, &StoreSnapshot::StreamOps()};
  return true;
}

template <typename Q>
bool FindInPart(StoreSnapshot& doc, std::string_view key, bool fold, json::stream::Slot& value, size_t& index) {
  if constexpr (part_detail::kHasSnapshot<Q>) {
    bool found = json::stream::FindSlot(static_cast<typename Q::Snapshot&>(doc), key, fold, value, index);
    if constexpr (requires { Q::kSnapshotMembersFromDatabase; }) {
      if (found && doc.skip_database_members) value = json::stream::Skip();
    }
    return found;
  } else {
    return false;
  }
}

// One key by SnapshotJson's rules: an exact match in any part first, then
// without regard to case; a member met twice refuses.
template <typename... P>
bool FindInParts(PartList<P...>, json::stream::Frame& f, StoreSnapshot& doc, std::string_view key,
                 json::stream::Slot& value) {
  size_t index = 0;
  bool found = (FindInPart<P>(doc, key, false, value, index) || ...);
  if (!found) {
    index = 0;
    found = (FindInPart<P>(doc, key, true, value, index) || ...);
  }
  if (!found) {
    value = json::stream::Skip();
    return true;
  }
  return f.MarkSeen(index);
}

bool SnapshotKey(json::stream::Frame& f, std::string_view key, json::stream::Slot& value) {
  return FindInParts(StoreParts{}, f, *static_cast<StoreSnapshot*>(f.slot.obj), key, value);
}

}  // namespace

const json::stream::Ops& StoreSnapshot::StreamOps() {
  static constexpr json::stream::Ops ops{nullptr, nullptr, &SnapshotScalar, &SnapshotObject, &SnapshotKey, nullptr,
                                         nullptr};
  return ops;
}

namespace {

constexpr std::string_view kUpsertSnapshot =
    "INSERT INTO snapshots (id, data, version, created_at) VALUES (1, $1, $2, datetime('now')) "
    "ON CONFLICT(id) DO UPDATE SET data = excluded.data, version = excluded.version, "
    "created_at = excluded.created_at";

// kUpsertSnapshot's arguments for the document data, which is moved into
// them and given back when they go: hundreds of megabytes are bound where
// they lie, not copied.
class SnapshotRowArgs {
 public:
  explicit SnapshotRowArgs(std::string& data) : data_(data) {
    args_.reserve(2);
    args_.emplace_back(std::move(data));
    args_.emplace_back(kSnapshotVersion);
  }
  ~SnapshotRowArgs() { data_ = args_[0].TakeText(); }
  SnapshotRowArgs(const SnapshotRowArgs&) = delete;
  SnapshotRowArgs& operator=(const SnapshotRowArgs&) = delete;
  const SqlArgs& get() const { return args_; }

 private:
  std::string& data_;
  SqlArgs args_;
};

// Stores data and drops the enrolment rows it covers, in one transaction.
// book is the store's, named so the analysis sees its write_mu held.
Status WriteEncodedLocked(HybridStore& store, [[maybe_unused]] HybridStore::SnapshotBook& book, const Context& ctx,
                          std::string& data, int64_t enrolled_upto) REQUIRES(book.write_mu) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  store.sqlite_write_ops().fetch_add(1);
  SnapshotRowArgs row(data);
  const SqlArgs& args = row.get();
  if (enrolled_upto <= 0) {
    auto r = db->Exec(ctx, kUpsertSnapshot, args);
    if (!r) return Fail(r.error());
    return Ok();
  }
  VELNOR_ASSIGN_OR_RETURN(SQLiteTx tx, db->Begin(ctx));
  if (auto r = tx.Exec(ctx, kUpsertSnapshot, args); !r) return Fail(r.error());
  VELNOR_RETURN_IF_ERROR(DropEnrolledNodes(tx, ctx, enrolled_upto));
  return tx.Commit();
}

// Writes data as build `build` unless a newer build was written already.
Status WriteInOrder(HybridStore& store, const Context& ctx, uint64_t build, uint64_t changes_seen,
                    std::string& data, int64_t enrolled_upto) {
  auto& book = store.snapshot_book();
  MutexLock lock(book.write_mu);
  if (build < book.written_build) return Ok();
  VELNOR_RETURN_IF_ERROR(WriteEncodedLocked(store, book, ctx, data, enrolled_upto));
  book.written_build = build;
  uint64_t prev = book.saved_changes.load();
  while (prev < changes_seen && !book.saved_changes.compare_exchange_weak(prev, changes_seen)) {
  }
  return Ok();
}

// The book's kept buffer, lent to one save for its scope. A save running
// beside it starts from an empty one.
class SaveBuffer {
 public:
  explicit SaveBuffer(HybridStore::SnapshotBook& book) : book_(book) {
    MutexLock lock(book_.buffer_mu);
    buf_.swap(book_.buffer);
  }
  ~SaveBuffer() {
    buf_.clear();
    MutexLock lock(book_.buffer_mu);
    if (buf_.capacity() > book_.buffer.capacity()) buf_.swap(book_.buffer);
  }
  std::string& get() { return buf_; }

 private:
  HybridStore::SnapshotBook& book_;
  std::string buf_;
};

// One thread of the process at the lowest priority that runs the saves'
// encoding and writing, one job at a time: when the cores are busy, the
// request and I/O threads go first and a save waits.
class LowPriorityWorker {
 public:
  static LowPriorityWorker& Get() {
    // Never destroyed: its thread may outlive every store.
    static LowPriorityWorker* w = new LowPriorityWorker();
    return *w;
  }

  // Runs fn on the worker and returns when it has returned.
  void Run(const std::function<void()>& fn) {
    Job job{&fn};
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
  };

  LowPriorityWorker() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    // Both are allowed without privileges; a refusal leaves the thread as
    // it was.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    sched_param none{};
    sched_setscheduler(0, SCHED_BATCH, &none);
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*job->fn)();
      lock.lock();
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
};

// Encodes snap, sealed in place, into out, whose capacity is reused.
Status EncodeInPlace(HybridStore& store, StoreSnapshot& snap, std::string& out) {
  for (const StorePart* part : RegisteredStoreParts()) part->SealForStorage(store, snap);
  out.clear();
  json::Writer w(&out);
  json::Write(w, snap);
  if (!w.ok()) return Fail(Wrap(Error("json: unsupported value"), "encode snapshot"));
  return Ok();
}

Status EncodeInto(HybridStore& store, StoreSnapshot snap, std::string& out) { return EncodeInPlace(store, snap, out); }

// What PostgreSQL holds, read without the store lock (its reads take none).
// A copy for_storage is only encoded and written (StoreSnapshot::for_storage).
StoreSnapshot CopyDatabase(HybridStore& store, const Context& ctx, bool for_storage = false) {
  StoreSnapshot snap;
  snap.for_storage = for_storage;
  Time now = store.clock().Now();
  for (const StorePart* part : RegisteredStoreParts()) part->CopyDatabase(store, snap, ctx, now);
  return snap;
}

// With PostgreSQL the loop's saves keep the database's members from one
// save to the next: while nothing changed but what the parts follow
// themselves (heartbeats' rows, token uses), a save reads only those rows.
// Anything else read afresh: a change of another scope, a row change heard
// from the database, the listener away (others' writes go unheard), a
// failed read, and once a minute in any case, for what nobody signals (the
// heartbeats another coordinator records).
constexpr uint32_t kFollowedScopes = HybridStore::kNodeRecord | HybridStore::kTokenUse;
constexpr uint32_t kCopiedScopes = HybridStore::kAllChanges & ~(kFollowedScopes | HybridStore::kEventLog |
                                                               HybridStore::kWAFBlocks | HybridStore::kSiteGateway);
constexpr int64_t kReadWholeEveryNs = Duration::Seconds(60).count();

struct KeptDatabaseCopy {
  Mutex mu;
  std::optional<StoreSnapshot> copy GUARDED_BY(mu);  // the parts' database members alone
  uint64_t build GUARDED_BY(mu) = 0;                 // of the save that kept it
  uint64_t changes GUARDED_BY(mu) = 0;               // as counted before it was read
  uint64_t row_changes GUARDED_BY(mu) = 0;
  int64_t read_at_ns GUARDED_BY(mu) = 0;             // when it was read whole
};

// A save's copy of the database's members and what to keep it with.
struct SaveCopy {
  StoreSnapshot snap;
  uint64_t changes = 0, row_changes = 0;
  int64_t read_at_ns = 0;
};

SaveCopy CopyDatabaseForSave(HybridStore& store, const Context& ctx) {
  auto& kept = store.PartState<KeptDatabaseCopy>();
  SaveCopy out;
  // Counted before any read: a change during the reads is seen next time.
  out.changes = store.ChangeCount(kCopiedScopes);
  out.row_changes = store.RowChangeCount();
  const bool heard = store.RowChangesHeard();
  const int64_t now = MonotonicNanos();
  bool whole = true;
  {
    MutexLock lock(kept.mu);
    if (kept.copy && heard && kept.changes == out.changes && kept.row_changes == out.row_changes &&
        now - kept.read_at_ns < kReadWholeEveryNs) {
      out.snap = std::move(*kept.copy);
      out.read_at_ns = kept.read_at_ns;
      whole = false;
    }
    kept.copy.reset();
  }
  if (whole) {
    out.snap = CopyDatabase(store, ctx, /*for_storage=*/true);
    out.read_at_ns = now;
  }
  // Also after a whole read: what the parts followed until now is in it,
  // and they start over.
  for (const StorePart* part : RegisteredStoreParts()) part->RefreshDatabaseCopy(store, out.snap, ctx);
  return out;
}

// Keeps the database's members of a save's document (after it was written)
// for the next save, unless a later save kept its own.
void KeepDatabaseCopy(HybridStore& store, uint64_t build, StoreSnapshot& saved, const SaveCopy& copy) {
  if (!saved.unreadable.empty()) return;
  StoreSnapshot members;
  for (const StorePart* part : RegisteredStoreParts()) part->MoveDatabaseMembers(saved, members);
  auto& kept = store.PartState<KeptDatabaseCopy>();
  MutexLock lock(kept.mu);
  if (build < kept.build) return;
  kept.copy = std::move(members);
  kept.build = build;
  kept.changes = copy.changes;
  kept.row_changes = copy.row_changes;
  kept.read_at_ns = copy.read_at_ns;
}

// Adds the memory and side-store state to a copy of the database's: each
// part's members, as small as the part makes them (nodes as shared
// pointers); FinishCopy completes the copy after the lock is released.
void CopyLockedInto(HybridStore& store, const Context& ctx, StoreSnapshot& snap) REQUIRES(StoreMu(store)) {
  Time now = store.clock().Now();
  for (const StorePart* part : RegisteredStoreParts()) part->CopyLocked(store, snap, ctx, now);
}

StoreSnapshot CopyStateLocked(HybridStore& store, const Context& ctx, bool for_storage) REQUIRES(StoreMu(store)) {
  StoreSnapshot snap = CopyDatabase(store, ctx, for_storage);
  CopyLockedInto(store, ctx, snap);
  return snap;
}

Status CheckReadable(const StoreSnapshot& snap) {
  if (snap.unreadable.empty()) return Ok();
  // Only failed database reads leave a member unreadable: an outage.
  return Fail(types::StoreUnavailable(
      Error(fmt::format("snapshot copy failed: unreadable {}", Join(snap.unreadable, ", ")))));
}

StoreSnapshot Finish(StoreSnapshot snap) {
  for (const StorePart* part : RegisteredStoreParts()) part->FinishCopy(snap);
  return snap;
}

}  // namespace

StoreSnapshot SnapshotLocked(HybridStore& store, const Context& ctx) {
  return Finish(CopyStateLocked(store, ctx, /*for_storage=*/false));
}

Result<std::string> EncodeSnapshotForStorage(HybridStore& store, StoreSnapshot snap) {
  std::string out;
  VELNOR_RETURN_IF_ERROR(EncodeInto(store, std::move(snap), out));
  return out;
}

Status SaveSnapshotLocked(HybridStore& store, const Context& ctx) {
  VELNOR_RETURN_IF_ERROR(store.RequireSQLite());
  auto& book = store.snapshot_book();
  uint64_t changes_seen = book.changes.load();
  uint64_t build = book.next_build.fetch_add(1) + 1;
  StoreSnapshot snap = Finish(CopyStateLocked(store, ctx, /*for_storage=*/true));
  if (Status readable = CheckReadable(snap); !readable) {
    store.RecordSnapshotSave(readable);
    return readable;
  }
  int64_t enrolled_upto = snap.enrolled_upto;
  SaveBuffer buf(book);
  VELNOR_RETURN_IF_ERROR(EncodeInto(store, std::move(snap), buf.get()));
  Status st = WriteInOrder(store, ctx, build, changes_seen, buf.get(), enrolled_upto);
  store.RecordSnapshotSave(st);
  return st;
}

Status SaveSnapshot(HybridStore& store) {
  VELNOR_RETURN_IF_ERROR(store.RequireSQLite());
  auto [ctx, cancel] = HybridStore::DBContext();
  auto& book = store.snapshot_book();
  uint64_t changes_seen = 0;
  uint64_t build = 0;
  // The change count and the build are taken together under the lock and
  // before any read: a save never counts as saved a change its copy may
  // miss, and of two saves the later build counts no less.
  auto number = [&] {
    changes_seen = book.changes.load();
    build = book.next_build.fetch_add(1) + 1;
  };
  StoreSnapshot copy;
  SaveCopy database_copy;
  const bool database = store.HasPostgreSQL();
  if (database) {
    // What PostgreSQL holds is read without the lock (those reads take
    // none), so side-store readers do not wait for it.
    {
      StoreWriteLock lock(store.mu());
      number();
    }
    database_copy = CopyDatabaseForSave(store, ctx);
    copy = std::move(database_copy.snap);
  }
  {
    // Only the copy of the memory and side-store state needs the lock;
    // building the document, encoding and the write run after it, so
    // writers wait for a copy of pointers, not for the disk.
    StoreWriteLock lock(store.mu());
    int64_t start = MonotonicNanos();
    if (!database) number();
    CopyLockedInto(store, ctx, copy);
    book.last_lock_hold_ns.store(MonotonicNanos() - start);
  }
  int64_t enrolled_upto = copy.enrolled_upto;
  Status st = CheckReadable(copy);
  if (st) {
    LowPriorityWorker::Get().Run([&] {
      try {
        SaveBuffer buf(book);
        StoreSnapshot doc = Finish(std::move(copy));
        st = EncodeInPlace(store, doc, buf.get());
        // The write's deadline starts with the write: on busy cores this
        // thread may wait long for its turn to encode, which is no
        // database failure.
        auto write = HybridStore::DBContext();
        if (st) st = WriteInOrder(store, write.ctx, build, changes_seen, buf.get(), enrolled_upto);
        write.cancel();
        if (st && database) KeepDatabaseCopy(store, build, doc, database_copy);
      } catch (const std::exception& e) {
        st = Fail(Errorf("save snapshot: {}", e.what()));
      }
    });
  }
  cancel();
  store.RecordSnapshotSave(st);
  if (database) {
    // The document is a copy of what PostgreSQL holds, written every few
    // seconds while nodes report: between saves neither the side store's
    // cache of its pages nor what a whole read freed in the middle of the
    // heap needs to stay. Here, not on the worker: a trim holds the arenas.
    if (auto db = store.RequireSQLite(); db) (*db)->ReleaseMemory();
    ReturnFreedMemory();
  }
  return st;
}

Result<StoreSnapshot> ExportSnapshot(HybridStore& store) {
  auto [ctx, cancel] = HybridStore::DBContext();
  StoreSnapshot copy = CopyDatabase(store, ctx);
  StoreWriteLock lock(store.mu());
  CopyLockedInto(store, ctx, copy);
  cancel();
  lock.Unlock();
  VELNOR_RETURN_IF_ERROR(CheckReadable(copy));
  return Finish(std::move(copy));
}

Status ValidateAndMigrateSnapshot(HybridStore& store, StoreSnapshot& snap) {
  for (const StorePart* part : RegisteredStoreParts()) VELNOR_RETURN_IF_ERROR(part->Validate(store, snap));
  return Ok();
}

void LoadSnapshotLocked(HybridStore& store, const StoreSnapshot& snap) {
  Time now = store.clock().Now();
  for (const StorePart* part : RegisteredStoreParts()) part->RestoreLocked(store, snap, now);
}

void LoadSnapshotLocked(HybridStore& store, StoreSnapshot&& snap) {
  Time now = store.clock().Now();
  for (const StorePart* part : RegisteredStoreParts()) part->RestoreTakingLocked(store, snap, now);
}

namespace {

// DecodeStoredSnapshot after the document was read.
Result<StoreSnapshot> CompleteStoredSnapshot(HybridStore& store, StoreSnapshot snap, SQLiteDB* enrolled_from,
                                             bool accept_address_issues) {
  snap.accept_address_issues = accept_address_issues;
  if (enrolled_from) {
    auto [ctx, cancel] = HybridStore::DBContext();
    Status merged = MergeEnrolledNodes(*enrolled_from, ctx, snap);
    cancel();
    VELNOR_RETURN_IF_ERROR(merged);
  }
  if (auto st = ValidateAndMigrateSnapshot(store, snap); !st) {
    return Fail(Wrap(st.error(), "snapshot validation failed"));
  }
  return snap;
}

}  // namespace

Result<StoreSnapshot> DecodeStoredSnapshot(HybridStore& store, std::string_view data, SQLiteDB* enrolled_from,
                                           bool accept_address_issues) {
  StoreSnapshot snap;
  if (auto st = json::stream::DecodeOnePass(data, snap); !st) return Fail(Wrap(st.error(), "decode snapshot"));
  return CompleteStoredSnapshot(store, std::move(snap), enrolled_from, accept_address_issues);
}

namespace {

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Errorf("write: {}", std::strerror(errno)));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Writes data to a new file beside the side store, private to the owner
// (it holds key hashes) and durable before the first save may replace the
// row. Returns the file's path.
Result<std::string> SetAsideSnapshot(HybridStore& store, std::string_view data) {
  std::string stamp = store.clock().Now().UTC().Format("20060102T150405Z");
  for (int i = 1; i <= 100; i++) {
    std::string path = fmt::format("{}.unreadable-snapshot-{}{}.json", store.sqlite_path(), stamp,
                                   i == 1 ? "" : fmt::format("-{}", i));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
    Status st = WriteAll(fd, data);
    if (st && ::fsync(fd) != 0) st = Fail(Errorf("fsync {}: {}", path, std::strerror(errno)));
    if (::close(fd) != 0 && st) st = Fail(Errorf("close {}: {}", path, std::strerror(errno)));
    if (st) {
      std::string dir = std::filesystem::path(path).parent_path().string();
      int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd < 0 || ::fsync(dfd) != 0) st = Fail(Errorf("fsync {}: {}", dir, std::strerror(errno)));
      if (dfd >= 0) ::close(dfd);
    }
    if (!st) {
      ::unlink(path.c_str());
      return Fail(st.error());
    }
    return path;
  }
  return Fail("no free file name");
}

}  // namespace

const Error ErrSnapshotSetAside("stored snapshot set aside");

Status LoadSnapshotAtStart(HybridStore& store) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  StoreWriteLock lock(store.mu());
  // The first save writes a document of about the loaded one's size: room
  // for it now spares that save the copies of a growing buffer.
  auto reserve_for_save = [&book = store.snapshot_book()](size_t loaded) {
    MutexLock keep(book.buffer_mu);
    book.buffer.reserve(loaded + loaded / 4);
  };
  {
    // The document decoded as its pages are read, without a copy of the
    // whole text. A missing row, a damaged one, a document the one pass
    // does not take and one that fails its checks go the way of the query
    // below, which tells them apart and handles each as it always has.
    auto [ctx, cancel] = HybridStore::DBContext();
    StoreSnapshot snap;
    // With PostgreSQL its rows are what the document's copy of them stood
    // for: a whole mesh of records read only to be dropped.
    snap.skip_database_members = store.HasPostgreSQL();
    json::stream::PartsReader reader(json::stream::Slot{&snap, json::stream::OpsOf<StoreSnapshot>()});
    size_t size = 0;
    Status read = db->ReadBytes(ctx, "snapshots", "data", 1, size_t{1} << 20, [&](std::string_view part) {
      size += part.size();
      return reader.Write(part);
    });
    cancel();
    if (read && reader.Finish()) {
      auto done = CompleteStoredSnapshot(store, std::move(snap), db, /*accept_address_issues=*/true);
      if (done) {
        LoadSnapshotLocked(store, std::move(*done));
        reserve_for_save(size);
        return Ok();
      }
    }
  }
  auto [ctx, cancel] = HybridStore::DBContext();
  auto row = db->QueryRow(ctx, "SELECT data FROM snapshots WHERE id = 1");
  cancel();
  if (!row) {
    if (!row.error().Is(ErrNoRows)) return Fail(Wrap(row.error(), "read stored snapshot"));
    // Nodes enrolled before any snapshot was stored.
    auto [ctx2, cancel2] = HybridStore::DBContext();
    Status restored = RestoreEnrolledNodesLocked(store, *db, ctx2);
    cancel2();
    return restored;
  }
  // A NULL is a damaged row like any other.
  std::string data = row->TakeNullableText(0).value_or("");
  auto snap = DecodeStoredSnapshot(store, data, db, /*accept_address_issues=*/true);
  if (!snap) {
    if (IsNodeAddressValidationError(snap.error()) || snap.error().Is(ErrEnrolledNodesUnreadable)) {
      return Fail(snap.error());
    }
    // This binary cannot use the document (newer, truncated, damaged); the
    // first save would replace it, so keep it where no save reaches.
    auto path = SetAsideSnapshot(store, data);
    if (!path) {
      return Fail(Wrap(path.error(), fmt::format("stored snapshot is unusable ({}) and could not be set aside",
                                                 snap.error().message())));
    }
    store.logger().Warn("snapshot_set_aside", {{"path", *path}, {"error", snap.error()}});
    return Fail(WrapWith(ErrSnapshotSetAside, snap.error().message()));
  }
  LoadSnapshotLocked(store, std::move(*snap));
  reserve_for_save(data.size());
  return Ok();
}

const Error ErrSnapshotImportNeedsOfflineRestore(
    "snapshot import for PostgreSQL-backed stores is not supported by the live API; use offline restore tooling");

Status ImportSnapshot(HybridStore& store, StoreSnapshot snap, const ImportPrepare& prepare) {
  if (auto st = ValidateAndMigrateSnapshot(store, snap); !st) {
    return Fail(Wrap(st.error(), "snapshot validation failed"));
  }
  if (store.HasPostgreSQL()) return Fail(ErrSnapshotImportNeedsOfflineRestore);
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  StoreWriteLock lock(store.mu());
  if (prepare) {
    const MemoryState& mem = store.MemoryLocked();
    VELNOR_RETURN_IF_ERROR(prepare(snap, HeldRecords{mem.api_tokens.all(), mem.nodes}));
  }
  auto [ctx, cancel] = HybridStore::DBContext();
  struct Cancel {
    std::function<void()>& c;
    ~Cancel() { c(); }
  } cancel_on_exit{cancel};
  // The row and every part's side-store tables change in one transaction,
  // and the memory state only after it committed: an import that fails
  // anywhere leaves the store as it was. The write order lock comes before
  // the connection, as in the loop's saves.
  auto& book = store.snapshot_book();
  MutexLock order(book.write_mu);
  uint64_t build = book.next_build.fetch_add(1) + 1;
  SaveBuffer buf(book);
  VELNOR_RETURN_IF_ERROR(EncodeInto(store, snap, buf.get()));
  // SQLite builds the row's record in fresh memory the size of the stored
  // document, beside both states; what decoding and encoding freed goes
  // back to the kernel first instead of adding to that peak.
  malloc_trim(0);
  VELNOR_ASSIGN_OR_RETURN(SQLiteTx tx, db->Begin(ctx));
  {
    SnapshotRowArgs row(buf.get());
    auto written = tx.Exec(ctx, kUpsertSnapshot, row.get());
    store.sqlite_write_ops().fetch_add(1);
    if (!written) return Fail(written.error());
  }
  // Rows of nodes enrolled before the import go with the state it replaces.
  VELNOR_RETURN_IF_ERROR(DropEnrolledNodes(tx, ctx, std::numeric_limits<int64_t>::max()));
  Time now = store.clock().Now();
  for (const StorePart* part : RegisteredStoreParts()) {
    VELNOR_RETURN_IF_ERROR(part->ImportLocked(store, tx, snap, now));
  }
  VELNOR_RETURN_IF_ERROR(tx.Commit());
  // A save built before this import can no longer overwrite it.
  if (build > book.written_build) book.written_build = build;
  // Nothing reads the document after this: its records are taken, not
  // copied (a large import would otherwise hold them twice).
  LoadSnapshotLocked(store, std::move(snap));
  store.NotifyLocked();
  return Ok();
}

}  // namespace velnor::store
