/*
 * Checks the parts of the rollouts area that need no server and no store: version order, path and
 * limit parsing, the accepted report statuses, and how a version manifest is found and decoded.
 * Most checks are tables of input and expected result. The manifest tests share a fixture that
 * gives each test its own temporary directory, where they write small manifests for the loader to
 * read back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "rollouts/api.h"
#include "rollouts/node_handlers.h"
#include "rollouts/update_status.h"

namespace velnor::rollouts {
namespace {

TEST(VersionCompareTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // In the rc10 row both main parts are {1, 2, 0} and both stems "rc", so 10 against 9 decides;
  // plain byte order would put rc9 first.
  const Case cases[] = {
      {"1.2.10", "1.2.9", 1},         {"V1.2", "1.2.0", 0},
      {"1.2.0", "1.2.0-rc1", 1},      {"1.2.0-rc10", "1.2.0-rc9", 1},
      {"1.2.0-beta", "1.2.0-alpha", 1}, {"1.2.0-rc.1", "1.2.0-RC.1", 0},
      {"1.0", "1.0+build5", 1},       {"4.1.0.12", "4.1.0.9", 1},
      {"1.x", "1.0", 0},              {"v2", "1.99.99", 1},
      {"1.2.0~rc2", "1.2.0-rc2", 0},  {"rc1", "rc2", 0},  // no numbers: both 0, suffixes "" and ""
      {"1.0-rc", "1.0-rc1", -1},      {"99999999999999999999", "0", 0},  // out of range counts as 0
      {"", "", 0},                    {"1.0-9", "1.0-10", 1},  // digits alone are no trailing number: byte order
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareSemanticVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped pair must give the opposite sign, so a rule that handles only one side's missing
    // part or suffix fails here.
    EXPECT_EQ(compareSemanticVersion(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(RolloutAPITest, PathSegmentsAndLimits) {
  using V = std::vector<std::string>;
  EXPECT_EQ(PathSegments("/v1/update-groups", "/v1/update-groups"), V{});
  EXPECT_EQ(PathSegments("/v1/update-groups/", "/v1/update-groups"), V{});
  EXPECT_EQ(PathSegments("/v1/update-groups/g1/peers/", "/v1/update-groups"), (V{"g1", "peers"}));
  EXPECT_EQ(PathSegments("/v1/update-groups/a/peers/b/c", "/v1/update-groups"), (V{"a", "peers", "b", "c"}));
  // Doubled and trailing slashes leave no empty segments.
  EXPECT_EQ(PathSegments("/v1/rollouts//x", "/v1/rollouts"), (V{"x"}));

  struct Case {
    const char* text;
    int64_t want;
  };
  // 50 is the fallback for text without a positive number that fits; "10x" still yields its
  // leading 10, and 500 passes uncapped.
  const Case limits[] = {{"", 50},   {"abc", 50}, {"0", 50},   {"-5", 50},   {"10x", 10},
                         {" 7", 7},  {"+3", 3},   {"99999999999999999999", 50}, {"500", 500}};
  for (const Case& c : limits) EXPECT_EQ(LeadingPositiveInt(c.text, 50), c.want) << c.text;
}

TEST(UpdateResultTest, AllowedStatusesAreExact) {
  for (const char* s : {"success", "failed", "rolled_back", "dry_run", "skipped_window", "skipped_rollout_mismatch",
                        "idle", "download", "health_check", "done", "rollback"}) {
    EXPECT_TRUE(AllowedUpdateResultStatus(s)) << s;
  }
  // Near misses: another case, the empty text, and a bare prefix of accepted statuses.
  for (const char* s : {"Success", "", "skipped_", "in_progress", "skipped"}) {
    EXPECT_FALSE(AllowedUpdateResultStatus(s)) << s;
  }
}

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/velnor-manifest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  // Runs even when SetUp failed; root_ is then empty and the command has nothing to remove.
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }
  void Write(const std::string& dir, const std::string& text) {
    std::system(("mkdir -p " + dir + "/packaging").c_str());
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // loader opens the file.
    std::ofstream(dir + "/packaging/version.json") << text;
  }
  std::string root_;
};

TEST_F(ManifestTest, CandidatesNearestFirstWithoutRepeats) {
  auto got = versionManifestCandidatePaths("/a/b/c/d/e/f/g", "/a/b/c/bin");
  // The working directory gives itself and five ancestors, g up to /a/b. The executable's
  // directory gives itself and three, of which /a/b/c and /a/b are already listed, so only bin and
  // /a are added.
  std::vector<std::string> want = {
      "/a/b/c/d/e/f/g/packaging/version.json", "/a/b/c/d/e/f/packaging/version.json",
      "/a/b/c/d/e/packaging/version.json",     "/a/b/c/d/packaging/version.json",
      "/a/b/c/packaging/version.json",         "/a/b/packaging/version.json",
      "/a/b/c/bin/packaging/version.json",     "/a/packaging/version.json",
  };
  EXPECT_EQ(got, want);
  // The root is its own parent: the walk stops there.
  EXPECT_EQ(versionManifestCandidatePaths("/", std::nullopt), std::vector<std::string>{"/packaging/version.json"});
}

TEST_F(ManifestTest, FirstManifestWithAVersionWins) {
  Write(root_ + "/w", "{\"version\":\"\"}");
  Write(root_, "{\"version\":\"1.4.0\",\"channel\":\"stable\",\"date\":\"2026-01-02\",\"extra\":1}");
  // A missing file and one with an empty version are both passed over before the third is taken.
  auto m = loadLocalVersionManifest(
      {root_ + "/missing/packaging/version.json", root_ + "/w/packaging/version.json",
       root_ + "/packaging/version.json"});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "1.4.0");
  EXPECT_EQ(m->date, "2026-01-02");
  EXPECT_FALSE(loadLocalVersionManifest({root_ + "/w/packaging/version.json"}));

  VersionManifest dev = buildInfoVersionManifest(" dev ", "abc", "unknown");
  EXPECT_EQ(dev.channel, "dev");
  EXPECT_EQ(dev.date, "");
  EXPECT_EQ(buildInfoVersionManifest("1.2.3", "", "2026-01-01").channel, "stable");
  EXPECT_EQ(buildInfoVersionManifest("  ", "", "").version, "");

  // The status decides before the body is looked at, though "{}" is valid JSON.
  EXPECT_EQ(DecodeRemoteVersionManifest({503, "{}"}).error().message(), "unexpected status code: 503");
  // An empty version is accepted from the remote side, while the local loader skips such a
  // manifest.
  EXPECT_TRUE(DecodeRemoteVersionManifest({200, "{\"version\":\"\"}"}));
  EXPECT_FALSE(DecodeRemoteVersionManifest({200, "not json"}));
}

}  // namespace
}  // namespace velnor::rollouts
