#include "internal/repository/utils.h"

#include <ctime>
#include <utility>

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

void Append2(std::string& out, long v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::optional<stub::SiteType> StringToSiteType(std::string_view text) {
  for (const auto& [name, value] : kSiteTypes) {
    if (name == text) {
      return value;
    }
  }
  vlog::Error("site type mapping not found!");
  return std::nullopt;
}

std::optional<stub::SiteStatus> StringToSiteStatus(std::string_view text) {
  for (const auto& [name, value] : kSiteStatuses) {
    if (name == text) {
      return value;
    }
  }
  vlog::Error("site status mapping not found!");
  return std::nullopt;
}

std::optional<std::string> TimeToString(
    const std::optional<std::chrono::sys_time<std::chrono::microseconds>>& t) {
  if (!t) {
    return std::nullopt;
  }
  const std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out;
  out.reserve(25);
  const long year = tm.tm_year + 1900L;
  Append2(out, year / 100);
  Append2(out, year % 100);
  out.push_back('-');
  Append2(out, tm.tm_mon + 1);
  out.push_back('-');
  Append2(out, tm.tm_mday);
  out.push_back('T');
  Append2(out, tm.tm_hour);
  out.push_back(':');
  Append2(out, tm.tm_min);
  out.push_back(':');
  Append2(out, tm.tm_sec);
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    out.push_back(offset < 0 ? '-' : '+');
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    Append2(out, minutes / 60);
    out.push_back(':');
    Append2(out, minutes % 60);
  }
  return out;
}

std::vector<stub::Site> ModelToStub(const std::vector<DgsSite>& records) {
  std::vector<stub::Site> sites;
  sites.reserve(records.size());
  for (const DgsSite& r : records) {
    stub::Site& s = sites.emplace_back();
    s.Name = r.SiteDisplayName;
    s.SiteId = r.SiteId;
    s.Type = StringToSiteType(r.SiteType);
    s.Status = StringToSiteStatus(r.LMStatus);
    s.UpdatedAt = TimeToString(r.UpdatedAt);
  }
  return sites;
}

}  // namespace quillet::repository
