#pragma once

// One libpq connection driven from an Asio loop. Internal to the pool.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "common/error/error.h"
#include "common/pg/result.h"
#include "common/pg/settings.h"

struct pg_conn;  // the client library's PGconn

namespace quillet::pg::detail {

// What every connection of one pool is opened with.
struct ConnectInfo {
  Settings settings;
  // Keyword/value pairs for the client library, without host, hostaddr, port and
  // target_session_attrs (set per attempt).
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<HostPort> hosts;  // in the configured order
  TargetSession target = TargetSession::kAny;
  bool random_order = false;
  std::size_t prepared_capacity = 512;
};

ConnectInfo MakeConnectInfo(Settings settings, std::size_t prepared_capacity);

// The connection error text: "failed to connect to `host=%s user=%s database=%s`: <stage>",
// followed by " (<cause>)" when there is a cause.
Error ConnectError(const Settings& s, std::string_view stage, std::string_view cause);

// The cause and stage of a failed connection attempt, from the client library's message and the
// state the attempt was in (a ConnStatusType). Exposed for tests.
struct FailedAttempt {
  std::string stage;
  std::string cause;
};
FailedAttempt ClassifyConnectFailure(int status, bool tls, std::string_view message);

// The name under which a statement is prepared: derived from its text and number of values only,
// so that a name means the same statement on every server connection, also where a pooling
// proxy hands one client's statements to the server connections of others.
std::string StatementName(std::string_view sql, std::size_t nparams);

class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Tries the hosts in turn (each name resolved on the resolver of the current loop, each of its
  // addresses in turn) until one takes the connection and is of the kind asked for; connects
  // without blocking. `unnamed` is the pool's switch to unnamed statements; it outlives the
  // connection.
  static boost::asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> Open(
      const ConnectInfo& info, std::atomic<bool>* unnamed);

  // No statement was cut short, the link is up, and no transaction is open.
  bool Reusable() const;
  // Reusable, and the server has neither closed the link nor sent anything unasked (as it does
  // before it closes one).
  bool Alive() const;
  // The link failed (or was given up): nothing more can run on this connection.
  bool Broken() const { return broken_; }

  // Registers the socket with the loop of `ex` unless it is registered there already.
  bool Bind(const boost::asio::any_io_executor& ex);
  // Unregisters the socket from its loop; the client library keeps the descriptor.
  void Unbind();
  // The loop the socket is registered with, or nullptr.
  const boost::asio::execution_context* loop() const { return loop_; }

  boost::asio::awaitable<std::expected<Result, Error>> Query(
      std::string_view sql, std::span<const std::string_view> params);
  boost::asio::awaitable<std::expected<Result, Error>> Exec(std::string_view sql);

  int BackendPid() const;

  // Pipeline mode: statements are queued, each followed by a sync, and their results are read
  // back in the order they went. Between EnterPipeline and ExitPipeline only the calls below
  // run here.
  bool EnterPipeline();
  // Leaves pipeline mode once every result has been read; a connection that cannot is not
  // reused.
  void ExitPipeline();
  enum class Queued {
    kQueued,             // the statement and its sync are queued
    kQueuedWithPrepare,  // ... behind the preparation of its name, whose result comes first
    kAlone,              // it cannot go in the pipeline (a full statement cache): run it alone
    kFailed,             // the link failed; the connection is broken
  };
  Queued QueuePipelined(std::string_view sql, std::span<const std::string_view> params);
  // Ends the statements queued since the last sync (the server runs them as one implicit
  // transaction: one that fails aborts those behind it) and hands them to the socket at once.
  // False when the link failed.
  bool SyncPipeline();
  // Sends what is queued, waiting while the socket is full; true when it had to wait.
  boost::asio::awaitable<std::expected<bool, Error>> Flush();
  struct PipelineResult {
    enum class Kind { kEnd, kRows, kError, kAborted, kSync } kind = Kind::kEnd;
    Result rows{};                 // kRows
    std::optional<Error> error{};  // kError
    std::string sqlstate{};        // kError
  };
  // The next result of the pipeline: kEnd closes the results of one statement (or of one
  // preparation), kSync answers its sync.
  boost::asio::awaitable<std::expected<PipelineResult, Error>> NextResult();
  // Forgets the cached preparation of `sql`, which failed on the server.
  void ForgetPrepared(std::string_view sql);
  // Ends a wait on the socket now (its waiter sees an error); for a pipeline whose link failed.
  void CancelWait();
  // The connection is closed instead of reused (its prepared names no longer match the server's).
  void Discard() { discard_ = true; }
  bool Discarded() const { return discard_; }
  // The pool's switch to unnamed statements, thrown once with a warning naming `why`.
  void SwitchToUnnamed(const Error& why);
  bool Unnamed() const;

 private:
  enum class Ready { kRead, kWrite };

  Connection(pg_conn* conn, std::size_t prepared_capacity, std::atomic<bool>* unnamed);

  // One connection attempt to one address (or socket directory) of one host.
  static boost::asio::awaitable<std::expected<std::unique_ptr<Connection>, FailedAttempt>> Attempt(
      const ConnectInfo& info, const HostPort& host, const std::string& hostaddr,
      std::string_view target, std::atomic<bool>* unnamed);

  bool Rebind(const boost::asio::any_io_executor& ex);
  boost::asio::awaitable<boost::system::error_code> Wait(Ready what, bool check_first);
  boost::asio::awaitable<boost::system::error_code> WaitUntil(
      Ready what, std::chrono::steady_clock::time_point deadline);
  bool SslPending() const;
  Error LinkError();
  // `sql` with the terminating NUL the library wants, in a buffer that each statement reuses.
  const char* Terminated(std::string_view sql);

  // The name of the prepared statement for `sql`, preparing it when it is not cached.
  boost::asio::awaitable<std::expected<const std::string*, Error>> Prepared(std::string_view sql,
                                                                            std::size_t nparams);
  // A prepared statement, then one whose name the server did not know or already knew.
  boost::asio::awaitable<std::expected<Result, Error>> QueryNamed(
      std::string_view sql, std::span<const std::string_view> params);
  // Parse, bind, execute and sync of an unnamed statement in one flight.
  boost::asio::awaitable<std::expected<Result, Error>> QueryUnnamed(
      std::string_view sql, std::span<const std::string_view> params);
  // Forgets the prepared statement for `sql` here and on the server.
  boost::asio::awaitable<std::expected<void, Error>> Deallocate(std::string_view sql);
  // Sends what is queued and reads every result of the command in flight.
  boost::asio::awaitable<std::expected<Result, Error>> Finish();

  pg_conn* conn_;
  void* ssl_ = nullptr;  // OpenSSL's SSL object when TLS is on
  std::optional<boost::asio::posix::stream_descriptor> sock_;
  boost::asio::execution_context* loop_ = nullptr;  // the loop sock_ is registered with
  bool broken_ = false;
  bool busy_ = false;
  bool discard_ = false;
  std::string failed_sqlstate_;  // of the first error of the last command
  std::string text_;             // see Terminated
  std::atomic<bool>* unnamed_;

  struct CachedStatement {
    std::string sql;
    std::string name;
  };
  std::size_t prepared_capacity_;
  std::list<CachedStatement> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<CachedStatement>::iterator>
      by_sql_;  // keys view lru_
};

}  // namespace quillet::pg::detail
