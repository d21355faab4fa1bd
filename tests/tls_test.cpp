// HTTPS end to end: the real binary with TLS settings made of certificates generated here,
// spoken to with libcurl (HTTP/1.1 and HTTP/2), h2load and raw sockets.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <boost/json/parse.hpp>

#include "common/ssl/testing.h"
#include "tests/support/client.h"
#include "tests/support/db.h"
#include "tests/support/process.h"

namespace quillet::testing {
namespace {

using ssl::testing::Issued;
using ssl::testing::Usage;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The route the service serves for sites; requests add "/site-1" to reach the row SharedDatabase
// inserts.
const std::string kSites = "/api/v1/brivel/quillet/sites";

// Certificates for every test: a server chain under "Root A", client certificates under their
// own CA, under another CA and under a root that the service is told is a platform root.
struct Certificates {
  // Members are initialized in declaration order, so pki comes first and each issuer exists before
  // the certificates issued under it.
  ssl::testing::Pki pki;
  Issued root = pki.Root("root", "Root A");
  Issued intermediate = pki.Issue("intermediate", "Intermediate A", root, Usage::kCA);
  Issued leaf = pki.Issue("server", "localhost", intermediate, Usage::kServer);
  std::string server_chain = pki.Concat("server-chain.crt", {leaf.cert, intermediate.cert});
  Issued client_ca = pki.Root("client-ca", "Client CA");
  Issued client = pki.Issue("client", "client", client_ca, Usage::kClient);
  Issued other_ca = pki.Root("other-ca", "Other CA");
  Issued stranger = pki.Issue("stranger", "stranger", other_ca, Usage::kClient);
  Issued platform_root = pki.Root("platform-root", "Platform Root");
  Issued platform_client = pki.Issue("platform-client", "platform", platform_root, Usage::kClient);
};
const Certificates& Certs() {
  // Built on the first call and shared by every test; the pointer is never deleted, so no
  // destructor runs at exit.
  static const Certificates* certs = new Certificates();
  return *certs;
}

// One database for every service this program starts; nullptr without a test cluster.
TestDatabase* SharedDatabase() {
  // The lambda runs once and creates the sites table with the one row, site-1, that the tests ask
  // for.
  static std::unique_ptr<TestDatabase> db = [] {
    const auto cluster = TestCluster();
    auto db = cluster ? std::make_unique<TestDatabase>(*cluster) : nullptr;
    if (db) {
      db->Exec(
          "CREATE TABLE dgs_sites (site_id text PRIMARY KEY, site_display_name text, site_type "
          "text, created_at timestamptz, updated_at timestamptz, lm_status text);"
          "INSERT INTO dgs_sites VALUES ('site-1', 'Lab West', 'SITE', now(), NULL, "
          "'ONBOARDED');");
    }
    return db;
  }();
  return db.get();
}

// GTEST_SKIP returns from the enclosing function, so the macro only works at the top of a test
// body or of SetUp.
#define REQUIRE_DATABASE()                                                 \
  if (SharedDatabase() == nullptr) {                                       \
    GTEST_SKIP() << "no test PostgreSQL cluster (QUILLET_TEST_PG* unset)"; \
  }

struct Tls {
  std::string crt, key, ca;
  bool mtls = false;
};

// Starts the service on `port` with these TLS settings; `platform_roots` names the file it takes
// for the platform's trusted roots.
std::unique_ptr<Process> StartService(int port, const Tls& tls,
                                      const std::string& platform_roots = "") {
  // Each service gets a directory of its own, which holds config.yaml and is its working
  // directory.
  const std::string dir = MakeTempDir("quillet-tls-");
  // With mtls off this produces "ssl:\n  enabled: true\n  crtPath: \"...\"\n ... mtls: false"; an
  // empty path comes out as "" in quotes.
  WriteFile(dir + "/config.yaml",
            SharedDatabase()->ConfigSection() + "server:\n  port: " + std::to_string(port) +
                "\nssl:\n  enabled: true\n" + "  crtPath: \"" + tls.crt + "\"\n  keyPath: \"" +
                tls.key + "\"\n  caCrtPath: \"" + tls.ca +
                "\"\n  mtls: " + (tls.mtls ? "true" : "false") + "\n");
  std::map<std::string, std::string> env = ServiceEnv();
  // SSL_CERT_FILE is set only when a roots file is given; ServiceEnv does not set it.
  if (!platform_roots.empty()) {
    env["SSL_CERT_FILE"] = platform_roots;
  }
  return std::make_unique<Process>(
      Process::Options{.argv = {QUILLET_BINARY}, .env = env, .cwd = dir});
}

struct Request {
  int port = 0;
  std::string path = kSites;
  bool http2 = false;
  const Issued* client = nullptr;  // the client certificate, if any
  long min_tls = CURL_SSLVERSION_TLSv1_2;
  long max_tls = CURL_SSLVERSION_MAX_DEFAULT;
  std::string request_id = {};
};

struct Result {
  long status = 0;
  std::string body;
  std::string error;  // libcurl's, when the transfer failed
  long http_version = 0;
  long local_port = 0;  // of the client's connection, as the server logs it
};

// One HTTPS request that verifies the server against "Root A".
Result Fetch(const Request& r) {
  Result out;
  CURL* curl = curl_easy_init();
  const std::string url = "https://127.0.0.1:" + std::to_string(r.port) + r.path;
  curl_slist* headers = nullptr;
  if (!r.request_id.empty()) {
    headers = curl_slist_append(headers, ("X-Request-Id: " + r.request_id).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CAINFO, Certs().root.cert.c_str());
  if (r.client != nullptr) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT, r.client->cert.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, r.client->key.c_str());
  }
  // libcurl takes the minimum and the shifted maximum ORed together into one option value.
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, r.min_tls | r.max_tls);
  // Lowers the client's security level for maximums below TLS 1.2 so libcurl can still offer them;
  // the refusal in the version test then comes from the server.
  if (r.max_tls != CURL_SSLVERSION_MAX_DEFAULT && r.max_tls < CURL_SSLVERSION_MAX_TLSv1_2) {
    curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=0");  // old clients
  }
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   r.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // The unary plus turns the captureless lambda into a plain function pointer, which
  // curl_easy_setopt needs because it is variadic.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) {
        static_cast<std::string*>(user)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    out.error = curl_easy_strerror(rc);
  }
  // When the handshake fails, no response arrives and status stays 0; the tests check for that 0.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &out.http_version);
  curl_easy_getinfo(curl, CURLINFO_LOCAL_PORT, &out.local_port);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

