// The site API end to end: the real binary on a real database, spoken to over HTTP/1.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include <boost/json/parse.hpp>

#include "tests/support/client.h"
#include "tests/support/db.h"
#include "tests/support/process.h"

namespace quillet::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Every route is under this prefix; Url and the access-line checks on "uri" both build on it.
const std::string kBase = "/api/v1/brivel/quillet";

// Rows chosen for edge cases. site-3 has a lower-case type and a status with a trailing space, and
// the tests expect both to be left out of its answer. site-4 has no display name. 'a/b' holds a
// slash and has no created_at. Only site-1 has an updated_at, and its microseconds are dropped in
// the answer.
constexpr const char* kSeed = R"sql(
CREATE TABLE dgs_sites (site_id text PRIMARY KEY, site_display_name text, site_type text,
                        created_at timestamptz, updated_at timestamptz, lm_status text);
INSERT INTO dgs_sites VALUES
  ('site-1', 'Lab West', 'SITE', now(), '2024-05-01 10:15:30.987654+00', 'ONBOARDED'),
  ('site-2', 'main-LAB', 'SDDC', now(), NULL, 'OFFBOARD_FAILED'),
  ('site-3', 'R&D <lab>', 'site', now(), NULL, 'ONBOARDED '),
  ('site-4', NULL, 'SENSORSITE', now(), NULL, 'ONBOARD_IN_PROGRESS'),
  ('a/b', '500 West', 'SITE', NULL, NULL, 'OFFBOARDED');
)sql";

// A text member of an access line, "" when the line or the member is missing.
std::string Str(const boost::json::value& line, const char* key) {
  // A line that is not an object, a missing key or a non-string value all give "". So a check
  // against "" also passes when Send found no access line and left access null.
  const auto* obj = line.if_object();
  const auto* v = obj ? obj->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

class ApiTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. It seeds one database, writes a config naming it and a free
  // port, and starts the binary in its own temporary directory. With no cluster it returns early
  // and leaves db_ null, which SetUp turns into a skip for every test.
  static void SetUpTestSuite() {
    const auto cluster = TestCluster();
    if (!cluster) {
      return;
    }
    db_ = new TestDatabase(*cluster);
    db_->Exec(kSeed);
    dir_ = MakeTempDir("quillet-api-");
    port_ = FreePort();
    WriteFile(dir_ + "/config.yaml",
              db_->ConfigSection() + "server:\n  port: " + std::to_string(port_) + "\n");
    auto env = ServiceEnv();
    process_ = new Process({.argv = {QUILLET_BINARY}, .env = env, .cwd = dir_});
    // A failure here fails the suite set-up, and the process output is printed to show why the
    // binary never started listening.
    ASSERT_TRUE(WaitForPort(port_)) << process_->Stdout() << process_->Stderr();
  }
  static void TearDownTestSuite() {
    // The service process is deleted before the database, the reverse of the order in which they
    // were created.
    delete process_;
    delete db_;
  }
  void SetUp() override {
    if (db_ == nullptr) {
      GTEST_SKIP() << "no test PostgreSQL cluster (QUILLET_TEST_PG* unset)";
    }
  }

  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + kBase + path;
  }

  // Sends a request with a unique request id and returns the answer and its access line.
  struct Exchange {
    HttpResult result;
    boost::json::value access;
  };
  // Each request carries its own X-Request-Id so that its access line can be picked out of the
  // shared stdout. The counter is static, so ids never repeat across the tests of the process.
  static Exchange Send(HttpRequest req) {
    static int counter = 0;
    const std::string id = "req-" + std::to_string(++counter);
    req.headers.push_back("X-Request-Id: " + id);
    Exchange ex{Fetch(req), {}};
    const std::string marker = "\"id\":\"" + id + "\"";
    if (process_->WaitStdout(marker)) {
      const std::string out = process_->Stdout();
      // The access line is the whole line around the marker. When the marker is on the first line,
      // rfind gives npos, and npos + 1 wraps to 0, the start of the output.
      const auto at = out.rfind('\n', out.find(marker)) + 1;
      ex.access = boost::json::parse(out.substr(at, out.find('\n', at) - at));
    }
    return ex;
  }

  // These are static so that one service process and one database serve every test in the suite.
  static inline TestDatabase* db_ = nullptr;
  static inline Process* process_ = nullptr;
  static inline std::string dir_;
  static inline int port_ = 0;
};

