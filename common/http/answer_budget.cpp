#include "common/http/answer_budget.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillet::http {
namespace detail {
namespace {

namespace asio = boost::asio;

// One request waiting for room, on its own loop.
struct Waiter {
  enum class Stage { kQueued, kAdmitted, kTaken, kLeft };

  Waiter(const asio::any_io_executor& loop, std::size_t bytes)
      : wake(loop, asio::steady_timer::time_point::max()), bytes(bytes) {}

  // Set to expire in the past once the waiter has been let in or has left; a wait then ends at
  // once, whether it began before or after.
  asio::steady_timer wake;
  const std::size_t bytes;
  Stage stage = Stage::kQueued;  // under BudgetState::mu
};

using Woken = std::vector<std::shared_ptr<Waiter>>;

// Wakes each on its own loop.
void Wake(const Woken& woken) {
  for (const auto& w : woken) {
    asio::post(w->wake.get_executor(),
               [w] { w->wake.expires_at(asio::steady_timer::time_point::min()); });
  }
}

}  // namespace

struct BudgetState : std::enable_shared_from_this<BudgetState> {
  explicit BudgetState(AnswerBudget::Options o) : options(std::move(o)) {}

  // Whether an answer of `bytes` may be built now (the queue aside).
  bool FitsLocked(std::size_t bytes) const {
    if (options.max_building != 0 && building >= options.max_building) {
      return false;
    }
    return held == 0 || (held <= options.limit && bytes <= options.limit - held);
  }

  void TakeLocked(std::size_t bytes) {
    held += bytes;
    ++building;
  }

  // Lets in the waiters at the head of the queue for which there is room.
  void AdmitLocked(Woken& woken) {
    while (!queue.empty() && FitsLocked(queue.front()->bytes)) {
      std::shared_ptr<Waiter> w = std::move(queue.front());
      queue.pop_front();
      TakeLocked(w->bytes);
      w->stage = Waiter::Stage::kAdmitted;
      woken.push_back(std::move(w));
    }
  }

  // A reservation of `from` bytes now counts `to`; `built` when its answer has just been built.
  void Resize(std::size_t from, std::size_t to, bool built) {
    Woken woken;
    {
      const std::lock_guard lock(mu);
      held = held - std::min(from, held) + to;
      if (built) {
        --building;
      }
      AdmitLocked(woken);
    }
    Wake(woken);
  }

  // A reservation of `bytes` has ended; `building` when its answer was never built.
  void Release(std::size_t bytes, bool building_ended) {
    Woken woken;
    bool arm = false;
    {
      const std::lock_guard lock(mu);
      held -= std::min(bytes, held);
      if (building_ended) {
        --building;
      }
      released_since_idle += bytes;
      AdmitLocked(woken);
      arm = ShouldArmIdleLocked();
    }
    Wake(woken);
    if (arm) {
      ArmIdle();
    }
  }

  // The client of `w` has gone: a waiter still in the queue leaves it.
  void Leave(const std::shared_ptr<Waiter>& w) {
    Woken woken;
    {
      const std::lock_guard lock(mu);
      if (w->stage != Waiter::Stage::kQueued) {
        return;
      }
      std::erase(queue, w);
      w->stage = Waiter::Stage::kLeft;
      woken.push_back(w);
      AdmitLocked(woken);  // it may have held up those behind it
    }
    Wake(woken);
  }

  // The waiting coroutine ended without taking its room (its frame was destroyed).
  void Abandon(const std::shared_ptr<Waiter>& w) {
    std::size_t admitted = 0;
    {
      const std::lock_guard lock(mu);
      if (w->stage == Waiter::Stage::kQueued) {
        std::erase(queue, w);
      } else if (w->stage == Waiter::Stage::kAdmitted) {
        admitted = w->bytes;
      }
      w->stage = Waiter::Stage::kLeft;
    }
    if (admitted > 0) {
      Release(admitted, true);
    }
  }

  bool ShouldArmIdleLocked() {
    if (!options.idle_hook || held > 0 || !queue.empty() || idle_pending ||
        released_since_idle < options.idle_after) {
      return false;
    }
    idle_pending = true;
    return true;
  }

  // Calls the idle hook after the idle delay, unless room is asked for meanwhile.
  void ArmIdle() {
    std::uint64_t mark = 0;
    {
      const std::lock_guard lock(mu);
      mark = asked;
    }
    auto timer = std::make_shared<asio::steady_timer>(options.idle_loop, options.idle_delay);
    timer->async_wait([self = shared_from_this(), timer, mark](boost::system::error_code ec) {
      if (!ec) {
        self->IdleTimerFired(mark);
      }
    });
  }

