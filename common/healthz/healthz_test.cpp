#include "common/healthz/healthz.h"

#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "common/http/test_client.h"
#include "common/http/test_server.h"

namespace quillet::healthz {
namespace {

using http::testing::Answer;

// The health multiplexer behind a real listener on 127.0.0.1.
class HealthListener : public http::testing::TestServer {
 public:
  HealthListener() : TestServer(1, {.handler = newHealthzMux()}) {
    if (Listening()) {
      Serve();
    }
  }
};

TEST(HealthzTest, AnswersByTheTable) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;  // for HEAD: the GET body its Content-Length stands for
    std::string location;
  };
  const std::string kNotFound = "404 page not found\n";
  const Case cases[] = {
      {"GET", "/healthz", 200, "healthy", ""},
      {"POST", "/healthz", 200, "healthy", ""},
      {"DELETE", "/healthz", 200, "healthy", ""},
      {"get", "/healthz", 200, "healthy", ""},
      {"HEAD", "/healthz", 200, "healthy", ""},
      {"GET", "/healthz?probe=1", 200, "healthy", ""},
      {"GET", "http://elsewhere:9/healthz", 200, "healthy", ""},
      {"GET", "/health%7A", 200, "healthy", ""},
      {"GET", "/healthz/", 404, kNotFound, ""},
      {"GET", "/", 404, kNotFound, ""},
      {"GET", "/HEALTHZ", 404, kNotFound, ""},
      {"GET", "/healthz/x", 404, kNotFound, ""},
      {"PUT", "//healthz", 301, "", "/healthz"},
      {"GET", "//healthz?probe=1&x=%20", 301,
       "<a href=\"/healthz?probe=1&amp;x=%20\">Moved Permanently</a>.\n", "/healthz?probe=1&x=%20"},
      {"GET", "/./healthz", 301, "<a href=\"/healthz\">Moved Permanently</a>.\n", "/healthz"},
      {"POST", "/a/../healthz", 301, "", "/healthz"},
      {"GET", "/x/..", 301, "<a href=\"/\">Moved Permanently</a>.\n", "/"},
      {"GET", "/a%20b//", 301, "<a href=\"/a%20b/\">Moved Permanently</a>.\n", "/a%20b/"},
      {"CONNECT", "/healthz", 200, "healthy", ""},
      {"CONNECT", "//healthz", 404, kNotFound, ""},
      {"CONNECT", "example.com:443", 404, kNotFound, ""},
  };
  HealthListener listener;
  for (const Case& c : cases) {
    const std::string name = c.method + " " + c.target;
    const bool head = c.method == "HEAD";
    std::optional<Answer> a = http::testing::RoundTrip(
        listener.Port(), c.method + " " + c.target + " HTTP/1.1\r\nHost: probe\r\n\r\n", head);
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(a->status, c.status) << name;
    EXPECT_EQ(a->body, head ? "" : c.body) << name;
    EXPECT_EQ(a->Header("Content-Length"), std::to_string(c.body.size())) << name;
    EXPECT_EQ(a->Header("Location").value_or(""), c.location) << name;
    if (c.status == 200) {
      EXPECT_EQ(a->Header("Content-Type"), "text/plain; charset=utf-8") << name;
      EXPECT_FALSE(a->Header("X-Content-Type-Options")) << name;
    } else if (c.status == 404) {
      EXPECT_EQ(a->Header("Content-Type"), "text/plain; charset=utf-8") << name;
      EXPECT_EQ(a->Header("X-Content-Type-Options"), "nosniff") << name;
    }
  }
}

TEST(HealthzTest, AsteriskTargetsAreAnsweredByTheServer) {
  HealthListener listener;
  std::optional<Answer> a =
      http::testing::RoundTrip(listener.Port(), "OPTIONS * HTTP/1.1\r\nHost: probe\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->Header("Content-Length"), "0");
  EXPECT_EQ(a->body, "");

  a = http::testing::RoundTrip(listener.Port(), "GET * HTTP/1.1\r\nHost: probe\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->Header("Connection"), "close");
}

// Runs Serve on its own runtime and hands back what it returned.
Error ServeUntilItFails(std::int64_t port) {
  http::Runtime runtime(1);
  std::future<Error> result =
      boost::asio::co_spawn(runtime.Main(), Serve(runtime, port), boost::asio::use_future);
  runtime.Run();
  return result.get();
}

TEST(HealthzTest, ServeReturnsTheBindFailure) {
  http::Runtime runtime(1);
  auto taken = http::Server::Listen(runtime, 0, {.handler = newHealthzMux()});
  ASSERT_TRUE(taken) << taken.error().Text();
  const std::uint16_t port = (*taken)->Port();
  EXPECT_EQ(ServeUntilItFails(port).Text(),
            "listen tcp :" + std::to_string(port) + ": bind: address already in use");
}

TEST(HealthzTest, ServesTheFixedPort) {
  http::Runtime runtime(1);
  std::future<Error> result =
      boost::asio::co_spawn(runtime.Main(), Serve(runtime), boost::asio::use_future);
  runtime.Main().poll();  // runs Serve up to its first wait: bound and accepting, or failed
  if (result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
    FAIL() << "port 8080 unavailable: " << result.get().Text();
  }
  std::thread thread([&] { runtime.Run(); });
  std::optional<Answer> a =
      http::testing::RoundTrip(8080, "GET /healthz HTTP/1.1\r\nHost: probe\r\n\r\n");
  runtime.Stop();
  thread.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "healthy");
}

}  // namespace
}  // namespace quillet::healthz
