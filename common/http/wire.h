#pragma once

// The wire forms of both protocols: request checks that the parser leaves to us, the server's
// own refusal answers, the rules that turn a handler's answer into status and fields, and the
// HTTP/1 serialisation of it.

#include <chrono>
#include <cstddef>
#include <functional>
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

// The status a handler's answer goes out with: 0 means 200.
inline int AnswerStatus(const Response& res) { return res.status == 0 ? 200 : res.status; }

enum class Protocol { kHttp1, kHttp2 };

struct AnswerHead {
  int status = 200;
  bool send_body = false;  // the body follows the head
  bool close = false;      // a Connection field of the handler holds "close"
};

// Receives one field of an answer; `value` lives only for the call.
using FieldSink = std::function<void(std::string_view name, std::string_view value)>;

// The answer rules of both protocols. Hands `field` the fields of the answer to `res` in the
// order they go out: first the handler's own, less those whose name is not a token and those
// that frame the message (Connection, Content-Length, Transfer-Encoding, and on HTTP/2 the
// other connection-specific ones), with CR, LF and NUL in values made blanks. Then, when the
// status allows a body, Content-Length (for HEAD with no body, the handler's when it is all
// digits) and, for a body that has no Content-Type, a sniffed one. Last Date, unless the handler
// set it. `head` says whether the request was HEAD.
AnswerHead ShapeAnswer(const Response& res, bool head, Protocol protocol,
                       std::chrono::system_clock::time_point now, const FieldSink& field);

// The whole answer, head and body, ready for one write. `close` says whether the connection
// ends after it; a Connection: close set by the handler turns it on.
std::string SerializeResponse(const Response& res, const Request& req, bool& close,
                              std::chrono::system_clock::time_point now);

// "ip:port", or "[v6]:port"; an IPv4 peer on a dual-stack socket is written in IPv4 form.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// The current call stack as text, one frame a line, cut at `max_bytes`.
std::string StackTrace(std::size_t max_bytes);

}  // namespace quillet::http::detail
