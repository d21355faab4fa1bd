#pragma once

// The HTTP/1 session: one coroutine serves every request of one connection, over any stream
// whose lowest layer is a TimedSocket (plain TCP, or TLS on top of it once negotiated).
// The session owns the read buffer, the time limits and keep-alive; the handler only sees a
// fully received Request and fills a Response, written in one piece.
//
// g++ 12 mishandles class-type temporaries inside co_await expressions of a coroutine that is
// destroyed while suspended, so the coroutines here pass such values as named locals or
// references.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>

#include "common/http/drain.h"
#include "common/http/message.h"
#include "common/http/request_parser.h"
#include "common/http/server.h"
#include "common/http/wire.h"

// g++ 12 pairs an inlined coroutine frame's sized operator delete with the wrong allocation
// function and warns wrongly (-Wmismatched-new-delete); Asio allocates and frees the frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::http {
namespace detail {

inline constexpr auto kAwaitTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// How long, and how much, a closing connection keeps reading what the peer still sends, so that
// closing with unread data does not reset the connection before the peer has read the answer.
inline constexpr std::chrono::milliseconds kLingerTime{500};
inline constexpr std::size_t kLingerBytes = 256 * 1024;

inline constexpr std::size_t kReadChunk = 16 * 1024;
inline constexpr std::size_t kMaxStackTraceBytes = 64 * 1024;

// The refusal for a request the parser failed on. `head` is the raw head as far as it arrived
// (empty once the head has been parsed).
Rejection RejectionFor(boost::system::error_code parse_error, std::string_view head);

bool ExpectsContinue(const Request& req);

// Writes "http: panic serving <addr>: <what>" and the current stack to the diagnostic log.
// Called inside the catch block so that the trace shows where the fault was caught.
void LogPanic(std::string_view remote_addr, std::string_view what,
              std::string_view prefix = "http: panic serving ");

template <class Stream>
boost::asio::awaitable<void> CloseGracefully(Stream& stream) {
  auto& tcp = boost::beast::get_lowest_layer(stream);
  tcp.expires_after(kLingerTime);
  if constexpr (requires { stream.async_shutdown(kAwaitTuple); }) {
    co_await stream.async_shutdown(kAwaitTuple);
  } else {
    boost::system::error_code ignored;
    tcp.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }
  std::array<char, 4096> scratch;
  std::size_t drained = 0;
  while (drained < kLingerBytes && tcp.socket().is_open()) {
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(scratch), kAwaitTuple);
    if (ec) {
      break;
    }
    drained += n;
  }
  tcp.close();
}

// Writes the server's own answer for a request it cannot serve, then ends the connection.
template <class Stream>
boost::asio::awaitable<void> Refuse(Stream& stream, const ServerOptions& options,
                                    const Rejection& rejection) {
  auto& tcp = boost::beast::get_lowest_layer(stream);
  const std::string answer = RawAnswer(rejection);
  tcp.expires_after(options.write_timeout);
  auto [ec, n] =
      co_await boost::asio::async_write(stream, boost::asio::buffer(answer), kAwaitTuple);
  if (ec) {
    tcp.close();
    co_return;
  }
  co_await CloseGracefully(stream);
}

// The client of an HTTP/1 connection while its handler runs: gone once the peer has closed its
// side or the connection has failed. Watched through the readiness of the socket, without
// reading from it, so that nothing of a pipelined next request is taken; bytes of one only
// make the watch wait for what follows them.
class SocketClientWatch final : public ClientWatch {
 public:
  explicit SocketClientWatch(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}
  ~SocketClientWatch() { Unwatch(); }
  SocketClientWatch(const SocketClientWatch&) = delete;
  SocketClientWatch& operator=(const SocketClientWatch&) = delete;

  bool Gone() override;
  void Watch(std::function<void()> gone) override;
  void Unwatch() override;

 private:
  // Outlives the watch: a wait cancelled by Unwatch completes later.
  struct State {
    std::function<void()> gone;
    boost::asio::cancellation_signal cancel;
    bool active = true;
  };
  void Arm();

  boost::asio::ip::tcp::socket& socket_;
  std::shared_ptr<State> state_;
};

// One connection counted as open for as long as it lives.
class CountedConnection {
 public:
  CountedConnection(metrics::Listener* metrics, bool h2) : metrics_(metrics), h2_(h2) {
    if (metrics_ != nullptr) {
      metrics_->ConnectionOpened(h2_);
    }
  }
  ~CountedConnection() {
    if (metrics_ != nullptr) {
      metrics_->ConnectionClosed(h2_);
    }
  }
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;

 private:
  metrics::Listener* metrics_;
  bool h2_;
};

