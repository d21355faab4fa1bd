/*
 * Integration tests of opening PostgreSQL connections through `Pool`, against the server that the
 * `PgTest` fixture provides and against fake peers. `SpawnPeer` stands in for a server that
 * refuses TLS or stays silent, and `ClosedPort` for one that does not listen. `Connect` builds a
 * fresh pool for every call, acquires one connection and asks the server whether that session runs
 * over TLS, so each case goes through the whole connect path. Failures are compared as full texts
 * of the form "failed to connect to `host=… user=… database=…`: stage (cause)". `RestartTest` runs
 * a cluster of its own so that it can halt and resume the server.
 */
#include <cstdlib>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/pg/pool.h"
#include "common/pg/testing.h"

namespace quillet::pg {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using ::testing::StartsWith;

// A listener on 127.0.0.1 that takes one connection, reads the client's first 8 bytes, answers
// `reply` (nothing when empty) and then holds the connection until the client closes it.
unsigned short SpawnPeer(asio::io_context& ctx, std::string reply) {
  // Port 0 lets the system pick a free port; the acceptor is shared so that it outlives this
  // function inside the coroutine.
  auto acceptor =
      std::make_shared<tcp::acceptor>(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The acceptor is already listening when this returns, so a client may connect before the
  // coroutine has run.
  const unsigned short port = acceptor->local_endpoint().port();
  asio::co_spawn(
      ctx,
      [acceptor, reply]() -> asio::awaitable<void> {
        // Errors come back as values in a tuple instead of being thrown inside the detached
        // coroutine.
        auto await = asio::as_tuple(asio::use_awaitable);
        auto [ec, sock] = co_await acceptor->async_accept(await);
        // Only one connection is taken; later ones find no listener.
        acceptor->close();
        if (ec) {
          co_return;
        }
        char buf[512];
        auto [rec, n] = co_await asio::async_read(sock, asio::buffer(buf, 8), await);
        // The reply goes out only after the full 8 bytes arrived; an empty reply leaves the peer
        // silent.
        if (!rec && n == 8 && !reply.empty()) {
          co_await asio::async_write(sock, asio::buffer(reply), await);
        }
        // Holding the socket open lets the client see silence, not a closed link, which the
        // timeout tests depend on.
        for (;;) {
          auto [e, got] = co_await sock.async_read_some(asio::buffer(buf), await);
          if (e || got == 0) {
            break;
          }
        }
      },
      asio::detached);
  return port;
}

// A port that nothing listens on: one the system just handed out and took back.
unsigned short ClosedPort(asio::io_context& ctx) {
  tcp::acceptor a(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The acceptor closes as it goes out of scope, after its port has been read.
  return a.local_endpoint().port();
}

class ConnectTest : public testing::PgTest {
 protected:
  // Opens a connection with `s` and tells whether it runs over TLS.
  std::expected<bool, Error> Connect(const Settings& s) {
    auto pool = Pool::New(s);
    if (!pool) {
      return ErrorOf(pool);
    }
    return Await([&]() -> asio::awaitable<std::expected<bool, Error>> {
      auto conn = co_await pool->Acquire();
      if (!conn) {
        co_return ErrorOf(conn);
      }
      auto res = co_await conn->Exec("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
      if (!res) {
        co_return ErrorOf(res);
      }
      // One row, one boolean column, whose text is "t" when the session uses TLS.
      co_return res->Bytes(0, 0) == "t";
    }());
  }

  // The host is written as configured, so a host list shows up whole in the expected texts.
  std::string Prefix(const Settings& s) {
    return "failed to connect to `host=" + s.host + " user=" + s.user + " database=" + s.dbname +
           "`: ";
  }
};

TEST_F(ConnectTest, ScramAuthenticationTakesAPasswordWithBlankQuoteAndBackslash) {
  const std::string role = testing::UniqueName("quillet_r");
  // The doubled quote is SQL escaping; the stored password holds a blank, one quote and a
  // backslash.
  AdminSql("CREATE ROLE " + role + " LOGIN PASSWORD 'pa ss''wo\\rd'");
  // A stored "SCRAM-SHA-256$" verifier shows that the login below goes through SCRAM.
  EXPECT_THAT(Rows("SELECT rolpassword FROM pg_authid WHERE rolname = '" + role + "'"),
              ::testing::ElementsAre(
                  ::testing::ElementsAre(::testing::Optional(StartsWith("SCRAM-SHA-256$")))));
  Settings s = Db();
  s.user = role;
  s.password = "pa ss'wo\\rd";
  auto ok = Connect(s);
  EXPECT_TRUE(ok) << ok.error().Text();

  // The same password without its tail must fail with SQLSTATE 28P01.
  s.password = "pa ss'wo";
  auto bad = Connect(s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), Prefix(s) +
                                    "server error (FATAL: password authentication failed "
                                    "for user \"" +
                                    role + "\" (SQLSTATE 28P01))");
  AdminSql("DROP ROLE " + role);
}

TEST_F(ConnectTest, FailuresNameTheStageThatFailed) {
  Settings closed = Db();
  closed.port = std::to_string(ClosedPort(ctx_));
  Settings unknown_host = Db();
  // The ".invalid" top-level domain never resolves.
  unknown_host.host = "no-such-host.invalid";
  Settings no_db = Db();
  no_db.dbname = "no_such_database";
  Settings wrong_password = Db();
  wrong_password.password += "x";

  const struct {
    Settings settings;
    std::string want;  // after the prefix
    bool exact;
  } cases[] = {
      {closed, "dial error (Connection refused)", true},
      {unknown_host, "hostname resolving error (", false},
      {no_db, "server error (FATAL: database \"no_such_database\" does not exist (SQLSTATE 3D000))",
       true},
      {wrong_password,
       "server error (FATAL: password authentication failed for user \"" + Db().user +
           "\" (SQLSTATE 28P01))",
       true},
  };
  for (const auto& c : cases) {
    auto got = Connect(c.settings);
    ASSERT_FALSE(got) << c.want;
    if (c.exact) {
      EXPECT_EQ(got.error().Text(), Prefix(c.settings) + c.want);
    } else {
      EXPECT_THAT(got.error().Text(), StartsWith(Prefix(c.settings) + c.want));
    }
    // Whatever the stage, the error text must not reveal the password.
    EXPECT_THAT(got.error().Text(), ::testing::Not(HasSubstr(c.settings.password)));
  }
}

TEST_F(ConnectTest, ASocketDirectoryAsHostNeedsNoResolving) {
  Settings s = Db();
  // A host that is a socket directory path connects over a Unix socket, which is expected to run
  // without TLS.
  s.host = testing::Env("QUILLET_TEST_PGCLUSTER");
  auto got = Connect(s);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(*got);
}

TEST_F(ConnectTest, VerifyFullChecksTheChainAndTheHostName) {
  const std::string ca = testing::Env("QUILLET_TEST_PGSSLROOTCERT");
  const std::string other_ca = testing::Env("QUILLET_TEST_PGOTHERCA");
  Settings tls = Db();
  tls.sslmode = SslMode::kVerifyFull;
  tls.host = "localhost";  // the name in the server's certificate
  Settings by_address = tls;
  by_address.host = "127.0.0.1";
  Settings plain = Db();

  const struct {
    const char* what;
    Settings settings;
    std::optional<std::string> roots;  // PGSSLROOTCERT
    std::string failure;               // empty: connects
    bool over_tls;
  } cases[] = {
      {"trusted chain, matching name", tls, ca, "", true},
      {"plain", plain, ca, "", false},
      {"chain to another CA", tls, other_ca, "tls error (SSL error: certificate verify failed)",
       false},
      {"platform roots only", tls, std::nullopt, "tls error (SSL error: certificate verify failed)",
       false},
      {"name not in the certificate", by_address, ca,
       "tls error (server certificate for \"localhost\" (and 1 other name) does not match host "
       "name \"127.0.0.1\")",
       false},
  };
  for (const auto& c : cases) {
    // nullopt unsets PGSSLROOTCERT for the case, leaving only the platform's roots, which do not
    // trust the test CA.
    ScopedEnv roots("PGSSLROOTCERT", c.roots);
    auto got = Connect(c.settings);
    if (c.failure.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
      EXPECT_EQ(*got, c.over_tls) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Text(), Prefix(c.settings) + c.failure) << c.what;
    }
  }
}

TEST_F(ConnectTest, VerifyFullFailsWhenTheServerRefusesTls) {
  Settings s = Db();
  s.sslmode = SslMode::kVerifyFull;
  // The peer answers "N" to the client's first 8 bytes and keeps the link open.
  s.port = std::to_string(SpawnPeer(ctx_, "N"));
  ScopedEnv roots("PGSSLROOTCERT", testing::Env("QUILLET_TEST_PGSSLROOTCERT"));
  auto got = Connect(s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), Prefix(s) + "tls error (server refused TLS connection)");
}

TEST_F(ConnectTest, ConnectTimeoutFromTheEnvironmentEndsASilentServer) {
  ScopedEnv timeout("PGCONNECT_TIMEOUT", "2");
  Settings s = Db();
  // A peer that never answers; only the 2-second connect timeout ends the attempt.
  s.port = std::to_string(SpawnPeer(ctx_, ""));
  const auto start = std::chrono::steady_clock::now();
  auto got = Connect(s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), Prefix(s) + "failed to receive message (timeout)");
  EXPECT_GE(took, std::chrono::seconds(2));
  // The upper bound only catches an attempt that never times out; it leaves room for slow
  // machines.
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(ConnectTest, HostListsAreTriedInOrderUntilOneServerOfTheKindAskedForTakesIt) {
  const std::string real = Db().port;
  const std::string closed = std::to_string(ClosedPort(ctx_));
  const std::string closed2 = std::to_string(ClosedPort(ctx_));
  const struct {
    std::string host, port, target;
    std::string want;  // "" for a connection, else the error after the prefix
  } cases[] = {
      {"127.0.0.1,127.0.0.1", closed + "," + real, "", ""},
      {"no-such-host.invalid,127.0.0.1", real, "any", ""},
      {"127.0.0.1,localhost", closed + "," + real, "read-write", ""},
      {"127.0.0.1", real, "prefer-standby", ""},
      {"127.0.0.1,127.0.0.1", closed + "," + closed2, "", "dial error (Connection refused)"},
      {"127.0.0.1", real, "standby", "server error (server is not in hot standby mode)"},
      {"127.0.0.1,127.0.0.1", real + "," + closed, "read-only", "dial error (Connection refused)"},
      {"127.0.0.1", real, "read-only", "server error (session is not read-only)"},
  };
  for (const auto& c : cases) {
    Settings s = Db();
    s.host = c.host;
    s.port = c.port;
    s.target_session_attrs = c.target;
    auto got = Connect(s);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.host << " " << c.port << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.host << " " << c.port;
      // The configured list, as written, names the hosts.
      EXPECT_EQ(got.error().Text(), Prefix(s) + c.want);
    }
  }
}

