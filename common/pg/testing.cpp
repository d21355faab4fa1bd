/*
 * Test helpers: environment access, unique names, stdout capture, scoped environment changes, and
 * the PgTest fixture. SetUp reads the cluster from the QUILLET_TEST_PG* variables and opens a pool
 * on the default database. It then creates a database with a unique name and opens a second pool
 * on it; TearDown closes that pool and drops the database. SQL runs inside coroutines, which the
 * fixture drives to completion with Await on its own io_context.
 */
#include "common/pg/testing.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace quillet::pg::testing {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Only QUILLET_TEST_PGHOST decides whether a cluster is configured. The other variables may be
// empty, which Settings treats as not given.
std::optional<Settings> ClusterSettings() {
  if (Env("QUILLET_TEST_PGHOST").empty()) {
    return std::nullopt;
  }
  return Settings{.host = Env("QUILLET_TEST_PGHOST"),
                  .dbname = Env("QUILLET_TEST_PGDATABASE"),
                  .user = Env("QUILLET_TEST_PGUSER"),
                  .password = Env("QUILLET_TEST_PGPASSWORD"),
                  .sslmode = SslMode::kDisable,
                  .port = Env("QUILLET_TEST_PGPORT")};
}

// The pid keeps parallel test processes apart and the counter keeps the names of one process
// apart, e.g. quillet_t4242_1. The name has only letters, digits and an underscore, so it can
// stand unquoted in CREATE DATABASE.
std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// Flushing first sends text buffered before the capture to the real stdout. The saved descriptor
// lets Take point fd 1 back.
StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  file_ = std::tmpfile();
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(file_), STDOUT_FILENO);
}

// Calling Take here restores fd 1 even when the test never called it.
StdoutCapture::~StdoutCapture() {
  Take();
  std::fclose(file_);
}

// saved_ is -1 once the capture has ended, so later calls return the same text. The flush before
// restoring moves stdio-buffered output into the file.
std::string StdoutCapture::Take() {
  if (saved_ < 0) {
    return text_;
  }
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  saved_ = -1;
  std::rewind(file_);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) {
    text_.append(buf, n);
  }
  return text_;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied at once, because the setenv below may invalidate the pointer getenv returns.
  if (const char* old = std::getenv(name)) {
    old_ = old;
  }
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// GTEST_SKIP returns from SetUp. The database pool is created only after CREATE DATABASE, and
// .value() throws if a pool cannot be made.
void PgTest::SetUp() {
  auto cluster = ClusterSettings();
  if (!cluster) {
    GTEST_SKIP() << "QUILLET_TEST_PGHOST is not set: no PostgreSQL server to test against "
                    "(scripts/pg-cluster.sh start DIR, then export the assignments of DIR/env)";
  }
  admin_ = *cluster;
  db_ = admin_;
  db_.dbname = UniqueName("quillet_t");
  admin_pool_.emplace(Pool::New(admin_, {.max_conns = 2}).value());
  AdminSql("CREATE DATABASE " + db_.dbname);
  db_pool_.emplace(Pool::New(db_, {.max_conns = 2}).value());
}

void PgTest::TearDown() {
  // The test database's pool closes first so its connections do not hold the database open, and
  // WITH (FORCE) ends any others. admin_pool_ is empty when SetUp skipped, so then nothing is
  // dropped.
  db_pool_.reset();
  if (admin_pool_) {
    AdminSql("DROP DATABASE IF EXISTS " + db_.dbname + " WITH (FORCE)");
    admin_pool_.reset();
  }
}

void PgTest::RunSql(Pool& pool, std::string_view sql) {
  // The coroutine returns the failure text instead of asserting, because ASSERT_* expands to a
  // plain return statement, which a coroutine cannot contain. The assertion runs after Await.
  auto run = [](Pool& p, std::string_view text) -> boost::asio::awaitable<std::string> {
    auto conn = co_await p.Acquire();
    if (!conn) {
      co_return conn.error().Text();
    }
    auto res = co_await conn->Exec(text);
    co_return res ? std::string() : res.error().Text();
  };
  const std::string failure = Await(run(pool, sql));
  ASSERT_EQ(failure, "") << sql;
}

void PgTest::Sql(std::string_view sql) { RunSql(*db_pool_, sql); }

void PgTest::AdminSql(std::string_view sql) { RunSql(*admin_pool_, sql); }

std::vector<std::vector<std::optional<std::string>>> PgTest::Rows(std::string_view sql) {
  using Table = std::vector<std::vector<std::optional<std::string>>>;
  // Failures are recorded with EXPECT_* for the same reason and give an empty table. Each cell's
  // bytes are copied into a string so they outlive the result.
  auto run = [](Pool& p, std::string_view text) -> boost::asio::awaitable<Table> {
    Table table;
    auto conn = co_await p.Acquire();
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().Text());
    if (!conn) {
      co_return table;
    }
    auto res = co_await conn->Exec(text);
    EXPECT_TRUE(res.has_value()) << text << ": " << (res ? "" : res.error().Text());
    if (!res) {
      co_return table;
    }
    for (int r = 0; r < res->Rows(); ++r) {
      auto& row = table.emplace_back();
      for (int c = 0; c < res->Columns(); ++c) {
        if (res->IsNull(r, c)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(std::string(res->Bytes(r, c)));
        }
      }
    }
    co_return table;
  };
  return Await(run(*db_pool_, sql));
}

}  // namespace quillet::pg::testing
