/*
 * Tests the HTTPS listener end to end over loopback. Harness starts a TestServer with the TLS
 * handler, and TlsClient speaks TLS through OpenSSL with a chosen ALPN list and highest version.
 * H2Client drives an nghttp2 client session over a TlsClient, collecting each stream's status,
 * fields, body and reset code. RawClient sends bytes without TLS, and StderrCapture redirects
 * standard error into a pipe so tests can match the diagnostic lines the listener writes. The
 * default handler echoes each request field by field, so tests check how both protocols deliver
 * requests.
 */
#include "common/http/tls_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "common/http/http2_session.h"
#include "common/http/test_client.h"
#include "common/http/test_server.h"
#include "common/ssl/testing.h"

namespace quillet::http {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Describes the request it got; "/boom" throws.
boost::asio::awaitable<void> Describe(Request& req, Response& res) {
  if (req.path == "/boom") {
    // Lets tests check that a handler fault ends only the stream it served.
    throw std::runtime_error("boom");
  }
  // One "name=value" line per field, body last, so tests can match by prefix or substring and the
  // HTTP/1 test knows the answer has arrived once "remote=" appears.
  res.body = "method=" + req.method + "\ntarget=" + req.target + "\npath=" + req.path +
             "\nquery=" + req.query + "\nhost=" + req.host +
             "\nversion=" + std::to_string(req.version) +
             "\nlength=" + (req.content_length ? std::to_string(*req.content_length) : "none") +
             "\nuser-agent=" + std::string(req.GetHeader("user-agent")) +
             "\nremote=" + req.remote_addr + "\nbody=" + req.body;
  co_return;
}

// Certificates shared by every test of this program.
struct Certificates {
  ssl::testing::Pki pki;
  ssl::testing::Issued root = pki.Root("root", "Root A");
  ssl::testing::Issued server =
      pki.Issue("server", "localhost", root, ssl::testing::Usage::kServer);
};
const Certificates& Certs() {
  // Made once on first use and never destroyed, so all tests share one issued chain and no static
  // destruction order matters.
  static const Certificates* certs = new Certificates();
  return *certs;
}

// An HTTPS listener on 127.0.0.1 with its runtime on a background thread; requests described
// unless the options bring a handler.
class Harness : public testing::TestServer {
 public:
  // Described runs before the base is built, since it is a static function called in the
  // initializer; two threads run the loops.
  explicit Harness(ServerOptions options) : TestServer(2, Described(std::move(options))) {
    auto config = ssl::NewTLSConfig(Certs().server.cert, Certs().server.key);
    if (!Listening() || !config) {
      ADD_FAILURE() << "cannot listen or load certificates";
      return;
    }
    // The handler gets the server's own options pointer, so the TLS path and the server share one
    // set of limits.
    auto handler = NewTLSHandler(*config, Options());
    if (!handler) {
      ADD_FAILURE() << handler.error().Text();
      return;
    }
    // Only now do the loops start; a failure above leaves the harness listening but serving
    // nothing, and the test fails.
    Serve(*handler);
  }

