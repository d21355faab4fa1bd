#include "internal/controller/site_controller.h"

#include "internal/repository/utils.h"

namespace quillet::controller {
namespace {

void AnswerSites(http::Context& ctx, std::vector<repository::DgsSite> records) {
  const stub::SiteList list{.SitesInfo = repository::ModelToStub(std::move(records))};
  // A site takes about 200 bytes of JSON; growing the body by doubling would copy it over and
  // over for long lists.
  ctx.Res().body.reserve(list.SitesInfo->size() * 224 + 64);
  ctx.JSON(200, [&](json::Writer& w) { stub::WriteJson(w, list); });
}

}  // namespace

stub::HandlerResult SiteController::GetAllSites(http::Context& ctx) {
  auto sites = co_await repo->GetAllSites();
  if (!sites) {
    co_return std::move(sites.error());  // not an HTTP error: the client sees 500
  }
  AnswerSites(ctx, std::move(*sites));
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
  if (!req.SearchValue) {
    co_return Error::HTTP(400, "search_value is required");
  }
  auto sites = co_await repo->GetSitesByName(std::move(*req.SearchValue));
  if (!sites) {
    co_return Error::HTTP(404, sites.error().Text());
  }
  AnswerSites(ctx, std::move(*sites));
  co_return std::nullopt;
}

std::expected<std::unique_ptr<SiteController>, Error> NewSiteController() {
  if (auto ok = repository::initDatabaseServiceBlocking(); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return std::make_unique<SiteController>(std::shared_ptr<repository::Repository>(
      repository::NewSiteRepository(*repository::dbHandle)));
}

}  // namespace quillet::controller
