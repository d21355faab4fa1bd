/*
 * Serve binds a server whose handler comes from newHealthzMux, and Mux decodes and cleans each
 * path, answers unclean ones with a 301 to the clean form, then dispatches on an exact match to
 * healthz, Readyz or the scrape callback, else to a 404. Readiness keeps a cached probe answer on
 * its home executor: Ready hops there, and ReadyAtHome starts at most one detached RunProbe when
 * the cache is stale, then waits on the probe_done_ timer. RunProbe stores the answer and cancels
 * that timer to wake the waiters; otherwise the timer expires at the probe deadline. The cache
 * fields are shared by these two coroutines and touched on the home executor only.
 */
#include "common/healthz/healthz.h"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/http/percent.h"
#include "common/metrics/metrics.h"
#include "common/vlog/vlog.h"

namespace quillet::healthz {
namespace {

constexpr std::string_view kPattern = "/healthz";
constexpr std::string_view kReadyPattern = "/readyz";
constexpr std::string_view kMetricsPattern = "/metrics";

// The HTTP layer has already refused malformed escapes; anything odd is kept as sent.
std::string DecodePath(std::string_view s) {
  // A failed decode falls back to the raw text, which then goes through cleaning and matching as
  // it is.
  auto decoded = http::PercentDecode(s);
  return decoded ? std::move(*decoded) : std::string(s);
}

// The rooted, lexically cleaned form of `p`: no empty, "." or ".." segments; a trailing slash
// is kept.
std::string CleanPath(std::string_view p) {
  // Example: "/a/../healthz" keeps "a", drops it at "..", keeps "healthz" and yields "/healthz"; a
  // ".." at the root is dropped, so "/.." yields "/".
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
  // All segments gone, as for "/x/.." or "//": the root, with no second slash added.
  if (out.empty()) {
    return "/";
  }
  // Checked on the input, so "/healthz/" stays as it is, is not redirected and then gets the 404.
  if (p.ends_with('/')) {
    out += '/';
  }
  return out;
}

// Quotes are escaped too, as the text goes inside the href attribute of the redirect body.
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
  // The cleaned path is re-encoded while the query is appended as sent, so
  // "//healthz?probe=1&x=%20" gives Location "/healthz?probe=1&x=%20".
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

boost::asio::awaitable<void> Readyz(Readiness& readiness, http::Response& res) {
  const bool ready = co_await readiness.Ready();
  if (ready) {
    res.status = 200;
    res.body = "ready";
  } else {
    res.status = 503;
    res.body = "not ready";
  }
}

boost::asio::awaitable<void> Mux(Readiness* readiness, const Scrape& scrape, http::Request& req,
                                 http::Response& res) {
  // CONNECT names a host, not a resource: its path is matched exactly as sent.
  std::string path;
  if (req.method == "CONNECT") {
    path = req.path;
  } else {
    path = DecodePath(req.path);
    const std::string clean = CleanPath(path);
    // Compared after decoding, so "/health%7A" equals its clean form "/healthz" and is served
    // without a redirect.
    if (clean != path) {
      Redirect(req, res, clean);
      co_return;
    }
  }
  // Matches are exact, so "/HEALTHZ" and "/healthz/x" end in the 404.
  if (path == kPattern) {
    co_await healthz(req, res);
  } else if (readiness != nullptr && path == kReadyPattern) {
    co_await Readyz(*readiness, res);
  } else if (scrape && path == kMetricsPattern) {
    res.status = 200;
    res.SetHeader("Content-Type", std::string(metrics::kContentType));
    res.body = scrape();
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

Readiness::Readiness(boost::asio::any_io_executor home, Probe probe,
                     std::chrono::steady_clock::duration ttl,
                     std::chrono::steady_clock::duration probe_timeout)
    : home_(std::move(home)),
      probe_(std::move(probe)),
      ttl_(ttl),
      probe_timeout_(probe_timeout),
      probe_done_(home_) {}

boost::asio::awaitable<bool> Readiness::Ready() {
  // Checked before the hop, so a stopping service answers without touching the home loop or
  // probing.
  if (Stopping()) {
    co_return false;
  }
  // The cache lives on the home loop; the caller resumes on its own loop afterwards.
  const bool ready =
      co_await boost::asio::co_spawn(home_, ReadyAtHome(), boost::asio::use_awaitable);
  co_return ready;
}

boost::asio::awaitable<bool> Readiness::ReadyAtHome() {
  // A probe starts only when none runs and there is no answer yet or the last one is at least ttl_
  // old; with ttl_ of 800 ms and an answer at t=0, a request at t=500 ms takes it and one at t=900
  // ms probes again.
  if (!probing_ && !(answered_ && std::chrono::steady_clock::now() - last_at_ < ttl_)) {
    // The probe runs apart from this request, so that a request that goes away does not cut
    // it short and one that hangs is answered when its deadline passes.
    probing_ = true;
    overdue_logged_ = false;
    // The deadline counts from the probe's start, and later waiters wait on the same timer, so
    // none waits past it.
    probe_done_.expires_after(probe_timeout_);
    boost::asio::co_spawn(home_, RunProbe(), boost::asio::detached);
  }
  if (probing_) {
    boost::system::error_code ec;
    co_await probe_done_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Cancellation by RunProbe gives an error code; no error means the timer expired, and probing_
    // tells that apart from a probe that ended at that same moment.
    if (!ec && probing_) {
      // The deadline passed before the probe ended.
      if (!overdue_logged_) {
        // Only the first waiter past the deadline writes the line; RunProbe then writes no failure
        // line for this probe.
        overdue_logged_ = true;
        vlog::Diagnostic(
            "readyz: not ready: no answer from the probe within " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(probe_timeout_).count()) +
            "ms");
      }
      co_return false;
    }
  }
  // Stopping is read again because SetStopping may have come during the wait.
  co_return last_ && !Stopping();
}

boost::asio::awaitable<void> Readiness::RunProbe() {
  std::expected<void, Error> result = std::unexpected(Error("probe failed"));
  try {
    result = co_await probe_();
  } catch (const std::exception& e) {
    result = std::unexpected(Error(e.what()));
  }
  if (!result && !overdue_logged_) {
    vlog::Diagnostic("readyz: not ready: " + result.error().Text());
  }
  last_ = result.has_value();
  // Stamped at the end, so the time to live counts from the answer; a probe that ends past its
  // deadline still fills the cache.
  last_at_ = std::chrono::steady_clock::now();
  answered_ = true;
  probing_ = false;
  // Wakes every waiter with operation_aborted; they then read last_.
  probe_done_.cancel();
}

http::Handler newHealthzMux(Readiness* readiness, Scrape scrape) {
  // readiness is kept as a plain pointer, so it must outlive every request this handler serves.
  return [readiness, scrape = std::move(scrape)](http::Request& req, http::Response& res) {
    return Mux(readiness, scrape, req, res);
  };
}

boost::asio::awaitable<Error> Serve(http::Runtime& runtime, std::int64_t port, Readiness* readiness,
                                    Scrape scrape) {
  http::ServerOptions options;
  options.handler = newHealthzMux(readiness, std::move(scrape));
  auto server = http::Server::Listen(runtime, port, std::move(options));
  if (!server) {
    co_return server.error();
  }
  co_return co_await (*server)->Serve();
}

}  // namespace quillet::healthz
