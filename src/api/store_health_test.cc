// The store-health handlers' fallbacks: what they answer when the API
// object holds no store for them (SetHybridStore(nullptr)), with and
// without PostgreSQL behind the store the sub-services use.
#include <gtest/gtest.h>

#include "api/api_test_util.h"

namespace velnor::api {
namespace {

using testing::APIFixture;

struct Case {
  const char* name;
  bool pg;
  const char* metrics_tail;  // the body's end: the pool's own figures vary
  const char* health;
};

class StoreHealthFallbackTest : public ::testing::TestWithParam<Case> {};

TEST_P(StoreHealthFallbackTest, WithoutTheHealthStore) {
  const Case& c = GetParam();
  if (c.pg) VELNOR_REQUIRE_PG();
  APIFixture f(c.pg);
  Handler& h = f.Build();
  h.SetHybridStore(nullptr);
  auto get = [&](std::string path) {
    auto r = APIFixture::Req("GET", std::move(path));
    r.header.Set("Authorization", "Bearer static-admin");
    return f.Do(std::move(r));
  };
  auto m = get("/v1/database/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_TRUE(m.body.ends_with(c.metrics_tail)) << m.body;
  auto hl = get("/v1/database/health");
  EXPECT_EQ(hl.status, 200);
  EXPECT_EQ(hl.body, c.health);
  // The sub-services' store still answers the integrity report.
  auto i = get("/v1/system/integrity");
  EXPECT_EQ(i.status, 200);
  EXPECT_NE(i.body.find(c.pg ? "\"backend\":\"postgresql\"" : "\"backend\":\"sqlite\""), std::string::npos) << i.body;
  EXPECT_NE(i.body.find("\"status\":\"ok\""), std::string::npos) << i.body;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StoreHealthFallbackTest,
    ::testing::Values(
        Case{"memory", false,
             "{\"postgresql\":{\"max_connections\":0,\"active_connections\":0,\"idle_connections\":0,"
             "\"wait_count\":0,\"wait_duration_ms\":0,\"status\":\"unavailable\"},\"sqlite\":{\"read_ops\":0,"
             "\"write_ops\":0,\"lock_wait_time_ms\":0,\"lock_contention_percent\":0,\"status\":\"unavailable\"}}\n",
             "{\"postgresql\":\"unavailable\",\"sqlite\":\"unavailable\"}\n"},
        Case{"postgresql", true,
             "\"status\":\"ok\"},\"sqlite\":{\"read_ops\":0,\"write_ops\":0,\"lock_wait_time_ms\":0,"
             "\"lock_contention_percent\":0,\"status\":\"unavailable\"}}\n",
             "{\"postgresql\":\"ok\",\"sqlite\":\"unavailable\"}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velnor::api
