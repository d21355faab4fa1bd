/*
 * Tests the access line and how it is written: RemoteIP's header and peer rules, the RFC 3339 time
 * with its trimmed fraction and zone, the exact JSON text of a line and its defaults, and
 * WriteAccessLine's batching. The batching test uses Writes, which routes stdout into a socket
 * that keeps message boundaries so each write(2) can be counted. It also uses a one-thread
 * io_context whose turns it steps through with posted handlers and a timer.
 */
#include "internal/server/access_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>

#include "common/vlog/format.h"

namespace quillet::server {
namespace {

namespace asio = boost::asio;
using std::chrono::nanoseconds;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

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
  // X-Forwarded-For is trimmed, Unicode spaces included, and unbracketed only when a comma follows
  // its first entry; with no comma, or with a leading one, it comes back as sent. An empty
  // X-Forwarded-For counts as absent, and the peer host splits off only when there is a port.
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
    // Reports the first header's value, or the peer address when there are no headers.
    EXPECT_EQ(RemoteIP(r), c.want) << (c.headers.empty() ? c.remote : c.headers[0].value);
  }
}

TEST(AccessLogTest, TimeFractionAndZone) {
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1797502530));
  // The fraction is printed with its trailing zeros cut, is left out when zero, and has up to nine
  // digits. EST5 is five hours behind UTC, so 10:15:30 becomes 05:15:30-05:00.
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
  // Leaves the zone at UTC for the tests that follow.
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
  // The line must also parse as JSON, with the escaped quotes read back as plain quotes.
  const auto v = boost::json::parse(line);
  EXPECT_EQ(v.at("user_agent"), "curl \"quoted\"");
}

TEST(AccessLogTest, DefaultsWhenNothingIsSet) {
  http::Request req = MakeRequest({});
  http::Response res;
  // Only the response carries an id, so the line takes it from there.
  res.SetHeader("X-Request-Id", "from-answer");
  std::string line;
  AppendAccessLine(line, AccessEntry{.request = req,
                                     .response = res,
                                     .error = "",
                                     .latency = nanoseconds(850),
                                     .now = std::chrono::system_clock::now()});
  const auto v = boost::json::parse(line);
  // An unset status of 0 is logged as 200, and a missing content length as 0 bytes in.
  EXPECT_EQ(v.at("status"), 200);
  EXPECT_EQ(v.at("id"), "from-answer");
  EXPECT_EQ(v.at("bytes_in"), 0);
  EXPECT_EQ(v.at("latency_human"), "850ns");
  EXPECT_EQ(v.at("error"), "");
}

// Sends stdout into a socket that keeps message boundaries, so that every write(2) arrives as
// one message, for the life of the object.
class Writes {
 public:
  Writes() {
    int sv[2];
    // SOCK_SEQPACKET delivers each write as one message, which is how Take counts writes.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    ::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(sv[0], STDOUT_FILENO);
    ::close(sv[0]);
    read_ = sv[1];
  }
  ~Writes() {
    Restore();
    ::close(read_);
  }
  // Once fd 1 is back, saved_ is set to -1, so the destructor's call does nothing after an
  // explicit one.
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  // What has been written since the last call, one element per write.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    // A 1 MiB buffer, enough for each write these tests make.
    std::string buf(1 << 20, '\0');
    // With MSG_DONTWAIT, recv returns -1 once the socket is drained, which ends the loop without
    // blocking.
    for (ssize_t n; (n = ::recv(read_, buf.data(), buf.size(), MSG_DONTWAIT)) >= 0;) {
      out.emplace_back(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int saved_ = -1;
  int read_ = -1;
};

TEST(AccessLogTest, LinesOfOneLoopTurnGoOutInOneWriteBeforeTheNextTurn) {
  Writes w;
  // With concurrency hint 1, the test thread is the one that runs the loop.
  asio::io_context loop(1);
  // Three requests that end in the same turn, and a timer that is due at once: its handler runs
  // in the next turn, after the loop has polled for events.
  std::vector<std::vector<std::string>> duringTurn;
  std::vector<std::string> nextTurn;
  asio::steady_timer due(loop);
  for (int i = 0; i < 3; ++i) {
    asio::post(loop, [&, i] {
      WriteAccessLine(loop.get_executor(), "{\"n\":" + std::to_string(i) + "}\n");
      // Taken inside the turn, where nothing should have been written yet.
      duringTurn.push_back(w.Take());
      if (i == 0) {
        // The timer is due at once, but its handler runs only in a later turn, after the loop
        // polls; by then the flush posted by the first write has run.
        due.expires_at(std::chrono::steady_clock::time_point::min());
        due.async_wait([&](const boost::system::error_code&) { nextTurn = w.Take(); });
      }
    });
  }
  // run returns when no work is left, the posted flush included.
  loop.run();
  const auto afterRun = w.Take();
  // A thread that does not run the loop writes at once.
  WriteAccessLine(loop.get_executor(), "{\"n\":3}\n");
  const auto offLoop = w.Take();
  // Restored before the checks, so that gtest's output reaches the terminal and not the socket.
  w.Restore();

  ASSERT_EQ(duringTurn.size(), 3u);
  EXPECT_THAT(duringTurn, Each(IsEmpty()));
  // All three lines arrive as one write, in the order they were posted.
  EXPECT_THAT(nextTurn, ElementsAre("{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n"));
  EXPECT_THAT(afterRun, IsEmpty());
  EXPECT_THAT(offLoop, ElementsAre("{\"n\":3}\n"));
}

}  // namespace
}  // namespace quillet::server
