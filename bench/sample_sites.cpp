/*
 * Builds n deterministic site records from the index alone. Fixed tables of cities, kinds and
 * statuses are cycled by index, and the id and both times are derived from it by modular
 * arithmetic, so the same n always yields the same records. SampleSites passes them through the
 * repository conversion.
 */
#include "bench/sample_sites.h"

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "internal/repository/utils.h"

namespace quillet::bench {
namespace {

constexpr std::array<std::string_view, 8> kCities = {
    "Amsterdam", "Frankfurt", "Singapore", "Montreal", "Oslo", "Houston", "Tokyo", "Madrid"};
struct Kind {
  std::string_view name;
  std::string_view type;
};
// Three kinds give SITE, two give SDDC and one gives SENSORSITE; with eight cities the city-kind
// pairs repeat every 24 records, e.g. record 1 is "Frankfurt datacenter 2".
constexpr std::array<Kind, 6> kKinds = {{{"branch office", "SITE"},
                                         {"datacenter", "SITE"},
                                         {"Lab", "SITE"},
                                         {"SDDC", "SDDC"},
                                         {"cloud SDDC", "SDDC"},
                                         {"warehouse sensors", "SENSORSITE"}}};
// ONBOARDED fills three of the six slots, so half the records carry it.
constexpr std::array<std::string_view, 6> kStatuses = {
    "ONBOARDED", "ONBOARDED", "ONBOARDED", "ONBOARD_IN_PROGRESS", "OFFBOARD_FAILED", "OFFBOARDED"};

}  // namespace

std::vector<repository::DgsSite> SampleRecords(std::size_t n) {
  using namespace std::chrono;
  const pg::Timestamp base = sys_days(year(2024) / May / 1);
  std::vector<repository::DgsSite> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Kind& kind = kKinds[i % kKinds.size()];
    repository::DgsSite s;
    // Always 13 digits: record 0 gets 1000000000000, record 1 gets 1002654435761.
    s.SiteId = std::to_string(1000000000000ULL + (i * 2654435761ULL) % 1000000000000ULL);
    s.SiteDisplayName = std::string(kCities[i % kCities.size()]) + " " + std::string(kind.name) +
                        " " + std::to_string(1 + i % 97);
    s.SiteType = kind.type;
    // Between 400 days and just over 35 days before the base day, since the offset stays under 365
    // days' worth of seconds.
    s.CreatedAt = base - hours(24 * 400) + seconds(i * 7919 % 31536000);
    // Every tenth record (i = 9, 19, ...) has no update time; the others fall within 1000 hours
    // after the base day.
    if (i % 10 != 9) {
      s.UpdatedAt = base + microseconds(static_cast<long long>(i) * 987654321LL % 3600000000000LL);
    }
    s.LMStatus = kStatuses[i % kStatuses.size()];
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<stub::Site> SampleSites(std::size_t n) {
  return repository::ModelToStub(SampleRecords(n));
}

}  // namespace quillet::bench
