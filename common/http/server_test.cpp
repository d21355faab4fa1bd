/*
 * Drives the HTTP/1 server end to end over real loopback sockets. Harness starts a test server
 * whose default handler, Describe, writes back what the server parsed. Tests therefore compare the
 * raw bytes they send with that description, or with the exact refusal bytes, through RawClient.
 * They cover keep-alive, HEAD, refusals, head and body limits, time limits, handler faults, peers
 * that leave early, and Listen errors. StderrCapture and LineReader read the diagnostic log; the
 * accept back-off test forks a child whose descriptor limit the parent switches over pipes.
 */
#include "common/http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/http/test_client.h"
#include "common/http/test_server.h"

namespace quillet::http {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::RawClient;
using ::testing::StartsWith;

// Describes the request it got, so tests can see what the server made of the wire.
boost::asio::awaitable<void> Describe(Request& req, Response& res) {
  // Three paths fault on purpose for the containment test: a std::exception, a thrown int, and a
  // status outside the valid range. Each is expected to end the connection without an answer and
  // log a panic line.
  if (req.path == "/boom") {
    throw std::runtime_error("boom");
  }
  if (req.path == "/throw-int") {
    throw 42;
  }
  if (req.path == "/status-1000") {
    res.status = 1000;
    co_return;
  }
  // One field per line, in a fixed order. Version is an integer (11 for HTTP/1.1), and length
  // reads "none" without a Content-Length, chunked bodies included; tests match on substrings like
  // "\nlength=5\n".
  res.body = "method=" + req.method + "\ntarget=" + req.target + "\npath=" + req.path +
             "\nquery=" + req.query + "\nhost=" + req.host +
             "\nversion=" + std::to_string(req.version) +
             "\nlength=" + (req.content_length ? std::to_string(*req.content_length) : "none") +
             "\nuser-agent=" + std::string(req.GetHeader("user-agent")) +
             "\nheaders=" + std::to_string(req.headers.size()) + "\nremote=" + req.remote_addr +
             "\nbody=" + req.body;
}

// A listener on 127.0.0.1 with its runtime on a background thread; requests described unless
// the options bring a handler.
class Harness : public testing::TestServer {
 public:
  // Two threads by default, so connections are spread over two loops; Serve starts only when the
  // bind worked.
  explicit Harness(ServerOptions options, unsigned threads = 2)
      : TestServer(threads, Described(std::move(options))) {
    if (Listening()) {
      Serve();
    }
  }