// The rows are expected in insertion order. site-3 keeps only its name and id because its type and
// status do not map, site-4's missing name becomes "", and site-1's time loses its fraction.
TEST_F(ApiTest, AllSitesInTheirJsonForm) {
  const auto ex = Send({.url = Url("/sites")});
  EXPECT_EQ(ex.result.status, 200);
  EXPECT_THAT(ex.result.headers, HasSubstr("Content-Type: application/json; charset=UTF-8\r\n"));
  // Every answer body ends with a newline after the JSON.
  EXPECT_EQ(ex.result.body,
            "{\"sites_info\":["
            "{\"name\":\"Lab West\",\"site_id\":\"site-1\",\"status\":\"ONBOARDED\",\"type\":"
            "\"SITE\",\"updated_at\":\"2024-05-01T10:15:30Z\"},"
            "{\"name\":\"main-LAB\",\"site_id\":\"site-2\",\"status\":\"OFFBOARD_FAILED\",\"type\":"
            "\"SDDC\"},"
            "{\"name\":\"R\\u0026D \\u003clab\\u003e\",\"site_id\":\"site-3\"},"
            "{\"name\":\"\",\"site_id\":\"site-4\",\"status\":\"ONBOARD_IN_PROGRESS\",\"type\":"
            "\"SENSORSITE\"},"
            "{\"name\":\"500 West\",\"site_id\":\"a/b\",\"status\":\"OFFBOARDED\",\"type\":"
            "\"SITE\"}]}\n");
  EXPECT_EQ(ex.access.at("status").as_int64(), 200);
  EXPECT_EQ(Str(ex.access, "error"), "");
  EXPECT_EQ(Str(ex.access, "method"), "GET");
  EXPECT_EQ(Str(ex.access, "uri"), kBase + "/sites");
  EXPECT_EQ(Str(ex.access, "remote_ip"), "127.0.0.1");
  // bytes_out equals the body length, so it counts the trailing newline.
  EXPECT_EQ(ex.access.at("bytes_out").as_int64(), static_cast<int64_t>(ex.result.body.size()));
  // The unmappable type and status of site-3 were logged.
  EXPECT_THAT(process_->Stdout(), HasSubstr("\tsite type mapping not found!\n"));
  EXPECT_THAT(process_->Stdout(), HasSubstr("\tsite status mapping not found!\n"));
}

