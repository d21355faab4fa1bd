/*
 * Exercises the pool against a live PostgreSQL database reached through the PgTest fixture's
 * settings (Db for the pool under test, Admin for a second pool that watches and ends its
 * backends). Each test drives coroutines through Await and then checks three things: what the
 * caller got, what the server reports in pg_stat_activity or pg_prepared_statements, and the
 * pool's own counts from GetStats. Several tests end a backend in the middle of a statement, to
 * show that a lost link fails or retries each statement and that broken connections are not
 * reused. The statement-log and warning output is captured from stdout and matched line by line.
 */
#include "common/pg/pool.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/pg/detail/connection.h"
#include "common/pg/testing.h"

namespace quillet::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Helpers on top of PgTest, whose Db, Admin, Sql, AdminSql, Rows and Await calls are used below as
// given.
class PoolTest : public testing::PgTest {
 protected:
  // Suspends only the calling coroutine on a timer of its own executor, so other coroutines on the
  // same loop keep running while a test polls.
  static asio::awaitable<void> Pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  // value() throws if New refuses the settings, which ends the test with an exception instead of
  // handing back an unusable pool.
  Pool NewPool(PoolOptions options = {}) { return Pool::New(Db(), options).value(); }

  // Runs many slow statements on two loops and checks that no more connections than the bound
  // were open at once.
  void RunBoundedStatements(Pool pool, int bound);

  // Waits (up to a generous bound) until `sql` in the test database gives the text `want`.
  void WaitFor(std::string_view sql, std::string_view want) {
    // 500 tries with a 20 ms pause each bound the wait at about ten seconds plus query time. A
    // match needs exactly one row of one column equal to `want`.
    for (int i = 0; i < 500; ++i) {
      auto rows = Rows(sql);
      if (rows.size() == 1 && rows[0].size() == 1 && rows[0][0] == want) {
        return;
      }
      Await(Pause(20ms));
    }
    // FAIL records a fatal failure and returns from this helper only, so the calling test goes on
    // to its next step.
    FAIL() << "waited in vain for " << sql << " to give " << want;
  }

  // The comma goes before every pid but the first; for pids {12, 34} the list is "12,34".
  std::string BackendsWithPids(const std::set<int>& pids) {
    std::string list;
    for (int pid : pids) {
      list += (list.empty() ? "" : ",") + std::to_string(pid);
    }
    return "SELECT count(*) FROM pg_stat_activity WHERE pid IN (" + list + ")";
  }
};

TEST_F(PoolTest, QueryReadsBinaryValuesOfEachType) {
  Sql("CREATE TABLE t (s text, v varchar(8), i int4, b int8, at timestamptz, ts timestamp)");
  // The doubled quote is SQL escaping, so the stored text is ab'c. The second row is NULL in every
  // column.
  Sql("INSERT INTO t VALUES ('ab''c', 'v', -7, 9000000000, '2001-02-03 04:05:06.789012+00', "
      "'1999-12-31 23:59:59'), (NULL, NULL, NULL, NULL, NULL, NULL)");
  Pool pool = NewPool();
  auto res = Await([&]() -> asio::awaitable<std::expected<Result, Error>> {
    auto conn = co_await pool.Acquire();
    // NULLS LAST keeps the all-NULL row at index 1, whatever the collation puts first.
    co_return co_await conn->Query("SELECT * FROM t ORDER BY s NULLS LAST", {});
  }());
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_EQ(res->Rows(), 2);
  // For a SELECT the affected count equals the number of rows returned.
  EXPECT_EQ(res->Affected(), 2);
  // Columns are indexed from 0 in table order, so "at", the fifth column, is 4; an unknown name
  // gives -1 rather than an error.
  EXPECT_EQ(res->Column("at"), 4);
  EXPECT_EQ(res->Column("nope"), -1);
  EXPECT_EQ(res->Text(0, 0).value(), "ab'c");
  EXPECT_EQ(res->Text(0, 1).value(), "v");
  EXPECT_EQ(res->Int(0, 2).value(), -7);
  // 9000000000 is beyond the 32-bit range, so Int reads the int8 column as a full 64-bit value.
  EXPECT_EQ(res->Int(0, 3).value(), 9000000000);
  // 2001-02-03T04:05:06.789012Z and 1999-12-31T23:59:59 (read as UTC).
  EXPECT_EQ(res->Time(0, 4).value().time_since_epoch().count(), 981173106789012);
  // Counts are microseconds since the epoch. The .789012 fraction shows as the last six digits of
  // the first value, and the whole-second timestamp ends in six zeros.
  EXPECT_EQ(res->Time(0, 5).value().time_since_epoch().count(), 946684799000000);
  // Text of a NULL gives an empty text, so IsNull is the only way to tell NULL from "".
  EXPECT_TRUE(res->IsNull(1, 0));
  EXPECT_EQ(res->Text(1, 0).value(), "");
  // Time on a NULL fails instead of giving the epoch.
  EXPECT_FALSE(res->Time(1, 4));
  // Typed readers refuse other types rather than misread their bytes.
  EXPECT_FALSE(res->Text(0, 2));
  EXPECT_FALSE(res->Time(0, 0));
  EXPECT_FALSE(res->Int(0, 4));
}

