#pragma once

// Conversion of stored sites into the API's records.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "internal/repository/models.h"
#include "internal/stub/server.gen.h"

namespace quillet::repository {

// Exact lookups in the fixed tables; an unknown text logs one Error line and gives nothing.
std::optional<stub::SiteType> StringToSiteType(std::string_view text);
std::optional<stub::SiteStatus> StringToSiteStatus(std::string_view text);

// RFC 3339 with whole seconds in the process's local zone, e.g. 2024-05-01T12:15:30+02:00.
std::optional<std::string> TimeToString(
    const std::optional<std::chrono::sys_time<std::chrono::microseconds>>& t);

std::vector<stub::Site> ModelToStub(const std::vector<DgsSite>& records);
// The same, taking the texts over from `records`.
std::vector<stub::Site> ModelToStub(std::vector<DgsSite>&& records);

// Writes `record` as an element of the API's list, mapped as ModelToStub maps it, taking its
// texts over. `scratch` is reused from one record to the next, so that writing a list of
// them allocates no records.
void WriteSiteJson(json::Writer& w, DgsSite&& record, stub::Site& scratch);

}  // namespace quillet::repository