 private:
  // A handler passed in options wins; Describe fills in only when none is given.
  static ServerOptions Described(ServerOptions options) {
    if (!options.handler) {
      options.handler = Describe;
    }
    return options;
  }
};

// Reads lines from a pipe, waiting at most kReadTimeout for each.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The deadline covers one line, not a whole sequence of calls; on timeout or end of pipe this
  // returns nullopt and keeps any partial line in pending_.
  std::optional<std::string> Next() {
    const auto deadline = std::chrono::steady_clock::now() + testing::kReadTimeout;
    for (;;) {
      if (const std::size_t eol = pending_.find('\n'); eol != std::string::npos) {
        std::string line = pending_.substr(0, eol);
        pending_.erase(0, eol + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Fill waits at most the time left, so a line that never ends gives up after kReadTimeout.
      if (left <= 0ms || !Fill(left)) {
        return std::nullopt;
      }
    }
  }
  // The next line that contains `needle`.
  std::optional<std::string> NextWith(std::string_view needle) {
    // Lines without the needle are dropped. Each read has its own deadline, so the total wait can
    // exceed kReadTimeout when other lines keep arriving.
    while (std::optional<std::string> line = Next()) {
      if (line->find(needle) != std::string::npos) {
        return line;
      }
    }
    return std::nullopt;
  }
  // Forgets whatever has arrived so far.
  void Skip() {
    // Fill with 0 ms polls without waiting, draining whatever is already in the pipe; everything
    // read, partial lines included, is then dropped.
    while (Fill(0ms)) {
    }
    pending_.clear();
  }

 private:
  bool Fill(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 on timeout and a negative value on error; both count as no data.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
      return false;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    // A read of 0 means every writer has closed the pipe.
    if (n <= 0) {
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
};

// Sends this process's standard error into a pipe for as long as it lives.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    // O_CLOEXEC keeps the read and write ends out of programs this process may exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // a writer must never wait on the test
    read_ = fds[0];
    lines_ = std::make_unique<LineReader>(read_);
    // The original stderr is saved for the destructor. fd 2 then becomes the pipe's write end, and
    // closing fds[1] leaves fd 2 as its only writer.
    saved_ = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
  }
  // Restoring fd 2 first closes the pipe's last write end; closing the read end only after that
  // means a late write can never fail on a pipe with no reader.
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(read_);
  }
  LineReader& Lines() { return *lines_; }

 private:
  int read_ = -1;
  int saved_ = -1;
  std::unique_ptr<LineReader> lines_;
};

// A minimal HTTP/1.1 GET with a Host header; each line in extra must end in "\r\n", because the
// blank line is added here.
std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

TEST(ServerTest, KeepsConnectionOpenForSeveralRequests) {
  Harness h({});
  RawClient c(h.Port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("get /a%20b?x=1 HTTP/1.1\r\nHost: api.test:8\r\nUser-Agent: t/1\r\n\r\n"));
  std::optional<Answer> a = c.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status_line, "HTTP/1.1 200 OK");
  EXPECT_THAT(a->body, StartsWith("method=get\ntarget=/a%20b?x=1\npath=/a%20b\nquery=x=1\n"
                                  "host=api.test:8\nversion=11\nlength=none\nuser-agent=t/1\n"
                                  "headers=2\nremote=127.0.0.1:"));
  EXPECT_EQ(a->Header("Content-Length"), std::to_string(a->body.size()));
  EXPECT_EQ(a->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(a->Header("Date").value_or(""),
              MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT"));
  EXPECT_FALSE(a->Header("Connection"));

  // Two more, pipelined in one send, are answered in order on the same connection.
  ASSERT_TRUE(c.Send(Get("/second") + Get("/third")));
  a = c.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_THAT(a->body, HasSubstr("path=/second\n"));
  a = c.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_THAT(a->body, HasSubstr("path=/third\n"));
}

// HTTP/1.0 closes by default and says "close"; its keep-alive request is echoed and honoured.
// HTTP/1.1 stays open unless asked to close, and says nothing when it stays open.
TEST(ServerTest, ClosesOrKeepsConnectionByVersionAndConnectionHeader) {
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
    const char* connection;  // the answer's Connection header, "" for none
    bool stays_open;
  };
  const Case cases[] = {
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "close", false},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK",
       "keep-alive", true},
      {"HTTP/1.1 close", Get("/", "Connection: close\r\n"), "HTTP/1.1 200 OK", "close", false},
      {"HTTP/1.1", Get("/"), "HTTP/1.1 200 OK", "", true},
  };
  Harness h({});
  // Each case takes a fresh connection to the same listener.
  for (const Case& c : cases) {
    RawClient client(h.Port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    std::optional<Answer> a = client.ReadAnswer();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status_line, c.status_line) << c.name;
    EXPECT_EQ(a->Header("Connection").value_or(""), c.connection) << c.name;
    if (c.stays_open) {
      ASSERT_TRUE(client.Send(Get("/again"))) << c.name;
      a = client.ReadAnswer();
      ASSERT_TRUE(a) << c.name;
      EXPECT_THAT(a->body, HasSubstr("path=/again")) << c.name;
    } else {
      // An empty rest of stream plus a close shows the server ended the connection right after its
      // one answer.
      bool closed = false;
      EXPECT_EQ(client.ReadToEnd(&closed), "") << c.name;
      EXPECT_TRUE(closed) << c.name;
    }
  }
}

TEST(ServerTest, AnswersHeadWithHeadersOnly) {
  Harness h({});
  RawClient c(h.Port());
  ASSERT_TRUE(c.Send(Get("/x")));
  std::optional<Answer> get = c.ReadAnswer();
  ASSERT_TRUE(get);
  ASSERT_TRUE(c.Send("HEAD /x HTTP/1.1\r\nHost: test\r\n\r\n"));
  std::optional<Answer> head = c.ReadAnswer(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status_line, "HTTP/1.1 200 OK");
  // Same framing as GET ("method=HEAD" is as long as "method=GET" plus one).
  EXPECT_EQ(std::stoul(head->Header("Content-Length").value_or("0")), get->body.size() + 1);
  EXPECT_EQ(head->Header("Content-Type"), "text/plain; charset=utf-8");
  // No body went out: the next answer starts right after the head.
  ASSERT_TRUE(c.Send(Get("/after")));
  std::optional<Answer> after = c.ReadAnswer();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status_line, "HTTP/1.1 200 OK");
  EXPECT_THAT(after->body, HasSubstr("path=/after"));
}

