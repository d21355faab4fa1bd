/*
 * Reads a YAML configuration into the Value tree. ParseYaml loads the text with yaml-cpp, takes an
 * empty document as an empty mapping and requires a mapping at the top. Convert then walks the
 * nodes, lower-casing keys and typing scalars. Untagged plain scalars, and those tagged with a
 * standard type other than str, are typed by TypePlainScalar after YAML 1.1: null words, bool
 * words, integers, floats, timestamps (kept as Other), else text. Errors from yaml-cpp and from
 * the walk share the form "While parsing config: line L, column C: msg". ReadSettingsFile reads a
 * file and then parses it.
 */
#include "common/settings/yaml.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>

#include "common/error/file.h"

namespace quillet::settings {
namespace {

// Aliases can make the node graph cyclic ("&a [*a]"); this bounds the walk instead of
// overflowing the stack. No real configuration comes near it.
constexpr int kMaxDepth = 256;

// The prefix of the tags of the YAML core types; in "tag:yaml.org,2002:int" the part after it
// names the type.
constexpr std::string_view kStandardTag = "tag:yaml.org,2002:";

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  for (std::string_view item : list) {
    if (s == item) {
      return true;
    }
  }
  return false;
}

// Any base other than 2, 8 and 10 is taken as hexadecimal; TypeInt passes only 2, 8, 10 and 16.
bool IsDigit(char c, int base) {
  switch (base) {
    case 2:
      return c == '0' || c == '1';
    case 8:
      return c >= '0' && c <= '7';
    case 10:
      return c >= '0' && c <= '9';
    default:
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  // OR-ing 0x20 folds A–F to a–f, so 'B' and 'b' both give 11; callers first check the character
  // with IsDigit.
  return (c | 0x20) - 'a' + 10;
}

// An integer written in one of the YAML 1.1 forms; nullopt when `s` is not one or the value
// does not fit (such a scalar then stays text rather than changing its value).
std::optional<std::int64_t> TypeInt(std::string_view s) {
  // The sign is taken before the prefix, so "-0x10" gives -16.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  int base = 10;
  bool haveDigit = false;
  if (s.starts_with("0b")) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
    haveDigit = true;  // the leading 0 itself
  } else if (s[0] < '0' || s[0] > '9') {
    return std::nullopt;
  }
  // The magnitude may reach 2^63 for a negative number, so "-9223372036854775808" fits, but only
  // 2^63-1 for a positive one.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t value = 0;
  for (char c : s) {
    if (c == '_') {
      continue;
    }
    if (!IsDigit(c, base)) {
      return std::nullopt;
    }
    haveDigit = true;
    const auto d = static_cast<std::uint64_t>(DigitValue(c));
    // value*base+d stays within limit exactly when value <= (limit-d)/base. With limit
    // 9223372036854775807, value 922337203685477580 and base 10, d=7 passes (bound
    // 922337203685477580) and d=8 fails (bound 922337203685477579).
    if (value > (limit - d) / static_cast<std::uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(base) + d;
  }
  if (!haveDigit) {
    return std::nullopt;
  }
  if (negative) {
    // The negation is done in unsigned arithmetic, so a magnitude of 2^63 becomes the int64
    // minimum through the modular cast, without signed overflow.
    return static_cast<std::int64_t>(0 - value);
  }
  return static_cast<std::int64_t>(value);
}

// A float in the YAML 1.1 form: digits with a decimal point, an optional exponent, or one of
// the infinity and not-a-number words.
std::optional<double> TypeFloat(std::string_view s) {
  // NaN words are matched before the sign is stripped, so "-.nan" fails the digit rules below and
  // stays text.
  if (IsOneOf(s, {".nan", ".NaN", ".NAN"})) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (IsOneOf(s, {".inf", ".Inf", ".INF"})) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  std::string clean;
  std::size_t i = 0;
  bool haveDigit = false;
  // The integer part is optional (".5" is accepted), and underscores are allowed only after its
  // first digit.
  if (i < s.size() && IsDigit(s[i], 10)) {
    for (; i < s.size() && (IsDigit(s[i], 10) || s[i] == '_'); ++i) {
      if (s[i] != '_') {
        clean.push_back(s[i]);
        haveDigit = true;
      }
    }
  }
  // A decimal point is required, so "1e5", which TypeInt also rejects, stays a string.
  if (i == s.size() || s[i] != '.') {
    return std::nullopt;
  }
  clean.push_back(s[i++]);
  for (; i < s.size() && IsDigit(s[i], 10); ++i) {
    clean.push_back(s[i]);
    haveDigit = true;
  }
  // Rejects a point with no digit on either side, such as "." or "-.".
  if (!haveDigit) {
    return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean.push_back(s[i++]);
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      clean.push_back(s[i++]);
    }
    const std::size_t start = i;
    for (; i < s.size() && IsDigit(s[i], 10); ++i) {
      clean.push_back(s[i]);
    }
    // An exponent marker needs digits: "1.e" is rejected, while "1." alone reads as 1.0.
    if (i == start) {
      return std::nullopt;
    }
  }
  if (i != s.size()) {
    return std::nullopt;
  }
  double d = 0;
  // from_chars sees the cleaned text, with no sign and no underscores; the sign is applied
  // afterwards.
  const auto res = std::from_chars(clean.data(), clean.data() + clean.size(), d);
  if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) {
    return std::nullopt;  // out of range: kept as text
  }
  return negative ? -d : d;
}

