#include "internal/server/server.h"

#include <csignal>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/healthz/healthz.h"
#include "common/http/server.h"
#include "common/vlog/vlog.h"
#include "internal/config/config.h"

namespace quillet::server {
namespace {

namespace asio = boost::asio;

// Until the site routes are registered, every request reaching the router is unmatched.
asio::awaitable<void> NotFound(http::Request&, http::Response& res) {
  res.status = 404;
  res.SetHeader("Content-Type", "application/json; charset=UTF-8");
  res.body = "{\"message\":\"Not Found\"}\n";
  co_return;
}

// Step 6: the health listener on a task of its own; its failure is silent by design.
void StartHealthListener(http::Runtime& rt) {
  asio::co_spawn(
      rt.Main(), [&rt]() -> asio::awaitable<void> { co_await healthz::Serve(rt); }, asio::detached);
  // Let it bind before the API listener does, so the two always meet in the same order.
  rt.Main().poll();
  rt.Main().restart();
}

[[noreturn]] void ServeHTTP(http::Runtime& rt, const config::Conf& conf, http::Handler handler) {
  vlog::Info("Starting insecure HTTP server");
  auto server = http::Server::Listen(rt, conf.Server.Port, http::ServerOptions{.handler = handler});
  if (!server) {
    vlog::Fatal("Serving HTTP", "error", server.error());
  }
  asio::co_spawn(
      rt.Main(),
      [srv = std::move(*server)]() -> asio::awaitable<void> {
        const Error err = co_await srv->Serve();
        vlog::Fatal("Serving HTTP", "error", err);
      },
      asio::detached);
  rt.Run();
  vlog::Fatal("Serving HTTP", "error", Error("http: Server closed"));
}

[[noreturn]] void ServeHTTPS(http::Runtime&, const config::Conf&, http::Handler) {
  vlog::Info("Starting TLS Server");
  vlog::Fatal("failed to get ssl config", "error", Error("TLS is not available in this build"));
}

}  // namespace

void Start() {
  // A peer that closes early must cost us a failed write, never the process.
  std::signal(SIGPIPE, SIG_IGN);

  const config::Conf conf = config::Load();

  http::Handler router = NotFound;

  http::Runtime rt;
  StartHealthListener(rt);

  if (conf.Ssl.Enabled) {
    ServeHTTPS(rt, conf, router);
  }
  ServeHTTP(rt, conf, router);
}

}  // namespace quillet::server
