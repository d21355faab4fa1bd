#pragma once

// The stored site record, its table, the database handle and the start-up of the store.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error/error.h"
#include "common/pg/pool.h"
#include "common/pg/result.h"

namespace quillet::repository {

// The point in time that a NULL "created_at" gives: 0001-01-01 00:00:00 UTC.
inline constexpr pg::Timestamp kZeroTime{
    std::chrono::sys_days(std::chrono::year(1) / std::chrono::January / 1)};

// One stored site: a row of the table "dgs_sites", its columns in this order. Times are UTC
// instants; the local zone is applied where they are written out.
struct DgsSite {
  std::string SiteId{};                      // "site_id" text, the primary key
  std::string SiteDisplayName{};             // "site_display_name" text
  std::string SiteType{};                    // "site_type" text
  pg::Timestamp CreatedAt = kZeroTime;       // "created_at" timestamptz
  std::optional<pg::Timestamp> UpdatedAt{};  // "updated_at" timestamptz; NULL gives none
  std::string LMStatus{};                    // "lm_status" text

  friend bool operator==(const DgsSite&, const DgsSite&) = default;
};

// Where a result keeps the columns of DgsSite: matched by name, -1 for a column it lacks.
struct SiteColumns {
  static SiteColumns Of(const pg::Result& res);
  int site_id, site_display_name, site_type, created_at, updated_at, lm_status;
};

// Reads one row. Other columns are ignored, a missing or NULL text column gives "", a missing or
// NULL "created_at" kZeroTime, and infinite times are errors.
std::expected<DgsSite, Error> ScanSite(const pg::Result& res, const SiteColumns& cols, int row);

// The database handle: set once by connectToDB and kept for the life of the process (never
// freed, so no exit-time destructor touches connections of loops already gone).
extern pg::Pool* dbHandle;

// Brings the table "dgs_sites" of the connection's current schema into the shape of DgsSite:
// creates it when missing, else adds missing columns; never changes an existing column.
boost::asio::awaitable<std::expected<void, Error>> migrateSiteTable(pg::Pool& db);

// Creates the extension pg_trgm and a trigram GIN index on "site_display_name", each unless it
// exists, so that the name search reads the index instead of the whole table.
boost::asio::awaitable<std::expected<void, Error>> createSearchIndex(pg::Pool& db);

// Opens the pool named by LoadedConf.Db, verifies it with one connection and the empty statement,
// and stores it in dbHandle. On failure writes the statement log's initialisation entry and the
// Error line "error preparing db connection", and returns the error.
//
// The awaitables here run on a loop that one thread runs (see common/pg/pool.h). The verified
// connection stays registered with that loop while idle.
boost::asio::awaitable<std::expected<void, Error>> connectToDB();

// connectToDB, then migrateSiteTable over dbHandle and, with LoadedConf.Db.SearchIndex,
// createSearchIndex; their failure is only logged ("Error migrating DgsSites table"). Returns
// connectToDB's error.
boost::asio::awaitable<std::expected<void, Error>> initDatabaseService();

// initDatabaseService run to completion on a private loop on the calling thread, for start-up
// code that is not a coroutine. The idle connection it leaves in the pool is detached from that
// loop and joins the loop of the first coroutine that uses it.
std::expected<void, Error> initDatabaseServiceBlocking();

}  // namespace quillet::repository
