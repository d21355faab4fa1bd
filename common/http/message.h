#pragma once

// The request and answer records that handlers see. A handler never touches the connection: it
// reads a fully received Request and fills a Response, which the session writes in one piece.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/answer_budget.h"

namespace quillet::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;           // as sent (case kept; "get" is a method of its own)
  std::string target;           // request-target exactly as in the request line
  std::string path;             // raw (undecoded) path of the target; for absolute-form, its path
  std::string query;            // raw query without '?', empty when none
  std::string host;             // Host header, or the authority of an absolute-form target
  unsigned version = 11;        // 10 or 11 (20 for HTTP/2)
  std::vector<Header> headers;  // as received, in order
  std::optional<std::uint64_t> content_length;  // as declared; nullopt when none (e.g. chunked)
  std::string body;
  std::string remote_addr;  // "ip:port" or "[v6]:port"
  // The pattern of the route whose path matched, as the router holds it; empty when none did.
  std::string_view route;
  // Tells a waiting handler that the client has gone; set by the session while the handler
  // runs, none elsewhere.
  ClientWatch* client = nullptr;

  // First value of the header `name` (letter case ignored), or "" when there is none.
  std::string_view GetHeader(std::string_view name) const;
};

struct Response {
  int status = 0;  // 0: nothing set, written as 200
  std::vector<Header> headers;
  std::string body;
  // What the body counts against an answer budget; the session releases it once the answer
  // has been written out, or with the connection.
  AnswerReservation memory{};

  // Replaces every value of `name` (letter case ignored) by `value`.
  void SetHeader(std::string_view name, std::string value);
  // First value of `name` (letter case ignored), or "" when there is none.
  std::string_view GetHeader(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// ASCII case-insensitive comparison, as header names and tokens are compared.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace quillet::http
