/*
 * Drives the budget from coroutines on io_contexts that each test runs in short slices, then
 * checks what Reserve handed back, in what order and on which thread. Asker records one request's
 * outcome and TestClient stands in for a connection whose client the test sends away. Each
 * `run_for` returns once the loop has no more work, so `restart` must come before the next slice.
 */
#include "common/http/answer_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace quillet::http {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;

// A client that the test sends away.
class TestClient final : public ClientWatch {
 public:
  explicit TestClient(asio::io_context& loop) : loop_(loop) {}
  bool Gone() override { return gone_; }
  void Watch(std::function<void()> gone) override { callback_ = std::move(gone); }
  void Unwatch() override { callback_ = nullptr; }
  // Posts the callback instead of calling it, as a connection would from its own loop; `exchange`
  // clears it so that it runs at most once.
  void Leave() {
    gone_ = true;
    if (callback_) {
      asio::post(loop_, std::exchange(callback_, nullptr));
    }
  }

 private:
  asio::io_context& loop_;
  std::function<void()> callback_;
  bool gone_ = false;
};

// One request asking for room: what it got, once it has an answer.
struct Asker {
  // Empty until Reserve has returned; then holds Reserve's result, which is itself empty when the
  // request was refused.
  std::optional<std::optional<AnswerReservation>> got;
  std::thread::id thread;

  void Ask(asio::io_context& loop, AnswerBudget& budget, std::size_t estimate,
           ClientWatch* client = nullptr, std::vector<std::string>* order = nullptr,
           std::string name = "") {
    // The coroutine writes through `this`, so an Asker must live as long as the coroutine can
    // still resume.
    asio::co_spawn(
        loop,
        [this, &budget, estimate, client, order, name]() -> asio::awaitable<void> {
          auto room = co_await budget.Reserve(estimate, client);
          thread = std::this_thread::get_id();
          if (order != nullptr) {
            order->push_back(name);
          }
          got.emplace(std::move(room));
        },
        asio::detached);
  }
  bool Admitted() const { return got && *got; }
  bool Refused() const { return got && !*got; }
};

TEST(AnswerBudgetTest, RoomIsGivenInArrivalOrderAndOversizeAnswersWaitToBeAlone) {
  asio::io_context loop;
  AnswerBudget budget({.limit = 100});
  std::vector<std::string> order;
  Asker first, big, small, oversize;
  first.Ask(loop, budget, 60, nullptr, &order, "first");
  loop.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(first.Admitted());
  // 50 does not fit beside 60; 10 would, but comes after it; 500 waits until nothing is held.
  big.Ask(loop, budget, 50, nullptr, &order, "big");
  small.Ask(loop, budget, 10, nullptr, &order, "small");
  oversize.Ask(loop, budget, 500, nullptr, &order, "oversize");
  loop.restart();
  loop.run_for(std::chrono::milliseconds(10));
  // Worked case: 60 held leaves 40, so 50 queues; 10 would fit but queues behind it, because a
  // newcomer is let in at once only while the queue is empty.
  EXPECT_EQ(budget.Waiting(), 3u);
  EXPECT_EQ(budget.Held(), 60u);

  // Built smaller than estimated: room for the next at once.
  (*first.got)->Resize(40);
  loop.restart();
  loop.run_for(std::chrono::milliseconds(10));
  // After Resize(40): 50 fits in the 60 left (90 held), 10 fits in the last 10 (100 held), and 500
  // neither fits nor finds the budget empty.
  EXPECT_TRUE(big.Admitted());
  EXPECT_TRUE(small.Admitted());
  EXPECT_EQ(budget.Held(), 100u);
  EXPECT_FALSE(oversize.got);

  (*first.got)->Release();
  (*big.got)->Release();
  loop.restart();
  loop.run_for(std::chrono::milliseconds(10));
  // 40 and 50 are back, but an answer larger than the limit is let in only when `held` is 0.
  EXPECT_FALSE(oversize.got) << "10 bytes are still held";
  (*small.got)->Release();
  loop.restart();
  loop.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(oversize.Admitted());
  EXPECT_EQ(budget.Held(), 500u);
  EXPECT_THAT(order, ElementsAre("first", "big", "small", "oversize"));

  // An unknown size (0) counts as the whole budget until the answer is built.
  Asker unknown;
  // Resetting the optional drops the last copy, so the 500 is released before the next request
  // asks.
  oversize.got.reset();
  unknown.Ask(loop, budget, 0);
  loop.restart();
  loop.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(unknown.Admitted());
  // An estimate of 0 is counted as the whole limit of 100.
  EXPECT_EQ(budget.Held(), 100u);
  unknown.got.reset();
  // The Hold destructor releases synchronously, so no loop slice is needed before checking.
  EXPECT_EQ(budget.Held(), 0u);
}

