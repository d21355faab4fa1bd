// One connection's bytes, sent over loopback to the HTTP/1 session serving the site API. The
// client half-closes after the last byte; the session must then end by itself, and everything
// it wrote back must be a sequence of well-formed answers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include "common/http/session.h"
#include "common/http/timed_socket.h"
#include "common/http/wire.h"
#include "fuzz/site_fixture.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using quillet::fuzz::Require;

bool IsTokenChar(char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kExtra.find(c) != std::string_view::npos;
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view t = list.substr(0, comma);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) {
      t.remove_prefix(1);
    }
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) {
      t.remove_suffix(1);
    }
    if (quillet::http::EqualsIgnoreCase(t, token)) {
      return true;
    }
  }
  return false;
}

// Walks the answers in `out`, aborting at the first one that is not well-formed HTTP/1.
void CheckAnswers(std::string_view out) {
  std::string_view rest = out;
  bool closed = false;
  while (!rest.empty()) {
    Require(!closed, "bytes after an answer that closed the connection", out);
    const auto end = rest.find("\r\n\r\n");
    Require(end != std::string_view::npos, "answer head without its end", out);
    std::string_view head = rest.substr(0, end + 2);
    rest.remove_prefix(end + 4);

    const auto eol = head.find("\r\n");
    const std::string_view status_line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    Require(status_line.starts_with("HTTP/1.1 ") || status_line.starts_with("HTTP/1.0 "),
            "bad status line", status_line);
    Require(status_line.size() >= 13 && status_line[12] == ' ', "bad status line", status_line);
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
      Require(status_line[i] >= '0' && status_line[i] <= '9', "bad status code", status_line);
      status = status * 10 + (status_line[i] - '0');
    }
    Require(status >= 100, "bad status code", status_line);

    int lengths = 0;
    std::uint64_t length = 0;
    bool close = false;
    bool is_head = false;
    std::string_view content_type;
    while (!head.empty()) {
      const auto e = head.find("\r\n");
      const std::string_view field = head.substr(0, e);
      head.remove_prefix(e + 2);
      const auto colon = field.find(':');
      Require(colon != std::string_view::npos && colon > 0, "header without a name", field);
      const std::string_view name = field.substr(0, colon);
      for (const char c : name) {
        Require(IsTokenChar(c), "header name is not a token", field);
      }
      std::string_view value = field.substr(colon + 1);
      for (const char c : value) {
        Require(c != '\r' && c != '\n' && c != '\0', "control byte in a header value", field);
      }
      if (value.starts_with(' ')) {
        value.remove_prefix(1);
      }
      using quillet::http::EqualsIgnoreCase;
      if (EqualsIgnoreCase(name, "Content-Length")) {
        ++lengths;
        Require(!value.empty() && value.size() < 19, "bad Content-Length", field);
        length = 0;
        for (const char c : value) {
          Require(c >= '0' && c <= '9', "bad Content-Length", field);
          length = length * 10 + static_cast<std::uint64_t>(c - '0');
        }
      } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
        Require(false, "answers are framed by length only", field);
      } else if (EqualsIgnoreCase(name, "Connection")) {
        close = close || HasToken(value, "close");
      } else if (EqualsIgnoreCase(name, "Content-Type")) {
        content_type = value;
      } else if (EqualsIgnoreCase(name, "X-Fuzz-Method")) {
        is_head = value == "HEAD";
      }
    }
    Require(lengths <= 1, "more than one Content-Length", out);

    const bool no_body = status < 200 || status == 204 || status == 304 || is_head;
    std::string_view body;
    if (no_body) {
      Require(status >= 200 || lengths == 0, "interim answer with a length", out);
    } else if (lengths == 1) {
      Require(rest.size() >= length, "answer shorter than its Content-Length", out);
      body = rest.substr(0, length);
      rest.remove_prefix(length);
    } else {
      // Unframed: only the server's own refusals, which end the connection.
      Require(close, "answer without length that keeps the connection", out);
      body = rest;
      rest = {};
    }
    if (content_type.starts_with("application/json")) {
      Require(body.ends_with('\n'), "JSON answer without its line feed", body);
      boost::system::error_code ec;
      (void)boost::json::parse(body, ec);
      Require(!ec, "JSON answer does not parse", body);
    }
    if (status >= 200) {
      closed = close;
    }
  }
}

struct Harness {
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::unique_ptr<quillet::fuzz::SiteApi> api = quillet::fuzz::NewSiteApi();
  quillet::http::ServerOptions options = quillet::fuzz::OptionsFor(*api);

  Harness() {
    // Marks answers to HEAD, which carry a length but no body.
    options.handler = [this](quillet::http::Request& req, quillet::http::Response& res) {
      return Serve(req, res);
    };
  }

  asio::awaitable<void> Serve(quillet::http::Request& req, quillet::http::Response& res) {
    co_await api->router.Serve(req, res);
    res.SetHeader("X-Fuzz-Method", req.method == "HEAD" ? "HEAD" : "other");
  }
};

asio::awaitable<void> Client(tcp::socket& sock, std::string_view input, std::string& out) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  // A write cut short by a refusal is fine: the answers so far are still read and checked.
  (void)co_await asio::async_write(sock, asio::buffer(input), kTuple);
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  char buf[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
    out.append(buf, n);
    if (ec) {
      break;
    }
  }
  // Reset rather than close: no TIME_WAIT left behind per run.
  sock.set_option(asio::socket_base::linger(true, 0), ignored);
  sock.close(ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* h = new Harness;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // libFuzzer's timers interrupt blocking calls; such a call is simply made again.
  tcp::socket client(h->ctx);
  boost::system::error_code ec;
  do {
    client.close(ec);
    client.connect(h->acceptor.local_endpoint(), ec);
  } while (ec == asio::error::interrupted);
  Require(!ec, "cannot connect over loopback");
  // An attempt cut short above may still have completed in the kernel: only the connection whose
  // peer is this client is served, any other one is dropped.
  const tcp::endpoint mine = client.local_endpoint();
  tcp::socket accepted(h->ctx);
  for (;;) {
    accepted.close(ec);
    h->acceptor.accept(accepted, ec);
    if (ec == asio::error::interrupted) {
      continue;
    }
    Require(!ec, "cannot accept over loopback");
    if (accepted.remote_endpoint(ec) == mine && !ec) {
      break;
    }
  }
  auto stream = std::make_unique<quillet::http::TimedSocket>(std::move(accepted));
  const std::string remote = quillet::http::detail::FormatEndpoint(client.local_endpoint());

  bool served = false;
  bool read = false;
  std::string out;
  // The loop's time-limit sweep keeps it busy while the socket lives, so it is stopped as soon
  // as both sides are done rather than left to run out of work.
  asio::co_spawn(h->ctx, quillet::http::ServeHttp1(*stream, h->options, remote),
                 [&](std::exception_ptr e) {
                   Require(e == nullptr, "the session threw");
                   served = true;
                   if (read) {
                     h->ctx.stop();
                   }
                 });
  asio::co_spawn(h->ctx, Client(client, input, out), [&](std::exception_ptr e) {
    Require(e == nullptr, "the client threw");
    read = true;
    if (served) {
      h->ctx.stop();
    }
  });
  h->ctx.restart();
  h->ctx.run_for(std::chrono::seconds(10));
  Require(served && read, "the connection did not end after the client's last byte", input);
  CheckAnswers(out);
  return 0;
}