// /sites/a/b shows that the identifier may hold a slash. SITE-2 shows that the lookup is
// case-sensitive. GET /sites/search reaches the by-identifier route with the id "search", because
// search is POST-only. ?pretty indents the error body by two spaces.
TEST_F(ApiTest, OneSiteByIdentifier) {
  const struct {
    std::string path;
    long status;
    std::string body;
  } cases[] = {
      {"/sites/site-2", 200,
       "{\"sites_info\":[{\"name\":\"main-LAB\",\"site_id\":\"site-2\",\"status\":"
       "\"OFFBOARD_FAILED\",\"type\":\"SDDC\"}]}\n"},
      {"/sites/a/b", 200,
       "{\"sites_info\":[{\"name\":\"500 West\",\"site_id\":\"a/b\",\"status\":\"OFFBOARDED\","
       "\"type\":\"SITE\"}]}\n"},
      {"/sites/SITE-2", 404, "{\"message\":\"record not found\"}\n"},
      {"/sites/search", 404, "{\"message\":\"record not found\"}\n"},
      {"/sites/nope?pretty", 404, "{\n  \"message\": \"record not found\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto ex = Send({.url = Url(c.path)});
    EXPECT_EQ(ex.result.status, c.status);
    EXPECT_EQ(ex.result.body, c.body);
    // A failed answer puts its code and message into the access line's error member; a successful
    // one leaves the member out, which Str reads as "".
    EXPECT_EQ(Str(ex.access, "error"), c.status == 200 ? "" : "code=404, message=record not found");
  }
  // The statement log reports the miss with its bound value and no rows.
  EXPECT_THAT(process_->Stdout(), HasSubstr("record not found\n"));
  EXPECT_THAT(process_->Stdout(), HasSubstr("[rows:0]"));
  EXPECT_THAT(process_->Stdout(), HasSubstr("\"dgs_sites\".\"site_id\" = 'SITE-2'"));
}

TEST_F(ApiTest, SearchByDisplayName) {
  // Reduces an answer to its site ids in order, so each case checks only which sites matched.
  const auto ids = [](const std::string& body) {
    std::vector<std::string> out;
    const boost::json::value doc = boost::json::parse(body);
    for (const auto& s : doc.at("sites_info").as_array()) {
      out.emplace_back(s.at("site_id").as_string());
    }
    return out;
  };
  // Matching is a case-insensitive substring test on the display name. "LAB" hits three names but
  // not site-4, which has none. The key itself is matched without regard to case. "50%" still
  // finds '500 West', so % acts as a wildcard. An empty value or the number 5 returns every named
  // site. XML binds through the SearchValue element.
  const struct {
    std::string contentType, body;
    std::vector<std::string> want;
  } cases[] = {
      {"application/json", R"({"search_value":"LAB"})", {"site-1", "site-2", "site-3"}},
      {"application/json", R"({"SEARCH_VALUE":"west"})", {"site-1", "a/b"}},
      {"application/json", R"({"search_value":"50%"})", {"a/b"}},
      {"application/json", R"({"search_value":""})", {"site-1", "site-2", "site-3", "a/b"}},
      {"application/json", R"({"search_value":5})", {"site-1", "site-2", "site-3", "a/b"}},
      {"application/xml", "<r><SearchValue>main</SearchValue></r>", {"site-2"}},
      {"application/json", R"({"search_value":"nothing like it"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto ex = Send({.method = "POST",
                          .url = Url("/sites/search"),
                          .headers = {"Content-Type: " + c.contentType},
                          .body = c.body});
    EXPECT_EQ(ex.result.status, 200);
    EXPECT_EQ(ids(ex.result.body), c.want);
    // bytes_in equals the length of the request body.
    EXPECT_EQ(ex.access.at("bytes_in").as_int64(), static_cast<int64_t>(c.body.size()));
  }
}

