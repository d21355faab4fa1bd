// A search request body bound by its media type (JSON, XML, forms, others). Binding may fail
// only with 400 or 415, and what it reads must agree with an independent parse of the body.
//
// Input: one byte choosing the media type, then the body.

#include <pugixml.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "common/http/bind.h"
#include "fuzz/site_fixture.h"
#include "internal/stub/server.gen.h"

namespace {

using quillet::fuzz::Require;
namespace http = quillet::http;

constexpr std::array<std::string_view, 8> kTypes = {
    "application/json",
    "application/json; charset=UTF-8",
    "application/xml",
    "text/xml; charset=utf-8",
    "application/x-www-form-urlencoded",
    "multipart/form-data; boundary=x",
    "text/plain",
    "",
};

// The search value of a whole body that is one JSON object, as binding must read it.
std::optional<std::string> JsonSearchValue(std::string_view body, bool& is_object) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(body, ec);
  is_object = !ec && v.is_object();
  if (!is_object) {
    return std::nullopt;
  }
  // Members in order: a text fills the field, null leaves it, anything else empties it.
  std::optional<std::string> found;
  for (const auto& m : v.as_object()) {
    if (!http::EqualsIgnoreCase(m.key(), "search_value")) {
      continue;
    }
    if (m.value().is_string()) {
      found = std::string(m.value().as_string());
    } else if (!m.value().is_null()) {
      found = std::string();
    }
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return -1;
  }
  const std::string_view type = kTypes[data[0] % kTypes.size()];
  http::Request req;
  req.method = "POST";
  req.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  req.content_length = req.body.size();
  if (!type.empty()) {
    req.headers.push_back({"Content-Type", std::string(type)});
  }

  quillet::stub::SiteRequest into;
  const std::optional<quillet::Error> err = quillet::stub::Bind(req, into);
  if (err) {
    Require(err->IsHTTP() && (err->Status() == 400 || err->Status() == 415),
            "binding failed with another status", err->Text());
  }
  if (req.body.empty()) {
    Require(!err && !into.SearchValue, "an empty body bound something", req.body);
    return 0;
  }

  if (type.starts_with("application/json")) {
    bool is_object = false;
    const auto expected = JsonSearchValue(req.body, is_object);
    if (is_object) {
      Require(into.SearchValue == expected, "JSON search value read wrongly", req.body);
    }
  } else if (type.find("xml") != std::string_view::npos) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(req.body.data(), req.body.size());
    if (parsed) {
      Require(!err, "well-formed XML refused", req.body);
      const pugi::xml_node child = doc.document_element().child("SearchValue");
      Require(static_cast<bool>(child) == into.SearchValue.has_value(),
              "XML search value invented or lost", req.body);
    } else {
      Require(err && err->Status() == 400, "malformed XML accepted", req.body);
    }
  } else if (type.starts_with("application/x-www-form") || type.starts_with("multipart/")) {
    Require(!err && !into.SearchValue, "a form bound something", req.body);
  } else {
    Require(err && err->Status() == 415, "an unknown media type was not refused", req.body);
  }
  return 0;
}
