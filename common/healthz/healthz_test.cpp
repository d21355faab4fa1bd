#include "common/healthz/healthz.h"

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/http/test_client.h"
#include "common/http/test_server.h"

namespace quillet::healthz {
namespace {

using http::testing::Answer;

// The health multiplexer behind a real listener on 127.0.0.1.
class HealthListener : public http::testing::TestServer {
 public:
  // Serve is started only if the bind succeeded.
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
  // Notable rows: lowercase "get" and any other method still reach healthz, the absolute-form
  // target is matched by its path, "/health%7A" needs no redirect, PUT and POST redirects carry no
  // body, and CONNECT skips cleaning, so "//healthz" is a 404.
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
    // HEAD is flagged to the client, as its answer announces the GET body's length but sends none.
    std::optional<Answer> a = http::testing::RoundTrip(
        listener.Port(), c.method + " " + c.target + " HTTP/1.1\r\nHost: probe\r\n\r\n", head);
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(a->status, c.status) << name;
    EXPECT_EQ(a->body, head ? "" : c.body) << name;
    // Content-Length matches the expected body in every row, "0" for the redirects without a body.
    EXPECT_EQ(a->Header("Content-Length"), std::to_string(c.body.size())) << name;
    EXPECT_EQ(a->Header("Location").value_or(""), c.location) << name;
    if (c.status == 200) {
      // Set by the server layer, as healthz sets no header of its own; only NotFound adds nosniff.
      EXPECT_EQ(a->Header("Content-Type"), "text/plain; charset=utf-8") << name;
      EXPECT_FALSE(a->Header("X-Content-Type-Options")) << name;
    } else if (c.status == 404) {
      EXPECT_EQ(a->Header("Content-Type"), "text/plain; charset=utf-8") << name;
      EXPECT_EQ(a->Header("X-Content-Type-Options"), "nosniff") << name;
    }
  }
}

// Targets of "*" never reach the multiplexer: OPTIONS * gets an empty 200, GET * a 400 that closes
// the connection.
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

// A readiness probe that counts its runs, each taking `delay` on the home loop and answering
// `healthy`.
class CountingProbe {
 public:
  explicit CountingProbe(std::chrono::milliseconds delay) : delay_(delay) {}

  Readiness::Probe Probe() {
    // Captures this, so the CountingProbe must outlive the Readiness; the wait is on home_, so a
    // run ends only while that loop runs.
    return [this]() -> boost::asio::awaitable<std::expected<void, Error>> {
      runs.fetch_add(1);
      boost::asio::steady_timer t(home_, delay_);
      co_await t.async_wait(boost::asio::use_awaitable);
      // healthy is read after the delay, so a change made during a run already counts for it.
      if (!healthy.load()) {
        co_return std::unexpected(Error("database down"));
      }
      co_return std::expected<void, Error>{};
    };
  }
  boost::asio::io_context& Home() { return home_; }

  std::atomic<int> runs{0};
  std::atomic<bool> healthy{true};

 private:
  boost::asio::io_context home_{1};
  std::chrono::milliseconds delay_;
};

// Runs a loop on a thread of its own while it lives. Declared after the listener, so that the
// loop runs out of work (answers to the listener's loops included) before the listener goes.
class LoopThread {
 public:
  explicit LoopThread(boost::asio::io_context& loop)
      : loop_(loop), guard_(boost::asio::make_work_guard(loop)), thread_([this] { loop_.run(); }) {}
  ~LoopThread() {
    // Dropping the guard lets run() return once the queued work is done, and join waits for that.
    guard_.reset();
    thread_.join();
  }

