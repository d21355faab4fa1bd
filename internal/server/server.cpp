#include "internal/server/server.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/healthz/healthz.h"
#include "common/http/answer_budget.h"
#include "common/http/router.h"
#include "common/http/server.h"
#include "common/http/tls_listener.h"
#include "common/metrics/metrics.h"
#include "common/vlog/vlog.h"
#include "internal/config/config.h"
#include "internal/controller/site_controller.h"
#include "internal/repository/models.h"
#include "internal/server/access_log.h"
#include "internal/server/stop.h"
#include "internal/ssl/ssl.h"
#include "internal/stub/server.gen.h"

namespace quillet::server {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kBaseURL = "/api/v1/brivel/quillet";

// server.answerMemory when the configuration leaves it at 0 or less, in MiB. Measured with lists
// of 10,000 sites (1.3 MB each): 64 connections reading them as fast as they can peak at about
// 55 MiB in all, and 400 HTTP/2 clients over TLS that never read theirs at about 110 MiB (135
// with 64 MiB).
constexpr std::int64_t kDefaultAnswerMemoryMiB = 32;

// One JSON line per request that reaches the router, written after any error answer so that it
// shows the final status. The lines of one loop turn share one write (WriteAccessLine) at the
// end of the turn, so a failing stdout is reported on stderr and never becomes an error answer.
asio::awaitable<std::optional<Error>> AccessLog(http::Context& c, const http::HandlerFunc& next) {
  const auto start = std::chrono::steady_clock::now();
  const std::optional<Error> err = co_await next(c);
  if (err) {
    http::Router::HTTPErrorHandler(*err, c);
  }
  const auto latency = std::chrono::steady_clock::now() - start;
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  // Each loop thread reuses its own line buffer; the line is built without suspending.
  thread_local std::string line = [] {
    std::string s;
    s.reserve(256);
    return s;
  }();
  line.clear();
  AppendAccessLine(line, AccessEntry{.request = c.Req(),
                                     .response = c.Res(),
                                     .error = err ? std::string_view(err->Text()) : "",
                                     .latency = latency,
                                     .now = std::chrono::system_clock::now()});
  WriteAccessLine(loop, line);
  co_return std::nullopt;
}

// Ready when the database runs the empty statement now; a failure is for /readyz to report,
// not for the statement log.
asio::awaitable<std::expected<void, Error>> ProbeDatabase() {
  if (repository::dbHandle == nullptr) {
    co_return std::unexpected(Error("no database connection pool"));
  }
  const pg::Statement probe{.sql = ";",
                            .name = "readiness",
                            .protocol = pg::Protocol::kSimple,
                            .error_entries = pg::ErrorEntries::kSkip};
  std::expected<void, Error> ran = co_await repository::dbHandle->Run(probe);
  co_return ran;
}

// The database pool's own figures, read when the metrics are scraped.
void CollectPool(std::vector<prometheus::MetricFamily>& out) {
  if (repository::dbHandle == nullptr) {
    return;
  }
  const pg::Pool::Stats stats = repository::dbHandle->GetStats();
  auto gauge = [&out](std::string name, std::string help, double value) {
    prometheus::ClientMetric m;
    m.gauge.value = value;
    out.push_back(prometheus::MetricFamily{.name = std::move(name),
                                           .help = std::move(help),
                                           .type = prometheus::MetricType::Gauge,
                                           .metric = {m}});
  };
  gauge("quillet_db_connections_open", "Database connections open or being opened.", stats.open);
  gauge("quillet_db_connections_idle", "Database connections open and idle.", stats.idle);
  gauge("quillet_db_connections_in_use", "Database connections running a statement.",
        stats.open - stats.idle);
  gauge("quillet_db_statements_waiting", "Statements waiting for a database connection.",
        stats.waiting);
  gauge("quillet_db_unnamed_statements",
        "1 when statements go unnamed (configured, or switched to because prepared statements "
        "did not last on the connections), else 0.",
        stats.unnamed ? 1 : 0);
}

// The health listener on a task of its own; its failure is silent by design.
void StartHealthListener(http::Runtime& rt, healthz::Readiness& readiness) {
  asio::co_spawn(
      rt.Main(),
      [&rt, &readiness]() -> asio::awaitable<void> {
        co_await healthz::Serve(rt, healthz::kPort, &readiness,
                                [] { return metrics::Scrape(QUILLET_VERSION); });
      },
      asio::detached);
  // Let it bind before the API listener does, so the two always meet in the same order.
  rt.Main().poll();
  rt.Main().restart();
}

// The budget of list answers waiting to be written. As many are built at once as there are
// loops: building one is work for a core, and the database connections left over serve the
// small requests meanwhile. When a burst of them is over and none has been asked for a
// second, the loops give the memory they kept back to the system.
http::AnswerBudget::Options AnswerMemory(const config::Conf& conf, http::Runtime& rt) {
  const std::int64_t mib =
      conf.Server.AnswerMemory > 0 ? conf.Server.AnswerMemory : kDefaultAnswerMemoryMiB;
  return {.limit = static_cast<std::size_t>(std::min<std::int64_t>(mib, std::int64_t{1} << 30))
                   << 20,
          .max_building = rt.Loops(),
          .idle_hook = [&rt] { rt.GiveBackMemory(); },
          .idle_loop = rt.Main().get_executor()};
}

// The options of an API listener named `listener` in the metrics: requests go to `router`, and
// connections take part in `stop` when it is given.
http::ServerOptions APIOptions(const http::Router& router, OrderlyStop* stop,
                               std::string_view listener) {
  http::ServerOptions options;
  options.handler = [&router](http::Request& req, http::Response& res) {
    return router.Serve(req, res);
  };
  if (stop != nullptr) {
    options.drain = stop->Drain();
  }
  options.metrics = metrics::Listener::Get(listener);
  return options;
}

// Serves the API on server.port through `router` until the listener fails: HTTPS (HTTP/2 by
// ALPN, else HTTP/1.x) with the TLS settings of conf.Ssl when it is enabled, else plain HTTP/1.
// Every way out is a Fatal entry ("failed to get ssl config", or "Serving HTTP[S]"), but for an
// orderly stop when `stop` is given.
[[noreturn]] void ServeAPI(http::Runtime& rt, const config::Conf& conf, const http::Router& router,
                           OrderlyStop* stop) {
  const bool https = conf.Ssl.Enabled;
  const char* const failure = https ? "Serving HTTPS" : "Serving HTTP";
  std::optional<ssl::Config> tls;
  if (https) {
    vlog::Info("Starting TLS Server");
    auto loaded = internal::ssl::NewTLSConfig(conf.Ssl.CrtPath, conf.Ssl.KeyPath,
                                              conf.Ssl.CaCertPath, conf.Ssl.Enabled, conf.Ssl.Mtls);
    if (!loaded) {
      vlog::Fatal("failed to get ssl config", "error", loaded.error());
    }
    tls = std::move(*loaded);
  } else {
    vlog::Info("Starting insecure HTTP server");
  }

  auto server = http::Server::Listen(rt, conf.Server.Port,
                                     APIOptions(router, stop, https ? "https" : "http"));
  if (!server) {
    vlog::Fatal(failure, "error", server.error());
  }
  http::Server::ConnectionHandler on_connection;  // none: HTTP/1 on the plain connection
  if (tls) {
    // The handshakes use a copy of the settings with HTTP/2 added to its protocols.
    auto handler = http::NewTLSHandler(std::move(*tls), (*server)->Options());
    if (!handler) {
      server->reset();  // the port is released before the process ends
      vlog::Fatal(failure, "error", handler.error());
    }
    on_connection = std::move(*handler);
  }
  if (stop != nullptr) {
    stop->Arm(server->get());
  }
  asio::co_spawn(
      rt.Main(),
      [srv = std::move(*server), handler = std::move(on_connection),
       failure]() -> asio::awaitable<void> {
        const Error err = co_await srv->Serve(handler);
        if (srv->Closed()) {
          co_return;  // the orderly stop closed it and ends the process
        }
        vlog::Fatal(failure, "error", err);
      },
      asio::detached);
  rt.Run();
  if (stop != nullptr) {
    stop->ExitIfStopped();
  }
  vlog::Fatal(failure, "error", Error("http: Server closed"));
}

}  // namespace

