// The JSON answer writer: escaping of one text, and whole answers of 1 to 10,000 sites.

#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "bench/sample_sites.h"
#include "common/json/json.h"
#include "internal/stub/server.gen.h"

namespace quillet::bench {
namespace {

void BM_AppendEscaped(benchmark::State& state, std::string_view text) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::AppendEscaped(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_AppendEscaped, plain_name, std::string_view("Frankfurt branch office 17"));
BENCHMARK_CAPTURE(BM_AppendEscaped, needs_escapes,
                  std::string_view("R&D <lab> \"north\"\twing \xe2\x80\xa8 12"));

// A new body string per answer, as each answer starts with an empty one.
void WriteList(benchmark::State& state, bool indent) {
  const stub::SiteList list{.SitesInfo = SampleSites(static_cast<std::size_t>(state.range(0)))};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body;
    json::Writer w(body, indent);
    stub::WriteJson(w, list);
    body.push_back('\n');
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetLabel(std::to_string(bytes) + " B per answer");
}

void BM_WriteSiteList(benchmark::State& state) { WriteList(state, false); }
BENCHMARK(BM_WriteSiteList)->Arg(1)->Arg(100)->Arg(10000);

void BM_WriteSiteListIndented(benchmark::State& state) { WriteList(state, true); }
BENCHMARK(BM_WriteSiteListIndented)->Arg(100);

}  // namespace
}  // namespace quillet::bench
