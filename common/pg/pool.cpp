#include "common/pg/pool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/metrics/metrics.h"
#include "common/pg/detail/connection.h"
#include "common/pg/statement_log.h"

namespace quillet::pg {
namespace asio = boost::asio;

namespace detail {

// What a waiting Acquire is handed: a pooled connection, or (when null) a free place under the
// bound to open one in.
struct Lease {
  std::unique_ptr<Connection> conn;
};

struct Waiter : std::enable_shared_from_this<Waiter> {
  asio::any_io_executor work;  // keeps the waiter's loop running until it is served
  std::optional<Lease> served;
  // In an optional because the handler's move assignment is broken in this Boost version (it
  // wraps the source instead of taking it over); construction works.
  std::optional<asio::any_completion_handler<void(Lease)>> handler;
};

// A share of the pool's connections, serving the coroutines of one loop (or, when the bound is
// smaller than the number of loops, of a few). Keeping connections with the loop that uses
// them spares every statement a hand-over between threads and moving the socket between loops.
// `open` counts connections that exist plus the places reserved for connections being opened;
// it never exceeds `max`.
struct Shard {
  int max = 16;

  mutable std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;  // most recently returned last
  int open = 0;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Hands `lease` to the first waiter, or returns false when nobody waits. Called with `mu`
  // held; the handler, if any, is returned in `post` to be posted after unlocking.
  bool ServeLocked(Lease& lease, std::shared_ptr<Waiter>& post) {
    if (waiters.empty()) {
      return false;
    }
    auto w = std::move(waiters.front());
    waiters.pop_front();
    w->served = std::move(lease);
    if (w->handler) {
      post = std::move(w);
    }
    return true;
  }

  static void Post(std::shared_ptr<Waiter> w) {
    if (!w) {
      return;
    }
    auto work = w->work;
    asio::post(work, [w = std::move(w)]() mutable {
      Lease lease = std::move(*w->served);
      asio::any_completion_handler<void(Lease)> handler(std::move(*w->handler));
      w.reset();
      std::move(handler)(std::move(lease));
    });
  }

  // Whether a connection can be had now, idle or new, without waiting.
  bool HasRoom() {
    std::lock_guard lock(mu);
    return !idle.empty() || open < max;
  }

  // Gives back a reserved place: to the first waiter, else to the bound.
  void ReleasePlace() {
    std::shared_ptr<Waiter> post;
    {
      std::lock_guard lock(mu);
      Lease lease;
      if (!ServeLocked(lease, post)) {
        --open;
      }
    }
    Post(std::move(post));
  }

  void Return(std::unique_ptr<Connection> conn) {
    std::unique_ptr<Connection> doomed;
    std::vector<std::unique_ptr<Connection>> dead;
    std::shared_ptr<Waiter> post;
    const bool reuse = conn->Reusable();
    {
      std::lock_guard lock(mu);
      if (conn->Broken()) {
        // A lost link often means a server gone (shut down, restarted, promoted): its other
        // connections here are gone too, and are dropped now rather than met one by one.
        const auto gone = std::stable_partition(idle.begin(), idle.end(),
                                                [](const auto& c) { return c->Alive(); });
        for (auto it = gone; it != idle.end(); ++it) {
          dead.push_back(std::move(*it));
        }
        open -= static_cast<int>(idle.end() - gone);
        idle.erase(gone, idle.end());
      }
      Lease lease;
      if (reuse) {
        lease.conn = std::move(conn);
      } else {
        doomed = std::move(conn);
      }
      if (!ServeLocked(lease, post)) {
        if (reuse) {
          idle.push_back(std::move(lease.conn));
        } else {
          --open;
        }
      }
    }
    doomed.reset();  // closing sends a message; not under the lock
    dead.clear();
    Post(std::move(post));
  }
};

// Shared by the Pool handles and every Conn.
struct PoolState {
  static std::uint64_t NextSerial() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  ConnectInfo info;
  PoolOptions options;
  std::atomic<bool> unnamed{false};  // every connection's statements go unnamed
  std::vector<std::unique_ptr<Shard>> shards;

