// The site store in a fleet: streaming standbys, a primary that stops under load, a standby
// promoted in its place, and PgBouncer pooling server connections per transaction or statement.
// Each test builds its own servers with scripts/pg-cluster.sh and scripts/pgbouncer.sh in a
// directory of its own under /tmp and removes them afterwards; the cluster of the test run is
// only the sign that servers may be started here.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/pg/testing.h"
#include "internal/repository/repository.h"

namespace quillet::repository {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::duration;
using std::chrono::January;
using std::chrono::June;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::steady_clock;
using std::chrono::sys_days;
using ::testing::StartsWith;
using Clock = steady_clock;

constexpr const char* kClusterScript = QUILLET_SCRIPTS_DIR "/pg-cluster.sh";
constexpr const char* kBouncerScript = QUILLET_SCRIPTS_DIR "/pgbouncer.sh";

// The seeded table: kSites rows whose every column follows from the row's number, so that each
// answer can be checked in full.
constexpr int kSites = 200;
constexpr const char* kGroups[] = {"Amber", "Birch", "Cedar", "Delta", "Ember"};
// Searches and what they match: a fifth of the rows, ten, ten, none.
constexpr const char* kTerms[] = {"cedar", "SITE 01", "e 19", "zinc"};

std::string Padded(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03d", i);
  return buf;
}

std::string SiteId(int i) { return "fleet-" + Padded(i); }

DgsSite Site(int i) {
  return DgsSite{
      .SiteId = SiteId(i),
      .SiteDisplayName = "Site " + Padded(i) + " " + kGroups[i % 5],
      .SiteType = i % 2 == 0 ? "SITE" : "SDDC",
      .CreatedAt = sys_days(2024y / January / 1) + minutes(i),
      .UpdatedAt = i % 2 == 0
                       ? std::nullopt
                       : std::optional<pg::Timestamp>(sys_days(2024y / June / 1) + seconds(i)),
      .LMStatus = "ONBOARDED",
  };
}

std::string SeedSql() {
  std::string sql =
      "INSERT INTO dgs_sites (site_id, site_display_name, site_type, created_at, updated_at, "
      "lm_status) VALUES ";
  for (int i = 0; i < kSites; ++i) {
    const DgsSite s = Site(i);
    const std::string n = std::to_string(i);
    sql += i == 0 ? "(" : ", (";
    sql += "'" + s.SiteId + "', '" + s.SiteDisplayName + "', '" + s.SiteType + "', ";
    sql += "timestamptz '2024-01-01 00:00:00+00' + interval '" + n + " minutes', ";
    sql +=
        i % 2 == 0 ? "NULL" : "timestamptz '2024-06-01 00:00:00+00' + interval '" + n + " seconds'";
    sql += ", 'ONBOARDED')";
  }
  return sql;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The rows whose name contains `term` ignoring case, in id order (the terms are plain ASCII).
std::vector<DgsSite> Matching(std::string_view term) {
  std::vector<DgsSite> rows;
  for (int i = 0; i < kSites; ++i) {
    DgsSite s = Site(i);
    if (Lower(s.SiteDisplayName).find(Lower(std::string(term))) != std::string::npos) {
      rows.push_back(std::move(s));
    }
  }
  return rows;
}

// Matching for every term and for "" (every row), worked out once: readers ask thousands of times.
const std::vector<DgsSite>& Expected(std::string_view term) {
  static const auto* const kAnswers = [] {
    auto* answers = new std::map<std::string, std::vector<DgsSite>, std::less<>>;
    (*answers)[""] = Matching("");
    for (const char* t : kTerms) {
      (*answers)[t] = Matching(t);
    }
    return answers;
  }();
  return kAnswers->find(term)->second;
}

std::vector<DgsSite> ById(std::vector<DgsSite> rows) {
  std::sort(rows.begin(), rows.end(),
            [](const DgsSite& a, const DgsSite& b) { return a.SiteId < b.SiteId; });
  return rows;
}

enum class Verdict { kRight, kWrong, kFailed };
struct Answer {
  Verdict verdict;
  std::string detail;  // what was asked and what came back, for a wrong or failed one
};

// The reads a reader makes.
enum class Mix {
  kById,  // GetSiteById only
  kAll,   // GetSiteById, GetSitesByName and GetAllSites in turn
};

// The n-th read of a reader, checked in full against the seeded rows.
asio::awaitable<Answer> Ask(Repository& repo, int n, Mix mix) {
  const int kind = mix == Mix::kById ? 0 : n % 3;
  if (kind == 0) {
    const int i = n % kSites;
    auto got = co_await repo.GetSiteById(SiteId(i));
    if (!got) {
      co_return Answer{Verdict::kFailed, "GetSiteById(" + SiteId(i) + "): " + got.error().Text()};
    }
    if (*got != Site(i)) {
      co_return Answer{Verdict::kWrong, "GetSiteById(" + SiteId(i) + ") gave " + got->SiteId +
                                            " \"" + got->SiteDisplayName + "\""};
    }
    co_return Answer{Verdict::kRight, {}};
  }
  std::string what;
  const std::vector<DgsSite>* want = nullptr;
  std::expected<std::vector<DgsSite>, Error> got;
  if (kind == 1) {
    const char* term = kTerms[(n / 3) % std::size(kTerms)];
    what = std::string("GetSitesByName(") + term + ")";
    want = &Expected(term);
    got = co_await repo.GetSitesByName(term);
  } else {
    what = "GetAllSites()";
    want = &Expected("");
    got = co_await repo.GetAllSites();
  }
  if (!got) {
    co_return Answer{Verdict::kFailed, what + ": " + got.error().Text()};
  }
  if (const auto rows = ById(std::move(*got)); rows != *want) {
    co_return Answer{Verdict::kWrong, what + " gave " + std::to_string(rows.size()) +
                                          " rows, not the " + std::to_string(want->size()) +
                                          " expected ones"};
  }
  co_return Answer{Verdict::kRight, {}};
}

// The answers of a run of readers, each with the time it came; safe to add to from any thread.
class Tally {
 public:
  void Add(Answer a) {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    switch (a.verdict) {
      case Verdict::kRight:
        right_at_.push_back(now);
        return;
      case Verdict::kWrong:
        ++wrong_;
        break;
      case Verdict::kFailed:
        failed_at_.push_back(now);
        break;
    }
    if (samples_.size() < 5) {
      samples_.push_back(std::move(a.detail));
    }
  }

  int Right() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(right_at_.size());
  }
  int RightAfter(Clock::time_point t) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(right_at_.begin(), right_at_.end(), [&](auto at) { return at > t; }));
  }
  // The longest time without a right answer that ended after `t`: when it began, and how long.
  std::pair<Clock::time_point, Clock::duration> LongestGapEndingAfter(Clock::time_point t) const {
    std::lock_guard lock(mu_);
    auto at = right_at_;
    std::sort(at.begin(), at.end());
    std::pair<Clock::time_point, Clock::duration> gap{t, Clock::duration::zero()};
    for (std::size_t i = 1; i < at.size(); ++i) {
      if (at[i] > t && at[i] - at[i - 1] > gap.second) {
        gap = {at[i - 1], at[i] - at[i - 1]};
      }
    }
    return gap;
  }
  int Wrong() const {
    std::lock_guard lock(mu_);
    return wrong_;
  }
  std::vector<Clock::time_point> FailedAt() const {
    std::lock_guard lock(mu_);
    return failed_at_;
  }
  // The first few wrong or failed answers.
  std::string Samples() const {
    std::lock_guard lock(mu_);
    std::string text;
    for (const auto& s : samples_) {
      text += "\n  " + s;
    }
    return text;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Clock::time_point> right_at_;
  std::vector<Clock::time_point> failed_at_;
  int wrong_ = 0;
  std::vector<std::string> samples_;
};

