/*
 * Runs the site repository against a live PostgreSQL database that pg::testing::PgTest supplies.
 * Each test gets a fresh pool and repository over a migrated dgs_sites table, seeds rows with raw
 * SQL, and checks the records, the errors and the statement log that a StdoutCapture collects. The
 * capture must exist before the call whose entries it should hold. List results are compared with
 * unordered matchers because GetAllSites and GetSitesByName promise no order.
 */
#include "internal/repository/repository.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json/json.h"
#include "common/pg/testing.h"
#include "internal/repository/utils.h"

namespace quillet::repository {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::June;
using std::chrono::May;
using std::chrono::sys_days;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

class SiteRepositoryTest : public pg::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // When the base class skips the test, no pool or repository is built; resetting the empty
    // members in TearDown is harmless.
    if (IsSkipped()) {
      return;
    }
    pool_.emplace(pg::Pool::New(Db()).value());
    // Any later statement needs the migrated table; a failed ASSERT here ends SetUp and so the
    // test.
    ASSERT_TRUE(Await(migrateSiteTable(*pool_)));
    repo_ = NewSiteRepository(*pool_);
  }
  void TearDown() override {
    // Released in the reverse order of SetUp, before the base class tears down its database.
    repo_.reset();
    pool_.reset();
    PgTest::TearDown();
  }

  // A nullopt name inserts SQL NULL rather than an empty text; site_type and lm_status are fixed,
  // so rows differ only in id and name.
  void Insert(std::string_view id, std::optional<std::string_view> name) {
    Sql("INSERT INTO dgs_sites (site_id, site_display_name, site_type, lm_status) VALUES ('" +
        std::string(id) + "', " + (name ? "'" + std::string(*name) + "'" : "NULL") +
        ", 'SITE', 'ONBOARDED')");
  }

  // Only the ids, so that cases can compare row sets without spelling out whole records.
  static std::vector<std::string> Ids(const std::vector<DgsSite>& sites) {
    std::vector<std::string> ids;
    for (const auto& s : sites) {
      ids.push_back(s.SiteId);
    }
    return ids;
  }

  std::optional<pg::Pool> pool_;
  std::unique_ptr<Repository> repo_;
};

TEST_F(SiteRepositoryTest, AnEmptyTableGivesAnEmptyListQuietly) {
  // A slow threshold far off, so that a loaded machine adds no slow entry.
  auto patient = NewSiteRepository(pg::Pool::New(Db(), {.slow_threshold = 1min}).value());
  pg::testing::StdoutCapture capture;
  auto all = Await(patient->GetAllSites());
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_TRUE(all->empty());
  // A successful query that is not slow writes nothing to the statement log, an empty result
  // included.
  EXPECT_EQ(capture.Take(), "");
}

TEST_F(SiteRepositoryTest, RowsAreReadIntoRecords) {
  // The second row is NULL in every column but its key, to check each nullable column's empty
  // value.
  Sql("INSERT INTO dgs_sites VALUES "
      "('s1', 'Lab 1', 'SDDC', '2024-05-06 07:08:09.123456+02', '2024-06-01 00:00:00+00', "
      "'ONBOARDED'), "
      "('s2', NULL, NULL, NULL, NULL, NULL)");
  auto all = Await(repo_->GetAllSites());
  ASSERT_TRUE(all) << all.error().Text();
  // The stored +02 offset is folded into UTC: 07:08:09.123456+02 reads as 05:08:09.123456, with
  // the microseconds kept.
  const DgsSite full{
      .SiteId = "s1",
      .SiteDisplayName = "Lab 1",
      .SiteType = "SDDC",
      .CreatedAt = sys_days(2024y / May / 6) + 5h + 8min + 9s + 123456us,
      .UpdatedAt = sys_days(2024y / June / 1),
      .LMStatus = "ONBOARDED",
  };
  const DgsSite empty{.SiteId = "s2"};
  EXPECT_THAT(*all, UnorderedElementsAreArray({full, empty}));
  // These two checks pin the defaults of a bare DgsSite, so matching `empty` shows that NULL
  // created_at reads as kZeroTime and NULL updated_at as nullopt.
  EXPECT_EQ(empty.CreatedAt, kZeroTime);
  EXPECT_EQ(empty.UpdatedAt, std::nullopt);
}

TEST_F(SiteRepositoryTest, AnExtraColumnAndANarrowerOneAreReadAsUsual) {
  // A hand-made table with an unknown leading column and a varchar name; migrateSiteTable then
  // runs over a table that already exists.
  Sql("DROP TABLE dgs_sites");
  Sql("CREATE TABLE dgs_sites (notes int, site_id text PRIMARY KEY, site_display_name "
      "varchar(64) NOT NULL)");
  ASSERT_TRUE(Await(migrateSiteTable(*pool_)));
  Sql("INSERT INTO dgs_sites (notes, site_id, site_display_name) VALUES (7, 'x', 'Lab')");
  auto all = Await(repo_->GetAllSites());
  ASSERT_TRUE(all) << all.error().Text();
  // The extra column is ignored, and the fields with no value stay at their defaults.
  EXPECT_THAT(*all, ElementsAre(DgsSite{.SiteId = "x", .SiteDisplayName = "Lab"}));
}