TEST_F(PoolTest, InfiniteTimesAreErrors) {
  Pool pool = NewPool();
  auto res = Await([&]() -> asio::awaitable<std::expected<Result, Error>> {
    auto conn = co_await pool.Acquire();
    co_return co_await conn->Query(
        "SELECT 'infinity'::timestamptz AS a, '-infinity'::timestamptz AS b", {});
  }());
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Time(0, 0).error().Text(), "column \"a\": infinity is not a point in time");
  EXPECT_EQ(res->Time(0, 1).error().Text(), "column \"b\": -infinity is not a point in time");
}

// Each value is something quoting or escaping could alter: empty, a quote, a backslash, a doubled
// blank, non-ASCII bytes, and the text "$1", which must not be taken as a placeholder.
TEST_F(PoolTest, ValuesReachTheServerWhole) {
  Pool pool = NewPool();
  const std::string_view values[] = {"",  "it's", "back\\slash", "two  blanks", "ünï\xe2\x82\xac",
                                     "$1"};
  for (std::string_view v : values) {
    const std::string_view params[] = {v};
    auto res = Await([&]() -> asio::awaitable<std::expected<Result, Error>> {
      auto conn = co_await pool.Acquire();
      co_return co_await conn->Query("SELECT $1 AS v, $1 IS NULL AS n", params);
    }());
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->Text(0, 0).value(), v);
    // Column 1 is a boolean in binary form: one byte, zero for false. This shows that even the
    // empty text was bound as a value, not as NULL.
    EXPECT_EQ(res->Bytes(0, 1), std::string_view("\0", 1)) << "an empty value is not NULL";
  }
}

// With a bound of one, every Acquire gets the same connection as long as errors leave it open. The
// count of one at the end shows that none of the failures forced a reconnect.
TEST_F(PoolTest, ServerErrorsKeepTheConnectionUsable) {
  Pool pool = NewPool({.max_conns = 1});
  // The length argument keeps the embedded NUL; the server refuses that byte in UTF8 text.
  const std::string nul("a\0b", 3);
  const struct {
    std::string sql;
    std::vector<std::string_view> params;
    std::string want;
  } cases[] = {
      {"SELECT * FROM missing", {}, "ERROR: relation \"missing\" does not exist (SQLSTATE 42P01)"},
      {"SELECT $1::int",
       {"x"},
       "ERROR: invalid input syntax for type integer: \"x\" (SQLSTATE "
       "22P02)"},
      {"SELECT length($1)",
       {nul},
       "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 "
       "(SQLSTATE 22021)"},
  };
  for (const auto& c : cases) {
    auto res = Await([&]() -> asio::awaitable<std::expected<Result, Error>> {
      auto conn = co_await pool.Acquire();
      co_return co_await conn->Query(c.sql, c.params);
    }());
    // ASSERT stops the test at the first case that unexpectedly succeeds, so the error() call on
    // the next line never reads a value.
    ASSERT_FALSE(res) << c.sql;
    EXPECT_EQ(res.error().Text(), c.want);
  }
  auto exec = Await([&]() -> asio::awaitable<std::expected<Result, Error>> {
    auto conn = co_await pool.Acquire();
    co_return co_await conn->Exec("CREATE TABLE x (a nosuchtype)");
  }());
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().Text(), "ERROR: type \"nosuchtype\" does not exist (SQLSTATE 42704)");
  // Still the one connection, and it works.
  EXPECT_EQ(pool.GetStats().open, 1);
  auto ok = Await(pool.Run({.sql = "SELECT 1"}));
  EXPECT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(pool.GetStats().open, 1);
}

// One connection and a capacity of two, so the cache on that connection carries over from one call
// of `prepared` to the next.
TEST_F(PoolTest, StatementsArePreparedOncePerConnectionUpToTheCapacity) {
  Pool pool = NewPool({.max_conns = 1, .prepared_per_conn = 2});
  auto prepared = [&](std::vector<std::string> queries) {
    return Await([&]() -> asio::awaitable<std::vector<std::string>> {
      auto conn = co_await pool.Acquire();
      for (const auto& q : queries) {
        auto res = co_await conn->Query(q, {});
        EXPECT_TRUE(res) << q << ": " << (res ? "" : res.error().Text());
      }
      // Exec is a simple query, so the listing adds no entry to pg_prepared_statements and its
      // column comes back as text, which Bytes reads as it is.
      auto res = co_await conn->Exec("SELECT statement FROM pg_prepared_statements ORDER BY 1");
      std::vector<std::string> names;
      for (int r = 0; res && r < res->Rows(); ++r) {
        names.emplace_back(res->Bytes(r, 0));
      }
      co_return names;
    }());
  };
  // The repeated "SELECT 1" reuses its prepared statement, so three queries leave two entries.
  EXPECT_THAT(prepared({"SELECT 1", "SELECT 1", "SELECT 2"}),
              ::testing::ElementsAre("SELECT 1", "SELECT 2"));
  // A third statement pushes out the least recently used one ("SELECT 2" after this reuse).
  EXPECT_THAT(prepared({"SELECT 1", "SELECT 3"}), ::testing::ElementsAre("SELECT 1", "SELECT 3"));
  // And one pushed out is prepared again when it comes back.
  EXPECT_THAT(prepared({"SELECT 2"}), ::testing::ElementsAre("SELECT 2", "SELECT 3"));
}

