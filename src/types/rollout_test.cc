/*
 * Checks the rollout text rules against tables of inputs and expected outputs, then the shape of a
 * generated identifier.
 */
#include "types/rollout.h"

#include <gtest/gtest.h>

namespace velnor::types {
namespace {

TEST(RolloutRulesTest, StrategiesAndWindows) {
  struct S {
    const char* in;
    const char* want;
  };
  // Strategies are matched without trimming or case folding, so " staged" and "Manual" both give
  // the default.
  for (const S& s : {S{"manual", "manual"}, S{"staged", "staged"}, S{"immediate", "immediate"},
                     S{"scheduled", "scheduled"}, S{"Manual", "manual"}, S{"IMMEDIATE", "manual"}, S{"", "manual"},
                     S{" staged", "manual"}}) {
    EXPECT_EQ(NormalizeAutoUpdateStrategy(s.in), s.want) << s.in;
  }
  // Only blanks and tabs are trimmed: a trailing newline makes 12 characters and leads to the
  // default.
  for (const S& s : {S{" 01:00-03:00 ", "01:00-03:00"}, S{"\t02:30-05:00", "02:30-05:00"}, S{"", ""},
                     S{" \t ", ""}, S{"24:00-01:00", "02:00-04:00"}, S{"1:00-03:00", "02:00-04:00"},
                     S{"23:00-01:00", "23:00-01:00"}, S{"00:00-23:59", "00:00-23:59"}, S{"12:60-13:00", "02:00-04:00"},
                     S{"12:00-13:00\n", "02:00-04:00"}, S{"12:00 - 13:00", "02:00-04:00"}}) {
    // The brackets make blanks in a failing input visible.
    EXPECT_EQ(NormalizeAutoUpdateWindow(s.in), s.want) << "[" << s.in << "]";
  }
}

TEST(RolloutRulesTest, ReportsMapToEventStatuses) {
  struct S {
    const char* reported;
    const char* event;
  };
  // Near misses count as unfinished: "rollback" is not "rolled_back", and "done" is not "success".
  for (const S& s : {S{"success", "success"}, S{"failed", "failed"}, S{"rolled_back", "rolled_back"},
                     S{"dry_run", "skipped"}, S{"skipped_window", "skipped"}, S{"skipped_pin", "skipped"},
                     S{"rollback", "in_progress"}, S{"download", "in_progress"}, S{"done", "in_progress"},
                     S{"idle", "in_progress"}}) {
    EXPECT_EQ(RolloutEventStatusForReport(s.reported), s.event) << s.reported;
  }
  auto id = NewRandomID("roll_");
  // Stops here on an error, since the next lines dereference id.
  ASSERT_TRUE(id);
  // 5 characters of prefix and 32 hex digits.
  EXPECT_EQ(id->size(), 37u);
  // The search starts at 5 because "roll_" itself has characters that are not hex digits.
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 5), std::string::npos);
}

}  // namespace
}  // namespace velnor::types
