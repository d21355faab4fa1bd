#include "common/settings/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/settings/test_util.h"

namespace quillet::settings {
namespace {

using testing::Capture;
using ::testing::MatchesRegex;
using testing::TempDir;

constexpr auto kPatience = std::chrono::seconds(20);

// What a watch reported, in order, as seen from the test's thread.
class Reports {
 public:
  struct Report {
    bool ended = false;
    std::optional<std::expected<Value, Error>> reread;
  };

  WatchHooks Hooks(const std::shared_ptr<Reports>& self) {
    return {.reread =
                [self](const std::expected<Value, Error>& r) {
                  self->Push({false, r});
                },
            .ended =
                [self] {
                  self->Push({true, std::nullopt});
                }};
  }

  // The next report; fails the test when none comes in time.
  Report Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kPatience, [this] { return !queue_.empty(); })) {
      ADD_FAILURE() << "the watch reported nothing";
      return {};
    }
    Report r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }

  // The first report that satisfies `pred`, skipping others (such as the re-read of a file
  // seen truncated during a rewrite); an empty report when none comes in time.
  template <class Pred>
  Report NextWhere(Pred pred) {
    while (true) {
      Report r = Next();
      if (pred(r) || (!r.ended && !r.reread)) {
        return r;
      }
    }
  }

 private:
  void Push(Report r) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(r));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Report> queue_;
};

bool RereadAs(const Reports::Report& r, const Value& want) {
  return r.reread && r.reread->has_value() && **r.reread == want;
}

// Replaces a file in one step, so that a reader never sees it half written.
void Replace(const TempDir& tmp, const std::string& rel, const std::string& text) {
  tmp.Write(rel + ".tmp", text);
  std::filesystem::rename(tmp.Path(rel + ".tmp"), tmp.Path(rel));
}

class WatchFileTest : public ::testing::Test {
 protected:
  void SetUp() override { tmp_.Write("conf/config.yaml", "a: 1\n"); }

  void Start(const std::string& rel) {
    ASSERT_TRUE(WatchFile(tmp_.Path(rel), reports_->Hooks(reports_)).has_value());
  }

  TempDir tmp_;
  TempDir scratch_;  // outside the watched directory
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
};

TEST_F(WatchFileTest, RereadsAWrittenFileAndEndsWhenItIsDeleted) {
  Start("conf/config.yaml");
  // Rewriting in place may be seen half done (truncated) first.
  const Value two = Value::Map({{"a", Value::Int(2)}});
  tmp_.Write("conf/config.yaml", "a: 2\n");
  EXPECT_TRUE(RereadAs(reports_->NextWhere([&](const auto& r) { return RereadAs(r, two); }), two));

  // Other files in the directory are no concern of the watch.
  tmp_.Write("conf/other.yaml", "[");
  std::filesystem::remove(tmp_.Path("conf/other.yaml"));

  std::filesystem::remove(tmp_.Path("conf/config.yaml"));
  EXPECT_TRUE(reports_->NextWhere([](const auto& r) { return r.ended; }).ended);
}

TEST_F(WatchFileTest, ReportsAnUnreadableChangeOnStderrAndGoesOn) {
  Start("conf/config.yaml");
  {
    Capture capture(STDERR_FILENO, scratch_.Path("stderr"));
    Replace(tmp_, "conf/config.yaml", "a: [1\n");
    const auto r = reports_->Next();
    ASSERT_TRUE(r.reread.has_value());
    EXPECT_FALSE(r.reread->has_value());
    EXPECT_THAT(capture.Text(),
                MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                             "error reading config file: While parsing config: line [^\n]*\n"));
  }
  Replace(tmp_, "conf/config.yaml", "a: 3\n");
  EXPECT_TRUE(RereadAs(reports_->Next(), Value::Map({{"a", Value::Int(3)}})));
}

TEST_F(WatchFileTest, MovingTheFileAwayDoesNotEndTheWatch) {
  Start("conf/config.yaml");
  std::filesystem::rename(tmp_.Path("conf/config.yaml"), scratch_.Path("config.yaml"));
  scratch_.Write("config.yaml", "a: 4\n");
  std::filesystem::rename(scratch_.Path("config.yaml"), tmp_.Path("conf/config.yaml"));
  const auto r = reports_->Next();
  EXPECT_FALSE(r.ended);
  EXPECT_TRUE(RereadAs(r, Value::Map({{"a", Value::Int(4)}})));
}

TEST_F(WatchFileTest, RereadsWhenASymbolicLinkIsRepointed) {
  // The layout of a mounted configuration: config.yaml -> data/config.yaml, data -> v1.
  tmp_.Write("conf/v1/config.yaml", "a: 1\n");
  tmp_.Write("conf/v2/config.yaml", "a: 2\n");
  std::filesystem::create_directory_symlink("v1", tmp_.Path("conf/data"));
  std::filesystem::remove(tmp_.Path("conf/config.yaml"));
  std::filesystem::create_symlink("data/config.yaml", tmp_.Path("conf/config.yaml"));
  Start("conf/config.yaml");

  std::filesystem::create_directory_symlink("v2", tmp_.Path("conf/data.new"));
  std::filesystem::rename(tmp_.Path("conf/data.new"), tmp_.Path("conf/data"));
  EXPECT_TRUE(RereadAs(reports_->Next(), Value::Map({{"a", Value::Int(2)}})));
}

TEST_F(WatchFileTest, FailsWhenNotificationsCannotBeSetUp) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const auto watch = WatchFile(tmp_.Path("conf/config.yaml"));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(watch.has_value());
  EXPECT_THAT(watch.error().Text(), ::testing::HasSubstr("Too many open files"));
}

}  // namespace
}  // namespace quillet::settings
