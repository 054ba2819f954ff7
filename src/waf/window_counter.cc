#include "waf/window_counter.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>

namespace velnor::waf {

// One key: its header, then the key's bytes, then its counts, in one
// piece: within its table slot while that holds them, else one allocation
// of one or two adjacent cache lines. A key starts compact, with a few
// (age, count) pairs for the seconds that have events, since most keys see
// events in a few seconds only; one that has events in more seconds than
// its pairs hold, or more than 65,535 in one second, moves to a full ring
// of one-second slots with a running total. Either form holds the same
// counts.
struct WindowCounter::Entry {
  int64_t head;       // the newest second held, that of the newest event
  uint32_t key_size;
  uint16_t cap;       // room for pairs; 0: the full ring
  uint16_t n;         // pairs in use, youngest first

  struct Pair {
    uint16_t age;  // head minus the pair's second
    uint16_t count;
  };
  static constexpr uint16_t kMaxCount = 0xffff;

  bool full() const { return cap == 0; }
  char* key() { return reinterpret_cast<char*>(this + 1); }
  const char* key() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view text() const { return {key(), key_size}; }
  static size_t PairsOffset(size_t key_size) { return sizeof(Entry) + ((key_size + 3) & ~size_t{3}); }
  static size_t RingOffset(size_t key_size) { return sizeof(Entry) + ((key_size + 7) & ~size_t{7}); }
  char* body() { return reinterpret_cast<char*>(this) + (full() ? RingOffset(key_size) : PairsOffset(key_size)); }
  const char* body() const { return const_cast<Entry*>(this)->body(); }
  Pair* pairs() { return reinterpret_cast<Pair*>(body()); }
  const Pair* pairs() const { return reinterpret_cast<const Pair*>(body()); }
  uint64_t& total() { return *reinterpret_cast<uint64_t*>(body()); }
  uint64_t total() const { return *reinterpret_cast<const uint64_t*>(body()); }
  uint32_t* slots() { return reinterpret_cast<uint32_t*>(body() + sizeof(uint64_t)); }
  const uint32_t* slots() const { return reinterpret_cast<const uint32_t*>(body() + sizeof(uint64_t)); }
};
namespace {

uint64_t MakeSeed() {
  // The seed keeps the table's probe sequences unknown to clients.
  try {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  } catch (...) {
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           reinterpret_cast<uintptr_t>(&MakeSeed);
  }
}

uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint64_t Load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t Mum(uint64_t a, uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

constexpr uint64_t kP0 = 0xa0761d6478bd642full, kP1 = 0xe7037ed1a0b428dbull, kP2 = 0x8ebc6af09c88c6e3ull;

// A seeded multiply-mix hash of the bytes (the shape of wyhash).
uint64_t HashBytes(std::string_view s, uint64_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  seed ^= Mum(seed ^ kP0, kP1);
  uint64_t a = 0, b = 0;
  if (n <= 16) {
    if (n >= 4) {
      size_t q = (n >> 3) << 2;
      a = (Load32(p) << 32) | Load32(p + q);
      b = (Load32(p + n - 4) << 32) | Load32(p + n - 4 - q);
    } else if (n > 0) {
      a = (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[n >> 1]) << 8) | p[n - 1];
    }
  } else {
    size_t i = n;
    while (i > 16) {
      seed = Mum(Load64(p) ^ kP1, Load64(p + 8) ^ seed);
      p += 16;
      i -= 16;
    }
    a = Load64(p + i - 16);
    b = Load64(p + i - 8);
  }
  return Mum(kP1 ^ n ^ kP2, Mum(a ^ kP1, b ^ seed));
}

}  // namespace

WindowCounter::Key WindowCounter::Hashed(std::string_view text) {
  static const uint64_t seed = MakeSeed();
  return {text, HashBytes(text, seed)};
}

WindowCounter::WindowCounter(int max_window)
    : max_window_(std::max(max_window, 1)),
      ring_(max_window_ + 2),
      idle_(static_cast<int64_t>(max_window_) + 30),
      max_pairs_(ring_ <= std::numeric_limits<uint16_t>::max()
                     ? std::min<size_t>(kMaxPairs, static_cast<size_t>(ring_))
                     : 0) {}

WindowCounter::~WindowCounter() {
  for (Shard& sh : shards_) {
    MutexLock lock(sh.mu);
    for (Slot& s : sh.table) Release(sh, s);
  }
}

WindowCounter::SlotTable::SlotTable(size_t n) : size_(n) {
  size_t bytes = n * sizeof(Slot);
  if (bytes >= kMapped) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      slots_ = static_cast<Slot*>(p);  // the kernel's pages are zero
      return;
    }
    throw std::bad_alloc();
  }
  slots_ = static_cast<Slot*>(::operator new(bytes, std::align_val_t{alignof(Slot)}));
  std::memset(static_cast<void*>(slots_), 0, bytes);
}