  // Which shard serves which loop: loops are given shards in turn as they first show up.
  // `serial` tells pools apart in the threads' caches, even one made where another was freed.
  const std::uint64_t serial = NextSerial();
  std::mutex loops_mu;
  std::vector<std::pair<const asio::execution_context*, Shard*>> loops;

  Shard& ShardFor(const asio::execution_context* loop) {
    if (shards.size() == 1) {
      return *shards.front();
    }
    // The common case, a loop asking again, without the lock.
    thread_local std::uint64_t cached_pool = 0;
    thread_local const asio::execution_context* cached_loop = nullptr;
    thread_local Shard* cached_shard = nullptr;
    if (cached_pool == serial && cached_loop == loop) {
      return *cached_shard;
    }
    Shard* shard = nullptr;
    {
      std::lock_guard lock(loops_mu);
      for (const auto& [l, s] : loops) {
        if (l == loop) {
          shard = s;
          break;
        }
      }
      if (shard == nullptr) {
        shard = shards[loops.size() % shards.size()].get();
        // Bounded: a process has a few loops; tests that make many get a fresh list now and
        // then (a forgotten loop only costs the lookup again).
        if (loops.size() >= 64) {
          loops.clear();
        }
        loops.emplace_back(loop, shard);
      }
    }
    cached_pool = serial;
    cached_loop = loop;
    cached_shard = shard;
    return *shard;
  }
};

}  // namespace detail

namespace {

constexpr int kMinShare = 4;

using detail::Connection;
using detail::Lease;
using detail::PoolState;
using detail::Shard;

// A place under the bound held by one Acquire; given back unless a connection takes it over.
class Place {
 public:
  explicit Place(Shard* pool) : pool_(pool) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    if (held_) {
      pool_->ReleasePlace();
    }
  }
  bool held() const { return held_; }
  void Hold() { held_ = true; }
  void Consume() { held_ = false; }

