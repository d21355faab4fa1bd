#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::testing {

// Sends `request` on a new TCP connection to 127.0.0.1:port and returns everything the server
// wrote until it closed the connection (or the timeout passed).
std::string RawExchange(int port, std::string_view request,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Connects to 127.0.0.1:port until it accepts or the timeout passes.
bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

struct HttpResult {
  long status = 0;
  std::string headers;  // the raw header block of the final answer
  std::string body;
  std::string error;  // libcurl's error text when the transfer failed
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers = {};
  std::string body = {};
  bool http2 = false;
};

HttpResult Fetch(const HttpRequest& request);
inline HttpResult HttpGet(const std::string& url) { return Fetch({.url = url}); }

// The health listener's metrics, as scraped now.
std::string ScrapeMetrics();
// The value of the sample written exactly as `series` (name and labels) in a scrape; 0 when
// absent, as a counter that has not moved yet is.
double Sample(const std::string& scrape, const std::string& series);
// What `promtool check metrics` says about a scrape: "" when it finds nothing wrong.
std::string PromtoolProblems(const std::string& scrape);

}  // namespace quillet::testing