WindowCounter::SlotTable::~SlotTable() {
  if (slots_ == nullptr) return;
  size_t bytes = size_ * sizeof(Slot);
  if (bytes >= kMapped) {
    munmap(slots_, bytes);
  } else {
    ::operator delete(slots_, std::align_val_t{alignof(Slot)});
  }
}

WindowCounter::Arena::~Arena() {
  for (void* b : blocks_) ::operator delete(b);
}

void* WindowCounter::Arena::Allocate(size_t bytes) {
  if (bytes > kPooled) return ::operator new(bytes);
  if (void* p = free_[bytes / 16]; p != nullptr) {
    std::memcpy(&free_[bytes / 16], p, sizeof(void*));
    return p;
  }
  if (static_cast<size_t>(end_ - next_) < bytes) {
    block_size_ = std::min<size_t>(block_size_ * 2, 16 * 1024);
    next_ = static_cast<char*>(::operator new(block_size_));
    end_ = next_ + block_size_;
    blocks_.push_back(next_);
  }
  void* p = next_;
  next_ += bytes;
  return p;
}

void WindowCounter::Arena::Free(void* p, size_t bytes) {
  if (bytes > kPooled) {
    ::operator delete(p);
    return;
  }
  std::memcpy(p, &free_[bytes / 16], sizeof(void*));
  free_[bytes / 16] = p;
}

size_t WindowCounter::CompactBytes(size_t key_size, size_t cap) {
  return (Entry::PairsOffset(key_size) + sizeof(Entry::Pair) * cap + 15) & ~size_t{15};
}

size_t WindowCounter::FullBytes(size_t key_size) const {
  size_t bytes = Entry::RingOffset(key_size) + sizeof(uint64_t) + sizeof(uint32_t) * static_cast<size_t>(ring_);
  return (bytes + 15) & ~size_t{15};
}

size_t WindowCounter::EntryBytes(const Entry& e) const {
  return e.full() ? FullBytes(e.key_size) : CompactBytes(e.key_size, e.cap);
}

uint16_t WindowCounter::CapFor(size_t key_size, size_t pairs) const {
  // All the pairs that the allocation's rounding leaves room for.
  size_t room = (CompactBytes(key_size, pairs) - Entry::PairsOffset(key_size)) / sizeof(Entry::Pair);
  return static_cast<uint16_t>(std::min(room, max_pairs_));
}

WindowCounter::Entry* WindowCounter::MakeEntry(void* at_memory, std::string_view key, int64_t at,
                                               uint16_t cap) const {
  auto* e = new (at_memory) Entry{};
  e->head = at;
  e->key_size = static_cast<uint32_t>(key.size());
  e->cap = cap;
  std::memcpy(e->key(), key.data(), key.size());
  if (cap == 0) {
    e->total() = 0;
    std::memset(e->slots(), 0, sizeof(uint32_t) * static_cast<size_t>(ring_));
  }
  return e;
}

WindowCounter::Entry* WindowCounter::NewEntry(Shard& sh, std::string_view key, int64_t at, uint16_t cap) const {
  size_t bytes = cap == 0 ? FullBytes(key.size()) : CompactBytes(key.size(), cap);
  return MakeEntry(sh.arena.Allocate(bytes), key, at, cap);
}

