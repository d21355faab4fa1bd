/*
 * Binds the listening socket and runs the accept loop. Bind opens, configures, binds and listens
 * on an acceptor owned by Runtime::Main. It returns the bound port, or an error whose text names
 * the step that failed. Listen wraps the result in a Server that holds the options behind a shared
 * pointer. Serve asks the Runtime for the next worker before each accept, so the accepted socket
 * belongs to that worker's loop, and spawns the connection handler detached there. Temporary
 * accept failures are logged and retried after a doubling pause, and Close sets closed_ and closes
 * the acceptor so that Serve returns.
 */
#include "common/http/server.h"

#include <cerrno>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/http/session.h"
#include "common/http/timed_socket.h"
#include "common/http/wire.h"
#include "common/vlog/duration.h"
#include "common/vlog/vlog.h"

namespace quillet::http {
namespace {

using boost::asio::ip::tcp;

constexpr std::chrono::milliseconds kFirstAcceptDelay{5};
constexpr std::chrono::milliseconds kMaxAcceptDelay{1000};

// Failures of accept that say nothing about the listener itself: running out of descriptors
// or memory, or a connection that went away before it could be taken.
bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  // Only system-category codes carry errno values; a code of any other category is treated as
  // permanent.
  if (ec.category() != boost::system::system_category()) {
    return false;
  }
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

struct Bound {
  tcp::acceptor acceptor;
  std::uint16_t port;
};

// A listening socket on `port` of `address`, or of every local address when there is none.
std::expected<Bound, Error> Bind(Runtime& runtime, std::optional<boost::asio::ip::address> address,
                                 std::int64_t port) {
  const std::string port_text = std::to_string(port);
  std::string where = ":" + port_text;
  if (address) {
    where = address->is_v6() ? "[" + address->to_string() + "]:" + port_text
                             : address->to_string() + ":" + port_text;
  }
  // The system message gets its first letter lowered, giving texts like "listen tcp :8080: bind:
  // address already in use".
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    return std::unexpected(Error("listen tcp " + where + ": " + std::string(step) + ": " +
                                 LowerFirstLetter(ec.message())));
  };
  // Checked before the casts to uint16_t below, which would otherwise turn 65536 into 0. Port 0
  // passes and lets the kernel choose; the choice is read back after listen.
  if (port < 0 || port > 65535) {
    return std::unexpected(
        Error("listen tcp " + where + ": address " + port_text + ": invalid port"));
  }

  // The acceptor lives on Main, so the accept loop runs there; each accepted socket is given a
  // worker's executor separately in Serve.
  tcp::acceptor acceptor(runtime.Main());
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (address) {
    endpoint = tcp::endpoint(*address, static_cast<std::uint16_t>(port));
    acceptor.open(endpoint.protocol(), ec);
  } else {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<std::uint16_t>(port));
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
      // One socket for both families, as ":<port>" promises.
      acceptor.set_option(boost::asio::ip::v6_only(false), ec);
    }
    // If the IPv6 socket cannot be opened or cannot also take IPv4, the socket is closed and an
    // IPv4-any socket is tried instead; the error from that open decides.
    if (ec) {
      acceptor.close();
      endpoint = tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port));
      acceptor.open(tcp::v4(), ec);
    }
  }
  if (ec) {
    return fail("socket", ec);
  }
  // Lets a restarted process bind while connections of the old one linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) {
    return fail("setsockopt", ec);
  }
  acceptor.bind(endpoint, ec);
  if (ec) {
    return fail("bind", ec);
  }
  // max_listen_connections asks for the largest backlog the system allows.
  acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("listen", ec);
  }
  // After binding port 0 this is the port the kernel picked; it is stored because Port() never
  // queries the acceptor.
  const std::uint16_t bound_port = acceptor.local_endpoint(ec).port();
  if (ec) {
    return fail("getsockname", ec);
  }
  // backtrace() loads its unwinder on first use; do that now rather than on a loop thread
  // while a fault is being reported.
  (void)detail::StackTrace(0);
  return Bound{std::move(acceptor), bound_port};
}

