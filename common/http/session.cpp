#include "common/http/session.h"

#include <boost/beast/http/error.hpp>

#include "common/vlog/vlog.h"

namespace quillet::http::detail {

Rejection RejectionFor(boost::system::error_code parse_error, std::string_view head) {
  namespace bhttp = boost::beast::http;
  if (parse_error.category() != bhttp::make_error_code(bhttp::error::need_more).category()) {
    return Rejection{};
  }
  switch (static_cast<bhttp::error>(parse_error.value())) {
    case bhttp::error::header_limit:
      return Rejection{Refusal::kHeaderTooLarge, ""};
    case bhttp::error::body_limit:
      return Rejection{Refusal::kBodyTooLarge, ""};
    case bhttp::error::bad_transfer_encoding:
    case bhttp::error::bad_content_length:
    case bhttp::error::multiple_content_length:
      // The parser stops at the first conflict between framing headers; an unsupported coding
      // among them is the better answer.
      if (!TransferEncodingSupported(RawHeaderValues(head, "Transfer-Encoding"))) {
        return Rejection{Refusal::kUnsupportedTransferEncoding, ""};
      }
      return Rejection{Refusal::kBadRequest, ""};
    default:
      return Rejection{Refusal::kBadRequest, ""};
  }
}

bool ExpectsContinue(const Request& req) {
  return req.version == 11 && EqualsIgnoreCase(req.GetHeader("Expect"), "100-continue");
}

void LogPanic(std::string_view remote_addr, std::string_view what, std::string_view prefix) {
  std::string line(prefix);
  line += remote_addr;
  line += ": ";
  line += what;
  line += '\n';
  line += StackTrace(kMaxStackTraceBytes);
  vlog::Diagnostic(line);
}

}  // namespace quillet::http::detail