TEST(AnswerBudgetTest, OnlySoManyAnswersAreBuiltAtOnce) {
  asio::io_context loop;
  AnswerBudget budget({.limit = 100, .max_building = 1});
  Asker first, second, third;
  first.Ask(loop, budget, 10);
  second.Ask(loop, budget, 10);
  third.Ask(loop, budget, 10);
  loop.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(first.Admitted());
  // 30 of 100 would fit, but `building` is 1 and `max_building` is 1.
  EXPECT_EQ(budget.Waiting(), 2u) << "room enough, but one answer is being built";
  // Built: the next one is built while this one is written.
  (*first.got)->Resize(10);
  loop.restart();
  loop.run_for(std::chrono::milliseconds(10));
  // Resize ends the first answer's building, which lets exactly one more in.
  ASSERT_TRUE(second.Admitted());
  EXPECT_FALSE(third.got);
  // Given up before it was built (its statement failed): the turn passes on as well.
  second.got.reset();
  loop.restart();
  loop.run_for(std::chrono::milliseconds(10));
  // Dropping an admitted but unbuilt reservation both frees its 10 bytes and ends its building, so
  // the third gets in: 10 + 10 = 20 held.
  EXPECT_TRUE(third.Admitted());
  EXPECT_EQ(budget.Held(), 20u);
}

TEST(AnswerBudgetTest, AClientThatGoesAwayGivesUpItsPlace) {
  asio::io_context loop;
  AnswerBudget budget({.limit = 100});
  TestClient leaving(loop), gone_before(loop);
  gone_before.Leave();
  Asker holder, head, gone, behind;
  holder.Ask(loop, budget, 100);
  head.Ask(loop, budget, 100, &leaving);
  gone.Ask(loop, budget, 10, &gone_before);
  behind.Ask(loop, budget, 10);
  loop.run_for(std::chrono::milliseconds(10));
  // Reserve calls Leave before its first wait when the client is already gone, so this request is
  // refused without ever being admitted.
  EXPECT_TRUE(gone.Refused()) << "gone before it asked";
  EXPECT_EQ(budget.Waiting(), 2u);

  // The head of the queue leaves; the one behind it still waits for room, then gets it.
  leaving.Leave();
  loop.restart();
  loop.run_for(std::chrono::milliseconds(10));
  // Leaving takes the head out of the queue; the one behind is then tried but still cannot fit
  // beside the 100 held.
  EXPECT_TRUE(head.Refused());
  EXPECT_EQ(budget.Waiting(), 1u);
  holder.got.reset();
  loop.restart();
  loop.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(behind.Admitted());
  EXPECT_EQ(budget.Held(), 10u);

  // A coroutine destroyed while it waits (its loop ended) leaves nothing behind.
  {
    asio::io_context doomed;
    Asker lost;
    // 95 does not fit beside the 10 held, so this request queues; destroying its loop destroys the
    // waiting frame, whose guard takes it out of the queue.
    lost.Ask(doomed, budget, 95);
    doomed.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(budget.Waiting(), 1u);
  }
  EXPECT_EQ(budget.Waiting(), 0u);
  behind.got.reset();
  EXPECT_EQ(budget.Held(), 0u);
}

