#pragma once

// The site store: the three questions the API asks of the table "dgs_sites".

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error/error.h"
#include "common/pg/pool.h"
#include "internal/repository/models.h"

namespace quillet::repository {

// Each operation is one statement on a pooled connection of its own, outside any transaction.
// A failure comes back unchanged (and gets an error entry in the statement log).
class Repository {
 public:
  virtual ~Repository() = default;

  // Every row, in the server's order; an empty table gives an empty list.
  virtual boost::asio::awaitable<std::expected<std::vector<DgsSite>, Error>> GetAllSites() = 0;
  // The row whose "site_id" equals `id` exactly, else the error "record not found".
  virtual boost::asio::awaitable<std::expected<DgsSite, Error>> GetSiteById(std::string id) = 0;
  // The rows whose "site_display_name" matches ILIKE '%' + lower-cased `name` + '%'; the name's
  // '%', '_' and '\' keep their pattern meaning.
  virtual boost::asio::awaitable<std::expected<std::vector<DgsSite>, Error>> GetSitesByName(
      std::string name) = 0;

  // The rows of GetAllSites and GetSitesByName as the API's list ({"sites_info":[...]},
  // indented with `indent`), written into `out` in place of what it held while the rows are at
  // hand, with no records kept in between. `out` is left empty on failure. These defaults
  // write the records that the methods above return.
  virtual boost::asio::awaitable<std::expected<void, Error>> WriteAllSites(std::string& out,
                                                                           bool indent);
  virtual boost::asio::awaitable<std::expected<void, Error>> WriteSitesByName(std::string name,
                                                                              std::string& out,
                                                                              bool indent);
};

// Holds no state but the handle, so one instance serves every request on every loop.
class SiteRepository : public Repository {
 public:
  explicit SiteRepository(pg::Pool db) : db(std::move(db)) {}

  boost::asio::awaitable<std::expected<std::vector<DgsSite>, Error>> GetAllSites() override;
  boost::asio::awaitable<std::expected<DgsSite, Error>> GetSiteById(std::string id) override;
  boost::asio::awaitable<std::expected<std::vector<DgsSite>, Error>> GetSitesByName(
      std::string name) override;
  // Written from the statement's result while it lives; the result is freed before they return.
  boost::asio::awaitable<std::expected<void, Error>> WriteAllSites(std::string& out,
                                                                   bool indent) override;
  boost::asio::awaitable<std::expected<void, Error>> WriteSitesByName(std::string name,
                                                                      std::string& out,
                                                                      bool indent) override;

  pg::Pool db;
};

std::unique_ptr<SiteRepository> NewSiteRepository(pg::Pool db);

// `name` with each character replaced by its simple Unicode lower-case mapping; bytes that are not
// UTF-8 become U+FFFD.
std::string LowerName(std::string_view name);

}  // namespace quillet::repository
