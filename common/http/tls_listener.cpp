/*
 * Serves HTTPS on accepted TCP connections. Each connection runs as a coroutine that owns its
 * socket, a copy of the TLS context and the shared options. It reads the first five bytes under
 * the head time limit and answers plain HTTP with a fixed 400. It logs and closes anything that
 * does not start a TLS handshake record, and otherwise gives those five bytes to the handshake as
 * input already read. After the handshake the ALPN choice picks the HTTP/2 or HTTP/1 session;
 * NewTLSHandler builds the server context once and returns the handler that starts these
 * coroutines.
 */
#include "common/http/tls_listener.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "common/http/http2_session.h"
#include "common/http/session.h"
#include "common/http/timed_socket.h"
#include "common/ssl/context.h"
#include "common/vlog/vlog.h"

// See session.h: g++ 12 warns wrongly about coroutine frame deallocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::http {
namespace {

namespace asio = boost::asio;
using detail::kAwaitTuple;
using TlsStream = asio::ssl::stream<TimedSocket>;

constexpr std::string_view kPlainHttpAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// The first five bytes of the usual plain requests; a TLS record starts with 0x16 instead.
bool LooksLikeHttp(std::string_view first) {
  // Compared whole: "OPTIO" covers OPTIONS, while a request such as "DELETE /" is not caught here
  // and fails the 0x16 check below instead.
  static constexpr std::string_view kStarts[] = {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"};
  return std::find(std::begin(kStarts), std::end(kStarts), first) != std::end(kStarts);
}

std::string FailureText(const boost::system::error_code& ec, const ssl_st* ssl,
                        const TimedSocket& tcp) {
  // Checked first, so a peer that leaves is reported as "EOF" even when its deadline has also
  // passed.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return "EOF";
  }
  // The sweeper closes a socket past its deadline, so the pending operation ends with an abort
  // error whose own message would not say why.
  if (tcp.TimedOut()) {
    return "i/o timeout";
  }
  // OpenSSL errors are turned into handshake text by the ssl library, with the connection passed
  // for context (null before one exists).
  if (ec.category() == asio::error::get_ssl_category()) {
    return ssl::HandshakeErrorText(ssl, static_cast<unsigned int>(ec.value()));
  }
  return LowerFirstLetter(ec.message());
}

void LogHandshakeError(const ServerOptions& options, std::string_view remote_addr,
                       std::string_view error) {
  if (options.metrics != nullptr) {
    options.metrics->HandshakeFailed();
  }
  std::string line = "http: TLS handshake error from ";
  line += remote_addr;
  line += ": ";
  line += error;
  vlog::Diagnostic(line);
}

asio::awaitable<void> ServeTLS(asio::ip::tcp::socket socket, ssl::ServerContext context,
                               std::shared_ptr<const ServerOptions> options,
                               std::string remote_addr) {
  TimedSocket tcp(std::move(socket));
  // From the accept to the end of the handshake, the head time limit applies.
  tcp.expires_after(options->read_header_timeout);
  std::array<char, 5> first{};
  auto [read_ec, n] = co_await asio::async_read(tcp, asio::buffer(first), kAwaitTuple);
  if (read_ec) {
    LogHandshakeError(*options, remote_addr, FailureText(read_ec, nullptr, tcp));
    tcp.close();
    co_return;
  }
  if (LooksLikeHttp(std::string_view(first.data(), first.size()))) {
    // The fixed answer gets the write limit in place of the head limit.
    tcp.expires_after(options->write_timeout);
    auto [ec, written] =
        co_await asio::async_write(tcp, asio::buffer(kPlainHttpAnswer), kAwaitTuple);
    if (ec) {
      tcp.close();
      co_return;
    }
    // No handshake error is logged on this path.
    co_await detail::CloseGracefully(tcp);
    co_return;
  }
  if (first[0] != 0x16) {
    LogHandshakeError(*options, remote_addr,
                      "tls: first record does not look like a TLS handshake");
    tcp.close();
    co_return;
  }

  // A context that yields no connection object ends the connection with nothing logged.
  ssl_st* native = context.NewConnection();
  if (native == nullptr) {
    tcp.close();
    co_return;
  }
  // tcp is moved into the stream here; from now on the TimedSocket is reached only as the stream's
  // lowest layer.
  TlsStream stream(std::move(tcp), native);
  auto& lowest = boost::beast::get_lowest_layer(stream);
  // The five bytes already taken off the socket are handed to the handshake as its first input, so
  // the peer's opening record arrives whole.
  auto [ec, used] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                    asio::buffer(first), kAwaitTuple);
  if (ec) {
    LogHandshakeError(*options, remote_addr, FailureText(ec, stream.native_handle(), lowest));
    lowest.close();
    co_return;
  }
  // The head limit ends with the handshake; the socket stays on its loop's sweep list with no
  // deadline.
  lowest.expires_never();
  if (ssl::SelectedProtocol(stream.native_handle()) == "h2") {
    co_await ServeHttp2(stream, std::move(options), remote_addr);
  } else {
    // options is a parameter of this coroutine, so the reference given to ServeHttp1 stays valid
    // while it runs.
    co_await ServeHttp1(stream, *options, remote_addr);
  }
}

// The coroutine owns its arguments: the handler that made it may be gone before it ends.
asio::awaitable<void> ServeConnection(asio::ip::tcp::socket socket, ssl::ServerContext context,
                                      std::shared_ptr<const ServerOptions> options,
                                      std::string remote_addr) {
  try {
    // remote_addr is copied rather than moved because the handler below still needs it.
    co_await ServeTLS(std::move(socket), std::move(context), std::move(options), remote_addr);
  } catch (const std::exception& e) {
    // Only a fault of our own (memory exhaustion, say) gets here; the connection ends with it.
    detail::LogPanic(remote_addr, e.what());
  }
}

}  // namespace

std::expected<Server::ConnectionHandler, Error> NewTLSHandler(
    ssl::Config config, std::shared_ptr<const ServerOptions> options) {
  // Existing entries keep their order and missing ones go to the end: {"http/1.1"} becomes
  // {"http/1.1", "h2"}, and an empty list becomes {"h2", "http/1.1"}.
  for (const char* proto : {"h2", "http/1.1"}) {
    std::vector<std::string>& protos = config.NextProtos();
    if (std::find(protos.begin(), protos.end(), proto) == protos.end()) {
      protos.push_back(proto);
    }
  }
  std::expected<ssl::ServerContext, Error> context = ssl::NewServerContext(config);
  if (!context) {
    return ErrorOf(context);
  }
  // Each connection gets its own copy of the captured context object and another reference to the
  // options, so its coroutine does not depend on this handler living on.
  return [context = std::move(*context), options = std::move(options)](asio::ip::tcp::socket socket,
                                                                       std::string remote_addr) {
    return ServeConnection(std::move(socket), context, options, std::move(remote_addr));
  };
}

}  // namespace quillet::http
