#pragma once

// The HTTP/1 wire forms shared by the session template and its tests: request checks that the
// parser leaves to us, the server's own refusal answers, and answer serialisation.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/http/message.h"

namespace quillet::http::detail {

// Answers the server gives by itself before closing the connection.
enum class Refusal {
  kBadRequest,
  kHeaderTooLarge,
  kBodyTooLarge,
  kUnsupportedTransferEncoding,
};

// A refusal together with the short reason shown after "400 Bad Request: " (may be empty).
struct Rejection {
  Refusal refusal = Refusal::kBadRequest;
  std::string_view reason;  // always a literal
};

// The status code of the answer to `r`.
int RefusalStatus(Refusal r);

// "HTTP/1.1 <status>\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
// followed by the plain-text body for `r`.
std::string RawAnswer(const Rejection& r);

// Where a request-target sends the request.
struct TargetParts {
  std::string path;
  std::string query;
  std::string authority;  // absolute-form or authority-form host, else empty
};

// Splits an origin-form, absolute-form or (for CONNECT) authority-form target. The asterisk
// form is the caller's. Fails on any other form and on a malformed percent escape in the path.
std::optional<TargetParts> ParseTarget(std::string_view method, std::string_view target);

// Values of every header `name` in a raw request head, scanned up to its blank line. Used when
// the parser stopped before it could report the fields itself.
std::vector<std::string_view> RawHeaderValues(std::string_view head, std::string_view name);

// Whether a body framed by these Transfer-Encoding values can be read: none at all, or exactly
// one "chunked".
bool TransferEncodingSupported(const std::vector<std::string_view>& values);

// Completes `req` from its head (method, target, version and headers already set): checks the
// framing, the Host header and the target, and fills path, query and host. A Rejection when
// the head must be refused.
std::optional<Rejection> FinishRequest(Request& req);

// Whether the connection stays open after answering `req`, by its version and the tokens of all
// its Connection headers.
bool WantsKeepAlive(const Request& req);

// True when the status is one a handler may set (0 meaning 200).
bool ValidStatus(int status);

// The whole answer, head and body, ready for one write. `close` says whether the connection
// ends after it; a Connection: close set by the handler turns it on.
std::string SerializeResponse(const Response& res, const Request& req, bool& close,
                              std::chrono::system_clock::time_point now);

// "Sun, 06 Nov 1994 08:49:37 GMT"
void AppendHttpDate(std::string& out, std::chrono::system_clock::time_point t);

// "ip:port", or "[v6]:port"; an IPv4 peer on a dual-stack socket is written in IPv4 form.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// The current call stack as text, one frame a line, cut at `max_bytes`.
std::string StackTrace(std::size_t max_bytes);

}  // namespace quillet::http::detail
