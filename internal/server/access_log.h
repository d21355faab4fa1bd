#pragma once

// The access line: one JSON object per request that reaches the router.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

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

// Writes the access line `line` of a request served on `loop`. On the thread that runs that
// loop, the lines of one loop turn go out in one write: the first of them posts the flush,
// which runs behind the handlers already queued and so before the loop waits again. Anywhere
// else the line is written at once. Write failures are reported on stderr (see
// vlog::FlushHeldStdout); the request's answer never depends on them.
void WriteAccessLine(const boost::asio::any_io_executor& loop, std::string_view line);

// The client address: X-Forwarded-For, else X-Real-Ip, else the connection's peer host.
std::string RemoteIP(const http::Request& r);

}  // namespace quillet::server