// Reads n = first, first + step, ... below `end` one after the other, until `stop` is set.
asio::awaitable<void> Reader(Repository& repo, Mix mix, int first, int step, int end,
                             const std::atomic<bool>& stop, Tally& tally) {
  for (int n = first; n < end && !stop.load(); n += step) {
    tally.Add(co_await Ask(repo, n, mix));
  }
}

// Runs `readers` readers spread over `loops` loops, one thread each, every reader asking again as
// soon as it has its answer, until `meanwhile` returns on the calling thread.
void RunLoad(pg::Pool& pool, Repository& repo, Mix mix, int loops, int readers, Tally& tally,
             const std::function<void()>& meanwhile) {
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  for (int l = 0; l < loops; ++l) {
    ctxs.push_back(std::make_unique<asio::io_context>(1));
  }
  for (int r = 0; r < readers; ++r) {
    asio::co_spawn(
        *ctxs[static_cast<std::size_t>(r % loops)],
        Reader(repo, mix, r, readers, std::numeric_limits<int>::max() - readers, stop, tally),
        asio::detached);
  }
  {
    std::vector<std::jthread> threads;
    for (auto& ctx : ctxs) {
      threads.emplace_back([&ctx] { ctx->run(); });
    }
    meanwhile();
    stop = true;
  }
  // The pool outlives these loops.
  pool.DetachIdle();
}

