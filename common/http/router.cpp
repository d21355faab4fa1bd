/*
 * Matches a request path to a handler and runs it inside the middleware chain. Add files each
 * pattern under a literal list or a parameter list, the latter kept longest prefix first, and
 * rebuilds that node's Allow text; Select tries an exact literal match, then the first parameter
 * prefix that fits, and falls back to fixed 404, 405 and OPTIONS handlers; Run nests the
 * middleware by index; Serve ties these together and turns a returned error into the answer.
 */
#include "common/http/router.h"

#include <algorithm>
#include <array>

#include "common/http/percent.h"

namespace quillet::http {
namespace {

namespace asio = boost::asio;

// Methods in the order their names appear in an Allow list.
constexpr std::array<std::string_view, 10> kAllowOrder = {
    "CONNECT", "DELETE", "GET", "HEAD", "PATCH", "POST", "PROPFIND", "PUT", "TRACE", "REPORT"};

// The handler chosen when no route's path matches at all.
asio::awaitable<std::optional<Error>> NotFound(Context&) {
  co_return Error::HTTP(404, "Not Found");
}

}  // namespace

std::optional<std::string> RoutingPath(std::string_view raw) {
  if (raw.find('%') == std::string_view::npos) {
    return std::string(raw);  // nothing to decode; re-encoding cannot differ
  }
  auto decoded = PercentDecode(raw);
  if (!decoded) {
    return std::nullopt;
  }
  // Decoding is kept only when every escape was needed: "/a%20b" routes as "/a b", but "/a%2Fb"
  // (re-encoded as "/a/b") and "/a%41" (re-encoded as "/aA") are matched raw.
  if (PercentEncodePath(*decoded) != raw) {
    return std::string(raw);
  }
  return decoded;
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [n, v] : params_) {
    if (n == name) {
      return v;
    }
  }
  return {};
}

void Context::SetParam(std::string_view name, std::string value) {
  params_.emplace_back(name, std::move(value));
}

bool Context::QueryHas(std::string_view name) const {
  std::string_view q = req_.query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Without a further '&' the whole rest is consumed, which ends the loop.
    q.remove_prefix(amp == std::string_view::npos ? q.size() : amp + 1);
    // A pair holding ';' or a malformed escape in its key is skipped, as query parsers do.
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    // The key is whatever precedes the first '=', so both "pretty" and "pretty=1" count; a
    // malformed escape gives nullopt and never matches.
    const auto key = PercentDecode(pair.substr(0, pair.find('=')), Plus::kBlank);
    if (key && *key == name) {
      return true;
    }
  }
  return false;
}

const HandlerFunc* Router::Node::Find(std::string_view method) const {
  for (const auto& [m, h] : handlers) {
    if (m == method) {
      return &h;
    }
  }
  return nullptr;
}

Route Router::Add(std::string method, std::string path, HandlerFunc h) {
  std::string prefix = path;
  std::string param;
  // A parameter needs the last ':' to have no '/' after it: "/files/:id" gives prefix "/files/"
  // and param "id", while "/a:b/c" stays literal.
  if (const auto colon = path.rfind(':');
      colon != std::string::npos && path.find('/', colon) == std::string::npos) {
    prefix = path.substr(0, colon);
    param = path.substr(colon + 1);
  }
  auto& nodes = param.empty() ? literals_ : params_;
  auto it = std::find_if(nodes.begin(), nodes.end(),
                         [&](const Node& n) { return n.prefix == prefix && n.param == param; });
  if (it == nodes.end()) {
    nodes.push_back(
        Node{.pattern = path, .prefix = prefix, .param = param, .handlers = {}, .allow = {}});
    it = nodes.end() - 1;
  }
  auto existing = std::find_if(it->handlers.begin(), it->handlers.end(),
                               [&](const auto& mh) { return mh.first == method; });
  if (existing != it->handlers.end()) {
    // Registering the same method again replaces its handler.
    existing->second = std::move(h);
  } else {
    it->handlers.emplace_back(method, std::move(h));
  }
  // Rebuilt from scratch on each Add: with GET and POST it reads "OPTIONS, GET, POST"; methods
  // outside kAllowOrder are not listed.
  it->allow = "OPTIONS";
  for (const auto m : kAllowOrder) {
    if (it->Find(m) != nullptr) {
      it->allow += ", ";
      it->allow += m;
    }
  }
  // Longer prefixes are tried first, so "/a/b/:x" wins over "/a/:x"; the stable sort keeps equal
  // lengths in registration order.
  std::stable_sort(params_.begin(), params_.end(),
                   [](const Node& a, const Node& b) { return a.prefix.size() > b.prefix.size(); });
  return Route{.method = std::move(method), .path = std::move(path)};
}

