/*
 * Tests the Router's dispatch by handing it hand-built Requests and reading back the Response,
 * along with which handler ran and what "site-id" parameter that handler saw. The fixture
 * registers three routes under kBase. Each route's handler records its own name and the parameter,
 * then answers with an empty JSON object. Do splits a target into path and query and clears what
 * the last call recorded. It then runs Router::Serve to completion on a private io_context. Table
 * tests check status, the Allow header, error bodies and middleware, while two free tests call
 * RoutingPath and Context::QueryHas directly.
 */
#include "common/http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quillet::http {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kBase = "/api/v1/brivel/quillet";

struct Answer {
  int status;
  std::string body, allow, handler, param, contentType;
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // named builds a handler that stores its name and the decoded "site-id" parameter in the
    // fixture, so a case can tell which route matched; when no handler runs, both stay empty.
    const auto named = [this](std::string name) -> HandlerFunc {
      return [this, name](Context& c) -> asio::awaitable<std::optional<Error>> {
        handler_ = name;
        param_ = std::string(c.Param("site-id"));
        c.JSON(200, [](json::Writer& w) {
          w.BeginObject();
          w.EndObject();
        });
        co_return std::nullopt;
      };
    };
    router_.GET(std::string(kBase) + "/sites", named("all"));
    router_.POST(std::string(kBase) + "/sites/search", named("search"));
    // This route shares its prefix with the search route: a GET of "/sites/search" lands here with
    // param "search", because search is registered only for POST.
    router_.GET(std::string(kBase) + "/sites/:site-id", named("byId"));
  }

  Answer Do(std::string method, std::string target) {
    Request req;
    req.method = std::move(method);
    req.target = target;
    // "/sites?pretty" gives path "/sites" and query "pretty"; with no '?', find gives npos,
    // substr(0, npos) keeps the whole target and the query is empty.
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    Response res;
    // Cleared so that an answer where no handler ran shows empty strings, not the previous call's
    // values.
    handler_.clear();
    param_.clear();
    asio::io_context io;
    // co_spawn with use_future plus io.run() drives the Serve coroutine to its end on this thread;
    // done.get() rethrows anything that escaped Serve, so such a failure fails the test.
    auto done = asio::co_spawn(io, router_.Serve(req, res), asio::use_future);
    io.run();
    done.get();
    return Answer{res.status, res.body, std::string(res.GetHeader("Allow")),
                  handler_,   param_,   std::string(res.GetHeader("Content-Type"))};
  }

  Router router_;
  std::string handler_, param_;
};

