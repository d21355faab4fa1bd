/*
 * Checks the settings before any connection: the masked text, what Check accepts and the error
 * text it builds, the pairing of hosts with ports, the target session and host order values, and
 * the TLS client certificate pair. It also checks two connection helpers in detail: statement
 * names, and the sorting of connect failures into a stage and a cause. Every case starts from
 * Sample() and changes one or two fields, so the rest of the expected masked text stays fixed.
 * Cases that read PG* variables set them with ScopedEnv inside the loop body, so each case sees
 * only its own value and the old value returns when the iteration ends.
 */
#include "common/pg/settings.h"

#include <libpq-fe.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/pg/detail/connection.h"
#include "common/pg/testing.h"

namespace quillet::pg {
namespace {

using testing::ScopedEnv;

// The password holds a blank, a single quote and a backslash, the characters a keyword/value text
// would have to escape, so the masked-text tests show that none of it leaks. Port 5432 lets Check
// pass unless a case changes something.
Settings Sample() {
  return Settings{.host = "db.example",
                  .dbname = "sites",
                  .user = "reader",
                  .password = "se cret'\\",
                  .sslmode = SslMode::kDisable,
                  .port = "5432"};
}

// Only the sslmode word changes between the two calls: disable and verify-full, the client
// library's names for the two modes.
TEST(SettingsTest, MaskedTextHidesTheWholePassword) {
  Settings s = Sample();
  EXPECT_EQ(MaskedText(s),
            "host=db.example dbname=sites user=reader password=xxxxx sslmode=disable port=5432");
  s.sslmode = SslMode::kVerifyFull;
  EXPECT_EQ(MaskedText(s),
            "host=db.example dbname=sites user=reader password=xxxxx sslmode=verify-full "
            "port=5432");
}

// The cases fix the edges. A leading zero passes ("05432"). A sign, an inner blank, 0, 65536 and a
// 20-digit number that would overflow a 64-bit integer all fail. An empty port is also rejected by
// Check.
TEST(SettingsTest, PortMustBeANumberFrom1To65535) {
  const struct {
    std::string port;
    bool ok;
  } cases[] = {
      {"5432", true},
      {"1", true},
      {"65535", true},
      {"05432", true},
      {"0", false},
      {"65536", false},
      {"99999999999999999999", false},
      {"", false},
      {"abc", false},
      {"-1", false},
      {"+5432", false},
      {"54 32", false},
  };
  for (const auto& c : cases) {
    Settings s = Sample();
    s.port = c.port;
    EXPECT_EQ(Check(s).has_value(), c.ok) << "port \"" << c.port << "\"";
  }
}

TEST(SettingsTest, BadPortErrorShowsTheMaskedText) {
  Settings s = Sample();
  s.port = "abc";
  auto checked = Check(s);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Text(),
            "cannot parse `host=db.example dbname=sites user=reader password=xxxxx "
            "sslmode=disable port=abc`: invalid port (\"abc\" is not a number from 1 to 65535)");
}

// Pairs each host entry with a port. One port is repeated for every host, a port list must have as
// many entries as there are hosts, an empty port entry becomes 5432, and an empty host entry stays
// empty. An empty want marks a case Check must reject, and cause holds the end of its error text.
TEST(SettingsTest, HostAndPortListsPairEachHostWithItsPort) {
  const struct {
    std::string host, port;
    std::vector<HostPort> want;  // empty: rejected
    std::string cause;
  } cases[] = {
      {"a", "5432", {{"a", "5432"}}, ""},
      {"a,b", "5433", {{"a", "5433"}, {"b", "5433"}}, ""},
      {"a,b", "5432,5433", {{"a", "5432"}, {"b", "5433"}}, ""},
      {"a,/run/pg,c", "1,,3", {{"a", "1"}, {"/run/pg", "5432"}, {"c", "3"}}, ""},
      {"a,,b", "7", {{"a", "7"}, {"", "7"}, {"b", "7"}}, ""},
      {"a", "5432,5433", {}, "could not match 2 port numbers to 1 hosts"},
      {"a,b,c", "1,2", {}, "could not match 2 port numbers to 3 hosts"},
      {"a,b", "1,x", {}, "\"x\" is not a number from 1 to 65535"},
      {"a,b", "1,0", {}, "\"0\" is not a number from 1 to 65535"},
      {"a,b", "", {}, "\"\" is not a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    Settings s = Sample();
    s.host = c.host;
    s.port = c.port;
    auto checked = Check(s);
    // ASSERT rather than EXPECT: if Check's verdict were wrong, HostPorts below would run on
    // settings Check does not accept, so the test stops here.
    ASSERT_EQ(checked.has_value(), c.cause.empty()) << c.host << " " << c.port;
    if (!checked) {
      // Host and port appear in the masked text exactly as given, e.g. host=a,b with port=1,x.
      EXPECT_EQ(checked.error().Text(), "cannot parse `host=" + c.host +
                                            " dbname=sites user=reader password=xxxxx "
                                            "sslmode=disable port=" +
                                            c.port + "`: invalid port (" + c.cause + ")");
      continue;
    }
    const auto got = HostPorts(s);
    ASSERT_EQ(got.size(), c.want.size()) << c.host;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].host, c.want[i].host) << c.host << " #" << i;
      EXPECT_EQ(got[i].port, c.want[i].port) << c.host << " #" << i;
    }
  }
}