// A cursor over a scalar for the timestamp forms.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  bool AtEnd() const { return i_ == s_.size(); }
  // Consumes between min and max digits; false when fewer than min are there.
  bool Digits(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    // Greedy up to max: Digits(4, 4) on "20011" consumes four digits and leaves the "1".
    while (n < max && i_ < s_.size() && IsDigit(s_[i_], 10)) {
      ++i_;
      ++n;
    }
    return n >= min;
  }
  bool Char(std::string_view set) {
    if (i_ < s_.size() && set.find(s_[i_]) != std::string_view::npos) {
      ++i_;
      return true;
    }
    return false;
  }
  std::size_t Blanks() {
    std::size_t n = 0;
    while (Char(" \t")) {
      ++n;
    }
    return n;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// The YAML 1.1 timestamp forms: a date "2001-12-14", or a date and time such as
// "2001-12-14t21:59:43.10-05:00" or "2001-12-14 21:59:43.10 -5".
bool IsTimestamp(std::string_view s) {
  Scan date(s);
  // The date-only form needs exactly two-digit month and day; "2001-1-5" fails here but may still
  // pass as a date and time.
  if (date.Digits(4, 4) && date.Char("-") && date.Digits(2, 2) && date.Char("-") &&
      date.Digits(2, 2) && date.AtEnd()) {
    return true;
  }
  Scan t(s);
  // The date-and-time form accepts one-digit month and day, as in "2001-1-5 1:02:03".
  if (!(t.Digits(4, 4) && t.Char("-") && t.Digits(1, 2) && t.Char("-") && t.Digits(1, 2))) {
    return false;
  }
  // The date and time are separated by one T or t, or by one or more blanks.
  if (!t.Char("Tt") && t.Blanks() == 0) {
    return false;
  }
  if (!(t.Digits(1, 2) && t.Char(":") && t.Digits(2, 2) && t.Char(":") && t.Digits(2, 2))) {
    return false;
  }
  // The fraction may have any number of digits, including none: "21:59:43." passes.
  if (t.Char(".")) {
    t.Digits(0, s.size());
  }
  if (t.AtEnd()) {
    return true;
  }
  t.Blanks();
  if (t.Char("Z")) {
    return t.AtEnd();
  }
  // The offset takes a sign and a one- or two-digit hour, optionally followed by ":" and exactly
  // two minute digits; only an upper-case Z is accepted as a zone.
  if (!(t.Char("+-") && t.Digits(1, 2))) {
    return false;
  }
  if (t.Char(":") && !t.Digits(2, 2)) {
    return false;
  }
  return t.AtEnd();
}

// yaml-cpp marks count from zero and are shown from one; a null mark leaves the position out of
// the message.
std::string Position(const YAML::Mark& mark) {
  if (mark.is_null()) {
    return {};
  }
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
         ": ";
}

Error ParseError(const YAML::Mark& mark, std::string_view msg) {
  return Error("While parsing config: " + Position(mark) + std::string(msg));
}

Value TypeTaggedScalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  // yaml-cpp gives "?" to an untagged plain scalar. Any other tag that does not name a standard
  // non-str type keeps the text, so "!!str 5" stays the string "5" while "!!int 5" becomes the Int
  // 5.
  if (tag == "?") {
    return TypePlainScalar(text);
  }
  // An explicit standard tag other than str asks for the typing a plain scalar would get.
  if (tag.starts_with(kStandardTag)) {
    const std::string_view type = std::string_view(tag).substr(kStandardTag.size());
    if (IsOneOf(type, {"bool", "int", "float", "null", "timestamp"})) {
      return TypePlainScalar(text);
    }
  }
  return Value::String(text);
}