const HandlerFunc& Router::Select(std::string_view path, Context& c,
                                  std::string_view& route) const {
  // Returned by reference, so these fallback handlers are static and outlive every call.
  static const HandlerFunc kNotFound = NotFound;
  static const HandlerFunc kMethodNotAllowed =
      [](Context&) -> asio::awaitable<std::optional<Error>> {
    co_return Error::HTTP(405, "Method Not Allowed");
  };
  static const HandlerFunc kOptions = [](Context& ctx) -> asio::awaitable<std::optional<Error>> {
    ctx.NoContent(204);
    co_return std::nullopt;
  };

  const std::string_view method = c.Req().method;
  const Node* firstMatch = nullptr;
  for (const Node& n : literals_) {
    if (n.prefix == path) {
      route = n.pattern;
      if (const HandlerFunc* h = n.Find(method)) {
        return *h;
      }
      // A literal path without this method still lets a parameter route below serve it.
      firstMatch = &n;
      break;
    }
  }
  for (const Node& n : params_) {
    // The path must be strictly longer than the prefix, so the parameter is never empty: "/files/"
    // does not match "/files/:id".
    if (path.size() > n.prefix.size() && path.starts_with(n.prefix)) {
      // The literal pattern is reported in preference, unless the parameter route ends up serving.
      if (firstMatch == nullptr) {
        route = n.pattern;
      }
      if (const HandlerFunc* h = n.Find(method)) {
        route = n.pattern;
        c.SetParam(n.param, std::string(path.substr(n.prefix.size())));
        return *h;
      }
      if (firstMatch == nullptr) {
        firstMatch = &n;
      }
      // Only the first fitting parameter node is considered, even when it lacks the method.
      break;
    }
  }
  if (firstMatch == nullptr) {
    return kNotFound;
  }
  c.Res().SetHeader("Allow", firstMatch->allow);
  // An OPTIONS request to a matched path with no OPTIONS handler of its own is answered 204 with
  // Allow; an unmatched path gets 404 whatever the method.
  return method == "OPTIONS" ? kOptions : kMethodNotAllowed;
}

asio::awaitable<std::optional<Error>> Router::Run(Context& c, const HandlerFunc& h,
                                                  std::size_t mw) const {
  if (mw == middleware_.size()) {
    co_return co_await h(c);
  }
  // One pointer, so that the function object keeps it inline instead of allocating.
  const struct Next {
    const Router* router;
    const HandlerFunc* h;
    std::size_t mw;
  } state{this, &h, mw + 1};
  const HandlerFunc next = [s = &state](Context& ctx) { return s->router->Run(ctx, *s->h, s->mw); };
  co_return co_await middleware_[mw](c, next);
}

asio::awaitable<void> Router::Serve(Request& req, Response& res) const {
  Context c(req, res);
  const auto path = RoutingPath(req.path);
  // After a malformed escape the raw path is matched as it stands.
  const HandlerFunc& h =
      Select(path ? std::string_view(*path) : std::string_view(req.path), c, req.route);
  if (auto err = co_await Run(c, h, 0)) {
    HTTPErrorHandler(*err, c);
  }
}

void Router::HTTPErrorHandler(const Error& err, Context& c) {
  // A handler that committed its answer before failing keeps that answer.
  if (c.Committed()) {
    return;
  }
  const int status = err.IsHTTP() ? err.Status() : 500;
  const std::string_view message =
      err.IsHTTP() ? std::string_view(err.Message()) : std::string_view("Internal Server Error");
  // HEAD gets the status alone, without the JSON body.
  if (c.Req().method == "HEAD") {
    c.NoContent(status);
    return;
  }
  c.JSON(status, [&](json::Writer& w) {
    w.BeginObject();
    w.Key("message");
    w.String(message);
    w.EndObject();
  });
}

}  // namespace quillet::http