// The field wins over PGTARGETSESSIONATTRS, which counts only when the field is empty. So
// read-write with env standby gives kReadWrite, and an empty field with env read-only gives
// kReadOnly. Names must match exactly (Any fails), and an unknown value from the environment
// (nearest) fails Check just like one from the field.
TEST(SettingsTest, TargetSessionAndHostOrderTakeTheLibrarysValues) {
  const struct {
    std::string target, order;
    std::optional<std::string> env;
    bool ok;
    TargetSession want = TargetSession::kAny;
  } cases[] = {
      {"", "", std::nullopt, true, TargetSession::kAny},
      {"prefer-standby", "random", std::nullopt, true, TargetSession::kPreferStandby},
      {"read-write", "disable", "standby", true, TargetSession::kReadWrite},
      {"", "", "read-only", true, TargetSession::kReadOnly},
      {"primary", "", std::nullopt, true, TargetSession::kPrimary},
      {"standby", "", std::nullopt, true, TargetSession::kStandby},
      {"master", "", std::nullopt, false},
      {"Any", "", std::nullopt, false},
      {"", "", "nearest", false},
      {"any", "round-robin", std::nullopt, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("PGTARGETSESSIONATTRS", c.env);
    Settings s = Sample();
    s.target_session_attrs = c.target;
    s.load_balance_hosts = c.order;
    auto checked = Check(s);
    ASSERT_EQ(checked.has_value(), c.ok) << c.target << " " << c.order;
    if (c.ok) {
      EXPECT_EQ(TargetSessionOf(s), c.want) << c.target;
      // Only random turns on a random order; both empty and disable keep the configured order.
      EXPECT_EQ(RandomHostOrder(s), c.order == "random");
    }
  }
  // With the variable removed, the two error texts below do not depend on the environment the test
  // runs in.
  ScopedEnv unset("PGTARGETSESSIONATTRS", std::nullopt);
  Settings s = Sample();
  s.target_session_attrs = "master";
  EXPECT_EQ(Check(s).error().Text(),
            "cannot parse `host=db.example dbname=sites user=reader password=xxxxx "
            "sslmode=disable port=5432`: invalid target_session_attrs value (\"master\" is not "
            "one of any, read-write, read-only, primary, standby, prefer-standby)");
  // Clearing the target leaves load_balance_hosts as the only bad value, so the returned error
  // text is its own.
  s.target_session_attrs = "";
  s.load_balance_hosts = "all";
  EXPECT_EQ(Check(s).error().Text(),
            "cannot parse `host=db.example dbname=sites user=reader password=xxxxx "
            "sslmode=disable port=5432`: invalid load_balance_hosts value (\"all\" is not one "
            "of disable, random)");
}

// StatementName's result changes with any change of the text, even one trailing blank, or of the
// number of values, and with nothing else. quillet_ plus 32 hex digits is 40 bytes.
TEST(StatementNameTest, NamesFollowTheTextAndNumberOfValuesOnly) {
  const std::string a = detail::StatementName("SELECT $1", 1);
  EXPECT_EQ(a, detail::StatementName("SELECT $1", 1));
  EXPECT_NE(a, detail::StatementName("SELECT $1 ", 1));
  EXPECT_NE(a, detail::StatementName("SELECT $1", 2));
  // A valid SQL identifier within the server's 63 bytes.
  EXPECT_THAT(a, ::testing::MatchesRegex("quillet_[0-9a-f]{32}"));
}

// With verify-full, PGSSLCERT and PGSSLKEY must be both set or both unset. An empty PGSSLKEY
// counts as unset, so "/c.crt" with "" fails, while with disable a lone certificate passes. Only
// verify-full cases fail, which is why the expected text shows sslmode=verify-full.
TEST(SettingsTest, ClientCertificateNeedsBothCertAndKey) {
  const struct {
    std::optional<std::string> cert, key;
    SslMode mode;
    bool ok;
  } cases[] = {
      {"/c.crt", std::nullopt, SslMode::kVerifyFull, false},
      {std::nullopt, "/c.key", SslMode::kVerifyFull, false},
      {"/c.crt", "/c.key", SslMode::kVerifyFull, true},
      {std::nullopt, std::nullopt, SslMode::kVerifyFull, true},
      {"/c.crt", "", SslMode::kVerifyFull, false},
      // Without TLS nothing reads them.
      {"/c.crt", std::nullopt, SslMode::kDisable, true},
  };
  for (const auto& c : cases) {
    ScopedEnv cert("PGSSLCERT", c.cert);
    ScopedEnv key("PGSSLKEY", c.key);
    Settings s = Sample();
    s.sslmode = c.mode;
    auto checked = Check(s);
    EXPECT_EQ(checked.has_value(), c.ok) << c.cert.value_or("-") << " " << c.key.value_or("-");
    if (!checked) {
      EXPECT_EQ(checked.error().Text(),
                "cannot parse `host=db.example dbname=sites user=reader password=xxxxx "
                "sslmode=verify-full port=5432`: failed to configure TLS (both \"sslcert\" and "
                "\"sslkey\" are required)");
    }
  }
}

// ClassifyConnectFailure takes the connection status reached, whether TLS was asked for, and the
// library's message. The last attempt named in the message gives the cause, and any hint or
// LOCATION line after it is dropped. A server's "FATAL:  CODE: text" becomes "FATAL: text
// (SQLSTATE CODE)", and the TLS refusal is reworded. At CONNECTION_MADE the TLS flag chooses
// between tls error and the startup message; while awaiting a response the message text chooses
// the stage.
TEST(ConnectFailureTest, StageAndCauseFollowTheStepThatFailed) {
  const struct {
    ConnStatusType status;
    bool tls;
    std::string message;
    std::string stage, cause;
  } cases[] = {
      {CONNECTION_STARTED, false,
       "connection to server at \"localhost\" (127.0.0.1), port 1 failed: Connection refused\n"
       "\tIs the server running on that host and accepting TCP/IP connections?\n",
       "dial error", "Connection refused"},
      // Of several addresses, the last one tried names the cause.
      {CONNECTION_STARTED, false,
       "connection to server at \"h\" (::1), port 1 failed: Network is unreachable\n"
       "connection to server at \"h\" (127.0.0.1), port 1 failed: Connection refused\n",
       "dial error", "Connection refused"},
      {CONNECTION_SSL_STARTUP, true,
       "connection to server at \"h\" (127.0.0.1), port 5 failed: server does not support SSL, "
       "but SSL was required\n",
       "tls error", "server refused TLS connection"},
      {CONNECTION_SSL_STARTUP, true,
       "connection to server at \"h\" (127.0.0.1), port 5 failed: SSL error: certificate verify "
       "failed\n",
       "tls error", "SSL error: certificate verify failed"},
      {CONNECTION_MADE, true, "could not send SSL negotiation packet: Broken pipe\n", "tls error",
       "could not send SSL negotiation packet: Broken pipe"},
      {CONNECTION_MADE, false, "could not send startup packet: Broken pipe\n",
       "failed to write startup message", "could not send startup packet: Broken pipe"},
      {CONNECTION_AWAITING_RESPONSE, false,
       "connection to server at \"h\" (127.0.0.1), port 5 failed: FATAL:  28P01: password "
       "authentication failed for user \"u\"\nLOCATION:  auth_failed, auth.c:335\n",
       "server error", "FATAL: password authentication failed for user \"u\" (SQLSTATE 28P01)"},
      {CONNECTION_AUTH_OK, false,
       "connection to server at \"h\" (127.0.0.1), port 5 failed: FATAL:  3D000: database "
       "\"nope\" does not exist\n",
       "server error", "FATAL: database \"nope\" does not exist (SQLSTATE 3D000)"},
      {CONNECTION_AWAITING_RESPONSE, false, "invalid SCRAM response (nonce mismatch)\n",
       "failed SASL auth", "invalid SCRAM response (nonce mismatch)"},
      {CONNECTION_AWAITING_RESPONSE, false, "fe_sendauth: no password supplied\n",
       "failed to write password message", "fe_sendauth: no password supplied"},
      {CONNECTION_AWAITING_RESPONSE, false,
       "server closed the connection unexpectedly\n\tThis probably means the server terminated "
       "abnormally\n",
       "failed to receive message", "server closed the connection unexpectedly"},
      {CONNECTION_AWAITING_RESPONSE, false, "timeout", "failed to receive message", "timeout"},
      {CONNECTION_AWAITING_RESPONSE, false, "expected authentication request from server\n",
       "received unexpected message", "expected authentication request from server"},
  };
  for (const auto& c : cases) {
    const auto got = detail::ClassifyConnectFailure(c.status, c.tls, c.message);
    EXPECT_EQ(got.stage, c.stage) << c.message;
    EXPECT_EQ(got.cause, c.cause) << c.message;
  }
}

// The connect error names host, user and database only, never password or port. An empty cause
// leaves out the parentheses.
TEST(ConnectFailureTest, ErrorTextNamesHostUserAndDatabase) {
  EXPECT_EQ(detail::ConnectError(Sample(), "dial error", "Connection refused").Text(),
            "failed to connect to `host=db.example user=reader database=sites`: dial error "
            "(Connection refused)");
  EXPECT_EQ(detail::ConnectError(Sample(), "tls error", "").Text(),
            "failed to connect to `host=db.example user=reader database=sites`: tls error");
}

}  // namespace
}  // namespace quillet::pg