 private:
  Shard* pool_;
  bool held_ = false;
};

// Waits for a lease; the waiter was queued under the lock before this is awaited.
asio::awaitable<Lease> AwaitLease(Shard& pool, std::shared_ptr<detail::Waiter> w) {
  // The initiation captures plain pointers only: g++ 12 may destroy temporaries of a co_await
  // expression twice, which a captured shared_ptr would not survive. `w` keeps the waiter alive.
  auto initiate = [pool = &pool, waiter = w.get()](auto handler) {
    std::unique_lock lock(pool->mu);
    waiter->handler.emplace(std::move(handler));
    if (waiter->served) {
      // Served between queueing and now.
      lock.unlock();
      Shard::Post(waiter->shared_from_this());
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Lease)>(
      initiate, asio::use_awaitable);
}

// An idle connection of another shard, which gives up its place; null when none has one. Only
// taken when the caller's shard has none but room for one: a connection already open is
// cheaper than a new one (the start-up connection, say, opened on a loop of its own).
std::unique_ptr<Connection> StealIdle(PoolState& state, const Shard& self) {
  for (const auto& shard : state.shards) {
    if (shard.get() == &self) {
      continue;
    }
    std::lock_guard lock(shard->mu);
    if (!shard->idle.empty()) {
      auto conn = std::move(shard->idle.back());
      shard->idle.pop_back();
      --shard->open;
      return conn;
    }
  }
  return nullptr;
}

// The next connection to try: an idle one when `reuse` (null when a place was reserved for a
// new one instead), waiting while the bound is reached.
asio::awaitable<std::unique_ptr<Connection>> Take(PoolState& state, Shard& pool, Place& place,
                                                  bool reuse) {
  const auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<Connection> doomed;
  std::shared_ptr<detail::Waiter> w;
  bool steal = false;
  {
    std::lock_guard lock(pool.mu);
    if (reuse && !pool.idle.empty()) {
      // The most recently used connection of the caller's loop, else the most recently used one
      // (which then moves to this loop).
      const auto* loop = &asio::query(ex, asio::execution::context);
      auto it = std::find_if(pool.idle.rbegin(), pool.idle.rend(),
                             [loop](const auto& c) { return c->loop() == loop; });
      if (it == pool.idle.rend()) {
        it = pool.idle.rbegin();
      }
      auto conn = std::move(*it);
      pool.idle.erase(std::next(it).base());
      if (place.held()) {
        // The idle connection brings its own place. Nobody waits while connections are idle.
        --pool.open;
        place.Consume();
      }
      co_return conn;
    }
    if (place.held()) {
      steal = reuse;
    } else if (pool.open < pool.max) {
      ++pool.open;
      place.Hold();
      steal = reuse;
    } else if (!pool.idle.empty()) {
      // A new connection is due while idle ones fill the bound: close one to make room.
      doomed = std::move(pool.idle.front());
      pool.idle.erase(pool.idle.begin());
      place.Hold();
    } else {
      w = std::make_shared<detail::Waiter>();
      w->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
      pool.waiters.push_back(w);
    }
  }
  if (place.held() && !doomed) {
    // A place of our own is reserved: fill it with another shard's idle connection if there is
    // one, else with a new connection.
    if (steal) {
      if (auto conn = StealIdle(state, pool)) {
        place.Consume();
        co_return conn;
      }
    }
    co_return nullptr;
  }
  if (doomed) {
    co_return nullptr;
  }
  Lease lease = co_await AwaitLease(pool, std::move(w));
  if (!lease.conn) {
    place.Hold();
    co_return nullptr;
  }
  if (reuse) {
    co_return std::move(lease.conn);
  }
  // The place of a connection handed over, for a new one.
  place.Hold();
  co_return nullptr;
}

}  // namespace

Conn::Conn(std::shared_ptr<detail::PoolState> pool, detail::Shard* shard,
           std::unique_ptr<detail::Connection> conn)
    : pool_(std::move(pool)), shard_(shard), conn_(std::move(conn)) {}

Conn::Conn(Conn&& other) noexcept = default;

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    shard_ = other.shard_;
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Conn::~Conn() { Release(); }

void Conn::Release() {
  if (conn_) {
    shard_->Return(std::move(conn_));
  }
  pool_.reset();
}

asio::awaitable<std::expected<Result, Error>> Conn::Query(
    std::string_view sql, std::span<const std::string_view> params) {
  return conn_->Query(sql, params);
}

asio::awaitable<std::expected<Result, Error>> Conn::Exec(std::string_view sql) {
  return conn_->Exec(sql);
}

int Conn::BackendPid() const { return conn_->BackendPid(); }

bool Conn::Broken() const { return conn_->Broken(); }

std::expected<Pool, Error> Pool::New(Settings settings, PoolOptions options) {
  if (auto ok = Check(settings); !ok) {
    return ErrorOf(ok);
  }
  auto state = std::make_shared<PoolState>();
  const int max = options.max_conns > 0 ? options.max_conns : 16;
  // The bound is shared out among the shards, each with room for kMinShare at least (fewer
  // shards than loops then, loops sharing one): a share of one or two connections would
  // queue the requests of one busy client connection behind each other.
  const int shards = std::clamp(std::min(options.loops, max / kMinShare), 1, max);
  for (int i = 0; i < shards; ++i) {
    state->shards.push_back(std::make_unique<Shard>());
    state->shards.back()->max = max / shards + (i < max % shards ? 1 : 0);
  }
  state->info = detail::MakeConnectInfo(std::move(settings), options.prepared_per_conn);
  state->options = options;
  if (state->options.pipeline_depth <= 0) {
    state->options.pipeline_depth = kDefaultPipelineDepth;
  }
  state->unnamed = options.preparation == Preparation::kUnnamed;
  return Pool(std::move(state));
}

asio::awaitable<std::expected<Conn, Error>> Pool::Acquire() {
  auto ex = co_await asio::this_coro::executor;
  Shard& pool = state_->ShardFor(&asio::query(ex, asio::execution::context));
  Place place(&pool);
  // Two tries may take pooled connections; one found broken is dropped and the next tried.
  // The third try opens a new connection.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<Connection> conn = co_await Take(*state_, pool, place, attempt < 2);
    if (conn) {
      if (conn->Alive() && conn->Bind(ex)) {
        co_return Conn(state_, &pool, std::move(conn));
      }
      conn.reset();
      place.Hold();  // its place, for the next try
      continue;
    }
    auto opened = co_await Connection::Open(state_->info, &state_->unnamed);
    if (!opened) {
      co_return ErrorOf(std::move(opened));
    }
    place.Consume();
    co_return Conn(state_, &pool, std::move(*opened));
  }
  co_return std::unexpected(Error("no connection"));  // not reached: the third try opens one
}

