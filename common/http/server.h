#pragma once

// The HTTP/1.0 and 1.1 listener: binds a TCP port, accepts with back-off on temporary
// failures, and serves each connection on a coroutine of its own (see session.h).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error/error.h"
#include "common/http/drain.h"
#include "common/http/limits.h"
#include "common/http/message.h"
#include "common/http/runtime.h"
#include "common/metrics/metrics.h"

namespace quillet::http {

// Fills the answer for one request. It runs on the connection's loop; an exception escaping it
// drops the connection without an answer and is written to the diagnostic log.
using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

struct ServerOptions {
  Handler handler;
  std::chrono::milliseconds read_header_timeout = kReadHeaderTimeout;
  std::chrono::milliseconds read_body_timeout = kReadBodyTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::size_t max_header_bytes = kMaxHeaderBytes;
  std::size_t max_body_bytes = kMaxBodyBytes;
  // The orderly stop these connections take part in; none leaves them to the end of the process.
  std::shared_ptr<Drain> drain{};
  // Where these connections and requests are counted; none counts nothing.
  metrics::Listener* metrics = nullptr;
};

class Server {
 public:
  // Serves one accepted connection; it owns the socket from then on. Runs on the socket's loop.
  using ConnectionHandler =
      std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket, std::string)>;

  // Binds TCP `port` on every local address (IPv6 any, also taking IPv4, or IPv4 any when the
  // host has no IPv6). Errors read like "listen tcp :8080: bind: address already in use".
  static std::expected<std::unique_ptr<Server>, Error> Listen(Runtime& runtime, std::int64_t port,
                                                              ServerOptions options);
  // Binds `port` on one address only (tests use 127.0.0.1).
  static std::expected<std::unique_ptr<Server>, Error> Listen(
      Runtime& runtime, const boost::asio::ip::address& address, std::int64_t port,
      ServerOptions options);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the chosen one when 0 was asked for).
  std::uint16_t Port() const;

  // Accept loop on Runtime::Main() handing each connection to `on_connection` (a TLS listener
  // handshakes there and then runs a session over the negotiated stream), or serving HTTP/1 on
  // it when there is none. Returns only on a permanent accept failure, with its error;
  // temporary ones are logged and retried after a pause of 5 ms, doubled per consecutive
  // failure up to 1 s.
  boost::asio::awaitable<Error> Serve(ConnectionHandler on_connection = {});

  // Stops accepting and releases the port; the accept loop then returns "http: Server
  // closed". Call on Runtime::Main().
  void Close();
  bool Closed() const { return closed_; }

  // The options that every session of this listener shares.
  const std::shared_ptr<const ServerOptions>& Options() const { return options_; }

 private:
  Server(Runtime& runtime, boost::asio::ip::tcp::acceptor acceptor, std::uint16_t port,
         std::shared_ptr<const ServerOptions> options);

  Runtime& runtime_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;  // kept apart so that Port() never touches the acceptor in use
  std::shared_ptr<const ServerOptions> options_;
  bool closed_ = false;  // touched on Main only
};

}  // namespace quillet::http
