// Route matching: the path the router matches, and one request served by a router holding the
// site routes (handlers that answer at once, no middleware). Serving runs a coroutine on a loop,
// so the spawn-and-run cost alone is measured too, to be subtracted.

#include <optional>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/http/message.h"
#include "common/http/router.h"
#include "internal/stub/server.gen.h"

namespace quillet::bench {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kBase = "/api/v1/brivel/quillet";

// Handlers for the three generated site routes that answer at once, so a served request costs only
// matching, dispatch and the coroutine frames.
class Answering : public stub::ServerInterface {
 public:
  stub::HandlerResult GetAllSites(http::Context& ctx) override { return Answer(ctx); }
  // The id parsed from the path arrives here and is ignored.
  stub::HandlerResult GetSiteById(http::Context& ctx, std::string) override { return Answer(ctx); }
  stub::HandlerResult GetSiteByName(http::Context& ctx) override { return Answer(ctx); }

 private:
  // Sets a 200 with no content and returns an empty result, so the router has no error to turn
  // into an answer.
  static stub::HandlerResult Answer(http::Context& ctx) {
    ctx.NoContent(200);
    co_return std::nullopt;
  }
};

void BM_RoutingPath(benchmark::State& state) {
  const std::string raw = std::string(kBase) + "/sites/1000002654435761";
  for (auto _ : state) {
    auto path = http::RoutingPath(raw);
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_RoutingPath);

// Spawns an empty coroutine and drains the loop each turn, the same frame as every BM_RouterServe
// turn; subtract its time from those results.
void BM_SpawnBaseline(benchmark::State& state) {
  asio::io_context loop;
  for (auto _ : state) {
    asio::co_spawn(
        loop, []() -> asio::awaitable<void> { co_return; }, asio::detached);
    loop.run();
    // run() leaves the context stopped once it runs out of work; without restart() the next turn's
    // run() would return at once.
    loop.restart();
  }
}
BENCHMARK(BM_SpawnBaseline);

void BM_RouterServe(benchmark::State& state, std::string_view method, std::string_view path) {
  Answering handlers;
  http::Router router;
  stub::RegisterHandlersWithBaseURL(router, handlers, kBase);

  http::Request req;
  req.method = method;
  req.path = std::string(kBase) + std::string(path);
  req.target = req.path;
  req.host = "127.0.0.1:8000";
  req.remote_addr = "127.0.0.1:51234";
  int status = 0;
  asio::io_context loop;
  for (auto _ : state) {
    // A fresh Response each turn, so headers and body set in one turn never carry into the next.
    http::Response res;
    asio::co_spawn(loop, router.Serve(req, res), asio::detached);
    loop.run();
    loop.restart();
    // The last status goes into the label, so a case that matched the wrong route (or, for
    // not_found, whatever the router answers for an unknown path) shows in the output.
    status = res.status;
  }
  state.SetLabel("status " + std::to_string(status));
}
BENCHMARK_CAPTURE(BM_RouterServe, by_id, std::string_view("GET"),
                  std::string_view("/sites/1000002654435761"));
BENCHMARK_CAPTURE(BM_RouterServe, search, std::string_view("POST"),
                  std::string_view("/sites/search"));
BENCHMARK_CAPTURE(BM_RouterServe, all, std::string_view("GET"), std::string_view("/sites"));
BENCHMARK_CAPTURE(BM_RouterServe, not_found, std::string_view("GET"),
                  std::string_view("/nothing/here"));

}  // namespace
}  // namespace quillet::bench
