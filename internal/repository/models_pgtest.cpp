/*
 * Exercises the store's start-up against a live PostgreSQL server that the PgTest fixture
 * provides. MigrationTest runs migrateSiteTable on a pool of its own and reads back the catalogue.
 * StartupTest fills config::LoadedConf.Db from the fixture's settings and runs the whole
 * initialisation, either blocking or awaited. Captured stdout shows that successful runs write
 * nothing, and that failures write both the statement-log entry and the Error line. Tests that log
 * in as a fresh role drop the database before the role, so that no object in it still depends on
 * the role.
 */
#include "internal/repository/models.h"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/pg/testing.h"
#include "internal/config/config.h"

namespace quillet::repository {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Row = std::vector<std::optional<std::string>>;

class MigrationTest : public pg::testing::PgTest {
 protected:
  // Runs the migration on a pool of its own, returning its result and what it wrote to stdout.
  // The pool's slow threshold is far off, so that a loaded machine adds no slow entries.
  std::pair<std::expected<void, Error>, std::string> Migrate() {
    // The pool is made afresh for each call. If it cannot be made, value() throws
    // bad_expected_access and the test fails.
    pg::Pool pool = pg::Pool::New(Db(), {.slow_threshold = std::chrono::minutes(1)}).value();
    pg::testing::StdoutCapture capture;
    // The capture stays alive for the whole migration, so every line that the pool or the
    // migration logs ends up in the returned text.
    auto result = Await(migrateSiteTable(pool));
    return {result, capture.Take()};
  }

  // The columns of dgs_sites in the current schema as the catalogue describes them: name, type,
  // nullable, default.
  std::vector<Row> Columns(std::string_view schema = "public") {
    // The query joins pg_attribute on the table's regclass, built from the quoted schema name,
    // because format_type over atttypid and atttypmod gives the full type, such as character
    // varying(64). information_schema's data_type alone would drop the length.
    return Rows(
        "SELECT column_name, format_type(atttypid, atttypmod), is_nullable, column_default "
        "FROM information_schema.columns c JOIN pg_attribute a ON a.attrelid = ('\"' || "
        "table_schema || '\".dgs_sites')::regclass AND a.attname = c.column_name WHERE "
        "table_schema = '" +
        std::string(schema) + "' AND table_name = 'dgs_sites' ORDER BY ordinal_position");
  }

  // The table's indexes and constraints, and a token that changes whenever its row in the
  // catalogue is rewritten (as adding a column does).
  std::vector<Row> Shape() {
    // The result has one row of four cells: index definitions, constraint definitions, the xmin of
    // the table's pg_class row, and the number of comments. Any ALTER TABLE rewrites that pg_class
    // row, which gives it a new xmin.
    return Rows(
        "SELECT (SELECT string_agg(indexdef, '; ') FROM pg_indexes WHERE tablename = "
        "'dgs_sites' AND schemaname = 'public'), (SELECT string_agg(conname || ' ' || "
        "pg_get_constraintdef(oid), '; ') FROM pg_constraint WHERE conrelid = "
        "'public.dgs_sites'::regclass), (SELECT xmin::text FROM pg_class WHERE oid = "
        "'public.dgs_sites'::regclass), (SELECT count(*) FROM pg_description WHERE objoid = "
        "'public.dgs_sites'::regclass)");
  }

