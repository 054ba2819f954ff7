// A sliding-window event counter over string keys, in whole Unix seconds.
//
// Each key keeps its events per second for as long as its longest window
// plus two seconds: a few (age, count) pairs while it has events in a few
// seconds, a ring of one-second slots once it has them in many, so a key's
// memory is small for most keys and bounded however hard one is pressed.
// An event of age `maxWindow` + 2 or more is gone; a key whose last event
// lies more than `maxWindow` + 30 seconds back is dropped by the sweep
// that adds run, at most once a second. Keys are spread over shards with
// a mutex each, so concurrent callers on different keys rarely meet.
//
// Every call names the windows it wants (at most two, each between 1 and
// the counter's longest window); the counts come back in the same order.
// A window without events counts 0. Safe from any thread; nothing throws
// or fails.
//
// The sweep itself only moves a mark: from then on every key it covers
// reads as gone. Its memory is given back a little at a time, by every add
// that makes a key and by a bounded walk of the sweep itself, and whole
// when a shard's table is rebuilt, so no call pays for a pass over all
// keys.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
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
  // A key with its hash, so a key that several counters share is hashed
  // once (Hashed gives the same hash to every counter).
  struct Key {
    std::string_view text;
    uint64_t hash = 0;
  };
  static Key Hashed(std::string_view text);

  // max_window: the longest window any call names (seconds, at least 1).
  explicit WindowCounter(int max_window);
  ~WindowCounter();
  WindowCounter(const WindowCounter&) = delete;
  WindowCounter& operator=(const WindowCounter&) = delete;

  // Records one event for key at second now, then counts it in windows.
  // An empty key records nothing and counts 0.
  WindowCounts AddAndCount(std::string_view key, int64_t now, std::initializer_list<int> windows) {
    return AddAndCount(Hashed(key), now, windows);
  }
  WindowCounts AddAndCount(Key key, int64_t now, std::initializer_list<int> windows);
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

  // Keys currently held and not yet swept (for tests and benchmarks).
  size_t Size() const;
  // Keys whose memory is still held, swept or not (for tests).
  size_t Held() const;

  // Hints only, for callers about to use several keys: Prefetch starts
  // loading the table slot of key without taking a lock; PrefetchEntry,
  // best after Prefetch, starts loading what an add reads of the key's own
  // memory.
  void Prefetch(Key key) const;
  void PrefetchEntry(Key key) const;

 private:
  struct Entry;
  // An open-addressing slot of one cache line: the low bits of the key's
  // hash with the slot's state, the first sweep mark that drops it (so the
  // sweep reads no entry), and the key's entry itself when it is small
  // (most clients' address and address|path keys with their few pairs),
  // else a pointer to it. A small key's add then misses on its slot's line
  // alone, not on the slot and then on the entry.
  struct alignas(64) Slot {
    static constexpr uint32_t kHashBits = (1u << 30) - 1;
    static constexpr uint32_t kInline = 1u << 30, kOut = 2u << 30;
    // kInline or kOut (0: free), then the low 30 bits of the hash (a
    // shard's table never has 2^30 slots).
    uint32_t tag = 0;
    // The low 32 bits of the second past which a mark sweeps the key,
    // compared by their difference: a swept key is reclaimed long before
    // the mark could run 68 years past it.
    uint32_t expires = 0;
    union {
      Entry* out = nullptr;
      alignas(8) unsigned char room[56];
    };
    bool used() const { return tag != 0; }
    bool in_place() const { return (tag & ~kHashBits) == kInline; }
    uint32_t hash() const { return tag & kHashBits; }
    // The bits of a key's hash that a slot keeps.
    static uint32_t HashBits(uint64_t h) { return static_cast<uint32_t>(h) & kHashBits; }
    Entry* entry() { return in_place() ? reinterpret_cast<Entry*>(room) : out; }
    const Entry* entry() const { return in_place() ? reinterpret_cast<const Entry*>(room) : out; }
  };
  static_assert(sizeof(Slot) == 64);
  static constexpr size_t kShards = 64;
  // A shard's table of slots, all zero when made. One of 16 KiB or more
  // has pages of its own, which go back to the kernel when a rebuild
  // replaces it, rather than leaving a hole in a heap that the request
  // path's allocations may never fill again.
  class SlotTable {
   public:
    SlotTable() = default;
    explicit SlotTable(size_t n);
    SlotTable(const SlotTable&) = delete;
    SlotTable& operator=(const SlotTable&) = delete;
    ~SlotTable();
    void swap(SlotTable& o) noexcept {
      std::swap(slots_, o.slots_);
      std::swap(size_, o.size_);
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Slot* data() const { return slots_; }
    Slot& operator[](size_t i) { return slots_[i]; }
    const Slot& operator[](size_t i) const { return slots_[i]; }
    Slot* begin() { return slots_; }
    Slot* end() { return slots_ + size_; }
    const Slot* begin() const { return slots_; }
    const Slot* end() const { return slots_ + size_; }

   private:
    static constexpr size_t kMapped = 16 * 1024;
    Slot* slots_ = nullptr;
    size_t size_ = 0;
  };
  // The memory of one shard's entries: carved from blocks that grow from
  // 1 KiB to 16 KiB and reused through a free list per 16-byte size,
  // apart from the process's other small allocations, whose heap so many
  // long-lived pieces would fragment (entries above 1 KiB are allocated
  // on their own). Guarded by its shard's mutex.
  class Arena {
   public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();
    void* Allocate(size_t bytes);  // bytes a multiple of 16
    void Free(void* p, size_t bytes);

   private:
    static constexpr size_t kPooled = 1024;
    std::vector<void*> blocks_;
    char* next_ = nullptr;
    char* end_ = nullptr;
    size_t block_size_ = 512;
    std::array<void*, kPooled / 16 + 1> free_{};
  };
  // What every call reads comes first, in the shard's first cache line.
  struct alignas(64) Shard {
    // The table's address and mask for Prefetch, which reads them without
    // the lock (a stale pair only prefetches the wrong line).
    std::atomic<const Slot*> hint{nullptr};
    std::atomic<size_t> hint_mask{0};
    mutable Mutex mu;
    // Linear probing over a power-of-two table (empty until the first key).
    SlotTable table GUARDED_BY(mu);
    size_t used GUARDED_BY(mu) = 0;
    // Where the incremental reclaim goes on.
    size_t cursor GUARDED_BY(mu) = 0;
    Arena arena GUARDED_BY(mu);
  };

  Shard& ShardOf(uint64_t hash) const { return shards_[hash >> 58]; }
  // The slot holding key, or the free slot where it would go (found
  // false); the table must not be empty.
  size_t Find(const Shard& sh, Key key, bool* found) const REQUIRES(sh.mu);
  // The slot of key, made (or a swept one reset) when missing, for an
  // event at second at; mark is the mark of the last sweep. made tells
  // whether the key took a slot of its own.
  Slot& Upsert(Shard& sh, Key key, int64_t at, int64_t mark, bool* made) REQUIRES(sh.mu);
  // Records one event at second at for the key in slot and sets when it
  // expires.
  void Write(Shard& sh, Slot& slot, int64_t at, int64_t mark) const REQUIRES(sh.mu);
  // Makes the free slot hold key, holding nothing, at second at.
  void Take(Shard& sh, Slot& slot, Key key, int64_t at) REQUIRES(sh.mu);
  void Rebuild(Shard& sh, size_t extra, int64_t mark) REQUIRES(sh.mu);
  void Erase(Shard& sh, size_t i) REQUIRES(sh.mu);
  // Looks at up to n slots from the shard's cursor and drops the swept
  // keys there; each new key walks kReclaimWalk.
  static constexpr size_t kReclaimWalk = 8;
  void Reclaim(Shard& sh, int64_t mark, size_t n) REQUIRES(sh.mu);
  void PublishHint(Shard& sh) REQUIRES(sh.mu);
  // Allocation sizes: compact with room for cap pairs, and the full ring.
  static size_t CompactBytes(size_t key_size, size_t cap);
  size_t FullBytes(size_t key_size) const;
  size_t EntryBytes(const Entry& e) const;
  // The room for at least pairs pairs that their allocation gives.
  uint16_t CapFor(size_t key_size, size_t pairs) const;
  // An entry holding nothing, with head at, in at_memory (room enough for
  // cap pairs); cap 0 makes the full ring.
  Entry* MakeEntry(void* at_memory, std::string_view key, int64_t at, uint16_t cap) const;
  Entry* NewEntry(Shard& sh, std::string_view key, int64_t at, uint16_t cap) const REQUIRES(sh.mu);
  // Puts a compact entry holding nothing for key in slot, within the slot
  // when it fits; the slot's hash and expiry are left as they are. key
  // must not lie in the slot.
  void PlaceCompact(Shard& sh, Slot& slot, std::string_view key, int64_t at) const REQUIRES(sh.mu);
  void FreeEntry(Shard& sh, Entry* e) const REQUIRES(sh.mu);
  // Frees the entry of slot unless it lies within it.
  void Release(Shard& sh, Slot& slot) const REQUIRES(sh.mu);
  // Empties the key in slot, as if dropped and made anew at second at.
  void ResetEntry(Shard& sh, Slot& slot, int64_t at) const REQUIRES(sh.mu);
  // The same counts in more pairs or, with ring or past the most pairs, in
  // the full ring, out of the slot.
  Entry* Grow(Shard& sh, Slot& slot, bool ring) const REQUIRES(sh.mu);
  static bool Swept(const Slot& s, int64_t mark) {
    // INT64_MIN: no sweep yet.
    return mark != INT64_MIN && static_cast<int32_t>(static_cast<uint32_t>(mark) - s.expires) > 0;
  }
  // Records an event at second at for the key in slot (whose entry may be
  // replaced by a larger or smaller one).
  void Record(Shard& sh, Slot& slot, int64_t at) const REQUIRES(sh.mu);
  void RecordFull(Entry& e, int64_t at) const;
  // The events of e in the last window seconds before now.
  int64_t Sum(const Entry& e, int64_t now, int window) const;
  // How many of e's newest seconds the window takes, and their sum.
  int64_t Span(const Entry& e, int64_t now, int window) const;
  int64_t Newest(const Entry& e, int64_t span) const;
  WindowCounts Sums(const Entry& e, int64_t now, std::initializer_list<int> windows) const;
  void MaybeSweep(int64_t now);

  const int max_window_;
  const int ring_;  // max_window_ + 2
  const int64_t idle_;  // max_window_ + 30
  // The most pairs a compact key holds before it takes the ring (0: every
  // key has the ring, whose ages would not fit a pair).
  static constexpr size_t kMaxPairs = 16;
  const size_t max_pairs_;
  mutable std::array<Shard, kShards> shards_;
  // The second of the last sweep: a key whose last event lies more than
  // idle_ seconds before a mark set after its last write is gone.
  std::atomic<int64_t> last_sweep_{INT64_MIN};
  // The sweep's own share of reclaiming: a bounded walk each second,
  // shard after shard, so memory comes back however the adds fall.
  Mutex sweep_mu_;
  size_t sweep_shard_ GUARDED_BY(sweep_mu_) = 0;
};

}  // namespace velnor::waf