void WindowCounter::PlaceCompact(Shard& sh, Slot& slot, std::string_view key, int64_t at) const {
  const uint32_t hash = slot.hash();
  size_t pairs_at = Entry::PairsOffset(key.size());
  if (max_pairs_ != 0 && pairs_at + sizeof(Entry::Pair) <= sizeof slot.room) {
    MakeEntry(slot.room, key, at,
              static_cast<uint16_t>(std::min((sizeof slot.room - pairs_at) / sizeof(Entry::Pair), max_pairs_)));
    slot.tag = Slot::kInline | hash;
    return;
  }
  slot.out = NewEntry(sh, key, at, max_pairs_ == 0 ? 0 : CapFor(key.size(), 1));
  slot.tag = Slot::kOut | hash;
}

void WindowCounter::FreeEntry(Shard& sh, Entry* e) const {
  size_t bytes = EntryBytes(*e);
  e->~Entry();
  sh.arena.Free(e, bytes);
}

void WindowCounter::Release(Shard& sh, Slot& slot) const {
  if (slot.used() && !slot.in_place()) FreeEntry(sh, slot.out);
}

namespace {

size_t RingIndex(int64_t s, int ring) { return static_cast<size_t>(((s % ring) + ring) % ring); }

}  // namespace

void WindowCounter::ResetEntry(Shard& sh, Slot& slot, int64_t at) const {
  Entry* e = slot.entry();
  if (!slot.in_place() && max_pairs_ != 0) {
    // A key that comes back after its counts are gone starts compact
    // again, within its slot when it fits.
    PlaceCompact(sh, slot, e->text(), at);
    FreeEntry(sh, e);
    return;
  }
  e->head = at;
  if (e->full()) {
    e->total() = 0;
    std::memset(e->slots(), 0, sizeof(uint32_t) * static_cast<size_t>(ring_));
  } else {
    e->n = 0;
  }
}

WindowCounter::Entry* WindowCounter::Grow(Shard& sh, Slot& slot, bool ring) const {
  Entry* e = slot.entry();
  // Twice the pairs while that stays within bounds, else the full ring.
  uint16_t cap = ring || e->cap >= max_pairs_ ? 0 : CapFor(e->key_size, std::min<size_t>(2 * e->cap, max_pairs_));
  Entry* g = NewEntry(sh, e->text(), e->head, cap);
  const Entry::Pair* p = e->pairs();
  if (cap != 0) {
    std::memcpy(g->pairs(), p, sizeof(Entry::Pair) * e->n);
    g->n = e->n;
  } else {
    uint32_t* slots = g->slots();
    for (size_t i = 0; i < e->n; ++i) {
      slots[RingIndex(e->head - p[i].age, ring_)] = p[i].count;
      g->total() += p[i].count;
    }
  }
  Release(sh, slot);
  slot.out = g;
  slot.tag = Slot::kOut | slot.hash();
  return g;
}

size_t WindowCounter::Find(const Shard& sh, Key key, bool* found) const {
  const size_t mask = sh.table.size() - 1;
  for (size_t i = key.hash & mask;; i = (i + 1) & mask) {
    const Slot& s = sh.table[i];
    if (!s.used()) {
      *found = false;
      return i;
    }
    if (s.hash() == Slot::HashBits(key.hash) && s.entry()->text() == key.text) {
      *found = true;
      return i;
    }
  }
}

void WindowCounter::PublishHint(Shard& sh) {
  sh.hint.store(sh.table.data(), std::memory_order_relaxed);
  sh.hint_mask.store(sh.table.empty() ? 0 : sh.table.size() - 1, std::memory_order_relaxed);
}

void WindowCounter::Rebuild(Shard& sh, size_t extra, int64_t mark) {
  // Swept keys go here for good; the table is sized for the rest at most
  // half full, so a rebuild comes only after many new keys.
  size_t live = 0;
  for (Slot& s : sh.table) {
    if (!s.used()) continue;
    if (Swept(s, mark)) {
      Release(sh, s);
      s = Slot{};
    } else {
      ++live;
    }
  }
  size_t cap = 16;
  while (cap < 2 * (live + extra)) cap *= 2;
  SlotTable table(cap);
  for (const Slot& s : sh.table) {
    if (!s.used()) continue;
    size_t i = s.hash() & (cap - 1);
    while (table[i].used()) i = (i + 1) & (cap - 1);
    table[i] = s;
  }
  sh.table.swap(table);
  sh.used = live;
  sh.cursor = 0;
  PublishHint(sh);
}

