#pragma once

// The API layer: wire records, their JSON form and the embedded API description.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error/error.h"
#include "common/json/json.h"

namespace quillet::stub {

enum class SiteType : std::uint8_t { SITE, SDDC, SENSORSITE };
enum class SiteStatus : std::uint8_t {
  ONBOARD_IN_PROGRESS,
  ONBOARD_FAILED,
  ONBOARDED,
  OFFBOARD_IN_PROGRESS,
  OFFBOARD_FAILED,
  OFFBOARDED,
};
enum class SiteMode : std::uint8_t { ORLA, PELT, BLEND };

std::string_view ToString(SiteType v);
std::string_view ToString(SiteStatus v);
std::string_view ToString(SiteMode v);

// One site as the API shows it; an absent member is left out of the JSON text.
struct Site {
  std::optional<std::string> Name = std::nullopt;
  std::optional<std::string> SiteId = std::nullopt;
  std::optional<stub::SiteMode> SiteMode = std::nullopt;
  std::optional<SiteStatus> Status = std::nullopt;
  std::optional<SiteType> Type = std::nullopt;
  std::optional<std::string> UpdatedAt = std::nullopt;
};

// The body of every successful answer.
struct SiteList {
  std::optional<std::vector<Site>> SitesInfo = std::nullopt;
};

// The body of a search request.
struct SiteRequest {
  std::optional<std::string> SearchValue = std::nullopt;
};

void WriteJson(json::Writer& w, const Site& site);
void WriteJson(json::Writer& w, const SiteList& list);

// Decodes, decompresses, parses and resolves the embedded API description.
std::expected<boost::json::value, Error> GetSwagger();

namespace detail {
// GetSwagger over the given pieces of base64 text.
std::expected<boost::json::value, Error> LoadSwagger(std::span<const std::string_view> pieces);
}  // namespace detail

}  // namespace quillet::stub
