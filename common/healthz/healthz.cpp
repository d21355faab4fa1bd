#include "common/healthz/healthz.h"

#include <string>
#include <string_view>
#include <vector>

#include "common/http/percent.h"

namespace quillet::healthz {
namespace {

constexpr std::string_view kPattern = "/healthz";

// The HTTP layer has already refused malformed escapes; anything odd is kept as sent.
std::string DecodePath(std::string_view s) {
  auto decoded = http::PercentDecode(s);
  return decoded ? std::move(*decoded) : std::string(s);
}

// The rooted, lexically cleaned form of `p`: no empty, "." or ".." segments; a trailing slash
// is kept.
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> segments;
  std::string_view rest = p;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg == "..") {
      if (!segments.empty()) {
        segments.pop_back();
      }
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) {
    return "/";
  }
  if (p.ends_with('/')) {
    out += '/';
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void NotFound(http::Response& res) {
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.status = 404;
  res.body = "404 page not found\n";
}

void Redirect(const http::Request& req, http::Response& res, std::string_view clean) {
  std::string location = http::PercentEncodePath(clean);
  if (!req.query.empty()) {
    location += '?';
    location += req.query;
  }
  if (req.method == "GET" || req.method == "HEAD") {
    res.SetHeader("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n";
  }
  res.SetHeader("Location", std::move(location));
  res.status = 301;
}

boost::asio::awaitable<void> Mux(http::Request& req, http::Response& res) {
  // CONNECT names a host, not a resource: its path is matched exactly as sent.
  if (req.method == "CONNECT") {
    if (req.path == kPattern) {
      co_await healthz(req, res);
    } else {
      NotFound(res);
    }
    co_return;
  }
  const std::string path = DecodePath(req.path);
  const std::string clean = CleanPath(path);
  if (clean != path) {
    Redirect(req, res, clean);
    co_return;
  }
  if (path == kPattern) {
    co_await healthz(req, res);
  } else {
    NotFound(res);
  }
}

}  // namespace

boost::asio::awaitable<void> healthz(http::Request&, http::Response& res) {
  res.status = 200;
  res.body = "healthy";
  co_return;
}

http::Handler newHealthzMux() { return Mux; }

boost::asio::awaitable<Error> Serve(http::Runtime& runtime) { return Serve(runtime, kPort); }

boost::asio::awaitable<Error> Serve(http::Runtime& runtime, std::int64_t port) {
  auto server =
      http::Server::Listen(runtime, port, http::ServerOptions{.handler = newHealthzMux()});
  if (!server) {
    co_return server.error();
  }
  co_return co_await (*server)->Serve();
}

}  // namespace quillet::healthz