// An empty body, a missing or null member, unparsable JSON, and bodies that are neither JSON nor
// XML all get the same 400 and message. This includes a form body that names search_value.
TEST_F(ApiTest, SearchWithoutAValueIsRefusedAlike) {
  const struct {
    std::string contentType, body;
  } cases[] = {
      {"application/json", ""},
      {"application/json", R"({"other":"x"})"},
      {"application/json", R"({"search_value":null})"},
      {"application/json", "not json"},
      {"text/plain", "LAB"},
      {"application/x-www-form-urlencoded", "search_value=LAB"},
      {"application/xml", "<r><Other>x</Other></r>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType + " " + c.body);
    const auto ex = Send({.method = "POST",
                          .url = Url("/sites/search"),
                          .headers = {"Content-Type: " + c.contentType},
                          .body = c.body});
    EXPECT_EQ(ex.result.status, 400);
    EXPECT_EQ(ex.result.body, "{\"message\":\"search_value is required\"}\n");
  }
}

// Answers the router gives on its own, with no handler, are still logged with their status and
// error. PUT on the search path gets 405 with an Allow list of what the path accepts. OPTIONS gets
// 204 with no error. HEAD on a GET route is refused with 405 rather than served as GET.
TEST_F(ApiTest, RouterAnswersAreLoggedToo) {
  const struct {
    std::string method, path;
    long status;
    std::string allow, error;
  } cases[] = {
      {"GET", "/nowhere", 404, "", "code=404, message=Not Found"},
      {"PUT", "/sites/search", 405, "Allow: OPTIONS, POST", "code=405, message=Method Not Allowed"},
      {"OPTIONS", "/sites", 204, "Allow: OPTIONS, GET", ""},
      {"HEAD", "/sites", 405, "Allow: OPTIONS, GET", "code=405, message=Method Not Allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto ex = Send({.method = c.method, .url = Url(c.path)});
    EXPECT_EQ(ex.result.status, c.status);
    if (!c.allow.empty()) {
      EXPECT_THAT(ex.result.headers, HasSubstr(c.allow + "\r\n"));
    }
    EXPECT_EQ(ex.access.at("status").as_int64(), c.status);
    EXPECT_EQ(Str(ex.access, "error"), c.error);
  }
}

TEST_F(ApiTest, HealthRequestsLeaveNoAccessLine) {
  const auto before = process_->Stdout();
  // The health endpoint listens on a fixed port of its own, apart from the configured server port.
  EXPECT_EQ(HttpGet("http://127.0.0.1:8080/healthz").body, "healthy");
  // An API request afterwards is logged; nothing came between.
  const auto ex = Send({.url = Url("/sites/site-1")});
  const auto after = process_->Stdout();
  EXPECT_THAT(after.substr(before.size()), Not(HasSubstr("healthz")));
}

TEST_F(ApiTest, MetricsCountEveryRequestAndStatement) {
  const std::string req = R"(quillet_http_requests_total{listener="http",)";
  const std::string stmt = R"(quillet_db_statements_total{statement=")";
  // Only differences from this snapshot are checked, so counts left by earlier tests do not
  // matter.
  const std::string before = ScrapeMetrics();
  const struct {
    std::string method, path, body;
    long status;
  } requests[] = {
      {"GET", "/sites", "", 200},
      {"GET", "/sites/site-1", "", 200},
      {"GET", "/sites/site-1", "", 200},
      {"GET", "/sites/none", "", 404},
      {"POST", "/sites/search", R"({"search_value":"lab"})", 200},
      {"PUT", "/sites/search", "", 405},
      {"GET", "/nowhere", "", 404},
  };
  for (const auto& r : requests) {
    const HttpResult got = Fetch({.method = r.method,
                                  .url = Url(r.path),
                                  .headers = {"Content-Type: application/json"},
                                  .body = r.body});
    EXPECT_EQ(got.status, r.status) << r.method << " " << r.path;
  }
  // A head over the limit is refused before any route: cut by the size limit.
  const std::string huge = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a');
  EXPECT_THAT(RawExchange(port_, huge + "\r\n\r\n"),
              StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  // HTTP/1.0 has a protocol label of its own.
  EXPECT_THAT(RawExchange(port_, "GET " + kBase + "/sites HTTP/1.0\r\n\r\n"),
              StartsWith("HTTP/1.0 200 OK\r\n"));

  const std::string after = ScrapeMetrics();
  // Route labels use the {site-id} template, and both the unmatched path and the refused head are
  // labelled "other". site-1 twice plus none gives 3 in the duration count. The 1.1 and 1.0 lists
  // give all_sites 2. The six statements (2 + 2 + 1 + 1) match six connection waits; the 405 and
  // 404 router answers reach no statement.
  const struct {
    std::string series;
    double moved;
  } want[] = {
      {req + R"(route="/sites",method="GET",code="200",protocol="HTTP/1.1"})", 1},
      {req + R"(route="/sites",method="GET",code="200",protocol="HTTP/1.0"})", 1},
      {req + R"(route="/sites/{site-id}",method="GET",code="200",protocol="HTTP/1.1"})", 2},
      {req + R"(route="/sites/{site-id}",method="GET",code="404",protocol="HTTP/1.1"})", 1},
      {req + R"(route="/sites/search",method="POST",code="200",protocol="HTTP/1.1"})", 1},
      {req + R"(route="/sites/search",method="PUT",code="405",protocol="HTTP/1.1"})", 1},
      {req + R"(route="other",method="GET",code="404",protocol="HTTP/1.1"})", 1},
      {req + R"(route="other",method="GET",code="431",protocol="HTTP/1.1"})", 1},
      {R"(quillet_http_answers_cut_total{listener="http",limit="size"})", 1},
      {R"(quillet_http_request_duration_seconds_count{route="/sites/{site-id}"})", 3},
      {stmt + R"(site_by_id",outcome="ok"})", 2},
      {stmt + R"(site_by_id",outcome="not_found"})", 1},
      {stmt + R"(all_sites",outcome="ok"})", 2},
      {stmt + R"(sites_by_name",outcome="ok"})", 1},
      {R"(quillet_db_connection_wait_seconds_count)", 6},
  };
  for (const auto& w : want) {
    EXPECT_EQ(Sample(after, w.series) - Sample(before, w.series), w.moved) << w.series;
  }
  // Once every answer has come back, nothing may still be counted in flight.
  EXPECT_EQ(Sample(after, R"(quillet_http_requests_in_flight{listener="http"})"), 0);
  EXPECT_GE(Sample(after, "quillet_db_connections_open"), 1);
  // QUILLET_VERSION is a string literal joined at compile time with the raw literals on either
  // side of it.
  EXPECT_EQ(Sample(after, R"(quillet_build_info{version=")" QUILLET_VERSION R"("})"), 1);
  EXPECT_EQ(PromtoolProblems(after), "");
}

