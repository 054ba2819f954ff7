#include "waf/table_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "waf/window_counter.h"

namespace velnor::waf {
namespace {

constexpr size_t kPage = 4096;

bool AllZero(const void* p, size_t n) {
  static const std::vector<char> zero(8 * 1024 * 1024);
  return std::memcmp(p, zero.data(), n) == 0;
}

// Marks the first and last word of every page of a block with tag.
void Mark(void* p, size_t n, uint64_t tag) {
  for (size_t at = 0; at < n; at += kPage) {
    std::memcpy(static_cast<char*>(p) + at, &tag, 8);
    std::memcpy(static_cast<char*>(p) + at + kPage - 8, &tag, 8);
  }
}
bool Marked(const void* p, size_t n, uint64_t tag) {
  for (size_t at = 0; at < n; at += kPage) {
    uint64_t a, b;
    std::memcpy(&a, static_cast<const char*>(p) + at, 8);
    std::memcpy(&b, static_cast<const char*>(p) + at + kPage - 8, 8);
    if (a != tag || b != tag) return false;
  }
  return true;
}

// Bytes of [p, p + n) that are resident.
size_t Resident(const void* p, size_t n) {
  std::vector<unsigned char> v(n / kPage);
  if (mincore(const_cast<void*>(p), n, v.data()) != 0) return SIZE_MAX;
  return kPage * static_cast<size_t>(std::count_if(v.begin(), v.end(), [](unsigned char c) { return c & 1; }));
}

bool Mapped(const void* p) {
  unsigned char v;
  return mincore(const_cast<void*>(p), kPage, &v) == 0;
}

struct Block {
  size_t bytes;
  uint64_t tag;
};

TEST(TablePages, AnswersAsTheModelDoes) {
  // Random allocations of 16 KiB to 4 MiB and frees against a model of the
  // live blocks: every block zeroed, apart from the others and untouched by
  // them until freed, aligned to its size within regions; the bytes
  // in use as the model says, the idle bytes within their bound after each
  // free, and nothing left once all is freed.
  struct Case {
    const char* name;
    TablePages::Options options;
    bool aligned;
  };
  const Case cases[] = {
      {"regions", {}, true},
      {"two regions at most", {.regions = true, .max_regions = 2}, false},
      {"ordinary pages", {.regions = false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TablePages pool(c.options);
    std::mt19937_64 rng(7);
    std::map<uintptr_t, Block> live;
    size_t in_use = 0;
    uint64_t next_tag = 1;
    for (int step = 0; step < 1500; ++step) {
      if (live.empty() || rng() % 100 < 55) {
        // Mostly small tables, as the counters' shards have.
        int order = static_cast<int>(rng() % 100 < 85 ? rng() % 5 : rng() % 9);
        size_t bytes = TablePages::kMinBlock << order;
        auto* p = static_cast<char*>(pool.Allocate(bytes));
        auto at = reinterpret_cast<uintptr_t>(p);
        ASSERT_TRUE(AllZero(p, bytes)) << bytes;
        if (c.aligned) {
          ASSERT_EQ(at % std::min(bytes, TablePages::kRegion), 0u);
        }
        auto after = live.lower_bound(at);
        ASSERT_TRUE(after == live.end() || after->first >= at + bytes);
        if (after != live.begin()) {
          auto before = std::prev(after);
          ASSERT_LE(before->first + before->second.bytes, at);
        }
        Mark(p, bytes, next_tag);
        live[at] = {bytes, next_tag++};
        in_use += bytes;
      } else {
        auto it = std::next(live.begin(), static_cast<std::ptrdiff_t>(rng() % live.size()));
        void* p = reinterpret_cast<void*>(it->first);
        ASSERT_TRUE(Marked(p, it->second.bytes, it->second.tag));
        pool.Free(p, it->second.bytes);
        in_use -= it->second.bytes;
        live.erase(it);
        TablePages::Stats s = pool.stats();
        ASSERT_LE(s.idle, std::max(TablePages::kRegion, s.in_use / 4));
      }
      TablePages::Stats s = pool.stats();
      ASSERT_EQ(s.in_use, in_use);
      ASSERT_LE(s.regions, c.options.regions ? c.options.max_regions : 0);
    }
    for (auto& [at, b] : live) {
      ASSERT_TRUE(Marked(reinterpret_cast<void*>(at), b.bytes, b.tag));
      pool.Free(reinterpret_cast<void*>(at), b.bytes);
    }
    TablePages::Stats s = pool.stats();
    EXPECT_EQ(s.regions, 0u);
    EXPECT_EQ(s.in_use, 0u);
    EXPECT_EQ(s.idle, 0u);
    EXPECT_EQ(s.own_mappings, 0u);
  }
}

TEST(TablePages, ReusesFreedBlocksAndUnmapsEmptyRegions) {
  TablePages pool({});
  auto* a = static_cast<char*>(pool.Allocate(64 * 1024));
  auto* b = static_cast<char*>(pool.Allocate(64 * 1024));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) / TablePages::kRegion, reinterpret_cast<uintptr_t>(b) / TablePages::kRegion);
  EXPECT_EQ(pool.stats().regions, 1u);
  EXPECT_EQ(pool.stats().own_mappings, 0u);
  std::memset(a, 0xab, 64 * 1024);
  pool.Free(a, 64 * 1024);
  // The freed block comes back, zeroed, for the next table of its size.
  auto* c = static_cast<char*>(pool.Allocate(64 * 1024));
  EXPECT_EQ(c, a);
  EXPECT_TRUE(AllZero(c, 64 * 1024));
  char* first = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(a) & ~(TablePages::kRegion - 1));
  pool.Free(b, 64 * 1024);
  EXPECT_TRUE(Mapped(first));
  pool.Free(c, 64 * 1024);
  EXPECT_FALSE(Mapped(first));
  EXPECT_EQ(pool.stats().regions, 0u);
  // Two halves of a region merge back into it once both are free.
  auto* d = static_cast<char*>(pool.Allocate(1024 * 1024));
  auto* e = static_cast<char*>(pool.Allocate(1024 * 1024));
  EXPECT_EQ(pool.stats().regions, 1u);
  char* region = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(d) & ~(TablePages::kRegion - 1));
  EXPECT_EQ(std::min(d, e), region);
  EXPECT_EQ(std::max(d, e), region + 1024 * 1024);
  pool.Free(d, 1024 * 1024);
  EXPECT_TRUE(Mapped(region));
  pool.Free(e, 1024 * 1024);
  EXPECT_FALSE(Mapped(region));
  EXPECT_EQ(pool.stats().regions, 0u);
  // A table of 2 MiB or more is a region of its own.
  auto* big = static_cast<char*>(pool.Allocate(4 * TablePages::kRegion));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % TablePages::kRegion, 0u);
  EXPECT_EQ(pool.stats().own_mappings, 1u);
  EXPECT_TRUE(AllZero(big, 4 * TablePages::kRegion));
  pool.Free(big, 4 * TablePages::kRegion);
  EXPECT_FALSE(Mapped(big));
  TablePages::Stats s = pool.stats();
  EXPECT_EQ(s.regions + s.own_mappings + s.in_use + s.idle, 0u);
}

