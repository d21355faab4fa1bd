/*
 * Checks the YAML settings reader through tables of cases. TypePlainScalar runs over a list of raw
 * scalars with their expected Values, and ParseYaml over whole documents for typing, key folding,
 * empty input and rejected input. ReadSettingsFile is checked for the text it gives for a file it
 * cannot open. Every expectation is a Value built with the Value factories, so the checks rely on
 * Value's equality.
 */
#include "common/settings/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace quillet::settings {
namespace {

// One row of the typing table: the raw plain scalar and the Value it must become.
struct TypingCase {
  std::string scalar;
  Value want;
};

TEST(TypePlainScalarTest, FollowsYaml11Rules) {
  // Worked values: 0x20FB is 2*4096 + 15*16 + 11 = 8443, and 0755 is 7*64 + 5*8 + 5 = 493. The
  // scalar 08 stays text because a leading 0 asks for octal and 8 is no octal digit. One past the
  // int64 maximum stays text rather than wrapping. 1e5 stays text because a float needs a dot. A
  // date alone needs a two-digit month and day, so 2001-1-1 is text while 2001-1-2 with a time is
  // a timestamp.
  const TypingCase cases[] = {
      // Booleans: the full YAML 1.1 word lists, nothing else.
      {"y", Value::Bool(true)},
      {"Y", Value::Bool(true)},
      {"yes", Value::Bool(true)},
      {"Yes", Value::Bool(true)},
      {"YES", Value::Bool(true)},
      {"true", Value::Bool(true)},
      {"True", Value::Bool(true)},
      {"TRUE", Value::Bool(true)},
      {"on", Value::Bool(true)},
      {"On", Value::Bool(true)},
      {"ON", Value::Bool(true)},
      {"n", Value::Bool(false)},
      {"N", Value::Bool(false)},
      {"no", Value::Bool(false)},
      {"No", Value::Bool(false)},
      {"NO", Value::Bool(false)},
      {"false", Value::Bool(false)},
      {"False", Value::Bool(false)},
      {"FALSE", Value::Bool(false)},
      {"off", Value::Bool(false)},
      {"Off", Value::Bool(false)},
      {"OFF", Value::Bool(false)},
      {"yEs", Value::String("yEs")},
      {"tRUE", Value::String("tRUE")},
      // Nulls.
      {"", Value()},
      {"~", Value()},
      {"null", Value()},
      {"Null", Value()},
      {"NULL", Value()},
      {"nULL", Value::String("nULL")},
      // Integers.
      {"8443", Value::Int(8443)},
      {"+12", Value::Int(12)},
      {"-7", Value::Int(-7)},
      {"0", Value::Int(0)},
      {"0x20FB", Value::Int(8443)},
      {"-0x10", Value::Int(-16)},
      {"0b101", Value::Int(5)},
      {"017", Value::Int(15)},
      {"0755", Value::Int(493)},
      {"1_000", Value::Int(1000)},
      {"0b1_01", Value::Int(5)},
      {"9223372036854775807", Value::Int(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", Value::Int(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", Value::String("9223372036854775808")},  // no silent change
      {"08", Value::String("08")},                                    // not octal, not decimal
      {"0x", Value::String("0x")},
      {"0o17", Value::String("0o17")},
      {"0X1F", Value::String("0X1F")},
      {"_1", Value::String("_1")},
      // Floats.
      {"1.5", Value::Double(1.5)},
      {"-1.5e+3", Value::Double(-1500)},
      {"1_000.25", Value::Double(1000.25)},
      {".5", Value::Double(0.5)},
      {"2.", Value::Double(2)},
      {".inf", Value::Double(std::numeric_limits<double>::infinity())},
      {"-.Inf", Value::Double(-std::numeric_limits<double>::infinity())},
      {"1.2.3", Value::String("1.2.3")},
      {"1e5", Value::String("1e5")},
      {".", Value::String(".")},
      // Timestamps are values no setting can take.
      {"2001-12-14", Value::OtherKind("timestamp", "2001-12-14")},
      {"2001-12-14t21:59:43.10-05:00",
       Value::OtherKind("timestamp", "2001-12-14t21:59:43.10-05:00")},
      {"2001-12-14 21:59:43.10 -5", Value::OtherKind("timestamp", "2001-12-14 21:59:43.10 -5")},
      {"2001-12-14T21:59:43Z", Value::OtherKind("timestamp", "2001-12-14T21:59:43Z")},
      {"2001-1-2 1:59:43.", Value::OtherKind("timestamp", "2001-1-2 1:59:43.")},
      {"2001-1-1", Value::String("2001-1-1")},
      {"2001-12-14 21:59", Value::String("2001-12-14 21:59")},
      {"2001-12-14 21:59:43 +5:0", Value::String("2001-12-14 21:59:43 +5:0")},
      {"2001-12-14x", Value::String("2001-12-14x")},
      // Everything else is text.
      {"abc", Value::String("abc")},
      {"12:30", Value::String("12:30")},
  };
  // The scalar is streamed into the failure message so a mismatch names its row.
  for (const auto& c : cases) {
    EXPECT_EQ(TypePlainScalar(c.scalar), c.want) << "scalar '" << c.scalar << "'";
  }
  // NaN is checked apart from the table because NaN compares unequal to itself; only its kind and
  // isnan are asserted.
  const Value nan = TypePlainScalar(".NaN");
  ASSERT_EQ(nan.kind(), Value::Kind::kDouble);
  EXPECT_TRUE(std::isnan(nan.AsDouble()));
}

// Only plain scalars are typed; quoted, single-quoted and block scalars stay text. An explicit tag
// wins over quoting, so !!int "0x10" gives 16 and !!str 12 gives text. A key with no value is
// null, flow sequence elements are typed one by one, and keys fold to lower case inside nested
// maps too.
TEST(ParseYamlTest, TypesOnlyPlainScalarsAndFoldsKeys) {
  const auto v = ParseYaml(
      "LogLevel: DEBUG\n"
      "DB:\n"
      "  Password: yes\n"
      "  quoted: \"yes\"\n"
      "  single: '017'\n"
      "  octal: 017\n"
      "  block: |\n"
      "    on\n"
      "  tagged: !!str 12\n"
      "  typed: !!int \"0x10\"\n"
      "  empty:\n"
      "  List: [on, \"off\"]\n");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  const Value want = Value::Map({
      {"loglevel", Value::String("DEBUG")},
      {"db", Value::Map({
                 {"password", Value::Bool(true)},
                 {"quoted", Value::String("yes")},
                 {"single", Value::String("017")},
                 {"octal", Value::Int(15)},
                 {"block", Value::String("on\n")},
                 {"tagged", Value::String("12")},
                 {"typed", Value::Int(16)},
                 {"empty", Value()},
                 {"list", Value::Seq({Value::Bool(true), Value::String("off")})},
             })},
  });
  EXPECT_EQ(*v, want);
}

// After folding, both keys are loglevel, so the later value b replaces a instead of being rejected
// as a duplicate.
TEST(ParseYamlTest, KeysDifferingInCaseKeepTheLaterValue) {
  const auto v = ParseYaml("logLevel: a\nLOGLEVEL: b\n");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, Value::Map({{"loglevel", Value::String("b")}}));
}

// A blank document, a lone comment and a top-level null each give an empty mapping, not an error.
TEST(ParseYamlTest, EmptyDocumentsGiveNoSettings) {
  for (const char* text : {"", "\n", "# only a comment\n", "~\n"}) {
    const auto v = ParseYaml(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(*v, Value::Map({})) << text;
  }
}

// Malformed documents are matched on a prefix only, since the position text that follows comes
// from the reader; the two top-level cases pin the whole message.
TEST(ParseYamlTest, RejectsInvalidDocumentsAndNonMappingTopLevel) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"- a\n", "While parsing config: line 1, column 1: top level is a sequence, not a mapping"},
      {"just text\n",
       "While parsing config: line 1, column 1: top level is a scalar, not a mapping"},
      {"a: [b\n", "While parsing config: line "},
      {"a: b\n c: d\n", "While parsing config: line "},
      // An alias inside its own anchor would otherwise recurse without end.
      {"a: &x [*x]\n", "While parsing config: "},
  };
  for (const auto& c : cases) {
    const auto v = ParseYaml(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_TRUE(v.error().Text().starts_with(c.want)) << v.error().Text();
  }
}

// The reason is the system's text for the failed open, so this expectation depends on the
// platform's wording for a missing file.
TEST(ReadSettingsFileTest, NamesTheFileWhenItCannotBeOpened) {
  const auto v = ReadSettingsFile("/nonexistent-quillet-dir/config.yaml");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(),
            "open /nonexistent-quillet-dir/config.yaml: No such file or directory");
}

}  // namespace
}  // namespace quillet::settings
