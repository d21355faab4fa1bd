#pragma once

// An asynchronous PostgreSQL connection pool on Asio coroutines.
//
// Thread safety: Pool is safe to share between threads and loops. A Conn belongs to the coroutine
// that acquired it. Every coroutine that uses the pool must run on an io_context that one thread
// runs (the service's loops do): a connection's socket is registered with the loop of the
// coroutine that uses it, and readiness is checked on that loop's thread only.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <source_location>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error/error.h"
#include "common/pg/function_ref.h"
#include "common/pg/result.h"
#include "common/pg/settings.h"

namespace quillet::pg {

namespace detail {
class Connection;
class Pipeline;
struct PoolState;
struct Shard;
}  // namespace detail

// How statements with values reach the server.
enum class Preparation {
  // Prepared once per connection under a name derived from the text, then reused. The first
  // error saying that the server does not know (or already knows) a name, as behind a proxy
  // that pools server connections per transaction, switches the pool to kUnnamed for good.
  kNamed,
  // Parse, bind, execute and sync of an unnamed statement in one flight, every time.
  kUnnamed,
};

struct PoolOptions {
  // Bound on open connections; statements beyond it wait for a free one, first come first
  // served. Idle connections stay open up to the bound. 0 or less selects 16.
  int max_conns = 16;
  // The number of loops that use the pool. The bound is shared out among them (in shares of
  // four connections at least, a share then serving a few loops), and each loop's statements
  // use the connections of its share only (first come first served within it), so that
  // connections seldom move between threads. 1 shares every connection among all loops.
  int loops = 1;
  Preparation preparation = Preparation::kNamed;
  // Prepared statements kept per connection; the least recently used one goes beyond that.
  std::size_t prepared_per_conn = 512;
  // Successful statements slower than this get a slow entry in the statement log.
  std::chrono::milliseconds slow_threshold{200};
  // Prepared statements of one loop that wait at once go on one connection in pipeline mode,
  // up to this many in flight on it; 1 sends one statement per connection at a time. 0 or less
  // selects kDefaultPipelineDepth.
  int pipeline_depth = 0;
};
inline constexpr int kDefaultPipelineDepth = 8;

enum class Protocol {
  kPrepared,  // prepared once per connection, values bound, rows in binary form
  kSimple,    // a simple query: no bound values, rows (if any) as text
};
enum class ErrorEntries { kWrite, kSkip };  // whether a failure gets a statement-log entry
enum class RowCount { kShow, kHide };       // kHide writes "-" in statement-log entries
// Whether a statement whose connection was lost before its result arrived runs once more on
// another connection. Only for statements that change nothing, for which a second run is safe.
enum class Retry { kNever, kOnceIfLinkLost };

// One statement for Pool::Run. Values are texts, bound to text-typed placeholders.
struct Statement {
  std::string_view sql;
  // Names the statement in the metrics; a literal, as they keep its address. Empty: "other".
  std::string_view name = {};
  std::span<const std::string_view> params = {};
  Protocol protocol = Protocol::kPrepared;
  ErrorEntries error_entries = ErrorEntries::kWrite;
  RowCount row_count = RowCount::kShow;
  Retry retry = Retry::kNever;
};

// A pooled connection, held by one coroutine; it goes back to the pool when the handle dies, or
// is closed then if it broke, is inside a transaction, or a statement on it did not finish.
class Conn {
 public:
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // A statement prepared once on this connection and reused; rows in binary form. The values
  // are bound as text to $1, $2, ...
  boost::asio::awaitable<std::expected<Result, Error>> Query(
      std::string_view sql, std::span<const std::string_view> params = {});
  // A simple query (one or more statements, no values); the last result, or the first error.
  boost::asio::awaitable<std::expected<Result, Error>> Exec(std::string_view sql);

  // The server process serving this connection.
  int BackendPid() const;
  // The link to the server failed; the connection is closed when the handle dies.
  bool Broken() const;

 private:
  friend class Pool;
  friend class detail::Pipeline;
  Conn(std::shared_ptr<detail::PoolState> pool, detail::Shard* shard,
       std::unique_ptr<detail::Connection> conn);
  void Release();

  std::shared_ptr<detail::PoolState> pool_;
  detail::Shard* shard_ = nullptr;
  std::unique_ptr<detail::Connection> conn_;
};

// Reads the rows of a successful statement; its error fails the statement.
using RowReader = FunctionRef<std::expected<void, Error>(const Result&)>;

class Pool {
 public:
  // Checks the settings (see Check) and creates the pool; opens nothing.
  static std::expected<Pool, Error> New(Settings settings, PoolOptions options = {});

  // A connection for the calling coroutine: an idle one that still works, else a new one. A pooled
  // connection found broken is dropped and the next one tried; the third try always opens a new
  // connection. Waits while the bound is reached. Fails with the connection error when opening
  // fails ("failed to connect to `host=%s user=%s database=%s`: <stage> (<cause>)").
  boost::asio::awaitable<std::expected<Conn, Error>> Acquire();

  // Runs one statement on a connection of its own, hands the rows to `read`, and writes the
  // statement-log entry it calls for, located at `where`. Timed from the call to the end of
  // `read`, a second run (Retry) included; a statement run twice fails with the second run's
  // error.
  boost::asio::awaitable<std::expected<void, Error>> Run(
      Statement st, RowReader read, std::source_location where = std::source_location::current());
  boost::asio::awaitable<std::expected<void, Error>> Run(
      Statement st, std::source_location where = std::source_location::current());

  // Unregisters the sockets of idle connections from their loops; call before destroying a loop
  // that the pool's connections were used on while the pool lives on.
  void DetachIdle();

  // Closes every idle connection, saying goodbye to its server; for the end of an orderly stop,
  // when no statement runs any more. Connections in use are left alone.
  void CloseIdle();

  struct Stats {
    int open = 0;  // open or being opened
    int idle = 0;
    int waiting = 0;
    bool unnamed = false;  // statements go unnamed (configured, or switched)
  };
  Stats GetStats() const;
  const Settings& settings() const;

 private:
  friend class detail::Pipeline;
  explicit Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace quillet::pg
