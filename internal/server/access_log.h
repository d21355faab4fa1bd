#pragma once

// The access line: one JSON object per request that reaches the router.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/http/message.h"

namespace quillet::server {

struct AccessEntry {
  const http::Request& request;
  const http::Response& response;
  std::string_view error;  // empty when the handler returned none
  std::chrono::nanoseconds latency;
  std::chrono::system_clock::time_point now;
};

// Appends the access line for `e`, line feed included.
void AppendAccessLine(std::string& out, const AccessEntry& e);

// The client address: X-Forwarded-For, else X-Real-Ip, else the connection's peer host.
std::string RemoteIP(const http::Request& r);

}  // namespace quillet::server