namespace detail {

// A statement waiting in a pipeline, shared by its caller and the pipeline. The caller waits
// until it is done, so the views of `st` stay valid until then.
struct Pending {
  Statement st;
  std::chrono::steady_clock::time_point asked;
  bool sent = false;
  bool named = false;       // it went as a prepared statement
  bool prepare = false;     // its name's preparation went ahead of it
  bool sync_after = false;  // a sync went after it, whose result follows its own
  std::optional<std::expected<Result, Error>> res;
  bool link_lost = false;
  // It cannot go in a pipeline, or failed before running for a cause that the statement alone
  // on a connection gets over (a preparation that a pooling proxy lost, a plan gone stale): run
  // it that way.
  bool alone = false;
  bool done = false;
  asio::any_io_executor loop;  // the caller's
  // In an optional: see Waiter.
  std::optional<asio::any_completion_handler<void()>> handler;
};

// One connection in pipeline mode, owned by a task on the loop of the statements it serves.
// Statements join while fewer than the depth are in flight, also while the task is still
// getting its connection. Each goes with a sync of its own, so that it is a transaction of its
// own: a failure aborts nothing behind it, and a pooling proxy in transaction or statement mode
// may hand each to another server connection. The task reads the results in order and ends,
// giving the connection back, when none is left. Everything here runs on that loop's thread, so
// nothing is locked.
class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  // A statement of the service takes tens of microseconds on the server; one whose result has
  // not come after this long is slow, or the server is busy.
  static constexpr auto kJoinWindow = std::chrono::milliseconds(1);

  // The loop's pipelines, looked up by the statements of that loop (one thread runs a loop).
  static std::vector<Pipeline*>& OfThread() {
    thread_local std::vector<Pipeline*> pipelines;
    return pipelines;
  }

  // A pipeline of `state`'s on `loop` with room for one more statement, or null. With
  // `young_only`, only one whose oldest statement has waited for less than kJoinWindow (the
  // first such), so that quick statements do not queue behind a slow one while another
  // connection could take them; else the one with the fewest statements.
  static Pipeline* WithRoom(const PoolState* state, const asio::execution_context* loop,
                            std::size_t depth, bool young_only) {
    const auto now = std::chrono::steady_clock::now();
    Pipeline* best = nullptr;
    for (Pipeline* p : OfThread()) {
      if (p->pool_.state_.get() != state || p->loop_ != loop || p->queue_.size() >= depth ||
          p->Closing()) {
        continue;
      }
      if (young_only) {
        if (p->queue_.empty() || now - p->front_since_ < kJoinWindow) {
          return p;
        }
      } else if (best == nullptr || p->queue_.size() < best->queue_.size()) {
        best = p;
      }
    }
    return best;
  }

  // Statements of the loop that found every pipeline full and no connection free, in arrival
  // order. Pipelines take from here as they get room, before anyone new, so that a statement
  // is not overtaken without end by later ones that happen to find room first.
  using Waiting = std::deque<std::shared_ptr<Pending>>;
  using OverflowKey = std::pair<const PoolState*, const asio::execution_context*>;
  static std::map<OverflowKey, Waiting>& Overflows() {
    thread_local std::map<OverflowKey, Waiting> all;
    return all;
  }
  static Waiting& Overflow(const PoolState* state, const asio::execution_context* loop) {
    return Overflows()[{state, loop}];
  }

  // Whether `state` has a pipeline on `loop` other than `except`.
  static bool Any(const PoolState* state, const asio::execution_context* loop,
                  const Pipeline* except = nullptr) {
    return std::ranges::any_of(OfThread(), [&](const Pipeline* p) {
      return p != except && p->pool_.state_.get() == state && p->loop_ == loop;
    });
  }

