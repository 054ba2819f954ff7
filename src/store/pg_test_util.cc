/*
 * Gives a test its own PostgreSQL database. The constructor creates one through a
 * single-connection admin pool on the configured server, Pool opens pools on it, and the
 * destructor drops it over a second admin pool. url_ is filled in only after the create succeeds,
 * so an empty url_ means there is no database, both for ok() and for the destructor.
 */
#include "store/pg_test_util.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

namespace velnor::store::testing {

std::string TestServerURL() {
  const char* u = std::getenv("VELNOR_TEST_PG_URL");
  return u ? std::string(u) : std::string();
}

std::string URLWithDatabase(const std::string& url, const std::string& dbname) {
  size_t scheme = url.find("://");
  size_t start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  size_t query = url.find('?');
  if (start == std::string::npos || (query != std::string::npos && start > query)) {
    start = query == std::string::npos ? url.size() : query;
    return url.substr(0, start) + "/" + dbname + url.substr(start);
  }
  size_t end = query == std::string::npos ? url.size() : query;
  return url.substr(0, start + 1) + dbname + url.substr(end);
}

TestDatabase::TestDatabase() {
  std::string server = TestServerURL();
  if (server.empty()) return;
  std::random_device rd;
  static std::atomic<int> seq{0};
  // The counter separates objects within one process; the process id and the random number
  // separate runs that share a server.
  name_ = fmt::format("velnor_t_{}_{}_{:08x}", getpid(), seq++, rd());
  auto admin = PgPool::Open(server, PgPoolOptions{.max_open = 1, .max_idle = 0});
  if (!admin) {
    ADD_FAILURE() << admin.error().message();
    return;
  }
  auto c = WithTimeout(Context::Background(), Duration::Seconds(30));
  // The name is ours, made of [a-z0-9_] only.
  auto r = (*admin)->ExecScript(c.ctx, "CREATE DATABASE " + name_);
  c.cancel();
  (*admin)->Close().IgnoreError("test cleanup");
  if (!r) {
    ADD_FAILURE() << "create database: " << r.error().message();
    return;
  }
  url_ = URLWithDatabase(server, name_);
}

TestDatabase::~TestDatabase() {
  if (url_.empty()) return;
  auto admin = PgPool::Open(TestServerURL(), PgPoolOptions{.max_open = 1, .max_idle = 0});
  if (!admin) return;
  // WITH (FORCE) ends sessions still open on the database, which would otherwise make the drop
  // fail.
  auto c = WithTimeout(Context::Background(), Duration::Seconds(30));
  (*admin)->ExecScript(c.ctx, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)").IgnoreError("test cleanup: a left-over database is dropped by the next run");
  c.cancel();
  (*admin)->Close().IgnoreError("test cleanup");
}

std::shared_ptr<PgPool> TestDatabase::Pool(PgPoolOptions options) {
  auto p = PgPool::Open(url_, options);
  if (!p) {
    ADD_FAILURE() << p.error().message();
    return nullptr;
  }
  return *p;
}

}  // namespace velnor::store::testing
