#pragma once

// The API layer: wire records, their JSON form and the embedded API description.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/error/error.h"
#include "common/http/router.h"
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

// A list of sites, {"sites_info":[...]}, its elements written in order by `sites(w)`: the shape
// of WriteJson's SiteList for lists written as they are read.
template <class WriteSites>
void WriteSiteList(json::Writer& w, WriteSites&& sites) {
  w.BeginObject();
  w.Key("sites_info");
  w.BeginArray();
  sites(w);
  w.EndArray();
  w.EndObject();
}

// Binds a search request body (JSON member "search_value", XML element SearchValue).
std::optional<Error> Bind(const http::Request& req, SiteRequest& into);

using HandlerResult = boost::asio::awaitable<std::optional<Error>>;

// The site handlers behind the routes. Each returns none once it has answered, or an error.
class ServerInterface {
 public:
  virtual ~ServerInterface() = default;
  virtual HandlerResult GetAllSites(http::Context& ctx) = 0;
  virtual HandlerResult GetSiteById(http::Context& ctx, std::string siteId) = 0;
  virtual HandlerResult GetSiteByName(http::Context& ctx) = 0;
};

// Binds the path parameter of the by-identifier route, then calls the handler.
struct ServerInterfaceWrapper {
  ServerInterface* Handler;

  HandlerResult GetAllSites(http::Context& ctx) const;
  HandlerResult GetSiteById(http::Context& ctx) const;
  HandlerResult GetSiteByName(http::Context& ctx) const;
};

// Binds a path parameter in the "simple" style into a text: taken unchanged, but never empty.
std::expected<std::string, Error> BindStyledParameter(std::string_view name,
                                                      std::string_view value);

// Registers the three routes under `baseURL`. `Router` offers GET and POST taking a path and a
// handler (CONNECT, DELETE, HEAD, OPTIONS, PATCH, PUT and TRACE alike); `si` must outlive it.
template <class Router>
void RegisterHandlersWithBaseURL(Router& router, ServerInterface& si, std::string_view baseURL) {
  const auto wrapper = std::make_shared<const ServerInterfaceWrapper>(ServerInterfaceWrapper{&si});
  const std::string base(baseURL);
  router.GET(base + "/sites", [wrapper](http::Context& c) { return wrapper->GetAllSites(c); });
  router.POST(base + "/sites/search",
              [wrapper](http::Context& c) { return wrapper->GetSiteByName(c); });
  router.GET(base + "/sites/:site-id",
             [wrapper](http::Context& c) { return wrapper->GetSiteById(c); });
}

// Decodes, decompresses, parses and resolves the embedded API description.
std::expected<boost::json::value, Error> GetSwagger();

namespace detail {
// GetSwagger over the given pieces of base64 text.
std::expected<boost::json::value, Error> LoadSwagger(std::span<const std::string_view> pieces);
}  // namespace detail

}  // namespace quillet::stub