// The coroutine frame owns the socket. The shared options stay alive for as long as this
// connection runs, even after its Server is gone.
boost::asio::awaitable<void> ServePlain(tcp::socket socket,
                                        std::shared_ptr<const ServerOptions> options,
                                        std::string remote_addr) {
  TimedSocket stream(std::move(socket));
  try {
    co_await ServeHttp1(stream, *options, remote_addr);
  } catch (const std::exception& e) {
    // Only a fault of our own (memory exhaustion, say) gets here; the connection ends with it.
    detail::LogPanic(remote_addr, e.what());
  }
}

}  // namespace

Server::Server(Runtime& runtime, tcp::acceptor acceptor, std::uint16_t port,
               std::shared_ptr<const ServerOptions> options)
    : runtime_(runtime),
      acceptor_(std::move(acceptor)),
      port_(port),
      options_(std::move(options)) {}

Server::~Server() = default;

std::expected<std::unique_ptr<Server>, Error> Server::Listen(Runtime& runtime, std::int64_t port,
                                                             ServerOptions options) {
  std::expected<Bound, Error> bound = Bind(runtime, std::nullopt, port);
  if (!bound) {
    return ErrorOf(bound);
  }
  return std::unique_ptr<Server>(
      new Server(runtime, std::move(bound->acceptor), bound->port,
                 std::make_shared<const ServerOptions>(std::move(options))));
}

std::expected<std::unique_ptr<Server>, Error> Server::Listen(
    Runtime& runtime, const boost::asio::ip::address& address, std::int64_t port,
    ServerOptions options) {
  std::expected<Bound, Error> bound = Bind(runtime, address, port);
  if (!bound) {
    return ErrorOf(bound);
  }
  return std::unique_ptr<Server>(
      new Server(runtime, std::move(bound->acceptor), bound->port,
                 std::make_shared<const ServerOptions>(std::move(options))));
}

std::uint16_t Server::Port() const { return port_; }

void Server::Close() {
  closed_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

// With no handler given, each connection is served as plain HTTP/1 with this listener's shared
// options.
boost::asio::awaitable<Error> Server::Serve(ConnectionHandler on_connection) {
  if (!on_connection) {
    on_connection = [options = options_](tcp::socket socket, std::string remote_addr) {
      return ServePlain(std::move(socket), options, std::move(remote_addr));
    };
  }
  // The back-off timer runs on the acceptor's executor, that is on Main.
  boost::asio::steady_timer pause(acceptor_.get_executor());
  std::chrono::milliseconds delay{0};
  for (;;) {
    // The worker is chosen before each accept, so the new socket is created on that loop; a failed
    // accept still moves the round-robin on.
    const boost::asio::any_io_executor worker = runtime_.NextWorker();
    auto [ec, socket] = co_await acceptor_.async_accept(worker, detail::kAwaitTuple);
    // Close cancels the pending accept, which then completes with an error. Testing closed_ first
    // turns that case into the "Server closed" result rather than an accept error.
    if (closed_) {
      co_return Error("http: Server closed");
    }
    if (ec) {
      boost::system::error_code local_ec;
      Error error("accept tcp " + detail::FormatEndpoint(acceptor_.local_endpoint(local_ec)) +
                  ": accept: " + LowerFirstLetter(ec.message()));
      if (!IsTemporaryAcceptError(ec)) {
        co_return error;
      }
      // Consecutive failures wait 5, 10, 20, 40, 80, 160, 320 and 640 ms; the next doubling, 1280,
      // is capped at 1000, and every later one stays there.
      delay = delay.count() == 0 ? kFirstAcceptDelay : std::min(delay * 2, kMaxAcceptDelay);
      vlog::Diagnostic("http: Accept error: " + error.Text() + "; retrying in " +
                       vlog::FormatDuration(delay));
      pause.expires_after(delay);
      co_await pause.async_wait(detail::kAwaitTuple);
      continue;
    }
    // A success resets the delay, so the next failure starts again at 5 ms.
    delay = std::chrono::milliseconds{0};

    boost::system::error_code peer_ec;
    // This fails when the peer has already gone; the socket is then closed by going out of scope
    // on continue.
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) {
      continue;  // the peer is already gone
    }
    // Disables Nagle's delay so small answers go out at once; a failure here is not checked and
    // the connection is served anyway.
    socket.set_option(tcp::no_delay(true), peer_ec);
    // Taken before the move below, since the socket is handed over in the same call.
    auto executor = socket.get_executor();
    boost::asio::co_spawn(executor, on_connection(std::move(socket), detail::FormatEndpoint(peer)),
                          boost::asio::detached);
  }
}

}  // namespace quillet::http
