// Starts the real binary in a temporary directory and checks what operators see: its stdout,
// stderr, exit status and the answers of its two listeners.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "tests/support/client.h"
#include "tests/support/db.h"
#include "tests/support/process.h"

namespace quillet::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The health listener's fixed port. SetUpTestSuite waits for it before any test in the suite runs,
// and the tests reach /healthz on it by literal URL.
constexpr int kHealthPort = 8080;

// The service runs with `cwd` as its working directory, so a config.yaml written there is the one
// read when CONFIG_DIR is unset. ServiceEnv() is evaluated anew on each call that omits `env`.
std::unique_ptr<Process> StartQuillet(const std::string& cwd,
                                      std::map<std::string, std::string> env = ServiceEnv()) {
  return std::make_unique<Process>(
      Process::Options{.argv = {QUILLET_BINARY}, .env = std::move(env), .cwd = cwd});
}

// One database for every service this test program starts; nullptr without a test cluster.
TestDatabase* SharedDatabase() {
  // This function-local static is built on the first call and lives until the program exits. If
  // TestCluster() yields nothing it stays nullptr, so every later call also reports that no
  // database exists.
  static std::unique_ptr<TestDatabase> db = [] {
    const auto cluster = TestCluster();
    return cluster ? std::make_unique<TestDatabase>(*cluster) : nullptr;
  }();
  return db.get();
}

// This has to be a macro, because GTEST_SKIP() returns from the enclosing test body. Used as the
// first statement of a test, it stops the test before any step needs the database.
#define REQUIRE_DATABASE()                                                 \
  if (SharedDatabase() == nullptr) {                                       \
    GTEST_SKIP() << "no test PostgreSQL cluster (QUILLET_TEST_PG* unset)"; \
  }

// A configuration that lets the service start and serve on `port`.
std::string ServingConfig(int port) {
  // Precondition: SharedDatabase() is non-null. For example, port 40123 yields the db section
  // followed by "server:\n  port: 40123\n".
  return SharedDatabase()->ConfigSection() + "server:\n  port: " + std::to_string(port) + "\n";
}

// This test needs no database, because the service exits with status 1 before it connects. Its
// whole stdout is exactly three lines.
TEST(StartupTest, NoConfigFileAnywhereEndsWithThreeLines) {
  const std::string dir = MakeTempDir("quillet-noconf-");
  auto p = StartQuillet(dir);
  EXPECT_EQ(p->WaitExit(), 1);
  const auto lines = Lines(p->Stdout());
  ASSERT_EQ(lines.size(), 3u) << p->Stdout();
  EXPECT_EQ(LevelAndMessage(lines[0]), "INFO key not set\t{\"key\": \"CONFIG_DIR\"}");
  // file_name is empty because no file was found. The fatal line then lists the only search path,
  // the working directory, inside brackets.
  EXPECT_EQ(LevelAndMessage(lines[1]), "INFO Reading config file\t{\"file_name\": \"\"}");
  EXPECT_EQ(LevelAndMessage(lines[2]),
            "FATAL Cannot read config\t{\"error\": \"Config File \\\"config\\\" Not Found in "
            "\\\"[" +
                dir + "]\\\"\"}");
  // The raw line carries more than the level and message: it starts with "20" and holds "Z", the
  // level and a config/config.cpp location, separated by tabs.
  EXPECT_THAT(lines[0], StartsWith("20"));
  EXPECT_THAT(lines[0], HasSubstr("Z\tINFO\tconfig/config.cpp:"));
}

