/*
 * Checks the order of closing steps, including one added during the run, and that a second run
 * does nothing.
 */
#include "cmd/coordinator/closing.h"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(ClosingStepsTest, RunsLastAddedFirstOnce) {
  ClosingSteps steps;
  std::vector<std::string> order;
  steps.Add("signals", [&] { order.push_back("signals"); });
  steps.Add("history", [&] { order.push_back("history"); });
  steps.Add("stun", [&] {
    order.push_back("stun");
    // Lands on top of "history", so it runs next, ahead of the older steps.
    steps.Add("late", [&] { order.push_back("late"); });
  });
  steps.RunAll();
  EXPECT_EQ(order, (std::vector<std::string>{"stun", "late", "history", "signals"}));
  steps.RunAll();
  EXPECT_EQ(order.size(), 4u);
  EXPECT_EQ(steps.size(), 0u);
}

}  // namespace
}  // namespace velnor
