// A sliding-window event counter over string keys, in whole Unix seconds.
//
// Each key keeps a ring of one-second slots, as many as the counter's
// longest window plus two, so a key's memory is fixed however hard it is
// pressed. A slot of age `maxWindow` + 2 or more is gone; a key whose last
// event lies more than `maxWindow` + 30 seconds back is dropped by the
// sweep that adds run, at most once a second. Keys are spread over shards
// with a mutex each, so concurrent callers on different keys rarely meet.
//
// Every call names the windows it wants (at most two, each between 1 and
// the counter's longest window); the counts come back in the same order.
// A window without events counts 0. Safe from any thread; nothing throws
// or fails.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "waf/pressure_records.h"

namespace velnor::waf {

// Counts per window, in the order the windows were named.
struct WindowCounts {
  std::array<int64_t, 2> n{};
  int64_t operator[](size_t i) const { return n[i]; }
};

class WindowCounter {
 public:
  // max_window: the longest window any call names (seconds, at least 1).
  explicit WindowCounter(int max_window);
  WindowCounter(const WindowCounter&) = delete;
  WindowCounter& operator=(const WindowCounter&) = delete;

  // Records one event for key at second now, then counts it in windows.
  // An empty key records nothing and counts 0.
  WindowCounts AddAndCount(std::string_view key, int64_t now, std::initializer_list<int> windows);
  // Records one event for key at second at (an earlier second than now
  // counts there; a later one counts at now). An event of age
  // `maxWindow` + 2 or more counts nothing. A key's last-seen second never
  // moves back, and the sweep uses now.
  void AddAt(std::string_view key, int64_t at, int64_t now);
  // The counts of key at now, without recording anything.
  WindowCounts Count(std::string_view key, int64_t now, std::initializer_list<int> windows) const;
  // The keys with events in the last window seconds, highest count first,
  // equal counts by key in ascending byte order, at most limit rows. Empty
  // when window or limit is below 1.
  std::vector<PressureCount> Snapshot(int window, int64_t now, int limit) const;
  // The number of keys with events in the last window seconds.
  int64_t ActiveKeys(int window, int64_t now) const;

  // Keys currently held, swept or not (for tests and benchmarks).
  size_t Size() const;

 private:
  struct Entry {
    int64_t head = 0;       // the newest second the ring holds
    int64_t last_seen = 0;  // the second of the newest event
    std::unique_ptr<uint32_t[]> slots;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>>;
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    mutable Mutex mu;
    Map entries GUARDED_BY(mu);
  };

  Shard& ShardOf(std::string_view key) const;
  // Records an event at second at into e (at no later than e may hold).
  void Record(Entry& e, int64_t at) const;
  // The events of e in the last window seconds before now.
  int64_t Sum(const Entry& e, int64_t now, int window) const;
  WindowCounts Sums(const Entry& e, int64_t now, std::initializer_list<int> windows) const;
  void MaybeSweep(int64_t now);

  const int max_window_;
  const int ring_;  // max_window_ + 2
  mutable std::array<Shard, kShards> shards_;
  std::atomic<int64_t> last_sweep_{INT64_MIN};
};

}  // namespace velnor::waf
