/*
 * Runs one table of bodies and Content-Types through BindBody with a single field named
 * "search_value" in JSON and "SearchValue" in XML. For each case it checks both the bound value
 * and the error status. A separate test checks that a declared length of zero skips binding, even
 * for an unsupported type.
 */
#include "common/http/bind.h"

#include <gtest/gtest.h>

namespace quillet::http {
namespace {

// One table row: a request to build and the outcome expected from it.
struct Case {
  std::string name;
  std::string contentType;  // empty: no header
  std::string body;
  // nullopt means the field is never written; an empty text means it was written as empty.
  std::optional<std::string> want;
  int errorStatus;  // 0: no error
};

// Each row builds a fresh request and a fresh target, so no row sees another row's result.
TEST(BindBodyTest, FillsBySearchValueByContentType) {
  const Case cases[] = {
      {"json text", "application/json", R"({"search_value":"LAB"})", "LAB", 0},
      {"json any letter case", "application/json; charset=utf-8", R"({"SEARCH_VALUE":"x"})", "x",
       0},
      {"json number", "application/json", R"({"search_value":5,"other":1})", "", 400},
      {"json null", "application/json", R"({"search_value":null})", std::nullopt, 0},
      {"json missing member", "application/json", R"({"other":"x"})", std::nullopt, 0},
      {"json trailing garbage ignored", "application/json", R"({"search_value":"a"} junk)", "a", 0},
      {"json malformed", "application/json", R"({"search_value":"a")", std::nullopt, 400},
      {"json array", "application/json", R"(["a"])", std::nullopt, 400},
      {"json null value", "application/json", "null", std::nullopt, 0},
      {"xml", "application/xml", "<q><SearchValue>lab</SearchValue><x/></q>", "lab", 0},
      {"text xml empty element", "text/xml", "<any><SearchValue/></any>", "", 0},
      {"xml broken after the field", "application/xml", "<q><SearchValue>a</SearchValue><b>", "a",
       400},
      {"form", "application/x-www-form-urlencoded", "search_value=a", std::nullopt, 0},
      {"text plain", "text/plain", "LAB", std::nullopt, 415},
      {"no content type", "", R"({"search_value":"a"})", std::nullopt, 415},
      {"json letter case of type matters", "Application/JSON", R"({"search_value":"a"})",
       std::nullopt, 415},
  };
  // SCOPED_TRACE labels every failure with the row's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.body = c.body;
    // Setting the length to the body size makes every non-empty body pass BindBody's no-body
    // check.
    req.content_length = c.body.size();
    // An empty contentType leaves the header out entirely, which is what drives the "no content
    // type" row to 415.
    if (!c.contentType.empty()) {
      req.headers.push_back({"Content-Type", c.contentType});
    }
    std::optional<std::string> value;
    const BindField fields[] = {{"search_value", "SearchValue", &value}};
    const auto err = BindBody(req, fields);
    EXPECT_EQ(value, c.want);
    EXPECT_EQ(err ? err->Status() : 0, c.errorStatus);
    // Only a 415 has a fixed message worth comparing; the 400 messages embed parser text.
    if (c.errorStatus == 415) {
      EXPECT_EQ(err->Message(), "Unsupported Media Type");
    }
  }
}

// A body-less request with an unsupported type must still succeed, because the length check comes
// before the type check.
TEST(BindBodyTest, ZeroLengthReadsNothing) {
  Request req;
  req.headers.push_back({"Content-Type", "text/plain"});
  req.content_length = 0;
  std::optional<std::string> value;
  const BindField fields[] = {{"search_value", "SearchValue", &value}};
  EXPECT_EQ(BindBody(req, fields), std::nullopt);
  EXPECT_EQ(value, std::nullopt);
}

}  // namespace
}  // namespace quillet::http
