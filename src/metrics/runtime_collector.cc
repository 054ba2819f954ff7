/*
 * Samples process figures into gauges: threads from /proc, heap use from malloc, and uptime since
 * the collectors were built. SystemMetricsCollector::Sample sets its own gauges, then has
 * ProcessStatsCollector, which calls the reader again, set the memory and uptime ones, and last
 * runs the optional store hook.
 */
#include "metrics/runtime_collector.h"

#include <dirent.h>
#include <malloc.h>

#include <fstream>
#include <string>

#include "metrics/recorders.h"

namespace velnor::metrics {
namespace {

int64_t ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      try {
        // Skips the 8 characters of "Threads:"; stoll passes over the blanks that follow. If it
        // throws or gives less than 1, the task directory is counted instead.
        int64_t n = std::stoll(line.substr(8));
        if (n >= 1) return n;
      } catch (...) {
      }
      break;
    }
  }
  int64_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
  }
  return n >= 1 ? n : 1;
}

}  // namespace

RuntimeReading ReadProcessRuntime() {
  RuntimeReading r;
  r.tasks = ThreadCount();
  struct mallinfo2 mi = mallinfo2();
  // uordblks leaves out large blocks that malloc maps directly; hblkhd adds them.
  r.heap_in_use = mi.uordblks + mi.hblkhd;
  return r;
}

ProcessStatsCollector::ProcessStatsCollector(const Clock& clock, RuntimeReader reader)
    : clock_(clock), reader_(std::move(reader)), start_time_(clock.Now()) {}

void ProcessStatsCollector::Collect(EnhancedMetrics* m) {
  CollectMemoryUsageFallback(m);
  CollectProcessUptime(m);
}

void ProcessStatsCollector::CollectMemoryUsageFallback(EnhancedMetrics* m) {
  double heap = static_cast<double>(reader_().heap_in_use);
  if (m->HeapAllocatedBytes) m->HeapAllocatedBytes->Set(heap);
  if (m->ProcessRSSMemoryBytes) m->ProcessRSSMemoryBytes->Set(heap);
  // 5242880 bytes become 5.
  if (m->ProcessRSSMemoryMB) m->ProcessRSSMemoryMB->Set(heap / 1024 / 1024);
}

void ProcessStatsCollector::CollectProcessUptime(EnhancedMetrics* m) {
  double up = SecondsOf(clock_.Now().Sub(start_time_));
  if (m->UptimeSeconds) m->UptimeSeconds->Set(up);
  if (m->ProcessUptimeSeconds) m->ProcessUptimeSeconds->Set(up);
}

SystemMetricsCollector::SystemMetricsCollector(EnhancedMetrics* m, const Clock& clock, RuntimeReader reader)
    : m_(m), clock_(clock), reader_(reader), start_time_(clock.Now()), process_stats_(clock, reader) {}

void SystemMetricsCollector::Sample() {
  RuntimeReading r = reader_();
  m_->UptimeSeconds->Set(SecondsOf(clock_.Now().Sub(start_time_)));
  m_->TaskCount->Set(static_cast<double>(r.tasks < 1 ? 1 : r.tasks));
  m_->HeapAllocatedBytes->Set(static_cast<double>(r.heap_in_use));
  // The counter follows the cumulative cycle count.
  if (r.gc_cycles > gc_cycles_seen_) {
    // With 5 cycles seen, a reading of 8 adds 3.
    m_->GCCyclesTotal->Add(r.gc_cycles - gc_cycles_seen_);
    gc_cycles_seen_ = r.gc_cycles;
  }
  if (r.gc_cycles > 0) m_->GCPauseSeconds->Observe(SecondsOf(r.last_gc_pause));
  process_stats_.CollectMemoryUsageFallback(m_);
  process_stats_.CollectProcessUptime(m_);
  if (store_collect_) store_collect_();
}

// The first sample runs on the caller's thread, before any tick. The task uses this object, which
// must outlive it.
Task SystemMetricsCollector::Start(const Context& ctx, std::unique_ptr<Ticker> ticker) {
  Sample();
  return Task([this, ctx, ticker = std::move(ticker)] {
    while (ticker->Wait(ctx)) Sample();
  });
}

}  // namespace velnor::metrics
