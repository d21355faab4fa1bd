// Readiness and the orderly stop end to end: the real binary, signalled like a process manager
// does, with requests held in flight by a table lock taken from another session.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "common/ssl/testing.h"
#include "tests/support/client.h"
#include "tests/support/db.h"
#include "tests/support/process.h"

namespace quillet::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The one seeded site. A GET on it reads dgs_sites, so it blocks for as long as Lock() holds the
// table.
const std::string kSite = "/api/v1/brivel/quillet/sites/site-1";
const std::string kReadyz = "http://127.0.0.1:8080/readyz";

// Each test runs this in its own fresh database. It creates the table the site request reads and
// one row, whose site_id the answers are checked for.
constexpr const char* kSeed =
    "CREATE TABLE dgs_sites (site_id text PRIMARY KEY, site_display_name text, site_type text, "
    "created_at timestamptz, updated_at timestamptz, lm_status text);"
    "INSERT INTO dgs_sites VALUES ('site-1', 'Lab West', 'SITE', now(), NULL, 'ONBOARDED');";

// The first line of `text` that contains `part`, "" when none does.
std::string LineWith(const std::string& text, const std::string& part) {
  // The first matching line wins, so a message logged more than once is checked at its earliest
  // occurrence.
  for (const std::string& line : Lines(text)) {
    if (line.find(part) != std::string::npos) {
      return line;
    }
  }
  return "";
}

// Polls `check` every 20 ms until it holds or `timeout` passes.
template <class F>
bool Eventually(F check, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // The check runs once before the deadline is compared, so a condition that already holds returns
  // at once. A 10 s timeout allows about 500 checks, and after the deadline the result is false
  // without a final check.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A TCP connection to 127.0.0.1:port that stays open between exchanges; -1 when none came.
class KeptConnection {
 public:
  // If socket() fails, connect on -1 fails too, so fd_ still ends at -1. The 10 s receive timeout
  // bounds ReadUntil and Closed, so a silent server fails the test instead of hanging it.
  explicit KeptConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) {
      timeval tv{.tv_sec = 10, .tv_usec = 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }
  ~KeptConnection() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& data) {
    // MSG_NOSIGNAL stops a peer that has already closed from raising SIGPIPE in the test. The
    // result is true only when one send takes all the bytes.
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Reads until `text` has arrived; false on end of stream or timeout first.
  bool ReadUntil(const std::string& text) {
    // Bytes received past the match stay in in_. Each call searches the whole buffer from its
    // start, so text read earlier still counts.
    while (in_.find(text) == std::string::npos) {
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        return false;
      }
      in_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // True once the peer has closed the connection (within the receive timeout).
  bool Closed() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Any data still arriving is read and thrown away. Zero means an orderly close and
      // ECONNRESET means a reset; both count as closed. The receive timeout (or any other error)
      // gives false.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        return true;
      }
      if (n < 0) {
        return false;
      }
    }
  }

 private:
  int fd_ = -1;
  std::string in_;
};

// Whether something accepts connections on 127.0.0.1:port right now.
bool Accepting(int port) { return KeptConnection(port).Connected(); }

