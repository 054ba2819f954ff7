#include "waf/table_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

namespace velnor::waf {

namespace {

size_t BlockBytes(int order) { return TablePages::kMinBlock << order; }

int OrderOf(size_t bytes) { return std::countr_zero(bytes / TablePages::kMinBlock); }

bool TransparentHugePagesOn() {
  // "always [madvise] never": the bracket marks the setting in force.
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return s.find("[always]") != std::string::npos || s.find("[madvise]") != std::string::npos;
}

// bytes (a multiple of 2 MiB) at a 2 MiB boundary, so the kernel can map
// it with huge pages; nullptr when the kernel has no room.
char* MapAligned(size_t bytes) {
  const size_t span = bytes + TablePages::kRegion;
  void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto* start = static_cast<char*>(m);
  const uintptr_t at = (reinterpret_cast<uintptr_t>(start) + TablePages::kRegion - 1) & ~(TablePages::kRegion - 1);
  auto* p = reinterpret_cast<char*>(at);
  if (p > start) munmap(start, static_cast<size_t>(p - start));
  if (char* end = p + bytes; end < start + span) munmap(end, static_cast<size_t>(start + span - end));
  return p;
}

}  // namespace

size_t TablePages::Units::first() const {
  for (size_t i = 0; i < std::size(w); ++i) {
    if (w[i] != 0) return i * 64 + static_cast<size_t>(std::countr_zero(w[i]));
  }
  return kUnits;
}

TablePages::Units TablePages::Region::held(int o) const {
  Units h;
  for (size_t i = 0; i < std::size(h.w); ++i) h.w[i] = free[o].w[i] & ~released.w[i];
  return h;
}

TablePages::TablePages(Options options) : max_regions_(options.max_regions), regions_on_(options.regions) {}

TablePages::~TablePages() {
  MutexLock lock(mu_);
  for (auto& [base, r] : regions_) munmap(r.base, kRegion);
}

TablePages& TablePages::Shared() {
  static TablePages* pool = new TablePages(Options{.regions = TransparentHugePagesOn()});
  return *pool;
}

TablePages::Region* TablePages::FindFree(int order, size_t* unit, int* found) {
  for (int o = order; o <= kWhole; ++o) {
    Region* best = nullptr;
    for (auto& [base, r] : regions_) {
      if (r.free[o].first() == kUnits) continue;
      // The fullest region first, so that the emptier ones can drain.
      if (best == nullptr || r.free_bytes < best->free_bytes) best = &r;
    }
    if (best == nullptr) continue;
    // A block still resident before one given back, which would have to
    // be faulted in again.
    const size_t h = best->held(o).first();
    *unit = h != kUnits ? h : best->free[o].first();
    *found = o;
    return best;
  }
  return nullptr;
}

TablePages::Region* TablePages::MapRegion() {
  char* p = MapAligned(kRegion);
  if (p == nullptr) return nullptr;
  if (madvise(p, kRegion, MADV_HUGEPAGE) != 0) {
    // A kernel without huge pages for anonymous memory: regions would
    // only hold memory idle.
    munmap(p, kRegion);
    regions_on_ = false;
    return nullptr;
  }
  Region* slot = nullptr;
  try {
    slot = &regions_[reinterpret_cast<uintptr_t>(p)];
  } catch (...) {
    munmap(p, kRegion);
    throw;
  }
  Region& r = *slot;
  r.base = p;
  r.free[kWhole].set(0);
  r.free_bytes = kRegion;
  idle_ += kRegion;
  return &r;
}

void* TablePages::MapOwn(size_t bytes, bool huge) {
  void* p = nullptr;
  if (huge) {
    p = MapAligned(bytes);
    if (p != nullptr) madvise(p, bytes, MADV_HUGEPAGE);  // a hint: ordinary pages serve too
  } else {
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) p = nullptr;
  }
  if (p == nullptr) throw std::bad_alloc();
  ++own_;
  in_use_ += bytes;
  return p;  // the kernel's pages are zero
}