// The access line with this request id, parsed; null when none came.
boost::json::value AccessLine(Process& p, const std::string& id) {
  const std::string marker = "\"id\":\"" + id + "\"";
  if (!p.WaitStdout(marker)) {
    return nullptr;
  }
  const std::string out = p.Stdout();
  // When the marker is on the first line, rfind gives npos and adding 1 wraps around to 0, the
  // start of the text.
  const auto at = out.rfind('\n', out.find(marker)) + 1;
  return boost::json::parse(out.substr(at, out.find('\n', at) - at));
}

// A service with a certificate chain and without client certificates; its CA file holds no
// certificate at all, which does not matter without mtls.
class HttpsServiceTest : public ::testing::Test {
 protected:
  // Without a database no service is started; SetUp then skips each test.
  static void SetUpTestSuite() {
    if (SharedDatabase() == nullptr) {
      return;
    }
    const std::string junk_ca = Certs().pki.Write("junk-ca.pem", "not a certificate\n");
    port_ = FreePort();
    // The raw pointer lives for the whole suite and is deleted in TearDownTestSuite.
    process_ =
        StartService(port_, {.crt = Certs().server_chain, .key = Certs().leaf.key, .ca = junk_ca})
            .release();
    ASSERT_TRUE(WaitForPort(port_)) << process_->Stdout() << process_->Stderr();
    // The probe that found the port open left without a handshake; its line is in.
    ASSERT_TRUE(process_->WaitStderr(": EOF\n"));
  }
  static void TearDownTestSuite() { delete process_; }
  void SetUp() override { REQUIRE_DATABASE(); }

  static inline Process* process_ = nullptr;
  static inline int port_ = 0;
};