  // A new pipeline of `pool` on the loop of `ex`; its task starts with the first statement.
  static std::shared_ptr<Pipeline> Create(Pool pool, const asio::any_io_executor& ex) {
    auto p = std::make_shared<Pipeline>(std::move(pool), ex);
    OfThread().push_back(p.get());
    return p;
  }

  Pipeline(Pool pool, asio::any_io_executor ex)
      : pool_(std::move(pool)), loop_(&asio::query(ex, asio::execution::context)), ex_(ex) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() {
    Unregister();
    // A task destroyed with its loop: whoever still waits is destroyed with it too.
    if (Connection* c = Link(); c != nullptr && !c->Broken()) {
      c->ExitPipeline();
    }
  }

  // Queues `p`, sending it at once when the connection is there.
  void Submit(const std::shared_ptr<Pending>& p) {
    Take(p);
    if (!driven_) {
      // The task starts now (maybe at once, on this thread) and keeps the pipeline alive until
      // its queue is empty.
      driven_ = true;
      asio::co_spawn(
          ex_, [self = shared_from_this()]() { return self->Drive(); }, asio::detached);
    }
  }

  // Waits until the pipeline's task has answered `p`.
  static asio::awaitable<void> Await(std::shared_ptr<Pending> p) {
    // Plain pointers in the initiation: g++ 12 may destroy a co_await's temporaries twice.
    auto initiate = [pending = p.get()](auto handler) {
      pending->handler.emplace(std::move(handler));
      if (pending->done) {
        Post(*pending);
      }
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate,
                                                                          asio::use_awaitable);
  }

 private:
  Connection* Link() const { return conn_ ? conn_->conn_.get() : nullptr; }

  bool Closing() const {
    const Connection* c = Link();
    return c != nullptr && (c->Broken() || c->Discarded());
  }

  void Unregister() {
    auto& all = OfThread();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
  }

  void Take(const std::shared_ptr<Pending>& p) {
    if (queue_.empty()) {
      front_since_ = std::chrono::steady_clock::now();
    }
    queue_.push_back(p);
    if (conn_) {
      Send(*p);
      Sync(*p);
    }
  }

  // Fills the room this pipeline has from the loop's overflow.
  void TakeOverflow() {
    auto& waiting = Overflow(pool_.state_.get(), loop_);
    const auto depth = static_cast<std::size_t>(pool_.state_->options.pipeline_depth);
    while (!waiting.empty() && queue_.size() < depth && !Closing()) {
      auto p = std::move(waiting.front());
      waiting.pop_front();
      Take(p);
    }
  }

  // Leaves the loop's list; statements still in the overflow with no pipeline left to take them
  // get a new one.
  void Leave() {
    Unregister();
    if (Any(pool_.state_.get(), loop_)) {
      return;
    }
    auto& waiting = Overflow(pool_.state_.get(), loop_);
    if (waiting.empty()) {
      Overflows().erase({pool_.state_.get(), loop_});
      return;
    }
    auto next = Create(pool_, ex_);
    next->Submit(waiting.front());
    waiting.pop_front();
    next->TakeOverflow();
  }

  static void Post(Pending& p) {
    asio::any_completion_handler<void()> handler(std::move(*p.handler));
    p.handler.reset();
    asio::post(p.loop, [h = std::move(handler)]() mutable { std::move(h)(); });
  }

  static void Complete(Pending& p) {
    p.done = true;
    if (p.handler) {
      Post(p);
    }
  }

  // Queues the statement on the connection; one that cannot go there is answered "alone".
  void Send(Pending& p) {
    metrics::DbWaited(std::chrono::steady_clock::now() - p.asked);
    p.named = !Link()->Unnamed();
    switch (Link()->QueuePipelined(p.st.sql, p.st.params)) {
      case Connection::Queued::kAlone:
        p.alone = true;
        return;
      case Connection::Queued::kQueuedWithPrepare:
        p.prepare = true;
        break;
      case Connection::Queued::kQueued:
        break;
      case Connection::Queued::kFailed:
        // The task fails it with the others; a wait in progress ends now.
        Link()->CancelWait();
        break;
    }
    p.sent = true;
  }