std::expected<Value, Error> Convert(const YAML::Node& node, int depth) {
  // The root is at depth 0 and each nested collection adds one. A cyclic alias such as "&a [*a]"
  // recurses until it passes the bound and fails with "nesting too deep".
  if (depth > kMaxDepth) {
    return std::unexpected(ParseError(node.Mark(), "nesting too deep"));
  }
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return TypeTaggedScalar(node);
    case YAML::NodeType::Sequence: {
      Value::Sequence seq;
      for (const YAML::Node& item : node) {
        auto v = Convert(item, depth + 1);
        if (!v) {
          // The first error in a child ends the whole walk and is returned unchanged.
          return v;
        }
        seq.push_back(std::move(*v));
      }
      return Value::Seq(std::move(seq));
    }
    case YAML::NodeType::Map: {
      Value::Mapping map;
      for (const auto& pair : node) {
        std::string key;
        if (pair.first.IsScalar()) {
          key = LowerKey(pair.first.Scalar());
        } else if (!pair.first.IsNull()) {
          // A sequence or mapping used as a key is rejected at the key's position; a null key is
          // stored under empty text.
          return std::unexpected(ParseError(pair.first.Mark(), "mapping key is not a scalar"));
        }
        auto v = Convert(pair.second, depth + 1);
        if (!v) {
          return v;
        }
        // A later key wins, also when keys differ only in letter case.
        map.insert_or_assign(std::move(key), std::move(*v));
      }
      return Value::Map(std::move(map));
    }
    default:
      // Null nodes, and any other node that is not a scalar, sequence or mapping, become a null
      // Value.
      return Value();
  }
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU form returns the text, which need not be in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

std::expected<Value, Error> ReadSettingsFile(const std::string& file) {
  // ReadWholeFile formats its own errors with ErrnoText, and ErrorOf passes a read failure on
  // unchanged.
  auto text = ReadWholeFile(file, ErrnoText);
  if (!text) {
    return ErrorOf(text);
  }
  return ParseYaml(*text);
}

Value TypePlainScalar(std::string_view s) {
  // Order matters: null and bool words are tried before numbers, and integers before floats. So
  // "10" is an Int, "1.5" fails TypeInt at the '.' and becomes a Double, and an empty scalar is
  // null.
  if (IsOneOf(s, {"", "~", "null", "Null", "NULL"})) {
    return Value();
  }
  // The words come in three case forms each, so "yes" and "ON" are booleans while a mixed form
  // such as "tRUE" stays a string.
  if (IsOneOf(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    return Value::Bool(true);
  }
  if (IsOneOf(s, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    return Value::Bool(false);
  }
  if (auto i = TypeInt(s)) {
    return Value::Int(*i);
  }
  if (auto d = TypeFloat(s)) {
    return Value::Double(*d);
  }
  if (IsTimestamp(s)) {
    return Value::OtherKind("timestamp", std::string(s));
  }
  return Value::String(std::string(s));
}

std::expected<Value, Error> ParseYaml(std::string_view text) {
  YAML::Node root;
  try {
    // yaml-cpp reports syntax errors by exception, carrying the mark of where the problem is.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(ParseError(e.mark, e.msg));
  }
  // A document that is empty, or holds only comments, yields an empty mapping rather than an
  // error.
  if (root.IsNull() || !root.IsDefined()) {
    return Value::Map({});
  }
  if (!root.IsMap()) {
    const char* what = root.IsSequence() ? "a sequence" : "a scalar";
    return std::unexpected(
        ParseError(root.Mark(), std::string("top level is ") + what + ", not a mapping"));
  }
  // Node access inside Convert can also throw, and its errors are given the same message form.
  try {
    return Convert(root, 0);
  } catch (const YAML::Exception& e) {
    return std::unexpected(ParseError(e.mark, e.msg));
  }
}

}  // namespace quillet::settings
