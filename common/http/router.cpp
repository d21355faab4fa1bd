#include "common/http/router.h"

#include <algorithm>
#include <array>

namespace quillet::http {
namespace {

namespace asio = boost::asio;

// Methods in the order their names appear in an Allow list.
constexpr std::array<std::string_view, 10> kAllowOrder = {
    "CONNECT", "DELETE", "GET", "HEAD", "PATCH", "POST", "PROPFIND", "PUT", "TRACE", "REPORT"};

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool PathByteStaysPlain(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Decodes %XX escapes; '+' stays as it is in a path. With `plus`, '+' is a blank (queries).
std::optional<std::string> Unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) {
        return std::nullopt;
      }
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plus && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

asio::awaitable<std::optional<Error>> NotFound(Context&) {
  co_return Error::HTTP(404, "Not Found");
}

}  // namespace

std::optional<std::string> RoutingPath(std::string_view raw) {
  if (raw.find('%') == std::string_view::npos) {
    return std::string(raw);  // nothing to decode; re-encoding cannot differ
  }
  auto decoded = Unescape(raw, false);
  if (!decoded) {
    return std::nullopt;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string again;
  again.reserve(raw.size());
  for (const char ch : *decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (PathByteStaysPlain(c)) {
      again.push_back(ch);
    } else {
      again.push_back('%');
      again.push_back(kHex[c >> 4]);
      again.push_back(kHex[c & 0xF]);
    }
  }
  if (again != raw) {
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
    q.remove_prefix(amp == std::string_view::npos ? q.size() : amp + 1);
    // A pair holding ';' or a malformed escape in its key is skipped, as query parsers do.
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    const auto key = Unescape(pair.substr(0, pair.find('=')), true);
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
  if (const auto colon = path.rfind(':');
      colon != std::string::npos && path.find('/', colon) == std::string::npos) {
    prefix = path.substr(0, colon);
    param = path.substr(colon + 1);
  }
  auto& nodes = param.empty() ? literals_ : params_;
  auto it = std::find_if(nodes.begin(), nodes.end(),
                         [&](const Node& n) { return n.prefix == prefix && n.param == param; });
  if (it == nodes.end()) {
    nodes.push_back(Node{.prefix = prefix, .param = param, .handlers = {}, .allow = {}});
    it = nodes.end() - 1;
  }
  auto existing = std::find_if(it->handlers.begin(), it->handlers.end(),
                               [&](const auto& mh) { return mh.first == method; });
  if (existing != it->handlers.end()) {
    existing->second = std::move(h);
  } else {
    it->handlers.emplace_back(method, std::move(h));
  }
  it->allow = "OPTIONS";
  for (const auto m : kAllowOrder) {
    if (it->Find(m) != nullptr) {
      it->allow += ", ";
      it->allow += m;
    }
  }
  std::stable_sort(params_.begin(), params_.end(),
                   [](const Node& a, const Node& b) { return a.prefix.size() > b.prefix.size(); });
  return Route{.method = std::move(method), .path = std::move(path)};
}

const HandlerFunc& Router::Select(std::string_view path, Context& c) const {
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
      if (const HandlerFunc* h = n.Find(method)) {
        return *h;
      }
      firstMatch = &n;
      break;
    }
  }
  for (const Node& n : params_) {
    if (path.size() > n.prefix.size() && path.starts_with(n.prefix)) {
      if (const HandlerFunc* h = n.Find(method)) {
        c.SetParam(n.param, std::string(path.substr(n.prefix.size())));
        return *h;
      }
      if (firstMatch == nullptr) {
        firstMatch = &n;
      }
      break;
    }
  }
  if (firstMatch == nullptr) {
    return kNotFound;
  }
  c.Res().SetHeader("Allow", firstMatch->allow);
  return method == "OPTIONS" ? kOptions : kMethodNotAllowed;
}

asio::awaitable<std::optional<Error>> Router::Run(Context& c, const HandlerFunc& h,
                                                  std::size_t mw) const {
  if (mw == middleware_.size()) {
    co_return co_await h(c);
  }
  const HandlerFunc next = [this, &h, mw](Context& ctx) { return Run(ctx, h, mw + 1); };
  co_return co_await middleware_[mw](c, next);
}

asio::awaitable<void> Router::Serve(Request& req, Response& res) const {
  Context c(req, res);
  const auto path = RoutingPath(req.path);
  const HandlerFunc& h = Select(path ? std::string_view(*path) : std::string_view(req.path), c);
  if (auto err = co_await Run(c, h, 0)) {
    HTTPErrorHandler(*err, c);
  }
}

void Router::HTTPErrorHandler(const Error& err, Context& c) {
  if (c.Committed()) {
    return;
  }
  const int status = err.IsHTTP() ? err.Status() : 500;
  const std::string_view message =
      err.IsHTTP() ? std::string_view(err.Message()) : std::string_view("Internal Server Error");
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
