// A request line's method and target through target splitting, path decoding and the router
// with the three site routes. The route chosen must be the one the decoded path names.
//
// Input: the method, a line feed, then the request-target.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/http/percent.h"
#include "common/http/router.h"
#include "common/http/wire.h"
#include "fuzz/site_fixture.h"
#include "internal/stub/server.gen.h"

namespace {

namespace asio = boost::asio;
using quillet::Error;
using quillet::fuzz::kBaseURL;
using quillet::fuzz::Require;
namespace http = quillet::http;
namespace stub = quillet::stub;

// Which handler ran, and with what.
struct Recorder : stub::ServerInterface {
  // Set by the handler that ran; left empty when none ran.
  std::string route;
  std::string site_id;

  stub::HandlerResult GetAllSites(http::Context& c) override {
    route = "all";
    c.NoContent(200);
    co_return std::nullopt;
  }
  stub::HandlerResult GetSiteById(http::Context& c, std::string id) override {
    route = "id";
    site_id = std::move(id);
    c.NoContent(200);
    co_return std::nullopt;
  }
  stub::HandlerResult GetSiteByName(http::Context& c) override {
    route = "search";
    c.NoContent(200);
    co_return std::nullopt;
  }
};

struct Harness {
  asio::io_context ctx;
  Recorder recorder;
  http::Router router;
  Harness() { stub::RegisterHandlersWithBaseURL(router, recorder, kBaseURL); }
};

// Each '%' must be followed by two hex digits. For example, "%4" fails because i+2 equals its
// size, while "%41" passes.
bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || http::HexValue(s[i + 1]) < 0 || http::HexValue(s[i + 2]) < 0) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* h = new Harness;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  if (nl == std::string_view::npos) {
    // Returning -1 tells libFuzzer not to keep this input in its corpus.
    return -1;
  }
  const std::string_view method = input.substr(0, nl);
  const std::string_view target = input.substr(nl + 1);

  // Path decoding on its own: nullopt exactly for a malformed escape; otherwise the raw path,
  // or a decoded one that encodes back to it.
  const std::optional<std::string> routed = http::RoutingPath(target);
  Require(routed.has_value() == ValidEscapes(target), "malformed escape judged wrongly", target);
  // When decoding changed the path, the result must match PercentDecode and re-encode to the exact
  // target. A target that is not in the canonical encoded form therefore fails here.
  if (routed && *routed != target) {
    const auto decoded = http::PercentDecode(target);
    Require(decoded && *decoded == *routed, "routing path is not the decoded path", target);
    Require(http::PercentEncodePath(*routed) == target, "decoded path does not encode back",
            target);
  }

  const auto parts = http::detail::ParseTarget(method, target);
  if (!parts) {
    return 0;
  }
  // Any path ParseTarget gives must be a substring of the target; an empty path is also allowed.
  Require(target.find(parts->path) != std::string_view::npos || parts->path.empty(),
          "path is not part of the target", target);

  http::Request req;
  req.method = std::string(method);
  req.target = std::string(target);
  req.path = parts->path;
  req.query = parts->query;
  http::Response res;
  h->recorder.route.clear();
  h->recorder.site_id.clear();
  // Serve runs as a coroutine on the shared context. run drains it to completion, and any
  // exception it throws fails the input.
  asio::co_spawn(h->ctx, h->router.Serve(req, res),
                 [](std::exception_ptr e) { Require(e == nullptr, "the router threw"); });
  h->ctx.restart();
  h->ctx.run();

  const std::optional<std::string> p = http::RoutingPath(parts->path);
  // Route expectations use the decoded path, or the raw path when its escapes are malformed.
  const std::string path = p ? *p : parts->path;
  const std::string base(kBaseURL);
  const bool all = path == base + "/sites";
  const bool search = path == base + "/sites/search";
  // "/sites/" is 7 characters, so at least one character must follow it. A GET of
  // base/sites/search also lands here and must reach the by-id handler with id "search".
  const bool by_id = path.size() > base.size() + 7 && path.starts_with(base + "/sites/");
  const std::string& route = h->recorder.route;
  if (method == "GET" && all) {
    Require(route == "all", "GET of the list went elsewhere", target);
  } else if (method == "POST" && search) {
    Require(route == "search", "POST of the search went elsewhere", target);
  } else if (method == "GET" && by_id) {
    Require(route == "id", "GET of a site went elsewhere", target);
    Require(h->recorder.site_id == path.substr(base.size() + 7), "site id is not the path's rest",
            target);
  } else {
    Require(route.empty(), "a handler ran for a path or method it does not serve", target);
    if (all || search || by_id) {
      // A path the router knows but with an unserved method: OPTIONS gives 204, and anything else
      // gives 405, both with an Allow header.
      Require(res.status == (method == "OPTIONS" ? 204 : 405), "known path, wrong status", target);
      Require(!res.GetHeader("Allow").empty(), "no Allow list", target);
    } else {
      Require(res.status == 404, "unknown path not 404", target);
    }
  }
  return 0;
}
