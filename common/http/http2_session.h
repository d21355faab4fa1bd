#pragma once

// The HTTP/2 session: one connection's frames are read and written by two coroutines of the
// connection, and each request runs as a coroutine of its own through the same handler as on
// HTTP/1, on the connection's loop (so nothing here needs a lock). A request whose handler
// throws has its stream reset with INTERNAL_ERROR and is written to the diagnostic log as
// "http2: panic serving <addr>: <what>" with a stack trace; the connection and its other
// streams go on.
//
// Limits: at most 250 concurrent streams; a request head and body each as large as the
// HTTP/1 limits allow (answered 431 and 413 beyond them); and what all open requests of a
// connection hold at once is bounded, a stream beyond it being refused (REFUSED_STREAM).
// Reads must arrive within the idle time limit while no stream is open, within the head
// time limit while a request is arriving, and without limit while only handlers run; every
// write must complete within the write time limit.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "common/http/server.h"
#include "common/http/session.h"

// See session.h: g++ 12 warns wrongly about coroutine frame deallocation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::http {
namespace detail {

inline constexpr std::uint32_t kHttp2MaxConcurrentStreams = 250;

// The protocol state of one HTTP/2 connection, without its transport. Lives on one loop.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  // Queues the server's SETTINGS. Null only when the protocol library runs out of memory.
  static std::shared_ptr<Http2Connection> Create(boost::asio::any_io_executor executor,
                                                 std::shared_ptr<const ServerOptions> options,
                                                 std::string remote_addr);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Hands bytes read from the peer to the protocol; complete requests start their handlers.
  // False when the connection cannot go on (a GOAWAY for it may be queued).
  bool Receive(const char* data, std::size_t size);
  // Appends frames that are ready to `out`, until it holds at least `limit` bytes or nothing
  // is left. False on a fatal protocol failure.
  bool Collect(std::string& out, std::size_t limit);
  // Nothing more will be sent: reading has ended, or both sides are done with the connection.
  bool Finished() const;
  bool WantsRead() const;

  // Sends a GOAWAY naming the last stream taken; the connection ends once the streams up to it
  // are answered. Once only.
  void Shutdown();
  // Ends reading; the writer sends what is queued and then stops.
  void StopReading();
  // Suspends the writer until there may be something to send.
  boost::asio::awaitable<void> WaitForWork();
  void Wake();
  // Called by the writer as it ends; JoinWriter returns once it has.
  void WriterDone();
  boost::asio::awaitable<void> JoinWriter();

  // What closes the transport when a time limit passes; cleared before the transport dies.
  void SetInterrupt(std::function<void()> interrupt);
  // Closes the transport if reading has not ended yet.
  void InterruptReader();
  // Bracket each read: the transport is closed unless the read completes within the idle limit
  // while no stream is open, within the head limit while a request is arriving, and at all
  // while only handlers are running (the idle limit starts again when the last one ends).
  void BeginRead();
  void EndRead();
  // Bracket each write: the transport is closed unless it completes within the write limit.
  void BeginWrite();
  void EndWrite();

  const ServerOptions& Options() const { return *options_; }

  struct Impl;  // the protocol library's session and the streams

 private:
  Http2Connection(boost::asio::any_io_executor executor,
                  std::shared_ptr<const ServerOptions> options, std::string remote_addr);
  // Closes the connection when `timer` reaches `limit` from now; `cut` counts that as an answer
  // cut by a time limit (the idle limit is not one).
  void Arm(boost::asio::steady_timer& timer, std::chrono::milliseconds limit, bool cut);
  void ArmRead();
  // One request's handler; `held` is what the request counts against the connection's bound.
  static boost::asio::awaitable<void> RunRequest(std::weak_ptr<Http2Connection> weak,
                                                 std::shared_ptr<const ServerOptions> options,
                                                 std::int32_t stream_id, Request req,
                                                 std::size_t held);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const ServerOptions> options_;
  std::string remote_addr_;
  std::unique_ptr<Impl> impl_;
  bool reading_done_ = false;
  bool read_pending_ = false;
  bool writer_done_ = false;
  bool shut_down_ = false;
  boost::asio::steady_timer wake_;
  boost::asio::steady_timer joined_;
  boost::asio::steady_timer read_deadline_;
  boost::asio::steady_timer write_deadline_;
  std::function<void()> interrupt_;
};

inline constexpr std::size_t kHttp2WriteChunk = 64 * 1024;

template <class Stream>
boost::asio::awaitable<void> Http2WriteLoop(Stream& stream, std::shared_ptr<Http2Connection> conn) {
  std::string out;
  for (;;) {
    out.clear();
    if (!conn->Collect(out, kHttp2WriteChunk)) {
      break;
    }
    if (out.empty()) {
      if (conn->Finished()) {
        break;
      }
      co_await conn->WaitForWork();
      continue;
    }
    conn->BeginWrite();
    auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(out), kAwaitTuple);
    conn->EndWrite();
    if (ec) {
      break;
    }
  }
  // A reader still waiting for the peer has nothing left to read for.
  conn->InterruptReader();
}

}  // namespace detail

// Serves HTTP/2 on `stream`, beginning with the client's connection preface, until the
// connection ends; then closes it. `stream` and `remote_addr` must outlive the returned
// coroutine; requests still running when it ends are answered to nobody.
template <class Stream>
boost::asio::awaitable<void> ServeHttp2(Stream& stream,
                                        std::shared_ptr<const ServerOptions> options,
                                        const std::string& remote_addr) {
  auto& tcp = boost::beast::get_lowest_layer(stream);
  // This session keeps its own time limits: reads and writes overlap here, and the stream's
  // limits are made for one operation at a time.
  tcp.expires_never();
  std::shared_ptr<detail::Http2Connection> conn =
      detail::Http2Connection::Create(tcp.get_executor(), std::move(options), remote_addr);
  if (!conn) {
    tcp.close();
    co_return;
  }
  conn->SetInterrupt([&tcp] { tcp.close(); });
  const detail::CountedConnection counted(conn->Options().metrics, true);
  // In an orderly stop the peer is told which streams will still be served; the connection
  // ends once they are.
  const Drain::Connection registration(conn->Options().drain.get(), tcp.get_executor(),
                                       [&conn] { conn->Shutdown(); });
  if (conn->Options().drain && conn->Options().drain->Draining()) {
    conn->Shutdown();
  }
  boost::asio::co_spawn(tcp.get_executor(), detail::Http2WriteLoop(stream, conn),
                        [conn](std::exception_ptr) { conn->WriterDone(); });

  try {
    std::array<char, detail::kReadChunk> buffer;
    while (conn->WantsRead()) {
      conn->BeginRead();
      auto [ec, n] =
          co_await stream.async_read_some(boost::asio::buffer(buffer), detail::kAwaitTuple);
      conn->EndRead();
      if (ec || !conn->Receive(buffer.data(), n)) {
        break;
      }
      conn->Wake();
    }
  } catch (const std::exception& e) {
    detail::LogPanic(remote_addr, e.what());  // a fault of our own, never the peer's
  }
  conn->StopReading();
  co_await conn->JoinWriter();
  conn->SetInterrupt(nullptr);
  if (tcp.socket().is_open()) {
    co_await detail::CloseGracefully(stream);
  }
}

}  // namespace quillet::http

#pragma GCC diagnostic pop