  // Ends `p`, just queued, with a sync, which the client library sends at once.
  void Sync(Pending& p) {
    if (!p.sent) {
      return;  // it runs alone
    }
    p.sync_after = true;
    if (!Link()->SyncPipeline()) {
      Link()->CancelWait();
    }
  }

  // Reads the results of the statement at the front: its preparation's, if any, its own, and,
  // when it ends its batch, the sync's. Fails when the link fails.
  asio::awaitable<std::expected<void, Error>> Answer(Pending& p) {
    using Kind = Connection::PipelineResult::Kind;
    Connection& c = *Link();
    std::optional<Error> failure;
    std::string sqlstate;
    const auto expect = [&](Kind want,
                            const Connection::PipelineResult& got) -> std::expected<void, Error> {
      if (got.kind == want) {
        return {};
      }
      c.Discard();
      return std::unexpected(Error("unexpected response from server"));
    };
    if (p.prepare) {
      auto prepared = co_await c.NextResult();
      if (!prepared) {
        co_return ErrorOf(std::move(prepared));
      }
      if (prepared->kind == Kind::kError || prepared->kind == Kind::kAborted) {
        // Not prepared: statements sent behind it under its name meet an unknown name.
        if (prepared->kind == Kind::kError) {
          failure = std::move(prepared->error);
          sqlstate = std::move(prepared->sqlstate);
        }
        c.ForgetPrepared(p.st.sql);
        failed_prepares_.emplace_back(p.st.sql);
      } else if (auto ok = expect(Kind::kRows, *prepared); !ok) {
        co_return ok;
      }
      auto end = co_await c.NextResult();
      if (!end) {
        co_return ErrorOf(std::move(end));
      }
      if (auto ok = expect(Kind::kEnd, *end); !ok) {
        co_return ok;
      }
    }
    auto got = co_await c.NextResult();
    if (!got) {
      if (failure) {
        // A server that ended the session said why before the link went.
        p.res = std::unexpected(std::move(*failure));
      }
      co_return ErrorOf(std::move(got));
    }
    if (got->kind == Kind::kRows) {
      p.res = std::move(got->rows);
    } else if (got->kind == Kind::kError) {
      failure = std::move(got->error);
      sqlstate = std::move(got->sqlstate);
    } else if (got->kind == Kind::kAborted && !failure) {
      // A statement before it in its batch failed: it has not run.
      p.alone = true;
    } else if (got->kind != Kind::kAborted) {
      c.Discard();
      co_return std::unexpected(Error("unexpected response from server"));
    }
    if (failure) {
      p.res = std::unexpected(*failure);
    }
    for (const Kind want : {Kind::kEnd, Kind::kSync}) {
      if (want == Kind::kSync && !p.sync_after) {
        break;
      }
      auto next = co_await c.NextResult();
      if (!next) {
        co_return ErrorOf(std::move(next));
      }
      if (auto ok = expect(want, *next); !ok) {
        co_return ok;
      }
    }
    if (failure && p.named) {
      if (sqlstate == "0A000" && !p.prepare) {
        // "cached plan must not change result type": the table changed shape. The server keeps
        // the old plan under this name, so the connection goes; alone, the statement is
        // prepared anew elsewhere.
        c.Discard();
        p.alone = true;
      } else if (sqlstate == "26000" || sqlstate == "42P05") {
        // A name whose preparation failed earlier in this pipeline is unknown for that reason;
        // alone, the statement meets that failure itself. Otherwise a pooling proxy lost the
        // name, or handed the preparation to a server connection that had it already.
        if (p.prepare || std::find(failed_prepares_.begin(), failed_prepares_.end(), p.st.sql) ==
                             failed_prepares_.end()) {
          c.SwitchToUnnamed(*failure);
        }
        p.alone = true;
      }
    }
    co_return std::expected<void, Error>{};
  }

  // Fails every statement still queued: with `err`, as having lost their connection when
  // `lost`.
  void FailAll(const Error& err, bool lost) {
    for (auto& p : queue_) {
      if (!p->res || *p->res) {
        p->res = std::unexpected(err);
      }
      p->link_lost = lost && p->sent;
      Complete(*p);
    }
    queue_.clear();
  }

