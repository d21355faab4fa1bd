/*
 * Opens the process-wide Postgres pool, brings the dgs_sites table up to the shape of DgsSite, and
 * turns result rows into DgsSite values. initDatabaseServiceBlocking runs initDatabaseService to
 * completion on a private io_context. That coroutine first builds and verifies the pool in
 * connectToDB and publishes it in dbHandle, then runs migrateSiteTable and, if the config asks for
 * it, createSearchIndex. Migration and index failures are only logged, so initialisation reports
 * success once a connection has been verified. ScanSite reads one row using column positions that
 * SiteColumns::Of resolves once per result.
 */
#include "internal/repository/models.h"

#include <algorithm>
#include <source_location>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/pg/statement_log.h"
#include "common/vlog/vlog.h"
#include "internal/config/config.h"

namespace quillet::repository {
namespace asio = boost::asio;

// Stays null until connectToDB has verified a connection; initDatabaseService dereferences it only
// after that call succeeds.
pg::Pool* dbHandle = nullptr;

namespace {

constexpr std::string_view kTable = "dgs_sites";

// $1 is the table name and $2 the table type; migrateSiteTable passes "BASE TABLE", so a view
// named dgs_sites does not count as the table.
constexpr std::string_view kTableExists =
    "SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() AND "
    "table_name = $1 AND table_type = $2";
// Creates every column in kColumns in one statement, so a freshly created table needs no ALTER
// step; site_id is the primary key.
constexpr std::string_view kCreateTable =
    "CREATE TABLE \"dgs_sites\" (\"site_id\" text,\"site_display_name\" text,\"site_type\" "
    "text,\"created_at\" timestamptz,\"updated_at\" timestamptz,\"lm_status\" text,PRIMARY KEY "
    "(\"site_id\"))";
constexpr std::string_view kCurrentDatabase = "SELECT CURRENT_DATABASE()";
// Filters on table_catalog, so migrateSiteTable must fetch the current database name before it can
// run this query.
constexpr std::string_view kTableColumns =
    "SELECT column_name, is_nullable, udt_name, character_maximum_length, numeric_precision, "
    "numeric_precision_radix, numeric_scale, datetime_precision FROM information_schema.columns "
    "WHERE table_catalog = $1 AND table_schema = CURRENT_SCHEMA() AND table_name = $2";

// The search matches ILIKE '%name%', which no b-tree serves; trigrams do.
constexpr std::string_view kSearchExtension = "CREATE EXTENSION IF NOT EXISTS pg_trgm";
// Needs the pg_trgm extension for gin_trgm_ops. IF NOT EXISTS lets this run harmlessly on every
// start.
constexpr std::string_view kSearchIndex =
    "CREATE INDEX IF NOT EXISTS \"dgs_sites_site_display_name_trgm\" ON \"dgs_sites\" USING gin "
    "(\"site_display_name\" gin_trgm_ops)";

struct Column {
  std::string_view name;
  std::string_view type;
};
// In the order of DgsSite, which is also the order in which missing ones are added.
constexpr Column kColumns[] = {
    {"site_id", "text"},           {"site_display_name", "text"}, {"site_type", "text"},
    {"created_at", "timestamptz"}, {"updated_at", "timestamptz"}, {"lm_status", "text"},
};

// db.maxConns as the pool's bound; 0 or less leaves the pool's default.
int MaxConns(std::int64_t configured) {
  // Clamping keeps the int cast in range: -5 becomes 0, so the pool uses its default, and
  // 5,000,000 becomes 1,048,576.
  return static_cast<int>(std::clamp<std::int64_t>(configured, 0, 1 << 20));
}

}  // namespace

// Looks each name up once per result so per-row scans index directly; ScanSite treats a negative
// index as a column the query did not select.
SiteColumns SiteColumns::Of(const pg::Result& res) {
  return SiteColumns{.site_id = res.Column("site_id"),
                     .site_display_name = res.Column("site_display_name"),
                     .site_type = res.Column("site_type"),
                     .created_at = res.Column("created_at"),
                     .updated_at = res.Column("updated_at"),
                     .lm_status = res.Column("lm_status")};
}

// Fields are read in DgsSite order, and the first failing field's error is returned. Absent
// columns leave their fields at defaults.
std::expected<DgsSite, Error> ScanSite(const pg::Result& res, const SiteColumns& cols, int row) {
  DgsSite site;
  // Returns success without touching out when the column was not selected, so that field keeps its
  // default-constructed value.
  const auto text = [&](int col, std::string& out) -> std::expected<void, Error> {
    if (col < 0) {
      return {};
    }
    auto v = res.Text(row, col);
    if (!v) {
      return ErrorOf(v);
    }
    out.assign(*v);
    return {};
  };
  // A NULL or unselected timestamp yields nullopt rather than an error; only a failed conversion
  // is reported.
  const auto time = [&](int col) -> std::expected<std::optional<pg::Timestamp>, Error> {
    if (col < 0 || res.IsNull(row, col)) {
      return std::nullopt;
    }
    auto v = res.Time(row, col);
    if (!v) {
      return ErrorOf(v);
    }
    return *v;
  };
  if (auto r = text(cols.site_id, site.SiteId); !r) {
    return ErrorOf(r);
  }
  if (auto r = text(cols.site_display_name, site.SiteDisplayName); !r) {
    return ErrorOf(r);
  }
  if (auto r = text(cols.site_type, site.SiteType); !r) {
    return ErrorOf(r);
  }
  auto created = time(cols.created_at);
  if (!created) {
    return ErrorOf(created);
  }
  // CreatedAt falls back to kZeroTime, while UpdatedAt below keeps the optional, so a NULL
  // updated_at stays distinguishable.
  site.CreatedAt = created->value_or(kZeroTime);
  auto updated = time(cols.updated_at);
  if (!updated) {
    return ErrorOf(updated);
  }
  site.UpdatedAt = *updated;
  if (auto r = text(cols.lm_status, site.LMStatus); !r) {
    return ErrorOf(r);
  }
  return site;
}

// Creates the table if it is missing, or else adds each kColumns entry the table lacks. Existing
// columns are never dropped or retyped.
asio::awaitable<std::expected<void, Error>> migrateSiteTable(pg::Pool& db) {
  // A failed existence check counts as a missing table, and writes no statement-log entry.
  std::int64_t tables = 0;
  const std::string_view exists_params[] = {kTable, "BASE TABLE"};
  // The Run result is ignored; on any failure tables stays 0, which leads to the CREATE branch
  // below.
  co_await db.Run({.sql = kTableExists,
                   .name = "table_exists",
                   .params = exists_params,
                   .error_entries = pg::ErrorEntries::kSkip,
                   .row_count = pg::RowCount::kHide},
                  [&](const pg::Result& res) -> std::expected<void, Error> {
                    if (res.Rows() != 1) {
                      return std::unexpected(Error("no count"));
                    }
                    auto n = res.Int(0, 0);
                    if (!n) {
                      return ErrorOf(n);
                    }
                    tables = *n;
                    return {};
                  });
  // Returns straight after creating, since kCreateTable already has every column; the CREATE's own
  // error, if any, is returned.
  if (tables <= 0) {
    co_return co_await db.Run(
        {.sql = kCreateTable, .name = "create_table", .protocol = pg::Protocol::kSimple});
  }

  // Failures here go unreported; the table then counts as having no columns.
  std::optional<std::string> database;
  // database stays empty on failure, which skips the column listing and leaves present empty.
  co_await db.Run({.sql = kCurrentDatabase,
                   .name = "current_database",
                   .error_entries = pg::ErrorEntries::kSkip,
                   .row_count = pg::RowCount::kHide},
                  [&](const pg::Result& res) -> std::expected<void, Error> {
                    if (res.Rows() != 1) {
                      return std::unexpected(Error("no database name"));
                    }
                    auto name = res.Text(0, 0);
                    if (!name) {
                      return ErrorOf(name);
                    }
                    database.emplace(*name);
                    return {};
                  });
  std::vector<std::string> present;
  if (database) {
    const std::string_view columns_params[] = {*database, kTable};
    // A failed listing clears present, so every column is then attempted. An ADD of a column that
    // already exists returns that statement's error from the migration.
    auto listed = co_await db.Run({.sql = kTableColumns,
                                   .name = "table_columns",
                                   .params = columns_params,
                                   .row_count = pg::RowCount::kHide},
                                  [&](const pg::Result& res) -> std::expected<void, Error> {
                                    const int col = res.Column("column_name");
                                    // If column_name is absent (col < 0), no rows are read and
                                    // present stays empty.
                                    for (int row = 0; col >= 0 && row < res.Rows(); ++row) {
                                      auto name = res.Text(row, col);
                                      if (!name) {
                                        return ErrorOf(name);
                                      }
                                      present.emplace_back(*name);
                                    }
                                    return {};
                                  });
    if (!listed) {
      present.clear();
    }
  }

  // Columns are added in kColumns order. The first failed ALTER ends the migration, and columns
  // added before it remain.
  for (const Column& c : kColumns) {
    if (std::find(present.begin(), present.end(), c.name) != present.end()) {
      continue;
    }
    // Name and type come from the constant kColumns table, so the statement is built by
    // concatenation and sent over the simple protocol without parameters.
    std::string alter = "ALTER TABLE \"dgs_sites\" ADD \"";
    alter += c.name;
    alter += "\" ";
    alter += c.type;
    if (auto added = co_await db.Run(
            {.sql = alter, .name = "add_column", .protocol = pg::Protocol::kSimple});
        !added) {
      co_return added;
    }
  }
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> createSearchIndex(pg::Pool& db) {
  // The extension must exist before the index, because kSearchIndex uses its gin_trgm_ops operator
  // class.
  if (auto made = co_await db.Run(
          {.sql = kSearchExtension, .name = "create_extension", .protocol = pg::Protocol::kSimple});
      !made) {
    co_return made;
  }
  co_return co_await db.Run(
      {.sql = kSearchIndex, .name = "create_index", .protocol = pg::Protocol::kSimple});
}

asio::awaitable<std::expected<void, Error>> connectToDB() {
  const auto where = std::source_location::current();
  const config::Db& conf = config::LoadedConf.Db;
  // Reports through both the statement log, tagged with connectToDB's source location, and vlog,
  // then yields the error for co_return.
  const auto failed = [&](const Error& err) {
    pg::WriteEntry(pg::InitErrorEntry(where, err.Text()));
    vlog::Error("error preparing db connection", "error", err);
    return std::unexpected(err);
  };

  // The pipeline depth is clamped to 0..1024, and the loop count is at least 1 because
  // hardware_concurrency may report 0.
  auto pool = pg::Pool::New(
      pg::Settings{.host = conf.Host,
                   .dbname = conf.Name,
                   .user = conf.Username,
                   .password = conf.Password,
                   .sslmode = conf.SslEnabled ? pg::SslMode::kVerifyFull : pg::SslMode::kDisable,
                   .port = conf.Port,
                   .target_session_attrs = conf.TargetSessionAttrs,
                   .load_balance_hosts = conf.LoadBalanceHosts},
      // The service runs one loop per core (see http::Runtime); each gets a share of the pool.
      pg::PoolOptions{.max_conns = MaxConns(conf.MaxConns),
                      .loops = static_cast<int>(std::max(1u, std::thread::hardware_concurrency())),
                      .preparation = conf.PreparedStatements ? pg::Preparation::kNamed
                                                             : pg::Preparation::kUnnamed,
                      .pipeline_depth =
                          static_cast<int>(std::clamp<std::int64_t>(conf.PipelineDepth, 0, 1024))});
  if (!pool) {
    co_return failed(pool.error());
  }
  // Verify with one connection, which then stays in the pool.
  std::optional<Error> verify_error;
  {
    // The scope releases conn back to the pool before the pool is moved; Exec(";") sends an empty
    // statement as a round trip.
    auto conn = co_await pool->Acquire();
    if (!conn) {
      verify_error = conn.error();
    } else if (auto res = co_await conn->Exec(";"); !res) {
      verify_error = res.error();
    }
  }
  if (verify_error) {
    co_return failed(*verify_error);
  }
  // The pool is moved into a heap object so that dbHandle can outlive this coroutine frame.
  dbHandle = new pg::Pool(std::move(*pool));
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> initDatabaseService() {
  if (auto opened = co_await connectToDB(); !opened) {
    co_return opened;
  }
  // A failed migration skips the search index, and both failures are only logged; the function
  // still succeeds.
  if (auto migrated = co_await migrateSiteTable(*dbHandle); !migrated) {
    vlog::Error("Error migrating DgsSites table", "error", migrated.error());
  } else if (config::LoadedConf.Db.SearchIndex) {
    if (auto indexed = co_await createSearchIndex(*dbHandle); !indexed) {
      vlog::Error("Error migrating DgsSites table", "error", indexed.error());
    }
  }
  co_return std::expected<void, Error>{};
}

std::expected<void, Error> initDatabaseServiceBlocking() {
  asio::io_context loop;
  // use_future lets the caller wait outside the loop; get() rethrows any exception the coroutine
  // raised.
  auto done = asio::co_spawn(loop, initDatabaseService(), asio::use_future);
  // Returns once the coroutine and any work it left on this loop have finished.
  loop.run();
  if (dbHandle != nullptr) {
    // Runs only if connectToDB published a pool; this happens after the loop has stopped, while
    // the verifying connection sits idle in the pool.
    dbHandle->DetachIdle();
  }
  return done.get();
}

}  // namespace quillet::repository