// Each case writes the file under a name and checks that the service reads it. If CONFIG_YAML is
// unset, config.yaml is read. If it is "settings", the file written as settings.yml is read. If it
// is "settings.yaml", that exact name is read.
TEST(StartupTest, ConfigDirAndConfigYamlChooseTheFile) {
  REQUIRE_DATABASE();
  const struct {
    std::string configYaml;  // empty: unset
    std::string fileName;
    std::string yamlLine;
  } cases[] = {
      {"", "config.yaml", "INFO key not set\t{\"key\": \"CONFIG_YAML\"}"},
      {"settings", "settings.yml", "INFO CONFIG_YAML=settings"},
      {"settings.yaml", "settings.yaml", "INFO CONFIG_YAML=settings.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    // cwd and confDir are separate directories, so the file can only be found through CONFIG_DIR.
    const std::string cwd = MakeTempDir("quillet-cwd-");
    const std::string confDir = MakeTempDir("quillet-confdir-");
    const int port = FreePort();
    WriteFile(confDir + "/" + c.fileName, ServingConfig(port));
    auto env = ServiceEnv();
    env["CONFIG_DIR"] = confDir;
    if (!c.configYaml.empty()) {
      env["CONFIG_YAML"] = c.configYaml;
    }
    auto p = StartQuillet(cwd, env);
    // The test waits for both the log line and the port before it reads stdout, so the first four
    // lines are certain to be present.
    ASSERT_TRUE(p->WaitStdout("Starting insecure HTTP server")) << p->Stdout();
    ASSERT_TRUE(WaitForPort(port));
    const auto lines = Lines(p->Stdout());
    ASSERT_GE(lines.size(), 4u);
    // With CONFIG_DIR set, the first line echoes its value in place of the "key not set" line.
    EXPECT_EQ(LevelAndMessage(lines[0]), "INFO CONFIG_DIR=" + confDir);
    EXPECT_EQ(LevelAndMessage(lines[1]), c.yamlLine);
    EXPECT_EQ(LevelAndMessage(lines[2]),
              "INFO Reading config file\t{\"file_name\": \"" + confDir + "/" + c.fileName + "\"}");
    EXPECT_EQ(LevelAndMessage(lines[3]), "INFO Starting insecure HTTP server");
  }
}

TEST(StartupTest, EnvironmentOverridesKeysPresentInTheFile) {
  REQUIRE_DATABASE();
  const std::string cwd = MakeTempDir("quillet-env-");
  const int port = FreePort();
  WriteFile(cwd + "/config.yaml",
            SharedDatabase()->ConfigSection() + "logLevel: INFO\nserver:\n  port: 1\n");
  auto env = ServiceEnv();
  // The file says port 1, so the service listening on `port` proves that the dotted variable name
  // maps onto server.port. LOGLEVEL=WARN likewise overrides the file's INFO, which is why the INFO
  // start-up line must be missing.
  env["SERVER.PORT"] = std::to_string(port);  // a variable with a dot in its name
  env["LOGLEVEL"] = "WARN";
  auto p = StartQuillet(cwd, env);
  ASSERT_TRUE(WaitForPort(port)) << p->Stdout() << p->Stderr();
  EXPECT_EQ(HttpGet("http://127.0.0.1:" + std::to_string(port) + "/").status, 404);
  EXPECT_THAT(p->Stdout(), Not(HasSubstr("Starting insecure HTTP server")));
}

// This test needs no database, because decoding fails before any connection is made. Both
// problems, ssl given as a bool where a map is expected and port "abc", appear together in one
// fatal line. StartsWith is used because the parse error's own text follows.
TEST(StartupTest, DecodingFailuresAreCollectedAndFatal) {
  const std::string cwd = MakeTempDir("quillet-decode-");
  WriteFile(cwd + "/config.yaml", "ssl: true\nserver:\n  port: abc\n");
  auto p = StartQuillet(cwd);
  EXPECT_EQ(p->WaitExit(), 1);
  const auto lines = Lines(p->Stdout());
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(LevelAndMessage(lines.back()),
              StartsWith("FATAL Cannot unmarshal conf\t{\"error\": \"2 error(s) decoding:\\n\\n* "
                         "'ssl' expected a map, got 'bool'\\n* cannot parse 'server.Port' as "
                         "int: "));
}

TEST(StartupTest, PortInUseIsFatal) {
  REQUIRE_DATABASE();
  // sin6_port is left at 0, so bind takes any free port, which getsockname then reads back.
  // Listening on the IPv6 wildcard keeps that port occupied while the service tries to bind it.
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin6_port);

  const std::string cwd = MakeTempDir("quillet-inuse-");
  WriteFile(cwd + "/config.yaml", ServingConfig(port));
  auto p = StartQuillet(cwd);
  // fd is closed only after the service has exited, so the port stays taken for the whole of its
  // start.
  EXPECT_EQ(p->WaitExit(), 1);
  ::close(fd);
  const auto lines = Lines(p->Stdout());
  ASSERT_GE(lines.size(), 2u);
  // The bind failure comes after the start-up line and ends the log.
  EXPECT_EQ(LevelAndMessage(lines[lines.size() - 2]), "INFO Starting insecure HTTP server");
  EXPECT_THAT(LevelAndMessage(lines.back()), StartsWith("FATAL Serving HTTP\t{\"error\": \""));
  EXPECT_THAT(lines.back(), HasSubstr("address already in use"));
}