// The database port is free and nothing listens on it, so connecting fails and the binary must
// exit with 1. The password must not appear in its output, and the initialisation message must
// come before the connection error.
TEST(ApiStartupTest, UnreachableDatabaseEndsStartUp) {
  const std::string dir = MakeTempDir("quillet-nodb-");
  const int closed = FreePort();
  WriteFile(dir + "/config.yaml", "db:\n  host: 127.0.0.1\n  port: \"" + std::to_string(closed) +
                                      "\"\n  name: x\n  user: u\n  password: secret\n"
                                      "server:\n  port: " +
                                      std::to_string(FreePort()) + "\n");
  Process p({.argv = {QUILLET_BINARY}, .env = ServiceEnv(), .cwd = dir});
  EXPECT_EQ(p.WaitExit(), 1);
  const std::string out = p.Stdout();
  EXPECT_THAT(out, HasSubstr("failed to initialize database, got error"));
  EXPECT_THAT(out, HasSubstr("\terror preparing db connection\t{\"error\": \"failed to connect to "
                             "`host=127.0.0.1 user=u database=x`: dial error"));
  EXPECT_THAT(out, HasSubstr("\tFATAL\t"));
  EXPECT_THAT(out, HasSubstr("\tfailed to init API controller\t{\"error\": \"failed to connect"));
  EXPECT_THAT(out, Not(HasSubstr("secret")));
  EXPECT_LT(out.find("failed to initialize database"), out.find("error preparing db connection"));
}

TEST(ApiStartupTest, UnknownTargetSessionKindEndsStartUpBeforeConnecting) {
  const std::string dir = MakeTempDir("quillet-target-");
  WriteFile(dir + "/config.yaml",
            "db:\n  host: 127.0.0.1,127.0.0.1\n  port: \"5432,5433\"\n  name: x\n  user: u\n"
            "  password: secret\n  targetSessionAttrs: master\nserver:\n  port: " +
                std::to_string(FreePort()) + "\n");
  Process p({.argv = {QUILLET_BINARY}, .env = ServiceEnv(), .cwd = dir});
  EXPECT_EQ(p.WaitExit(), 1);
  // The last line shows the parsed connection string with the password masked as xxxxx, which
  // proves start-up ended while the settings were still being parsed.
  const auto lines = Lines(p.Stdout());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(LevelAndMessage(lines.back()),
            "FATAL failed to init API controller\t{\"error\": \"cannot parse `host=127.0.0.1,"
            "127.0.0.1 dbname=x user=u password=xxxxx sslmode=disable port=5432,5433`: invalid "
            "target_session_attrs value (\\\"master\\\" is not one of any, read-write, "
            "read-only, primary, standby, prefer-standby)\"}");
}