  // Builds the expected row for a column without a default. Every column the migration creates has
  // none. The nullable cell holds the catalogue's "YES" or "NO".
  static Row Col(const char* name, const char* type, const char* nullable) {
    return Row{name, type, nullable, std::nullopt};
  }
};

// On an empty schema the table appears with its columns in DgsSite's order, and nothing is logged.
// Only site_id is NOT NULL, which comes from its primary key.
TEST_F(MigrationTest, EmptyDatabaseGetsTheTableInRecordOrder) {
  auto [result, out] = Migrate();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(out, "");
  EXPECT_THAT(Columns(),
              ElementsAre(Col("site_id", "text", "NO"), Col("site_display_name", "text", "YES"),
                          Col("site_type", "text", "YES"),
                          Col("created_at", "timestamp with time zone", "YES"),
                          Col("updated_at", "timestamp with time zone", "YES"),
                          Col("lm_status", "text", "YES")));
  const auto shape = Shape();
  ASSERT_EQ(shape.size(), 1u);
  EXPECT_EQ(shape[0][0],
            "CREATE UNIQUE INDEX dgs_sites_pkey ON public.dgs_sites USING btree "
            "(site_id)");
  EXPECT_EQ(shape[0][1], "dgs_sites_pkey PRIMARY KEY (site_id)");
  EXPECT_EQ(shape[0][3], "0");  // no comments
}

// The second run must not issue even a harmless ALTER, because the xmin cell of Shape would then
// differ from the first run's.
TEST_F(MigrationTest, ACompleteTableIsLeftAlone) {
  ASSERT_TRUE(Migrate().first);
  const auto before = Shape();
  auto [again, out] = Migrate();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(out, "");
  EXPECT_EQ(Shape(), before);
}

// Added columns land after the existing ones, in DgsSite's order, so created_at comes before
// lm_status. varchar(64) NOT NULL and the extra notes column stay as they were.
TEST_F(MigrationTest, MissingColumnsAreAddedAndExistingOnesKeptAsTheyAre) {
  // A narrower display name, no lm_status or created_at, and a column of its own.
  Sql("CREATE TABLE dgs_sites (site_id text PRIMARY KEY, site_display_name varchar(64) NOT NULL, "
      "notes int, site_type text, updated_at timestamptz)");
  auto [result, out] = Migrate();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(out, "");
  EXPECT_THAT(Columns(),
              ElementsAre(Col("site_id", "text", "NO"),
                          Col("site_display_name", "character varying(64)", "NO"),
                          Col("notes", "integer", "YES"), Col("site_type", "text", "YES"),
                          Col("updated_at", "timestamp with time zone", "YES"),
                          Col("created_at", "timestamp with time zone", "YES"),
                          Col("lm_status", "text", "YES")));
}

// The migration looks only at the current schema, public here. A dgs_sites table reachable later
// on the search_path therefore does not stop it creating public.dgs_sites, and the later table
// keeps its single column.
TEST_F(MigrationTest, ATableInALaterSchemaOfTheSearchPathCountsAsMissing) {
  Sql("CREATE SCHEMA later");
  Sql("CREATE TABLE later.dgs_sites (site_id text)");
  // The setting is made on the database so that connections the pool opens afterwards pick it up.
  // A SET on the fixture's own session would not reach them.
  Sql("ALTER DATABASE " + Db().dbname + " SET search_path = public, later");
  auto [result, out] = Migrate();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(Columns("public").size(), 6u);
  EXPECT_THAT(Columns("later"), ElementsAre(Col("site_id", "text", "YES")));
}

// The server's error text is returned unchanged. The log shows it in colour, followed by the
// timing, the row count and the failing CREATE TABLE exactly as sent, with quoted identifiers and
// the primary key last.
TEST_F(MigrationTest, AFailingStatementEndsTheMigrationWithItsError) {
  // A view of that name is no base table, so the migration tries to create the table.
  Sql("CREATE VIEW dgs_sites AS SELECT 1 AS site_id");
  auto [result, out] = Migrate();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "ERROR: relation \"dgs_sites\" already exists (SQLSTATE 42P07)");
  EXPECT_THAT(out, ::testing::MatchesRegex(
                       "\r\n[0-9/]{10} [0-9:]{8} \x1b\\[31;1mrepository/models\\.cpp:[0-9]+ "
                       "\x1b\\[35;1mERROR: relation \"dgs_sites\" already exists \\(SQLSTATE "
                       "42P07\\)\n\x1b\\[0m\x1b\\[33m\\[[0-9.]+ms\\] \x1b\\[34;1m\\[rows:0\\]"
                       "\x1b\\[0m CREATE TABLE \"dgs_sites\" \\(\"site_id\" text,"
                       "\"site_display_name\" text,\"site_type\" text,\"created_at\" timestamptz,"
                       "\"updated_at\" timestamptz,\"lm_status\" text,PRIMARY KEY \\(\"site_id\"\\)"
                       "\\)\n"));
}

