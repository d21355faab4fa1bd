/*
 * Reads dgs_sites rows through a pg::Pool and either returns them as DgsSite records or writes
 * them straight into a JSON list. Each query is a named statement marked for one retry if its
 * connection is lost. The result callback passed to Pool::Run maps the columns once with
 * SiteColumns::Of, then scans each row with ScanSite and stops at the first bad row. Repository's
 * Write methods fetch the records first and then serialise them. SiteRepository's Write methods
 * serialise inside the callback instead, without building a vector. On failure both leave out
 * empty with its buffer released.
 */
#include "internal/repository/repository.h"

#include <clocale>

#include <cwctype>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/vlog/utf8.h"
#include "internal/repository/utils.h"

namespace quillet::repository {
namespace asio = boost::asio;
namespace {

// The three statements only read, so one that lost its connection runs once more elsewhere.
constexpr auto kReadRetry = pg::Retry::kOnceIfLinkLost;

constexpr std::string_view kAllSites = "SELECT * FROM \"dgs_sites\"";
constexpr std::string_view kSiteById =
    "SELECT * FROM \"dgs_sites\" WHERE \"dgs_sites\".\"site_id\" = $1 ORDER BY "
    "\"dgs_sites\".\"site_id\" LIMIT 1";
constexpr std::string_view kSitesByName =
    "SELECT * FROM \"dgs_sites\" WHERE site_display_name ILIKE $1";

// The C library's Unicode case tables; nullptr when the C.UTF-8 locale is not installed, and
// then only ASCII letters are mapped.
locale_t UnicodeLocale() {
  // The locale is created on the first call under static-initialisation guarantees, then shared by
  // every call and never freed.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

asio::awaitable<std::expected<std::vector<DgsSite>, Error>> ReadSites(pg::Pool& db,
                                                                      pg::Statement st,
                                                                      std::source_location where) {
  std::vector<DgsSite> sites;
  // The callback fills sites by reference. When a row fails, the callback returns that error at
  // once, and the caller gets only the error, never the rows scanned so far.
  auto done = co_await db.Run(
      st,
      [&](const pg::Result& res) -> std::expected<void, Error> {
        const auto cols = SiteColumns::Of(res);
        sites.reserve(static_cast<std::size_t>(res.Rows()));
        for (int row = 0; row < res.Rows(); ++row) {
          auto site = ScanSite(res, cols, row);
          if (!site) {
            return ErrorOf(site);
          }
          sites.push_back(std::move(*site));
        }
        return {};
      },
      where);
  if (!done) {
    co_return ErrorOf(std::move(done));
  }
  co_return sites;
}

// Room for the JSON list of `rows` sites, so that it is not copied over and over as it grows:
// a site takes about 200 bytes, indented about 250.
std::size_t ListBytes(std::size_t rows, bool indent) { return rows * (indent ? 288 : 224) + 64; }

void WriteRecords(std::string& out, bool indent, std::vector<DgsSite> records) {
  out.clear();
  // For example, 10 records with indentation reserve 10 × 288 + 64 = 2944 bytes.
  out.reserve(ListBytes(records.size(), indent));
  json::Writer w(out, indent);
  stub::Site scratch;
  stub::WriteSiteList(w, [&](json::Writer& each) {
    // records is owned by value, so each record can be moved into WriteSiteJson.
    for (DgsSite& r : records) {
      WriteSiteJson(each, std::move(r), scratch);
    }
  });
}

asio::awaitable<std::expected<void, Error>> WriteSites(pg::Pool& db, pg::Statement st,
                                                       std::string& out, bool indent,
                                                       std::source_location where) {
  auto done = co_await db.Run(
      st,
      [&](const pg::Result& res) -> std::expected<void, Error> {
        const auto cols = SiteColumns::Of(res);
        out.clear();
        out.reserve(ListBytes(static_cast<std::size_t>(res.Rows()), indent));
        json::Writer w(out, indent);
        stub::Site scratch;
        // The list lambda returns nothing, so the first row error is kept here and checked once
        // the list has been closed.
        std::optional<Error> failed;
        stub::WriteSiteList(w, [&](json::Writer& each) {
          for (int row = 0; row < res.Rows(); ++row) {
            auto site = ScanSite(res, cols, row);
            if (!site) {
              failed = std::move(site.error());
              return;
            }
            WriteSiteJson(each, std::move(*site), scratch);
          }
        });
        if (failed) {
          return std::unexpected(std::move(*failed));
        }
        return {};
      },
      where);
  if (!done) {
    // Swapping with an empty string frees the buffer, which clear would keep. A failed call
    // therefore leaves out empty and holding no reserved memory.
    std::string().swap(out);
  }
  co_return done;
}

}  // namespace

asio::awaitable<std::expected<void, Error>> Repository::WriteAllSites(std::string& out,
                                                                      bool indent) {
  auto sites = co_await GetAllSites();
  if (!sites) {
    std::string().swap(out);
    co_return ErrorOf(std::move(sites));
  }
  WriteRecords(out, indent, std::move(*sites));
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> Repository::WriteSitesByName(std::string name,
                                                                         std::string& out,
                                                                         bool indent) {
  auto sites = co_await GetSitesByName(std::move(name));
  if (!sites) {
    std::string().swap(out);
    co_return ErrorOf(std::move(sites));
  }
  WriteRecords(out, indent, std::move(*sites));
  co_return std::expected<void, Error>{};
}

// Lowercases ASCII by hand and other code points with towlower_l under C.UTF-8 when that locale
// exists. Bytes that are not valid UTF-8 become U+FFFD. For example, "ÄB" gives "äb" with the
// locale and "Äb" without it.
std::string LowerName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const locale_t loc = UnicodeLocale();
  for (std::size_t pos = 0; pos < name.size();) {
    int rune = -1;
    // pos moves forward by what DecodeRune returns, and a negative rune marks an invalid sequence.
    pos += vlog::DecodeRune(name, pos, &rune);
    if (rune < 0) {
      vlog::AppendRune(out, U'\uFFFD');
    } else if (rune < 0x80) {
      // ASCII is mapped without the locale, so its result does not depend on whether C.UTF-8 is
      // installed.
      out.push_back(static_cast<char>(rune >= 'A' && rune <= 'Z' ? rune + ('a' - 'A') : rune));
    } else if (loc != nullptr) {
      vlog::AppendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(rune), loc)));
    } else {
      vlog::AppendRune(out, static_cast<char32_t>(rune));
    }
  }
  return out;
}