  asio::awaitable<void> Drive() {
    // Keeps this alive while the task runs; the loop's list only points to it.
    auto self = shared_from_this();
    if (!conn_) {
      auto conn = co_await pool_.Acquire();
      if (!conn) {
        FailAll(conn.error(), false);
        Leave();
        co_return;
      }
      if (!conn->conn_->EnterPipeline()) {
        for (auto& p : queue_) {
          p->alone = true;
          Complete(*p);
        }
        queue_.clear();
        Leave();
        co_return;
      }
      conn_.emplace(std::move(*conn));
      for (auto& p : queue_) {
        Send(*p);
        Sync(*p);
      }
      TakeOverflow();
    }
    Connection& c = *Link();
    while (!queue_.empty()) {
      // A copy: more may join while this one's results are awaited.
      std::shared_ptr<Pending> front = queue_.front();
      if (front->alone && !front->sent) {
        queue_.pop_front();
        Complete(*front);
        continue;
      }
      std::expected<void, Error> ok;
      if (auto flushed = co_await c.Flush(); !flushed) {
        ok = ErrorOf(std::move(flushed));
      } else {
        ok = co_await Answer(*front);
      }
      if (!ok) {
        // Every statement still here lost its connection before its result came.
        FailAll(ok.error(), c.Broken());
        break;
      }
      queue_.pop_front();
      front_since_ = std::chrono::steady_clock::now();
      Complete(*front);
      TakeOverflow();
    }
    // Nothing in flight: the connection goes back to the pool (or is closed, if it broke).
    if (!c.Broken()) {
      c.ExitPipeline();
    }
    conn_.reset();
    Leave();
  }

  Pool pool_;
  const asio::execution_context* loop_;
  asio::any_io_executor ex_;
  std::optional<Conn> conn_;
  bool driven_ = false;
  std::deque<std::shared_ptr<Pending>> queue_;
  std::chrono::steady_clock::time_point front_since_{};  // when the front statement became it
  std::vector<std::string> failed_prepares_;             // texts whose preparation failed here
};

}  // namespace detail

namespace {

struct Outcome {
  std::expected<Result, Error> res;
  bool link_lost = false;  // the statement's connection broke before its result arrived
};

// Runs `st` in a pipeline of the caller's loop: a young one with room, else a new one while a
// connection can be had without waiting, else the least busy one with room. Nullopt when it
// must run alone instead.
asio::awaitable<std::optional<Outcome>> ExecutePipelined(Pool& pool, PoolState& state,
                                                         const Statement& st) {
  const auto ex = co_await asio::this_coro::executor;
  const auto* loop = &asio::query(ex, asio::execution::context);
  const auto depth = static_cast<std::size_t>(state.options.pipeline_depth);
  auto pending = std::make_shared<detail::Pending>();
  pending->st = st;
  pending->asked = std::chrono::steady_clock::now();
  pending->loop = ex;
  auto& overflow = detail::Pipeline::Overflow(&state, loop);
  // Behind those that already wait for room.
  bool wait_for_room = !overflow.empty();
  detail::Pipeline* joined = nullptr;
  if (!wait_for_room) {
    joined = detail::Pipeline::WithRoom(&state, loop, depth, true);
    if (joined == nullptr && !state.ShardFor(loop).HasRoom()) {
      joined = detail::Pipeline::WithRoom(&state, loop, depth, false);
      wait_for_room = joined == nullptr && detail::Pipeline::Any(&state, loop);
    }
  }
  if (wait_for_room) {
    overflow.push_back(pending);
  } else {
    std::shared_ptr<detail::Pipeline> pipe =
        joined != nullptr ? joined->shared_from_this() : detail::Pipeline::Create(pool, ex);
    pipe->Submit(pending);
  }
  co_await detail::Pipeline::Await(pending);
  if (pending->alone) {
    co_return std::nullopt;
  }
  co_return Outcome{.res = std::move(*pending->res), .link_lost = pending->link_lost};
}

asio::awaitable<Outcome> ExecuteOnce(Pool& pool, PoolState& state, const Statement& st) {
  if (st.protocol == Protocol::kPrepared && state.options.pipeline_depth > 1) {
    std::optional<Outcome> piped = co_await ExecutePipelined(pool, state, st);
    if (piped) {
      co_return std::move(*piped);
    }
  }
  Outcome out;
  const auto asked = std::chrono::steady_clock::now();
  auto conn = co_await pool.Acquire();
  metrics::DbWaited(std::chrono::steady_clock::now() - asked);
  if (!conn) {
    out.res = ErrorOf(std::move(conn));
    co_return out;
  }
  // Plain statements only: g++ 12 mishandles temporaries of a co_await inside a conditional
  // expression or a structured binding.
  if (st.protocol == Protocol::kSimple) {
    out.res = co_await conn->Exec(st.sql);
  } else {
    out.res = co_await conn->Query(st.sql, st.params);
  }
  out.link_lost = !out.res && conn->Broken();
  co_return out;
}

}  // namespace

