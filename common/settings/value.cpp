/*
 * Turns a Value into text for error messages. KindName names the kind, and Render gives a one-line
 * form that recurses into sequences and mappings. LowerKey folds keys for comparison, and
 * FormatDouble writes numbers in fixed notation.
 */
#include "common/settings/value.h"

#include <charconv>

namespace quillet::settings {

std::string Value::KindName() const {
  switch (kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kDouble:
      return "float";
    case Kind::kString:
      return "string";
    case Kind::kSequence:
      return "sequence";
    case Kind::kMapping:
      return "mapping";
    case Kind::kOther:
      // An Other value reports the kind it was built with, such as "timestamp" from the YAML
      // typer.
      return AsOther().kind;
  }
  return "unknown";
}

std::string Value::Render() const {
  switch (kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return AsBool() ? "true" : "false";
    case Kind::kInt:
      return std::to_string(AsInt());
    case Kind::kDouble:
      return FormatDouble(AsDouble());
    case Kind::kString:
      return AsString();
    case Kind::kSequence: {
      std::string out = "[";
      for (const Value& v : AsSequence()) {
        // A size above 1 means an element already follows "[", so spaces go only between elements:
        // [a, b] renders "[a b]".
        if (out.size() > 1) {
          out.push_back(' ');
        }
        out += v.Render();
      }
      out.push_back(']');
      return out;
    }
    case Kind::kMapping: {
      std::string out = "map[";
      bool first = true;
      // std::map iterates in key order, so the rendering is sorted and repeatable, which the
      // tests' expected strings rely on.
      for (const auto& [k, v] : AsMapping()) {
        if (!first) {
          out.push_back(' ');
        }
        first = false;
        out += k;
        out.push_back(':');
        out += v.Render();
      }
      out.push_back(']');
      return out;
    }
    case Kind::kOther:
      return AsOther().text;
  }
  return {};
}

std::string LowerKey(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII A–Z change; bytes of other encodings pass through unchanged.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string FormatDouble(double d) {
  // Fixed notation of a double needs at most ~330 characters (denormals).
  char buf[400];
  // With a format but no precision, to_chars yields the shortest round-trip digits; 1e20 gives
  // "100000000000000000000". res.ptr marks the end of what was written.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace quillet::settings
