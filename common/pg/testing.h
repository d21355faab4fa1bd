#pragma once

// Support for tests that need a PostgreSQL server. The server is the one that
// scripts/pg-cluster.sh started and described in QUILLET_TEST_PG* variables; without them, tests
// built on PgTest skip.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/pg/pool.h"
#include "common/pg/settings.h"

namespace quillet::pg::testing {

// The value of an environment variable, "" when unset.
std::string Env(const char* name);

// The test cluster's superuser on its default database; nullopt when no cluster is configured.
std::optional<Settings> ClusterSettings();

// A name no other test of this run uses: prefix + pid + counter.
std::string UniqueName(std::string_view prefix);

// Runs `a` on `ctx`, on the calling thread, until nothing is left to do; returns its result.
template <class T>
T Await(boost::asio::io_context& ctx, boost::asio::awaitable<T> a) {
  auto done = boost::asio::co_spawn(ctx, std::move(a), boost::asio::use_future);
  ctx.restart();
  ctx.run();
  return done.get();
}

// Captures everything written to file descriptor 1 while it lives.
class StdoutCapture {
 public:
  StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  ~StdoutCapture();
  // Ends the capture and returns what was written.
  std::string Take();

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

// Sets (or with nullopt, removes) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A test with a database of its own on the test cluster, created before and dropped (with every
// connection to it) after the test. Skips when no cluster is configured.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The test's database as the cluster's superuser.
  Settings Db() const { return db_; }
  // The cluster's superuser on its default database.
  Settings Admin() const { return admin_; }

  // Runs SQL as a simple query in the test's database (or the default one); a failure fails the
  // test.
  void Sql(std::string_view sql);
  void AdminSql(std::string_view sql);
  // Runs a simple query in the test's database and returns its rows as texts (NULL as nullopt).
  std::vector<std::vector<std::optional<std::string>>> Rows(std::string_view sql);

  template <class T>
  T Await(boost::asio::awaitable<T> a) {
    return testing::Await(ctx_, std::move(a));
  }

  // Declared first, so it outlives every pool of the test.
  boost::asio::io_context ctx_;
  Settings admin_;
  Settings db_;

 private:
  void RunSql(Pool& pool, std::string_view sql);

  std::optional<Pool> admin_pool_;
  std::optional<Pool> db_pool_;
};

}  // namespace quillet::pg::testing