asio::awaitable<std::expected<void, Error>> Pool::Run(Statement st, RowReader read,
                                                      std::source_location where) {
  const auto start = std::chrono::steady_clock::now();
  Outcome first = co_await ExecuteOnce(*this, *state_, st);
  if (first.link_lost) {
    metrics::DbFailover();
  }
  if (first.link_lost && st.retry == Retry::kOnceIfLinkLost) {
    // The broken connection is gone; the pool finds another one, through the host list again.
    Outcome second = co_await ExecuteOnce(*this, *state_, st);
    first.res = std::move(second.res);
  }
  auto& res = first.res;
  std::int64_t rows = 0;
  std::expected<void, Error> out;
  if (res) {
    rows = res->Affected();
    out = read(*res);
  } else {
    out = ErrorOf(res);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A reader that refuses an empty result is looking for something that is not there.
  metrics::DbStatement(st.name,
                       out                       ? metrics::Outcome::kOk
                       : res && res->Rows() == 0 ? metrics::Outcome::kNotFound
                                                 : metrics::Outcome::kError,
                       elapsed);
  const auto shown = st.row_count == RowCount::kShow ? std::optional(rows) : std::nullopt;
  if (!out) {
    if (st.error_entries == ErrorEntries::kWrite) {
      WriteEntry(ErrorEntry(where, out.error().Text(), elapsed, shown,
                            ExpandStatement(st.sql, st.params)));
    }
  } else if (elapsed > state_->options.slow_threshold) {
    WriteEntry(SlowEntry(where, state_->options.slow_threshold, elapsed, shown,
                         ExpandStatement(st.sql, st.params)));
  }
  co_return out;
}

asio::awaitable<std::expected<void, Error>> Pool::Run(Statement st, std::source_location where) {
  co_return co_await Run(
      st, [](const Result&) -> std::expected<void, Error> { return {}; }, where);
}

void Pool::DetachIdle() {
  for (const auto& shard : state_->shards) {
    std::lock_guard lock(shard->mu);
    for (auto& conn : shard->idle) {
      conn->Unbind();
    }
  }
}

void Pool::CloseIdle() {
  std::vector<std::unique_ptr<Connection>> closing;
  for (const auto& shard : state_->shards) {
    std::lock_guard lock(shard->mu);
    shard->open -= static_cast<int>(shard->idle.size());
    for (auto& conn : shard->idle) {
      closing.push_back(std::move(conn));
    }
    shard->idle.clear();
  }
  closing.clear();  // each sends its goodbye; not under a lock
}

Pool::Stats Pool::GetStats() const {
  Stats stats;
  for (const auto& shard : state_->shards) {
    std::lock_guard lock(shard->mu);
    stats.open += shard->open;
    stats.idle += static_cast<int>(shard->idle.size());
    stats.waiting += static_cast<int>(shard->waiters.size());
  }
  stats.unnamed = state_->unnamed.load(std::memory_order_relaxed);
  return stats;
}

const Settings& Pool::settings() const { return state_->info.settings; }

}  // namespace quillet::pg
