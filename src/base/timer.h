// A process-wide timer thread for short callbacks at a monotonic deadline.
// Used by context deadlines and by code that needs a wake-up without a
// thread of its own. Callbacks run on the timer thread and must not block.
#pragma once

#include <cstdint>
#include <functional>

#include "base/signal.h"
#include "base/time.h"

namespace velnor {

// Runs fn once after delay (at once on the timer thread for delay <= 0).
// The returned registration cancels it.
Registration RunAfter(Duration delay, std::function<void()> fn);
// Same, at a MonotonicNanos() instant.
Registration RunAtMonotonic(int64_t mono_ns, std::function<void()> fn);

}  // namespace velnor
