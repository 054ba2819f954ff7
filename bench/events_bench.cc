// AddEvent throughput on the store beside a bare prepared insert of the same
// row into the same SQLite file (one connection behind a mutex, as the
// store has), on 1 and on 8 threads, in interleaved rounds; then AddEvent on
// a store with 1,000 open peer streams beside a store without, in
// interleaved rounds. Prints min/median/max of each ratio.
//
//   events_bench [--rounds=N] [--events=N] [--streams=N] [--nodes=N]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/node_store.h"
#include "core/log.h"
#include "nodes/peers.h"
#include "store/hybrid_store.h"
#include "store/parts/monitoring_ops.h"
#include "store/parts/nodes_ops.h"

namespace velnor::bench {
namespace {

// Write drops its argument, so log lines from the timed stores add no output cost to the figures.
class NullSink : public core::LogSink {
 public:
  void Write(std::string_view) override {}
};

// Matches only the joined form: "--rounds=7" has the prefix "--rounds=" and atoll reads the "7"
// after it. The first match wins, and a value that is not a number gives 0 rather than the
// fallback.
int64_t Flag(int argc, char** argv, const char* name, int64_t fallback) {
  std::string prefix = fmt::format("--{}=", name);
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a.starts_with(prefix)) return std::atoll(argv[i] + prefix.size());
  }
  return fallback;
}

// The server's workers, as the streams see them.
class Pool {
 public:
  // The loops start in the constructor body, after the mutex, condition variable and queue are
  // constructed, so a thread that runs at once finds them ready.
  explicit Pool(int n) {
    for (int i = 0; i < n; i++) threads_.emplace_back([this] { Loop(); });
  }
  ~Pool() {
    {
      // done_ is set under the mutex because a worker tests it under the same mutex before it
      // sleeps. Without the lock the change could fall between that test and the wait, the notify
      // would wake nobody, and join would hang.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Post(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(f));
    }
    cv_.notify_one();
  }
  // Counted in Loop as a task is taken off the queue, before it runs. main reads it while the
  // workers are running, hence the atomic.
  std::atomic<uint64_t> tasks{0};

 private:
  void Loop() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_ || !q_.empty(); });
        // The wait ends when there is work or when done_ is set, so an empty queue here means
        // shutdown. Tasks still queued at shutdown are run first, since a worker returns only once
        // the queue is empty.
        if (q_.empty()) return;
        f = std::move(q_.front());
        q_.pop_front();
      }
      tasks.fetch_add(1, std::memory_order_relaxed);
      // Runs after the lock's scope has ended, so a task may call Post itself and the other
      // workers can take tasks meanwhile.
      f();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

// A detached response whose bytes a fast client takes at once.
class Stream : public core::http::ResponseStream {
 public:
  explicit Stream(Pool* pool) : pool_(pool) {}
  core::http::Header& header() override { return header_; }
  void WriteHeader(int) override {}
  // Nothing is kept or sent: the call adds to the counters and reports whether the stream is still
  // open. The counters also grow for a call made after Close, which differs only in returning
  // false.
  bool Write(std::string data) override {
    bytes += data.size();
    frames++;
    return !closed_;
  }
  bool WriteShared(std::shared_ptr<const std::string> data) override {
    bytes += data->size();
    frames++;
    return !closed_;
  }
  void Close() override {
    closed_ = true;
    // Cancels the context handed out by context(), so code that watches it learns of the close as
    // well as code that checks Closed().
    cancel_.cancel();
  }
  bool Closed() const override { return closed_; }
  Context context() const override { return cancel_.ctx; }
  void SetWriteTimeout(Duration) override {}
  // Work goes to the shared pool and not to the calling thread, so the caller pays only for
  // queueing it. After Close nothing is queued and false is returned.
  bool Run(std::function<void()> work) override {
    if (closed_) return false;
    pool_->Post(std::move(work));
    return true;
  }
  size_t Buffered() const override { return 0; }
  // Buffered() is always 0 here, so the stream counts as drained already and the callback is
  // posted at once, still on a pool thread and not inside this call.
  void OnDrained(std::function<void()> fn) override { pool_->Post(std::move(fn)); }

  std::atomic<uint64_t> bytes{0}, frames{0};

 private:
  // Not owned. The pool must outlive the streams, which main ensures by declaring it first in its
  // block.
  Pool* pool_;
  core::http::Header header_;
  std::atomic<bool> closed_{false};
  CancelableContext cancel_ = WithCancel(Context::Background());
};

class Writer : public core::http::ResponseWriter {
 public:
  explicit Writer(Pool* pool) : pool_(pool) {}
  core::http::Header& header() override { return header_; }
  void WriteHeader(int s) override { status = s; }
  size_t Write(std::string_view d) override { return d.size(); }
  void Flush() override {}
  // Keeps a second reference in `stream`, so main can hold the stream and read its counters after
  // this short-lived writer is gone. A null `stream` after the handler returns means the request
  // was not detached.
  std::shared_ptr<core::http::ResponseStream> Detach() override {
    stream = std::make_shared<Stream>(pool_);
    return stream;
  }
  int status = 200;
  std::shared_ptr<Stream> stream;