// Has the same columns as DgsSite, so that a migration run over it has nothing to add. Tests use
// it to make the table before start-up runs under a role that could not create it.
constexpr const char* kCreateTableForTest =
    "CREATE TABLE dgs_sites (site_id text PRIMARY KEY, site_display_name text, site_type text, "
    "created_at timestamptz, updated_at timestamptz, lm_status text)";

class StartupTest : public pg::testing::PgTest {
 protected:
  // Fields not named here, such as MaxConns and SearchIndex, go back to their defaults, so that a
  // value one test set does not carry into the next. Clearing dbHandle makes connectToDB store a
  // new pool.
  void UseConfig(const pg::Settings& s) {
    config::LoadedConf.Db = config::Db{.Name = s.dbname,
                                       .Host = s.host,
                                       .Username = s.user,
                                       .Password = s.password,
                                       .SslEnabled = false,
                                       .Port = s.port};
    dbHandle = nullptr;
  }
};

// Blocking start-up leaves exactly the verifying connection idle. The later Await on the test's
// own loop reuses it instead of opening a second one, which is why open stays 1.
TEST_F(StartupTest, InitDatabaseServiceOpensTheHandleAndMigrates) {
  UseConfig(Db());
  pg::testing::StdoutCapture capture;
  auto result = initDatabaseServiceBlocking();
  const std::string out = capture.Take();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_THAT(out, ::testing::Not(HasSubstr("\x1b[35;1m"))) << "no error entry";
  ASSERT_NE(dbHandle, nullptr);
  // The verified connection stayed in the pool and serves a loop other than the start-up one.
  EXPECT_EQ(dbHandle->GetStats().idle, 1);
  auto used = Await(dbHandle->Run({.sql = "SELECT * FROM dgs_sites"}));
  EXPECT_TRUE(used) << used.error().Text();
  EXPECT_EQ(dbHandle->GetStats().open, 1);
}

// With MaxConns at 1, a second Acquire made while the first is held must queue. The loop checks
// every millisecond, up to 1000 times, until waiting turns nonzero.
TEST_F(StartupTest, MaxConnsBoundsThePool) {
  UseConfig(Db());
  config::LoadedConf.Db.MaxConns = 1;
  ASSERT_TRUE(initDatabaseServiceBlocking());
  const auto waiting = Await([]() -> boost::asio::awaitable<int> {
    // held keeps the only connection for the rest of the coroutine, so the detached Acquire cannot
    // be served before waiting is read.
    auto held = co_await dbHandle->Acquire();
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        []() -> boost::asio::awaitable<void> { co_await dbHandle->Acquire(); },
        boost::asio::detached);
    // A second statement waits rather than opening a second connection.
    for (int i = 0; i < 1000 && dbHandle->GetStats().waiting == 0; ++i) {
      boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor,
                                     std::chrono::milliseconds(1));
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    co_return dbHandle->GetStats().waiting;
  }());
  EXPECT_EQ(waiting, 1);
  EXPECT_EQ(dbHandle->GetStats().open, 1);
}

// The role can log in, so the pool opens, but it cannot create the table. initDatabaseService
// still succeeds and logs the same server error twice: once in the statement entry and once in the
// structured Error line.
TEST_F(StartupTest, AFailedMigrationIsLoggedAndStartUpGoesOn) {
  // In PostgreSQL 15 only the owner of the public schema may create in it.
  const std::string role = pg::testing::UniqueName("quillet_ro");
  AdminSql("CREATE ROLE " + role + " LOGIN PASSWORD 'read only'");
  pg::Settings reader = Db();
  reader.user = role;
  reader.password = "read only";
  UseConfig(reader);
  pg::testing::StdoutCapture capture;
  auto result = Await(initDatabaseService());
  const std::string out = capture.Take();
  EXPECT_TRUE(result) << result.error().Text();
  EXPECT_NE(dbHandle, nullptr);
  EXPECT_THAT(out, HasSubstr("\x1b[35;1mERROR: permission denied for schema public (SQLSTATE "
                             "42501)\n"));
  EXPECT_THAT(out, HasSubstr("\tERROR\trepository/models.cpp:"));
  EXPECT_THAT(out, HasSubstr("\tError migrating DgsSites table\t{\"error\": \"ERROR: permission "
                             "denied for schema public (SQLSTATE 42501)\"}\n"));
  // The database is dropped before the role, because DROP ROLE fails while objects in that
  // database still depend on the role.
  AdminSql("DROP DATABASE " + Db().dbname + " WITH (FORCE)");
  AdminSql("DROP ROLE " + role);
}

