/*
 * Checks the stub layer's outputs: the JSON text that WriteJson gives for site lists, that the
 * embedded API description decodes back to the source document it came from, which step's error a
 * damaged input reports, and how the embedded text is cut into pieces. The first test goes through
 * Json, which writes a SiteList into a fresh string with or without indentation. The Swagger tests
 * call GetSwagger for the embedded pieces and detail::LoadSwagger for pieces of their own, so each
 * failing step can be reached on its own.
 */
#include "internal/stub/server.gen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "internal/stub/swagger_data.h"

namespace quillet::stub {
namespace {

using ::testing::StartsWith;

std::string Json(const SiteList& list, bool indent) {
  std::string out;
  json::Writer w(out, indent);
  WriteJson(w, list);
  return out;
}

TEST(SiteJsonTest, AbsentMembersAreLeftOutAndPresentOnesKeepTheirOrder) {
  SiteList list{.SitesInfo = std::vector<Site>{
                    {.Name = "Lab West",
                     .SiteId = "site-0001",
                     .Status = SiteStatus::ONBOARDED,
                     .Type = SiteType::SITE,
                     .UpdatedAt = "2024-03-01T10:15:30Z"},
                    {.Name = "", .SiteId = "s2", .SiteMode = SiteMode::BLEND},
                    {.Name = "R&D <lab>", .SiteId = "s3", .Type = SiteType::SENSORSITE},
                }};
  EXPECT_EQ(Json(list, false),
            R"({"sites_info":[{"name":"Lab West","site_id":"site-0001","status":"ONBOARDED",)"
            R"("type":"SITE","updated_at":"2024-03-01T10:15:30Z"},{"name":"","site_id":"s2",)"
            R"("site_mode":"BLEND"},{"name":"R\u0026D \u003clab\u003e","site_id":"s3",)"
            R"("type":"SENSORSITE"}]})");
  // A present but empty list still writes its key with [], while an absent list gives an empty
  // object.
  EXPECT_EQ(Json(SiteList{.SitesInfo = std::vector<Site>{}}, false), R"({"sites_info":[]})");
  EXPECT_EQ(Json(SiteList{}, false), "{}");
}

TEST(SwaggerTest, DecodesToTheSourceDocument) {
  auto doc = GetSwagger();
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  std::ifstream in(QUILLET_OPENAPI_SOURCE);
  std::stringstream ss;
  ss << in.rdbuf();
  // The two sides are compared as parsed values, so whitespace in the source file does not matter.
  EXPECT_EQ(*doc, boost::json::parse(ss.str()));
  EXPECT_EQ(doc->at("openapi"), "3.0.0");
}

TEST(SwaggerTest, DamagedDataGivesTheStepsError) {
  const std::string_view badBase64[] = {"H4sI!AAA"};
  const std::string_view notGzip[] = {"aGVsbG8gd29ybGQ="};
  // gzip of `{"a":{"$ref":"#/nowhere"}}`, and of `{"a":` (not JSON)
  const std::string_view danglingRef[] = {
      "H4sIAAAAAAAAA6tWSlSyqlZSKUpNU7JSUtbPyy/PSC1KVaqtBQB00DR7GgAAAA=="};
  const std::string_view notJson[] = {"H4sIAAAAAAAAA6tWSlSyAgDzf7BqBQAAAA=="};
  // Each case breaks a different step, so the expected prefix names the step that failed; parsing
  // and reference resolution share one prefix.
  const struct {
    std::span<const std::string_view> pieces;
    std::string prefix;
  } cases[] = {
      {badBase64, "error base64 decoding spec: "},
      {notGzip, "error decompressing spec: "},
      {danglingRef, "error loading Swagger: "},
      {notJson, "error loading Swagger: "},
  };
  for (const auto& c : cases) {
    auto doc = detail::LoadSwagger(c.pieces);
    // The prefix is printed to tell which case unexpectedly succeeded; the ASSERT ends the whole
    // test there.
    ASSERT_FALSE(doc.has_value()) << c.prefix;
    EXPECT_THAT(doc.error().Text(), StartsWith(c.prefix));
  }
}

TEST(SwaggerTest, EmbeddedTextIsCutIntoPiecesOfEighty) {
  ASSERT_FALSE(detail::kSwaggerPieces.empty());
  // Every piece except the last must be exactly 80 characters; the last holds the remainder, at
  // most 80.
  for (std::size_t i = 0; i + 1 < detail::kSwaggerPieces.size(); ++i) {
    EXPECT_EQ(detail::kSwaggerPieces[i].size(), 80u);
  }
  EXPECT_LE(detail::kSwaggerPieces.back().size(), 80u);
}

}  // namespace
}  // namespace quillet::stub