TEST(TablePages, GivesBackIdleBlocksPastTheBound) {
  // Four regions of 16 KiB tables, then three tables of every four freed:
  // 6 MiB free in regions that each still hold tables, against 2 MiB in
  // use. What stays resident of it must be within the bound, and a block
  // given back must still come back zeroed.
  TablePages pool({});
  constexpr size_t kBlock = TablePages::kMinBlock;
  std::vector<char*> blocks;
  for (size_t i = 0; i < 4 * TablePages::kRegion / kBlock; ++i) {
    blocks.push_back(static_cast<char*>(pool.Allocate(kBlock)));
    std::memset(blocks.back(), 0x5a, kBlock);
  }
  ASSERT_EQ(pool.stats().regions, 4u);
  std::vector<char*> freed;
  for (char* p : blocks) {
    if (((reinterpret_cast<uintptr_t>(p) / kBlock) & 3) == 0) continue;
    pool.Free(p, kBlock);
    freed.push_back(p);
  }
  TablePages::Stats s = pool.stats();
  EXPECT_EQ(s.regions, 4u);
  EXPECT_EQ(s.in_use, TablePages::kRegion);
  EXPECT_LE(s.idle, TablePages::kRegion);
  EXPECT_GE(s.given_back, 4 * TablePages::kRegion - TablePages::kRegion - s.idle);
  size_t resident = 0;
  for (char* p : freed) resident += Resident(p, kBlock);
  EXPECT_LE(resident, TablePages::kRegion);
  std::vector<char*> again;
  for (size_t i = 0; i < freed.size(); ++i) {
    again.push_back(static_cast<char*>(pool.Allocate(kBlock)));
    ASSERT_TRUE(AllZero(again.back(), kBlock));
  }
  EXPECT_EQ(pool.stats().regions, 4u);
  for (char* p : blocks) {
    if (((reinterpret_cast<uintptr_t>(p) / kBlock) & 3) == 0) pool.Free(p, kBlock);
  }
  for (char* p : again) pool.Free(p, kBlock);
  s = pool.stats();
  EXPECT_EQ(s.regions + s.in_use + s.idle, 0u);
}

