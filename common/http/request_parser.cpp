/*
 * Fills the caller's Request as Beast's parser reports each piece of a request: the request line
 * sets method, target and version, each header field is appended in order with its value passed
 * through TrimBlanks, and body bytes are appended to one string whether the body has a declared
 * length or is chunked. The response and chunk-header callbacks do nothing, since the parser reads
 * requests and chunk sizes are handled by Beast itself.
 */
#include "common/http/request_parser.h"

#include <string>

#include "common/http/text.h"

namespace quillet::http::detail {

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method_str,
                                    string_view target, int version, error_code&) {
  req_.method = method_str;
  req_.target = target;
  // Beast reports the version as ten times the major number plus the minor, so HTTP/1.1 arrives as
  // 11, matching Request::version.
  req_.version = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, string_view, int, error_code&) {}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name_string,
                                  string_view value, error_code&) {
  if (is_header_done()) {
    return;  // a trailer of a chunked body: nothing here reads them, and none may pose as a header
  }
  req_.headers.push_back(Header{std::string(name_string), std::string(TrimBlanks(value))});
}

void RequestParser::on_header_impl(error_code&) {}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      error_code&) {
  // The declared length has passed the body limit already.
  if (content_length) {
    // Reserving the whole declared length once lets the appends below run without reallocating.
    req_.body.reserve(static_cast<std::size_t>(*content_length));
  }
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  req_.body.append(body.data(), body.size());
  // Returning the full size tells Beast that every byte offered was consumed.
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace quillet::http::detail
