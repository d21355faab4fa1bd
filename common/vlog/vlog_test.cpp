#include "common/vlog/vlog.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace quillet::vlog {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Sends one standard stream to a temporary file for the life of the object.
class Capture {
 public:
  explicit Capture(int fd, const char* target = nullptr) : fd_(fd) {
    path_ = ::testing::TempDir() + "vlog_capture_" + std::to_string(::getpid()) + "_" +
            std::to_string(fd);
    const int out = ::open(target ? target : path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(fd);
    ::dup2(out, fd);
    ::close(out);
  }
  ~Capture() { Restore(); }
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::string Text() {
    Restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    out.push_back(l);
  }
  return out;
}

class VlogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetZone("UTC"); }
  Logger logger_;
};

TEST_F(VlogTest, LineWithoutFieldsEndsAfterMessage) {
  Capture out(STDOUT_FILENO);
  logger_.Info("hello world");
  EXPECT_THAT(out.Text(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{"
                           "3}Z\tINFO\tvlog/vlog_test.cpp:[0-9]+\thello world\n"));
}

TEST_F(VlogTest, FieldsAreEscapedButMessageIsNot) {
  Capture out(STDOUT_FILENO);
  logger_.Error("tab\there\nnext", "k", "q\"b\\n\nt\t", "error", quillet::Error("boom <&>"));
  const std::string text = out.Text();
  EXPECT_THAT(text, HasSubstr("\tERROR\t"));
  EXPECT_THAT(text, HasSubstr("\ttab\there\nnext\t{\"k\": \"q\\\"b\\\\n\\nt\\t\", "
                              "\"error\": \"boom <&>\"}\n"));
}

TEST_F(VlogTest, JsonEscapingOfBytes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"\x01", "\\u0001"},
      {"\b\f", "\\u0008\\u000c"},
      {"\xff", "\\ufffd"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\x7f", "\x7f"},
      {"\xc3", "\\ufffd"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // a surrogate is not valid UTF-8
      {"a/<>&", "a/<>&"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonEscaped(out, c.in);
    EXPECT_EQ(out, c.want) << "input " << c.in;
  }
}

TEST_F(VlogTest, TimeCarriesZoneAndTruncatedMilliseconds) {
  // 2026-12-17 10:15:30.1239 UTC
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797502530)) +
                 std::chrono::microseconds(123900);
  const struct {
    const char* tz;
    std::string want;
  } cases[] = {
      {"UTC", "2026-12-17T10:15:30.123Z"},
      {"XXX-1", "2026-12-17T11:15:30.123+0100"},
      {"EST5", "2026-12-17T05:15:30.123-0500"},
      {"XXX-5:30", "2026-12-17T15:45:30.123+0530"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    std::string out;
    AppendConsoleTime(out, t);
    EXPECT_EQ(out, c.want) << c.tz;
  }
}

TEST_F(VlogTest, SetLevelMatchesExactNames) {
  const struct {
    const char* name;
    bool debug, info, error;
  } cases[] = {
      {"DEBUG", true, true, true},   {"INFO", false, true, true},  {"WARN", false, false, true},
      {"ERROR", false, false, true}, {"debug", false, true, true}, {"Debug", false, true, true},
      {"FATAL", false, true, true},  {"", false, true, true},
  };
  for (const auto& c : cases) {
    SetLevel(c.name);
    EXPECT_EQ(Default().Enabled(Level::Debug), c.debug) << c.name;
    EXPECT_EQ(Default().Enabled(Level::Info), c.info) << c.name;
    EXPECT_EQ(Default().Enabled(Level::Error), c.error) << c.name;
    EXPECT_TRUE(Default().Enabled(Level::Fatal)) << c.name;
  }
  SetLevel("INFO");
}

TEST_F(VlogTest, DisabledEntryWritesNothing) {
  Capture out(STDOUT_FILENO);
  logger_.Debug("hidden", "k", "v");
  EXPECT_EQ(out.Text(), "");
}

TEST_F(VlogTest, MalformedKeyValueListsAreReportedFirst) {
  Capture out(STDOUT_FILENO);
  logger_.Info("odd", "a", "1", "dangling");
  logger_.Info("nonstring", 7, "x", "b", "2");
  logger_.Info("errors", quillet::Error("first"), quillet::Error("second"));
  const auto lines = Lines(out.Text());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[0], HasSubstr("\tERROR\t"));
  EXPECT_THAT(lines[0], HasSubstr("\tIgnored key without a value.\t{\"ignored\": \"dangling\"}"));
  EXPECT_THAT(lines[1], HasSubstr("\todd\t{\"a\": \"1\"}"));
  EXPECT_THAT(lines[2], HasSubstr("\tIgnored key-value pairs with non-string keys.\t{\"invalid\": "
                                  "[{\"position\": 0, \"key\": 7, \"value\": \"x\"}]}"));
  EXPECT_THAT(lines[3], HasSubstr("\tnonstring\t{\"b\": \"2\"}"));
  EXPECT_THAT(lines[4], HasSubstr("\tMultiple errors without a key.\t{\"error\": \"second\"}"));
  EXPECT_THAT(lines[5], HasSubstr("\terrors\t{\"error\": \"first\"}"));
}

TEST_F(VlogTest, FatalWritesItsLineAndExitsWithOne) {
  const std::string path = ::testing::TempDir() + "vlog_fatal_out";
  EXPECT_EXIT(
      {
        Capture out(STDOUT_FILENO, path.c_str());
        Fatal("Cannot read config", "error", quillet::Error("gone"));
        WriteStdout("after\n");  // never runs
      },
      ::testing::ExitedWithCode(1), "");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_THAT(
      ss.str(),
      MatchesRegex(".*\tFATAL\tvlog/vlog_test.cpp:[0-9]+\tCannot read config\t\\{\"error\": "
                   "\"gone\"\\}\n"));
}

TEST_F(VlogTest, FailedWriteIsReportedOnStderr) {
  Capture err(STDERR_FILENO);
  {
    Capture out(STDOUT_FILENO, "/dev/full");
    logger_.Info("lost");
  }
  EXPECT_THAT(err.Text(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z write error: .+\n"));
}

TEST_F(VlogTest, ConcurrentLinesNeverInterleave) {
  Capture out(STDOUT_FILENO);
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        logger_.Info("concurrent", "thread", std::to_string(t), "payload", payload);
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  const auto lines = Lines(out.Text());
  ASSERT_EQ(lines.size(), 8u * 500u);
  const std::regex shape(
      ".*\tINFO\t.*\tconcurrent\t\\{\"thread\": \"[0-7]\", \"payload\": \"x{300}\"\\}");
  for (const auto& l : lines) {
    ASSERT_TRUE(std::regex_match(l, shape)) << l;
  }
}

}  // namespace
}  // namespace quillet::vlog
