// Test support: a database of its own for each test on the throwaway
// server that scripts/pg-test-server starts (VELNOR_TEST_PG_URL).
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "store/pg_pool.h"

namespace velnor::store::testing {

// The server URL, or "" when the tests run without PostgreSQL.
std::string TestServerURL();
// url with its database name replaced.
std::string URLWithDatabase(const std::string& url, const std::string& dbname);

// Creates a fresh, uniquely named database and drops it on destruction.
class TestDatabase {
 public:
  // Fails the current test (ADD_FAILURE) when the database cannot be made.
  TestDatabase();
  ~TestDatabase();
  bool ok() const { return !url_.empty(); }
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  // A pool on the database with the given options.
  std::shared_ptr<PgPool> Pool(PgPoolOptions options = {});

 private:
  std::string name_;
  std::string url_;
};

}  // namespace velnor::store::testing

// Skips the test when no test server is configured.
#define VELNOR_REQUIRE_PG()                                                    \
  do {                                                                         \
    if (::velnor::store::testing::TestServerURL().empty())                     \
      GTEST_SKIP() << "VELNOR_TEST_PG_URL is not set (run under scripts/pg-test-server)"; \
  } while (0)