struct Service {
  std::unique_ptr<Process> process;
  int port = 0;
};

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = TestCluster();
    if (!cluster_) {
      GTEST_SKIP() << "no test PostgreSQL cluster (QUILLET_TEST_PG* unset)";
    }
    db_ = std::make_unique<TestDatabase>(*cluster_);
    db_->Exec(kSeed);
  }

  // Starts the service with `extra` added to its configuration (more keys of "server:" first).
  Service Start(const std::string& server_keys, const std::string& extra = "") {
    // server_keys follow the port line directly, so they need a two-space indent to land inside
    // "server:"; `extra` starts new top-level sections. These are EXPECTs, not ASSERTs, because
    // ASSERT_* only works in functions returning void.
    Service s;
    s.port = FreePort();
    const std::string dir = MakeTempDir("quillet-stop-");
    WriteFile(dir + "/config.yaml", db_->ConfigSection() + "server:\n  port: " +
                                        std::to_string(s.port) + "\n" + server_keys + extra);
    s.process = std::make_unique<Process>(
        Process::Options{.argv = {QUILLET_BINARY}, .env = ServiceEnv(), .cwd = dir});
    EXPECT_TRUE(WaitForPort(s.port)) << s.process->Stdout() << s.process->Stderr();
    EXPECT_TRUE(WaitForPort(8080));
    return s;
  }

  // Takes the table lock that makes every statement on the sites wait.
  std::unique_ptr<Session> Lock() {
    // The lock is taken inside an open transaction, so it lasts until the test runs COMMIT on the
    // returned session.
    auto session = std::make_unique<Session>(*cluster_, db_->name());
    session->Exec("BEGIN");
    session->Exec("LOCK TABLE dgs_sites IN ACCESS EXCLUSIVE MODE");
    return session;
  }
  // True once a statement of the service waits for that lock.
  bool SomeoneWaits() {
    // A separate session counts ungranted lock requests on dgs_sites. "0" means nothing waits yet,
    // and Eventually polls this for up to 10 s.
    Session probe(*cluster_, db_->name());
    return Eventually([&] {
      return probe.Exec(
                 "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = "
                 "'dgs_sites'::regclass") != "0";
    });
  }

  std::optional<Cluster> cluster_;
  std::unique_ptr<TestDatabase> db_;
};

// Without shutdownGrace the signal ends the process outright. WaitExit reports 128 + SIGTERM,
// which is 143, and "stopping server" is never logged.
TEST_F(StopTest, WithoutTheKeyATermSignalEndsTheProcessAsBefore) {
  Service s = Start("");
  const HttpResult ready = HttpGet(kReadyz);
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready");
  const HttpResult healthy = HttpGet("http://127.0.0.1:8080/healthz");
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(healthy.body, "healthy");
  ::kill(s.process->pid(), SIGTERM);
  EXPECT_EQ(s.process->WaitExit(), 128 + SIGTERM);
  EXPECT_THAT(s.process->Stdout(), Not(HasSubstr("stopping server")));
}

TEST_F(StopTest, InFlightRequestsFinishAndTheProcessExitsZero) {
  Service s = Start("  shutdownGrace: 5\n");
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port);

  // A kept-alive connection that rests when the signal comes.
  KeptConnection idle(s.port);
  // One complete request and answer leave this connection idle and kept alive.
  ASSERT_TRUE(idle.Send("GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(idle.ReadUntil("HTTP/1.1 404 "));
  // And one that has not sent anything yet.
  KeptConnection silent(s.port);
  ASSERT_TRUE(silent.Connected());

  // The lock comes first so the request blocks. SomeoneWaits confirms its statement is actually
  // waiting, so the request is truly in flight when the signal arrives.
  auto lock = Lock();
  auto slow = std::async(std::launch::async, [&] { return HttpGet(base + kSite); });
  ASSERT_TRUE(SomeoneWaits());

  ::kill(s.process->pid(), SIGTERM);
  ASSERT_TRUE(s.process->WaitStdout("stopping server"));
  // Once stopping starts, the idle and the unused connections are closed, the port stops accepting
  // and readiness turns 503, all while the process stays up.
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(silent.Closed());
  EXPECT_TRUE(Eventually([&] { return !Accepting(s.port); }));
  const HttpResult ready = HttpGet(kReadyz);
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "not ready");
  // A 300 ms wait returning nullopt shows the process is still running.
  EXPECT_EQ(s.process->WaitExit(std::chrono::milliseconds(300)), std::nullopt)
      << "exited with a request in flight";

  // Releasing the lock lets the held request finish with 200 and Connection: close. Only then does
  // the process exit with 0.
  lock->Exec("COMMIT");
  const HttpResult answer = slow.get();
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_THAT(answer.body, HasSubstr("\"site_id\":\"site-1\""));
  EXPECT_THAT(answer.headers, HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(s.process->WaitExit(), 0) << s.process->Stderr();
  EXPECT_EQ(LevelAndMessage(LineWith(s.process->Stdout(), "server stopped")),
            "INFO server stopped");
}

// With a 1 s grace the lock is still held when time runs out. The process exits with 1 within 3 s
// and logs the cut request as {"cut": 1}. SIGINT is used here, so it starts the stop just as
// SIGTERM does.
TEST_F(StopTest, AGraceTooShortCutsTheRequestAndExitsOne) {
  Service s = Start("  shutdownGrace: 1\n");
  auto lock = Lock();
  auto slow = std::async(std::launch::async, [&] {
    return HttpGet("http://127.0.0.1:" + std::to_string(s.port) + kSite);
  });
  ASSERT_TRUE(SomeoneWaits());
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(s.process->pid(), SIGINT);
  EXPECT_EQ(s.process->WaitExit(std::chrono::seconds(3)), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));
  lock->Exec("COMMIT");
  EXPECT_NE(slow.get().status, 200);
  EXPECT_EQ(LevelAndMessage(LineWith(s.process->Stdout(), "server stopped before")),
            "ERROR server stopped before its requests finished\t{\"cut\": 1}");
}

