#pragma once

#include <string_view>

#include "common/http/router.h"
#include "common/http/runtime.h"
#include "common/http/server.h"
#include "internal/config/config.h"
#include "internal/server/stop.h"

namespace quillet::server {

// The HTTPS branch of start-up: "Starting TLS Server", the TLS settings from conf.Ssl, then
// HTTPS (HTTP/2 by ALPN, else HTTP/1.x) through `router` until the listener fails. Every way
// out is a Fatal entry: "failed to get ssl config" or "Serving HTTPS", but for an orderly
// stop when `stop` is given.
// The options of an API listener named `listener` in the metrics: requests go to `router`, and
// connections take part in `stop` when it is given.
http::ServerOptions APIOptions(const http::Router& router, OrderlyStop* stop,
                               std::string_view listener);

[[noreturn]] void ServeHTTPS(http::Runtime& rt, const config::Conf& conf,
                             const http::Router& router, OrderlyStop* stop);

}  // namespace quillet::server
