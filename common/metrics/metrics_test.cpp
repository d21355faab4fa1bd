/*
 * Exercises the metrics API end to end: each test records through `Listener`, the database
 * functions or `AddCollector`, calls `Scrape` and reads single samples back out of the text with
 * `Sample`. The tests share the process-wide metrics state, so each uses label values of its own
 * ("unit", "unit_lookup", "unit_collected") and checks only its own series. Between them they
 * cover counts from several threads (one already ended), unknown routes and methods collapsing to
 * "other", cumulative histogram buckets, database statement and connection counters, and families
 * added by a collector.
 */
#include "common/metrics/metrics.h"

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillet::metrics {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// The value of the sample written exactly as `series` (name and labels), or -1 when absent.
double Sample(const std::string& text, const std::string& series) {
  // The trailing space makes the match exact: without it "unit_collected" would also match a line
  // such as "unit_collected_total 3".
  const std::string start = series + " ";
  for (std::size_t pos = 0; pos < text.size();) {
    // The last line may lack a line feed; npos then ends the line at the end of the text.
    const std::size_t end = text.find('\n', pos);
    const std::string_view line(text.data() + pos,
                                (end == std::string::npos ? text.size() : end) - pos);
    if (line.starts_with(start)) {
      // Everything after the separating space is the value.
      return std::stod(std::string(line.substr(start.size())));
    }
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  // -1 tells an absent series apart from a real 0, which the in-flight gauge is expected to read.
  return -1;
}

TEST(MetricsTest, RequestsFromEveryThreadAddUpUnderTheirLabels) {
  // Router patterns on the left, metric labels on the right; the tests look the series up under
  // the right-hand labels.
  SetRoutes({{"/base/sites", "/sites"}, {"/base/sites/:site-id", "/sites/{site-id}"}});
  Listener* api = Listener::Get("unit");
  EXPECT_EQ(Listener::Get("unit"), api);
  auto serve = [api](std::string_view route, std::string_view method, int status, milliseconds t) {
    api->RequestStarted();
    api->RequestDone(route, method, status, Protocol::kHttp11, t);
  };
  // A thread that has ended still counts, as does the current one.
  std::thread([&] {
    serve("/base/sites", "GET", 200, milliseconds(3));
    serve("/base/sites/:site-id", "GET", 404, milliseconds(30));
  }).join();
  serve("/base/sites", "GET", 200, milliseconds(3));
  // An empty route and an unknown method are both expected under "other".
  serve("", "BREW", 404, milliseconds(0));
  // Lowercase "get" is expected under method "other" while its route still counts as "/sites".
  serve("/base/sites", "get", 405, milliseconds(0));
  api->ConnectionOpened(true);
  api->AnswerCut(Limit::kSize);

  const std::string text = Scrape("1.2.3");
  const std::string base = R"(quillet_http_requests_total{listener="unit",)";
  const struct {
    std::string labels;
    double want;
  } cases[] = {
      {R"(route="/sites",method="GET",code="200",protocol="HTTP/1.1"})", 2},
      {R"(route="/sites/{site-id}",method="GET",code="404",protocol="HTTP/1.1"})", 1},
      {R"(route="other",method="other",code="404",protocol="HTTP/1.1"})", 1},
      {R"(route="/sites",method="other",code="405",protocol="HTTP/1.1"})", 1},
  };
  // "/sites" GET 200 was served twice, once on the ended thread and once here, so the counts from
  // both threads must add up to 2.
  for (const auto& c : cases) {
    EXPECT_EQ(Sample(text, base + c.labels), c.want) << c.labels;
  }
  // Every RequestStarted above was paired with a RequestDone, so nothing is left in flight.
  EXPECT_EQ(Sample(text, R"(quillet_http_requests_in_flight{listener="unit"})"), 0);
  EXPECT_EQ(Sample(text, R"(quillet_http_connections{listener="unit",protocol="HTTP/2"})"), 1);
  EXPECT_EQ(Sample(text, R"(quillet_http_answers_cut_total{listener="unit",limit="size"})"), 1);
  // Buckets are cumulative: 0 ms falls under the first bound, 3 ms under 5 ms.
  const std::string hist = R"(quillet_http_request_duration_seconds_bucket{route="/sites",le=")";
  // The "/sites" histogram is labelled by route alone and holds three samples: 3 ms, 3 ms (two GET
  // 200s) and 0 ms (the 405), so the buckets read 1, 1, 3, 3.
  EXPECT_EQ(Sample(text, hist + R"(0.0001"})"), 1);
  EXPECT_EQ(Sample(text, hist + R"(0.0025"})"), 1);
  EXPECT_EQ(Sample(text, hist + R"(0.005"})"), 3);
  EXPECT_EQ(Sample(text, hist + R"(+Inf"})"), 3);
  EXPECT_EQ(
      Sample(text, R"(quillet_http_request_duration_seconds_count{route="/sites/{site-id}"})"), 1);
  EXPECT_EQ(Sample(text, R"(quillet_build_info{version="1.2.3"})"), 1);
  EXPECT_THAT(text, HasSubstr("# TYPE quillet_http_requests_total counter\n"));
  EXPECT_GT(Sample(text, "process_resident_memory_bytes"), 0);
  EXPECT_GT(Sample(text, "process_open_fds"), 2);
}

TEST(MetricsTest, StatementsCountByNameTextAndOutcome) {
  // Two copies of one name (as two translation units may hold) are one series.
  static const char kOne[] = "unit_lookup";
  static const char kTwo[] = "unit_lookup";
  // One call per outcome, split between the two copies and two threads, so each outcome series
  // must read 1 and the duration count 3.
  DbStatement(kOne, Outcome::kOk, milliseconds(1));
  std::thread([] { DbStatement(kTwo, Outcome::kNotFound, milliseconds(1)); }).join();
  DbStatement(kTwo, Outcome::kError, milliseconds(1));
  DbConnectAttempt("db-a", true);
  DbConnectAttempt("db-a", false);

  const std::string text = Scrape("x");
  for (const char* outcome : {"ok", "not_found", "error"}) {
    EXPECT_EQ(Sample(text, std::string(R"(quillet_db_statements_total{statement="unit_lookup",)") +
                               "outcome=\"" + outcome + "\"}"),
              1)
        << outcome;
  }
  EXPECT_EQ(Sample(text, R"(quillet_db_statement_duration_seconds_count{statement="unit_lookup"})"),
            3);
  // Two attempts on "db-a", one of them failed.
  EXPECT_EQ(Sample(text, R"(quillet_db_connection_attempts_total{host="db-a"})"), 2);
  EXPECT_EQ(Sample(text, R"(quillet_db_connection_failures_total{host="db-a"})"), 1);
}

TEST(MetricsTest, CollectorsAddTheirFamilies) {
  AddCollector([](std::vector<prometheus::MetricFamily>& out) {
    prometheus::MetricFamily fam{.name = "unit_collected",
                                 .help = "A test family.",
                                 .type = prometheus::MetricType::Gauge,
                                 .metric = {}};
    prometheus::ClientMetric m;
    m.gauge.value = 7;
    fam.metric.push_back(m);
    out.push_back(fam);
  });
  // The collector's gauge appears in the scrape with the value it set.
  EXPECT_EQ(Sample(Scrape("x"), "unit_collected"), 7);
}

}  // namespace
}  // namespace quillet::metrics
