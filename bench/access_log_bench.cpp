// The access line of one request as the service writes it after every answer.

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "common/http/message.h"
#include "internal/server/access_log.h"

namespace quillet::bench {
namespace {

void BM_AppendAccessLine(benchmark::State& state) {
  http::Request req;
  req.method = "GET";
  req.target = "/api/v1/brivel/quillet/sites/1000002654435761";
  req.path = req.target;
  req.host = "127.0.0.1:8000";
  req.headers = {{"Host", "127.0.0.1:8000"}, {"User-Agent", "wrk/4.1"}, {"Accept", "*/*"}};
  req.remote_addr = "127.0.0.1:51234";
  http::Response res;
  res.status = 200;
  res.headers = {{"Content-Type", "application/json; charset=UTF-8"}};
  res.body.assign(160, 'x');

  std::string line;
  line.reserve(256);
  for (auto _ : state) {
    line.clear();
    server::AppendAccessLine(line, server::AccessEntry{.request = req,
                                                       .response = res,
                                                       .error = "",
                                                       .latency = std::chrono::microseconds(412),
                                                       .now = std::chrono::system_clock::now()});
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_AppendAccessLine);

}  // namespace
}  // namespace quillet::bench