TEST_F(ConnectTest, ConnectTimeoutHoldsForEachHostSoASilentOneIsPassedOver) {
  // The silent first host uses up its own 2 seconds, and the second host then still gets a full
  // timeout of its own.
  ScopedEnv timeout("PGCONNECT_TIMEOUT", "2");
  Settings s = Db();
  s.host = "127.0.0.1,127.0.0.1";
  s.port = std::to_string(SpawnPeer(ctx_, "")) + "," + Db().port;
  auto got = Connect(s);
  EXPECT_TRUE(got) << got.error().Text();
}

// A cluster of its own, so that stopping it disturbs no other test.
class OwnCluster {
 public:
  OwnCluster() {
    // mkdtemp replaces the X's in place, giving a fresh directory for each cluster.
    char tmpl[] = "/tmp/quillet-pgtest.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The script's "start" is expected to write the cluster's connection settings to an "env" file
    // of KEY=VALUE lines in that directory.
    ok_ = Script("start") == 0;
    std::ifstream env(dir_ + "/env");
    for (std::string line; std::getline(env, line);) {
      const auto eq = line.find('=');
      vars_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  // Stops the cluster even when the test failed halfway.
  ~OwnCluster() { Script("stop"); }

  bool ok() const { return ok_; }
  int Script(const std::string& cmd) {
    return std::system((std::string(QUILLET_PG_CLUSTER_SCRIPT) + " " + cmd + " " + dir_).c_str());
  }
  Settings settings() {
    return Settings{.host = vars_["QUILLET_TEST_PGHOST"],
                    .dbname = vars_["QUILLET_TEST_PGDATABASE"],
                    .user = vars_["QUILLET_TEST_PGUSER"],
                    .password = vars_["QUILLET_TEST_PGPASSWORD"],
                    .port = vars_["QUILLET_TEST_PGPORT"]};
  }

 private:
  std::string dir_;
  bool ok_ = false;
  std::map<std::string, std::string> vars_;
};

TEST(RestartTest, TheServerIsUsedAgainOnceItIsBack) {
  // The skip depends on the shared test cluster's settings, though the test itself uses only its
  // own.
  if (!testing::ClusterSettings()) {
    GTEST_SKIP() << "QUILLET_TEST_PGHOST is not set: no PostgreSQL to test against";
  }
  OwnCluster cluster;
  ASSERT_TRUE(cluster.ok());
  asio::io_context ctx;
  // value() throws if the settings are rejected, which fails the test.
  Pool pool = Pool::New(cluster.settings()).value();
  auto run = [&] { return testing::Await(ctx, pool.Run({.sql = "SELECT 1"})); };

  auto before = run();
  ASSERT_TRUE(before) << before.error().Text();
  // After one statement the pool keeps exactly one idle connection.
  ASSERT_EQ(pool.GetStats().idle, 1);

  ASSERT_EQ(cluster.Script("halt"), 0);
  auto down = run();
  ASSERT_FALSE(down);
  // With the server halted, the statement's new connection cannot be dialled; the failed attempt
  // leaves the pool with no open connection.
  EXPECT_THAT(down.error().Text(), HasSubstr("dial error"));
  EXPECT_EQ(pool.GetStats().open, 0);

  ASSERT_EQ(cluster.Script("resume"), 0);
  auto up = run();
  EXPECT_TRUE(up) << up.error().Text();

  // A restart while connections sit idle: the first statement after it finds them closed and
  // opens a new one.
  ASSERT_EQ(cluster.Script("halt"), 0);
  ASSERT_EQ(cluster.Script("resume"), 0);
  auto after = run();
  EXPECT_TRUE(after) << after.error().Text();
  // The stale idle connection is replaced, not added to, so exactly one stays open.
  EXPECT_EQ(pool.GetStats().open, 1);
}

}  // namespace
}  // namespace quillet::pg