 private:
  boost::asio::io_context& loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// The health multiplexer with readiness behind a real listener of two loops.
class ReadyListener : public http::testing::TestServer {
 public:
  // Two loops, so requests are answered away from the home loop and Ready must hop to it and back.
  explicit ReadyListener(Readiness& readiness)
      : TestServer(2, {.handler = newHealthzMux(&readiness)}) {
    if (Listening()) {
      Serve();
    }
  }
};

std::optional<Answer> Get(std::uint16_t port, const std::string& method,
                          const std::string& target) {
  return http::testing::RoundTrip(port, method + " " + target + " HTTP/1.1\r\nHost: probe\r\n\r\n",
                                  method == "HEAD");
}

TEST(ReadyzTest, RoutesLikeHealthz) {
  CountingProbe probe(std::chrono::milliseconds(0));
  // Declared after probe, so the home io_context and the probe outlive the Readiness.
  Readiness readiness(probe.Home().get_executor(), probe.Probe());
  ReadyListener listener(readiness);
  LoopThread home(probe.Home());
  struct Case {
    std::string method, target;
    int status;
    std::string body, location;
  };
  const Case cases[] = {
      {"GET", "/readyz", 200, "ready", ""},
      {"POST", "/readyz?x=1", 200, "ready", ""},
      {"HEAD", "/readyz", 200, "", ""},
      {"GET", "/ready%7A", 200, "ready", ""},
      {"CONNECT", "/readyz", 200, "ready", ""},
      {"GET", "//readyz", 301, "<a href=\"/readyz\">Moved Permanently</a>.\n", "/readyz"},
      {"GET", "/readyz/", 404, "404 page not found\n", ""},
      {"CONNECT", "//readyz", 404, "404 page not found\n", ""},
      {"GET", "/healthz", 200, "healthy", ""},
  };
  for (const Case& c : cases) {
    const std::string name = c.method + " " + c.target;
    std::optional<Answer> a = Get(listener.Port(), c.method, c.target);
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(a->status, c.status) << name;
    EXPECT_EQ(a->body, c.body) << name;
    EXPECT_EQ(a->Header("Location").value_or(""), c.location) << name;
  }

  // Without readiness the path is unknown, as it always was.
  HealthListener plain;
  std::optional<Answer> a = Get(plain.Port(), "GET", "/readyz");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 404);
}

TEST(ReadyzTest, ProbesAtMostOncePerTtl) {
  CountingProbe probe(std::chrono::milliseconds(200));
  Readiness readiness(probe.Home().get_executor(), probe.Probe(), std::chrono::milliseconds(800));
  ReadyListener listener(readiness);
  LoopThread home(probe.Home());

  // Requests that meet a running probe wait for it instead of starting one.
  std::vector<std::future<std::optional<Answer>>> answers;
  // Twelve concurrent requests: the first starts the 200 ms probe, the rest arrive while it runs
  // and wait on its timer, or arrive after it and take the cached answer; either way there is one
  // run.
  for (int i = 0; i < 12; ++i) {
    answers.push_back(
        std::async(std::launch::async, [&] { return Get(listener.Port(), "GET", "/readyz"); }));
  }
  for (auto& f : answers) {
    std::optional<Answer> a = f.get();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  EXPECT_EQ(probe.runs.load(), 1);

  // Within the time to live the last answer stands, even after the database went down.
  probe.healthy = false;
  // healthy is false now, but the first probe's answer is still within its 800 ms time to live.
  std::optional<Answer> a = Get(listener.Port(), "GET", "/readyz");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(probe.runs.load(), 1);

  // Past it, one new probe decides.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));  // the time to live itself
  // The 900 ms sleep exceeds the 800 ms time to live, counted from the first probe's end, so this
  // request starts a second probe, which finds healthy false after 200 ms and answers 503.
  a = Get(listener.Port(), "GET", "/readyz");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 503);
  EXPECT_EQ(a->body, "not ready");
  EXPECT_EQ(probe.runs.load(), 2);
}

TEST(ReadyzTest, StoppingIsNotReadyWithoutProbing) {
  CountingProbe probe(std::chrono::milliseconds(0));
  Readiness readiness(probe.Home().get_executor(), probe.Probe());
  ReadyListener listener(readiness);
  LoopThread home(probe.Home());
  // Set before any request, so Ready answers false before hopping to the home loop and the probe
  // never runs.
  readiness.SetStopping();
  std::optional<Answer> a = Get(listener.Port(), "GET", "/readyz");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 503);
  EXPECT_EQ(a->body, "not ready");
  EXPECT_EQ(probe.runs.load(), 0);
  // "/healthz" still answers healthy while stopping.
  a = Get(listener.Port(), "GET", "/healthz");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "healthy");
}

TEST(ReadyzTest, AProbeThatHangsIsNotReadyAtItsDeadline) {
  CountingProbe probe(std::chrono::milliseconds(600));
  // The probe takes 600 ms against a 100 ms deadline.
  Readiness readiness(probe.Home().get_executor(), probe.Probe(), std::chrono::seconds(1),
                      std::chrono::milliseconds(100));
  ReadyListener listener(readiness);
  LoopThread home(probe.Home());
  for (int i = 0; i < 2; ++i) {
    // The first request starts the probe and gets 503 at the 100 ms deadline; the second finds
    // probing_ still set, waits on the already expired timer, which completes at once without
    // error, and gets 503 with no new run.
    std::optional<Answer> a = Get(listener.Port(), "GET", "/readyz");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 503);
  }
  EXPECT_EQ(probe.runs.load(), 1);
}

// Runs Serve on its own runtime and hands back what it returned.
Error ServeUntilItFails(std::int64_t port) {
  // One loop, on which Serve is spawned; result then holds the Error that Serve returns.
  http::Runtime runtime(1);
  std::future<Error> result =
      boost::asio::co_spawn(runtime.Main(), Serve(runtime, port), boost::asio::use_future);
  runtime.Run();
  return result.get();
}

TEST(HealthzTest, ServeReturnsTheBindFailure) {
  http::Runtime runtime(1);
  // Port 0 binds a free port, which taken keeps bound while Serve tries the same one.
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
  // Already finished means Serve returned its error before accepting.
  if (result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
    FAIL() << "port 8080 unavailable: " << result.get().Text();
  }
  // Run on a thread of its own so this thread can make the blocking round trip.
  std::thread thread([&] { runtime.Run(); });
  std::optional<Answer> a =
      http::testing::RoundTrip(8080, "GET /healthz HTTP/1.1\r\nHost: probe\r\n\r\n");
  // Stopped and joined before the assertions, as an ASSERT failure returns at once and destroying
  // a joinable std::thread calls std::terminate.
  runtime.Stop();
  thread.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "healthy");
}

}  // namespace
}  // namespace quillet::healthz
