// What counting costs on the request path: one answered request, one statement, and a scrape.

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "common/metrics/metrics.h"

namespace quillet::bench {
namespace {

constexpr std::string_view kRoute = "/api/v1/brivel/quillet/sites/:site-id";

void SetUp() {
  metrics::SetRoutes({{"/api/v1/brivel/quillet/sites", "/sites"},
                      {"/api/v1/brivel/quillet/sites/search", "/sites/search"},
                      {std::string(kRoute), "/sites/{site-id}"}});
}

// A request as the HTTP layer counts it: started, then answered.
void BM_CountRequest(benchmark::State& state) {
  SetUp();
  metrics::Listener* api = metrics::Listener::Get("bench");
  for (auto _ : state) {
    api->RequestStarted();
    api->RequestDone(kRoute, "GET", 200, metrics::Protocol::kHttp11,
                     std::chrono::microseconds(412));
  }
}
// Two threads at once: each has counters of its own, so the cost stays the same.
BENCHMARK(BM_CountRequest)->Threads(1)->Threads(2);

// A statement as the pool counts it: the wait for a connection, then the outcome.
void BM_CountStatement(benchmark::State& state) {
  for (auto _ : state) {
    metrics::DbWaited(std::chrono::microseconds(2));
    metrics::DbStatement("site_by_id", metrics::Outcome::kOk, std::chrono::microseconds(180));
  }
}
BENCHMARK(BM_CountStatement)->Threads(1)->Threads(2);

void BM_Scrape(benchmark::State& state) {
  SetUp();
  metrics::Listener::Get("bench")->RequestStarted();
  for (auto _ : state) {
    benchmark::DoNotOptimize(metrics::Scrape("bench"));
  }
}
BENCHMARK(BM_Scrape)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillet::bench
