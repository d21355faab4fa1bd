/*
 * Table-driven tests of the HTTP wire helpers: answer serialization and per-protocol header
 * shaping, request checks after parsing, the keep-alive choice, raw header lookup, content
 * sniffing, endpoint text and stack traces. The clock is fixed at kNow so the Date header the code
 * adds can be compared as text. Each case compares a whole output string, so any change to header
 * order, spelling or casing in the code under test fails and names the case.
 */
#include "common/http/wire.h"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http/sniff.h"

namespace quillet::http::detail {
namespace {

using ::testing::HasSubstr;

// 1994-11-06 08:49:37 UTC
const auto kNow = std::chrono::system_clock::from_time_t(784111777);

// Version is two digits, major then minor: the cases expect 11 to be written as HTTP/1.1 and 10 as
// HTTP/1.0.
Request MakeRequest(std::string method, unsigned version = 11) {
  Request req;
  req.method = std::move(method);
  req.target = "/";
  req.version = version;
  return req;
}

// Each case passes close_in as the connection's close flag and expects close_out after the call.
// Handler headers come out first in their own order, followed by the generated Content-Length,
// Content-Type, Date and Connection lines.
TEST(SerializeResponseTest, FramesEveryAnswerByItsLength) {
  struct Case {
    const char* name;
    Request req;
    Response res;
    bool close_in;
    const char* want;
    bool close_out;
  };
  // Status 0 is expected to become "200 OK", and "healthy" is sniffed as text/plain because the
  // handler gave no type.
  Response text{.status = 0, .headers = {}, .body = "healthy"};
  Response json{.status = 201, .headers = {{"Content-Type", "application/json"}}, .body = "{}"};
  // Expected output has no Content-Length line and drops the body "ignored", because a 204 carries
  // none.
  Response no_content{.status = 204, .headers = {{"Allow", "OPTIONS, GET"}}, .body = "ignored"};
  // Both framing headers from the handler are removed, and Content-Length is recomputed from the
  // 3-byte body.
  Response stale_length{.status = 200,
                        .headers = {{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}},
                        .body = "abc"};
  // An empty body on a HEAD answer keeps the handler's 42. No Content-Type is added, since there
  // is nothing to sniff.
  Response head_length{.status = 200, .headers = {{"Content-Length", "42"}}, .body = ""};
  // "Close" in any case is expected to set the close flag and to be rewritten as "Connection:
  // close" after Date, not in the handler's position.
  Response closing{.status = 200, .headers = {{"Connection", "Close"}}, .body = ""};
  // CR and LF inside a value are expected as spaces, which gives "/a  Set-Cookie" on one line. The
  // field whose name holds a space is dropped altogether.
  Response injected{.status = 302,
                    .headers = {{"Location", "/a\r\nSet-Cookie: x=1"}, {"Bad Name", "v"}},
                    .body = ""};
  // An unknown code gets an empty reason phrase ("299 " then CRLF). The handler's own Date is kept
  // in place and no second Date is added.
  Response odd_status{.status = 299, .headers = {{"Date", "then"}}, .body = ""};
  const Case cases[] = {
      {"status 0 is 200 and text is sniffed", MakeRequest("GET"), text, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nhealthy",
       false},
      {"HEAD keeps the headers and drops the body", MakeRequest("HEAD"), text, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
       false},
      {"a handler's type is kept", MakeRequest("POST"), json, false,
       "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n{}",
       false},
      {"204 has neither length nor body", MakeRequest("OPTIONS"), no_content, false,
       "HTTP/1.1 204 No Content\r\nAllow: OPTIONS, GET\r\nDate: Sun, 06 Nov 1994 08:49:37 "
       "GMT\r\n\r\n",
       false},
      {"the real length replaces a handler's framing", MakeRequest("GET"), stale_length, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nabc",
       false},
      {"HEAD without body may name its length", MakeRequest("HEAD"), head_length, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 42\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
       false},
      {"a handler can close the connection", MakeRequest("GET"), closing, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Connection: close\r\n\r\n",
       true},
      {"values cannot start a new header line", MakeRequest("GET"), injected, false,
       "HTTP/1.1 302 Found\r\nLocation: /a  Set-Cookie: x=1\r\nContent-Length: 0\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
       false},
      {"HTTP/1.0 kept alive says so", MakeRequest("GET", 10), text, false,
       "HTTP/1.0 200 OK\r\nContent-Length: 7\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nConnection: keep-alive\r\n\r\nhealthy",
       false},
      {"HTTP/1.0 closing", MakeRequest("GET", 10), Response{}, true,
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Connection: close\r\n\r\n",
       true},
      {"unknown status, handler's date", MakeRequest("GET"), odd_status, false,
       "HTTP/1.1 299 \r\nDate: then\r\nContent-Length: 0\r\n\r\n", false},
  };
  // Each case uses its own copy of the flag, because SerializeResponse is expected to change it,
  // for example false to true for the closing case.
  for (const Case& c : cases) {
    bool close = c.close_in;
    EXPECT_EQ(SerializeResponse(c.res, c.req, close, kNow), c.want) << c.name;
    EXPECT_EQ(close, c.close_out) << c.name;
  }
}

// HTTP/1 passes a handler's connection-specific fields on, HTTP/2 may not carry them; both
// protocols take the rest from the same rules.
TEST(ShapeAnswerTest, DropsConnectionSpecificFieldsOnHttp2Only) {
  // Status 0, a connection-specific field set and an X-Id value holding CR LF; the same response
  // is shaped once for each protocol.
  const Response res{.status = 0,
                     .headers = {{"Keep-Alive", "timeout=5"},
                                 {"upgrade", "h2c"},
                                 {"Proxy-Connection", "close"},
                                 {"Connection", "close"},
                                 {"X-Id", "a\r\nb"}},
                     .body = "{}"};
  // Gathers every emitted field as "name=value;" so one string comparison checks both order and
  // content.
  auto shape = [&](Protocol protocol, std::string& fields) {
    return ShapeAnswer(res, false, protocol, kNow, [&](std::string_view n, std::string_view v) {
      fields += n;
      fields += '=';
      fields += v;
      fields += ';';
    });
  };
  // Fields shaped the same way on both protocols: X-Id with CR LF turned into two spaces, then the
  // generated length, type and date.
  const std::string common =
      "X-Id=a  b;Content-Length=2;Content-Type=text/plain; charset=utf-8;"
      "Date=Sun, 06 Nov 1994 08:49:37 GMT;";
  std::string h1;
  std::string h2;
  const AnswerHead head1 = shape(Protocol::kHttp1, h1);
  const AnswerHead head2 = shape(Protocol::kHttp2, h2);
  // HTTP/1 keeps Keep-Alive, upgrade and Proxy-Connection but not Connection itself, which only
  // turns into the close flag.
  EXPECT_EQ(h1, "Keep-Alive=timeout=5;upgrade=h2c;Proxy-Connection=close;" + common);
  EXPECT_EQ(h2, common);
  // Both protocols read "Connection: close" as a request to close, and both map status 0 to 200.
  for (const AnswerHead& head : {head1, head2}) {
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.send_body);
    EXPECT_TRUE(head.close);
  }
}

// FinishRequest is expected to fill path, query and host from the target and the Host header, or
// to return a Rejection whose body is compared.
TEST(FinishRequestTest, ChecksWhatTheParserLeavesToUs) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    unsigned version;
    std::vector<Header> headers;
    // Expected outcome: a refusal body, or path|query|host when accepted.
    std::string want;
  };
  // The expected values show that the path keeps percent escapes undecoded, that an absolute
  // target's authority overrides Host and loses its userinfo, and that a CONNECT to host:port
  // yields an empty path.
  const Case cases[] = {
      {"origin form", "GET", "/a%20b/c?x=1&y", 11, {{"Host", "h:1"}}, "/a%20b/c|x=1&y|h:1"},
      {"absolute form names the host",
       "GET",
       "http://u@api.example:8/p?q",
       11,
       {{"Host", "other"}},
       "/p|q|api.example:8"},
      {"absolute form without path",
       "GET",
       "http://api.example",
       11,
       {{"Host", "h"}},
       "||api.example"},
      {"authority form for CONNECT",
       "CONNECT",
       "db.example:443",
       11,
       {{"Host", "h"}},
       "||db.example:443"},
      {"CONNECT may name a path", "CONNECT", "/healthz", 11, {{"Host", "h"}}, "/healthz||h"},
      {"OPTIONS *", "OPTIONS", "*", 11, {{"Host", "h"}}, "*||h"},
      {"HTTP/1.0 needs no Host", "GET", "/", 10, {}, "/||"},
      {"other asterisk", "GET", "*", 11, {{"Host", "h"}}, "400 Bad Request"},
      {"no Host", "GET", "/", 11, {}, "400 Bad Request: missing required Host header"},
      {"two Hosts",
       "GET",
       "/",
       11,
       {{"Host", "a"}, {"host", "b"}},
       "400 Bad Request: too many Host headers"},
      {"bad Host", "GET", "/", 11, {{"Host", "a b"}}, "400 Bad Request: malformed Host header"},
      {"broken escape", "GET", "/a%zz", 11, {{"Host", "h"}}, "400 Bad Request"},
      {"cut escape", "GET", "/a%2", 11, {{"Host", "h"}}, "400 Bad Request"},
      {"relative target", "GET", "a/b", 11, {{"Host", "h"}}, "400 Bad Request"},
      {"authority form for GET", "GET", "h:80", 11, {{"Host", "h"}}, "400 Bad Request"},
      {"coding other than chunked",
       "POST",
       "/",
       11,
       {{"Host", "h"}, {"Transfer-Encoding", "gzip"}},
       "Unsupported transfer encoding"},
      {"stacked codings",
       "POST",
       "/",
       11,
       {{"Host", "h"}, {"Transfer-Encoding", "gzip, chunked"}},
       "Unsupported transfer encoding"},
      {"chunked twice",
       "POST",
       "/",
       11,
       {{"Host", "h"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       "Unsupported transfer encoding"},
      {"chunked in any case",
       "POST",
       "/",
       11,
       {{"Host", "h"}, {"Transfer-Encoding", "Chunked"}},
       "/||h"},
  };
  for (const Case& c : cases) {
    Request req;
    req.method = c.method;
    req.target = c.target;
    req.version = c.version;
    req.headers = c.headers;
    std::optional<Rejection> r = FinishRequest(req);
    // Built before the check: on acceptance the parts are compared, and on refusal this is
    // replaced by the answer body.
    std::string got = req.path + "|" + req.query + "|" + req.host;
    if (r) {
      const std::string raw = RawAnswer(*r);
      // The body starts after the first blank line (CRLF CRLF) of the raw answer.
      got = raw.substr(raw.find("\r\n\r\n") + 4);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// HTTP/1.1 defaults to keep-alive and HTTP/1.0 needs an explicit token. A close token in any list,
// or in any of several Connection fields, wins in any letter case and with surrounding spaces.
TEST(WantsKeepAliveTest, FollowsVersionAndEveryConnectionHeader) {
  struct Case {
    unsigned version;
    std::vector<Header> headers;
    bool want;
  };
  const Case cases[] = {
      {11, {}, true},
      {10, {}, false},
      {10, {{"Connection", "Keep-Alive"}}, true},
      {11, {{"Connection", "keep-alive, close"}}, false},
      {11, {{"Connection", "upgrade"}, {"connection", " CLOSE "}}, false},
  };
  for (const Case& c : cases) {
    Request req;
    req.version = c.version;
    req.headers = c.headers;
    // Cases carry no name, so the version and header count identify a failing one.
    EXPECT_EQ(WantsKeepAlive(req), c.want) << c.version << " " << c.headers.size();
  }
}

// Names match in any letter case and values are trimmed. The search stops at the blank line, so
// the look-alike line in the body is not returned.
TEST(RawHeaderValuesTest, ReadsOnlyTheHead) {
  const std::string head =
      "POST / HTTP/1.1\r\nHost: h\r\ntransfer-encoding:  gzip \r\nContent-Length: 3\r\n"
      "Transfer-Encoding: chunked\r\n\r\nTransfer-Encoding: body";
  EXPECT_THAT(RawHeaderValues(head, "Transfer-Encoding"),
              ::testing::ElementsAre("gzip", "chunked"));
}

// The cases expect JSON to sniff as plain text, leading spaces to be skipped before an HTML tag,
// and "<pre>" not to count as HTML. A NUL byte early marks the data as binary, but one at offset
// 600 lies beyond the part that is examined.
TEST(DetectContentTypeTest, RecognisesCommonSignatures) {
  struct Case {
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {"healthy", "text/plain; charset=utf-8"},
      {"{\"message\":\"Not Found\"}\n", "text/plain; charset=utf-8"},
      {"  <!doctype html><html>", "text/html; charset=utf-8"},
      {"<p>hi</p>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {std::string("GIF89a\0\0", 8), "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\x1f\x8b\x08\0", 4), "application/x-gzip"},
      {std::string("ab\0cd", 5), "application/octet-stream"},
      {std::string(600, 'a') + std::string(1, '\0'), "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
  }
}

TEST(FormatEndpointTest, WritesIpv4PeersOfDualStackSocketsAsIpv4) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  // An IPv4-mapped IPv6 peer is expected in plain dotted form. Real IPv6 addresses are bracketed
  // before the port.
  EXPECT_EQ(FormatEndpoint(tcp::endpoint(make_address("::ffff:127.0.0.1"), 5000)),
            "127.0.0.1:5000");
  EXPECT_EQ(FormatEndpoint(tcp::endpoint(make_address("::1"), 80)), "[::1]:80");
  EXPECT_EQ(FormatEndpoint(tcp::endpoint(make_address("192.0.2.7"), 1)), "192.0.2.7:1");
}

TEST(StackTraceTest, NamesFunctionsAndIsCutAtTheLimit) {
  // With a large limit the trace should name this very function, and with a limit of 10 the text
  // is at most 10 bytes.
  EXPECT_THAT(StackTrace(1 << 16), HasSubstr("quillet::http::detail::StackTrace"));
  EXPECT_LE(StackTrace(10).size(), 10u);
}

}  // namespace
}  // namespace quillet::http::detail