// The rows pin the matching rules: methods match case-sensitively ("get" gets 405) and HEAD is not
// implied by GET. A parameter takes the rest of the path ("a/b"), "%20" is decoded while "%2F"
// stays encoded, and a trailing slash or a different letter case gives 404. Every 405 or OPTIONS
// answer lists OPTIONS before the route's own methods.
TEST_F(RouterTest, RouteTable) {
  const std::string b(kBase);
  const struct {
    std::string method, target;
    int status;
    std::string handler, param, allow;
  } cases[] = {
      {"GET", b + "/sites", 200, "all", "", ""},
      {"POST", b + "/sites/search", 200, "search", "", ""},
      {"GET", b + "/sites/search", 200, "byId", "search", ""},
      {"GET", b + "/sites/abc", 200, "byId", "abc", ""},
      {"GET", b + "/sites/a/b", 200, "byId", "a/b", ""},
      {"GET", b + "/sites/lab%20one", 200, "byId", "lab one", ""},
      {"GET", b + "/sites/a%2Fb", 200, "byId", "a%2Fb", ""},
      {"GET", b + "/sites?pretty", 200, "all", "", ""},
      {"PUT", b + "/sites/search", 405, "", "", "OPTIONS, POST"},
      {"DELETE", b + "/sites/abc", 405, "", "", "OPTIONS, GET"},
      {"POST", b + "/sites", 405, "", "", "OPTIONS, GET"},
      {"get", b + "/sites", 405, "", "", "OPTIONS, GET"},
      {"HEAD", b + "/sites", 405, "", "", "OPTIONS, GET"},
      {"OPTIONS", b + "/sites", 204, "", "", "OPTIONS, GET"},
      {"OPTIONS", b + "/sites/search", 204, "", "", "OPTIONS, POST"},
      {"GET", b + "/sites/", 404, "", "", ""},
      {"GET", b, 404, "", "", ""},
      {"GET", b + "/Sites", 404, "", "", ""},
      {"GET", b + "/sitesX", 404, "", "", ""},
      {"OPTIONS", "/elsewhere", 404, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Answer a = Do(c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.handler, c.handler);
    EXPECT_EQ(a.param, c.param);
    EXPECT_EQ(a.allow, c.allow);
  }
}

// Error bodies are JSON ending in a newline. A query name of exactly "pretty" switches to indented
// output whatever its value, even "false", while "Pretty" does not. HEAD and OPTIONS answers carry
// neither body nor Content-Type.
TEST_F(RouterTest, ErrorAnswers) {
  const std::string b(kBase);
  const struct {
    std::string method, target;
    std::string body;
  } cases[] = {
      {"GET", "/nowhere", "{\"message\":\"Not Found\"}\n"},
      {"PUT", b + "/sites", "{\"message\":\"Method Not Allowed\"}\n"},
      {"GET", "/nowhere?pretty=false", "{\n  \"message\": \"Not Found\"\n}\n"},
      {"GET", "/nowhere?Pretty", "{\"message\":\"Not Found\"}\n"},
      {"HEAD", b + "/sites", ""},
      {"OPTIONS", b + "/sites", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Answer a = Do(c.method, c.target);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.contentType, c.body.empty() ? "" : "application/json; charset=UTF-8");
  }
}

// The middleware gets the handler's error back from next and must turn it into an answer itself by
// calling HTTPErrorHandler. The router's own not-found arrives as an error with text "code=404,
// message=Not Found". A plain Error becomes 500 with a generic message, so its text never reaches
// the client.
TEST_F(RouterTest, MiddlewareSeesTheFinalAnswerAndOtherErrorsBecome500) {
  std::vector<std::string> seen;
  router_.Use([&](Context& c, const HandlerFunc& next) -> asio::awaitable<std::optional<Error>> {
    auto err = co_await next(c);
    if (err) {
      Router::HTTPErrorHandler(*err, c);
    }
    seen.push_back(std::to_string(c.Res().status) + " " + (err ? err->Text() : ""));
    co_return std::nullopt;
  });
  router_.GET("/fails", [](Context&) -> asio::awaitable<std::optional<Error>> {
    co_return Error("database is gone");
  });
  EXPECT_EQ(Do("GET", "/nowhere").status, 404);
  const Answer failed = Do("GET", "/fails");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"message\":\"Internal Server Error\"}\n");
  EXPECT_THAT(seen,
              ::testing::ElementsAre("404 code=404, message=Not Found", "500 database is gone"));
}

// A percent escape is decoded only when encoding the decoded path again gives back the raw text.
// So "%2F", "%41" and lowercase hex stay as sent, and a malformed or cut-off escape gives nullopt.
TEST(RoutingPathTest, DecodesUnlessReencodingDiffers) {
  const struct {
    std::string raw;
    std::optional<std::string> want;
  } cases[] = {
      {"/a/b", "/a/b"},          {"/lab%20one", "/lab one"},     {"/a%2Fb", "/a%2Fb"},
      {"/%41", "/%41"},          {"/caf%C3%A9", "/caf\xc3\xa9"}, {"/caf%c3%a9", "/caf%c3%a9"},
      {"/bad%zz", std::nullopt}, {"/bad%4", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoutingPath(c.raw), c.want) << c.raw;
  }
}

// Names are percent-decoded before comparing ("pr%65tty" matches) and compared exactly. The value
// does not matter, and ';' does not separate parameters.
TEST(QueryHasTest, MatchesDecodedNamesExactly) {
  const struct {
    std::string query;
    bool pretty;
  } cases[] = {
      {"pretty", true},    {"pretty=false", true}, {"a=1&pretty=0", true}, {"pr%65tty", true},
      {"Pretty", false},   {"prettyx=1", false},   {"pretty;x=1", false},  {"", false},
      {"x=pretty", false},
  };
  for (const auto& c : cases) {
    Request req;
    req.query = c.query;
    Response res;
    Context ctx(req, res);
    EXPECT_EQ(ctx.QueryHas("pretty"), c.pretty) << c.query;
  }
}

}  // namespace
}  // namespace quillet::http