void WindowCounter::Erase(Shard& sh, size_t i) {
  const size_t mask = sh.table.size() - 1;
  Release(sh, sh.table[i]);
  // Backward-shift deletion: each later member of the probe run moves into
  // the hole when the hole lies between its home slot and where it is.
  for (size_t j = (i + 1) & mask; sh.table[j].used(); j = (j + 1) & mask) {
    size_t home = sh.table[j].hash() & mask;
    if (((j - home) & mask) >= ((j - i) & mask)) {
      sh.table[i] = sh.table[j];
      i = j;
    }
  }
  sh.table[i] = Slot{};
  --sh.used;
}

void WindowCounter::Reclaim(Shard& sh, int64_t mark, size_t n) {
  if (sh.used == 0) return;
  const size_t mask = sh.table.size() - 1;
  size_t i = sh.cursor & mask;
  for (size_t k = 0; k < n; ++k) {
    if (sh.table[i].used() && Swept(sh.table[i], mark)) {
      Erase(sh, i);  // the slot may now hold the next member of its run
    } else {
      i = (i + 1) & mask;
    }
  }
  sh.cursor = i;
  // The next walk's slots, fetched ahead.
  __builtin_prefetch(&sh.table[i]);
  __builtin_prefetch(&sh.table[(i + 2) & mask]);
}

void WindowCounter::Take(Shard& sh, Slot& slot, Key key, int64_t at) {
  slot.tag = Slot::HashBits(key.hash);
  slot.expires = 0;
  PlaceCompact(sh, slot, key.text, at);
  ++sh.used;
}

WindowCounter::Slot& WindowCounter::Upsert(Shard& sh, Key key, int64_t at, int64_t mark, bool* made) {
  *made = false;
  if (!sh.table.empty()) {
    bool found = false;
    size_t i = Find(sh, key, &found);
    if (found) {
      Slot& s = sh.table[i];
      if (Swept(s, mark)) ResetEntry(sh, s, at);  // as if dropped and made anew
      return s;
    }
    if ((sh.used + 1) * 4 <= sh.table.size() * 3) {
      Take(sh, sh.table[i], key, at);
      *made = true;
      return sh.table[i];
    }
  }
  Rebuild(sh, 1, mark);
  bool found = false;
  size_t i = Find(sh, key, &found);
  Take(sh, sh.table[i], key, at);
  *made = true;
  return sh.table[i];
}

void WindowCounter::Write(Shard& sh, Slot& slot, int64_t at, int64_t mark) const {
  Record(sh, slot, at);
  // Dropped by the first mark after this write that lies more than idle_
  // seconds past the last event (the head).
  slot.expires = static_cast<uint32_t>(std::max(mark, slot.entry()->head + idle_));
}

void WindowCounter::Prefetch(Key key) const {
  const Shard& sh = ShardOf(key.hash);
  const Slot* t = sh.hint.load(std::memory_order_relaxed);
  size_t mask = sh.hint_mask.load(std::memory_order_relaxed);
  if (t != nullptr) __builtin_prefetch(t + (key.hash & mask));
}

void WindowCounter::PrefetchEntry(Key key) const {
  Shard& sh = ShardOf(key.hash);
  MutexLock lock(sh.mu);
  if (sh.table.empty()) return;
  const size_t mask = sh.table.size() - 1;
  size_t i = key.hash & mask;
  for (int k = 0; k < 4 && sh.table[i].used(); ++k, i = (i + 1) & mask) {
    if (sh.table[i].hash() != Slot::HashBits(key.hash)) continue;
    if (sh.table[i].in_place()) return;
    // The header with the key and the youngest pairs; a full ring is a
    // hot key's, whose lines are mostly in cache already.
    const char* p = reinterpret_cast<const char*>(sh.table[i].out);
    __builtin_prefetch(p);
    __builtin_prefetch(p + Entry::PairsOffset(key.text.size()) + 4 * sizeof(Entry::Pair) - 1);
    return;
  }
}