// Both handles are held at once, so they are two different connections. Each should list exactly
// one prepared statement under the same name.
TEST_F(PoolTest, AStatementHasTheSameNameOnEveryConnection) {
  Pool pool = NewPool();
  const std::string sql = "SELECT $1::int + 1 AS n";
  const std::string_view params[] = {"1"};
  auto names = Await([&]() -> asio::awaitable<std::vector<std::string>> {
    auto a = co_await pool.Acquire();
    auto b = co_await pool.Acquire();
    std::vector<std::string> out;
    for (Conn* c : {&*a, &*b}) {
      auto res = co_await c->Query(sql, params);
      EXPECT_TRUE(res && res->Int(0, 0).value_or(0) == 2);
      auto listed = co_await c->Exec("SELECT name FROM pg_prepared_statements");
      for (int r = 0; listed && r < listed->Rows(); ++r) {
        out.emplace_back(listed->Bytes(r, 0));
      }
    }
    co_return out;
  }());
  // The expected name is computed by the pool's own detail::StatementName, so the test checks that
  // both connections agree with it, not any particular spelling of the name.
  const std::string want = detail::StatementName(sql, 1);
  EXPECT_THAT(names, ::testing::ElementsAre(want, want));
}

// With kUnnamed from the start, GetStats reports unnamed before any statement runs.
TEST_F(PoolTest, UnnamedStatementsPrepareNothingAndStillReadBinaryRows) {
  Pool pool = NewPool({.preparation = Preparation::kUnnamed});
  EXPECT_TRUE(pool.GetStats().unnamed);
  const std::string_view params[] = {"it's", "41"};
  auto res = Await([&]() -> asio::awaitable<std::expected<std::vector<std::string>, Error>> {
    auto conn = co_await pool.Acquire();
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await conn->Query("SELECT $1 AS t, $2::int8 + 1 AS n, now() AS at", params);
      if (!r) {
        co_return ErrorOf(r);
      }
      out.emplace_back(r->Text(0, 0).value_or("?"));
      out.push_back(std::to_string(r->Int(0, 1).value_or(0)));
      out.push_back(r->Time(0, 2) ? "time" : "no time");
    }
    // A count of 0 after two runs shows that nothing stayed prepared on the connection; now() also
    // checks that timestamptz is read in binary form on this path.
    auto listed = co_await conn->Exec("SELECT count(*) FROM pg_prepared_statements");
    out.emplace_back(listed ? listed->Bytes(0, 0) : "?");
    co_return out;
  }());
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_THAT(*res, ::testing::ElementsAre("it's", "42", "time", "it's", "42", "time", "0"));
}

// Each case gets a fresh one-connection pool. In the first, DEALLOCATE ALL removes the prepared
// statement behind the pool's back, so the next use meets 26000. In the second, the name is taken
// in advance by PREPARE, so the pool's own preparation meets 42P05.
TEST_F(PoolTest, APreparedStatementLostOrFoundTakenSwitchesThePoolToUnnamedStatements) {
  const std::string sql = "SELECT $1::int AS n";
  const std::string name = detail::StatementName(sql, 1);
  const struct {
    std::string before, between, code;
  } cases[] = {
      // As when a proxy runs the statement on a server connection that never prepared it.
      {"", "DEALLOCATE ALL", "26000"},
      // As when the proxy hands the preparation to a server connection that has it already.
      {"PREPARE " + name + "(text) AS SELECT $1::int AS n", "", "42P05"},
  };
  // SCOPED_TRACE tags every failure in this loop with the case's SQLSTATE.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Pool pool = NewPool({.max_conns = 1});
    testing::StdoutCapture capture;
    auto got = Await([&]() -> asio::awaitable<std::vector<std::int64_t>> {
      std::vector<std::int64_t> out;
      auto conn = co_await pool.Acquire();
      const std::string_view params[] = {"7"};
      if (!c.before.empty()) {
        EXPECT_TRUE(co_await conn->Exec(c.before));
      } else {
        auto first = co_await conn->Query(sql, params);
        out.push_back(first ? first->Int(0, 0).value_or(-1) : -1);
        EXPECT_TRUE(co_await conn->Exec(c.between));
      }
      // Both later runs must give 7, including the one that met the server's error, so that
      // statement still succeeds after the switch to unnamed statements.
      for (int i = 0; i < 2; ++i) {
        auto r = co_await conn->Query(sql, params);
        EXPECT_TRUE(r) << r.error().Text();
        out.push_back(r ? r->Int(0, 0).value_or(-1) : -1);
      }
      co_return out;
    }());
    EXPECT_THAT(got, ::testing::Each(7));
    EXPECT_TRUE(pool.GetStats().unnamed);
    const std::string out = capture.Take();
    // One warning, naming the server's error.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_THAT(out, ::testing::HasSubstr("\tWARN\t"));
    EXPECT_THAT(out, ::testing::HasSubstr("sending every statement unnamed from now on"));
    EXPECT_THAT(out, ::testing::HasSubstr("(SQLSTATE " + c.code + ")"));
  }
}

