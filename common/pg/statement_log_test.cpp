/*
 * Checks the exact bytes of each log entry, the placeholder expansion, and the time prefix
 * WriteEntry adds. The prefix is checked by capturing file descriptor 1 with StdoutCapture.
 */
#include "common/pg/statement_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/pg/testing.h"

namespace quillet::pg {
namespace {

using namespace std::chrono_literals;

// The caller text AppendCaller is expected to write for this file: its path from the pg directory,
// then the line.
std::string Location(const std::source_location& where) {
  return "pg/statement_log_test.cpp:" + std::to_string(where.line());
}

// An empty value gives two quotes, and a backslash value is not doubled: "$1$2" gives '''\'.
TEST(ExpandStatementTest, PlaceholdersBecomeQuotedValues) {
  const std::vector<std::string_view> ten = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  const struct {
    std::string sql;
    std::vector<std::string_view> params;
    std::string want;
  } cases[] = {
      {"SELECT * FROM \"t\"", {}, "SELECT * FROM \"t\""},
      {"SELECT * FROM t WHERE a = $1", {"x"}, "SELECT * FROM t WHERE a = 'x'"},
      {"WHERE a ILIKE $1", {"%it's%"}, "WHERE a ILIKE '%it\\'s%'"},
      {"WHERE a = $1 AND b = $2", {"1", "2"}, "WHERE a = '1' AND b = '2'"},
      {"$1$2", {"", "\\"}, "'''\\'"},
      // $10 is the tenth value, not the first followed by 0.
      {"$1,$10", ten, "'a','j'"},
      // Placeholders without a value stay.
      {"$1 $2 $0 $", {"v"}, "'v' $2 $0 $"},
      {"$12", {"v", "w"}, "$12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpandStatement(c.sql, c.params), c.want) << c.sql;
  }
}

// 1234567 ns is written as 1.235ms after rounding, and absent rows are written as rows:-.
TEST(StatementLogTest, EntriesHaveTheirFixedForm) {
  const auto here = std::source_location::current();
  const std::string at = Location(here);
  EXPECT_EQ(ErrorEntry(here, "record not found", 1234567ns, 0, "SELECT 1"),
            "\x1b[31;1m" + at +
                " \x1b[35;1mrecord not found\n\x1b[0m\x1b[33m[1.235ms] \x1b[34;1m[rows:0]\x1b[0m "
                "SELECT 1");
  EXPECT_EQ(ErrorEntry(here, "boom", 0ns, std::nullopt, "SELECT 2"),
            "\x1b[31;1m" + at +
                " \x1b[35;1mboom\n\x1b[0m\x1b[33m[0.000ms] \x1b[34;1m[rows:-]\x1b[0m SELECT 2");
  EXPECT_EQ(SlowEntry(here, 200ms, 250000000ns, 3, "SELECT 3"),
            "\x1b[32m" + at +
                " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[250.000ms] \x1b[33m[rows:3]\x1b[35m "
                "SELECT 3\x1b[0m");
  EXPECT_EQ(InitErrorEntry(here, "failed to connect"),
            "\x1b[35m" + at +
                "\n\x1b[0m\x1b[31m[error] \x1b[0mfailed to initialize database, got error failed "
                "to connect");
}

// The threshold goes through vlog::FormatDuration, so 1000ms is written as 1s and 2050ms as 2.05s.
TEST(StatementLogTest, ThresholdIsWrittenAsADuration) {
  const auto here = std::source_location::current();
  for (const auto& [threshold, text] :
       std::vector<std::pair<std::chrono::milliseconds, std::string>>{
           {200ms, "200ms"}, {1000ms, "1s"}, {1500ms, "1.5s"}, {2050ms, "2.05s"}}) {
    EXPECT_THAT(SlowEntry(here, threshold, 0ns, 0, ""),
                ::testing::HasSubstr("SLOW SQL >= " + text + "\n"));
  }
}

// The regex wants the leading \r\n, the date and time, the entry with its inner newline kept, and
// one final newline.
TEST(StatementLogTest, WriteEntryAddsTheDateInOneLine) {
  testing::StdoutCapture capture;
  WriteEntry("entry\nsecond line");
  EXPECT_THAT(capture.Take(),
              ::testing::MatchesRegex("\r\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                      "entry\nsecond line\n"));
}

}  // namespace
}  // namespace quillet::pg
