/*
 * Tests the JSON escaper and the streaming writer. The escape tests cover HTML-sensitive
 * characters, control bytes, the two line separators, valid multibyte text and invalid bytes, and
 * they check that escapes are found at every offset of a longer text. The writer tests compare the
 * whole compact and indented output of a nested sample, and check that an empty container stays
 * "{}".
 */
#include "common/json/json.h"

#include <gtest/gtest.h>

namespace quillet::json {
namespace {

TEST(JsonEscapeTest, EscapesControlHtmlAndInvalidBytes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"R&D <lab>", "R\\u0026D \\u003clab\\u003e"},
      {"q\"b\\s/", "q\\\"b\\\\s/"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
      {"caf\xc3\xa9 \xf0\x9f\x99\x82", "caf\xc3\xa9 \xf0\x9f\x99\x82"},
      {"a\xffz\xc3", "a\\ufffdz\\ufffd"},
      {"\x7f", "\x7f"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendEscaped(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Texts are scanned in blocks: a byte that needs escaping is found at any place in a long text.
TEST(JsonEscapeTest, FindsEscapesAtEveryPlaceOfALongText) {
  const struct {
    std::string in, want;
  } specials[] = {
      {"<", "\\u003c"},         {"&", "\\u0026"},    {"\"", "\\\""},
      {"\\", "\\\\"},           {"\n", "\\n"},       {std::string(1, '\0'), "\\u0000"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\\ufffd"}, {"\xe2\x80\xa8", "\\u2028"},
  };
  const std::string plain(40, 'x');
  for (const auto& sp : specials) {
    // The offset runs from 0 to 40 inclusive, so the special text is tried at the start, at the
    // end and at every position in between.
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      std::string out;
      AppendEscaped(out, plain.substr(0, at) + sp.in + plain.substr(at));
      EXPECT_EQ(out, plain.substr(0, at) + sp.want + plain.substr(at)) << sp.want << " at " << at;
    }
  }
}

// An object holding an array of per-site objects. With zero sites the array stays empty, which
// exercises Close on a container without elements.
void WriteSample(Writer& w, int sites) {
  w.BeginObject();
  w.Key("sites_info");
  w.BeginArray();
  for (int i = 0; i < sites; ++i) {
    w.BeginObject();
    w.Key("name");
    w.String("Lab West");
    w.Key("site_id");
    // Makes ids "site-0000", "site-0001" and so on for i below 10.
    w.String("site-000" + std::to_string(i));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

TEST(JsonWriterTest, CompactAndIndentedForms) {
  const struct {
    int sites;
    bool indent;
    std::string want;
  } cases[] = {
      {0, false, R"({"sites_info":[]})"},
      {0, true, "{\n  \"sites_info\": []\n}"},
      {2, false,
       R"({"sites_info":[{"name":"Lab West","site_id":"site-0000"},{"name":"Lab West","site_id":"site-0001"}]})"},
      {1, true,
       "{\n  \"sites_info\": [\n    {\n      \"name\": \"Lab West\",\n      \"site_id\": "
       "\"site-0000\"\n    }\n  ]\n}"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(out, c.indent);
    WriteSample(w, c.sites);
    EXPECT_EQ(out, c.want);
  }
}

// No newline goes inside "{}", because Close adds one only when the container had elements, while
// the array around it still breaks lines.
TEST(JsonWriterTest, EmptyObjectStaysClosedUp) {
  std::string out;
  Writer w(out, true);
  w.BeginArray();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  EXPECT_EQ(out, "[\n  {}\n]");
}

}  // namespace
}  // namespace quillet::json
