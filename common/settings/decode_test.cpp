/*
 * Tests Decode through a small record whose field table points into it: lenient conversion of each
 * value kind, case-insensitive key matching, collection and sorting of failures, and the rule that
 * a section takes a mapping. Each test builds a fresh Record, takes its Fields() table, decodes a
 * mapping and then checks either the members of that same Record or the exact error text. The
 * table holds pointers into the Record, so the Record checked must be the one the table was taken
 * from.
 */
#include "common/settings/decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quillet::settings {
namespace {

// Decode target; Fields() hands out pointers to these members, so the table is only usable while
// this Record stays where it is.
struct Record {
  std::string text;
  bool flag = false;
  std::int64_t number = 0;
  struct {
    std::string name;
    std::int64_t port = 0;
  } sec;

  std::vector<Field> Fields() {
    // "Port" is spelled with a capital so the tests show both that matching ignores case and that
    // failures name the field by its table spelling (sec.Port).
    return {TextField("text", &text), BoolField("flag", &flag), Int64Field("number", &number),
            Section("sec", {TextField("name", &sec.name), Int64Field("Port", &sec.port)})};
  }
};

// One row of ConvertsLeniently: the mapping decoded is the single entry {key: in}.
struct ConversionCase {
  const char* key;  // text, flag or number
  Value in;
  std::string want;  // the field afterwards, or the failure line when `fails`
  bool fails = false;
};

// Renders the member named by `key` in the same form as `want`; any key other than text or flag
// shows number.
std::string Show(const Record& r, std::string_view key) {
  if (key == "text") {
    return r.text;
  }
  if (key == "flag") {
    return r.flag ? "true" : "false";
  }
  return std::to_string(r.number);
}

TEST(DecodeTest, ConvertsLeniently) {
  const auto seq = Value::Seq({Value::String("a"), Value::Int(2)});
  const auto map = Value::Map({{"k", Value::Bool(true)}});
  // A value of a kind Decode has no conversion for, so the failure reports the kind name and its
  // rendered text.
  const auto stamp = Value::OtherKind("timestamp", "2001-12-14");
  // Rows worth noting: 1e20 is written without an exponent; -2.9 truncates to -2, not -3; "08"
  // fails because a leading 0 makes the digits octal; -9223372036854775808 fits while
  // 9223372036854775808 is out of range; NaN and 1e19 fail as out of range rather than as bad
  // syntax.
  const ConversionCase cases[] = {
      // Into text.
      {"text", Value::String("s e"), "s e"},
      {"text", Value::Bool(true), "1"},
      {"text", Value::Bool(false), "0"},
      {"text", Value::Int(-15), "-15"},
      {"text", Value::Double(1.5), "1.5"},
      {"text", Value::Double(0.1), "0.1"},
      {"text", Value::Double(1e20), "100000000000000000000"},
      {"text", seq,
       "'text' expected type 'string', got unconvertible type 'sequence', value: '[a 2]'", true},
      {"text", map,
       "'text' expected type 'string', got unconvertible type 'mapping', value: 'map[k:true]'",
       true},
      {"text", stamp,
       "'text' expected type 'string', got unconvertible type 'timestamp', value: '2001-12-14'",
       true},
      // Into bool.
      {"flag", Value::Bool(true), "true"},
      {"flag", Value::Int(0), "false"},
      {"flag", Value::Int(-2), "true"},
      {"flag", Value::Double(0.5), "true"},
      {"flag", Value::String("t"), "true"},
      {"flag", Value::String("True"), "true"},
      {"flag", Value::String("1"), "true"},
      {"flag", Value::String("F"), "false"},
      {"flag", Value::String("FALSE"), "false"},
      {"flag", Value::String(""), "false"},
      {"flag", Value::String("yes"), "cannot parse 'flag' as bool: parsing \"yes\": invalid syntax",
       true},
      {"flag", Value::String("tRuE"),
       "cannot parse 'flag' as bool: parsing \"tRuE\": invalid syntax", true},
      {"flag", seq,
       "'flag' expected type 'bool', got unconvertible type 'sequence', value: '[a 2]'", true},
      // Into int64.
      {"number", Value::Int(8443), "8443"},
      {"number", Value::Double(-2.9), "-2"},
      {"number", Value::Double(2.9), "2"},
      {"number", Value::Bool(true), "1"},
      {"number", Value::String("8443"), "8443"},
      {"number", Value::String("+8443"), "8443"},
      {"number", Value::String("0x20FB"), "8443"},
      {"number", Value::String("0X20fb"), "8443"},
      {"number", Value::String("0o17"), "15"},
      {"number", Value::String("0O17"), "15"},
      {"number", Value::String("017"), "15"},
      {"number", Value::String("0b1_0"), "2"},
      {"number", Value::String("0x_1F"), "31"},
      {"number", Value::String("-1_000"), "-1000"},
      {"number", Value::String(""), "0"},
      {"number", Value::String("-9223372036854775808"), "-9223372036854775808"},
      {"number", Value::String("abc"),
       "cannot parse 'number' as int: parsing \"abc\": invalid syntax", true},
      {"number", Value::String("08"),
       "cannot parse 'number' as int: parsing \"08\": invalid syntax", true},
      {"number", Value::String("1__0"),
       "cannot parse 'number' as int: parsing \"1__0\": invalid syntax", true},
      {"number", Value::String("_1"),
       "cannot parse 'number' as int: parsing \"_1\": invalid syntax", true},
      {"number", Value::String("1_"),
       "cannot parse 'number' as int: parsing \"1_\": invalid syntax", true},
      {"number", Value::String("0x"),
       "cannot parse 'number' as int: parsing \"0x\": invalid syntax", true},
      {"number", Value::String("-"), "cannot parse 'number' as int: parsing \"-\": invalid syntax",
       true},
      {"number", Value::String("9223372036854775808"),
       "cannot parse 'number' as int: parsing \"9223372036854775808\": value out of range", true},
      {"number", Value::Double(1e19),
       "cannot parse 'number' as int: value 10000000000000000000 out of range", true},
      {"number", Value::Double(std::numeric_limits<double>::quiet_NaN()),
       "cannot parse 'number' as int: value nan out of range", true},
      {"number", map,
       "'number' expected type 'int64', got unconvertible type 'mapping', value: 'map[k:true]'",
       true},
  };
  // A fresh Record per row keeps a value stored by one row from being seen by the next.
  for (const auto& c : cases) {
    Record r;
    const auto fields = r.Fields();
    const auto result = Decode(Value::Map({{c.key, c.in}}), fields);
    if (c.fails) {
      ASSERT_FALSE(result.has_value()) << c.want;
      // With one failure the header count is 1 and the list holds just that line.
      EXPECT_EQ(result.error().Text(), "1 error(s) decoding:\n\n* " + c.want);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().Text();
      // Names the key and the rendered input so a failing row can be told apart from the others.
      EXPECT_EQ(Show(r, c.key), c.want) << c.key << " from " << c.in.Render();
    }
  }
}

// Covers each way an entry is skipped: an upper-case key still matches, a null leaves the default,
// unknown keys at either level are ignored.
TEST(DecodeTest, MatchesKeysIgnoringCaseAndLeavesTheRestAlone) {
  Record r;
  r.text = "kept";
  const auto fields = r.Fields();
  // FLAG matches flag; the null for number leaves 0; unknown and extra have no field; sec.name has
  // no entry, so it stays empty, as does the untouched text "kept".
  const auto result = Decode(
      Value::Map({{"FLAG", Value::Bool(true)},
                  {"number", Value()},
                  {"unknown", Value::Seq({})},
                  {"sec", Value::Map({{"port", Value::Int(8443)}, {"extra", Value::Int(1)}})}}),
      fields);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(r.text, "kept");
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.number, 0);
  EXPECT_EQ(r.sec.port, 8443);
  EXPECT_EQ(r.sec.name, "");
}

