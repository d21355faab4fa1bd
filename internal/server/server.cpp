#include "internal/server/server.h"

#include <chrono>
#include <csignal>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/healthz/healthz.h"
#include "common/http/router.h"
#include "common/http/server.h"
#include "common/metrics/metrics.h"
#include "common/vlog/vlog.h"
#include "internal/config/config.h"
#include "internal/controller/site_controller.h"
#include "internal/repository/models.h"
#include "internal/server/access_log.h"
#include "internal/server/https.h"
#include "internal/server/stop.h"
#include "internal/stub/server.gen.h"

namespace quillet::server {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kBaseURL = "/api/v1/brivel/quillet";

// One JSON line per request that reaches the router, written after any error answer so that it
// shows the final status.
asio::awaitable<std::optional<Error>> AccessLog(http::Context& c, const http::HandlerFunc& next) {
  const auto start = std::chrono::steady_clock::now();
  const std::optional<Error> err = co_await next(c);
  if (err) {
    http::Router::HTTPErrorHandler(*err, c);
  }
  const auto latency = std::chrono::steady_clock::now() - start;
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
  if (!vlog::WriteStdout(line)) {
    co_return Error("write access line failed");
  }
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

[[noreturn]] void ServeHTTP(http::Runtime& rt, const config::Conf& conf, const http::Router& router,
                            OrderlyStop* stop) {
  vlog::Info("Starting insecure HTTP server");
  auto server = http::Server::Listen(rt, conf.Server.Port, APIOptions(router, stop, "http"));
  if (!server) {
    vlog::Fatal("Serving HTTP", "error", server.error());
  }
  if (stop != nullptr) {
    stop->Arm(server->get());
  }
  asio::co_spawn(
      rt.Main(),
      [srv = std::move(*server)]() -> asio::awaitable<void> {
        const Error err = co_await srv->Serve();
        if (srv->Closed()) {
          co_return;  // the orderly stop closed it and ends the process
        }
        vlog::Fatal("Serving HTTP", "error", err);
      },
      asio::detached);
  rt.Run();
  if (stop != nullptr) {
    stop->ExitIfStopped();
  }
  vlog::Fatal("Serving HTTP", "error", Error("http: Server closed"));
}

}  // namespace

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

void Start() {
  // A peer that closes early must cost us a failed write, never the process.
  std::signal(SIGPIPE, SIG_IGN);

  const config::Conf conf = config::Load();

  if (auto swagger = stub::GetSwagger(); !swagger) {
    vlog::Fatal("failed to get swagger stub", "error", swagger.error());
  }

  http::Router router;
  router.Use(AccessLog);

  auto controller = controller::NewSiteController();
  if (!controller) {
    vlog::Fatal("failed to init API controller", "error", controller.error());
  }

  stub::RegisterHandlersWithBaseURL(router, **controller, kBaseURL);
  const std::string base(kBaseURL);
  metrics::SetRoutes({{base + "/sites", "/sites"},
                      {base + "/sites/search", "/sites/search"},
                      {base + "/sites/:site-id", "/sites/{site-id}"}});
  metrics::AddCollector(CollectPool);

  http::Runtime rt;
  // Both live as long as the process: the health listener's tasks keep pointing at them.
  auto* readiness = new healthz::Readiness(rt.Main().get_executor(), ProbeDatabase);
  StartHealthListener(rt, *readiness);
  OrderlyStop* stop = nullptr;
  if (conf.Server.ShutdownGrace > 0) {
    stop = new OrderlyStop(rt, *readiness, std::chrono::seconds(conf.Server.ShutdownGrace));
  }

  if (conf.Ssl.Enabled) {
    ServeHTTPS(rt, conf, router, stop);
  }
  ServeHTTP(rt, conf, router, stop);
}

}  // namespace quillet::server
