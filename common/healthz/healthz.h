#pragma once

// The health listener: port 8080, plain HTTP, answering "healthy" on "/healthz" whatever the
// state of the rest of the service. It has its own listener and multiplexer and writes no
// access line.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "common/error/error.h"
#include "common/http/message.h"
#include "common/http/runtime.h"
#include "common/http/server.h"

namespace quillet::healthz {

inline constexpr std::int64_t kPort = 8080;

// Binds ":8080" and serves until the listener fails; returns that failure (also a failure to
// bind). Never returns without an error and never logs: its caller decides.
boost::asio::awaitable<Error> Serve(http::Runtime& runtime);
// The same on another port (tests).
boost::asio::awaitable<Error> Serve(http::Runtime& runtime, std::int64_t port);

// The multiplexer with its one exact pattern "/healthz": paths not in clean form are redirected
// (301) to their clean form, other paths get a plain-text 404, CONNECT is matched as sent.
http::Handler newHealthzMux();

// Answers 200 with the seven bytes "healthy" and no header of its own.
boost::asio::awaitable<void> healthz(http::Request& req, http::Response& res);

}  // namespace quillet::healthz