TEST(TablePages, FallsBackToMappingsOfTheirOwn) {
  // Regions off (as where transparent huge pages are): every table its own
  // mapping. Regions capped: tables past the cap too, and freed as such.
  for (bool regions : {false, true}) {
    SCOPED_TRACE(regions ? "one region at most" : "regions off");
    TablePages pool({.regions = regions, .max_regions = 1});
    const size_t sizes[] = {TablePages::kMinBlock, 1024 * 1024, 1024 * 1024, 1024 * 1024, 2 * TablePages::kRegion};
    std::vector<std::pair<char*, size_t>> held;
    for (size_t bytes : sizes) {
      auto* p = static_cast<char*>(pool.Allocate(bytes));
      ASSERT_TRUE(AllZero(p, bytes));
      std::memset(p, 1, bytes);
      held.emplace_back(p, bytes);
    }
    TablePages::Stats s = pool.stats();
    // In the region: the 16 KiB table and one of 1 MiB.
    EXPECT_EQ(s.regions, regions ? 1u : 0u);
    EXPECT_EQ(s.own_mappings, regions ? 3u : 5u);
    for (auto [p, bytes] : held) pool.Free(p, bytes);
    for (auto [p, bytes] : held) EXPECT_FALSE(Mapped(p));
    s = pool.stats();
    EXPECT_EQ(s.regions + s.own_mappings + s.in_use + s.idle, 0u);
  }
}

TEST(TablePages, CountersGiveTheirTablesBack) {
  // A counter's tables live in the shared pool: 50,000 keys take some
  // megabytes there, and all of it comes back when the counter goes.
  const TablePages::Stats before = TablePages::Shared().stats();
  {
    WindowCounter c(60);
    for (int i = 0; i < 50'000; ++i) c.AddAndCount("key-" + std::to_string(i), 1'800'000'000, {60});
    EXPECT_EQ(c.Size(), 50'000u);
    TablePages::Stats s = TablePages::Shared().stats();
    EXPECT_GE(s.in_use - before.in_use, 50'000 * 64u);
    EXPECT_EQ(c.Count("key-49999", 1'800'000'000, {60})[0], 1);
  }
  TablePages::Stats after = TablePages::Shared().stats();
  EXPECT_EQ(after.in_use, before.in_use);
  EXPECT_EQ(after.own_mappings, before.own_mappings);
  EXPECT_LE(after.regions, before.regions);
}

}  // namespace
}  // namespace velnor::waf