  void IdleTimerFired(std::uint64_t mark) {
    bool quiet = false;
    bool again = false;
    {
      const std::lock_guard lock(mu);
      idle_pending = false;
      if (held == 0 && queue.empty()) {
        quiet = asked == mark;
        if (quiet) {
          released_since_idle = 0;
        } else {
          // Answers came and went meanwhile: wait for a quiet spell after them.
          again = ShouldArmIdleLocked();
        }
      }
      // Otherwise answers are held, and the release of the last one arms the hook again.
    }
    if (quiet) {
      options.idle_hook();
    } else if (again) {
      ArmIdle();
    }
  }

  const AnswerBudget::Options options;
  mutable std::mutex mu;
  std::size_t held = 0;
  std::size_t building = 0;  // admitted answers not yet built
  std::deque<std::shared_ptr<Waiter>> queue;
  std::uint64_t asked = 0;  // calls of Reserve, to tell a quiet spell
  std::size_t released_since_idle = 0;
  bool idle_pending = false;
};

}  // namespace detail

namespace asio = boost::asio;

// What a reservation and its copies share.
struct AnswerReservation::Hold {
  Hold(std::shared_ptr<detail::BudgetState> state, std::size_t bytes)
      : state(std::move(state)), bytes(bytes) {}
  ~Hold() { state->Release(bytes, building); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  const std::shared_ptr<detail::BudgetState> state;
  std::size_t bytes;
  bool building = true;  // counted among the answers being built
};

void AnswerReservation::Resize(std::size_t bytes) {
  if (hold_ == nullptr) {
    return;
  }
  hold_->state->Resize(hold_->bytes, bytes, std::exchange(hold_->building, false));
  hold_->bytes = bytes;
}

AnswerBudget::AnswerBudget(Options options)
    : state_(std::make_shared<detail::BudgetState>(std::move(options))) {}

AnswerBudget::~AnswerBudget() = default;

std::size_t AnswerBudget::Held() const {
  const std::lock_guard lock(state_->mu);
  return state_->held;
}

std::size_t AnswerBudget::Waiting() const {
  const std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

asio::awaitable<std::optional<AnswerReservation>> AnswerBudget::Reserve(std::size_t estimate,
                                                                        ClientWatch* client) {
  using Stage = detail::Waiter::Stage;
  const std::size_t bytes = estimate == 0 ? state_->options.limit : estimate;
  const auto loop = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Waiter> w;
  {
    const std::lock_guard lock(state_->mu);
    ++state_->asked;
    if (state_->queue.empty() && state_->FitsLocked(bytes)) {
      state_->TakeLocked(bytes);
    } else {
      w = std::make_shared<detail::Waiter>(loop, bytes);
      state_->queue.push_back(w);
    }
  }
  if (w == nullptr) {
    co_return AnswerReservation(std::make_shared<AnswerReservation::Hold>(state_, bytes));
  }

  // Gives the place (or the room found) back if this coroutine is destroyed while it waits.
  struct Guard {
    std::shared_ptr<detail::BudgetState> state;
    std::shared_ptr<detail::Waiter> w;
    ~Guard() {
      if (w != nullptr) {
        state->Abandon(w);
      }
    }
  } guard{state_, w};

  if (client != nullptr) {
    if (client->Gone()) {
      state_->Leave(w);
    } else {
      client->Watch([state = state_, w] { state->Leave(w); });
    }
  }
  Stage stage = Stage::kQueued;
  for (;;) {
    {
      const std::lock_guard lock(state_->mu);
      stage = w->stage;
      if (stage == Stage::kAdmitted) {
        w->stage = Stage::kTaken;
      }
    }
    if (stage != Stage::kQueued) {
      break;
    }
    co_await w->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  guard.w = nullptr;
  if (client != nullptr) {
    client->Unwatch();
  }
  if (stage != Stage::kAdmitted) {
    co_return std::nullopt;
  }
  co_return AnswerReservation(std::make_shared<AnswerReservation::Hold>(state_, bytes));
}

void AnswerSizes::Observe(std::size_t bytes) {
  std::size_t seen = largest_.load(std::memory_order_relaxed);
  while (bytes > seen && !largest_.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}

}  // namespace quillet::http