void WindowCounter::Record(Shard& sh, Slot& slot, int64_t at) const {
  Entry* e = slot.entry();
  if (e->full() && at - e->head >= ring_ && max_pairs_ != 0) {
    ResetEntry(sh, slot, at);  // nothing left in the ring: compact again
    e = slot.entry();
  }
  if (e->full()) {
    RecordFull(*e, at);
    return;
  }
  if (at > e->head) {
    // Every pair ages; those that reach the ring's length are gone, and
    // as the youngest come first they are the last ones.
    const int64_t d = at - e->head;
    Entry::Pair* p = e->pairs();
    size_t n = e->n;
    for (size_t i = 0; i < n; ++i) {
      if (p[i].age + d >= ring_) {
        n = i;
        break;
      }
      p[i].age = static_cast<uint16_t>(p[i].age + d);
    }
    e->n = static_cast<uint16_t>(n);
    e->head = at;
  } else if (at <= e->head - ring_) {
    return;  // older than the ring holds
  }
  const auto age = static_cast<uint16_t>(e->head - at);
  for (;;) {
    Entry::Pair* p = e->pairs();
    size_t i = 0;
    while (i < e->n && p[i].age < age) ++i;
    const bool held = i < e->n && p[i].age == age;
    if (held && p[i].count < Entry::kMaxCount) {
      ++p[i].count;
      return;
    }
    if (held || e->n == e->cap) {
      // A count past its width takes the full ring; a pair without room,
      // more pairs or the full ring.
      e = Grow(sh, slot, held);
      if (e->full()) {
        RecordFull(*e, at);
        return;
      }
      continue;
    }
    std::memmove(p + i + 1, p + i, sizeof(Entry::Pair) * (e->n - i));
    p[i] = {age, 1};
    ++e->n;
    return;
  }
}

void WindowCounter::RecordFull(Entry& e, int64_t at) const {
  uint32_t* slots = e.slots();
  if (at > e.head) {
    if (at - e.head >= ring_) {
      std::memset(slots, 0, sizeof(uint32_t) * static_cast<size_t>(ring_));
      e.total() = 0;
    } else {
      size_t i = RingIndex(e.head, ring_);
      for (int64_t s = e.head + 1; s <= at; ++s) {
        i = i + 1 == static_cast<size_t>(ring_) ? 0 : i + 1;
        e.total() -= slots[i];
        slots[i] = 0;
      }
    }
    e.head = at;
  } else if (at <= e.head - ring_) {
    return;  // older than the ring holds
  }
  uint32_t& n = slots[RingIndex(at, ring_)];
  if (n != std::numeric_limits<uint32_t>::max()) {
    ++n;
    ++e.total();
  }
}

int64_t WindowCounter::Newest(const Entry& e, int64_t span) const {
  if (!e.full()) {
    const Entry::Pair* p = e.pairs();
    int64_t sum = 0;
    for (size_t i = 0; i < e.n && p[i].age < span; ++i) sum += p[i].count;
    return sum;
  }
  // The newest span slots, walked back from the head; or, when that is
  // most of the ring, the total less the oldest slots, walked forward.
  const uint32_t* slots = e.slots();
  size_t i = RingIndex(e.head, ring_);
  const size_t ring = static_cast<size_t>(ring_);
  int64_t sum = 0;
  if (2 * span <= ring_) {
    for (int64_t k = 0; k < span; ++k) {
      sum += slots[i];
      i = i == 0 ? ring - 1 : i - 1;
    }
    return sum;
  }
  for (int64_t k = span; k < ring_; ++k) {
    i = i + 1 == ring ? 0 : i + 1;
    sum += slots[i];
  }
  return static_cast<int64_t>(e.total()) - sum;
}

int64_t WindowCounter::Span(const Entry& e, int64_t now, int window) const {
  // The seconds of the window: those after now - window that the ring
  // still holds, up to the head.
  if (window < 1) return 0;
  return std::max<int64_t>(0, e.head - std::max(e.head - ring_, now - window));
}

int64_t WindowCounter::Sum(const Entry& e, int64_t now, int window) const { return Newest(e, Span(e, now, window)); }

WindowCounts WindowCounter::Sums(const Entry& e, int64_t now, std::initializer_list<int> windows) const {
  WindowCounts out;
  size_t n = 0;
  for (int w : windows) {
    if (n == out.n.size()) break;
    out.n[n++] = Newest(e, Span(e, now, std::min(w, max_window_)));
  }
  return out;
}