// ADD COLUMN changes what SELECT * returns after the statement was prepared with one column.
TEST_F(PoolTest, AStatementPreparedBeforeItsTableChangedShapeIsPreparedAnew) {
  Sql("CREATE TABLE t (a int)");
  Sql("INSERT INTO t VALUES (1)");
  Pool pool = NewPool({.max_conns = 1});
  auto columns = [&] {
    return Await([&]() -> asio::awaitable<int> {
      auto conn = co_await pool.Acquire();
      auto res = co_await conn->Query("SELECT * FROM t", {});
      EXPECT_TRUE(res) << res.error().Text();
      co_return res ? res->Columns() : -1;
    }());
  };
  EXPECT_EQ(columns(), 1);
  // As when another instance of the service adds a column at its start-up.
  Sql("ALTER TABLE t ADD b int");
  // The second call must see two columns on the same single connection, so the pool prepares the
  // statement again instead of failing or opening another connection.
  EXPECT_EQ(columns(), 2);
  EXPECT_EQ(columns(), 2);
  EXPECT_EQ(pool.GetStats().open, 1);
}

// Both retry settings are tried, each on a fresh pool; the one-minute slow threshold keeps slow
// entries out of the output.
TEST_F(PoolTest, AReadWhoseConnectionBrokeRunsOnceMoreWhenItMay) {
  Pool admin = Pool::New(Admin()).value();
  const std::string sql = "SELECT pg_sleep(0.3), 5 AS n";
  for (const Retry retry : {Retry::kOnceIfLinkLost, Retry::kNever}) {
    Pool pool = NewPool({.slow_threshold = 1min});
    std::optional<std::int64_t> value;
    std::optional<Error> failure;
    int terminated = 0;
    Await([&]() -> asio::awaitable<void> {
      // Spawned on the same loop, so this coroutine can watch the server and end the backend while
      // the statement sleeps.
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&]() -> asio::awaitable<void> {
            std::int64_t n = 0;
            auto r = co_await pool.Run({.sql = sql, .retry = retry},
                                       [&](const Result& res) -> std::expected<void, Error> {
                                         n = res.Int(0, 1).value_or(-1);
                                         return {};
                                       });
            if (r) {
              value = n;
            } else {
              failure = r.error();
            }
          },
          asio::detached);
      // End the backend of the first run once it runs the statement.
      const std::string db = Db().dbname;
      // The backend is found by database and by the exact statement text, which the admin pool's
      // own monitoring query does not match.
      const std::string_view params[] = {db, sql};
      // Polls every 10 ms, up to 500 times, and stops once a backend has been terminated, so a
      // second run, if any, is left alone.
      for (int i = 0; i < 500 && terminated == 0; ++i) {
        co_await Pause(10ms);
        co_await admin.Run({.sql = "SELECT count(pg_terminate_backend(pid)) FROM "
                                   "pg_stat_activity WHERE datname = $1 AND query = $2 AND "
                                   "state = 'active'",
                            .params = params},
                           [&](const Result& res) -> std::expected<void, Error> {
                             // count(pg_terminate_backend(pid)) counts the backends it was called
                             // on, zero until the statement shows up as active.
                             terminated = static_cast<int>(res.Int(0, 0).value_or(0));
                             return {};
                           });
      }
    }());
    // Exactly one backend was ended.
    ASSERT_EQ(terminated, 1);
    if (retry == Retry::kOnceIfLinkLost) {
      // With kOnceIfLinkLost, the second run on a new connection hands 5 to the reader; the error
      // text is printed only to explain a failure.
      EXPECT_EQ(value, 5) << (failure ? failure->Text() : "");
    } else {
      ASSERT_TRUE(failure.has_value());
      // With kNever, the caller gets the server's termination error as is.
      EXPECT_EQ(failure->Text(),
                "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)");
    }
  }
}

// Two cases: a pool with a bound of 3 that both loops share, and a pool with a bound of 9 split
// into one share per loop.
TEST_F(PoolTest, AtMostTheBoundOfConnectionsServesManyConcurrentStatements) {
  // Connections opened from here on carry this name, so the server can count this pool's.
  testing::ScopedEnv name("PGAPPNAME", "bounded_pool");
  // One pool shared by both loops, and one that gives each loop a share of the bound (5 and 4).
  RunBoundedStatements(NewPool({.max_conns = 3, .slow_threshold = 1min}), 3);
  // The bound checked is the pool's whole bound, since the server-side count sees the connections
  // of both shares.
  RunBoundedStatements(NewPool({.max_conns = 9, .loops = 2, .slow_threshold = 1min}), 9);
}

// Two loops, one per thread, hammer one pool; the server's own count of this pool's backends, read
// inside each statement, must never exceed the bound.
void PoolTest::RunBoundedStatements(Pool pool, int bound) {
  SCOPED_TRACE(bound);
  // 64 statements alternate between the two io_contexts by the parity of i.
  constexpr int kStatements = 64;
  // These counters are atomic because the reader callbacks run on both threads.
  std::atomic<int> done{0}, failed{0}, most{0};
  asio::io_context loops[2];
  for (int i = 0; i < kStatements; ++i) {
    asio::co_spawn(
        loops[i % 2],
        [&]() -> asio::awaitable<void> {
          auto r =
              co_await pool.Run({.sql = "SELECT count(*) FROM pg_stat_activity, pg_sleep(0.01) "
                                        "WHERE application_name = 'bounded_pool'"},
                                [&](const Result& res) -> std::expected<void, Error> {
                                  // The count taken while this statement runs includes its own
                                  // connection.
                                  auto n = res.Int(0, 0);
                                  if (!n) {
                                    return ErrorOf(n);
                                  }
                                  int seen = static_cast<int>(*n);
                                  // Raises `most` to the largest count seen. On failure,
                                  // compare_exchange_weak reloads prev, so the loop ends once
                                  // `most` is at least `seen`; for example, most 2 and seen 3
                                  // store 3.
                                  int prev = most.load();
                                  while (seen > prev && !most.compare_exchange_weak(prev, seen)) {
                                  }
                                  // The post-increment picks which atomic counter the outcome goes
                                  // to.
                                  return {};
                                });
          (r ? done : failed)++;
        },
        asio::detached);
  }
  // Each run() returns once its own coroutines have finished, because no work guard keeps it
  // alive.
  std::thread other([&] { loops[1].run(); });
  loops[0].run();
  other.join();
  EXPECT_EQ(done.load(), kStatements);
  EXPECT_EQ(failed.load(), 0);
  // At least 1 because each statement counts its own backend.
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), bound);
  const auto stats = pool.GetStats();
  EXPECT_LE(stats.open, bound);
  EXPECT_EQ(stats.idle, stats.open);
  EXPECT_EQ(stats.waiting, 0);
  // Both io_contexts are locals that die when this function returns, while the pool's state can
  // outlive them, so the idle sockets are taken off those loops first.
  pool.DetachIdle();  // the loops go before the pool
}

