// The access line of one request as the service writes it after every answer, and what writing
// the lines of one loop turn costs.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "common/http/message.h"
#include "common/vlog/vlog.h"
#include "internal/server/access_log.h"

namespace quillet::bench {
namespace {

// A GET by id as wrk sends it, answered with one site.
struct Exchange {
  Exchange() {
    req.method = "GET";
    req.target = "/api/v1/brivel/quillet/sites/1000002654435761";
    req.path = req.target;
    req.host = "127.0.0.1:8000";
    req.headers = {{"Host", "127.0.0.1:8000"}, {"User-Agent", "wrk/4.1"}, {"Accept", "*/*"}};
    req.remote_addr = "127.0.0.1:51234";
    res.status = 200;
    res.headers = {{"Content-Type", "application/json; charset=UTF-8"}};
    res.body.assign(160, 'x');
  }
  void Append(std::string& line) const {
    server::AppendAccessLine(line, server::AccessEntry{.request = req,
                                                       .response = res,
                                                       .error = "",
                                                       .latency = std::chrono::microseconds(412),
                                                       .now = std::chrono::system_clock::now()});
  }

  http::Request req;
  http::Response res;
};

void BM_AppendAccessLine(benchmark::State& state) {
  const Exchange ex;
  std::string line;
  line.reserve(256);
  for (auto _ : state) {
    line.clear();
    ex.Append(line);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_AppendAccessLine);

// Stdout goes to /dev/null while the object lives, so that only the cost of the calls counts.
class StdoutToNull {
 public:
  StdoutToNull() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~StdoutToNull() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutToNull(const StdoutToNull&) = delete;
  StdoutToNull& operator=(const StdoutToNull&) = delete;

 private:
  int saved_;
};

// range(0) access lines per loop turn, each in a write of its own (as before batching).
void BM_AccessLinesEachWritten(benchmark::State& state) {
  std::string line;
  Exchange().Append(line);
  const StdoutToNull null;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      vlog::WriteStdout(line);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AccessLinesEachWritten)->Arg(1)->Arg(8)->Arg(64);

// The same lines held and written together at the end of the turn, as the service does.
void BM_AccessLinesHeldPerTurn(benchmark::State& state) {
  std::string line;
  Exchange().Append(line);
  const StdoutToNull null;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      vlog::HoldStdout(line);
    }
    vlog::FlushHeldStdout();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AccessLinesHeldPerTurn)->Arg(1)->Arg(8)->Arg(64);

}  // namespace
}  // namespace quillet::bench