 private:
  Pool* pool_;
  core::http::Header header_;
};

std::shared_ptr<store::HybridStore> OpenStore(const std::string& dir, core::Logger* logger) {
  std::filesystem::create_directories(dir);
  store::HybridStoreConfig c;
  c.sqlite_path = dir + "/store.db";
  // Aliasing constructor with an empty owner: the pointer refers to the caller's logger but never
  // deletes it. The logger must therefore outlive the store, as it does in main.
  c.logger = std::shared_ptr<core::StructuredLogger>(std::shared_ptr<void>(), logger);
  auto s = store::NewHybridStore(c);
  if (!s) {
    std::fprintf(stderr, "store: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  return *s;
}

// Only the "fw-{i}" argument changes with i, so rows differ little in size. Both sides of the
// comparison build their row here and so pay the same cost for it.
types::MonitoringEvent Event(int i) {
  return types::NewMonitoringEvent("firewall.rule_created", "info", "user-17", fmt::format("fw-{}", i),
                                   "allow ssh from the office");
}

// Runs n inserts split over threads; events per second.
double Timed(int threads, int64_t n, const std::function<void(int64_t)>& insert) {
  std::atomic<int64_t> next{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&] {
      // fetch_add hands each index below n to exactly one thread, so a fast thread takes more of
      // them and none waits on a fixed share. Each thread ends on its first index at or past n,
      // which it does not insert.
      for (int64_t i; (i = next.fetch_add(1)) < n;) insert(i);
    });
  }
  for (auto& t : ts) t.join();
  // Taken after the joins, so the time covers the last insert to finish and also the starting and
  // joining of the threads.
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(n) / s;
}

