/*
 * Returns freed heap memory through malloc_trim, with one static timestamp limiting how often
 * callers on different threads do it.
 */
#include "base/memory.h"

#include <malloc.h>

#include <atomic>

#include "base/time.h"

namespace velnor {

void ReturnFreedMemory() {
  static std::atomic<int64_t> last{0};
  constexpr int64_t kEvery = Duration::Seconds(10).count();
  int64_t now = MonotonicNanos();
  int64_t prev = last.load();
  // Of several threads that read the same old timestamp, the exchange lets just one go on to trim.
  if (now - prev < kEvery || !last.compare_exchange_strong(prev, now)) return;
  malloc_trim(0);
}

}  // namespace velnor
