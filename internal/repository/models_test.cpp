/*
 * Checks the failure path of initDatabaseServiceBlocking without any database server. The fixture
 * points the configuration at a loopback port that refuses connections. Each test then breaks the
 * dial, the parsing of the settings, or the TLS set-up. It checks the returned error text, that
 * the initialisation entry comes before the Error line, and that dbHandle stays nullptr.
 */
#include "internal/repository/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/pg/testing.h"
#include "internal/config/config.h"

namespace quillet::repository {
namespace {

using ::testing::HasSubstr;

// Start-up failures that need no server.
class StartupFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boost::asio::io_context ctx;
    // Port 0 lets the system pick a free port. The acceptor closes when SetUp returns, so
    // connecting to that port is refused.
    boost::asio::ip::tcp::acceptor taken(
        ctx, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    closed_port_ = std::to_string(taken.local_endpoint().port());
    // The password contains a space, and the parse test checks that the logged output never shows
    // it.
    config::LoadedConf.Db = config::Db{.Name = "sites",
                                       .Host = "127.0.0.1",
                                       .Username = "reader",
                                       .Password = "pa ss",
                                       .SslEnabled = false,
                                       .Port = closed_port_};
    dbHandle = nullptr;
  }

  // Runs initDatabaseService and returns its result and what it wrote to stdout.
  std::pair<std::expected<void, Error>, std::string> Start() {
    pg::testing::StdoutCapture capture;
    auto result = initDatabaseServiceBlocking();
    return {result, capture.Take()};
  }

  std::string closed_port_;
};

// The initialisation entry comes first, then the Error line; the handle stays unset.
void ExpectLogged(const std::string& out, const std::string& error) {
  // The initialisation entry starts with "\r\n", so finding it at offset 0 proves it is the very
  // first output.
  const auto entry = out.find("\r\n");
  ASSERT_EQ(entry, 0u) << out;
  EXPECT_THAT(out, ::testing::MatchesRegex(
                       "\r\n[0-9/]{10} [0-9:]{8} \x1b\\[35mrepository/models\\.cpp:[0-9]+\n"
                       "\x1b\\[0m\x1b\\[31m\\[error\\] \x1b\\[0mfailed to initialize database, "
                       "got error [^\n]*\n"
                       "[^\n]*\tERROR\trepository/models\\.cpp:[0-9]+\terror preparing db "
                       "connection\t\\{\"error\": \"[^\n]*\"\\}\n"));
  EXPECT_THAT(out, HasSubstr("got error " + error + "\n"));
  EXPECT_EQ(dbHandle, nullptr);
}

TEST_F(StartupFailureTest, UnreachableServerIsADialError) {
  auto [result, out] = Start();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "failed to connect to `host=127.0.0.1 user=reader database=sites`: dial error "
            "(Connection refused)");
  ExpectLogged(out, result.error().Text());
}

// The port is checked while the connection settings are parsed, before any dial. The quoted
// settings show the password as xxxxx.
TEST_F(StartupFailureTest, PortThatIsNoNumberCannotBeParsed) {
  config::LoadedConf.Db.Port = "54x";
  auto [result, out] = Start();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "cannot parse `host=127.0.0.1 dbname=sites user=reader password=xxxxx sslmode=disable "
            "port=54x`: invalid port (\"54x\" is not a number from 1 to 65535)");
  ExpectLogged(out, result.error().Text());
  EXPECT_THAT(out, ::testing::Not(HasSubstr("pa ss")));
}

// With TLS enabled the sslmode becomes verify-full. PGSSLCERT without PGSSLKEY then fails the TLS
// configuration before any connection is tried.
TEST_F(StartupFailureTest, ClientCertificateWithoutKeyCannotBeParsed) {
  pg::testing::ScopedEnv cert("PGSSLCERT", "/nowhere/client.crt");
  pg::testing::ScopedEnv key("PGSSLKEY", std::nullopt);
  config::LoadedConf.Db.SslEnabled = true;
  auto [result, out] = Start();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(),
              HasSubstr("sslmode=verify-full port=" + closed_port_ +
                        "`: failed to configure TLS (both \"sslcert\" and \"sslkey\" are "
                        "required)"));
  ExpectLogged(out, result.error().Text());
}

}  // namespace
}  // namespace quillet::repository
