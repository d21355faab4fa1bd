/*
 * Fills a record's optional text fields from a request body, choosing the parser by the
 * Content-Type prefix. BindBody first treats an empty or absent body as nothing to bind, then
 * hands the raw body and the field table to BindJson or BindXml. Each parser writes straight
 * through the BindField target pointers and still returns an error for what it could not read, so
 * a caller can get partly filled fields together with an error. Form types succeed without
 * touching any field, and every other type gets 415.
 */
#include "common/http/bind.h"

#include <pugixml.hpp>

#include <boost/json/stream_parser.hpp>

namespace quillet::http {
namespace {

// Writes only fields whose name matches a member; a field with no matching member keeps whatever
// it held before the call.
std::optional<Error> BindJson(std::string_view body, std::span<const BindField> fields) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops after the first complete value, so text after it is never parsed and never
  // rejected; the trailing-garbage test relies on this.
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) {
    parser.finish(ec);  // a body that ends inside the value
  }
  if (ec) {
    return Error::HTTP(400, "invalid JSON body: " + ec.message());
  }
  const boost::json::value v = parser.release();
  // A body that is just the literal null binds nothing and is not an error.
  if (v.is_null()) {
    return std::nullopt;
  }
  const auto* obj = v.if_object();
  if (obj == nullptr) {
    return Error::HTTP(400, "JSON body is not an object");
  }
  std::optional<Error> err;
  // Every member is tried against every field. Two members that differ only in letter case both
  // match, so the later one in iteration order wins.
  for (const auto& member : *obj) {
    for (const BindField& f : fields) {
      if (!EqualsIgnoreCase(member.key(), f.json)) {
        continue;
      }
      if (const auto* s = member.value().if_string()) {
        *f.target = std::string(s->data(), s->size());
      } else if (!member.value().is_null()) {
        *f.target = std::string();
        // Only the first offending member is reported, but every offending member still blanks its
        // field.
        if (!err) {
          err = Error::HTTP(400, "JSON member \"" + std::string(member.key()) + "\" is not a text");
        }
      }
    }
  }
  // Empty when each matched member was a text or a null.
  return err;
}

// Unlike the JSON side, no XML error is ever raised for a non-matching or missing element; such
// fields are left as they were.
std::optional<Error> BindXml(std::string_view body, std::span<const BindField> fields) {
  pugi::xml_document doc;
  // Default parsing: no DOCTYPE processing, no external entities, nothing fetched.
  const pugi::xml_parse_result result = doc.load_buffer(body.data(), body.size());
  // On a syntax error the document holds what was parsed up to it, which still fills fields.
  const pugi::xml_node root = doc.document_element();
  for (const BindField& f : fields) {
    // Element names match exactly, letter case included, and only direct children of the root are
    // searched. The std::string supplies the terminating zero that child() needs.
    const pugi::xml_node child = root.child(std::string(f.xml).c_str());
    if (!child) {
      continue;
    }
    // Joins only direct text and CDATA children and skips nested elements, so
    // <SearchValue>a<b>c</b>d</SearchValue> gives "ad", and an empty element gives an empty text.
    std::string text;
    for (const pugi::xml_node n : child.children()) {
      if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
        text += n.value();
      }
    }
    *f.target = std::move(text);
  }
  // Checked only after filling, so a document that breaks after the field still delivers it along
  // with the 400.
  if (!result) {
    return Error::HTTP(400, std::string("invalid XML body: ") + result.description());
  }
  return std::nullopt;
}

}  // namespace

// A known length of zero, or no length and no Transfer-Encoding, means there is no body. Then
// nothing binds and no error is returned, even for an unsupported type.
std::optional<Error> BindBody(const Request& req, std::span<const BindField> fields) {
  if (req.content_length == 0 ||
      (!req.content_length && req.GetHeader("Transfer-Encoding").empty())) {
    return std::nullopt;
  }
  // The prefix test is case-sensitive and lets parameters such as "; charset=utf-8" follow, so
  // "Application/JSON" ends at 415.
  const std::string_view type = req.GetHeader("Content-Type");
  if (type.starts_with("application/json")) {
    return BindJson(req.body, fields);
  }
  if (type.starts_with("application/xml") || type.starts_with("text/xml")) {
    return BindXml(req.body, fields);
  }
  if (type.starts_with("application/x-www-form-urlencoded") ||
      type.starts_with("multipart/form-data")) {
    // Succeeds without reading the body, so every field stays as it was.
    return std::nullopt;
  }
  return Error::HTTP(415, "Unsupported Media Type");
}

}  // namespace quillet::http