TEST_F(PoolTest, BrokenIdleConnectionsAreReplacedBeforeAnythingIsSent) {
  Pool pool = NewPool({.max_conns = 4});
  // Three idle connections, then the server ends them all.
  std::set<int> old = Await([&]() -> asio::awaitable<std::set<int>> {
    // Three handles held at once give three distinct backends; all three go back idle when the
    // coroutine ends.
    auto a = co_await pool.Acquire();
    auto b = co_await pool.Acquire();
    auto c = co_await pool.Acquire();
    co_return std::set<int>{a->BackendPid(), b->BackendPid(), c->BackendPid()};
  }());
  ASSERT_EQ(old.size(), 3u);
  ASSERT_EQ(pool.GetStats().idle, 3);
  for (int pid : old) {
    AdminSql("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  }
  // Waits until the server no longer lists any of them, so the pool's next Acquire really meets
  // dead connections.
  WaitFor(BackendsWithPids(old), "0");

  // Two tries meet broken connections; the third opens a new one.
  auto pid = Await([&]() -> asio::awaitable<std::expected<int, Error>> {
    // Following Acquire's rule: two idle connections found broken are dropped, and the third try
    // opens a new one instead of trying the last old one.
    auto conn = co_await pool.Acquire();
    if (!conn) {
      co_return ErrorOf(conn);
    }
    auto res = co_await conn->Query("SELECT 1", {});
    if (!res) {
      co_return ErrorOf(res);
    }
    co_return conn->BackendPid();
  }());
  ASSERT_TRUE(pid) << pid.error().Text();
  EXPECT_FALSE(old.contains(*pid));
  // One broken connection is still idle, under the good one; a statement that meets it while the
  // good one is busy drops it too and succeeds.
  EXPECT_EQ(pool.GetStats().open, 2);
  // Two open: the new connection and the one broken connection still idle.
  auto again = Await([&]() -> asio::awaitable<std::expected<void, Error>> {
    // Holding `busy` leaves only the broken idle connection for Run. Run drops it and opens
    // another, so `open` stays at 2 and both are idle afterwards.
    auto busy = co_await pool.Acquire();
    co_return co_await pool.Run({.sql = "SELECT 1"});
  }());
  EXPECT_TRUE(again) << again.error().Text();
  EXPECT_EQ(pool.GetStats().open, 2);
  EXPECT_EQ(pool.GetStats().idle, 2);
}

TEST_F(PoolTest, AStatementCutShortFailsAndItsConnectionIsClosed) {
  Pool pool = NewPool();
  Pool admin = Pool::New(Admin()).value();
  std::optional<std::expected<Result, Error>> outcome;
  Await([&]() -> asio::awaitable<void> {
    int pid = 0;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          auto conn = co_await pool.Acquire();
          pid = conn->BackendPid();
          // Sixty seconds is far longer than the polling below takes, so the statement is still
          // running when its backend is ended.
          outcome = co_await conn->Query("SELECT pg_sleep(60)", {});
        },
        asio::detached);
    // Once the server runs the statement, end its backend.
    bool running = false;
    for (int i = 0; i < 500 && !running; ++i) {
      co_await Pause(20ms);
      // pid stays 0 until the spawned coroutine has acquired its connection.
      if (pid == 0) {
        continue;
      }
      const std::string pid_text = std::to_string(pid);
      const std::string_view params[] = {pid_text};
      // Checks both the backend and the statement text, so that the termination lands while this
      // very statement runs.
      co_await admin.Run({.sql = "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int "
                                 "AND query = 'SELECT pg_sleep(60)' AND state = 'active'",
                          .params = params},
                         [&](const Result& res) -> std::expected<void, Error> {
                           running = res.Int(0, 0).value_or(0) == 1;
                           return {};
                         });
      if (running) {
        co_await admin.Run({.sql = "SELECT pg_terminate_backend($1::int)", .params = params});
      }
    }
    EXPECT_TRUE(running);
  }());
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().Text(),
            "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)");
  // The broken connection was closed when its handle died, not returned to the idle list.
  EXPECT_EQ(pool.GetStats().open, 0);
  auto next = Await(pool.Run({.sql = "SELECT 1"}));
  EXPECT_TRUE(next) << next.error().Text();
}