// One request counted as in flight from its construction to Done, or as abandoned when it ends
// without an answer.
class CountedRequest {
 public:
  explicit CountedRequest(metrics::Listener* metrics)
      : metrics_(metrics), start_(std::chrono::steady_clock::now()) {
    if (metrics_ != nullptr) {
      metrics_->RequestStarted();
    }
  }
  ~CountedRequest() {
    if (metrics_ != nullptr) {
      metrics_->RequestAbandoned();
    }
  }
  CountedRequest(const CountedRequest&) = delete;
  CountedRequest& operator=(const CountedRequest&) = delete;

  void Done(const Request& req, int status) {
    if (metrics_ == nullptr) {
      return;
    }
    const metrics::Protocol protocol = req.version == 20   ? metrics::Protocol::kHttp2
                                       : req.version == 10 ? metrics::Protocol::kHttp10
                                                           : metrics::Protocol::kHttp11;
    metrics_->RequestDone(req.route, req.method, status, protocol,
                          std::chrono::steady_clock::now() - start_);
    metrics_ = nullptr;
  }

 private:
  metrics::Listener* metrics_;
  std::chrono::steady_clock::time_point start_;
};

// A request the server answered by itself, before any route (a refusal, OPTIONS *): counted
// under no route, and as cut by a size limit when one refused it.
inline void CountUnrouted(metrics::Listener* metrics, const Request& req, int status) {
  if (metrics == nullptr) {
    return;
  }
  CountedRequest(metrics).Done(req, status);
  if (status == 413 || status == 431) {
    metrics->AnswerCut(metrics::Limit::kSize);
  }
}

enum class ReadOutcome {
  kRequest,  // a whole request is in hand
  kRefused,  // the request cannot be served; the rejection says how to answer
  kGone,     // the peer left, failed or was too slow: nobody to answer
};

// Reads one request: the head within its time limit (counted from now), then the body within
// its own. Leaves bytes of later requests in `buffer`. `waiting` is true while no byte of the
// request has arrived and more are awaited.
template <class Stream>
boost::asio::awaitable<ReadOutcome> ReadRequest(Stream& stream, boost::beast::flat_buffer& buffer,
                                                const ServerOptions& options, Request& req,
                                                Rejection& rejection, bool& waiting) {
  namespace bhttp = boost::beast::http;
  auto& tcp = boost::beast::get_lowest_layer(stream);
  // The head limit is ours (it counts the request line too); the parser's is a backstop.
  const std::size_t head_room = options.max_header_bytes + 1;
  RequestParser parser(req);
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(head_room, UINT32_MAX)));
  parser.body_limit(options.max_body_bytes);
  parser.eager(false);

  // The head stays in the buffer until it is complete, so that a refusal can still look at it.
  tcp.expires_after(options.read_header_timeout);
  std::size_t used = 0;
  for (;;) {
    const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (bytes.size() > used) {
      boost::system::error_code ec;
      used += parser.put(boost::asio::buffer(bytes.substr(used)), ec);
      if (!ec && parser.is_header_done()) {
        break;
      }
      if (ec && ec != bhttp::error::need_more) {
        rejection = RejectionFor(ec, bytes);
        co_return ReadOutcome::kRefused;
      }
    }
    if (bytes.size() >= head_room) {
      rejection = Rejection{Refusal::kHeaderTooLarge, ""};
      co_return ReadOutcome::kRefused;
    }
    const std::size_t want = std::min(kReadChunk, head_room - bytes.size());
    waiting = bytes.empty();
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(want), kAwaitTuple);
    waiting = false;
    if (ec) {
      co_return ReadOutcome::kGone;
    }
    buffer.commit(n);
  }
  buffer.consume(used);
  if (used > options.max_header_bytes) {
    rejection = Rejection{Refusal::kHeaderTooLarge, ""};
    co_return ReadOutcome::kRefused;
  }
  if (const auto declared = parser.content_length()) {
    req.content_length = *declared;
  }
  if (const std::optional<Rejection> refused = FinishRequest(req)) {
    rejection = *refused;
    co_return ReadOutcome::kRefused;
  }
  if (parser.is_done()) {
    co_return ReadOutcome::kRequest;
  }

  if (ExpectsContinue(req) && buffer.size() == 0) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    tcp.expires_after(options.write_timeout);
    auto [ec, n] =
        co_await boost::asio::async_write(stream, boost::asio::buffer(kContinue), kAwaitTuple);
    if (ec) {
      co_return ReadOutcome::kGone;
    }
  }
  tcp.expires_after(options.read_body_timeout);
  parser.eager(true);
  for (;;) {
    std::size_t n = 0;
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      n = parser.put(buffer.data(), ec);
      buffer.consume(n);
      if (ec && ec != bhttp::error::need_more) {
        rejection = RejectionFor(ec, {});
        co_return ReadOutcome::kRefused;
      }
      if (parser.is_done()) {
        co_return ReadOutcome::kRequest;
      }
    }
    if (n > 0 && buffer.size() > 0) {
      continue;
    }
    // Only an unfinished chunk line or trailer waits here; it may not outgrow a head.
    if (buffer.size() >= head_room) {
      rejection = Rejection{Refusal::kBadRequest, ""};
      co_return ReadOutcome::kRefused;
    }
    auto [ec, m] = co_await stream.async_read_some(buffer.prepare(kReadChunk), kAwaitTuple);
    if (ec) {
      co_return ReadOutcome::kGone;
    }
    buffer.commit(m);
  }
}

}  // namespace detail

