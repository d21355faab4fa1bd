#pragma once

// HTTPS on an accepted connection: the TLS handshake (bounded by the head time limit), then
// HTTP/2 when ALPN chose "h2" and HTTP/1.x otherwise, through the listener's handler.
//
// A failed handshake is written to the diagnostic log as "http: TLS handshake error from
// <addr>: <error>". A client that speaks plain HTTP to the port gets "HTTP/1.0 400 Bad
// Request" with a one-line explanation and is closed, and nothing is logged.

#include <expected>
#include <memory>

#include "common/error/error.h"
#include "common/http/server.h"
#include "common/ssl/ssl.h"

namespace quillet::http {

// A connection handler for Server::Serve that speaks HTTPS with a copy of `config`, to whose
// ALPN protocols "h2" and then "http/1.1" are added where missing. Fails when no server context
// can be made of the settings; without a certificate the error is "open : no such file or
// directory".
std::expected<Server::ConnectionHandler, Error> NewTLSHandler(
    ssl::Config config, std::shared_ptr<const ServerOptions> options);

}  // namespace quillet::http
