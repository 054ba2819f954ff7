// Memory for the counters' slot tables, in huge pages where the kernel
// gives them.
//
// A client's add reads one slot at random in tables of some megabytes; in
// 4 KiB pages nearly every such read also misses the TLB and walks the page
// tables. So tables (powers of two from 16 KiB) are carved from 2 MiB
// regions, 2 MiB-aligned and marked MADV_HUGEPAGE, by halving and merging
// buddies; a table of 2 MiB or more is a region of its own. A freed table
// is reused by the next one of its size or merged with its free buddy, and
// a region is unmapped as soon as it holds no table. The free memory that
// regions still in use keep resident is bounded: when a table freed takes
// it past a quarter of the bytes in use (or one region, if more), the
// largest free blocks are given back to the kernel (MADV_DONTNEED) until
// it is under the bound again.
//
// Where transparent huge pages are off, or a region cannot be mapped or
// marked, a table gets a mapping of its own in ordinary pages, as before.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "base/mutex.h"

namespace velnor::waf {

class TablePages {
 public:
  static constexpr size_t kRegion = 2 * 1024 * 1024;
  static constexpr size_t kMinBlock = 16 * 1024;

  struct Options {
    // Carve tables from huge-page regions (false: every table its own
    // mapping in ordinary pages).
    bool regions = true;
    // The most regions mapped at once; past it tables get mappings of
    // their own (for tests of that path).
    size_t max_regions = SIZE_MAX;
  };
  explicit TablePages(Options options);
  // Every table must have been freed.
  ~TablePages();
  TablePages(const TablePages&) = delete;
  TablePages& operator=(const TablePages&) = delete;

  // The process's pool: regions when transparent huge pages are "always"
  // or "madvise". Never destroyed, so a counter that outlives main's
  // statics can still free into it.
  static TablePages& Shared();

  // Zeroed memory of bytes (a power of two, at least kMinBlock), aligned
  // to its size up to 2 MiB. Throws std::bad_alloc when nothing can be
  // mapped.
  void* Allocate(size_t bytes);
  // Gives back what Allocate returned for the same bytes.
  void Free(void* p, size_t bytes);

  struct Stats {
    size_t regions = 0;        // 2 MiB regions mapped for tables below 2 MiB
    size_t in_use = 0;         // bytes of tables allocated, wherever they lie
    size_t idle = 0;           // free bytes in regions, not given back
    size_t own_mappings = 0;   // tables in mappings of their own
    bool regions_on = false;   // whether new tables may go to regions
    size_t given_back = 0;     // bytes of free blocks ever given back
  };
  Stats stats() const;

 private:
  static constexpr int kWhole = 7;  // blocks of 16 KiB << 0 .. 7, the last the whole region
  static_assert(kMinBlock << kWhole == kRegion);
  static constexpr size_t kUnits = kRegion / kMinBlock;
  // One bit per 16 KiB unit: set where a block of the map's kind starts.
  struct Units {
    uint64_t w[kUnits / 64] = {};
    bool test(size_t u) const { return (w[u / 64] >> (u % 64)) & 1; }
    void set(size_t u) { w[u / 64] |= uint64_t{1} << (u % 64); }
    void reset(size_t u) { w[u / 64] &= ~(uint64_t{1} << (u % 64)); }
    // The first unit set, or kUnits.
    size_t first() const;
  };
  struct Region {
    char* base = nullptr;
    Units free[kWhole + 1];  // free blocks by order
    Units released;          // free blocks given back to the kernel
    size_t free_bytes = 0;
    // Free blocks of order o still resident.
    Units held(int o) const;
  };

  // The region and unit of a free block of order at least order, the
  // smallest order first, then the fullest region; nullptr when none.
  Region* FindFree(int order, size_t* unit, int* found) REQUIRES(mu_);
  Region* MapRegion() REQUIRES(mu_);
  void* MapOwn(size_t bytes, bool huge) REQUIRES(mu_);
  bool Release(Region& r, size_t unit, int order) REQUIRES(mu_);
  void KeepIdleBounded() REQUIRES(mu_);

  mutable Mutex mu_;
  const size_t max_regions_;
  bool regions_on_ GUARDED_BY(mu_);
  std::map<uintptr_t, Region> regions_ GUARDED_BY(mu_);
  size_t in_use_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t own_ GUARDED_BY(mu_) = 0;
  size_t given_back_ GUARDED_BY(mu_) = 0;
};

}  // namespace velnor::waf
