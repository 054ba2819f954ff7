// The block logger: turns the blocks the middleware answered into block
// records, at most one per client address per interval, and hands each to
// a callback (in the coordinator, WAF management's block handler) on a
// small fixed pool of workers, so that storing and escalating a block never
// delays the answer and a flood of blocks from many addresses cannot make
// threads or store writes without bound: records beyond the queue's
// capacity are dropped and counted.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "core/http.h"
#include "waf/reputation.h"
#include "waf/rule.h"
#include "waf/seams.h"

namespace velnor::waf {

struct BlockRecord {
  std::string client_ip;
  Rule rule;                   // a copy of the matched rule
  std::string request_uri;     // the URL path, without query
  std::string request_method;
  std::string user_agent;
  std::optional<int64_t> asn;
  std::optional<std::string> isp;
  std::optional<std::string> country;  // upper case
};

// Runs on a worker, concurrently with other records; must be safe for
// concurrent use. What it throws is caught and dropped.
using CallbackBlockFunc = std::function<void(const BlockRecord&)>;

struct BlockLoggerOptions {
  const Clock* clock = &SystemClock();
  size_t workers = 4;
  size_t queue_capacity = 10000;
  // How often entries older than twice the interval are purged; zero:
  // never (tests call PurgeStale).
  Duration eviction_period = Duration::Seconds(60);
};

class CallbackBlockLogger : public BlockLogger {
 public:
  CallbackBlockLogger(Duration interval, CallbackBlockFunc callback, BlockLoggerOptions options);
  // Stops the workers after the records in hand; records still queued are
  // dropped (and counted).
  ~CallbackBlockLogger() override;

  // Returns at once: forwards the block unless the same client was
  // forwarded less than the interval ago (an interval of zero or less
  // forwards every block).
  void LogBlock(std::string_view client_ip, const Rule& rule, const core::http::Request& r) override;

  // Drops the entries older than twice the interval.
  void PurgeStale();
  // Clients whose last forwarded block is remembered.
  size_t Tracked() const;
  // Records dropped because the queue was full.
  uint64_t Dropped() const;
  // Waits until every queued record has been handed on (for tests and
  // benchmarks).
  void Drain();

 private:
  bool ShouldLogBlock(std::string_view client_ip);
  void Work();
  void Evict();

  const Duration interval_;
  const CallbackBlockFunc callback_;
  const BlockLoggerOptions opts_;

  mutable Mutex last_mu_;
  std::unordered_map<std::string, Time> last_log_ GUARDED_BY(last_mu_);

  mutable Mutex queue_mu_;
  // On the std::mutex itself: condition_variable_any signals under a mutex
  // of its own, which the woken worker then waits for.
  CondVar queue_cv_;
  CondVar idle_cv_;
  CondVar stop_cv_;  // wakes the evictor and the workers that linger to stop
  std::deque<BlockRecord> queue_ GUARDED_BY(queue_mu_);
  size_t busy_ GUARDED_BY(queue_mu_) = 0;
  // A record wakes a sleeping worker only when no worker will take it
  // soon: sleeping ones, wake-ups sent and not yet taken, and workers
  // waiting a moment for more records before they sleep.
  size_t sleeping_ GUARDED_BY(queue_mu_) = 0;
  size_t wakes_ GUARDED_BY(queue_mu_) = 0;
  size_t lingering_ GUARDED_BY(queue_mu_) = 0;
  uint64_t dropped_ GUARDED_BY(queue_mu_) = 0;
  bool stopping_ GUARDED_BY(queue_mu_) = false;

  std::vector<std::thread> workers_;
  std::thread evictor_;
};

// Null when callback is empty (nothing is started then).
std::shared_ptr<CallbackBlockLogger> NewCallbackBlockLogger(Duration interval, CallbackBlockFunc callback,
                                                            BlockLoggerOptions options = {});

// The record of a block; r may be null.
BlockRecord NewBlockRecord(std::string_view client_ip, const core::http::Request* r, const Rule& rule);

// ASN, ISP and country: from a trusted forwarder's "X-Velnor-ASN",
// "X-Velnor-ISP" and "X-Velnor-Country" (else "CF-IPCountry"), then what
// is still missing from the installed resolver's record of the client
// address. Values from headers are never replaced.
ReputationMetadata ExtractReputationMetadata(const core::http::Request* r, std::string_view client_ip);

}  // namespace velnor::waf
