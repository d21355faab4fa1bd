#include "common/http/timed_socket.h"

#include <optional>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace quillet::http {
namespace detail {

using Clock = std::chrono::steady_clock;

struct TimedEntry {
  explicit TimedEntry(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}

  boost::asio::ip::tcp::socket socket;
  Clock::time_point deadline = Clock::time_point::max();
  bool timed_out = false;
  Sweeper* sweeper = nullptr;
  // The sweeper's list: sockets that have been given a deadline, until they are destroyed.
  TimedEntry* prev = nullptr;
  TimedEntry* next = nullptr;
  bool listed = false;
};

// One per loop. Only the loop's own thread touches it.
class Sweeper : public boost::asio::execution_context::service {
 public:
  using key_type = Sweeper;
  static inline boost::asio::execution_context::id id;

  explicit Sweeper(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}

  void Watch(TimedEntry* e) {
    if (e->listed) {
      return;
    }
    e->listed = true;
    e->prev = nullptr;
    e->next = head_;
    if (head_ != nullptr) {
      head_->prev = e;
    }
    head_ = e;
    if (!ticking_ && !shut_down_) {
      Tick(e->socket.get_executor());
    }
  }

  void Unwatch(TimedEntry* e) {
    if (!e->listed) {
      return;
    }
    e->listed = false;
    if (e->prev != nullptr) {
      e->prev->next = e->next;
    } else {
      head_ = e->next;
    }
    if (e->next != nullptr) {
      e->next->prev = e->prev;
    }
    e->prev = e->next = nullptr;
  }

  // Nothing left to watch: stop ticking, so that an otherwise idle loop can run out of work.
  void Idle() {
    if (head_ == nullptr && ticking_ && !shut_down_ && timer_) {
      timer_->cancel();
    }
  }

 private:
  void shutdown() override {
    shut_down_ = true;
    timer_.reset();
  }

  void Tick(const boost::asio::any_io_executor& ex) {
    if (!timer_) {
      timer_.emplace(ex);
    }
    ticking_ = true;
    timer_->expires_after(kSweepInterval);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      ticking_ = false;
      if (ec || shut_down_) {
        if (head_ != nullptr && !shut_down_) {
          Tick(head_->socket.get_executor());  // a socket was added after the cancel
        }
        return;
      }
      Sweep();
      if (head_ != nullptr) {
        Tick(head_->socket.get_executor());
      }
    });
  }

  void Sweep() {
    const Clock::time_point now = Clock::now();
    for (TimedEntry* e = head_; e != nullptr;) {
      TimedEntry* next = e->next;
      if (e->deadline <= now) {
        e->timed_out = true;
        e->deadline = Clock::time_point::max();
        boost::system::error_code ignored;
        e->socket.close(ignored);
      }
      e = next;
    }
  }

  TimedEntry* head_ = nullptr;
  std::optional<boost::asio::steady_timer> timer_;
  bool ticking_ = false;
  bool shut_down_ = false;
};

}  // namespace detail

TimedSocket::TimedSocket(socket_type socket)
    : entry_(std::make_unique<detail::TimedEntry>(std::move(socket))) {
  auto& ctx = boost::asio::query(entry_->socket.get_executor(), boost::asio::execution::context);
  entry_->sweeper = &boost::asio::use_service<detail::Sweeper>(ctx);
}

TimedSocket::TimedSocket(TimedSocket&&) noexcept = default;

TimedSocket::~TimedSocket() {
  if (entry_) {
    entry_->sweeper->Unwatch(entry_.get());
    entry_->sweeper->Idle();
  }
}

void TimedSocket::expires_after(std::chrono::steady_clock::duration limit) {
  const auto now = detail::Clock::now();
  entry_->deadline = limit >= detail::Clock::time_point::max() - now
                         ? detail::Clock::time_point::max()
                         : now + limit;
  entry_->timed_out = false;
  entry_->sweeper->Watch(entry_.get());
}

// The socket stays on its loop's list until it is destroyed: leaving and rejoining it around
// every handler would cancel and rearm the sweep whenever it is the loop's only socket.
void TimedSocket::expires_never() { entry_->deadline = detail::Clock::time_point::max(); }

bool TimedSocket::TimedOut() const { return entry_->timed_out; }

TimedSocket::socket_type& TimedSocket::socket() { return entry_->socket; }
const TimedSocket::socket_type& TimedSocket::socket() const { return entry_->socket; }

void TimedSocket::close() {
  boost::system::error_code ignored;
  entry_->socket.close(ignored);
}

}  // namespace quillet::http