TEST_F(PoolTest, CloseIdleEndsTheIdleConnectionsOnTheServer) {
  Pool pool = NewPool();
  std::set<int> pids = Await([&]() -> asio::awaitable<std::set<int>> {
    auto a = co_await pool.Acquire();
    auto b = co_await pool.Acquire();
    co_return std::set<int>{a->BackendPid(), b->BackendPid()};
  }());
  ASSERT_EQ(pool.GetStats().idle, 2);
  pool.CloseIdle();
  EXPECT_EQ(pool.GetStats().open, 0);
  // The server ends backends after the goodbye in its own time, so this polls instead of checking
  // once.
  WaitFor(BackendsWithPids(pids), "0");
  // The pool still opens connections afterwards.
  EXPECT_TRUE(Await(pool.Run({.sql = "SELECT 1"})));
}

TEST_F(PoolTest, AConnectionLeftInATransactionIsNotReused) {
  Pool pool = NewPool();
  Await([&]() -> asio::awaitable<void> {
    auto conn = co_await pool.Acquire();
    // BEGIN leaves the connection inside a transaction when the handle dies, so it is closed
    // instead of being pooled, and `open` drops to 0.
    auto res = co_await conn->Exec("BEGIN");
    EXPECT_TRUE(res);
  }());
  // Open is 0 right after the coroutine ends: the connection was closed when its handle died, not
  // kept idle.
  EXPECT_EQ(pool.GetStats().open, 0);
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  Pool pool = NewPool({.max_conns = 1});
  std::vector<int> order;
  Await([&]() -> asio::awaitable<void> {
    auto held = co_await pool.Acquire();
    auto ex = co_await asio::this_coro::executor;
    // The one connection is held here, so every spawned Acquire has to wait. The coroutines start
    // in spawn order once this one suspends.
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto conn = co_await pool.Acquire();
            order.push_back(i);
            co_await conn->Query("SELECT 1", {});
          },
          asio::detached);
    }
    // Let all four queue behind the held connection, then give it back.
    while (pool.GetStats().waiting < 4) {
      // Each pause lets the spawned coroutines reach Acquire and queue up.
      co_await Pause(1ms);
    }
    { Conn give_back = std::move(*held); }
  }());
  // Moving the held connection into a block-local handle gives it back when the block closes. Each
  // waiter then runs its query, and its own handle's death passes the connection on to the next,
  // so the pushes follow the queue.
  EXPECT_THAT(order, ::testing::ElementsAre(0, 1, 2, 3));
}

// Statements of one loop that wait at once share a connection: none waits for one, each gets its
// own rows or its own failure, and a failure touches no other statement.
TEST_F(PoolTest, PipelinedStatementsEachGetTheirOwnAnswerOrFailure) {
  const std::string missing = "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)";
  const struct {
    std::string_view sql;
    std::string_view value;
    std::string want;  // the value read back, or the error
  } statements[] = {
      {"SELECT $1::int AS n, pg_sleep(0.2)", "1", "1"},
      {"SELECT $1::int AS n", "x",
       "ERROR: invalid input syntax for type integer: \"x\" (SQLSTATE 22P02)"},
      {"SELECT $1::int AS n", "3", "3"},
      // Its preparation fails, and the next one meets that failure too, not an unknown name.
      {"SELECT n FROM no_such_table WHERE n = $1::int", "4", missing},
      {"SELECT n FROM no_such_table WHERE n = $1::int", "5", missing},
      {"SELECT $1::int AS n", "6", "6"},
  };
  // Depth 8 pipelines all six statements on the one connection; depth 1 leaves five of them
  // waiting for it.
  for (const int depth : {8, 1}) {
    SCOPED_TRACE(depth);
    Pool pool = NewPool({.max_conns = 1, .slow_threshold = 1min, .pipeline_depth = depth});
    std::vector<std::string> got(std::size(statements));
    // -1 stands until the snapshot below is taken, so a missed snapshot fails both expectations.
    int waiting = -1;
    testing::StdoutCapture capture;
    Await([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // A plain int is enough: every coroutine here runs on this one loop.
      int running = 0;
      for (std::size_t i = 0; i < std::size(statements); ++i) {
        ++running;
        asio::co_spawn(
            ex,
            [&, i]() -> asio::awaitable<void> {
              const std::string_view params[] = {statements[i].value};
              auto r = co_await pool.Run({.sql = statements[i].sql, .params = params},
                                         [&](const Result& res) -> std::expected<void, Error> {
                                           got[i] = std::to_string(res.Int(0, 0).value_or(-1));
                                           return {};
                                         });
              if (!r) {
                got[i] = r.error().Text();
              }
              --running;
            },
            asio::detached);
      }
      // While the first one sleeps, the others are in flight behind it, or wait for the one
      // connection.
      co_await Pause(100ms);
      // Taken after 100 ms, while the first statement's 200 ms sleep still runs, so the others are
      // either in flight behind it or queued.
      waiting = pool.GetStats().waiting;
      while (running > 0) {
        co_await Pause(5ms);
      }
    }());
    for (std::size_t i = 0; i < std::size(statements); ++i) {
      EXPECT_EQ(got[i], statements[i].want) << i;
    }
    // Five waiting at depth 1 means all but the sleeping statement queued for the connection.
    EXPECT_EQ(waiting, depth > 1 ? 0 : static_cast<int>(std::size(statements)) - 1);
    EXPECT_EQ(pool.GetStats().open, 1);
    // The preparation failures in the pipeline stayed ordinary errors and did not switch the pool
    // to unnamed statements.
    EXPECT_FALSE(pool.GetStats().unnamed);
    // Still usable, and nothing but one error entry per failure was written.
    EXPECT_TRUE(Await(pool.Run({.sql = "SELECT 1"})));
    const std::string out = capture.Take();
    int entries = 0;
    // Error entries carry "[rows:0]", and the three failing statements each write one.
    for (auto at = out.find("[rows:0]"); at != std::string::npos;
         at = out.find("[rows:0]", at + 1)) {
      ++entries;
    }
    EXPECT_EQ(entries, 3) << out;
    // As RunWritesErrorAndSlowEntries shows, an error entry holds three newlines (one in its
    // leading "\r\n", one after the error and one after the SQL), so three entries give 9 and
    // nothing else was written.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 9) << out;
  }
}