WindowCounts WindowCounter::AddAndCount(Key key, int64_t now, std::initializer_list<int> windows) {
  if (key.text.empty()) return {};
  int64_t mark = last_sweep_.load(std::memory_order_relaxed);
  WindowCounts out;
  {
    Shard& sh = ShardOf(key.hash);
    MutexLock lock(sh.mu);
    bool made = false;
    Slot& slot = Upsert(sh, key, now, mark, &made);
    Write(sh, slot, now, mark);
    out = Sums(*slot.entry(), now, windows);
    // Only a new key walks the table: the walk's lines are cold misses
    // that a key already held would pay on every add, while the table
    // grows only by new keys (the sweep's own walk covers the rest).
    if (made) Reclaim(sh, mark, kReclaimWalk);
  }
  MaybeSweep(now);
  return out;
}

void WindowCounter::AddAt(std::string_view text, int64_t at, int64_t now) {
  if (text.empty()) return;
  at = std::min(at, now);
  if (at > now - ring_) {
    Key key = Hashed(text);
    int64_t mark = last_sweep_.load(std::memory_order_relaxed);
    Shard& sh = ShardOf(key.hash);
    MutexLock lock(sh.mu);
    bool made = false;
    Write(sh, Upsert(sh, key, at, mark, &made), at, mark);
    if (made) Reclaim(sh, mark, kReclaimWalk);
  }
  MaybeSweep(now);
}

WindowCounts WindowCounter::Count(std::string_view text, int64_t now, std::initializer_list<int> windows) const {
  if (text.empty()) return {};
  Key key = Hashed(text);
  int64_t mark = last_sweep_.load(std::memory_order_relaxed);
  Shard& sh = ShardOf(key.hash);
  MutexLock lock(sh.mu);
  if (sh.table.empty()) return {};
  bool found = false;
  size_t i = Find(sh, key, &found);
  if (!found || Swept(sh.table[i], mark)) return {};
  return Sums(*sh.table[i].entry(), now, windows);
}

std::vector<PressureCount> WindowCounter::Snapshot(int window, int64_t now, int limit) const {
  std::vector<PressureCount> rows;
  if (window < 1 || limit < 1) return rows;
  int64_t mark = last_sweep_.load(std::memory_order_relaxed);
  for (Shard& sh : shards_) {
    MutexLock lock(sh.mu);
    for (const Slot& s : sh.table) {
      if (!s.used() || Swept(s, mark)) continue;
      int64_t n = Sum(*s.entry(), now, window);
      if (n > 0) rows.push_back({std::string(s.entry()->text()), n});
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
  int64_t mark = last_sweep_.load(std::memory_order_relaxed);
  int64_t n = 0;
  for (Shard& sh : shards_) {
    MutexLock lock(sh.mu);
    for (const Slot& s : sh.table) {
      if (s.used() && !Swept(s, mark) && Sum(*s.entry(), now, window) > 0) ++n;
    }
  }
  return n;
}

size_t WindowCounter::Size() const {
  int64_t mark = last_sweep_.load(std::memory_order_relaxed);
  size_t n = 0;
  for (Shard& sh : shards_) {
    MutexLock lock(sh.mu);
    for (const Slot& s : sh.table) n += s.used() && !Swept(s, mark);
  }
  return n;
}

size_t WindowCounter::Held() const {
  size_t n = 0;
  for (Shard& sh : shards_) {
    MutexLock lock(sh.mu);
    n += sh.used;
  }
  return n;
}

void WindowCounter::MaybeSweep(int64_t now) {
  // The mark alone sweeps: every key it covers reads as gone from here on.
  int64_t last = last_sweep_.load(std::memory_order_relaxed);
  do {
    if (now <= last) return;
  } while (!last_sweep_.compare_exchange_weak(last, now, std::memory_order_relaxed));
  // Then a walk of at most 4,096 slots (some microseconds) where the last
  // one stopped, one shard lock at a time.
  if (!sweep_mu_.try_lock()) return;
  size_t budget = 4096;
  for (size_t visited = 0; visited < kShards && budget > 0; ++visited) {
    Shard& sh = shards_[sweep_shard_];
    sweep_shard_ = (sweep_shard_ + 1) % kShards;
    MutexLock lock(sh.mu);
    size_t n = std::min(budget, sh.table.size());
    Reclaim(sh, now, n);
    budget -= n;
  }
  sweep_mu_.unlock();
}

}  // namespace velnor::waf
