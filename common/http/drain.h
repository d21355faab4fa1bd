#pragma once

// The orderly stop of the listeners' connections. A Drain is shared by the listeners that take
// part (ServerOptions::drain); without one, sessions behave as if no stop ever came.
//
// Once Start() is called: HTTP/1 sessions answer their next request with "Connection: close"
// and those resting between requests are closed; HTTP/2 sessions get a GOAWAY naming the last
// stream they took, finish those streams and close. Connections and requests are counted with
// atomics; everything else a session keeps stays on its own loop, reached by posting to it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/http/runtime.h"

namespace quillet::http {

class Drain {
 public:
  // `runtime` must outlive the Drain; the Drain must outlive every session that uses it.
  explicit Drain(Runtime& runtime);
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // Starts draining every loop's sessions. Call on the main loop, once.
  void Start();
  bool Draining() const { return draining_.load(std::memory_order_acquire); }

  // Connections being served (TLS handshakes not included) and requests being handled or
  // answered, on all loops.
  std::int64_t Connections() const { return connections_.load(std::memory_order_acquire); }
  std::int64_t Requests() const { return requests_.load(std::memory_order_acquire); }

  // On the main loop after Start(): returns true once no connection is left, false when
  // `grace` passes first.
  boost::asio::awaitable<bool> WaitDone(std::chrono::steady_clock::duration grace);

  // One served connection, from the session's start to its end, on the session's loop.
  // `on_drain` runs there when draining starts (at once if it already has).
  class Connection {
   public:
    Connection(Drain* drain, const boost::asio::any_io_executor& loop,
               std::function<void()> on_drain);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Drain* drain_;
    boost::asio::execution_context* loop_ = nullptr;
    std::function<void()> on_drain_;
    Connection* prev_ = nullptr;
    Connection* next_ = nullptr;
  };

  // One request, from the end of its reading to the end of its answer.
  class Request {
   public:
    explicit Request(Drain* drain) : drain_(drain) {
      if (drain_ != nullptr) {
        drain_->requests_.fetch_add(1, std::memory_order_acq_rel);
      }
    }
    ~Request() {
      if (drain_ != nullptr) {
        drain_->requests_.fetch_sub(1, std::memory_order_acq_rel);
      }
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

   private:
    Drain* drain_;
  };

 private:
  void ConnectionEnded();

  Runtime& runtime_;
  std::atomic<bool> draining_{false};
  std::atomic<std::int64_t> connections_{0};
  std::atomic<std::int64_t> requests_{0};
  boost::asio::steady_timer done_;  // on the main loop; cancelled when the last connection ends
};

}  // namespace quillet::http
