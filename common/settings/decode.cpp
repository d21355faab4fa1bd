/*
 * Decodes a tree of Value into the targets that a list of Field points at, collecting every
 * failure instead of stopping at the first. Each field is looked up by name, with both sides
 * passed through LowerKey. A missing or null value leaves its target untouched, and a nested field
 * list recurses into a nested mapping under a dotted path. Scalars convert across kinds: text to
 * bool or int by parsing, numbers to text, and bool to 1 or 0. Decode sorts the failures and joins
 * them into one error.
 */
#include "common/settings/decode.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "common/settings/paths.h"

namespace quillet::settings {
namespace {

using Failures = std::vector<std::string>;

std::string Unconvertible(const std::string& path, std::string_view type, const Value& v) {
  return "'" + path + "' expected type '" + std::string(type) + "', got unconvertible type '" +
         v.KindName() + "', value: '" + v.Render() + "'";
}

std::string SyntaxError(std::string_view text) {
  return "parsing " + Quote(text) + ": invalid syntax";
}

// Only these spellings are accepted; others such as yes or tRue fail.
std::optional<bool> ParseBoolText(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "True", "TRUE"}) {
    if (s == t) {
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "false", "False", "FALSE"}) {
    if (s == f) {
      return false;
    }
  }
  return std::nullopt;
}

// 99 marks a character that is a digit in no base up to 36, so it fails the comparison. For
// example, '8' in base 8 gives -1 and 'f' in base 16 gives 15.
int DigitIn(char c, int base) {
  int d = 99;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'z') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'Z') {
    d = c - 'A' + 10;
  }
  return d < base ? d : -1;
}

// Parses a signed 64-bit integer written with an optional sign, a 0x/0o/0b prefix (either
// case) or a leading 0 for octal, and underscores between digits (or after a prefix).
std::expected<std::int64_t, std::string> ParseIntText(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A leading 0 followed by more text picks the base: 0x, 0o or 0b, or else octal with the 0
  // dropped, so "017" is 15. A lone "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowercases an ASCII letter, so 0X, 0O and 0B work too.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    prefixed = true;
  }
  if (s.empty() && !(prefixed && base == 8)) {
    return std::unexpected(SyntaxError(text));
  }
  // A negative value may reach 2^63, so -9223372036854775808 parses while 9223372036854775808 is
  // out of range.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t value = 0;
  bool overflow = false;
  // An underscore must follow a digit or the prefix and be followed by a digit.
  bool afterDigitOrPrefix = prefixed;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // An underscore fails at the start (unless it follows a prefix or a leading 0), at the end,
      // or when doubled. So 1_000 passes, while _1, 1_ and 1__0 fail.
      if (!afterDigitOrPrefix || i + 1 == s.size() || s[i + 1] == '_') {
        return std::unexpected(SyntaxError(text));
      }
      afterDigitOrPrefix = false;
      continue;
    }
    const int d = DigitIn(s[i], base);
    if (d < 0) {
      return std::unexpected(SyntaxError(text));
    }
    afterDigitOrPrefix = true;
    const auto ud = static_cast<std::uint64_t>(d);
    // value*base + d stays within limit exactly when value <= (limit - d) / base. After an
    // overflow the loop goes on, so a later bad character still reports invalid syntax rather than
    // out of range.
    if (overflow || value > (limit - ud) / static_cast<std::uint64_t>(base)) {
      overflow = true;
      continue;
    }
    value = value * static_cast<std::uint64_t>(base) + ud;
  }
  if (overflow) {
    return std::unexpected("parsing " + Quote(text) + ": value out of range");
  }
  // The negation is done in unsigned arithmetic, so a magnitude of 2^63 converts to the smallest
  // int64.
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

void DecodeText(const std::string& path, const Value& v, std::string* out, Failures& failures) {
  switch (v.kind()) {
    case Value::Kind::kString:
      *out = v.AsString();
      return;
    case Value::Kind::kBool:
      *out = v.AsBool() ? "1" : "0";
      return;
    case Value::Kind::kInt:
      *out = std::to_string(v.AsInt());
      return;
    case Value::Kind::kDouble:
      *out = FormatDouble(v.AsDouble());
      return;
    default:
      failures.push_back(Unconvertible(path, "string", v));
  }
}