 private:
  static ServerOptions Described(ServerOptions options) {
    if (!options.handler) {
      options.handler = Describe;
    }
    return options;
  }
};

// A blocking TLS client; every read waits at most testing::kReadTimeout.
class TlsClient {
 public:
  TlsClient(std::uint16_t port, const std::vector<std::string>& alpn,
            int max_version = TLS1_3_VERSION) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{.tv_sec = testing::kReadTimeout.count(), .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Security level 0 and TLS 1.0 as the floor let the client offer old versions, so a test can
    // see the server refuse them.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, max_version);
    std::string wire;
    for (const std::string& p : alpn) {
      // ALPN wire form, each name after a length byte: {"h2", "http/1.1"} gives 1 + 2 + 1 + 8 = 12
      // bytes.
      wire += static_cast<char>(p.size()) + p;
    }
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // Blocking handshake, bounded by the receive timeout set above.
    connected_ = SSL_connect(ssl_) == 1;
    // A handshake that was meant to fail must not leave errors queued for later OpenSSL calls on
    // this thread.
    ERR_clear_error();
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  bool Connected() const { return connected_; }
  std::string Alpn() const {
    const unsigned char* data = nullptr;
    unsigned len = 0;
    // An empty string when the server chose no protocol, since len stays 0.
    SSL_get0_alpn_selected(ssl_, &data, &len);
    return std::string(reinterpret_cast<const char*>(data), len);
  }
  bool Write(std::string_view data) {
    // True only when one call wrote the whole buffer.
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }
  // What arrives next; nullopt once the connection has ended or nothing came in time.
  std::optional<std::string> Read() {
    char buf[16384];
    // At most one buffer's worth; n <= 0 covers an end, a reset and the receive timeout alike.
    const int n = SSL_read(ssl_, buf, sizeof buf);
    ERR_clear_error();
    if (n <= 0) {
      return std::nullopt;
    }
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

struct H2Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  // A stream that is reset before its head arrives keeps status 0.
  std::uint32_t reset = 0;  // the error code of a RST_STREAM, 0 for none
  bool closed = false;
};

// An HTTP/2 client session over a TlsClient that negotiated "h2".
class H2Client {
 public:
  // Callbacks record frames per stream id in answers_, reaching this object through the session's
  // user pointer.
  explicit H2Client(TlsClient& tls) : tls_(tls) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
               std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
               void* user) {
          // operator[] makes the answer on the first field of a stream.
          H2Answer& a = static_cast<H2Client*>(user)->answers_[frame->hd.stream_id];
          const std::string n(reinterpret_cast<const char*>(name), namelen);
          const std::string v(reinterpret_cast<const char*>(value), valuelen);
          // :status is parsed; other fields are kept by name, and a repeated name keeps its last
          // value.
          if (n == ":status") {
            a.status = std::stoi(v);
          } else {
            a.headers[n] = v;
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
               std::size_t len, void* user) {
          static_cast<H2Client*>(user)->answers_[id].body.append(
              reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
          auto* self = static_cast<H2Client*>(user);
          // error is 0 for a normal close; either way the stream leaves open_, which Submit
          // raised.
          self->answers_[id].reset = error;
          self->answers_[id].closed = true;
          --self->open_;
          return 0;
        });
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    // An empty SETTINGS frame is queued here and goes out on the first Run.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  // Submits a request. With `hold_open` its body is sent but not ended until Finish(id).
  std::int32_t Submit(const std::string& method, const std::string& path,
                      const std::string& body = "",
                      std::vector<std::pair<std::string, std::string>> extra = {},
                      bool hold_open = false) {
    // The fixed :authority is what the handler sees as host.
    std::vector<std::pair<std::string, std::string>> fields = {{":method", method},
                                                               {":scheme", "https"},
                                                               {":authority", "api.test:8443"},
                                                               {":path", path}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      // nva points into the strings of fields, which must outlive the submit call below.
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                     reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    // On the heap so the address in provider stays put; bodies_ keeps it alive for the read
    // callback after Submit returns.
    auto source = std::make_unique<Body>(Body{body, 0, hold_open});
    nghttp2_data_provider provider{};
    provider.source.ptr = source.get();
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                std::size_t length, std::uint32_t* flags, nghttp2_data_source* src,
                                void*) -> ssize_t {
      auto* s = static_cast<Body*>(src->ptr);
      // With hold set and nothing left, DEFERRED pauses the stream until Finish resumes it: a held
      // 990-byte body goes out as 990 bytes without END_STREAM, and the next call defers.
      const std::size_t n = std::min(length, s->data.size() - s->sent);
      if (n == 0 && s->hold) {
        return NGHTTP2_ERR_DEFERRED;
      }
      std::memcpy(buf, s->data.data() + s->sent, n);
      s->sent += n;
      // Once hold is cleared, the next call sends 0 bytes with EOF, which ends the stream.
      if (s->sent == s->data.size() && !s->hold) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
      return static_cast<ssize_t>(n);
    };
    // A request with no body and no hold gets no provider, so its head alone ends the stream.
    const bool with_body = !body.empty() || hold_open;
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                   with_body ? &provider : nullptr, nullptr);
    bodies_[id] = std::move(source);
    ++open_;
    return id;
  }

  // Ends the body of a request submitted with `hold_open`.
  void Finish(std::int32_t id) {
    // at throws for an id that Submit never returned.
    bodies_.at(id)->hold = false;
    nghttp2_session_resume_data(session_, id);
  }

  // Exchanges frames until at most `open` submitted streams are still open; false when the
  // connection ended or went quiet first.
  bool Run(int open = 0) {
    // Each round first writes all that nghttp2 has queued, then checks the open count, then feeds
    // one read into the session; Run(7) on ten streams returns once three have closed.
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
        if (!tls_.Write(std::string_view(reinterpret_cast<const char*>(data), n))) {
          return false;
        }
      }
      // Checked only after writing, so frames queued by the last read go out before returning.
      if (open_ <= open) {
        return true;
      }
      const std::optional<std::string> in = tls_.Read();
      if (!in || nghttp2_session_mem_recv(
                     session_, reinterpret_cast<const std::uint8_t*>(in->data()), in->size()) < 0) {
        return false;
      }
    }
  }