// The same request goes out over HTTP/1.1 and over HTTP/2, each with its own request id so its
// access line can be found.
TEST_F(HttpsServiceTest, Http2AndHttp11GetTheSameAnswersAndAccessLines) {
  std::vector<boost::json::value> lines;
  std::vector<Result> results;
  for (bool http2 : {false, true}) {
    const std::string id = http2 ? "over-h2" : "over-h1";
    results.push_back(Fetch(
        {.port = port_, .path = kSites + "/site-1?pretty", .http2 = http2, .request_id = id}));
    EXPECT_EQ(results.back().error, "");
    EXPECT_EQ(results.back().http_version, http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    lines.push_back(AccessLine(*process_, id));
    ASSERT_TRUE(lines.back().is_object()) << process_->Stdout();
  }
  EXPECT_EQ(results[0].status, 200);
  EXPECT_THAT(results[0].body, HasSubstr("\"site_id\": \"site-1\""));
  EXPECT_EQ(results[1].status, results[0].status);
  EXPECT_EQ(results[1].body, results[0].body);
  // Only these fields are compared; the fields not listed, such as the request id, are left out.
  for (const char* key :
       {"remote_ip", "host", "method", "uri", "status", "error", "bytes_in", "bytes_out"}) {
    EXPECT_EQ(lines[1].at(key), lines[0].at(key)) << key;
  }
  EXPECT_EQ(lines[1].at("host").as_string(), "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(lines[1].at("uri").as_string(), kSites + "/site-1?pretty");
}

TEST_F(HttpsServiceTest, SpeaksTls12And13Only) {
  const struct {
    long min, max;
    bool served;
  } cases[] = {
      {CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_MAX_TLSv1_1, false},
      {CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2, true},
      {CURL_SSLVERSION_TLSv1_3, CURL_SSLVERSION_MAX_TLSv1_3, true},
  };
  // A TLS 1.1 handshake gets no response (status 0); TLS 1.2 and 1.3 are served with 200.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    const Result r = Fetch({.port = port_, .min_tls = c.min, .max_tls = c.max});
    EXPECT_EQ(r.status, c.served ? 200 : 0) << r.error;
  }
  // The refused TLS 1.1 attempt shows up as this handshake error on stderr.
  EXPECT_TRUE(process_->WaitStderr(": tls: unsupported protocol\n"));
}

TEST_F(HttpsServiceTest, PlainHttpGetsTheFixedAnswerAndNothingIsLogged) {
  // The stderr size before the requests marks where the new output starts.
  const std::size_t logged = process_->Stderr().size();
  EXPECT_EQ(RawExchange(port_, "GET " + kSites + " HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  // The next thing logged is the failure that follows, not the plain request.
  EXPECT_EQ(RawExchange(port_, "\x01\x02\x03\x04\x05"), "");
  ASSERT_TRUE(process_->WaitStderr("first record does not look like a TLS handshake"));
  // The whole new stderr must be this one line for the garbage bytes, which proves the plain HTTP
  // request logged nothing.
  EXPECT_THAT(process_->Stderr().substr(logged),
              MatchesRegex("[0-9/]{10} [0-9:]{8} http: TLS handshake error from "
                           "127\\.0\\.0\\.1:[0-9]+: tls: first record does not look like a TLS "
                           "handshake\n"));
}

TEST_F(HttpsServiceTest, MetricsTellProtocolsAndFailedHandshakes) {
  const std::string req =
      R"(quillet_http_requests_total{listener="https",route="/sites/{site-id}",)";
  const std::string h2 = req + R"(method="GET",code="200",protocol="HTTP/2"})";
  const std::string h1 = req + R"(method="GET",code="200",protocol="HTTP/1.1"})";
  const std::string failed = R"(quillet_tls_handshake_failures_total{listener="https"})";
  // The counters are compared before and after, so counts left by other tests in the suite do not
  // matter.
  const std::string before = ScrapeMetrics();
  // Two HTTP/2 fetches and one HTTP/1.1 fetch, which the deltas below expect as 2 and 1.
  for (bool http2 : {true, true, false}) {
    EXPECT_EQ(Fetch({.port = port_, .path = kSites + "/site-1", .http2 = http2}).status, 200);
  }
  EXPECT_EQ(RawExchange(port_, "\x01\x02\x03\x04\x05"), "");
  ASSERT_TRUE(process_->WaitStderr("first record does not look like a TLS handshake"));

  const std::string after = ScrapeMetrics();
  EXPECT_EQ(Sample(after, h2) - Sample(before, h2), 2);
  EXPECT_EQ(Sample(after, h1) - Sample(before, h1), 1);
  EXPECT_EQ(Sample(after, failed) - Sample(before, failed), 1);
  EXPECT_EQ(PromtoolProblems(after), "");
  // The clients have gone; the server sees them go a moment later.
  const std::string open = R"(quillet_http_connections{listener="https",protocol="HTTP/2"})";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Scrapes every 20 ms for up to 10 seconds until the open HTTP/2 connection gauge falls back to
  // 0.
  while (Sample(ScrapeMetrics(), open) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Sample(ScrapeMetrics(), open), 0);
}

TEST_F(HttpsServiceTest, ManyConcurrentStreamsOnOneConnection) {
  std::string output;
  if (!ssl::testing::Run("command -v h2load", &output)) {
    GTEST_SKIP() << "h2load is not installed";
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(port_) + kSites;
  // 2000 requests over a single connection with up to 250 concurrent streams on it.
  ASSERT_TRUE(ssl::testing::Run("h2load -n 2000 -c 1 -m 250 " + url, &output)) << output;
  EXPECT_THAT(output, HasSubstr("Application protocol: h2"));
  EXPECT_THAT(output, HasSubstr("requests: 2000 total, 2000 started, 2000 done, 2000 succeeded"));
  EXPECT_THAT(output, HasSubstr("status codes: 2000 2xx"));
}

TEST(MutualTlsTest, OnlyClientsOfTheCaFileAreServed) {
  REQUIRE_DATABASE();
  const Certificates& c = Certs();
  const int port = FreePort();
  auto p = StartService(
      port, {.crt = c.server_chain, .key = c.leaf.key, .ca = c.client_ca.cert, .mtls = true},
      c.platform_root.cert);
  ASSERT_TRUE(WaitForPort(port)) << p->Stdout() << p->Stderr();
  const struct {
    const char* name;
    const Issued* client;
    std::string logged;  // "" when served
  } cases[] = {
      {"no certificate", nullptr, "tls: client didn't provide a certificate"},
      {"issued by the CA file's CA", &c.client, ""},
      {"issued by another CA", &c.stranger, "x509: certificate signed by unknown authority"},
      {"chaining to a platform root only", &c.platform_client,
       "x509: certificate signed by unknown authority"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (bool http2 : {false, true}) {
      const Result r = Fetch({.port = port, .http2 = http2, .client = tc.client});
      if (tc.logged.empty()) {
        EXPECT_EQ(r.status, 200) << r.error;
        continue;
      }
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(r.error, "");
      // The line is found by this connection's local port, so error lines from earlier cases
      // cannot match.
      const std::string from =
          "http: TLS handshake error from 127.0.0.1:" + std::to_string(r.local_port) + ": ";
      ASSERT_TRUE(p->WaitStderr(from)) << p->Stderr();
      const std::string err = p->Stderr();
      const std::size_t at = err.find(from);
      EXPECT_THAT(err.substr(at, err.find('\n', at) - at), HasSubstr(tc.logged));
    }
  }
}

TEST(MutualTlsTest, CaFileWithoutCertificatesRefusesEveryClient) {
  REQUIRE_DATABASE();
  const Certificates& c = Certs();
  const int port = FreePort();
  auto p = StartService(port, {.crt = c.server_chain,
                               .key = c.leaf.key,
                               .ca = c.pki.Write("empty-ca.pem", ""),
                               .mtls = true});
  ASSERT_TRUE(WaitForPort(port)) << p->Stdout() << p->Stderr();
  // Even the client issued by the client CA is refused, because the empty CA file trusts no
  // issuer.
  for (const Issued* client : {&c.client, &c.stranger}) {
    EXPECT_EQ(Fetch({.port = port, .client = client}).status, 0);
  }
  EXPECT_TRUE(p->WaitStderr("x509: certificate signed by unknown authority"));
}

TEST(HttpsStartupTest, SettingsThatCannotServeEndTheProcess) {
  REQUIRE_DATABASE();
  const Certificates& c = Certs();
  const std::string missing = c.pki.Path("missing.pem");
  const struct {
    const char* name;
    Tls tls;
    std::string fatal;  // message and error of the last line
  } cases[] = {
      {"empty CA path without mtls",
       {.crt = c.leaf.cert, .key = c.leaf.key, .ca = ""},
       "failed to get ssl config\t{\"error\": \"open : no such file or directory\"}"},
      {"unreadable CA file without mtls",
       {.crt = c.leaf.cert, .key = c.leaf.key, .ca = missing},
       "failed to get ssl config\t{\"error\": \"open " + missing +
           ": no such file or directory\"}"},
      {"certificate without key",
       {.crt = c.leaf.cert, .key = "", .ca = c.root.cert},
       "failed to get ssl config\t{\"error\": \"ssl: crtPath is not empty, but keyPath is "
       "empty\"}"},
      {"key without certificate",
       {.crt = "", .key = c.leaf.key, .ca = c.root.cert},
       "failed to get ssl config\t{\"error\": \"ssl: keyPath is not empty, but crtPath is "
       "empty\"}"},
      {"key of another certificate",
       {.crt = c.leaf.cert, .key = c.root.key, .ca = c.root.cert},
       "failed to get ssl config\t{\"error\": \"tls: private key does not match public key\"}"},
      {"no certificate at all",
       {.crt = "", .key = "", .ca = c.root.cert},
       "Serving HTTPS\t{\"error\": \"open : no such file or directory\"}"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int port = FreePort();
    auto p = StartService(port, tc.tls);
    // Each case must end the process with exit status 1 within the default 20 seconds.
    EXPECT_EQ(p->WaitExit(), 1);
    const auto lines = Lines(p->Stdout());
    ASSERT_GE(lines.size(), 2u) << p->Stdout();
    // LevelAndMessage turns the last line into, for example, "FATAL failed to get ssl
    // config\t{...}", with the message's tab kept; the line before it must be the TLS start
    // message.
    EXPECT_EQ(LevelAndMessage(lines[lines.size() - 2]), "INFO Starting TLS Server");
    EXPECT_EQ(LevelAndMessage(lines.back()), "FATAL " + tc.fatal);
  }
}

}  // namespace
}  // namespace quillet::testing
