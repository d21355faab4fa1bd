#pragma once

#include "common/http/router.h"
#include "common/http/runtime.h"
#include "internal/config/config.h"

namespace quillet::server {

// The HTTPS branch of start-up: "Starting TLS Server", the TLS settings from conf.Ssl, then
// HTTPS (HTTP/2 by ALPN, else HTTP/1.x) through `router` until the listener fails. Every way
// out is a Fatal entry: "failed to get ssl config" or "Serving HTTPS".
[[noreturn]] void ServeHTTPS(http::Runtime& rt, const config::Conf& conf,
                             const http::Router& router);

}  // namespace quillet::server
