#pragma once

// A tree of setting values as read from a configuration file or the environment.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillet::settings {

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kString, kSequence, kMapping, kOther };

  using Sequence = std::vector<Value>;
  // Keys are lower-cased by whoever builds the mapping; lookups here are exact.
  using Mapping = std::map<std::string, Value>;
  // A value of a kind that no setting can take (a timestamp, for example), kept as written.
  struct Other {
    std::string kind;
    std::string text;
    friend bool operator==(const Other&, const Other&) = default;
  };

  Value() = default;  // null

  static Value Bool(bool b) { return Value(Make{}, b); }
  static Value Int(std::int64_t i) { return Value(Make{}, i); }
  static Value Double(double d) { return Value(Make{}, d); }
  static Value String(std::string s) { return Value(Make{}, std::move(s)); }
  static Value Seq(Sequence s) { return Value(Make{}, std::move(s)); }
  static Value Map(Mapping m) { return Value(Make{}, std::move(m)); }
  static Value OtherKind(std::string kind, std::string text) {
    return Value(Make{}, Other{std::move(kind), std::move(text)});
  }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsMapping() const { return kind() == Kind::kMapping; }

  // Accessors; each requires the matching kind.
  bool AsBool() const { return std::get<bool>(data_); }
  std::int64_t AsInt() const { return std::get<std::int64_t>(data_); }
  double AsDouble() const { return std::get<double>(data_); }
  const std::string& AsString() const { return std::get<std::string>(data_); }
  const Sequence& AsSequence() const { return std::get<Sequence>(data_); }
  const Mapping& AsMapping() const { return std::get<Mapping>(data_); }
  Mapping& AsMapping() { return std::get<Mapping>(data_); }
  const Other& AsOther() const { return std::get<Other>(data_); }

  // The name of the value's kind as it appears in error texts ("bool", "sequence", ...).
  std::string KindName() const;

  // A one-line rendering for error texts: scalars as written, "[a b]" for a sequence,
  // "map[k:v]" for a mapping, "<nil>" for null.
  std::string Render() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  // A tag rather than a one-argument template: such a constructor would make every
  // "is Value constructible from X" question recurse into X, which some compilers cannot
  // answer for std::expected<Value, ...>.
  struct Make {};
  template <class T>
  Value(Make, T v) : data_(std::move(v)) {}

  // The order of the alternatives follows Kind.
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Sequence, Mapping, Other>
      data_;
};

// `s` with ASCII letters folded to lower case; keys are compared in this form.
std::string LowerKey(std::string_view s);

// The shortest decimal form of `d` that reads back as the same number, without exponent.
std::string FormatDouble(double d);

}  // namespace quillet::settings