TEST_F(SiteRepositoryTest, GetSiteByIdMatchesExactly) {
  Insert("abc", "lower");
  Insert("ABC", "upper");
  const struct {
    std::string id;
    std::optional<std::string> name;  // nullopt: not found
  } cases[] = {
      {"abc", "lower"},
      {"ABC", "upper"},
      {"Abc", std::nullopt},
      {"ab", std::nullopt},
      {"abc ", std::nullopt},
      {"%", std::nullopt},
      {"' OR '1'='1", std::nullopt},
  };
  // Matching is byte-exact: case, a prefix, a trailing space and a pattern character all miss, and
  // the quote text finds nothing because the id is treated as a value, not as part of the
  // statement.
  for (const auto& c : cases) {
    auto got = Await(repo_->GetSiteById(c.id));
    if (c.name) {
      ASSERT_TRUE(got) << c.id << ": " << got.error().Text();
      EXPECT_EQ(got->SiteDisplayName, *c.name);
    } else {
      ASSERT_FALSE(got) << c.id;
      // A missing row is an error with this exact text, not an empty record.
      EXPECT_EQ(got.error().Text(), "record not found");
    }
  }
}

TEST_F(SiteRepositoryTest, NotFoundIsLoggedWithItsBoundValue) {
  pg::testing::StdoutCapture capture;
  auto got = Await(repo_->GetSiteById("it's"));
  const std::string out = capture.Take();
  ASSERT_FALSE(got);
  // The whole entry is matched: the source location, the error text, the elapsed time, rows:0, and
  // the statement with the bound value written in and its quote escaped as \'.
  EXPECT_THAT(out, ::testing::MatchesRegex(
                       "\r\n[0-9/]{10} [0-9:]{8} \x1b\\[31;1mrepository/repository\\.cpp:[0-9]+ "
                       "\x1b\\[35;1mrecord not found\n\x1b\\[0m\x1b\\[33m\\[[0-9]+\\.[0-9]{3}ms\\] "
                       "\x1b\\[34;1m\\[rows:0\\]\x1b\\[0m SELECT \\* FROM \"dgs_sites\" WHERE "
                       "\"dgs_sites\"\\.\"site_id\" = 'it\\\\'s' ORDER BY "
                       "\"dgs_sites\"\\.\"site_id\" LIMIT 1\n"));
}

TEST_F(SiteRepositoryTest, GetSitesByNameIsACaseInsensitiveContainmentTest) {
  Insert("lab1", "Lab 1");
  Insert("main", "main-LAB");
  Insert("collab", "collaboration");
  Insert("west", "500 West");
  Insert("fifty", "50% off");
  Insert("abc", "abc");
  Insert("adc", "a-d-c");
  Insert("slash", "back\\slash");
  Insert("none", std::nullopt);
  // Each name becomes '%' + name + '%'. So "50%" gives %50%%, which matches both names that hold
  // 50, and "a_c" needs a, one character and then c, which a-d-c lacks. The empty name gives %%
  // and matches every row except the NULL name, since NULL ILIKE anything is not true.
  const struct {
    std::string name;
    std::vector<std::string> ids;
  } cases[] = {
      {"LAB", {"lab1", "main", "collab"}},
      {"lab 1", {"lab1"}},
      {"", {"lab1", "main", "collab", "west", "fifty", "abc", "adc", "slash"}},
      // The name's pattern characters keep their meaning.
      {"50%", {"west", "fifty"}},
      {"a_c", {"abc"}},
      {"k\\sl", {}},  // \s stands for s: "ksl" is nowhere
      {"k\\\\s", {"slash"}},
      {"nothing like it", {}},
  };
  for (const auto& c : cases) {
    auto got = Await(repo_->GetSitesByName(c.name));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_THAT(Ids(*got), UnorderedElementsAreArray(c.ids)) << c.name;
  }
}

TEST_F(SiteRepositoryTest, FailuresComeBackUnchangedAndAreLogged) {
  Sql("DROP TABLE dgs_sites");
  pg::testing::StdoutCapture capture;
  // The name is lower-cased before it is bound, so the log shows äb_x, and its pattern character
  // passes through unchanged.
  auto by_name = Await(repo_->GetSitesByName("ÄB_x"));
  auto all = Await(repo_->GetAllSites());
  const std::string out = capture.Take();
  // The server's error text comes back unchanged, SQLSTATE included, for both calls.
  const std::string missing = "ERROR: relation \"dgs_sites\" does not exist (SQLSTATE 42P01)";
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().Text(), missing);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(), missing);
  EXPECT_THAT(out, HasSubstr("\x1b[35;1m" + missing + "\n"));
  EXPECT_THAT(out, HasSubstr("[rows:0]\x1b[0m SELECT * FROM \"dgs_sites\" WHERE "
                             "site_display_name ILIKE '%äb_x%'\n"));
  EXPECT_THAT(out, HasSubstr("[rows:0]\x1b[0m SELECT * FROM \"dgs_sites\"\n"));
}