asio::awaitable<std::expected<std::vector<DgsSite>, Error>> SiteRepository::GetAllSites() {
  co_return co_await ReadSites(db, {.sql = kAllSites, .name = "all_sites", .retry = kReadRetry},
                               std::source_location::current());
}

asio::awaitable<std::expected<DgsSite, Error>> SiteRepository::GetSiteById(std::string id) {
  // The parameter views id, which lives in the coroutine frame for the whole await.
  const std::string_view params[] = {id};
  DgsSite site;
  auto done = co_await db.Run(
      {.sql = kSiteById, .name = "site_by_id", .params = params, .retry = kReadRetry},
      [&](const pg::Result& res) -> std::expected<void, Error> {
        // No row becomes "record not found". Because of LIMIT 1, at most row 0 is ever read.
        if (res.Rows() == 0) {
          return std::unexpected(Error("record not found"));
        }
        auto found = ScanSite(res, SiteColumns::Of(res), 0);
        if (!found) {
          return ErrorOf(found);
        }
        site = std::move(*found);
        return {};
      });
  if (!done) {
    co_return ErrorOf(std::move(done));
  }
  co_return site;
}

asio::awaitable<std::expected<std::vector<DgsSite>, Error>> SiteRepository::GetSitesByName(
    std::string name) {
  // For example, the name "Site 12" gives the pattern "%site 12%".
  const std::string pattern = "%" + LowerName(name) + "%";
  const std::string_view params[] = {pattern};
  co_return co_await ReadSites(
      db, {.sql = kSitesByName, .name = "sites_by_name", .params = params, .retry = kReadRetry},
      std::source_location::current());
}

asio::awaitable<std::expected<void, Error>> SiteRepository::WriteAllSites(std::string& out,
                                                                          bool indent) {
  const pg::Statement st{.sql = kAllSites, .name = "all_sites", .retry = kReadRetry};
  auto done = co_await WriteSites(db, st, out, indent, std::source_location::current());
  co_return done;
}

asio::awaitable<std::expected<void, Error>> SiteRepository::WriteSitesByName(std::string name,
                                                                             std::string& out,
                                                                             bool indent) {
  const std::string pattern = "%" + LowerName(name) + "%";
  const std::string_view params[] = {pattern};
  const pg::Statement st{
      .sql = kSitesByName, .name = "sites_by_name", .params = params, .retry = kReadRetry};
  auto done = co_await WriteSites(db, st, out, indent, std::source_location::current());
  co_return done;
}

// The pool is taken by value and moved into the repository, which then owns it.
std::unique_ptr<SiteRepository> NewSiteRepository(pg::Pool db) {
  return std::make_unique<SiteRepository>(std::move(db));
}

}  // namespace quillet::repository