// A lost link fails every statement in its pipeline, each once; those that may run again do,
// once, on another connection.
TEST_F(PoolTest, APipelineCutByALostLinkFailsOrRunsEachStatementOnceMore) {
  Pool admin = Pool::New(Admin()).value();
  for (const Retry retry : {Retry::kOnceIfLinkLost, Retry::kNever}) {
    SCOPED_TRACE(static_cast<int>(retry));
    // One connection at the default depth, so all four statements share a single pipeline and a
    // single backend.
    Pool pool = NewPool({.max_conns = 1, .slow_threshold = 1min});
    constexpr int kStatements = 4;
    std::vector<std::string> got(kStatements);
    int terminated = 0;
    Await([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      int running = kStatements;
      for (int i = 0; i < kStatements; ++i) {
        asio::co_spawn(
            ex,
            [&, i]() -> asio::awaitable<void> {
              const std::string value = std::to_string(i);
              const std::string_view params[] = {value};
              auto r = co_await pool.Run(
                  {.sql = "SELECT $1::int AS n, pg_sleep(0.3)", .params = params, .retry = retry},
                  [&](const Result& res) -> std::expected<void, Error> {
                    got[i] = std::to_string(res.Int(0, 0).value_or(-1));
                    return {};
                  });
              if (!r) {
                got[i] = r.error().Text();
              }
              --running;
            },
            asio::detached);
      }
      const std::string db = Db().dbname;
      const std::string_view params[] = {db};
      // Polls until the one backend running the sleeping statements is terminated; the LIKE
      // pattern matches any of the four statement runs.
      for (int i = 0; i < 500 && terminated == 0; ++i) {
        co_await Pause(10ms);
        co_await admin.Run({.sql = "SELECT count(pg_terminate_backend(pid)) FROM "
                                   "pg_stat_activity WHERE datname = $1 AND state = 'active' "
                                   "AND query LIKE '%pg_sleep(0.3)%'",
                            .params = params},
                           [&](const Result& res) -> std::expected<void, Error> {
                             terminated = static_cast<int>(res.Int(0, 0).value_or(0));
                             return {};
                           });
      }
      while (running > 0) {
        co_await Pause(5ms);
      }
    }());
    // Exactly one backend was ended, the one holding the whole pipeline.
    ASSERT_EQ(terminated, 1);
    for (int i = 0; i < kStatements; ++i) {
      if (retry == Retry::kOnceIfLinkLost) {
        // With retry, each statement's second run, on a new connection, hands it its own value.
        EXPECT_EQ(got[i], std::to_string(i));
      } else {
        // Without retry, each statement either got the server's termination message or found the
        // link already closed; which one depends on timing, so both are accepted.
        EXPECT_THAT(got[i], ::testing::AnyOf(StartsWith("FATAL: terminating connection"),
                                             HasSubstr("server closed the connection")))
            << i;
      }
    }
  }
}

// A slow statement keeps its pipeline: quick ones that come while it runs take another
// connection rather than queue behind it, and every answer reaches its own caller.
TEST_F(PoolTest, QuickStatementsDoNotQueueBehindASlowOne) {
  // Four connections leave room for the quick statements to avoid the slow one's connection.
  Pool pool = NewPool({.max_conns = 4, .slow_threshold = 1min});
  std::vector<std::string> got;
  Await([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    bool slow_done = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto r = co_await pool.Run({.sql = "SELECT 'slow' AS s FROM pg_sleep(0.5)"},
                                     [&](const Result& res) -> std::expected<void, Error> {
                                       got.emplace_back(res.Text(0, 0).value_or("?"));
                                       return {};
                                     });
          EXPECT_TRUE(r);
          slow_done = true;
        },
        asio::detached);
    // 50 ms gives the slow statement time to be sent before the quick ones come.
    co_await Pause(50ms);
    for (int i = 0; i < 5; ++i) {
      const std::string value = "quick" + std::to_string(i);
      const std::string_view params[] = {value};
      // The quick statements are awaited one after another, so if any queued behind the slow one,
      // it and every later one would finish after "slow".
      auto r = co_await pool.Run({.sql = "SELECT $1::text AS s", .params = params},
                                 [&](const Result& res) -> std::expected<void, Error> {
                                   got.emplace_back(res.Text(0, 0).value_or("?"));
                                   return {};
                                 });
      EXPECT_TRUE(r);
    }
    while (!slow_done) {
      co_await Pause(5ms);
    }
  }());
  // Queued behind the slow one, the quick ones would have come after it.
  EXPECT_THAT(got,
              ::testing::ElementsAre("quick0", "quick1", "quick2", "quick3", "quick4", "slow"));
}

