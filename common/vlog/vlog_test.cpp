/*
 * Tests the logging facade against real file descriptors, redirecting stdout or stderr either into
 * a temporary file (Capture) or into a SOCK_SEQPACKET socket pair (Writes). Capture checks the
 * text that arrives: console line shape, escaping, time zones, level names, malformed key/value
 * lists, fatal exit and failed writes. Writes shows where each write(2) boundary falls, which the
 * held-stdout batching tests depend on. SetUp pins TZ to UTC so timestamps end in Z. Some tests
 * change process-wide state (the default logger's level, the drop-report state) and restore a
 * working setting before they end.
 */
#include "common/vlog/vlog.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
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

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// tzset makes the library's local-time formatting pick up the new zone at once instead of a cached
// one.
void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Sends one standard stream to a temporary file for the life of the object.
class Capture {
 public:
  // The original descriptor is saved with dup before dup2 points fd at the file; the file's own
  // descriptor can then be closed. Passing "/dev/full" as target makes every write to fd fail.
  explicit Capture(int fd, const char* target = nullptr) : fd_(fd) {
    path_ = ::testing::TempDir() + "vlog_capture_" + std::to_string(::getpid()) + "_" +
            std::to_string(fd);
    const int out = ::open(target ? target : path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(fd);
    ::dup2(out, fd);
    ::close(out);
  }
  ~Capture() { Restore(); }
  // Idempotent: saved_ becomes -1, so the call from the destructor after Text() does nothing.
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
  }
  // Restores first so nothing more is written to the file while it is read.
  std::string Text() {
    Restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_;
  // -1 means there is nothing to restore.
  int saved_ = -1;
  std::string path_;
};

// Sends stdout into a socket that keeps message boundaries, so that every write(2) arrives as
// one message, for the life of the object.
class Writes {
 public:
  // The send buffer is raised so a large write (over kHeldStdoutLimit) does not block while
  // nothing reads until Take. stdout is flushed first so stdio-buffered text does not land in the
  // socket.
  Writes() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    const int size = 4 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(sv[0], STDOUT_FILENO);
    ::close(sv[0]);
    read_ = sv[1];
  }
  ~Writes() {
    Restore();
    ::close(read_);
  }
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  // What has been written since the last call, one element per write.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    std::string buf(1 << 20, '\0');
    // MSG_DONTWAIT makes recv return -1 once the queue is empty, ending the loop instead of
    // blocking; the 1 MiB buffer exceeds every write made here, so no message is cut.
    for (ssize_t n; (n = ::recv(read_, buf.data(), buf.size(), MSG_DONTWAIT)) >= 0;) {
      out.emplace_back(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int saved_ = -1;
  int read_ = -1;
};

// getline drops the piece after the final line feed, so "a\nb\n" yields two elements.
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

// With no key/value pairs the line ends right after the message, with no field object.
TEST_F(VlogTest, LineWithoutFieldsEndsAfterMessage) {
  Capture out(STDOUT_FILENO);
  logger_.Info("hello world");
  EXPECT_THAT(out.Text(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{"
                           "3}Z\tINFO\tvlog/vlog_test.cpp:[0-9]+\thello world\n"));
}

// The message goes out raw, tab and line feed included, while field values are JSON-escaped; the
// error argument renders its text, and < & > stay unescaped under console rules.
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

// 123900 µs gives .123, not .124: milliseconds are truncated. POSIX TZ offsets count west, so
// "XXX-1" prints +0100 and "EST5" prints -0500.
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

// Only the exact upper-case names match; lower or mixed case, FATAL and the empty name all fall
// back to Info. Fatal is enabled at every setting because Enabled checks it before the stored
// level.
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
  // The default logger is process-wide; it is left at Info.
  SetLevel("INFO");
}

TEST_F(VlogTest, DisabledEntryWritesNothing) {
  Capture out(STDOUT_FILENO);
  // A fresh Logger starts at Info, so Debug fails Enabled and no argument is formatted.
  logger_.Debug("hidden", "k", "v");
  EXPECT_EQ(out.Text(), "");
}

// Each faulty call writes an ERROR report line first, then its entry with only the usable pairs: a
// trailing key is dropped, a non-string key drops its pair, and of two unkeyed errors the first
// keeps the "error" key. Three calls give six lines.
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
  // The block runs in a child process whose Capture destructor never runs, so output goes to a
  // named path the parent reads afterwards.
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
    // Inner scope ends the stdout redirection before stderr is read.
    Capture out(STDOUT_FILENO, "/dev/full");
    logger_.Info("lost");
  }
  EXPECT_THAT(err.Text(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z write error: .+\n"));
}

// 8 threads write 500 lines each; every line must match the whole shape, so no line was split or
// mixed with another thread's.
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

// Only the first HoldStdout starts a batch. The console line carries the held lines ahead of
// itself in one write; WriteStdout with nothing held is its own write; flushing an empty batch
// still succeeds. Four writes in all.
TEST_F(VlogTest, HeldLinesGoOutWholeAheadOfTheThreadsOtherWrites) {
  Writes w;
  const bool started = HoldStdout("held 1\n");
  const bool startedAgain = HoldStdout("held 2\n");
  const auto whileHeld = w.Take();
  logger_.Info("console");
  WriteStdout("statement 1\n");  // nothing held: a write of its own
  HoldStdout("held 3\n");
  WriteStdout("statement 2\n");
  HoldStdout("held 4\n");
  HoldStdout("held 5\n");
  const bool flushed = FlushHeldStdout();
  const bool flushedEmpty = FlushHeldStdout();
  const auto got = w.Take();
  w.Restore();

  EXPECT_TRUE(started);
  EXPECT_FALSE(startedAgain);
  EXPECT_THAT(whileHeld, IsEmpty());
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(flushedEmpty);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_THAT(got[0], MatchesRegex("held 1\nheld 2\n[^\n]*\tINFO\t[^\n]*\tconsole\n"));
  EXPECT_EQ(got[1], "statement 1\n");
  EXPECT_EQ(got[2], "held 3\nstatement 2\n");
  EXPECT_EQ(got[3], "held 4\nheld 5\n");
}

TEST_F(VlogTest, HeldLinesAreBounded) {
  Writes w;
  const std::string line = std::string(999, 'x') + "\n";
  // ceil(65536 / 1000) = 66 lines: 65 lines reach 65000 bytes, under the limit, and the 66th
  // reaches 66000, at which point the batch is written and that hold returns false. The 67th
  // starts a new batch that leaves only at FlushHeldStdout.
  const std::size_t perBatch = (kHeldStdoutLimit + line.size() - 1) / line.size();
  std::vector<bool> started;
  for (std::size_t i = 0; i < perBatch + 1; ++i) {
    started.push_back(HoldStdout(line));
  }
  const auto afterBatch = w.Take();
  FlushHeldStdout();
  const auto afterFlush = w.Take();
  // A line longer than the bound on its own goes out at once.
  const std::string huge = std::string(kHeldStdoutLimit + 10, 'y') + "\n";
  const bool hugeStarted = HoldStdout(huge);
  const auto afterHuge = w.Take();
  w.Restore();

  ASSERT_EQ(afterBatch.size(), 1u);
  EXPECT_EQ(afterBatch[0].size(), perBatch * line.size());
  EXPECT_EQ(afterBatch[0].find_first_not_of(line), std::string::npos);
  EXPECT_TRUE(started.front());
  EXPECT_FALSE(started[perBatch - 1]) << "the batch that was written needs no flush";
  EXPECT_TRUE(started.back()) << "the line after it starts a new batch";
  EXPECT_THAT(afterFlush, ElementsAre(line));
  EXPECT_FALSE(hugeStarted);
  EXPECT_THAT(afterHuge, ElementsAre(huge));
}

TEST_F(VlogTest, AThreadThatEndsWritesWhatItHeld) {
  Writes w;
  // No flush is called: the batch is written as one write when the thread ends, and join makes
  // sure that happened before Take.
  std::thread([] {
    HoldStdout("one\n");
    HoldStdout("two\n");
  }).join();
  const auto got = w.Take();
  w.Restore();
  EXPECT_THAT(got, ElementsAre("one\ntwo\n"));
}

// A failed flush drops its batch; the first failure reports its count (2), a second failure in the
// same spell stays silent, a successful flush ends the spell without resending dropped lines, and
// the next failure reports again with count 1, so stderr holds two lines.
TEST_F(VlogTest, AFailedFlushDropsTheBatchAndIsReportedOncePerFailingSpell) {
  Capture err(STDERR_FILENO);
  const auto failOnce = [](std::vector<std::string_view> lines) {
    Capture out(STDOUT_FILENO, "/dev/full");
    for (const auto l : lines) {
      HoldStdout(l);
    }
    return FlushHeldStdout();
  };
  EXPECT_FALSE(failOnce({"lost 1\n", "lost 2\n"}));
  EXPECT_FALSE(failOnce({"lost 3\n"}));  // the same spell: not reported again
  std::vector<std::string> got;
  {
    Writes w;
    HoldStdout("kept\n");
    EXPECT_TRUE(FlushHeldStdout());
    got = w.Take();
  }
  EXPECT_THAT(got, ElementsAre("kept\n")) << "dropped lines must not come back";
  EXPECT_FALSE(failOnce({"lost 4\n"}));  // a new spell
  {
    Writes w;  // end with a working stdout, as the next test expects
    HoldStdout("kept\n");
    FlushHeldStdout();
  }
  const auto lines = Lines(err.Text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex("[0-9T:.-]+Z write error: .+ \\(held lines dropped: 2; "
                                     "further drops go unreported until held lines are written "
                                     "again\\)"));
  EXPECT_THAT(lines[1], HasSubstr("(held lines dropped: 1;"));
}

}  // namespace
}  // namespace quillet::vlog
