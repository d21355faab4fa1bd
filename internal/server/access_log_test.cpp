#include "internal/server/access_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <boost/json/parse.hpp>

#include "common/vlog/format.h"

namespace quillet::server {
namespace {

using std::chrono::nanoseconds;

void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

http::Request MakeRequest(std::vector<http::Header> headers) {
  http::Request r;
  r.method = "GET";
  r.target = "/api/v1/brivel/quillet/sites?pretty";
  r.host = "example.test:8000";
  r.remote_addr = "127.0.0.1:54321";
  r.headers = std::move(headers);
  return r;
}

TEST(AccessLogTest, RemoteIpRules) {
  const struct {
    std::vector<http::Header> headers;
    std::string remote, want;
  } cases[] = {
      {{{"X-Forwarded-For", "192.0.2.7, 10.0.0.1"}}, "127.0.0.1:1", "192.0.2.7"},
      {{{"X-Forwarded-For", "[::1], 10.0.0.1"}}, "127.0.0.1:1", "::1"},
      {{{"X-Forwarded-For", " \xc2\xa0 192.0.2.7 \t, x"}}, "127.0.0.1:1", "192.0.2.7"},
      {{{"X-Forwarded-For", " 192.0.2.7 "}}, "127.0.0.1:1", " 192.0.2.7 "},
      {{{"X-Forwarded-For", ",192.0.2.7"}}, "127.0.0.1:1", ",192.0.2.7"},
      {{{"X-Real-Ip", "[::1]"}}, "127.0.0.1:1", "::1"},
      {{{"X-Forwarded-For", ""}, {"X-Real-Ip", "198.51.100.1"}}, "127.0.0.1:1", "198.51.100.1"},
      {{}, "127.0.0.1:54321", "127.0.0.1"},
      {{}, "[::1]:54321", "::1"},
      {{}, "no-port", ""},
  };
  for (const auto& c : cases) {
    http::Request r = MakeRequest(c.headers);
    r.remote_addr = c.remote;
    EXPECT_EQ(RemoteIP(r), c.want) << (c.headers.empty() ? c.remote : c.headers[0].value);
  }
}

TEST(AccessLogTest, TimeFractionAndZone) {
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1797502530));
  const struct {
    const char* tz;
    nanoseconds frac;
    std::string want;
  } cases[] = {
      {"UTC", nanoseconds(120000000), "2026-12-17T10:15:30.12Z"},
      {"UTC", nanoseconds(0), "2026-12-17T10:15:30Z"},
      {"UTC", nanoseconds(1), "2026-12-17T10:15:30.000000001Z"},
      {"XXX-2", nanoseconds(0), "2026-12-17T12:15:30+02:00"},
      {"EST5", nanoseconds(500000000), "2026-12-17T05:15:30.5-05:00"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    std::string out;
    vlog::AppendRFC3339(
        out, base + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.frac),
        vlog::Fraction::kNanos);
    EXPECT_EQ(out, c.want);
  }
  SetZone("UTC");
}

TEST(AccessLogTest, LineIsOneValidJsonObjectWithEveryMember) {
  SetZone("UTC");
  http::Request req = MakeRequest({{"User-Agent", "curl \"quoted\""}, {"X-Request-Id", "abc"}});
  req.content_length = 12;
  http::Response res;
  res.status = 404;
  res.body = "{\"message\":\"Not Found\"}\n";
  std::string line;
  AppendAccessLine(
      line,
      AccessEntry{.request = req,
                  .response = res,
                  .error = "code=404, message=<Not Found>",
                  .latency = nanoseconds(1500000),
                  .now = std::chrono::system_clock::time_point(std::chrono::seconds(1797502530))});
  ASSERT_TRUE(line.ends_with("}\n"));
  EXPECT_EQ(
      line,
      "{\"time\":\"2026-12-17T10:15:30Z\",\"id\":\"abc\",\"remote_ip\":\"127.0.0.1\","
      "\"host\":\"example.test:8000\",\"method\":\"GET\",\"uri\":\"/api/v1/brivel/quillet/"
      "sites?pretty\",\"user_agent\":\"curl \\\"quoted\\\"\",\"status\":404,\"error\":\"code="
      "404, message=\\u003cNot Found\\u003e\",\"latency\":1500000,\"latency_human\":\"1.5ms\","
      "\"bytes_in\":12,\"bytes_out\":24}\n");
  const auto v = boost::json::parse(line);
  EXPECT_EQ(v.at("user_agent"), "curl \"quoted\"");
}

TEST(AccessLogTest, DefaultsWhenNothingIsSet) {
  http::Request req = MakeRequest({});
  http::Response res;
  res.SetHeader("X-Request-Id", "from-answer");
  std::string line;
  AppendAccessLine(line, AccessEntry{.request = req,
                                     .response = res,
                                     .error = "",
                                     .latency = nanoseconds(850),
                                     .now = std::chrono::system_clock::now()});
  const auto v = boost::json::parse(line);
  EXPECT_EQ(v.at("status"), 200);
  EXPECT_EQ(v.at("id"), "from-answer");
  EXPECT_EQ(v.at("bytes_in"), 0);
  EXPECT_EQ(v.at("latency_human"), "850ns");
  EXPECT_EQ(v.at("error"), "");
}

}  // namespace
}  // namespace quillet::server
