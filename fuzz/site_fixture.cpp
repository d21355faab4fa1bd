/*
 * Builds the site API shared by the fuzzers: a repository in memory with fixed sites, a router
 * with the generated site handlers under kBaseURL, and middleware that checks the access line of
 * every request. OptionsFor wraps that router as HTTP server options with 2-second timeouts. It
 * captures the SiteApi by reference, so the api must outlive the options and any connection using
 * them. Require reports a failed check with the offending bytes escaped, then aborts so the fuzzer
 * records the input.
 */
#include "fuzz/site_fixture.h"

#include <cstdio>
#include <cstdlib>

#include <boost/json/parse.hpp>

#include "internal/server/access_log.h"
#include "internal/stub/server.gen.h"

namespace quillet::fuzz {
namespace {

namespace asio = boost::asio;
using repository::DgsSite;

DgsSite SiteOf(std::string id, std::string name) {
  using namespace std::chrono;
  // A fixed timestamp, with microseconds, makes every response body depend only on the request.
  const pg::Timestamp at{sys_days(year(2024) / March / 5) + hours(7) + microseconds(123456)};
  return DgsSite{.SiteId = std::move(id),
                 .SiteDisplayName = std::move(name),
                 .SiteType = "SDDC",
                 .CreatedAt = at,
                 .UpdatedAt = at,
                 .LMStatus = "ONBOARDED"};
}

class MemoryRepository : public repository::Repository {
 public:
  asio::awaitable<std::expected<std::vector<DgsSite>, Error>> GetAllSites() override {
    co_return std::vector<DgsSite>{SiteOf("s-1", "Lab 1"), SiteOf("s-2", "main-LAB")};
  }
  // Ids starting with "missing" fail with "record not found"; any other id comes back with itself
  // as the display name.
  asio::awaitable<std::expected<DgsSite, Error>> GetSiteById(std::string id) override {
    if (id.starts_with("missing")) {
      co_return std::unexpected(Error("record not found"));
    }
    std::string name = id;
    co_return SiteOf(std::move(id), std::move(name));
  }
  asio::awaitable<std::expected<std::vector<DgsSite>, Error>> GetSitesByName(
      std::string name) override {
    // The search echoes the requested name as a second site after a fixed one.
    co_return std::vector<DgsSite>{SiteOf("s-1", "Lab 1"), SiteOf("s-3", std::move(name))};
  }
};

asio::awaitable<std::optional<Error>> CheckedAccessLine(http::Context& c,
                                                        const http::HandlerFunc& next) {
  const auto start = std::chrono::steady_clock::now();
  const std::optional<Error> err = co_await next(c);
  if (err) {
    // The error becomes a response before the line is written, so the logged status is the error's
    // status, not the handler's.
    http::Router::HTTPErrorHandler(*err, c);
  }
  std::string line;
  server::AppendAccessLine(line,
                           server::AccessEntry{.request = c.Req(),
                                               .response = c.Res(),
                                               .error = err ? std::string_view(err->Text()) : "",
                                               .latency = std::chrono::steady_clock::now() - start,
                                               .now = std::chrono::system_clock::now()});
  Require(line.ends_with('\n') && line.find('\n') == line.size() - 1, "access line is not one line",
          line);
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(line, ec);
  Require(!ec && v.is_object(), "access line is not a JSON object", line);
  co_return std::nullopt;
}

}  // namespace

std::unique_ptr<SiteApi> NewSiteApi() {
  auto api = std::make_unique<SiteApi>();
  api->controller =
      std::make_unique<controller::SiteController>(std::make_shared<MemoryRepository>());
  api->router.Use(CheckedAccessLine);
  stub::RegisterHandlersWithBaseURL(api->router, *api->controller, kBaseURL);
  return api;
}

http::ServerOptions OptionsFor(const SiteApi& api) {
  http::ServerOptions options;
  // Captures `api` by reference; every request served through these options uses the api's router
  // directly.
  options.handler = [&api](http::Request& req, http::Response& res) {
    return api.router.Serve(req, res);
  };
  options.read_header_timeout = std::chrono::seconds(2);
  options.read_body_timeout = std::chrono::seconds(2);
  options.write_timeout = std::chrono::seconds(2);
  options.idle_timeout = std::chrono::seconds(2);
  return options;
}

void Require(bool ok, const char* what, std::string_view bytes) {
  if (ok) {
    return;
  }
  std::string shown;
  // Shows at most 4096 bytes. A backslash is escaped along with non-printing bytes, so a literal
  // "\x41" in the input cannot be mistaken for one escaped byte.
  for (const char c : bytes.substr(0, 4096)) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '\\') {
      shown.push_back(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      shown += buf;
    }
  }
  std::fprintf(stderr, "FAILED: %s\n%s\n", what, shown.c_str());
  // Aborting makes libFuzzer report a crash and save the input that caused it.
  std::abort();
}

}  // namespace quillet::fuzz