// With the key, start-up makes the trigram index, and the service's search reads it.
TEST_F(StartupTest, TheSearchIndexServesTheNameSearch) {
  UseConfig(Db());
  config::LoadedConf.Db.SearchIndex = true;
  pg::testing::StdoutCapture capture;
  ASSERT_TRUE(initDatabaseServiceBlocking());
  EXPECT_THAT(capture.Take(), ::testing::Not(HasSubstr("\x1b[35;1m"))) << "no error entry";
  // Started again on a database that has both: nothing to do, nothing written.
  const std::unique_ptr<pg::Pool> first(dbHandle);
  dbHandle = nullptr;
  ASSERT_TRUE(initDatabaseServiceBlocking());
  EXPECT_EQ(capture.Take(), "");
  EXPECT_THAT(
      Rows("SELECT indexdef FROM pg_indexes WHERE indexname = 'dgs_sites_site_display_name_trgm'"),
      ElementsAre(Row{"CREATE INDEX dgs_sites_site_display_name_trgm ON public.dgs_sites USING "
                      "gin (site_display_name gin_trgm_ops)"}));
  // Twenty thousand rows and fresh statistics give the planner a table large enough that the
  // trigram index is worth reading for these patterns.
  Sql("INSERT INTO dgs_sites (site_id, site_display_name) SELECT 'id-' || i, 'Site ' || i FROM "
      "generate_series(1, 20000) AS i");
  Sql("ANALYZE dgs_sites");
  // The statement the repository sends for a search, as prepared (a generic plan), and with a
  // pattern.
  Sql("PREPARE search(text) AS SELECT * FROM \"dgs_sites\" WHERE site_display_name ILIKE $1");
  // The plan must use the index in two cases: an ad hoc query with a literal pattern, and the
  // prepared statement forced onto its generic plan, where the pattern is unknown when it is
  // planned.
  for (const std::string explain :
       {"EXPLAIN (COSTS OFF) SELECT * FROM \"dgs_sites\" WHERE site_display_name ILIKE "
        "'%site 1234%'",
        "SET plan_cache_mode = force_generic_plan; EXPLAIN (COSTS OFF) EXECUTE search('%1234%')"}) {
    std::string plan;
    for (const Row& line : Rows(explain)) {
      plan += line.at(0).value_or("") + "\n";
    }
    EXPECT_THAT(plan, HasSubstr("Bitmap Index Scan on dgs_sites_site_display_name_trgm")) << plan;
  }
}

// The role may read the existing complete table, so the migration has nothing to do and passes.
// Only creating the extension fails, and the pool still serves reads afterwards.
TEST_F(StartupTest, ASearchIndexThatMayNotBeMadeIsLoggedAndStartUpGoesOn) {
  const std::string role = pg::testing::UniqueName("quillet_ro");
  AdminSql("CREATE ROLE " + role + " LOGIN PASSWORD 'read only'");
  Sql(kCreateTableForTest);
  Sql("GRANT SELECT ON dgs_sites TO " + role);
  pg::Settings reader = Db();
  reader.user = role;
  reader.password = "read only";
  UseConfig(reader);
  config::LoadedConf.Db.SearchIndex = true;
  pg::testing::StdoutCapture capture;
  auto result = Await(initDatabaseService());
  const std::string out = capture.Take();
  EXPECT_TRUE(result) << result.error().Text();
  EXPECT_THAT(out, HasSubstr("\tError migrating DgsSites table\t{\"error\": \"ERROR: permission "
                             "denied to create extension \\\"pg_trgm\\\""));
  auto read = Await(dbHandle->Run({.sql = "SELECT * FROM dgs_sites"}));
  EXPECT_TRUE(read) << read.error().Text();
  AdminSql("DROP DATABASE " + Db().dbname + " WITH (FORCE)");
  AdminSql("DROP ROLE " + role);
}

}  // namespace
}  // namespace quillet::repository
