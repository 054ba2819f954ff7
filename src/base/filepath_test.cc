/*
 * Checks Clean, Dir and Join against literal expected texts, covering empty input, the root, and
 * ".." that can or cannot be folded.
 */
#include "base/filepath.h"

#include <gtest/gtest.h>

namespace velnor::filepath {
namespace {

TEST(FilepathTest, CleanDirJoin) {
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},          {"/", "/"},       {"a//b/./c/", "a/b/c"}, {"/../a", "/a"},
      {"../../a", "../../a"}, {"a/../..", ".."}, {"/a/b/../../..", "/"},
  };
  for (auto [in, want] : clean) EXPECT_EQ(Clean(in), want) << in;
  EXPECT_EQ(Dir("/var/lib/store.db"), "/var/lib");
  EXPECT_EQ(Dir("store.db"), ".");
  EXPECT_EQ(Dir("/store.db"), "/");
  // Join cleans the whole text, so the doubled slash inside its first element goes too.
  EXPECT_EQ(Join({"/home//op/", ".config", "", "velnor"}), "/home/op/.config/velnor");
  EXPECT_EQ(Join({"", ""}), "");
}

}  // namespace
}  // namespace velnor::filepath