// The exact bytes of a refusal: no Content-Length, so the body is delimited by the close that
// follows.
std::string Raw(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

// Each unusable request gets exactly the expected bytes and then a close. Content-Length together
// with chunked is a 400 in either order. An unknown coding, or chunked given twice, is a 501, even
// alongside a Content-Length.
TEST(ServerTest, RefusesUnusableRequestsWithPlainAnswerAndCloses) {
  const std::string k400 = Raw("400 Bad Request", "400 Bad Request");
  const std::string k501 = Raw("501 Not Implemented", "Unsupported transfer encoding");
  const std::string k413 = Raw("413 Request Entity Too Large", "413 Request Entity Too Large");
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", k400},
      {"missing version", "GET /\r\nHost: test\r\n\r\n", k400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: test\r\nNoColon\r\n\r\n", k400},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : test\r\n\r\n", k400},
      {"control byte in value", "GET / HTTP/1.1\r\nHost: test\r\nX: a\x01z\r\n\r\n", k400},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n",
       Raw("400 Bad Request", "400 Bad Request: missing required Host header")},
      {"GET *", "GET * HTTP/1.1\r\nHost: test\r\n\r\n", k400},
      {"broken escape", Get("/a%zz"), k400},
      {"HTTP/2 request line", "GET / HTTP/2.0\r\nHost: test\r\n\r\n", k400},
      {"bad length", "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: x\r\n\r\n", k400},
      {"conflicting lengths",
       "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", k400},
      {"length then chunked",
       "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       k400},
      {"chunked then length",
       "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       k400},
      {"gzip", "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: gzip\r\n\r\n", k501},
      {"gzip, chunked", "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       k501},
      {"length then gzip",
       "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\n",
       k501},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       k501},
      {"bad chunk size",
       "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", k400},
      {"declared body over the limit",
       "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 65\r\n\r\n", k413},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" +
           std::string(64, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n",
       k413},
  };
  // A limit of 64 bytes puts a declared length of 65 one over. The chunked case sends chunks of
  // 0x40 (64) and then 1 bytes, so its body is refused partway even though no single chunk exceeds
  // the limit.
  Harness h({.handler = {}, .max_body_bytes = 64});
  for (const Case& c : cases) {
    RawClient client(h.Port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    bool closed = false;
    EXPECT_EQ(client.ReadToEnd(&closed), c.want) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }
}

// An X-Fill value of 1 << 20 bytes is served and one of (1 << 20) + 4096 is refused; the head
// limit lies between those two sizes plus the rest of the head.
TEST(ServerTest, RefusesHeadOverOneMebibytePlus4096) {
  Harness h({});
  const auto request_with_header_of = [](std::size_t value_bytes) {
    return "GET / HTTP/1.1\r\nHost: test\r\nX-Fill: " + std::string(value_bytes, 'a') + "\r\n\r\n";
  };
  // Just under the limit is served...
  std::optional<Answer> a = testing::RoundTrip(h.Port(), request_with_header_of(1 << 20));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // ...and past it is refused.
  RawClient c(h.Port());
  ASSERT_TRUE(c.Send(request_with_header_of((1 << 20) + 4096)));
  bool closed = false;
  EXPECT_EQ(c.ReadToEnd(&closed),
            Raw("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"));
  EXPECT_TRUE(closed);
}

TEST(ServerTest, ReadsBodiesByLengthAndInChunks) {
  Harness h({});
  RawClient c(h.Port());
  ASSERT_TRUE(c.Send("POST /p HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n\r\nhello"));
  std::optional<Answer> a = c.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_THAT(a->body, HasSubstr("\nlength=5\n"));
  EXPECT_THAT(a->body, HasSubstr("\nbody=hello"));

  // Chunk sizes are hex; the ";ext=1" extension is skipped and "0" ends the body. The trailer line
  // after it is not counted, leaving headers=2 (Host and Transfer-Encoding), and length stays
  // "none".
  ASSERT_TRUE(
      c.Send("POST /p HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: t\r\n\r\n"));
  a = c.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_THAT(a->body, HasSubstr("\nlength=none\n"));
  EXPECT_THAT(a->body, HasSubstr("\nheaders=2\n"));  // the trailer is not a header
  EXPECT_THAT(a->body, HasSubstr("\nbody=hello world"));

  // A client that waits for the go-ahead gets it before sending the body.
  ASSERT_TRUE(
      c.Send("POST /p HTTP/1.1\r\nHost: test\r\nContent-Length: 2\r\n"
             "Expect: 100-continue\r\n\r\n"));
  a = c.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(c.Send("ok"));
  a = c.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_THAT(a->body, HasSubstr("\nbody=ok"));
}

// The server answers "OPTIONS *" itself with an empty 200 and no Content-Type, never calling the
// handler; the next ordinary request calls it once, and calls is atomic because it runs on a loop
// thread.
TEST(ServerTest, AnswersOptionsAsteriskItself) {
  std::atomic<int> calls{0};
  Harness h({.handler = [&](Request& req, Response& res) {
    ++calls;
    return Describe(req, res);
  }});
  RawClient c(h.Port());
  ASSERT_TRUE(c.Send("OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n"));
  std::optional<Answer> a = c.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(a->Header("Content-Length"), "0");
  EXPECT_FALSE(a->Header("Content-Type"));
  EXPECT_EQ(a->body, "");
  EXPECT_EQ(calls.load(), 0);
  // The connection stays usable.
  ASSERT_TRUE(c.Send(Get("/")));
  ASSERT_TRUE(c.ReadAnswer());
  EXPECT_EQ(calls.load(), 1);
}

// Short limits keep the test quick, and each lower bound allows 50 ms of slack. The write limit is
// set long so that writing never decides a case.
TEST(ServerTest, TimeLimitsCloseSlowAndIdleConnections) {
  Harness h({.handler = {},
             .read_header_timeout = 300ms,
             .read_body_timeout = 300ms,
             .write_timeout = 10s,
             .idle_timeout = 600ms});
  // step runs, then the client waits up to 50 ms for a close, and the time since start is
  // returned. duration::max stands for "never closed within kReadTimeout", which fails the
  // upper-bound checks.
  const auto closed_after = [](RawClient& c, auto step) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < testing::kReadTimeout) {
      step();
      if (c.ClosedWithin(50ms)) {
        return std::chrono::steady_clock::now() - start;
      }
    }
    return std::chrono::steady_clock::duration::max();
  };

  {  // Silent after connecting: the head limit counts from the accept.
    RawClient c(h.Port());
    const auto took = closed_after(c, [] {});
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 600ms);  // not the idle limit
  }
  {  // Trickling a head, one field at a time, does not buy more time.
    RawClient c(h.Port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: test\r\n"));
    // A header line goes out roughly every 50 ms, yet the close still comes near 300 ms: the head
    // limit is a deadline for the whole head, not a limit per read.
    const auto took = closed_after(c, [&] { c.Send("X-Slow: 1\r\n"); });
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, testing::kReadTimeout);
  }
  {  // A body that stops arriving.
    RawClient c(h.Port());
    // Only 3 of the 10 declared bytes arrive, so the body limit ends the connection.
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\nabc"));
    const auto took = closed_after(c, [] {});
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, testing::kReadTimeout);
  }
  {  // Kept alive but idle: the idle limit, not the head limit.
    RawClient c(h.Port());
    ASSERT_TRUE(c.Send(Get("/")));
    ASSERT_TRUE(c.ReadAnswer());
    const auto took = closed_after(c, [] {});
    // After a full answer, waiting for the next request falls under the 600 ms idle limit, which
    // the 550 ms lower bound tells apart from the 300 ms head limit.
    EXPECT_GE(took, 550ms);
    EXPECT_LT(took, testing::kReadTimeout);
  }
}

