/*
 * Tracks a Drain's live connections, one intrusive list per loop, kept as an asio service on that
 * loop's io_context. Start can therefore reach every connection's hook by posting a Fire to each
 * loop. A Connection links itself in and raises the shared count when built, and unlinks and
 * lowers the count when destroyed. If the last connection ends while draining, a cancel is posted
 * to the main-loop timer that WaitDone awaits.
 */
#include "common/http/drain.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillet::http {
namespace detail {

// One per loop: the connections served there. Only the loop's own thread touches it.
class DrainList : public boost::asio::execution_context::service {
 public:
  using key_type = DrainList;
  // Together with key_type, this lets use_service<DrainList> find or create the single list of a
  // given io_context.
  static inline boost::asio::execution_context::id id;

  explicit DrainList(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}

  // Pushes at the head in constant time; the list is unordered.
  void Add(Drain::Connection* c) {
    c->prev_ = nullptr;
    c->next_ = head_;
    if (head_ != nullptr) {
      head_->prev_ = c;
    }
    head_ = c;
  }

  // Unlinks by the connection's own pointers, with no search. It clears them afterwards so a stale
  // link cannot be followed.
  void Remove(Drain::Connection* c) {
    if (shut_down_) {
      return;  // the loop is going away with its sessions; the list no longer matters
    }
    if (c->prev_ != nullptr) {
      c->prev_->next_ = c->next_;
    } else {
      head_ = c->next_;
    }
    if (c->next_ != nullptr) {
      c->next_->prev_ = c->prev_;
    }
    c->prev_ = c->next_ = nullptr;
  }

  // One loop's list may hold connections of several Drains, so only those belonging to `drain` are
  // notified.
  void Fire(const Drain* drain) {
    for (Drain::Connection* c = head_; c != nullptr;) {
      Drain::Connection* next = c->next_;  // a hook only closes or queues; it unlinks nothing
      if (c->drain_ == drain && c->on_drain_) {
        c->on_drain_();
      }
      c = next;
    }
  }

 private:
  // Runs when the io_context shuts down. Once the list is dropped, later Remove calls from
  // sessions torn down with the loop do nothing.
  void shutdown() override {
    shut_down_ = true;
    head_ = nullptr;
  }

  Drain::Connection* head_ = nullptr;
  bool shut_down_ = false;
};

}  // namespace detail

// The timer lives on the main loop, so WaitDone and the posted cancel both run there.
Drain::Drain(Runtime& runtime) : runtime_(runtime), done_(runtime.Main()) {}

void Drain::Start() {
  // The flag is set before the loops are told, so a session that misses the hook sees it.
  draining_.store(true, std::memory_order_release);
  // The lambda keeps a reference to the loop, which the runtime owns. Fire therefore runs on that
  // loop's own thread, the only thread that touches its list.
  for (std::size_t i = 0; i < runtime_.Loops(); ++i) {
    boost::asio::io_context& loop = runtime_.Loop(i);
    boost::asio::post(
        loop, [this, &loop] { boost::asio::use_service<detail::DrainList>(loop).Fire(this); });
  }
}

// The deadline is fixed once, so each wait shares the same grace. For example, with 5 s of grace
// and the last connection ending at 2 s, the cancel wakes the wait early, the count reads 0, and
// the loop exits with true.
boost::asio::awaitable<bool> Drain::WaitDone(std::chrono::steady_clock::duration grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (Connections() > 0) {
    done_.expires_at(deadline);
    auto [ec] = co_await done_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // No error means the deadline itself expired. A cancel shows up as an error, and the loop then
    // checks the count again.
    if (!ec) {
      co_return Connections() == 0;
    }
  }
  co_return true;
}

void Drain::ConnectionEnded() {
  // fetch_sub returns the previous value, so 1 means this was the last connection. The timer
  // belongs to the main loop, so the cancel is posted there instead of being run here.
  if (connections_.fetch_sub(1, std::memory_order_acq_rel) == 1 && Draining()) {
    boost::asio::post(runtime_.Main(), [this] { done_.cancel(); });
  }
}

// A null drain leaves the Connection inert: it is not counted and not listed.
Drain::Connection::Connection(Drain* drain, const boost::asio::any_io_executor& loop,
                              std::function<void()> on_drain)
    : drain_(drain), on_drain_(std::move(on_drain)) {
  if (drain_ == nullptr) {
    return;
  }
  drain_->connections_.fetch_add(1, std::memory_order_acq_rel);
  // Finds the io_context behind the session's executor, so the connection joins the list of its
  // own loop.
  loop_ = &boost::asio::query(loop, boost::asio::execution::context);
  boost::asio::use_service<detail::DrainList>(*loop_).Add(this);
}

Drain::Connection::~Connection() {
  if (drain_ == nullptr) {
    return;
  }
  // Unlinks before lowering the count, so by the time WaitDone can see zero, the connection is
  // already off the list.
  boost::asio::use_service<detail::DrainList>(*loop_).Remove(this);
  drain_->ConnectionEnded();
}

}  // namespace quillet::http