void* TablePages::Allocate(size_t bytes) {
  char* p = nullptr;
  {
    MutexLock lock(mu_);
    if (bytes >= kRegion) return MapOwn(bytes, regions_on_);
    const int order = OrderOf(bytes);
    Region* r = nullptr;
    size_t u = 0;
    int o = 0;
    if (regions_on_) {
      r = FindFree(order, &u, &o);
      if (r == nullptr && regions_.size() < max_regions_) {
        r = MapRegion();
        u = 0;
        o = kWhole;
      }
    }
    if (r == nullptr) return MapOwn(bytes, false);
    r->free[o].reset(u);
    const bool released = r->released.test(u);
    r->released.reset(u);
    // Halves split off stay free, in the state of the block they came from.
    while (o > order) {
      --o;
      const size_t half = u + (size_t{1} << o);
      r->free[o].set(half);
      if (released) r->released.set(half);
    }
    r->free_bytes -= bytes;
    in_use_ += bytes;
    p = r->base + u * kMinBlock;
    if (released) return p;  // zero again since it was given back
    idle_ -= bytes;
  }
  // A block freed and still resident keeps its old table; cleared outside
  // the lock, as the block is the caller's alone now.
  std::memset(p, 0, bytes);
  return p;
}

bool TablePages::Release(Region& r, size_t unit, int order) {
  // Fails only where pages are locked; the block then stays resident, and
  // is cleared when reused.
  if (madvise(r.base + unit * kMinBlock, BlockBytes(order), MADV_DONTNEED) != 0) return false;
  idle_ -= BlockBytes(order);
  given_back_ += BlockBytes(order);
  return true;
}

void TablePages::Free(void* p, size_t bytes) {
  if (p == nullptr) return;
  MutexLock lock(mu_);
  in_use_ -= bytes;
  auto it = bytes >= kRegion ? regions_.end()
                             : regions_.find(reinterpret_cast<uintptr_t>(p) & ~(kRegion - 1));
  if (it == regions_.end()) {
    munmap(p, bytes);
    --own_;
    KeepIdleBounded();  // fewer bytes in use: a lower bound
    return;
  }
  Region& r = it->second;
  size_t u = static_cast<size_t>(static_cast<char*>(p) - r.base) / kMinBlock;
  int o = OrderOf(bytes);
  bool released = false;
  r.free_bytes += bytes;
  idle_ += bytes;
  for (; o < kWhole; ++o) {
    const size_t buddy = u ^ (size_t{1} << o);
    if (!r.free[o].test(buddy)) break;
    r.free[o].reset(buddy);
    const bool buddy_released = r.released.test(buddy);
    r.released.reset(buddy);
    // A merged block is all resident or all given back.
    if (buddy_released != released) {
      if (Release(r, released ? buddy : u, o)) {
        released = true;
      } else {
        idle_ += BlockBytes(o);  // the half given back counts as resident again
        released = false;
      }
    }
    u = std::min(u, buddy);
  }
  if (o == kWhole) {
    if (!released) idle_ -= kRegion;
    munmap(r.base, kRegion);
    regions_.erase(it);
  } else {
    r.free[o].set(u);
    if (released) r.released.set(u);
  }
  KeepIdleBounded();
}

void TablePages::KeepIdleBounded() {
  const size_t bound = std::max(kRegion, in_use_ / 4);
  while (idle_ > bound) {
    // The largest block still resident: the fewest calls, and the fewest
    // huge pages split.
    Region* at = nullptr;
    size_t unit = 0;
    int order = -1;
    for (auto& [base, r] : regions_) {
      for (int o = kWhole - 1; o > order; --o) {
        if (size_t h = r.held(o).first(); h != kUnits) {
          at = &r;
          unit = h;
          order = o;
          break;
        }
      }
    }
    if (at == nullptr || !Release(*at, unit, order)) return;
    at->released.set(unit);
  }
}

TablePages::Stats TablePages::stats() const {
  MutexLock lock(mu_);
  return {.regions = regions_.size(), .in_use = in_use_, .idle = idle_, .own_mappings = own_,
          .regions_on = regions_on_, .given_back = given_back_};
}

}  // namespace velnor::waf
