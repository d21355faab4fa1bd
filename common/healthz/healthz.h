#pragma once

// The health listener: port 8080, plain HTTP, answering "healthy" on "/healthz" whatever the
// state of the rest of the service, and on "/readyz" whether the service can do its work now
// when it was given a readiness probe. It has its own listener and multiplexer and writes no
// access line.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/error/error.h"
#include "common/http/message.h"
#include "common/http/runtime.h"
#include "common/http/server.h"

namespace quillet::healthz {

inline constexpr std::int64_t kPort = 8080;

// Whether the service can do its work now, as "/readyz" tells it. The probe is run on the home
// loop only, at most once per `ttl` and never twice at once: requests that come while one runs
// wait for its answer (up to `probe_timeout` from its start, then they are not ready), requests
// within `ttl` of the last answer take that one. Each failed probe writes one diagnostic line
// "readyz: not ready: <reason>". It must outlive the work it leaves on the home loop.
class Readiness {
 public:
  using Probe = std::function<boost::asio::awaitable<std::expected<void, Error>>()>;

  Readiness(boost::asio::any_io_executor home, Probe probe,
            std::chrono::steady_clock::duration ttl = std::chrono::seconds(1),
            std::chrono::steady_clock::duration probe_timeout = std::chrono::seconds(5));
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // The current answer; callable from any loop.
  boost::asio::awaitable<bool> Ready();
  // From now on not ready, without probing. Thread-safe.
  void SetStopping() { stopping_.store(true, std::memory_order_relaxed); }
  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }

 private:
  boost::asio::awaitable<bool> ReadyAtHome();
  boost::asio::awaitable<void> RunProbe();

  boost::asio::any_io_executor home_;
  Probe probe_;
  std::chrono::steady_clock::duration ttl_;
  std::chrono::steady_clock::duration probe_timeout_;
  std::atomic<bool> stopping_{false};
  // The members below are touched on the home loop only.
  bool probing_ = false;
  bool answered_ = false;
  bool overdue_logged_ = false;
  bool last_ = false;
  std::chrono::steady_clock::time_point last_at_{};
  boost::asio::steady_timer probe_done_;  // cancelled when a probe ends, waking its waiters
};

// The metrics in their text form, for "/metrics"; called on the health listener's loop.
using Scrape = std::function<std::string()>;

// Binds ":8080" (another `port` in tests) and serves newHealthzMux(readiness, scrape) until the
// listener fails; returns that failure (also a failure to bind). Never returns without an error
// and never logs (but for the readiness lines): its caller decides. `readiness` must outlive the
// listener.
boost::asio::awaitable<Error> Serve(http::Runtime& runtime, std::int64_t port = kPort,
                                    Readiness* readiness = nullptr, Scrape scrape = {});

// The multiplexer with its exact pattern "/healthz": paths not in clean form are redirected
// (301) to their clean form, other paths get a plain-text 404, CONNECT is matched as sent. When
// `readiness` is given, "/readyz" too: 200 "ready" or 503 "not ready"; when `scrape` is set,
// "/metrics" too: 200 with the metrics in the text exposition format.
http::Handler newHealthzMux(Readiness* readiness = nullptr, Scrape scrape = {});

// Answers 200 with the seven bytes "healthy" and no header of its own.
boost::asio::awaitable<void> healthz(http::Request& req, http::Response& res);

}  // namespace quillet::healthz
