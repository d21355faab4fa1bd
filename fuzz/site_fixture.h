#pragma once

// The API as the service wires it (router, access-line middleware, the three site routes and
// the site controller), over an in-memory store instead of the database, for the targets that
// drive whole requests.

#include <memory>

#include "common/http/router.h"
#include "common/http/server.h"
#include "internal/controller/site_controller.h"

namespace quillet::fuzz {

inline constexpr std::string_view kBaseURL = "/api/v1/brivel/quillet";

struct SiteApi {
  std::unique_ptr<controller::SiteController> controller;
  http::Router router;
};

// The store answers every identifier with a site of that identifier, except those starting
// with "missing", which are not found; a search returns a fixed site and one whose display name
// is the search text. So request bytes reach the JSON writer. The middleware builds each access
// line as the service does and aborts unless it is one JSON object on one line.
std::unique_ptr<SiteApi> NewSiteApi();

// Server options whose handler serves `api`; time limits are short, as nothing here waits.
http::ServerOptions OptionsFor(const SiteApi& api);

// Aborts with `what` (and the offending bytes, printable) when `ok` is false.
void Require(bool ok, const char* what, std::string_view bytes = {});

}  // namespace quillet::fuzz
