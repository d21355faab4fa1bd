#include "internal/repository/utils.h"

#include <type_traits>
#include <utility>

#include "common/vlog/format.h"
#include "common/vlog/vlog.h"

namespace quillet::repository {
namespace {

// Filled before any task exists and only read afterwards.
constexpr std::pair<std::string_view, stub::SiteType> kSiteTypes[] = {
    {"SITE", stub::SiteType::SITE},
    {"SDDC", stub::SiteType::SDDC},
    {"SENSORSITE", stub::SiteType::SENSORSITE},
};
constexpr std::pair<std::string_view, stub::SiteStatus> kSiteStatuses[] = {
    {"ONBOARDED", stub::SiteStatus::ONBOARDED},
    {"ONBOARD_IN_PROGRESS", stub::SiteStatus::ONBOARD_IN_PROGRESS},
    {"ONBOARD_FAILED", stub::SiteStatus::ONBOARD_FAILED},
    {"OFFBOARDED", stub::SiteStatus::OFFBOARDED},
    {"OFFBOARD_IN_PROGRESS", stub::SiteStatus::OFFBOARD_IN_PROGRESS},
    {"OFFBOARD_FAILED", stub::SiteStatus::OFFBOARD_FAILED},
};

// The value `text` names in `table`; none, with the error line `missing` (located where it was
// made), for another text.
template <class T, std::size_t N>
std::optional<T> Lookup(const std::pair<std::string_view, T> (&table)[N], std::string_view text,
                        vlog::Message missing) {
  for (const auto& [name, value] : table) {
    if (name == text) {
      return value;
    }
  }
  vlog::Error(missing);
  return std::nullopt;
}

}  // namespace

std::optional<stub::SiteType> StringToSiteType(std::string_view text) {
  return Lookup(kSiteTypes, text, "site type mapping not found!");
}

std::optional<stub::SiteStatus> StringToSiteStatus(std::string_view text) {
  return Lookup(kSiteStatuses, text, "site status mapping not found!");
}

std::optional<std::string> TimeToString(
    const std::optional<std::chrono::sys_time<std::chrono::microseconds>>& t) {
  if (!t) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(25);
  vlog::AppendRFC3339(out, std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t),
                      vlog::Fraction::kNone);
  return out;
}

namespace {

// Texts are moved out of `records` when it may be consumed, else copied.
template <class Records>
std::vector<stub::Site> ToStub(Records&& records) {
  constexpr bool kConsume = !std::is_const_v<std::remove_reference_t<Records>>;
  std::vector<stub::Site> sites;
  sites.reserve(records.size());
  for (auto& r : records) {
    stub::Site& s = sites.emplace_back();
    if constexpr (kConsume) {
      s.Name = std::move(r.SiteDisplayName);
      s.SiteId = std::move(r.SiteId);
    } else {
      s.Name = r.SiteDisplayName;
      s.SiteId = r.SiteId;
    }
    s.Type = StringToSiteType(r.SiteType);
    s.Status = StringToSiteStatus(r.LMStatus);
    s.UpdatedAt = TimeToString(r.UpdatedAt);
  }
  return sites;
}

}  // namespace

std::vector<stub::Site> ModelToStub(const std::vector<DgsSite>& records) { return ToStub(records); }

std::vector<stub::Site> ModelToStub(std::vector<DgsSite>&& records) {
  return ToStub(std::move(records));
}

}  // namespace quillet::repository
