#pragma once

// The handlers behind the site routes.

#include <expected>
#include <memory>

#include "common/error/error.h"
#include "internal/repository/repository.h"
#include "internal/stub/server.gen.h"

namespace quillet::controller {

// Stateless after construction; one instance serves all requests on every loop.
class SiteController : public stub::ServerInterface {
 public:
  explicit SiteController(std::shared_ptr<repository::Repository> repo) : repo(std::move(repo)) {}

  stub::HandlerResult GetAllSites(http::Context& ctx) override;
  stub::HandlerResult GetSiteById(http::Context& ctx, std::string siteId) override;
  stub::HandlerResult GetSiteByName(http::Context& ctx) override;

  std::shared_ptr<repository::Repository> repo;
};

// Connects to the database and migrates the site table (start-up only; blocks the caller), then
// builds the controller over the process-wide database handle.
std::expected<std::unique_ptr<SiteController>, Error> NewSiteController();

}  // namespace quillet::controller
