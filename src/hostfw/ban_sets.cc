/*
 * Turns an address into canonical text plus the set for its family, then adds, deletes or lists
 * elements through the executor. Concurrent adds are merged: a caller queues its request, and
 * whichever caller finds no round running leads one for those queued, while the others sleep until
 * their result is filled in. The queue, flags and caller count are shared under mu_, which is
 * released while nft runs. Removals and listings bypass the queue.
 */
#include "hostfw/ban_sets.h"

#include <fmt/format.h>

#include "base/hostport.h"
#include "base/strings.h"
#include "hostfw/metrics.h"

namespace velnor::hostfw {

namespace {

// Matches on the error text, case included, and serves the calls that list a set. It accepts one
// wording more than IsMissing: "Set f2b_bans not found" passes here but not there.
bool IsSetNotExist(const Error& e) {
  const std::string& t = e.message();
  return t.find("does not exist") != std::string::npos || t.find("No such file") != std::string::npos ||
         (t.find("Set") != std::string::npos && t.find("not found") != std::string::npos);
}

bool IsMissing(const Error& e) {
  const std::string& t = e.message();
  return t.find("does not exist") != std::string::npos || t.find("No such file") != std::string::npos;
}

// At most this many adds share one script, so one nft run stays short.
constexpr size_t kMaxBatch = 2048;
// A round waits, at most this long, for the adds of callers that are
// already inside AddBan (the ones just answered often come back at once
// with their next ban), so they share its run instead of each round
// leaving a run of one behind.
constexpr int64_t kLingerNs = 2'000'000;

}  // namespace

Result<BanAddress> CanonicalBanAddress(std::string_view ip) {
  auto addr = ParseIP(TrimSpace(ip));
  if (!addr) return Fail(fmt::format("invalid IP address: {}", ip));
  return BanAddress{addr->String(), addr->v4 ? "f2b_bans" : "f2b_bans6"};
}

// Lives on the stack of its AddBan call while queue_ holds a bare pointer to it, so that call must
// not return before done is set. result may be read only once done was seen under mu_.
struct BanSetManager::Pending {
  SetElement element;
  bool done = false;
  Status result;
};

BanSetManager::BanSetManager(core::StructuredLogger* logger, std::shared_ptr<Executor> executor, const Clock* clock)
    : logger_(logger), executor_(std::move(executor)), clock_(clock) {}

void BanSetManager::LeadRound() {
  leading_ = true;
  lingering_ = true;
  const int64_t until = MonotonicNanos() + kLingerNs;
  // The target counts callers inside AddBan, including those answered but not yet gone. With
  // callers_ at 3 and two adds queued, the round waits until the third queues its add or leaves.
  // The deadline is fixed before the loop, so early wake-ups can't stretch the wait.
  while (queue_.size() < std::min(callers_, kMaxBatch) && MonotonicNanos() < until) {
    arrived_.WaitUntil(mu_, until);
  }
  lingering_ = false;
  std::vector<Pending*> batch;
  size_t n = std::min(queue_.size(), kMaxBatch);
  batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  // Oldest first: of 3000 queued, 2048 run now and 952 stay for a later round.
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  // leading_ stays true without the lock, so no second round can start, yet newcomers can still
  // queue. The batch pointers stay valid because their owners wait for done.
  mu_.unlock();
  // Adds that queue while this one runs go together in the next round.
  bool together = false;
  if (batch.size() > 1) {
    std::vector<SetElement> elements;
    elements.reserve(batch.size());
    for (Pending* p : batch) elements.push_back(p->element);
    auto ctx = WithTimeout(Context::Background(), timeout_);
    together = static_cast<bool>(executor_->AddElements(ctx.ctx, table_, elements));
    ctx.cancel();
  }
  // One add, or a failed script (a missing set, say), which changed
  // nothing: each runs alone, with its own missing-set handling and error.
  if (!together) {
    for (Pending* p : batch) p->result = AddOne(p->element.element, p->element.set_name, p->element.timeout);
  }
  mu_.lock();
  // Set only after mu_ is taken again, so an owner that sees done also sees its result. The
  // broadcast below also wakes callers still queued, one of whom can lead the next round.
  for (Pending* p : batch) p->done = true;
  leading_ = false;
  cv_.SignalAll();
}

Status BanSetManager::AddBan(std::string_view ip, Duration duration, std::string_view jail) {
  VELNOR_ASSIGN_OR_RETURN(BanAddress addr, CanonicalBanAddress(ip));
  // Both checks come before callers_ is raised, so a rejected call never enters the count that a
  // lingering round waits on.
  if (!hostfw::IsProtectedSet(addr.set_name)) {
    return Fail(fmt::format("set {} is not a protected ban set", addr.set_name));
  }
  Pending p;
  p.element = {addr.set_name, addr.value, duration};
  {
    MutexLock l(mu_);
    ++callers_;
    queue_.push_back(&p);
    if (lingering_ && queue_.size() >= std::min(callers_, kMaxBatch)) arrived_.Signal();
    // A leader may not be served by its own round: with 2048 adds ahead of it, its add stays
    // queued and the loop makes it lead again.
    while (!p.done) {
      if (!leading_) {
        LeadRound();
      } else {
        cv_.Wait(mu_);
      }
    }
    --callers_;
    // Leaving lowers the target, which can complete a round that is waiting for this very caller.
    if (lingering_ && queue_.size() >= std::min(callers_, kMaxBatch)) arrived_.Signal();
  }
  VELNOR_RETURN_IF_ERROR(p.result);
  Added(addr.value, addr.set_name, duration, jail);
  return Ok();
}

Status BanSetManager::AddOne(const std::string& address, const std::string& set_name, Duration duration) {
  // One deadline covers the add, the set creation and the second add together. Adds of a batch
  // that fall back to this method each get their own.
  auto ctx = WithTimeout(Context::Background(), timeout_);
  Status st = executor_->AddElement(ctx.ctx, table_, set_name, address, duration);
  if (st) {
    ctx.cancel();
    return Ok();
  }
  if (!IsMissing(st.error())) {
    ctx.cancel();
    return Fail(Wrap(st.error(), fmt::format("failed to add ban to {}", set_name)));
  }
  // A set made here has no default timeout, unlike the base table's.
  Status made = executor_->CreateSet(ctx.ctx, table_, set_name, set_name == "f2b_bans6" ? "ipv6_addr" : "ipv4_addr",
                                     {"timeout"}, 1000000);
  if (!made) {
    ctx.cancel();
    return Fail(Wrap(made.error(), fmt::format("failed to create ban set {}", set_name)));
  }
  st = executor_->AddElement(ctx.ctx, table_, set_name, address, duration);
  ctx.cancel();
  if (!st) return Fail(Wrap(st.error(), fmt::format("failed to add ban to {} after creating set", set_name)));
  return Ok();
}

void BanSetManager::Added(const std::string& address, const std::string& set_name, Duration duration,
                          std::string_view jail) {
  if (logger_ != nullptr) {
    logger_->Info("ban_added",
                  {{"ip", address}, {"duration", duration.String()}, {"jail", jail}, {"set", set_name}});
  }
  BanOperationsTotal().WithLabelValues({jail}).Inc();
}

Status BanSetManager::RemoveBan(std::string_view ip) {
  VELNOR_ASSIGN_OR_RETURN(BanAddress addr, CanonicalBanAddress(ip));
  auto ctx = WithTimeout(Context::Background(), timeout_);
  Status st = executor_->DeleteElement(ctx.ctx, table_, addr.set_name, addr.value);
  ctx.cancel();
  if (!st) {
    // A ban already gone, or a set never made, is a success, so a removal can be repeated; the
    // unban counter rises only when the delete itself succeeded.
    if (IsMissing(st.error())) {
      if (logger_ != nullptr) logger_->Info("ban_remove_not_found", {{"ip", addr.value}, {"set", addr.set_name}});
      return Ok();
    }
    return Fail(Wrap(st.error(), fmt::format("failed to remove ban from {}", addr.set_name)));
  }
  if (logger_ != nullptr) logger_->Info("ban_removed", {{"ip", addr.value}, {"set", addr.set_name}});
  UnbanOperationsTotal().WithLabelValues({"manual"}).Inc();
  return Ok();
}

Result<std::vector<BanEntry>> BanSetManager::ListBans() {
  auto ctx = WithTimeout(Context::Background(), timeout_);
  std::vector<BanEntry> out;
  Time now = clock_->Now();
  for (const auto& [set_name, what] : {std::pair{"f2b_bans", "IPv4"}, std::pair{"f2b_bans6", "IPv6"}}) {
    auto elements = executor_->ListElements(ctx.ctx, table_, set_name);
    if (!elements) {
      if (IsSetNotExist(elements.error())) continue;
      ctx.cancel();
      return Fail(Wrap(elements.error(), fmt::format("failed to list {} bans", what)));
    }
    for (std::string& e : *elements) out.push_back({std::move(e), Duration(), set_name, now, Time()});
  }
  ctx.cancel();
  return out;
}

Result<bool> BanSetManager::IsBanned(std::string_view ip) {
  VELNOR_ASSIGN_OR_RETURN(BanAddress addr, CanonicalBanAddress(ip));
  auto ctx = WithTimeout(Context::Background(), timeout_);
  auto elements = executor_->ListElements(ctx.ctx, table_, addr.set_name);
  ctx.cancel();
  if (!elements) {
    if (IsSetNotExist(elements.error())) return false;
    return Fail(Wrap(elements.error(), "failed to list elements"));
  }
  for (const std::string& e : *elements) {
    if (e == addr.value) return true;
    // Covers listed text spelled differently from the canonical form. An element that does not
    // parse as an address can't match here.
    auto other = CanonicalBanAddress(e);
    if (other && other->value == addr.value && other->set_name == addr.set_name) return true;
  }
  return false;
}

Result<int64_t> BanSetManager::GetBanCount() {
  VELNOR_ASSIGN_OR_RETURN(auto bans, ListBans());
  return static_cast<int64_t>(bans.size());
}

Status BanSetManager::ClearAllBans() {
  auto bans = ListBans();
  if (!bans) return Fail(Wrap(bans.error(), "failed to list bans"));
  // A failed removal is logged and the rest go on, so Ok means only that the listing worked; the
  // count logged below is the number listed.
  for (const BanEntry& b : *bans) {
    Status st = RemoveBan(b.ip);
    if (!st && logger_ != nullptr) logger_->Error("ban_clear_failed", {{"ip", b.ip}, {"error", st.error()}});
  }
  if (logger_ != nullptr) logger_->Info("ban_clear_all", {{"count", static_cast<int64_t>(bans->size())}});
  return Ok();
}

Result<std::string> BanSetManager::GetSetContents(std::string_view set_name) {
  if (!hostfw::IsProtectedSet(set_name)) return Fail(fmt::format("set {} is not a protected ban set", set_name));
  auto ctx = WithTimeout(Context::Background(), timeout_);
  auto out = executor_->GetSetContents(ctx.ctx, table_, set_name);
  ctx.cancel();
  return out;
}

Status BanSetManager::FlushExpired() {
  if (logger_ != nullptr) {
    logger_->Info("ban_flush_expired", {{"note", "nftables handles auto-expiry via set timeouts"}});
  }
  return Ok();
}

}  // namespace velnor::hostfw