TEST_F(SiteRepositoryTest, InfiniteTimesFailTheQuery) {
  Insert("ok", "fine");
  Sql("INSERT INTO dgs_sites (site_id, updated_at) VALUES ('inf', 'infinity')");
  // One infinite updated_at fails the whole list, even though the other row is readable.
  auto all = Await(repo_->GetAllSites());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(), "column \"updated_at\": infinity is not a point in time");
  // Reading only the good row still works, so the failure comes from the row and not from the
  // table.
  auto one = Await(repo_->GetSiteById("ok"));
  EXPECT_TRUE(one) << one.error().Text();
  // Clearing updated_at leaves created_at as the only unreadable column.
  Sql("UPDATE dgs_sites SET created_at = '-infinity', updated_at = NULL WHERE site_id = 'inf'");
  auto neg = Await(repo_->GetSiteById("inf"));
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Text(), "column \"created_at\": -infinity is not a point in time");
}

TEST_F(SiteRepositoryTest, ListsAreWrittenAsTheirRecordsWouldBe) {
  // Markup characters and quotes in a name test escaping. The type and status of s3 match no table
  // entry exactly, so both paths map them to nothing.
  Sql("INSERT INTO dgs_sites VALUES "
      "('s1', 'Lab <1> & \"one\"', 'SDDC', now(), '2024-05-06 07:08:09.5+02', 'ONBOARDED'), "
      "('s2', NULL, NULL, NULL, NULL, NULL), "
      "('s3', 'main-LAB', 'site', now(), NULL, 'OFFBOARD_FAILED ')");
  // The records' way: read them, map them, write the list.
  const auto expected = [](const std::vector<DgsSite>& records, bool indent) {
    std::string out;
    json::Writer w(out, indent);
    stub::WriteJson(w, stub::SiteList{.SitesInfo = ModelToStub(records)});
    return out;
  };
  for (const bool indent : {false, true}) {
    SCOPED_TRACE(indent ? "indented" : "compact");
    // A stale buffer, to show that the write replaces its contents rather than appending; reusing
    // `out` for the later calls checks the same thing again.
    std::string out = "left over";
    ASSERT_TRUE(Await(repo_->WriteAllSites(out, indent)));
    // Each written list must equal what the records path writes from a fresh read of the same
    // rows.
    EXPECT_EQ(out, expected(Await(repo_->GetAllSites()).value(), indent));
    ASSERT_TRUE(Await(repo_->WriteSitesByName("lab", out, indent)));
    EXPECT_EQ(out, expected(Await(repo_->GetSitesByName("lab")).value(), indent));
    ASSERT_TRUE(Await(repo_->WriteSitesByName("nothing like it", out, indent)));
    // No match still writes the wrapper with an empty list, not an empty string.
    EXPECT_EQ(out, expected({}, indent));
  }
  // A row that cannot be read fails the list as it fails the records; nothing is left written.
  Sql("INSERT INTO dgs_sites (site_id, updated_at) VALUES ('inf', 'infinity')");
  std::string out;
  const auto failed = Await(repo_->WriteAllSites(out, false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "column \"updated_at\": infinity is not a point in time");
  // The failed write leaves `out` empty, with no partial list.
  EXPECT_EQ(out, "");
}

TEST_F(SiteRepositoryTest, AStatementHeldUpByALockGetsASlowEntry) {
  Insert("s", "site");
  pg::testing::StdoutCapture capture;
  std::optional<std::expected<std::vector<DgsSite>, Error>> result;
  // Another session holds the table for about 300 ms while the query waits for it.
  pg::Pool locker = pg::Pool::New(Db()).value();
  Await([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await locker.Acquire();
    EXPECT_TRUE(co_await held->Exec("BEGIN; LOCK TABLE dgs_sites IN ACCESS EXCLUSIVE MODE"));
    // Detached, so the query starts and waits on the lock while this coroutine keeps the lock held
    // through the timer.
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { result = co_await repo_->GetAllSites(); },
        asio::detached);
    // 300 ms exceeds the 200 ms slow threshold that the entry reports, with room for timing noise.
    asio::steady_timer hold(ex, 300ms);
    co_await hold.async_wait(asio::use_awaitable);
    EXPECT_TRUE(co_await held->Exec("COMMIT"));
  }());
  const std::string out = capture.Take();
  // The spawned query must have finished, and succeeded, once the lock was released.
  ASSERT_TRUE(result && *result);
  // A slow entry rather than an error one: the threshold in the message, the elapsed time, rows:1
  // and the statement.
  EXPECT_THAT(out,
              ::testing::MatchesRegex(
                  "\r\n[0-9/]{10} [0-9:]{8} \x1b\\[32mrepository/repository\\.cpp:[0-9]+ "
                  "\x1b\\[33mSLOW SQL >= 200ms\n\x1b\\[0m\x1b\\[31;1m\\[[0-9]+\\.[0-9]{3}ms\\] "
                  "\x1b\\[33m\\[rows:1\\]\x1b\\[35m SELECT \\* FROM \"dgs_sites\"\x1b\\[0m\n"));
}

}  // namespace
}  // namespace quillet::repository
