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

namespace {

void AppendTime(std::string& out, const std::chrono::sys_time<std::chrono::microseconds>& t) {
  vlog::AppendRFC3339(out, std::chrono::time_point_cast<std::chrono::system_clock::duration>(t),
                      vlog::Fraction::kNone);
}

// The one mapping of a stored site onto the API's: `s` takes the texts of `r` when `r` may be
// consumed, else copies; a text already in `s` lends its room to the time.
template <class Record>
void Fill(stub::Site& s, Record& r) {
  if constexpr (std::is_const_v<Record>) {
    s.Name = r.SiteDisplayName;
    s.SiteId = r.SiteId;
  } else {
    s.Name = std::move(r.SiteDisplayName);
    s.SiteId = std::move(r.SiteId);
  }
  s.Type = StringToSiteType(r.SiteType);
  s.Status = StringToSiteStatus(r.LMStatus);
  if (r.UpdatedAt) {
    std::string& text = s.UpdatedAt ? *s.UpdatedAt : s.UpdatedAt.emplace();
    text.clear();
    AppendTime(text, *r.UpdatedAt);
  } else {
    s.UpdatedAt.reset();
  }
}

template <class Records>
std::vector<stub::Site> ToStub(Records&& records) {
  std::vector<stub::Site> sites;
  sites.reserve(records.size());
  for (auto& r : records) {
    Fill(sites.emplace_back(), r);
  }
  return sites;
}

}  // namespace

std::optional<std::string> TimeToString(
    const std::optional<std::chrono::sys_time<std::chrono::microseconds>>& t) {
  if (!t) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(25);
  AppendTime(out, *t);
  return out;
}

std::vector<stub::Site> ModelToStub(const std::vector<DgsSite>& records) { return ToStub(records); }

std::vector<stub::Site> ModelToStub(std::vector<DgsSite>&& records) {
  return ToStub(std::move(records));
}

void WriteSiteJson(json::Writer& w, DgsSite&& record, stub::Site& scratch) {
  Fill(scratch, record);
  stub::WriteJson(w, scratch);
}

}  // namespace quillet::repository
