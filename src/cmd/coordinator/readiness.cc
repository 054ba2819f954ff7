#include "cmd/coordinator/readiness.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "store/db_metrics.h"
#include "store/parts/nodes_integrity.h"

namespace velnor {

namespace {
constexpr uint32_t kAddressScopes =
    store::HybridStore::kAllChanges & ~(store::HybridStore::kNodeRecord | store::HybridStore::kTokenUse |
                                        store::HybridStore::kEventLog | store::HybridStore::kWAFBlocks |
                                        store::HybridStore::kSiteGateway);
}  // namespace

size_t NodeAddressIssueCount(store::HybridStore& store) {
  return store::CountStoredNodeAddressIssues(&store, /*with_key_duplicates=*/false);
}

ReadinessSources StoreReadinessSources(std::shared_ptr<store::HybridStore> store) {
  ReadinessSources s;
  s.clock = &store->clock();
  if (store->HasPostgreSQL()) {
    s.recount_unchanged = [store] { return !store->RowChangesHeard(); };
    s.ping = [store](const Context& ctx) { return store::PingPostgreSQL(store->DB().get(), ctx); };
  }
  // Heartbeats (the node's own record), token uses, the event log, WAF
  // blocks and the site-gateway document change no node's addresses.
  s.changes = [store] { return store->ChangeCount(kAddressScopes) + store->RowChangeCount(); };
  s.saving = [store] { return store->SaveHealth(); };
  s.count_issues = [store = std::move(store)] { return NodeAddressIssueCount(*store); };
  return s;
}

namespace {

constexpr Duration kKeepFor = Duration::Seconds(1);

class Readiness {
 public:
  explicit Readiness(ReadinessSources s) : s_(std::move(s)) {}
  ~Readiness() {
    if (ahead_.joinable()) ahead_.join();
  }

  // Takes the first count now, on a thread of its own, so the first probe
  // finds it taken or under way instead of starting it.
  void CountAhead() {
    try {
      ahead_ = std::thread([this] { IssueCount(Context::Background()).IgnoreError("the probes take it again"); });
    } catch (const std::system_error&) {
      // No thread to spare: the first probe takes the count, as it would.
    }
  }

  Status Check(const Context& ctx) {
    if (s_.saving) VELNOR_RETURN_IF_ERROR(s_.saving());
    if (core::http::MustAnswerAtOnce(ctx)) return Kept();
    auto issues = IssueCount(ctx);
    if (!issues) return Fail(issues.error());
    if (*issues > 0) return Fail(Errorf("node address integrity failed: {} issue(s)", *issues));
    if (!s_.ping) return Ok();
    return Ping(ctx);
  }

 private:
  // A take in progress for its scope: mu_ is released at the start and
  // held again at the end, where the flag drops and the waiters wake, so
  // they find the answer kept under the same hold.
  class Taking {
   public:
    Taking(Readiness& r, std::unique_lock<std::mutex>& lock, bool& flag) : r_(r), lock_(lock), flag_(flag) {
      flag_ = true;
      lock_.unlock();
    }
    ~Taking() {
      if (!lock_.owns_lock()) lock_.lock();
      flag_ = false;
      r_.cv_.notify_all();
    }

   private:
    Readiness& r_;
    std::unique_lock<std::mutex>& lock_;
    bool& flag_;
  };

  // Waits for another caller's take to end, at most until ctx's deadline.
  std::optional<Error> WaitForTake(std::unique_lock<std::mutex>& lock, const Context& ctx) {
    if (auto err = ctx.Err()) return err;
    Duration left = ctx.Remaining();
    if (left == Duration::Max()) cv_.wait(lock);
    else cv_.wait_for(lock, std::chrono::nanoseconds(left.count()));
    return std::nullopt;
  }

  // Under mu_: whether the kept count and ping still answer.
  bool CountKept() const {
    if (!count_) return false;
    bool young = s_.clock->Now().Sub(count_at_) < kKeepFor;
    bool unchanged = !(s_.recount_unchanged && s_.recount_unchanged()) && s_.changes() == count_changes_;
    return young || unchanged;
  }
  bool PingKept() const { return ping_ && s_.clock->Now().Sub(ping_at_) < kKeepFor; }

  // What Check would answer from the kept count and ping alone; ErrWouldBlock
  // when either must be taken again.
  Status Kept() {
    std::lock_guard lock(mu_);
    if (!CountKept()) return Fail(core::http::ErrWouldBlock);
    if (*count_ > 0) return Fail(Errorf("node address integrity failed: {} issue(s)", *count_));
    if (!s_.ping) return Ok();
    if (!PingKept()) return Fail(core::http::ErrWouldBlock);
    return *ping_;
  }

  Result<size_t> IssueCount(const Context& ctx) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (CountKept()) return *count_;
      if (!counting_) break;
      if (auto err = WaitForTake(lock, ctx)) return Fail(*err);
    }
    // Read before counting: a change made during the count is counted next.
    uint64_t changes = s_.changes();
    Time at = s_.clock->Now();
    Taking taking(*this, lock, counting_);
    size_t n = s_.count_issues();
    lock.lock();
    count_ = n;
    count_at_ = at;
    count_changes_ = changes;
    return n;
  }

  Status Ping(const Context& ctx) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (PingKept()) return *ping_;
      if (!pinging_) break;
      if (auto err = WaitForTake(lock, ctx)) return Fail(*err);
    }
    Time at = s_.clock->Now();
    Taking taking(*this, lock, pinging_);
    Status st = s_.ping(ctx);
    lock.lock();
    // A ping its caller gave up on says nothing about the database.
    if (st || !ctx.Done()) {
      ping_ = st;
      ping_at_ = at;
    }
    return st;
  }

  const ReadinessSources s_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool counting_ = false;  // the flags and the kept answers: under mu_
  std::optional<size_t> count_;
  Time count_at_;
  uint64_t count_changes_ = 0;
  bool pinging_ = false;
  std::optional<Status> ping_;
  Time ping_at_;
  std::thread ahead_;
};

}  // namespace

core::http::ReadinessFunc CoordinatorReadiness(ReadinessSources sources) {
  auto r = std::make_shared<Readiness>(std::move(sources));
  return [r](const Context& ctx) { return r->Check(ctx); };
}

core::http::ReadinessFunc CoordinatorReadiness(std::shared_ptr<store::HybridStore> store) {
  // Built as the start composes the API, whose first probe follows soon:
  // at 50,000 nodes the count costs about a tenth of a second, which the
  // rest of the start hides.
  auto r = std::make_shared<Readiness>(StoreReadinessSources(std::move(store)));
  r->CountAhead();
  return [r](const Context& ctx) { return r->Check(ctx); };
}

core::http::Handler RefuseWritesWhileSavesFail(std::shared_ptr<store::HybridStore> store, core::http::Handler next) {
  return [store = std::move(store), next = std::move(next)](core::http::ResponseWriter& w, core::http::Request& r) {
    bool reads = r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS";
    if (reads || store->SaveHealth()) return next(w, r);
    constexpr std::string_view kBody = "{\"error\":\"store cannot save writes\"}\n";
    w.header().Set("Content-Type", "application/json");
    // A few save intervals: the loop tries again at every one.
    w.header().Set("Retry-After", "5");
    w.WriteHeader(503);
    w.Write(kBody);
  };
}

}  // namespace velnor
