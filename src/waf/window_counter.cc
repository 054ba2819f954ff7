#include "waf/window_counter.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace velnor::waf {

WindowCounter::WindowCounter(int max_window) : max_window_(std::max(max_window, 1)), ring_(max_window_ + 2) {}

WindowCounter::Shard& WindowCounter::ShardOf(std::string_view key) const {
  // The map hashes the key again with the same function; the high bits
  // pick the shard so the two uses do not correlate.
  size_t h = KeyHash{}(key);
  return shards_[(h >> 48) % kShards];
}

void WindowCounter::Record(Entry& e, int64_t at) const {
  auto slot = [this](int64_t s) { return static_cast<size_t>(((s % ring_) + ring_) % ring_); };
  if (at > e.head) {
    if (at - e.head >= ring_) {
      std::memset(e.slots.get(), 0, sizeof(uint32_t) * static_cast<size_t>(ring_));
    } else {
      for (int64_t s = e.head + 1; s <= at; ++s) e.slots[slot(s)] = 0;
    }
    e.head = at;
  } else if (at <= e.head - ring_) {
    return;  // older than the ring holds
  }
  uint32_t& n = e.slots[slot(at)];
  if (n != std::numeric_limits<uint32_t>::max()) ++n;
}

int64_t WindowCounter::Sum(const Entry& e, int64_t now, int window) const {
  if (window < 1) return 0;
  int64_t lo = std::max(e.head - ring_, now - window);
  int64_t sum = 0;
  for (int64_t s = e.head; s > lo; --s) sum += e.slots[static_cast<size_t>(((s % ring_) + ring_) % ring_)];
  return sum;
}

WindowCounts WindowCounter::Sums(const Entry& e, int64_t now, std::initializer_list<int> windows) const {
  WindowCounts out;
  size_t i = 0;
  for (int w : windows) {
    if (i == out.n.size()) break;
    out.n[i++] = Sum(e, now, std::min(w, max_window_));
  }
  return out;
}

WindowCounts WindowCounter::AddAndCount(std::string_view key, int64_t now, std::initializer_list<int> windows) {
  if (key.empty()) return {};
  WindowCounts out;
  {
    Shard& sh = ShardOf(key);
    MutexLock lock(sh.mu);
    auto it = sh.entries.find(key);
    if (it == sh.entries.end()) {
      Entry fresh;
      fresh.head = now;
      fresh.last_seen = now;
      fresh.slots = std::make_unique<uint32_t[]>(static_cast<size_t>(ring_));
      it = sh.entries.emplace(std::string(key), std::move(fresh)).first;
    }
    Entry& e = it->second;
    Record(e, now);
    e.last_seen = std::max(e.last_seen, now);
    out = Sums(e, now, windows);
  }
  MaybeSweep(now);
  return out;
}

void WindowCounter::AddAt(std::string_view key, int64_t at, int64_t now) {
  if (key.empty()) return;
  at = std::min(at, now);
  if (at > now - ring_) {
    Shard& sh = ShardOf(key);
    MutexLock lock(sh.mu);
    auto it = sh.entries.find(key);
    if (it == sh.entries.end()) {
      Entry fresh;
      fresh.head = at;
      fresh.last_seen = at;
      fresh.slots = std::make_unique<uint32_t[]>(static_cast<size_t>(ring_));
      it = sh.entries.emplace(std::string(key), std::move(fresh)).first;
    }
    Entry& e = it->second;
    Record(e, at);
    e.last_seen = std::max(e.last_seen, at);
  }
  MaybeSweep(now);
}

WindowCounts WindowCounter::Count(std::string_view key, int64_t now, std::initializer_list<int> windows) const {
  if (key.empty()) return {};
  Shard& sh = ShardOf(key);
  MutexLock lock(sh.mu);
  auto it = sh.entries.find(key);
  if (it == sh.entries.end()) return {};
  return Sums(it->second, now, windows);
}

std::vector<PressureCount> WindowCounter::Snapshot(int window, int64_t now, int limit) const {
  std::vector<PressureCount> rows;
  if (window < 1 || limit < 1) return rows;
  for (Shard& sh : shards_) {
    MutexLock lock(sh.mu);
    for (const auto& [key, e] : sh.entries) {
      int64_t n = Sum(e, now, window);
      if (n > 0) rows.push_back({key, n});
    }
  }
  auto before = [](const PressureCount& a, const PressureCount& b) {
    return a.count != b.count ? a.count > b.count : a.key < b.key;
  };
  size_t keep = std::min(rows.size(), static_cast<size_t>(limit));
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end(), before);
  rows.resize(keep);
  return rows;
}

int64_t WindowCounter::ActiveKeys(int window, int64_t now) const {
  if (window < 1) return 0;
  int64_t n = 0;
  for (Shard& sh : shards_) {
    MutexLock lock(sh.mu);
    for (const auto& kv : sh.entries) {
      if (Sum(kv.second, now, window) > 0) ++n;
    }
  }
  return n;
}

size_t WindowCounter::Size() const {
  size_t n = 0;
  for (Shard& sh : shards_) {
    MutexLock lock(sh.mu);
    n += sh.entries.size();
  }
  return n;
}

void WindowCounter::MaybeSweep(int64_t now) {
  int64_t last = last_sweep_.load(std::memory_order_relaxed);
  if (now <= last || !last_sweep_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  int64_t cutoff = now - (static_cast<int64_t>(max_window_) + 30);
  for (Shard& sh : shards_) {
    MutexLock lock(sh.mu);
    std::erase_if(sh.entries, [cutoff](const auto& kv) { return kv.second.last_seen < cutoff; });
  }
}

}  // namespace velnor::waf
