/*
 * Checks FormatDuration against a table of inputs at and just across each unit boundary, including
 * trailing-zero trimming, a negative value and the most negative int64.
 */
#include "common/vlog/duration.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace quillet::vlog {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDurationTest, WritesEachMagnitudeWithoutTrailingZeros) {
  struct Case {
    std::int64_t ns;
    const char* want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {12'345, "12.345\u00b5s"},
      {12'300, "12.3\u00b5s"},
      {1'500'000, "1.5ms"},
      {5'000'000, "5ms"},
      {640'000'000, "640ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {2'000'000'000, "2s"},
      {1'000'000'001, "1.000000001s"},
      {61'500'000'000, "1m1.5s"},
      {60'000'000'000, "1m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'000'000'000, "1h2m3s"},
      {-1'500'000, "-1.5ms"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    // Streaming c.ns labels a failure with the input that produced it.
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
  }
}

}  // namespace
}  // namespace quillet::vlog