// The same row through one prepared statement on its own connection to the
// file, with the store's settings.
class BareInsert {
 public:
  explicit BareInsert(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    // The store has its own connection to this file, and SQLite admits one writer at a time. With
    // busy_timeout an insert that meets the other connection's lock retries for up to 5 seconds
    // before it fails.
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000", nullptr,
                 nullptr, nullptr);
    // Preparing needs the audit_logs table to exist, so the store must be opened on the path
    // before this object is built.
    sqlite3_prepare_v2(db_,
                       "INSERT INTO audit_logs (timestamp, action, actor, target, target_type, details) "
                       "VALUES (datetime('now'), ?1, ?2, ?3, 'monitoring', ?4)",
                       -1, &st_, nullptr);
  }
  ~BareInsert() {
    // The statement goes first: sqlite3_close refuses to close a connection that still has
    // unfinalized statements.
    sqlite3_finalize(st_);
    sqlite3_close(db_);
  }
  void Insert(int64_t i) {
    types::MonitoringEvent e = Event(static_cast<int>(i));
    std::string details = fmt::format(R"({{"detail":"{}","route":"{}","route_label":"{}","severity":"{}"}})",
                                      e.detail, e.route, e.route_label, e.severity);
    // Locked only after the row and its JSON are built, so threads do that part in parallel. The
    // bindings, step and reset belong to one shared statement and must not interleave.
    std::lock_guard lock(mu_);
    sqlite3_bind_text(st_, 1, e.type.data(), static_cast<int>(e.type.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st_, 2, e.actor.data(), static_cast<int>(e.actor.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st_, 3, e.resource.data(), static_cast<int>(e.resource.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st_, 4, details.data(), static_cast<int>(details.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st_) != SQLITE_DONE) std::fprintf(stderr, "bare insert: %s\n", sqlite3_errmsg(db_));
    // A statement that has been stepped must be reset before it can take new bindings for the next
    // row.
    sqlite3_reset(st_);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  std::mutex mu_;
};

struct Stats {
  double min, median, max;
};
// Sorts its own copy, so the caller's round order stays. v must hold at least one value. The
// median is the element at size / 2: index 2 of 5 values, and the upper of the middle two for an
// even count.
Stats Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace
}  // namespace velnor::bench

int main(int argc, char** argv) {
  using namespace velnor;
  using namespace velnor::bench;
  int rounds = static_cast<int>(Flag(argc, argv, "rounds", 5));
  int64_t events = Flag(argc, argv, "events", 20000);
  int streams = static_cast<int>(Flag(argc, argv, "streams", 1000));
  int nodes = static_cast<int>(Flag(argc, argv, "nodes", 100));
  NullSink sink;
  core::Logger logger("bench", &sink);
  std::string root = (std::filesystem::temp_directory_path() / fmt::format("velnor-events-bench-{}", getpid())).string();

  std::printf("events_bench: %d rounds of %lld events; load average at start %s; %u cores\n", rounds,
              static_cast<long long>(events), LoadAverage().c_str(), std::thread::hardware_concurrency());
  std::printf("SQLite side store only (WAL, synchronous=NORMAL), as the coordinator keeps events\n\n");

  // 1. AddEvent beside the bare insert into the same file.
  {
    auto s = OpenStore(root + "/plain", &logger);
    BareInsert bare(s->sqlite_path());
    for (int threads : {1, 8}) {
      std::vector<double> ratio, mine, ref;
      for (int r = 0; r < rounds; r++) {
        // Both sides run back to back inside one round and the ratio is taken per round, so slow
        // drift in the machine's load falls on both and largely cancels out.
        double a = Timed(threads, events, [&](int64_t i) { store::AddEvent(*s, Event(static_cast<int>(i))); });
        double b = Timed(threads, events, [&](int64_t i) { bare.Insert(i); });
        mine.push_back(a);
        ref.push_back(b);
        ratio.push_back(a / b);
      }
      Stats m = Of(mine), b = Of(ref), q = Of(ratio);
      std::printf("%d thread(s): AddEvent %.0f/s, bare insert %.0f/s (medians); AddEvent / bare "
                  "min %.2f median %.2f max %.2f (goal >= 0.5)\n",
                  threads, m.median, b.median, q.min, q.median, q.max);
    }
    s->Close().IgnoreError("bench");
  }

  // 2. AddEvent with open peer streams beside a store without.
  {
    Pool pool(4);
    auto with = OpenStore(root + "/streams", &logger);
    auto without = OpenStore(root + "/quiet", &logger);
    // Both stores get the same nodes, so what separates them in the timing is the open streams and
    // not the size of the node table.
    for (auto* s : {&with, &without}) {
      for (int i = 0; i < nodes; i++) {
        auto n = store::EnrollWithKind(**s, fmt::format("host-{}", i), fmt::format("key-{}", i), "linux", "server",
                                       "peer");
        if (!n) std::fprintf(stderr, "enrol: %s\n", n.error().message().c_str());
      }
    }
    auto feed = std::make_shared<nodes::PeerFeed>(std::make_shared<api::NodeStore>(with), &SystemClock());
    auto stop = std::make_shared<StopSignal>();
    core::http::Handler handler = nodes::StreamHandler(feed, {}, stop);
    std::vector<std::shared_ptr<Stream>> open;
    for (int i = 0; i < streams; i++) {
      // The writer lives for one request only. The handler is expected to detach it, and the
      // stream it leaves behind is what stays open.
      Writer w(&pool);
      auto r = core::http::Request{};
      r.method = "GET";
      r.path = "/v1/peers/stream";
      handler(w, r);
      if (!w.stream) {
        std::fprintf(stderr, "stream %d not opened (status %d)\n", i, w.status);
        return 1;
      }
      open.push_back(w.stream);
    }
    std::printf("\n%zu peer streams open on %d nodes (store subscribers: %zu)\n", open.size(), nodes,
                with->SubscriberCount());
    for (int threads : {1, 8}) {
      std::vector<double> ratio, a_all, b_all;
      // The counters run on from the opening of the streams and from the previous thread count, so
      // the starting values are taken here and subtracted when the line is printed.
      uint64_t frames0 = 0, tasks0 = pool.tasks.load(), enc0 = feed->encodings();
      for (auto& st : open) frames0 += st->frames.load();
      for (int r = 0; r < rounds; r++) {
        double a = Timed(threads, events, [&](int64_t i) { store::AddEvent(*with, Event(static_cast<int>(i))); });
        double b = Timed(threads, events, [&](int64_t i) { store::AddEvent(*without, Event(static_cast<int>(i))); });
        a_all.push_back(a);
        b_all.push_back(b);
        ratio.push_back(a / b);
      }
      uint64_t frames = 0;
      for (auto& st : open) frames += st->frames.load();
      Stats a = Of(a_all), b = Of(b_all), q = Of(ratio);
      std::printf("%d thread(s): AddEvent with streams %.0f/s, without %.0f/s (medians); with / without "
                  "min %.2f median %.2f max %.2f (goal >= 0.5); frames sent %llu, worker tasks %llu, "
                  "encodings %llu\n",
                  threads, a.median, b.median, q.min, q.median, q.max,
                  static_cast<unsigned long long>(frames - frames0),
                  static_cast<unsigned long long>(pool.tasks.load() - tasks0),
                  static_cast<unsigned long long>(feed->encodings() - enc0));
    }
    // The stop signal fires before the streams close, and both stores close last, while the feed
    // and pool still exist. The pool is destroyed after everything else in this block and finishes
    // its queued tasks then.
    stop->Fire();
    for (auto& st : open) st->Close();
    open.clear();
    with->Close().IgnoreError("bench");
    without->Close().IgnoreError("bench");
  }
  std::printf("\nload average at the end %s\n", LoadAverage().c_str());
  // Runs after both blocks have closed their stores, so no store of this run still uses the files.
  std::filesystem::remove_all(root);
  return 0;
}