TEST_F(PoolTest, AStatementWaitingForAConnectionIsNotOvertakenByLaterOnes) {
  // One connection, two statements a pipeline: the first two fill it, the third waits for the
  // connection; the fourth comes when the first pipeline has room again, and must not take it.
  Pool pool = NewPool({.max_conns = 1, .slow_threshold = 1min, .pipeline_depth = 2});
  // Results are pushed by the readers in the order the statements finish.
  std::vector<std::string> done;
  Await([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int running = 0;
    auto run = [&](std::string value, double sleep) {
      ++running;
      asio::co_spawn(
          ex,
          [&, value, sleep]() -> asio::awaitable<void> {
            const std::string seconds = std::to_string(sleep);
            const std::string_view params[] = {value, seconds};
            auto r = co_await pool.Run(
                {.sql = "SELECT $1::text AS s FROM pg_sleep($2::float8)", .params = params},
                [&](const Result& res) -> std::expected<void, Error> {
                  done.emplace_back(res.Text(0, 0).value_or("?"));
                  return {};
                });
            EXPECT_TRUE(r) << (r ? "" : r.error().Text());
            --running;
          },
          asio::detached);
    };
    // "first" and "second" fill the single two-deep pipeline.
    run("first", 0.3);
    run("second", 0.6);
    co_await Pause(50ms);
    // Sent 50 ms later, "waiting" finds the pipeline full and waits for the connection.
    run("waiting", 0);
    // The first pipeline now holds only "second" and has room for one more.
    while (done.empty()) {
      co_await Pause(5ms);
    }
    // Once "first" has finished, the pipeline has room for one more; "later" must still wait
    // behind "waiting", so "waiting" ends before "later" even though it was queued while "second"
    // ran.
    run("later", 0.3);
    while (running > 0) {
      co_await Pause(5ms);
    }
  }());
  // The four results must come back in the order the statements were started: first, second,
  // waiting, later.
  EXPECT_THAT(done, ::testing::ElementsAre("first", "second", "waiting", "later"));
}

TEST_F(PoolTest, RunWritesErrorAndSlowEntries) {
  // The two pools differ only in their thresholds: the 0.1 s sleep is slow for the 50 ms one and
  // not for the 10 s one.
  Pool slow = NewPool({.slow_threshold = 50ms});
  Pool patient = NewPool({.slow_threshold = 10s});
  const std::string_view params[] = {"it's"};
  const Statement sleepy{.sql = "SELECT pg_sleep(0.1), $1::text", .params = params};
  testing::StdoutCapture capture;
  // Entries are located at the call site through the default source_location, so `line` is the
  // line of the slow run, and `line + 2` is the line of the first failing run.
  const int line = std::source_location::current().line() + 1;
  EXPECT_TRUE(Await(slow.Run(sleepy)));
  // A statement that succeeds under its threshold writes no entry.
  EXPECT_TRUE(Await(patient.Run(sleepy)));
  EXPECT_FALSE(Await(patient.Run({.sql = "SELECT * FROM missing WHERE a = $1", .params = params})));
  EXPECT_FALSE(
      Await(patient.Run({.sql = "SELECT * FROM missing", .error_entries = ErrorEntries::kSkip})));
  // Failing with kHide writes "[rows:-]" instead of the row count. The kSkip failure just before
  // it writes nothing at all.
  EXPECT_FALSE(Await(patient.Run({.sql = "SELECT * FROM missing2", .row_count = RowCount::kHide})));
  const std::string out = capture.Take();
  const std::string at = "pg/pool_pgtest.cpp:";
  // Each entry starts with "\r\n", then a date and time and ANSI colour codes. The logged SQL has
  // each bound value put in place of its placeholder, quoted, with its own quote written as a
  // backslash and a quote. The pattern must match the whole output, so no other entry may appear.
  EXPECT_THAT(out,
              ::testing::MatchesRegex(
                  "\r\n[0-9/]{10} [0-9:]{8} \x1b\\[32m" + at + std::to_string(line) +
                  " \x1b\\[33mSLOW SQL >= 50ms\n\x1b\\[0m\x1b\\[31;1m\\[[0-9]+\\.[0-9]{3}ms\\] "
                  "\x1b\\[33m\\[rows:1\\]\x1b\\[35m SELECT pg_sleep\\(0\\.1\\), "
                  "'it\\\\'s'::text\x1b\\[0m\n"
                  "\r\n[0-9/]{10} [0-9:]{8} \x1b\\[31;1m" +
                  at + std::to_string(line + 2) +
                  " \x1b\\[35;1mERROR: relation \"missing\" does not exist \\(SQLSTATE "
                  "42P01\\)\n\x1b\\[0m\x1b\\[33m\\[[0-9]+\\.[0-9]{3}ms\\] "
                  "\x1b\\[34;1m\\[rows:0\\]\x1b\\[0m SELECT \\* FROM missing WHERE a = "
                  "'it\\\\'s'\n"
                  "\r\n[0-9/]{10} [0-9:]{8} .*\\[rows:-\\].* SELECT \\* FROM missing2\n"));
}

}  // namespace
}  // namespace quillet::pg