// One running service shared by the tests that only talk to it.
class RunningServiceTest : public ::testing::Test {
 protected:
  // Runs once per suite. Without a database it returns at once, leaving process_ null, and SetUp
  // then skips each test. The Process is released to a raw static pointer, which TearDownTestSuite
  // deletes; delete on nullptr does nothing.
  static void SetUpTestSuite() {
    if (SharedDatabase() == nullptr) {
      return;
    }
    dir_ = MakeTempDir("quillet-run-");
    port_ = FreePort();
    WriteFile(dir_ + "/config.yaml", ServingConfig(port_));
    process_ = StartQuillet(dir_).release();
    ASSERT_TRUE(WaitForPort(port_)) << process_->Stdout() << process_->Stderr();
    ASSERT_TRUE(WaitForPort(kHealthPort));
  }
  static void TearDownTestSuite() { delete process_; }
  void SetUp() override { REQUIRE_DATABASE(); }
  static std::string Api(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  static inline std::string dir_;
  static inline int port_ = 0;
  static inline Process* process_ = nullptr;
};

// Any unrouted path, query string included, gets this JSON body with a trailing newline.
TEST_F(RunningServiceTest, UnroutedPathsAnswerJsonNotFound) {
  const auto r = HttpGet(Api("/api/v1/anything?x=1"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"message\":\"Not Found\"}\n");
  EXPECT_THAT(r.headers, HasSubstr("Content-Type: application/json; charset=UTF-8\r\n"));
}

TEST_F(RunningServiceTest, HealthListenerAnswersHealthy) {
  // Only the exact /healthz path is healthy. A trailing slash gets the plain-text 404.
  const auto ok = HttpGet("http://127.0.0.1:8080/healthz?probe=1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "healthy");
  EXPECT_THAT(ok.headers, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  const auto missing = HttpGet("http://127.0.0.1:8080/healthz/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // Health requests never reach the API's router.
  EXPECT_THAT(process_->Stdout(), Not(HasSubstr("healthz")));
}

TEST_F(RunningServiceTest, ServerAnswersUnparseableRequestsItself) {
  const std::string huge =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n";
  const struct {
    std::string name, request, statusLine;
  } cases[] = {
      {"head over the limit", huge, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"malformed request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"unsupported transfer coding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // RawExchange reads until the server closes the connection. The answer must therefore really
    // end the connection, or the exchange waits out its 10 s timeout.
    const std::string answer = RawExchange(port_, c.request);
    EXPECT_THAT(answer, StartsWith(c.statusLine));
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(answer, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  }
  // The service is still there.
  EXPECT_EQ(HttpGet(Api("/")).status, 404);
}

// "OPTIONS *" names no path to route, and the answer is an empty 200.
TEST_F(RunningServiceTest, OptionsStarIsAnsweredWithoutTheRouter) {
  const std::string answer =
      RawExchange(port_, "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("Content-Length: 0\r\n"));
}

}  // namespace
}  // namespace quillet::testing
