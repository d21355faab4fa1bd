/*
 * Checks the conversions in utils.h without a database: TimeToString under several time zones, and
 * ModelToStub's mapping of type and status texts, including the error lines it writes for unknown
 * ones. Zones are set through TZ, and stdout is sent to a file so that log lines can be counted.
 */
#include "internal/repository/utils.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace quillet::repository {
namespace {

using std::chrono::microseconds;
using std::chrono::sys_days;

// tzset makes the new TZ apply to later local-time conversions; the tests set UTC again at their
// end so that no zone carries over.
void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Collects what the call writes to stdout.
template <class F>
std::string CaptureStdout(F&& f) {
  // The process id keeps test processes that run in parallel from sharing one file.
  const std::string path = ::testing::TempDir() + "utils_stdout_" + std::to_string(::getpid());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  // Runs while fd 1 points at the file; fd 1 is then restored from the saved duplicate before the
  // file is read back.
  f();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  // Counts non-overlapping occurrences, resuming the search after each match.
  for (std::size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) {
    ++n;
  }
  return n;
}

TEST(TimeToStringTest, WholeSecondsInTheLocalZone) {
  // 2024-05-01 10:15:30.987654 UTC
  const auto t = std::chrono::sys_time<microseconds>(
                     sys_days(std::chrono::year(2024) / std::chrono::May / 1)) +
                 std::chrono::hours(10) + std::chrono::minutes(15) + microseconds(30987654);
  // POSIX TZ offsets count west as positive, so XXX-2 is two hours ahead: 10:15:30 becomes
  // 12:15:30+02:00, and XXX+3:30 gives 06:45:30-03:30. The .987654 fraction is dropped, not
  // rounded up.
  const struct {
    const char* tz;
    std::string want;
  } cases[] = {
      {"UTC", "2024-05-01T10:15:30Z"},
      {"XXX-2", "2024-05-01T12:15:30+02:00"},
      {"XXX+3:30", "2024-05-01T06:45:30-03:30"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(TimeToString(t), c.want) << c.tz;
  }
  EXPECT_EQ(TimeToString(std::nullopt), std::nullopt);
  SetZone("UTC");
}

TEST(ModelToStubTest, MapsKnownTextsAndLogsUnknownOnes) {
  SetZone("UTC");
  // Record b has a lower-case type and a status with a trailing space, and record c has empty
  // texts. Lookups are exact, so all four miss.
  const std::vector<DgsSite> records = {
      {.SiteId = "a", .SiteDisplayName = "Lab", .SiteType = "SDDC", .LMStatus = "OFFBOARD_FAILED"},
      {.SiteId = "b", .SiteDisplayName = "", .SiteType = "site", .LMStatus = "ONBOARDED "},
      {.SiteId = "", .SiteDisplayName = "c", .SiteType = "", .LMStatus = ""},
  };
  std::vector<stub::Site> sites;
  const std::string out = CaptureStdout([&] { sites = ModelToStub(records); });
  ASSERT_EQ(sites.size(), 3u);
  EXPECT_EQ(sites[0].SiteId, "a");
  EXPECT_EQ(sites[0].Type, stub::SiteType::SDDC);
  EXPECT_EQ(sites[0].Status, stub::SiteStatus::OFFBOARD_FAILED);
  EXPECT_EQ(sites[1].Name, "");  // present, empty
  EXPECT_EQ(sites[1].Type, std::nullopt);
  EXPECT_EQ(sites[1].Status, std::nullopt);
  EXPECT_EQ(sites[2].SiteId, "");
  for (const auto& s : sites) {
    EXPECT_EQ(s.SiteMode, std::nullopt);
    EXPECT_EQ(s.UpdatedAt, std::nullopt);
  }
  // Four misses give one Error line each: two for types and two for statuses.
  EXPECT_EQ(CountLines(out, "\tERROR\t"), 4);
  EXPECT_EQ(CountLines(out, "\tsite type mapping not found!\n"), 2);
  EXPECT_EQ(CountLines(out, "\tsite status mapping not found!\n"), 2);
  // Type before status, record by record.
  EXPECT_LT(out.find("site type mapping"), out.find("site status mapping"));
}

TEST(ModelToStubTest, EmptyInputGivesEmptyList) { EXPECT_TRUE(ModelToStub({}).empty()); }

}  // namespace
}  // namespace quillet::repository