// Numbers are true when non-zero, and an empty string is false without parsing.
void DecodeBool(const std::string& path, const Value& v, bool* out, Failures& failures) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      *out = v.AsBool();
      return;
    case Value::Kind::kInt:
      *out = v.AsInt() != 0;
      return;
    case Value::Kind::kDouble:
      *out = v.AsDouble() != 0;
      return;
    case Value::Kind::kString:
      if (v.AsString().empty()) {
        *out = false;
      } else if (auto b = ParseBoolText(v.AsString())) {
        *out = *b;
      } else {
        failures.push_back("cannot parse '" + path + "' as bool: " + SyntaxError(v.AsString()));
      }
      return;
    default:
      failures.push_back(Unconvertible(path, "bool", v));
  }
}

void DecodeInt(const std::string& path, const Value& v, std::int64_t* out, Failures& failures) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      *out = v.AsInt();
      return;
    case Value::Kind::kBool:
      *out = v.AsBool() ? 1 : 0;
      return;
    case Value::Kind::kDouble: {
      // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2, while 1e19 fails the range check.
      const double t = std::trunc(v.AsDouble());
      // 2^63 is exact as a double; NaN fails both comparisons.
      if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
        *out = static_cast<std::int64_t>(t);
      } else {
        failures.push_back("cannot parse '" + path + "' as int: value " + v.Render() +
                           " out of range");
      }
      return;
    }
    case Value::Kind::kString:
      // An empty string gives 0. Other strings go through ParseIntText, and its error is appended
      // after the path.
      if (v.AsString().empty()) {
        *out = 0;
      } else if (auto i = ParseIntText(v.AsString())) {
        *out = *i;
      } else {
        failures.push_back("cannot parse '" + path + "' as int: " + i.error());
      }
      return;
    default:
      failures.push_back(Unconvertible(path, "int64", v));
  }
}

// A linear scan. When two keys differ only in case, the first one the loop meets wins.
const Value* Find(const Value::Mapping& map, const std::string& name) {
  const std::string key = LowerKey(name);
  for (const auto& [k, v] : map) {
    if (LowerKey(k) == key) {
      return &v;
    }
  }
  return nullptr;
}

void DecodeFields(const Value::Mapping& map, std::span<const Field> fields,
                  const std::string& prefix, Failures& failures) {
  for (const Field& field : fields) {
    const Value* v = Find(map, field.name);
    if (v == nullptr || v->IsNull()) {
      continue;
    }
    // Paths are dotted from the top, so a field port inside section db reports as db.port.
    const std::string path = prefix.empty() ? field.name : prefix + "." + field.name;
    if (auto* s = std::get_if<std::string*>(&field.target)) {
      DecodeText(path, *v, *s, failures);
    } else if (auto* b = std::get_if<bool*>(&field.target)) {
      DecodeBool(path, *v, *b, failures);
    } else if (auto* i = std::get_if<std::int64_t*>(&field.target)) {
      DecodeInt(path, *v, *i, failures);
    } else if (auto* section = std::get_if<std::vector<Field>>(&field.target)) {
      // A section whose value is not a mapping adds one failure, and none of its fields are
      // decoded.
      if (!v->IsMapping()) {
        failures.push_back("'" + path + "' expected a map, got '" + v->KindName() + "'");
        continue;
      }
      DecodeFields(v->AsMapping(), *section, path, failures);
    }
  }
}

}  // namespace

std::expected<void, Error> Decode(const Value& mapping, std::span<const Field> fields) {
  Failures failures;
  if (!mapping.IsMapping()) {
    failures.push_back("expected a map, got '" + mapping.KindName() + "'");
  } else {
    DecodeFields(mapping.AsMapping(), fields, "", failures);
  }
  if (failures.empty()) {
    return {};
  }
  // Sorted so the text does not depend on field order. Two failures give "2 error(s) decoding:", a
  // blank line, then "* a" and "* b" on lines of their own.
  std::sort(failures.begin(), failures.end());
  std::string text = std::to_string(failures.size()) + " error(s) decoding:\n";
  for (const std::string& f : failures) {
    text += "\n* " + f;
  }
  return std::unexpected(Error(std::move(text)));
}

}  // namespace quillet::settings
