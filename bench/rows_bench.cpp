// Row decoding and conversion: the binary rows of a site query read into DgsSite records, and
// those records turned into API sites. The rows sit in a result built in memory with the same
// column types and binary form that the server sends.

#include <libpq-fe.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/sample_sites.h"
#include "common/pg/result.h"
#include "internal/repository/models.h"
#include "internal/repository/utils.h"

namespace quillet::bench {
namespace {

constexpr Oid kTextOid = 25;
constexpr Oid kTimestamptzOid = 1184;
// Microseconds from 1970-01-01 to the server's epoch, 2000-01-01 UTC.
constexpr std::int64_t kServerEpochMicros = 946684800LL * 1000000;

std::string BigEndian64(std::int64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

// A result shaped like the answer to SELECT * FROM "dgs_sites", in binary form.
pg::Result SiteRows(const std::vector<repository::DgsSite>& records) {
  PGresult* res = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  std::array<char*, 6> names = {
      const_cast<char*>("site_id"),    const_cast<char*>("site_display_name"),
      const_cast<char*>("site_type"),  const_cast<char*>("created_at"),
      const_cast<char*>("updated_at"), const_cast<char*>("lm_status")};
  std::array<PGresAttDesc, 6> attrs{};
  for (int i = 0; i < 6; ++i) {
    const bool time = i == 3 || i == 4;
    attrs[static_cast<std::size_t>(i)] = PGresAttDesc{.name = names[static_cast<std::size_t>(i)],
                                                      .tableid = 0,
                                                      .columnid = i + 1,
                                                      .format = 1,
                                                      .typid = time ? kTimestamptzOid : kTextOid,
                                                      .typlen = time ? 8 : -1,
                                                      .atttypmod = -1};
  }
  PQsetResultAttrs(res, 6, attrs.data());
  const auto set = [&](int row, int col, const std::string& v) {
    PQsetvalue(res, row, col, const_cast<char*>(v.data()), static_cast<int>(v.size()));
  };
  for (std::size_t r = 0; r < records.size(); ++r) {
    const auto& s = records[r];
    const int row = static_cast<int>(r);
    set(row, 0, s.SiteId);
    set(row, 1, s.SiteDisplayName);
    set(row, 2, s.SiteType);
    set(row, 3, BigEndian64(s.CreatedAt.time_since_epoch().count() - kServerEpochMicros));
    if (s.UpdatedAt) {
      set(row, 4, BigEndian64(s.UpdatedAt->time_since_epoch().count() - kServerEpochMicros));
    } else {
      PQsetvalue(res, row, 4, nullptr, -1);
    }
    set(row, 5, s.LMStatus);
  }
  return pg::Result(res);
}

void BM_ScanSites(benchmark::State& state) {
  const auto records = SampleRecords(static_cast<std::size_t>(state.range(0)));
  const pg::Result res = SiteRows(records);
  for (auto _ : state) {
    std::vector<repository::DgsSite> sites;
    const auto cols = repository::SiteColumns::Of(res);
    sites.reserve(static_cast<std::size_t>(res.Rows()));
    for (int row = 0; row < res.Rows(); ++row) {
      auto site = repository::ScanSite(res, cols, row);
      if (!site) {
        state.SkipWithError(site.error().Text().c_str());
        return;
      }
      sites.push_back(std::move(*site));
    }
    benchmark::DoNotOptimize(sites.data());
  }
  // The decoded rows must be the records the result was built from.
  const auto cols = repository::SiteColumns::Of(res);
  for (int row = 0; row < res.Rows(); ++row) {
    auto site = repository::ScanSite(res, cols, row);
    if (!site || *site != records[static_cast<std::size_t>(row)]) {
      state.SkipWithError("decoded row differs from its record");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScanSites)->Arg(1)->Arg(100)->Arg(10000);

void BM_ModelToStub(benchmark::State& state) {
  const auto records = SampleRecords(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto sites = repository::ModelToStub(records);
    benchmark::DoNotOptimize(sites.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ModelToStub)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace
}  // namespace quillet::bench
