#pragma once

// The handlers behind the site routes.

#include <expected>
#include <memory>

#include "common/error/error.h"
#include "common/http/answer_budget.h"
#include "internal/repository/repository.h"
#include "internal/stub/server.gen.h"

namespace quillet::controller {

// Stateless after construction but for the sizes of the lists it has answered; one instance
// serves all requests on every loop.
class SiteController : public stub::ServerInterface {
 public:
  // List answers wait for room in `budget` before they are built; none leaves them unbounded.
  explicit SiteController(std::shared_ptr<repository::Repository> repo,
                          http::AnswerBudget* budget = nullptr)
      : repo(std::move(repo)), budget(budget) {}

  stub::HandlerResult GetAllSites(http::Context& ctx) override;
  stub::HandlerResult GetSiteById(http::Context& ctx, std::string siteId) override;
  stub::HandlerResult GetSiteByName(http::Context& ctx) override;

  std::shared_ptr<repository::Repository> repo;
  http::AnswerBudget* budget;

 private:
  // Room for the next list answer of `sizes`' kind; a reservation that counts nothing without
  // a budget; none when the client went away meanwhile.
  boost::asio::awaitable<std::optional<http::AnswerReservation>> Room(
      http::Context& ctx, const http::AnswerSizes& sizes);

  // The largest lists answered so far, as the estimates of the next ones. Every search answer
  // is part of the whole list, so the whole list's size bounds searches too.
  http::AnswerSizes all_sizes_;
  http::AnswerSizes search_sizes_;
};

// Connects to the database and migrates the site table (start-up only; blocks the caller), then
// builds the controller over the process-wide database handle, its list answers bounded by
// `budget` (none: unbounded).
std::expected<std::unique_ptr<SiteController>, Error> NewSiteController(
    http::AnswerBudget* budget = nullptr);

}  // namespace quillet::controller
