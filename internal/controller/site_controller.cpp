/*
 * Serves the three site routes. A lookup by id converts the repository record and writes it
 * through the stub's JSON writer. The two list routes first await room in the optional answer
 * budget, sized from the largest list of their kind seen so far. The repository then writes the
 * JSON text straight into a string, and the handler records its size and gives both text and
 * reservation to the response. NewSiteController prepares the database first and only then builds
 * the controller.
 */
#include "internal/controller/site_controller.h"

#include <algorithm>

#include "internal/repository/utils.h"

namespace quillet::controller {
namespace {

void AnswerSites(http::Context& ctx, std::vector<repository::DgsSite> records) {
  const stub::SiteList list{.SitesInfo = repository::ModelToStub(std::move(records))};
  ctx.Res().body.reserve(list.SitesInfo->size() * 224 + 64);
  ctx.JSON(200, [&](json::Writer& w) { stub::WriteJson(w, list); });
}

// Answers with a list whose JSON text is built already, counted against the budget (if any)
// until the answer has been written out.
void AnswerList(http::Context& ctx, std::string body, http::AnswerReservation room) {
  // The text takes the place of what the writer would have written.
  ctx.JSON(200, [&](json::Writer&) { ctx.Res().body = std::move(body); });
  // The estimate is swapped for the true size before the reservation moves into the response.
  room.Resize(ctx.Res().body.size());
  ctx.Res().memory = std::move(room);
}

Error ClientGone() {
  return Error::HTTP(503, "Service Unavailable",
                     Error("the client went away while its answer waited for memory"));
}

}  // namespace

boost::asio::awaitable<std::optional<http::AnswerReservation>> SiteController::Room(
    http::Context& ctx, const http::AnswerSizes& sizes) {
  if (budget == nullptr) {
    co_return http::AnswerReservation();
  }
  // A search reserves at least the largest whole list seen: with a 40000-byte full list and a
  // 3000-byte search, 40000 is reserved.
  const std::size_t estimate = std::max(sizes.Largest(), all_sizes_.Largest());
  auto room = co_await budget->Reserve(estimate, ctx.Req().client);
  co_return room;
}

stub::HandlerResult SiteController::GetAllSites(http::Context& ctx) {
  auto room = co_await Room(ctx, all_sizes_);
  if (!room) {
    co_return ClientGone();
  }
  std::string body;
  auto done = co_await repo->WriteAllSites(body, ctx.QueryHas("pretty"));
  if (!done) {
    co_return std::move(done.error());  // not an HTTP error: the client sees 500
  }
  // Only successful answers feed the estimate, so a failed read leaves it as it was.
  all_sizes_.Observe(body.size());
  AnswerList(ctx, std::move(body), std::move(*room));
  co_return std::nullopt;
}

stub::HandlerResult SiteController::GetSiteById(http::Context& ctx, std::string siteId) {
  auto site = co_await repo->GetSiteById(std::move(siteId));
  if (!site) {
    co_return Error::HTTP(404, site.error().Text());
  }
  std::vector<repository::DgsSite> one;
  one.push_back(std::move(*site));
  AnswerSites(ctx, std::move(one));
  co_return std::nullopt;
}

stub::HandlerResult SiteController::GetSiteByName(http::Context& ctx) {
  stub::SiteRequest req;
  // Whatever binding filled is used; its error says only what it could not read.
  (void)stub::Bind(ctx.Req(), req);
  // A missing search value is refused before any room is reserved, so bad requests never wait on
  // the budget.
  if (!req.SearchValue) {
    co_return Error::HTTP(400, "search_value is required");
  }
  auto room = co_await Room(ctx, search_sizes_);
  if (!room) {
    co_return ClientGone();
  }
  std::string body;
  auto done =
      co_await repo->WriteSitesByName(std::move(*req.SearchValue), body, ctx.QueryHas("pretty"));
  if (!done) {
    co_return Error::HTTP(404, done.error().Text());
  }
  search_sizes_.Observe(body.size());
  AnswerList(ctx, std::move(body), std::move(*room));
  co_return std::nullopt;
}

std::expected<std::unique_ptr<SiteController>, Error> NewSiteController(
    http::AnswerBudget* budget) {
  // The repository is built over dbHandle only after this blocking setup succeeds.
  if (auto ok = repository::initDatabaseServiceBlocking(); !ok) {
    return ErrorOf(std::move(ok));
  }
  return std::make_unique<SiteController>(
      std::shared_ptr<repository::Repository>(repository::NewSiteRepository(*repository::dbHandle)),
      budget);
}

}  // namespace quillet::controller