  // An id with no frames gets an empty answer made on the spot.
  const H2Answer& Answer(std::int32_t id) { return answers_[id]; }

 private:
  struct Body {
    std::string data;
    std::size_t sent = 0;
    bool hold = false;
  };

  TlsClient& tls_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, H2Answer> answers_;
  std::map<std::int32_t, std::unique_ptr<Body>> bodies_;
  int open_ = 0;
};

// Sends this process's standard error into a pipe while it lives; Lines() reads it.
class StderrCapture {
 public:
  // The pipe takes the place of descriptor 2, so whatever the server writes to standard error
  // lands in read_.
  StderrCapture() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // a writer must never wait on the test
    read_ = fds[0];
    // The real standard error, put back by the destructor.
    saved_ = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
  }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(read_);
  }
  // Everything written up to the first line that contains `needle`; "" when none comes in
  // time.
  std::string Until(std::string_view needle) {
    // One deadline for the whole call, however many reads it takes.
    const auto deadline = std::chrono::steady_clock::now() + testing::kReadTimeout;
    for (;;) {
      if (const std::size_t at = text_.find(needle); at != std::string::npos) {
        const std::size_t eol = text_.find('\n', at);
        if (eol != std::string::npos) {
          // Text after the matched line stays in text_ for the next call, so Until("\n") returns
          // lines one at a time.
          std::string out = text_.substr(0, eol + 1);
          text_.erase(0, eol + 1);
          return out;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{read_, POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return "";
      }
      char chunk[4096];
      const ssize_t n = ::read(read_, chunk, sizeof chunk);
      if (n <= 0) {
        return "";
      }
      text_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int read_ = -1;
  int saved_ = -1;
  std::string text_;
};

// A four-digit year and two-digit fields with the separators shown, ending in a space, as
// diagnostic lines begin.
constexpr const char* kDiagnosticTime = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Four requests share one connection, and Run() waits until every stream has closed.
TEST(TlsListenerTest, Http2RequestsReachTheHandlerAsOnHttp1) {
  Harness h({});
  TlsClient tls(h.Port(), {"h2", "http/1.1"});
  ASSERT_TRUE(tls.Connected());
  ASSERT_EQ(tls.Alpn(), "h2");
  H2Client c(tls);
  const auto get = c.Submit("GET", "/a%20b?x=1", "", {{"user-agent", "t/1"}});
  const auto post = c.Submit("POST", "/in", "hello", {{"content-length", "5"}});
  const auto head = c.Submit("HEAD", "/in");
  const auto star = c.Submit("OPTIONS", "*");
  ASSERT_TRUE(c.Run());

  const H2Answer& a = c.Answer(get);
  EXPECT_EQ(a.status, 200);
  // The target keeps its percent-encoding, the query is split off after '?', host comes from
  // :authority, and HTTP/2 shows as version 20.
  EXPECT_THAT(a.body, StartsWith("method=GET\ntarget=/a%20b?x=1\npath=/a%20b\nquery=x=1\n"
                                 "host=api.test:8443\nversion=20\nlength=none\nuser-agent=t/1\n"
                                 "remote=127.0.0.1:"));
  EXPECT_EQ(a.headers.at("content-length"), std::to_string(a.body.size()));
  // The handler named no type, so it is judged from the body, which is plain text.
  EXPECT_EQ(a.headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_THAT(a.headers.at("date"),
              MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT"));

  EXPECT_THAT(c.Answer(post).body, HasSubstr("\nlength=5\n"));
  EXPECT_THAT(c.Answer(post).body, HasSubstr("\nbody=hello"));
  // HEAD: the length GET would have, and no body.
  EXPECT_EQ(c.Answer(head).status, 200);
  EXPECT_EQ(c.Answer(head).body, "");
  // A HEAD answer still carries the length its GET body would have.
  EXPECT_GT(std::stoul(c.Answer(head).headers.at("content-length")), 0u);
  // OPTIONS * is answered by the server itself.
  EXPECT_EQ(c.Answer(star).status, 200);
  EXPECT_EQ(c.Answer(star).headers.at("content-length"), "0");
  EXPECT_EQ(c.Answer(star).body, "");
}

TEST(TlsListenerTest, Http11IsServedWhenH2IsNotChosen) {
  Harness h({});
  // Offering only http/1.1 and offering no ALPN at all both end in HTTP/1.1.
  for (const std::vector<std::string>& alpn :
       {std::vector<std::string>{"http/1.1"}, std::vector<std::string>{}}) {
    TlsClient tls(h.Port(), alpn);
    ASSERT_TRUE(tls.Connected());
    EXPECT_EQ(tls.Alpn(), alpn.empty() ? "" : "http/1.1");
    ASSERT_TRUE(tls.Write("GET /x HTTP/1.1\r\nHost: api.test\r\n\r\n"));
    std::string answer;
    // The answer may arrive over several TLS records, so reads go on until the handler's last
    // echoed field appears.
    while (answer.find("remote=") == std::string::npos) {
      const std::optional<std::string> more = tls.Read();
      ASSERT_TRUE(more) << answer;
      answer += *more;
    }
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(answer, HasSubstr("\r\n\r\nmethod=GET\ntarget=/x\npath=/x\nquery=\n"
                                  "host=api.test\nversion=11\n"));
  }
}

TEST(TlsListenerTest, HandlerFaultResetsOnlyItsStream) {
  StderrCapture err;
  Harness h({});
  TlsClient tls(h.Port(), {"h2"});
  ASSERT_TRUE(tls.Connected());
  H2Client c(tls);
  const auto boom = c.Submit("GET", "/boom");
  const auto fine = c.Submit("GET", "/fine");
  ASSERT_TRUE(c.Run());
  // The throwing stream sends no head, so only its reset code is set.
  EXPECT_EQ(c.Answer(boom).reset, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(c.Answer(boom).status, 0);
  EXPECT_EQ(c.Answer(fine).status, 200);

  const std::string log = err.Until("http2: panic serving");
  EXPECT_THAT(log, MatchesRegex(std::string(kDiagnosticTime) +
                                "http2: panic serving 127\\.0\\.0\\.1:[0-9]+: boom\n"));
  // The stack trace follows in the same entry.
  const std::string frame = err.Until("\n");
  EXPECT_NE(frame, "");
  EXPECT_THAT(frame, Not(ContainsRegex("^[0-9]{4}/")));

  // The connection goes on.
  const auto after = c.Submit("GET", "/after");
  ASSERT_TRUE(c.Run());
  EXPECT_EQ(c.Answer(after).status, 200);
}

TEST(TlsListenerTest, ManyConcurrentStreamsOnOneConnection) {
  // Every request waits in its handler until 250 are there at once; the limit keeps any more
  // from starting before some have finished.
  constexpr int kStreams = 400;
  // inside and released are touched only on the connection's loop; most is atomic because the test
  // thread reads it.
  struct Gate {
    int inside = 0;
    std::atomic<int> most = 0;  // read by the test thread
    bool released = false;
    std::unique_ptr<boost::asio::steady_timer> open;  // lives on the connection's loop
  };
  auto gate = std::make_shared<Gate>();
  ServerOptions options;
  options.handler = [gate](Request&, Response& res) -> boost::asio::awaitable<void> {
    res.body = "ok";
    if (gate->released) {
      co_return;
    }
    if (!gate->open) {
      // A timer set to the largest time point never fires by itself; it only wakes waiters when
      // cancelled.
      gate->open = std::make_unique<boost::asio::steady_timer>(
          co_await boost::asio::this_coro::executor, boost::asio::steady_timer::time_point::max());
    }
    gate->most = std::max(gate->most.load(), ++gate->inside);
    // The request that brings the count to the limit releases all waiters, and later requests
    // return at once; if fewer streams were let in, none would finish and Run would time out.
    if (gate->inside >= static_cast<int>(detail::kHttp2MaxConcurrentStreams)) {
      gate->released = true;
      gate->open->cancel();  // wakes the others
    } else {
      co_await gate->open->async_wait(detail::kAwaitTuple);
    }
    if (--gate->inside == 0) {
      // The last one out drops the timer so it is not kept past the burst.
      gate->open.reset();
    }
  };
  Harness h(std::move(options));
  TlsClient tls(h.Port(), {"h2"});
  ASSERT_TRUE(tls.Connected());
  H2Client c(tls);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < kStreams; ++i) {
    ids.push_back(c.Submit("GET", "/s" + std::to_string(i)));
  }
  ASSERT_TRUE(c.Run());
  for (std::int32_t id : ids) {
    ASSERT_EQ(c.Answer(id).status, 200) << id;
    ASSERT_EQ(c.Answer(id).body, "ok");
  }
  // most reaching exactly the limit shows the server ran that many at once and never more.
  EXPECT_EQ(gate->most, static_cast<int>(detail::kHttp2MaxConcurrentStreams));
}

TEST(TlsListenerTest, OversizedRequestsAreAnsweredByTheServer) {
  ServerOptions options;
  options.max_header_bytes = 1024;
  options.max_body_bytes = 16;
  Harness h(std::move(options));
  TlsClient tls(h.Port(), {"h2"});
  ASSERT_TRUE(tls.Connected());
  H2Client c(tls);
  // A 2000-byte field exceeds the 1024-byte head limit.
  const auto big_head = c.Submit("GET", "/", "", {{"x-big", std::string(2000, 'a')}});
  const auto big_body = c.Submit("POST", "/", std::string(17, 'b'));
  const auto fits = c.Submit("POST", "/", std::string(16, 'c'));
  ASSERT_TRUE(c.Run());
  EXPECT_EQ(c.Answer(big_head).status, 431);
  EXPECT_EQ(c.Answer(big_head).body, "431 Request Header Fields Too Large");
  EXPECT_EQ(c.Answer(big_body).status, 413);
  // 17 bytes exceed the 16-byte body limit, while exactly 16 is still accepted.
  EXPECT_EQ(c.Answer(fits).status, 200);
}

TEST(TlsListenerTest, WhatOpenRequestsHoldIsBoundedPerConnection) {
  // The bound is four requests at their limits: 4 * (1000 + 1000) bytes. Each request below
  // holds a 72-byte head and a 990-byte body, so seven fit and the others are refused.
  ServerOptions options;
  options.max_header_bytes = 1000;
  options.max_body_bytes = 1000;
  Harness h(std::move(options));
  TlsClient tls(h.Port(), {"h2"});
  ASSERT_TRUE(tls.Connected());
  H2Client c(tls);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back(c.Submit("POST", "/hold", std::string(990, 'x'), {}, /*hold_open=*/true));
  }
  // Returns once three of the ten streams have closed, here the refused ones; the seven still open
  // hold their bodies.
  ASSERT_TRUE(c.Run(/*open=*/7));
  for (std::int32_t id : ids) {
    // Only streams still open are finished; the refused ones have closed already.
    if (!c.Answer(id).closed) {
      c.Finish(id);
    }
  }
  ASSERT_TRUE(c.Run());
  int served = 0;
  for (std::int32_t id : ids) {
    const H2Answer& a = c.Answer(id);
    if (a.status == 200) {
      ++served;
    } else {
      EXPECT_EQ(a.reset, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM)) << id;
    }
  }
  // Ten held requests minus the three that were refused.
  EXPECT_EQ(served, 7);
  // Finished requests give back what they held.
  const auto after = c.Submit("POST", "/after", std::string(990, 'y'));
  ASSERT_TRUE(c.Run());
  EXPECT_EQ(c.Answer(after).status, 200);
}

TEST(TlsListenerTest, PlainHttpGetsTheFixedAnswerAndNothingIsLogged) {
  StderrCapture err;
  Harness h({});
  // Both requests start with prefixes the listener knows: "GET /" and "POST ".
  for (const char* request : {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "POST /x HTTP/1.0\r\n\r\n"}) {
    testing::RawClient plain(h.Port());
    ASSERT_TRUE(plain.Send(request));
    bool closed = false;
    EXPECT_EQ(plain.ReadToEnd(&closed),
              "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
    EXPECT_TRUE(closed);
  }
  // The first thing logged is the failure that follows, not the plain requests.
  testing::RawClient junk(h.Port());
  // These bytes are neither a known request start nor a handshake record.
  ASSERT_TRUE(junk.Send("\x01\x02\x03\x04\x05"));
  // The first line captured must be this failure, which shows that the plain requests above logged
  // nothing.
  EXPECT_THAT(err.Until("\n"),
              MatchesRegex(std::string(kDiagnosticTime) +
                           "http: TLS handshake error from 127\\.0\\.0\\.1:[0-9]+: "
                           "tls: first record does not look like a TLS "
                           "handshake\n"));
}

TEST(TlsListenerTest, FailedHandshakesAreLoggedAndClosed) {
  StderrCapture err;
  ServerOptions options;
  options.read_header_timeout = 300ms;
  Harness h(std::move(options));
  {
    // The server refuses a client whose highest version is TLS 1.1.
    TlsClient old(h.Port(), {"h2"}, TLS1_1_VERSION);
    EXPECT_FALSE(old.Connected());
  }
  EXPECT_THAT(err.Until("\n"), HasSubstr(": tls: unsupported protocol\n"));
  {
    testing::RawClient gone(h.Port());
    // The server's five-byte read meets the end of input, so it logs "EOF" and closes.
    gone.ShutdownWrite();
    EXPECT_TRUE(gone.ClosedWithin(testing::kReadTimeout));
  }
  EXPECT_THAT(err.Until("\n"), HasSubstr(": EOF\n"));
  // A client that never completes its handshake is closed after the head time limit.
  testing::RawClient silent(h.Port());
  // Two bytes cannot complete the five-byte read, so the 300 ms head limit closes the socket at
  // the next sweep.
  ASSERT_TRUE(silent.Send("\x16\x03"));
  EXPECT_TRUE(silent.ClosedWithin(testing::kReadTimeout));
  EXPECT_THAT(err.Until("\n"), HasSubstr(": i/o timeout\n"));
}

TEST(TlsListenerTest, IdleHttp2ConnectionIsClosed) {
  ServerOptions options;
  options.idle_timeout = 300ms;
  Harness h(std::move(options));
  TlsClient tls(h.Port(), {"h2"});
  ASSERT_TRUE(tls.Connected());
  H2Client c(tls);
  const auto id = c.Submit("GET", "/");
  ASSERT_TRUE(c.Run());
  EXPECT_EQ(c.Answer(id).status, 200);
  // Nothing more is sent; the server ends the connection rather than wait for ever.
  std::optional<std::string> more;
  // Read until the server ends the connection after idle_timeout.
  while ((more = tls.Read())) {
  }
  c.Submit("GET", "/");
  // The new request cannot be exchanged on the closed connection.
  EXPECT_FALSE(c.Run());
}

TEST(TlsListenerTest, SettingsWithoutCertificateCannotServe) {
  auto config = ssl::NewTLSConfig("", "");
  ASSERT_TRUE(config);
  // Empty paths load no certificate, so no server context can be made.
  auto handler = NewTLSHandler(*config, std::make_shared<const ServerOptions>());
  ASSERT_FALSE(handler);
  EXPECT_EQ(handler.error().Text(), "open : no such file or directory");
}

}  // namespace
}  // namespace quillet::http