TEST(AnswerBudgetTest, WaitersOfOtherLoopsKeepTheirOrderAndWakeOnTheirOwnLoop) {
  AnswerBudget budget({.limit = 100});
  asio::io_context a, b;
  auto work_a = asio::make_work_guard(a);
  auto work_b = asio::make_work_guard(b);
  std::promise<std::thread::id> thread_a, thread_b;
  std::jthread run_a([&] {
    thread_a.set_value(std::this_thread::get_id());
    a.run();
  });
  std::jthread run_b([&] {
    thread_b.set_value(std::this_thread::get_id());
    b.run();
  });
  const auto ask = [&](asio::io_context& loop, std::size_t bytes) {
    auto woken = std::make_shared<std::promise<std::thread::id>>();
    asio::co_spawn(
        loop,
        [&budget, bytes, woken]() -> asio::awaitable<void> {
          auto room = co_await budget.Reserve(bytes, nullptr);
          woken->set_value(std::this_thread::get_id());
        },
        asio::detached);
    return woken->get_future();
  };
  const auto waiting = [&](std::size_t n) {
    // Other threads do the queueing, so poll for up to about two seconds instead of assuming
    // timing.
    for (int i = 0; i < 2000 && budget.Waiting() != n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return budget.Waiting();
  };
  std::optional<AnswerReservation> blocker;
  std::promise<void> blocked;
  asio::co_spawn(
      a,
      [&]() -> asio::awaitable<void> {
        blocker = co_await budget.Reserve(60, nullptr);
        blocked.set_value();
      },
      asio::detached);
  // Makes sure 60 is held before the others ask, so that both of them queue.
  blocked.get_future().wait();
  auto on_b = ask(b, 50);
  ASSERT_EQ(waiting(1), 1u);
  // 10 would fit beside the 60 held, but 50 asked first.
  auto on_a = ask(a, 10);
  ASSERT_EQ(waiting(2), 2u);
  // Both are admitted in one pass (50 then 10), but each resumes on its own loop's thread because
  // the wake is posted to each waiter's executor.
  blocker.reset();  // released on a third thread
  EXPECT_EQ(on_b.get(), thread_b.get_future().get());
  EXPECT_EQ(on_a.get(), thread_a.get_future().get());
  work_a.reset();
  work_b.reset();
}

TEST(AnswerBudgetTest, TheIdleHookRunsAfterAQuietSpellOnly) {
  asio::io_context loop;
  int calls = 0;
  AnswerBudget budget({.limit = 100,
                       .idle_hook = [&] { ++calls; },
                       .idle_loop = loop.get_executor(),
                       .idle_after = 50,
                       .idle_delay = std::chrono::milliseconds(20)});
  Asker one, two;
  one.Ask(loop, budget, 40);
  loop.run_for(std::chrono::milliseconds(5));
  // 40 is less than `idle_after`, so no idle timer is armed.
  one.got.reset();  // 40 released: below idle_after
  loop.restart();
  loop.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls, 0);

  one.Ask(loop, budget, 40);
  loop.restart();
  loop.run_for(std::chrono::milliseconds(5));
  // 80 bytes released since the last hook call, with nothing held: the timer is armed and
  // remembers the current ask count.
  one.got.reset();            // 80 released since: armed
  // This request raises the ask count and holds 10 bytes when the timer fires, so no hook call is
  // made then.
  two.Ask(loop, budget, 10);  // but asked for again within the delay
  loop.restart();
  loop.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls, 0);
  // Releasing the last 10 re-arms the timer; after 20 quiet ms the hook runs and the released
  // count starts again from 0.
  two.got.reset();  // quiet from here on
  loop.restart();
  loop.run_for(std::chrono::milliseconds(60));
  EXPECT_EQ(calls, 1);
  loop.restart();
  loop.run_for(std::chrono::milliseconds(60));
  // Nothing more was released, so the hook is not armed again.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quillet::http
