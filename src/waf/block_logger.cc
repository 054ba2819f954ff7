#include "waf/block_logger.h"

#include <exception>

#include <pthread.h>

#include "base/strings.h"
#include "waf/request_classes.h"
#include "waf/request_context.h"

namespace velnor::waf {

CallbackBlockLogger::CallbackBlockLogger(Duration interval, CallbackBlockFunc callback, BlockLoggerOptions options)
    : interval_(interval), callback_(std::move(callback)), opts_(options) {
  size_t n = opts_.workers > 0 ? opts_.workers : 1;
  for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
  if (opts_.eviction_period > Duration()) evictor_ = std::thread([this] { Evict(); });
}

CallbackBlockLogger::~CallbackBlockLogger() {
  {
    MutexLock lock(queue_mu_);
    stopping_ = true;
  }
  queue_cv_.SignalAll();
  stop_cv_.SignalAll();
  for (std::thread& t : workers_) t.join();
  if (evictor_.joinable()) evictor_.join();
  MutexLock lock(queue_mu_);
  dropped_ += queue_.size();
  queue_.clear();
}

bool CallbackBlockLogger::ShouldLogBlock(std::string_view client_ip) {
  Time now = opts_.clock->Now();
  MutexLock lock(last_mu_);
  auto it = last_log_.find(std::string(client_ip));
  if (it != last_log_.end() && now.Sub(it->second) < interval_) return false;
  if (it != last_log_.end()) {
    it->second = now;
  } else {
    last_log_.emplace(std::string(client_ip), now);
  }
  return true;
}

namespace {

// How long a worker that has just handed records on waits for more before
// it sleeps: a flood of blocks then costs a wake-up per few milliseconds,
// not one per block. Records beyond kBatch for each waiting worker wake a
// sleeping one.
constexpr size_t kBatch = 64;
constexpr int64_t kLingerNs = 2'000'000;

}  // namespace

void CallbackBlockLogger::LogBlock(std::string_view client_ip, const Rule& rule, const core::http::Request& r) {
  if (!ShouldLogBlock(client_ip)) return;
  BlockRecord record = NewBlockRecord(client_ip, &r, rule);
  bool wake = false;
  {
    MutexLock lock(queue_mu_);
    if (stopping_ || queue_.size() >= opts_.queue_capacity) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(record));
    if (sleeping_ > wakes_ && queue_.size() > wakes_ + lingering_ * kBatch) {
      ++wakes_;
      wake = true;
    }
  }
  if (wake) queue_cv_.Signal();
}

void CallbackBlockLogger::Work() {
  // Named so that a thread count can tell the fixed pool from the rest.
  pthread_setname_np(pthread_self(), "waf-block");
  bool handed_on = false;
  for (;;) {
    std::optional<BlockRecord> record;
    {
      MutexLock lock(queue_mu_);
      if (queue_.empty() && !stopping_ && handed_on) {
        ++lingering_;
        stop_cv_.WaitUntil(queue_mu_, MonotonicNanos() + kLingerNs);
        --lingering_;
      }
      handed_on = false;
      if (queue_.empty() && !stopping_) {
        ++sleeping_;
        while (wakes_ == 0 && !stopping_) queue_cv_.Wait(queue_mu_);
        --sleeping_;
        if (wakes_ > 0) --wakes_;
      }
      // At shutdown the records still queued are dropped: handing on
      // thousands of them to a closing store would hold the exit.
      if (stopping_) return;
      // Woken for a record that a worker awake already took.
      if (queue_.empty()) continue;
      record.emplace(std::move(queue_.front()));
      queue_.pop_front();
      ++busy_;
    }
    try {
      callback_(*record);
    } catch (const std::exception&) {
      // The handler reports its own failures; a record is never retried.
    } catch (...) {
    }
    handed_on = true;
    {
      MutexLock lock(queue_mu_);
      --busy_;
      if (queue_.empty() && busy_ == 0) idle_cv_.SignalAll();
    }
  }
}

void CallbackBlockLogger::Evict() {
  pthread_setname_np(pthread_self(), "waf-block-evict");
  for (;;) {
    {
      MutexLock lock(queue_mu_);
      if (stopping_) return;
      stop_cv_.WaitUntil(queue_mu_, MonotonicNanos() + opts_.eviction_period.count());
      if (stopping_) return;
    }
    PurgeStale();
  }
}

void CallbackBlockLogger::PurgeStale() {
  Time now = opts_.clock->Now();
  MutexLock lock(last_mu_);
  std::erase_if(last_log_, [&](const auto& kv) { return now.Sub(kv.second) > interval_ * 2; });
}

size_t CallbackBlockLogger::Tracked() const {
  MutexLock lock(last_mu_);
  return last_log_.size();
}

uint64_t CallbackBlockLogger::Dropped() const {
  MutexLock lock(queue_mu_);
  return dropped_;
}

void CallbackBlockLogger::Drain() {
  MutexLock lock(queue_mu_);
  while (!queue_.empty() || busy_ > 0) idle_cv_.Wait(queue_mu_);
}

std::shared_ptr<CallbackBlockLogger> NewCallbackBlockLogger(Duration interval, CallbackBlockFunc callback,
                                                            BlockLoggerOptions options) {
  if (!callback) return nullptr;
  return std::make_shared<CallbackBlockLogger>(interval, std::move(callback), options);
}

ReputationMetadata ExtractReputationMetadata(const core::http::Request* r, std::string_view client_ip) {
  ReputationMetadata md;
  if (r == nullptr) return md;
  // Each header is believed only from a trusted forwarder, which is asked
  // only when the header is there: blocked clients seldom send one.
  if (std::string asn = ExtractASN(*r); !asn.empty()) md.asn = std::stoll(asn);
  std::string isp_header = r->header.Get("X-Velnor-ISP");
  std::string_view isp = TrimSpace(isp_header);
  if (!isp.empty() && TrustsForwarder(*r)) md.isp = std::string(isp);
  if (std::string country = ExtractCountry(*r); !country.empty()) md.country = std::move(country);
  if (md.asn && md.isp && md.country) return md;
  std::shared_ptr<Resolver> resolver = GetResolver();
  if (resolver == nullptr) return md;
  ReputationMetadata found = resolver->Lookup(client_ip);
  if (!md.asn) md.asn = found.asn;
  if (!md.isp) md.isp = std::move(found.isp);
  if (!md.country) md.country = std::move(found.country);
  return md;
}

BlockRecord NewBlockRecord(std::string_view client_ip, const core::http::Request* r, const Rule& rule) {
  BlockRecord b;
  b.client_ip = std::string(client_ip);
  b.rule = rule;
  if (r != nullptr) {
    b.request_uri = r->path;
    b.request_method = r->method;
    b.user_agent = r->header.Get("User-Agent");
    ReputationMetadata md = ExtractReputationMetadata(r, client_ip);
    b.asn = md.asn;
    b.isp = std::move(md.isp);
    b.country = std::move(md.country);
  }
  return b;
}

}  // namespace velnor::waf