TEST_F(StopTest, ASecondSignalEndsItAtOnce) {
  // The 30 s grace would far outlast the test. The second SIGTERM, sent after stopping has begun,
  // must end the process with 1 within 5 s.
  Service s = Start("  shutdownGrace: 30\n");
  auto lock = Lock();
  auto slow = std::async(std::launch::async, [&] {
    return HttpGet("http://127.0.0.1:" + std::to_string(s.port) + kSite);
  });
  ASSERT_TRUE(SomeoneWaits());
  ::kill(s.process->pid(), SIGTERM);
  ASSERT_TRUE(s.process->WaitStdout("stopping server"));
  ::kill(s.process->pid(), SIGTERM);
  EXPECT_EQ(s.process->WaitExit(std::chrono::seconds(5)), 1);
  lock->Exec("COMMIT");
  // The result is ignored, and get() only waits for the client thread to finish.
  slow.get();
}

// Certificates for the HTTPS service: a server certificate for "localhost" under its root.
struct Certificates {
  // Members are initialised in declaration order: pki, then root, then leaf, which is issued under
  // root.
  ssl::testing::Pki pki;
  ssl::testing::Issued root = pki.Root("root", "Root S");
  ssl::testing::Issued leaf = pki.Issue("server", "localhost", root, ssl::testing::Usage::kServer);
};

TEST_F(StopTest, AnHttp2StreamInFlightCompletesAndTheClientSeesGoaway) {
  // Created on first use and never freed, so the certificate files stay in place for the life of
  // the program.
  static const Certificates* certs = new Certificates();
  Service s =
      Start("  shutdownGrace: 5\n", "ssl:\n  enabled: true\n  crtPath: \"" + certs->leaf.cert +
                                        "\"\n  keyPath: \"" + certs->leaf.key +
                                        "\"\n  caCrtPath: \"" + certs->root.cert + "\"\n");
  auto lock = Lock();
  struct Outcome {
    long status = 0;
    long version = 0;
    std::string body, trace, error;
  };
  auto slow = std::async(std::launch::async, [&] {
    Outcome out;
    CURL* curl = curl_easy_init();
    const std::string url = "https://127.0.0.1:" + std::to_string(s.port) + kSite;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, certs->root.cert.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) {
          static_cast<std::string*>(user)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(
        curl, CURLOPT_DEBUGFUNCTION,
        +[](CURL*, curl_infotype type, char* data, size_t size, void* user) {
          // Only informational text is kept, which is where libcurl reports received frames such
          // as GOAWAY. Returning 0 lets the transfer go on.
          if (type == CURLINFO_TEXT) {
            static_cast<std::string*>(user)->append(data, size);
          }
          return 0;
        });
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &out.trace);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
      out.error = curl_easy_strerror(rc);
    }
    // getinfo runs even after a failed transfer, in which case status stays 0.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &out.version);
    curl_easy_cleanup(curl);
    return out;
  });
  ASSERT_TRUE(SomeoneWaits());
  ::kill(s.process->pid(), SIGTERM);
  ASSERT_TRUE(s.process->WaitStdout("stopping server"));
  lock->Exec("COMMIT");
  const Outcome out = slow.get();
  EXPECT_EQ(out.status, 200) << out.error << out.trace;
  EXPECT_EQ(out.version, CURL_HTTP_VERSION_2_0);
  EXPECT_THAT(out.body, HasSubstr("\"site_id\":\"site-1\""));
  // libcurl's own words for the frame, spelling included.
  EXPECT_THAT(out.trace, HasSubstr("GOAWAY, error=0, last_stream=1")) << out.trace;
  EXPECT_EQ(s.process->WaitExit(), 0) << s.process->Stderr();
}