void Start() {
  // A peer that closes early must cost us a failed write, never the process.
  std::signal(SIGPIPE, SIG_IGN);

  const config::Conf conf = config::Load();

  if (auto swagger = stub::GetSwagger(); !swagger) {
    vlog::Fatal("failed to get swagger stub", "error", swagger.error());
  }

  http::Router router;
  router.Use(AccessLog);

  http::Runtime rt;
  // Lives as long as the process: answers being written hold room in it.
  auto* budget = new http::AnswerBudget(AnswerMemory(conf, rt));
  auto controller = controller::NewSiteController(budget);
  if (!controller) {
    vlog::Fatal("failed to init API controller", "error", controller.error());
  }

  stub::RegisterHandlersWithBaseURL(router, **controller, kBaseURL);
  const std::string base(kBaseURL);
  metrics::SetRoutes({{base + "/sites", "/sites"},
                      {base + "/sites/search", "/sites/search"},
                      {base + "/sites/:site-id", "/sites/{site-id}"}});
  metrics::AddCollector(CollectPool);

  // Both live as long as the process: the health listener's tasks keep pointing at them.
  auto* readiness = new healthz::Readiness(rt.Main().get_executor(), ProbeDatabase);
  StartHealthListener(rt, *readiness);
  OrderlyStop* stop = nullptr;
  if (conf.Server.ShutdownGrace > 0) {
    stop = new OrderlyStop(rt, *readiness, std::chrono::seconds(conf.Server.ShutdownGrace));
  }

  ServeAPI(rt, conf, router, stop);
}

}  // namespace quillet::server