// Serves requests on `stream` until the connection ends, then closes it. `stream`, `options`
// and `remote_addr` must outlive the returned coroutine. Never throws for anything a peer or a
// handler does.
template <class Stream>
boost::asio::awaitable<void> ServeHttp1(Stream& stream, const ServerOptions& options,
                                        const std::string& remote_addr) {
  using detail::kAwaitTuple;
  using detail::kReadChunk;
  auto& tcp = boost::beast::get_lowest_layer(stream);
  // Room for a head at its limit plus one read; a body is parsed as it arrives.
  boost::beast::flat_buffer buffer(options.max_header_bytes + 1 + 2 * kReadChunk);
  // In an orderly stop a connection waiting for the first byte of a request is closed, and the
  // next answer of a busy one says "Connection: close".
  Drain* const drain = options.drain.get();
  const detail::CountedConnection counted(options.metrics, false);
  bool resting = false;
  const Drain::Connection registration(drain, tcp.get_executor(), [&tcp, &resting] {
    if (resting) {
      tcp.close();
    }
  });

  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0) {
      if (drain != nullptr && drain->Draining()) {
        tcp.close();
        co_return;
      }
      // A kept-alive connection may rest for the idle time; the head's own limit starts with
      // its first byte.
      tcp.expires_after(options.idle_timeout);
      resting = true;
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadChunk), kAwaitTuple);
      resting = false;
      if (ec) {
        tcp.close();
        co_return;
      }
      buffer.commit(n);
    }

    Request req;
    req.remote_addr = remote_addr;
    detail::Rejection rejection{};
    const detail::ReadOutcome outcome =
        co_await detail::ReadRequest(stream, buffer, options, req, rejection, resting);
    if (outcome == detail::ReadOutcome::kGone) {
      if (options.metrics != nullptr && tcp.TimedOut()) {
        options.metrics->AnswerCut(metrics::Limit::kTime);
      }
      tcp.close();
      co_return;
    }
    if (outcome == detail::ReadOutcome::kRefused) {
      detail::CountUnrouted(options.metrics, req, detail::RefusalStatus(rejection.refusal));
      co_await detail::Refuse(stream, options, rejection);
      co_return;
    }
    tcp.expires_never();  // the handler takes the time it needs

    detail::CountedRequest counted_request(options.metrics);
    std::optional<Drain::Request> in_flight(std::in_place, drain);
    bool close = !detail::WantsKeepAlive(req);
    Response res;
    // OPTIONS * asks about the server itself: answered here, without the handler.
    if (req.target != "*") {
      bool faulted = false;
      detail::SocketClientWatch client(tcp.socket());
      req.client = &client;
      try {
        co_await options.handler(req, res);
      } catch (const std::exception& e) {
        detail::LogPanic(remote_addr, e.what());
        faulted = true;
      } catch (...) {
        detail::LogPanic(remote_addr, "unknown exception");
        faulted = true;
      }
      req.client = nullptr;
      if (!faulted && !detail::ValidStatus(res.status)) {
        detail::LogPanic(remote_addr, "invalid status code " + std::to_string(res.status));
        faulted = true;
      }
      if (faulted) {
        tcp.close();  // no answer: the peer must not take a half-made one for the real thing
        co_return;
      }
    }

    if (drain != nullptr && drain->Draining()) {
      close = true;
    }
    std::string answer =
        detail::SerializeResponse(res, req, close, std::chrono::system_clock::now());
    // The answer holds a copy of the body: one is enough while a slow peer reads it.
    std::string().swap(res.body);
    tcp.expires_after(options.write_timeout);
    auto [ec, n] =
        co_await boost::asio::async_write(stream, boost::asio::buffer(answer), kAwaitTuple);
    std::string().swap(answer);
    res.memory.Release();
    counted_request.Done(req, detail::AnswerStatus(res));
    in_flight.reset();
    if (ec) {
      if (options.metrics != nullptr && tcp.TimedOut()) {
        options.metrics->AnswerCut(metrics::Limit::kTime);
      }
      tcp.close();
      co_return;
    }
    if (close) {
      co_await detail::CloseGracefully(stream);
      co_return;
    }
    // A large head or pipelined burst should not pin its memory for the connection's life.
    if (buffer.size() == 0 && buffer.capacity() > 4 * kReadChunk) {
      buffer.shrink_to_fit();
    }
  }
}

}  // namespace quillet::http

#pragma GCC diagnostic pop