// Polls `done` until it holds or `bound` has passed; whether it held.
bool WaitFor(const std::function<bool()>& done, Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

double Ms(Clock::duration d) { return duration<double, std::milli>(d).count(); }

// A server of a fleet, as its script described it.
struct Node {
  std::string dir;
  std::string port;
};

// Tags the connections of the pool under test in pg_stat_activity.
constexpr const char* kTag = "quillet_fleet_reads";

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pg::testing::Env("QUILLET_TEST_PGHOST").empty()) {
      GTEST_SKIP() << "QUILLET_TEST_PGHOST is not set: no PostgreSQL server to test against "
                      "(scripts/pg-cluster.sh start DIR, then export the assignments of DIR/env)";
    }
    std::string path = "/tmp/quillet-fleet.XXXXXX";
    ASSERT_NE(::mkdtemp(path.data()), nullptr) << std::strerror(errno);
    root_ = path;
    // As root the servers run as another user, who must reach their directories.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0) << std::strerror(errno);
    log_ = root_ + "/scripts.log";
  }

  void TearDown() override {
    if (root_.empty()) {
      return;
    }
    for (auto it = bouncers_.rbegin(); it != bouncers_.rend(); ++it) {
      const std::string failure = Run({kBouncerScript, "stop", *it});
      EXPECT_TRUE(failure.empty()) << failure;
    }
    for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
      const std::string failure = Run({kClusterScript, "stop", *it});
      EXPECT_TRUE(failure.empty()) << failure;
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Runs a script with its output appended to the log; "" on success, else what failed and the
  // whole log.
  std::string Run(const std::vector<std::string>& args) {
    std::string command;
    for (const auto& a : args) {
      command += (command.empty() ? "" : " ") + a;
    }
    std::ofstream(log_, std::ios::app) << "$ " << command << "\n";
    std::vector<char*> argv;
    for (const auto& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      return command + ": " + std::strerror(spawned);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      return "";
    }
    std::string failure = command + " failed (wait status " + std::to_string(status) + "); " +
                          log_ + ":\n" + Tail(log_, 1000);
    // The servers' own logs go with their directories at the end of the test.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it.depth() <= 1 && it->path().extension() == ".log" && it->path() != log_) {
        failure += "--- " + it->path().string() + " (end):\n" + Tail(it->path(), 20);
      }
    }
    return failure;
  }

  // The last `lines` lines of a file.
  static std::string Tail(const std::filesystem::path& file, std::size_t lines) {
    std::ifstream in(file);
    std::vector<std::string> kept;
    for (std::string line; std::getline(in, line);) {
      kept.push_back(std::move(line));
      if (kept.size() > lines) {
        kept.erase(kept.begin());
      }
    }
    std::string text;
    for (const auto& line : kept) {
      text += line + "\n";
    }
    return text;
  }

  void Script(const std::vector<std::string>& args) {
    const std::string failure = Run(args);
    ASSERT_TRUE(failure.empty()) << failure;
  }

  std::string NewDir(const std::string& name) {
    return root_ + "/" + name + std::to_string(++dirs_);
  }

  // The assignments of DIR/env.
  static std::map<std::string, std::string> EnvFile(const std::string& dir) {
    std::map<std::string, std::string> env;
    std::ifstream in(dir + "/env");
    for (std::string line; std::getline(in, line);) {
      if (const auto eq = line.find('='); eq != std::string::npos) {
        env[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
    return env;
  }

  void ReadNode(const std::string& dir, Node* out) {
    auto env = EnvFile(dir);
    ASSERT_FALSE(env["QUILLET_TEST_PGPORT"].empty()) << dir << "/env names no port";
    *out = Node{dir, env["QUILLET_TEST_PGPORT"]};
    user_ = env["QUILLET_TEST_PGUSER"];
    password_ = env["QUILLET_TEST_PGPASSWORD"];
  }

  // A new primary whose table holds the seeded rows.
  void StartPrimary(Node* out) {
    const std::string dir = NewDir("primary");
    nodes_.push_back(dir);
    ASSERT_NO_FATAL_FAILURE(Script({kClusterScript, "start", dir}));
    ASSERT_NO_FATAL_FAILURE(ReadNode(dir, out));
    auto pool = pg::Pool::New(Over({*out})).value();
    auto migrated = Await(migrateSiteTable(pool));
    ASSERT_TRUE(migrated) << migrated.error().Text();
    ASSERT_EQ(Await(Scalar(pool, SeedSql())), "");
  }

  // A hot standby of `primary`, copied after the seeding, so it has the rows at once.
  void StartStandby(const Node& primary, Node* out) {
    const std::string dir = NewDir("standby");
    nodes_.push_back(dir);
    ASSERT_NO_FATAL_FAILURE(Script({kClusterScript, "standby", primary.dir, dir}));
    ASSERT_NO_FATAL_FAILURE(ReadNode(dir, out));
  }

  void StartBouncer(const Node& primary, const std::string& mode, int size, Node* out) {
    const std::string dir = NewDir("bouncer");
    bouncers_.push_back(dir);
    ASSERT_NO_FATAL_FAILURE(
        Script({kBouncerScript, "start", dir, primary.dir, mode, std::to_string(size)}));
    auto env = EnvFile(dir);
    ASSERT_FALSE(env["QUILLET_TEST_PGBOUNCER_PORT"].empty()) << dir << "/env names no port";
    *out = Node{dir, env["QUILLET_TEST_PGBOUNCER_PORT"]};
  }

  // The settings of a pool over `nodes`, in this order.
  pg::Settings Over(const std::vector<Node>& nodes, std::string target = "any",
                    std::string order = "") const {
    pg::Settings s;
    s.dbname = "postgres";
    s.user = user_;
    s.password = password_;
    s.target_session_attrs = std::move(target);
    s.load_balance_hosts = std::move(order);
    for (const auto& n : nodes) {
      s.host += (s.host.empty() ? "" : ",") + std::string("127.0.0.1");
      s.port += (s.port.empty() ? "" : ",") + n.port;
    }
    return s;
  }

  // The first value of a simple query on a connection of `pool` ("" when it gives no row), or
  // "error: " and the failure.
  static asio::awaitable<std::string> Scalar(pg::Pool& pool, std::string sql) {
    auto conn = co_await pool.Acquire();
    if (!conn) {
      co_return "error: " + conn.error().Text();
    }
    auto res = co_await conn->Exec(sql);
    if (!res) {
      co_return "error: " + res.error().Text();
    }
    co_return res->Rows() > 0 && res->Columns() > 0 ? std::string(res->Bytes(0, 0)) : "";
  }

  // The first value of a simple query on `node`, on a connection that is not tagged.
  std::string Probe(const Node& node, const std::string& sql) {
    pg::testing::ScopedEnv untagged("PGAPPNAME", "quillet_fleet_probe");
    auto pool = pg::Pool::New(Over({node}), {.max_conns = 1}).value();
    return Await(Scalar(pool, sql));
  }

  // How many connections of the pool under test `node` serves.
  std::string Tagged(const Node& node) {
    return Probe(node,
                 std::string("SELECT count(*) FROM pg_stat_activity WHERE application_name = '") +
                     kTag + "'");
  }

  // `readers` readers on this thread's loop, together making `answers` mixed reads.
  void ReadConcurrently(Repository& repo, int readers, int answers, Tally& tally) {
    const std::atomic<bool> never{false};
    for (int r = 0; r < readers; ++r) {
      asio::co_spawn(ctx_, Reader(repo, Mix::kAll, r, readers, answers, never, tally),
                     asio::detached);
    }
    ctx_.restart();
    ctx_.run();
  }

  template <class T>
  T Await(asio::awaitable<T> a) {
    return pg::testing::Await(ctx_, std::move(a));
  }

  // Declared first, so it outlives every pool of a test.
  asio::io_context ctx_;
  std::string root_;
  std::string log_;
  std::string user_;
  std::string password_;
  int dirs_ = 0;
  std::vector<std::string> nodes_;     // to stop, primaries and standbys
  std::vector<std::string> bouncers_;  // to stop
};

// Each kind of server a pool may ask for is found wherever it stands in the list, or else the
// connection fails; prefer-standby sends every read to the standby.
TEST_F(FleetTest, EachTargetSessionKindFindsItsServer) {
  Node primary, standby;
  ASSERT_NO_FATAL_FAILURE(StartPrimary(&primary));
  ASSERT_NO_FATAL_FAILURE(StartStandby(primary, &standby));
  const Node* const p = &primary;
  const Node* const s = &standby;
  const struct {
    const char* target;
    std::vector<const Node*> list;
    const Node* serves;  // nullptr: no server of the list will do
  } cases[] = {
      {"any", {p, s}, p},
      {"any", {s, p}, s},
      {"read-write", {s, p}, p},
      {"primary", {s, p}, p},
      {"read-only", {p, s}, s},
      {"standby", {p, s}, s},
      {"prefer-standby", {p, s}, s},
      {"prefer-standby", {s, p}, s},
      {"prefer-standby", {p}, p},  // no standby in the list: any server does
      {"read-write", {s}, nullptr},
      {"primary", {s}, nullptr},
      {"read-only", {p}, nullptr},
      {"standby", {p}, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<Node> list;
    std::string names;
    for (const Node* n : c.list) {
      list.push_back(*n);
      names += n == p ? "primary " : "standby ";
    }
    SCOPED_TRACE(std::string(c.target) + " over " + names);
    auto pool = pg::Pool::New(Over(list, c.target)).value();
    const std::string port = Await(Scalar(pool, "SELECT inet_server_port()"));
    if (c.serves != nullptr) {
      EXPECT_EQ(port, c.serves->port);
    } else {
      EXPECT_THAT(port, StartsWith("error: failed to connect to `host=127.0.0.1"));
    }
  }

  // Every connection of a pool reading concurrently, the primary first in the list.
  pg::testing::ScopedEnv tag("PGAPPNAME", kTag);
  // One statement per connection at a time, so that concurrent reads open several.
  auto pool =
      pg::Pool::New(Over({primary, standby}, "prefer-standby"), {.pipeline_depth = 1}).value();
  SiteRepository repo(pool);
  Tally tally;
  ReadConcurrently(repo, 8, 3 * kSites, tally);
  EXPECT_EQ(tally.Right(), 3 * kSites) << tally.Samples();
  const int open = pool.GetStats().open;
  EXPECT_GT(open, 1);
  EXPECT_EQ(Tagged(standby), std::to_string(open));
  EXPECT_EQ(Tagged(primary), "0");
}

TEST_F(FleetTest, RandomHostOrderSpreadsConnectionsOverTheList) {
  Node primary, first, second;
  ASSERT_NO_FATAL_FAILURE(StartPrimary(&primary));
  ASSERT_NO_FATAL_FAILURE(StartStandby(primary, &first));
  ASSERT_NO_FATAL_FAILURE(StartStandby(primary, &second));
  constexpr int kConns = 16;
  for (const std::string order : {"random", "disable"}) {
    SCOPED_TRACE(order);
    auto pool = pg::Pool::New(Over({first, second}, "any", order), {.max_conns = kConns}).value();
    // All connections held at once, so each is a new one that walks the list.
    auto ports = Await([&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<pg::Conn> held;
      std::vector<std::string> ports;
      for (int i = 0; i < kConns; ++i) {
        auto conn = co_await pool.Acquire();
        if (!conn) {
          ports.push_back("error: " + conn.error().Text());
          continue;
        }
        auto port = co_await conn->Exec("SELECT inet_server_port()");
        ports.push_back(port ? std::string(port->Bytes(0, 0)) : "error: " + port.error().Text());
        held.push_back(std::move(*conn));
      }
      co_return ports;
    }());
    const auto on = [&](const Node& n) {
      return static_cast<int>(std::count(ports.begin(), ports.end(), n.port));
    };
    EXPECT_EQ(on(first) + on(second), kConns) << ::testing::PrintToString(ports);
    if (order == "random") {
      // 16 fair draws leave a side with fewer than 2 about once in 2000 runs.
      EXPECT_GE(on(first), 2) << ::testing::PrintToString(ports);
      EXPECT_GE(on(second), 2) << ::testing::PrintToString(ports);
    } else {
      EXPECT_EQ(on(first), kConns) << ::testing::PrintToString(ports);
    }
  }
}

struct FailoverCase {
  const char* name;
  const char* target;  // target_session_attrs of a pool over "primary,standby"
  bool halt_primary;   // else the standby stops

  friend void PrintTo(const FailoverCase& c, std::ostream* os) { *os << c.name; }
};

class FailoverTest : public FleetTest, public ::testing::WithParamInterface<FailoverCase> {};

// The server that serves the reads stops under load; within a second of its stop, reads are
// answered by the other one, and none is ever answered wrong.
TEST_P(FailoverTest, ReadsMoveToTheOtherServerWithinASecond) {
  const FailoverCase& c = GetParam();
  Node primary, standby;
  ASSERT_NO_FATAL_FAILURE(StartPrimary(&primary));
  ASSERT_NO_FATAL_FAILURE(StartStandby(primary, &standby));
  const Node& serving = c.halt_primary ? primary : standby;
  const Node& other = c.halt_primary ? standby : primary;
  auto pool = pg::Pool::New(Over({primary, standby}, c.target),
                            {.max_conns = 16, .loops = 2, .slow_threshold = 1min})
                  .value();
  SiteRepository repo(pool);
  ASSERT_EQ(Await(Scalar(pool, "SELECT inet_server_port()")), serving.port);
  Tally tally;
  Clock::time_point start, halt_sent, halt_done;
  bool warmed = false;
  std::string halted;
  {
    // Failed answers write error entries; the figures below say what matters.
    pg::testing::StdoutCapture quiet;
    start = Clock::now();
    RunLoad(pool, repo, Mix::kById, 2, 64, tally, [&] {
      // About a second of answers first.
      warmed = WaitFor([&] { return Clock::now() - start >= 1s && tally.Right() > 0; }, 20s);
      halt_sent = Clock::now();
      halted = Run({kClusterScript, "halt", serving.dir});
      halt_done = Clock::now();
      std::this_thread::sleep_for(2s);  // the load goes on this long after the halt
    });
  }
  ASSERT_TRUE(warmed) << "no answer in 20 s";
  ASSERT_TRUE(halted.empty()) << halted;

  const auto failed = tally.FailedAt();
  std::printf(
      "%s: the halt command took %.0f ms; %d right answers before it, %d after it "
      "returned; %zu failed answers",
      c.name, Ms(halt_done - halt_sent), tally.Right() - tally.RightAfter(halt_sent),
      tally.RightAfter(halt_done), failed.size());
  if (!failed.empty()) {
    const auto [first, last] = std::minmax_element(failed.begin(), failed.end());
    std::printf(
        ", the first %+.0f ms and the last %+.0f ms from the halt command (%+.0f ms from "
        "its return)",
        Ms(*first - halt_sent), Ms(*last - halt_sent), Ms(*last - halt_done));
  }
  const auto [gap_start, gap] = tally.LongestGapEndingAfter(halt_sent);
  std::printf("; the longest time without a right answer: %.0f ms from %+.0f ms%s\n", Ms(gap),
              Ms(gap_start - halt_sent), tally.Samples().c_str());

  EXPECT_EQ(tally.Wrong(), 0) << tally.Samples();
  const auto early =
      std::count_if(failed.begin(), failed.end(), [&](auto at) { return at < halt_sent; });
  const auto late =
      std::count_if(failed.begin(), failed.end(), [&](auto at) { return at > halt_done + 1s; });
  EXPECT_EQ(early, 0) << "answers failed before the server was stopped" << tally.Samples();
  EXPECT_EQ(late, 0) << "answers failed more than 1 s after the server had stopped"
                     << tally.Samples();
  // The other server goes on answering.
  EXPECT_GT(tally.RightAfter(halt_done + 1s), 0);
  EXPECT_EQ(Await(Scalar(pool, "SELECT inet_server_port()")), other.port);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, FailoverTest,
    ::testing::Values(FailoverCase{"AnyLosesThePrimary", "any", true},
                      // Both passes over the list: no standby is left, so any server does.
                      FailoverCase{"PreferStandbyLosesTheStandby", "prefer-standby", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FleetTest, ReadWriteFindsThePromotedStandby) {
  Node primary, standby;
  ASSERT_NO_FATAL_FAILURE(StartPrimary(&primary));
  ASSERT_NO_FATAL_FAILURE(StartStandby(primary, &standby));
  auto pool = pg::Pool::New(Over({primary, standby}, "read-write")).value();
  SiteRepository repo(pool);
  EXPECT_EQ(Await(Scalar(pool, "SELECT inet_server_port()")), primary.port);

  ASSERT_NO_FATAL_FAILURE(Script({kClusterScript, "halt", primary.dir}));
  {
    pg::testing::StdoutCapture quiet;  // the error entry of the refused read
    auto refused = Await(repo.GetSiteById(SiteId(7)));
    ASSERT_FALSE(refused) << "a read-write connection while only a standby runs";
    EXPECT_THAT(refused.error().Text(),
                StartsWith("failed to connect to `host=127.0.0.1,127.0.0.1"));
  }

  ASSERT_NO_FATAL_FAILURE(Script({kClusterScript, "promote", standby.dir}));
  auto found = Await(repo.GetSiteById(SiteId(7)));
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, Site(7));
  EXPECT_EQ(Await(Scalar(pool, "SELECT pg_is_in_recovery()")), "f");
  EXPECT_EQ(Await(Scalar(pool, "SELECT inet_server_port()")), standby.port);
}

struct BouncerCase {
  const char* name;
  const char* mode;  // PgBouncer's pool_mode
  int server_conns;  // its pool size
  pg::Preparation preparation;
  bool switched;  // whether the pool ends up sending unnamed statements after a switch

  friend void PrintTo(const BouncerCase& c, std::ostream* os) { *os << c.name; }
};

class BouncerTest : public FleetTest, public ::testing::WithParamInterface<BouncerCase> {};

// In transaction and statement mode PgBouncer shares two server connections among the pool's
// sixteen, so consecutive statements of one connection reach different servers; in session mode
// each connection keeps its server.
TEST_P(BouncerTest, EveryAnswerIsRightThroughPgBouncer) {
  const BouncerCase& c = GetParam();
  Node primary, bouncer;
  ASSERT_NO_FATAL_FAILURE(StartPrimary(&primary));
  ASSERT_NO_FATAL_FAILURE(StartBouncer(primary, c.mode, c.server_conns, &bouncer));
  auto pool =
      pg::Pool::New(Over({bouncer}),
                    // Statements of a loop go pipelined, several in flight on one connection.
                    {.max_conns = 16,
                     .loops = 2,
                     .preparation = c.preparation,
                     .slow_threshold = 1min,
                     .pipeline_depth = 8})
          .value();
  SiteRepository repo(pool);
  Tally tally;
  pg::testing::StdoutCapture capture;
  RunLoad(pool, repo, Mix::kAll, 2, 64, tally, [] { std::this_thread::sleep_for(2s); });
  const std::string out = capture.Take();

  EXPECT_GT(tally.Right(), 0);
  EXPECT_EQ(tally.Wrong(), 0) << tally.Samples();
  EXPECT_EQ(tally.FailedAt().size(), 0u) << tally.Samples();
  EXPECT_EQ(pool.GetStats().unnamed, c.preparation == pg::Preparation::kUnnamed || c.switched);
  // The switch writes one warning; nothing else is written.
  int lines = 0;
  int switches = 0;
  std::istringstream text(out);
  for (std::string line; std::getline(text, line);) {
    lines += !line.empty();
    switches += line.find("\tWARN\t") != std::string::npos &&
                line.find("sending every statement unnamed") != std::string::npos;
  }
  EXPECT_EQ(switches, c.switched ? 1 : 0) << out;
  EXPECT_EQ(lines, switches) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BouncerTest,
    ::testing::Values(
        BouncerCase{"TransactionUnnamed", "transaction", 2, pg::Preparation::kUnnamed, false},
        BouncerCase{"TransactionNamed", "transaction", 2, pg::Preparation::kNamed, true},
        BouncerCase{"StatementUnnamed", "statement", 2, pg::Preparation::kUnnamed, false},
        // A server connection for each of the pool's: named statements last, no switch.
        BouncerCase{"SessionNamed", "session", 16, pg::Preparation::kNamed, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillet::repository
