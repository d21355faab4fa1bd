#include "internal/server/https.h"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/http/server.h"
#include "common/http/tls_listener.h"
#include "common/vlog/vlog.h"
#include "internal/ssl/ssl.h"

namespace quillet::server {

void ServeHTTPS(http::Runtime& rt, const config::Conf& conf, const http::Router& router,
                OrderlyStop* stop) {
  namespace asio = boost::asio;
  vlog::Info("Starting TLS Server");
  auto tls = internal::ssl::NewTLSConfig(conf.Ssl.CrtPath, conf.Ssl.KeyPath, conf.Ssl.CaCertPath,
                                         conf.Ssl.Enabled, conf.Ssl.Mtls);
  if (!tls) {
    vlog::Fatal("failed to get ssl config", "error", tls.error());
  }

  auto server = http::Server::Listen(rt, conf.Server.Port, APIOptions(router, stop, "https"));
  if (!server) {
    vlog::Fatal("Serving HTTPS", "error", server.error());
  }
  // The handshakes use a copy of the settings with HTTP/2 added to its protocols.
  auto on_connection = http::NewTLSHandler(*tls, (*server)->Options());
  if (!on_connection) {
    server->reset();  // the port is released before the process ends
    vlog::Fatal("Serving HTTPS", "error", on_connection.error());
  }
  if (stop != nullptr) {
    stop->Arm(server->get());
  }
  asio::co_spawn(
      rt.Main(),
      [srv = std::move(*server), handler = std::move(*on_connection)]() -> asio::awaitable<void> {
        const Error err = co_await srv->Serve(handler);
        if (srv->Closed()) {
          co_return;  // the orderly stop closed it and ends the process
        }
        vlog::Fatal("Serving HTTPS", "error", err);
      },
      asio::detached);
  rt.Run();
  if (stop != nullptr) {
    stop->ExitIfStopped();
  }
  vlog::Fatal("Serving HTTPS", "error", Error("http: Server closed"));
}

}  // namespace quillet::server
