// The runtime collector: samples the process every 10 seconds into the
// self-metric set.
//
// Process figures in place of a managed runtime's: the task count is the
// number of threads of the process, the heap is what the allocator has
// handed out and not taken back (mallinfo2: arena bytes in use plus mmapped
// chunks), and there is no garbage collector, so no collection cycle is
// ever counted or timed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/time.h"
#include "metrics/loop.h"
#include "metrics/self_metrics.h"

namespace velnor::metrics {

struct RuntimeReading {
  int64_t tasks = 1;          // threads of the process, at least 1
  uint64_t heap_in_use = 0;   // bytes
  uint64_t gc_cycles = 0;     // completed collection cycles since start
  Duration last_gc_pause;     // pause of the most recent cycle
};

// The current figures of this process. Never fails: unreadable figures
// read as 1 task and 0 bytes.
RuntimeReading ReadProcessRuntime();

using RuntimeReader = std::function<RuntimeReading()>;

class ProcessStatsCollector {
 public:
  explicit ProcessStatsCollector(const Clock& clock = SystemClock(), RuntimeReader reader = ReadProcessRuntime);

  // CollectMemoryUsageFallback, then CollectProcessUptime.
  void Collect(EnhancedMetrics* m);
  // A fresh heap reading into HeapAllocatedBytes, ProcessRSSMemoryBytes and
  // ProcessRSSMemoryMB (bytes / 1024 / 1024); absent families are skipped.
  void CollectMemoryUsageFallback(EnhancedMetrics* m);
  // Seconds since creation into UptimeSeconds and ProcessUptimeSeconds.
  void CollectProcessUptime(EnhancedMetrics* m);

 private:
  const Clock& clock_;
  RuntimeReader reader_;
  Time start_time_;
};

class SystemMetricsCollector {
 public:
  // Samples into m (not owned; must outlive the collector's task).
  explicit SystemMetricsCollector(EnhancedMetrics* m, const Clock& clock = SystemClock(),
                                  RuntimeReader reader = ReadProcessRuntime);

  // Called at the end of each sample, e.g. the store's copy of its database
  // figures. Set before Start.
  void SetStoreCollector(std::function<void()> collect) { store_collect_ = std::move(collect); }

  // Takes one sample before returning, then one per tick until ctx is
  // done. The collector must outlive the returned task.
  Task Start(const Context& ctx, std::unique_ptr<Ticker> ticker = NewTicker(Duration::Seconds(10)));

  // One sample (see the header comment for the figures).
  void Sample();

 private:
  EnhancedMetrics* m_;
  const Clock& clock_;
  RuntimeReader reader_;
  Time start_time_;
  ProcessStatsCollector process_stats_;
  std::function<void()> store_collect_;
  uint64_t gc_cycles_seen_ = 0;
};

}  // namespace velnor::metrics
