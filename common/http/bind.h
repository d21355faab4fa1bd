#pragma once

// Binding a request body into a record's text fields, by the request's Content-Type.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/http/message.h"

namespace quillet::http {

// One text field of a record: its JSON member name, its XML element name and where it goes.
struct BindField {
  std::string_view json;
  std::string_view xml;
  std::optional<std::string>* target;
};

// Fills what it can read and reports an error for the rest:
// - a declared body length of zero (or no body at all): nothing, no error;
// - "application/json...": the first JSON value; object members matched to `json` names
//   ignoring letter case; a text fills its field, null leaves it, any other value fills an
//   empty text and reports an error (HTTP 400); malformed JSON fills nothing (400);
// - "application/xml..." / "text/xml...": the root element's child named `xml` fills its
//   field with its character data; an XML error (400) keeps what was filled before it;
// - "application/x-www-form-urlencoded..." / "multipart/form-data...": nothing (these records
//   declare no form names);
// - anything else, or no Content-Type: HTTP 415 "Unsupported Media Type".
std::optional<Error> BindBody(const Request& req, std::span<const BindField> fields);

}  // namespace quillet::http
