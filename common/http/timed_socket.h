#pragma once

// A TCP socket with one deadline for whatever it is doing at the moment, in place of a timer per
// operation: arming and cancelling a timer around every read and write cost a timer-queue
// update, often a timerfd update, and an extra completion each - more than the rest of a small
// request's own work. Instead, each loop sweeps its sockets every kSweepInterval (while it has
// any with a deadline) and closes those past theirs, so a limit fires up to one interval late.
//
// A TimedSocket belongs to one loop: it is made, used and destroyed on the thread that runs the
// io_context of its socket.

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace quillet::http {

inline constexpr std::chrono::milliseconds kSweepInterval{100};

namespace detail {
class Sweeper;
struct TimedEntry;
}  // namespace detail

class TimedSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using lowest_layer_type = socket_type::lowest_layer_type;

  explicit TimedSocket(socket_type socket);
  TimedSocket(TimedSocket&&) noexcept;
  TimedSocket& operator=(TimedSocket&&) = delete;
  ~TimedSocket();

  // From now on the socket is closed if it is still open after `limit`; pending operations then
  // end with operation_aborted and TimedOut() says why.
  void expires_after(std::chrono::steady_clock::duration limit);
  void expires_never();
  bool TimedOut() const;

  socket_type& socket();
  const socket_type& socket() const;
  lowest_layer_type& lowest_layer() { return socket(); }
  executor_type get_executor() { return socket().get_executor(); }
  void close();

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket().async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket().async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // On the heap so that its address, which the loop's sweeper keeps, survives a move.
  std::unique_ptr<detail::TimedEntry> entry_;
};

}  // namespace quillet::http