// The first host and port pair has nothing listening on it, so the service must go on to the
// second pair, the real cluster, and serve from there.
TEST(ApiStartupTest, HostListsServeFromTheFirstServerThatTakesTheConnection) {
  const auto cluster = TestCluster();
  if (!cluster) {
    GTEST_SKIP() << "no test PostgreSQL cluster (QUILLET_TEST_PG* unset)";
  }
  TestDatabase db(*cluster);
  db.Exec("CREATE TABLE dgs_sites (site_id text PRIMARY KEY, site_display_name text)");
  db.Exec("INSERT INTO dgs_sites VALUES ('s1', 'Lab 1')");
  const std::string dir = MakeTempDir("quillet-hosts-");
  const int port = FreePort();
  // Nothing listens on the first port; the unnamed statements work directly too.
  WriteFile(dir + "/config.yaml",
            "db:\n  name: " + db.name() + "\n  host: " + cluster->host + "," + cluster->host +
                "\n  port: \"" + std::to_string(FreePort()) + "," + cluster->port +
                "\"\n  user: " + cluster->user + "\n  password: \"" + cluster->password +
                "\"\n  targetSessionAttrs: read-write\n  loadBalanceHosts: disable\n"
                "  preparedStatements: false\nserver:\n  port: " +
                std::to_string(port) + "\n");
  Process p({.argv = {QUILLET_BINARY}, .env = ServiceEnv(), .cwd = dir});
  ASSERT_TRUE(WaitForPort(port)) << p.Stdout();
  const auto one = HttpGet("http://127.0.0.1:" + std::to_string(port) + kBase + "/sites/s1");
  EXPECT_EQ(one.status, 200);
  // The table has only id and name columns, so the answer carries only those two members.
  EXPECT_EQ(one.body, "{\"sites_info\":[{\"name\":\"Lab 1\",\"site_id\":\"s1\"}]}\n");
}

// The database is dropped after start-up. A list request then gets a generic 500, while a lookup
// by id still answers 404, but with a message other than the not-found one.
TEST(ApiStartupTest, DatabaseLostAfterStartUp) {
  const auto cluster = TestCluster();
  if (!cluster) {
    GTEST_SKIP() << "no test PostgreSQL cluster (QUILLET_TEST_PG* unset)";
  }
  auto db = std::make_unique<TestDatabase>(*cluster);
  const std::string dir = MakeTempDir("quillet-lost-");
  const int port = FreePort();
  WriteFile(dir + "/config.yaml",
            db->ConfigSection() + "server:\n  port: " + std::to_string(port) + "\n");
  Process p({.argv = {QUILLET_BINARY}, .env = ServiceEnv(), .cwd = dir});
  ASSERT_TRUE(WaitForPort(port)) << p.Stdout();
  db.reset();  // dropped, with its connections
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + kBase;
  const auto all = HttpGet(base + "/sites");
  EXPECT_EQ(all.status, 500);
  EXPECT_EQ(all.body, "{\"message\":\"Internal Server Error\"}\n");
  const auto one = HttpGet(base + "/sites/x");
  EXPECT_EQ(one.status, 404);
  EXPECT_THAT(one.body, StartsWith("{\"message\":\""));
  EXPECT_THAT(one.body, Not(HasSubstr("record not found")));
  // The service itself is still there.
  EXPECT_EQ(HttpGet("http://127.0.0.1:8080/healthz").status, 200);
}

}  // namespace
}  // namespace quillet::testing