TEST(ServerTest, ContainsHandlerFaultsToTheirConnection) {
  struct Case {
    const char* target;
    const char* what;
  };
  const Case cases[] = {
      {"/boom", "boom"},
      {"/throw-int", "unknown exception"},
      {"/status-1000", "invalid status code 1000"},
  };
  Harness h({});
  // This connection is opened before the faults and used again after them, to show that a fault
  // stays with its own connection.
  RawClient bystander(h.Port());
  ASSERT_TRUE(bystander.Send(Get("/")));
  ASSERT_TRUE(bystander.ReadAnswer());
  for (const Case& c : cases) {
    // A new capture for each case, so the lines read come from this case's fault.
    StderrCapture err;
    RawClient client(h.Port());
    ASSERT_TRUE(client.Send(Get(c.target)));
    bool closed = false;
    EXPECT_EQ(client.ReadToEnd(&closed), "") << c.target;  // no answer at all
    EXPECT_TRUE(closed) << c.target;
    std::optional<std::string> line = err.Lines().NextWith("http: panic serving");
    ASSERT_TRUE(line) << c.target;
    // The log line is a date and time, then "http: panic serving", the peer address and the
    // fault's text; a thrown non-exception reads "unknown exception".
    EXPECT_THAT(*line, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                    "http: panic serving 127\\.0\\.0\\.1:[0-9]+: " +
                                    std::string(c.what)));
    // The line after the panic must be non-empty, the first line of the stack trace.
    std::optional<std::string> frame = err.Lines().Next();  // the stack trace follows
    ASSERT_TRUE(frame) << c.target;
    EXPECT_FALSE(frame->empty());
  }
  // Other connections, open and new, are served as before.
  ASSERT_TRUE(bystander.Send(Get("/still")));
  std::optional<Answer> a = bystander.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_THAT(a->body, HasSubstr("path=/still"));
  a = testing::RoundTrip(h.Port(), Get("/fresh"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

// Each of these clients sends one complete request and the start of another, then resets the
// connection; the server must keep serving new ones.
TEST(ServerTest, SurvivesPeersThatLeaveEarly) {
  Harness h({});
  for (int i = 0; i < 20; ++i) {
    RawClient c(h.Port());
    ASSERT_TRUE(c.Send(Get("/gone") + "GET /half"));
    c.Reset();
  }
  {  // Half-closed after the request: the answer still arrives, then the end.
    RawClient c(h.Port());
    ASSERT_TRUE(c.Send(Get("/half-closed")));
    // With only the write side shut, the server still answers the complete request and then
    // closes.
    c.ShutdownWrite();
    std::optional<Answer> a = c.ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_THAT(a->body, HasSubstr("path=/half-closed"));
    bool closed = false;
    EXPECT_EQ(c.ReadToEnd(&closed), "");
    EXPECT_TRUE(closed);
  }
  std::optional<Answer> a = testing::RoundTrip(h.Port(), Get("/"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

TEST(ListenTest, ReportsUnusablePorts) {
  Runtime runtime(1);
  // Port 0 lets the kernel pick a free port, which the third case then tries to bind again; Run is
  // never called, since binding needs no running loop.
  auto taken = Server::Listen(runtime, 0, {.handler = Describe});
  ASSERT_TRUE(taken) << taken.error().Text();
  const std::int64_t port = (*taken)->Port();
  struct Case {
    std::int64_t port;
    std::string want;
  };
  const Case cases[] = {
      {-1, "listen tcp :-1: address -1: invalid port"},
      {65536, "listen tcp :65536: address 65536: invalid port"},
      {port, "listen tcp :" + std::to_string(port) + ": bind: address already in use"},
  };
  for (const Case& c : cases) {
    auto server = Server::Listen(runtime, c.port, {.handler = Describe});
    ASSERT_FALSE(server) << c.port;
    EXPECT_EQ(server.error().Text(), c.want);
  }
}

// The child side of the accept test: serves on 127.0.0.1 and obeys one-byte commands on
// `control`: 'l' leaves it no free descriptor, 'r' gives them back, 'q' ends it. Each command
// is acknowledged on `report`, where the port was written first.
[[noreturn]] void RunAcceptChild(int control, int report) {
  // Runs in its own process, so lowering RLIMIT_NOFILE here leaves the test process untouched. The
  // port is written as two raw bytes, which the parent reads back the same way.
  Runtime runtime(1);
  auto server =
      Server::Listen(runtime, boost::asio::ip::make_address("127.0.0.1"), 0, {.handler = Describe});
  if (!server) {
    ::_exit(2);
  }
  const std::uint16_t port = (*server)->Port();
  if (::write(report, &port, sizeof port) != sizeof port) {
    ::_exit(3);
  }
  // The normal limits are saved before any change. Each command first restores them, and 'l' then
  // sets the soft limit to 0.
  rlimit normal{};
  ::getrlimit(RLIMIT_NOFILE, &normal);
  // Serve and the command reader share Main on a runtime of one thread, so limit changes and
  // accepts never run at once.
  boost::asio::co_spawn(runtime.Main(), (*server)->Serve(), boost::asio::detached);
  boost::asio::co_spawn(
      runtime.Main(),
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::posix::stream_descriptor commands(runtime.Main(), control);
        for (;;) {
          char command = 0;
          co_await boost::asio::async_read(commands, boost::asio::buffer(&command, 1),
                                           boost::asio::use_awaitable);
          rlimit limit = normal;
          if (command == 'l') {
            limit.rlim_cur = 0;  // descriptors already open keep working
          }
          ::setrlimit(RLIMIT_NOFILE, &limit);
          // The acknowledgement goes out after setrlimit, so the parent acts only once the limit
          // is in force; on 'q', or when the report pipe fails, Stop ends Run and the child exits
          // with 0.
          if (::write(report, &command, 1) != 1 || command == 'q') {
            runtime.Stop();
            co_return;
          }
        }
      },
      boost::asio::detached);
  runtime.Run();
  ::_exit(0);
}

TEST(AcceptTest, BacksOffOnTemporaryFailuresAndStartsOverAfterSuccess) {
  int control[2], report[2], err[2];
  ASSERT_EQ(::pipe(control), 0);
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(err), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child's stderr goes into the err pipe so the parent can read its accept-error lines;
  // RunAcceptChild never returns.
  if (pid == 0) {
    ::dup2(err[1], 2);
    RunAcceptChild(control[0], report[1]);
  }
  ::close(control[0]);
  ::close(report[1]);
  ::close(err[1]);
  LineReader errors(err[0]);
  // A command counts as done only when the child echoes the same byte back.
  const auto command = [&](char c) {
    char ack = 0;
    return ::write(control[1], &c, 1) == 1 && ::read(report[0], &ack, 1) == 1 && ack == c;
  };
  std::uint16_t port = 0;
  ASSERT_EQ(::read(report[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

  ASSERT_TRUE(command('l'));
  // Connecting still works because the kernel completes the handshake into the backlog; the
  // child's accept then fails with EMFILE, a temporary error.
  RawClient first(port);  // queued by the kernel; accepting it fails for want of a descriptor
  ASSERT_TRUE(first.Send(Get("/first")));
  const std::string prefix = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port) +
                             ": accept: too many open files; retrying in ";
  // Five consecutive failures show the pause doubling from 5 ms; each line ends with the error
  // text and the pause.
  for (const char* pause : {"5ms", "10ms", "20ms", "40ms", "80ms"}) {
    std::optional<std::string> line = errors.NextWith("http: Accept error");
    ASSERT_TRUE(line);
    EXPECT_THAT(*line, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} .*"));
    EXPECT_THAT(*line, ::testing::EndsWith(prefix + pause));
  }
  // Once the limit is restored, the next retry succeeds and the queued request is answered.
  ASSERT_TRUE(command('r'));
  std::optional<Answer> a = first.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_THAT(a->body, HasSubstr("path=/first"));

  // Everything logged so far came before that success; the next failure starts over at 5ms.
  errors.Skip();
  ASSERT_TRUE(command('l'));
  RawClient second(port);
  ASSERT_TRUE(second.Send(Get("/second")));
  std::optional<std::string> line = errors.NextWith("http: Accept error");
  ASSERT_TRUE(line);
  // The first failure after a success waits 5 ms again, because the delay was reset.
  EXPECT_THAT(*line, ::testing::EndsWith(prefix + "5ms"));

  // After 'q' the child's Run returns and _exit(0) follows, which waitpid must report.
  ASSERT_TRUE(command('q'));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(control[1]);
  ::close(report[0]);
  ::close(err[0]);
}

}  // namespace
}  // namespace quillet::http