// A cluster of this test's own, so that halting it disturbs no other test.
class OwnCluster {
 public:
  OwnCluster() {
    char tmpl[] = "/tmp/quillet-stoptest.XXXXXX";
    // The directory name comes from mkdtemp filling in the X's. The start script then writes an
    // env file of KEY=VALUE lines, from which the five QUILLET_TEST_PG* values are read; a missing
    // key gives an empty string.
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);  // the server may run as another user
    ok_ = Script("start") == 0;
    std::ifstream env(dir_ + "/env");
    std::map<std::string, std::string> vars;
    for (std::string line; std::getline(env, line);) {
      const auto eq = line.find('=');
      vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    cluster_ = Cluster{vars["QUILLET_TEST_PGHOST"], vars["QUILLET_TEST_PGPORT"],
                       vars["QUILLET_TEST_PGUSER"], vars["QUILLET_TEST_PGPASSWORD"],
                       vars["QUILLET_TEST_PGDATABASE"]};
  }
  ~OwnCluster() { Script("stop"); }

  bool ok() const { return ok_; }
  const Cluster& cluster() const { return cluster_; }
  int Script(const std::string& cmd) {
    // Runs "<script> <cmd> <dir>" through the shell and returns std::system's status; tests treat
    // only 0 as success.
    return std::system((std::string(QUILLET_PG_CLUSTER_SCRIPT) + " " + cmd + " " + dir_).c_str());
  }

 private:
  std::string dir_;
  bool ok_ = false;
  Cluster cluster_;
};

TEST(ReadinessTest, FollowsTheDatabase) {
  // The test runs its own cluster, but it is still skipped wherever no shared test cluster is
  // configured.
  if (!TestCluster()) {
    GTEST_SKIP() << "no test PostgreSQL cluster (QUILLET_TEST_PG* unset)";
  }
  OwnCluster own;
  ASSERT_TRUE(own.ok());
  auto db = std::make_unique<TestDatabase>(own.cluster());
  db->Exec(kSeed);
  const int port = FreePort();
  const std::string dir = MakeTempDir("quillet-ready-");
  WriteFile(dir + "/config.yaml",
            db->ConfigSection() + "server:\n  port: " + std::to_string(port) + "\n");
  Process p({.argv = {QUILLET_BINARY}, .env = ServiceEnv(), .cwd = dir});
  ASSERT_TRUE(WaitForPort(port)) << p.Stdout() << p.Stderr();

  HttpResult r = HttpGet(kReadyz);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ready");

  // Halting the test's own cluster takes the database away from the running service.
  ASSERT_EQ(own.Script("halt"), 0);
  // The last answer may stand for up to a second; then the probe finds the database gone.
  EXPECT_TRUE(Eventually([&] { return HttpGet(kReadyz).status == 503; }));
  r = HttpGet(kReadyz);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "not ready");
  // The stderr line starts with a date and a time, followed by the reason readiness failed.
  ASSERT_TRUE(p.WaitStderr("readyz: not ready: "));
  EXPECT_THAT(LineWith(p.Stderr(), "readyz: not ready: "),
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} readyz: not "
                           "ready: .+"));
  // One line per probe however many requests: a burst within a second adds at most two.
  const std::size_t before = Lines(p.Stderr()).size();
  // Twenty requests in a burst, where one log line per probe allows at most two new lines.
  for (int i = 0; i < 20; ++i) {
    HttpGet(kReadyz);
  }
  EXPECT_LE(Lines(p.Stderr()).size(), before + 2);
  // Health does not depend on the database.
  const HttpResult healthy = HttpGet("http://127.0.0.1:8080/healthz");
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(healthy.body, "healthy");

  ASSERT_EQ(own.Script("resume"), 0);
  // After resume, readiness returns to 200.
  EXPECT_TRUE(Eventually([&] { return HttpGet(kReadyz).status == 200; }));
  p.Kill();
}

}  // namespace
}  // namespace quillet::testing