// The four failures come back in one error, not just the first one met.
TEST(DecodeTest, CollectsEveryFailureSorted) {
  Record r;
  const auto fields = r.Fields();
  const auto result = Decode(Value::Map({{"text", Value::Seq({})},
                                         {"number", Value::String("x")},
                                         {"sec", Value::Map({{"port", Value::String("y")}})},
                                         {"flag", Value::String("maybe")}}),
                             fields);
  ASSERT_FALSE(result.has_value());
  // Lines are sorted as whole strings, so the 'text' line starts with a quote, which sorts before
  // the letter c, and comes first; the nested field is named by its path sec.Port.
  EXPECT_EQ(result.error().Text(),
            "4 error(s) decoding:\n\n"
            "* 'text' expected type 'string', got unconvertible type 'sequence', value: '[]'\n"
            "* cannot parse 'flag' as bool: parsing \"maybe\": invalid syntax\n"
            "* cannot parse 'number' as int: parsing \"x\": invalid syntax\n"
            "* cannot parse 'sec.Port' as int: parsing \"y\": invalid syntax");
}

// A section key holding a scalar gives its own failure form, naming the kind found instead of
// converting.
TEST(DecodeTest, ASectionMustBeAMapping) {
  Record r;
  const auto fields = r.Fields();
  const auto result = Decode(Value::Map({{"sec", Value::Bool(true)}}), fields);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "1 error(s) decoding:\n\n* 'sec' expected a map, got 'bool'");
}

}  // namespace
}  // namespace quillet::settings
