#include "cmd/coordinator/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/time.h"

namespace velnor {
namespace {

// Signals go to the whole process, as kill(1) sends them; the watcher must be
// the one to take them.
TEST(ShutdownSignalsTest, FirstSignalCancelsLaterOnesAreAbsorbed) {
  auto signals = ShutdownSignals::Install();
  ASSERT_FALSE(signals->context().Done());
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(signals->context().WaitFor(Duration::Seconds(10)));
  // Later signals are taken by the watcher or dropped by Restore; either
  // way the process lives on.
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_GE(signals->received(), 1);
  signals->Restore();
  signals->Restore();
}

TEST(ShutdownSignalsTest, RestoreWithoutSignalsLeavesContextLive) {
  auto signals = ShutdownSignals::Install();
  signals->Restore();
  EXPECT_FALSE(signals->context().Done());
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGTERM));
}

}  // namespace
}  // namespace velnor
