#pragma once

// The API router: path matching with one trailing parameter, 204/404/405 answers, middleware
// and the central error answer. Handlers see a Context, never the connection.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error/error.h"
#include "common/http/message.h"
#include "common/json/json.h"

namespace quillet::http {

// One request as a handler sees it: the request, its answer and its path parameters.
class Context {
 public:
  Context(const Request& req, Response& res) : req_(req), res_(res) {}

  const Request& Req() const { return req_; }
  Response& Res() { return res_; }

  // The path parameter `name` as it stands in the matched path; "" when absent.
  std::string_view Param(std::string_view name) const;
  void SetParam(std::string_view name, std::string value);

  // Whether the query string holds a parameter named exactly `name` (with or without value).
  bool QueryHas(std::string_view name) const;

  // Writes a JSON answer: Content-Type "application/json; charset=UTF-8" unless one is set,
  // the text made by `write` (indented when the query holds "pretty"), then a line feed.
  template <class F>
  void JSON(int status, F&& write) {
    res_.body.clear();
    json::Writer w(res_.body, QueryHas("pretty"));
    write(w);
    res_.body.push_back('\n');
    if (!res_.HasHeader("Content-Type")) {
      res_.SetHeader("Content-Type", "application/json; charset=UTF-8");
    }
    Commit(status);
  }

  // An answer without body.
  void NoContent(int status) {
    res_.body.clear();
    Commit(status);
  }

  // Whether the answer has been started; nothing more is written once it has.
  bool Committed() const { return committed_; }

 private:
  void Commit(int status) {
    res_.status = status;
    committed_ = true;
  }

  const Request& req_;
  Response& res_;
  std::vector<std::pair<std::string_view, std::string>> params_;
  bool committed_ = false;
};

// A handler returns none once it has answered, or the error to answer with.
using HandlerFunc = std::function<boost::asio::awaitable<std::optional<Error>>(Context&)>;
// A middleware runs around the handler the router chose.
using MiddlewareFunc =
    std::function<boost::asio::awaitable<std::optional<Error>>(Context&, const HandlerFunc& next)>;

struct Route {
  std::string method;
  std::string path;
};

class Router {
 public:
  // Patterns are literal paths, or a literal prefix ending in ":name", a parameter that takes
  // the whole non-empty rest of the path, slashes included.
  Route Add(std::string method, std::string path, HandlerFunc h);
  Route CONNECT(std::string path, HandlerFunc h) { return Add("CONNECT", path, std::move(h)); }
  Route DELETE(std::string path, HandlerFunc h) { return Add("DELETE", path, std::move(h)); }
  Route GET(std::string path, HandlerFunc h) { return Add("GET", path, std::move(h)); }
  Route HEAD(std::string path, HandlerFunc h) { return Add("HEAD", path, std::move(h)); }
  Route OPTIONS(std::string path, HandlerFunc h) { return Add("OPTIONS", path, std::move(h)); }
  Route PATCH(std::string path, HandlerFunc h) { return Add("PATCH", path, std::move(h)); }
  Route POST(std::string path, HandlerFunc h) { return Add("POST", path, std::move(h)); }
  Route PUT(std::string path, HandlerFunc h) { return Add("PUT", path, std::move(h)); }
  Route TRACE(std::string path, HandlerFunc h) { return Add("TRACE", path, std::move(h)); }

  void Use(MiddlewareFunc m) { middleware_.push_back(std::move(m)); }

  // Serves one request: selects the handler, runs it inside the middleware, and answers an
  // error that comes back. Routes and middleware are fixed before serving starts.
  boost::asio::awaitable<void> Serve(Request& req, Response& res) const;

  // The error answer: the HTTP error's status and message, or 500 "Internal Server Error";
  // nothing once the answer has started; no body for HEAD.
  static void HTTPErrorHandler(const Error& err, Context& c);

 private:
  struct Node {
    std::string pattern;  // as registered
    std::string prefix;   // literal part
    std::string param;    // parameter name; empty for a literal route
    std::vector<std::pair<std::string, HandlerFunc>> handlers;  // by method
    std::string allow;  // "OPTIONS, GET, ..." in the fixed method order
    const HandlerFunc* Find(std::string_view method) const;
  };

  // Also sets `route` to the pattern of the route whose path matched.
  const HandlerFunc& Select(std::string_view path, Context& c, std::string_view& route) const;
  boost::asio::awaitable<std::optional<Error>> Run(Context& c, const HandlerFunc& h,
                                                   std::size_t mw) const;

  std::vector<Node> literals_;
  std::vector<Node> params_;  // longest prefix first
  std::vector<MiddlewareFunc> middleware_;
};

// The path the router matches: the percent-decoded path, unless encoding it anew does not give
// back `raw` exactly, in which case `raw` itself. nullopt for a malformed escape.
std::optional<std::string> RoutingPath(std::string_view raw);

}  // namespace quillet::http
