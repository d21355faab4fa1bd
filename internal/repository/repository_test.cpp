#include "internal/repository/repository.h"

#include <gtest/gtest.h>

namespace quillet::repository {
namespace {

TEST(LowerNameTest, MapsEachCharacterToItsSimpleLowerCase) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"LAB", "lab"},
      {"Main-Lab 1", "main-lab 1"},
      {"50%_A\\B", "50%_a\\b"},
      {"ÄÖÜ ÉÈ", "äöü éè"},
      {"ΣΑΣ", "σασ"},  // simple mapping: no final form
      {"İ", "i"},
      {"ẞ", "ß"},
      {"Ω", "ω"},  // OHM SIGN
      {"𐐀", "𐐨"},  // outside the BMP
      {"ß", "ß"},
      {"日本", "日本"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},                     // not UTF-8
      {"\xc3", "\xef\xbf\xbd"},  // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LowerName(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace quillet::repository
