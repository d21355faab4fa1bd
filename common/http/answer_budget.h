#pragma once

// A bound on the memory that large answers hold from the moment they are built until they have
// been written out (or their connection dropped). A handler about to build one reserves room
// for it first; while the answers held (and those being built) fill the budget, it waits for
// room, first come first served across every loop, and is woken on its own loop. A client that
// goes away while its request waits gives up its place at once.
//
// Answers are counted at an estimate until they are built, then at their real size: a request
// is let in while its estimate still fits, or when nothing at all is held, so that an answer
// larger than the whole budget is still served, alone. A bound on the answers being built at
// once keeps their statements from taking every database connection and core from small
// requests, whose answers never wait here.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quillet::http {

namespace detail {
struct BudgetState;
}  // namespace detail

// How a handler that waits learns that its client has gone. The session sets one on the request
// while the handler runs; it belongs to the connection's loop.
class ClientWatch {
 public:
  // Whether the client is known to have gone, or its connection to have ended.
  virtual bool Gone() = 0;
  // From now until Unwatch, calls `gone` once on the connection's loop (never from within
  // Watch) when the client goes away or the connection ends. One watch at a time.
  virtual void Watch(std::function<void()> gone) = 0;
  virtual void Unwatch() = 0;

 protected:
  ~ClientWatch() = default;
};

// The room of one answer in its budget, counted until it is released or the last copy of it is
// gone (a copied Response shares its answer's room), on any thread. An empty one counts nothing.
class AnswerReservation {
 public:
  AnswerReservation() = default;

  // Counts `bytes` from now on in place of the estimate: the answer has been built.
  void Resize(std::size_t bytes);
  // Lets go of the room here; it is given back once no copy holds it.
  void Release() { hold_.reset(); }

 private:
  friend class AnswerBudget;
  struct Hold;
  explicit AnswerReservation(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}

  std::shared_ptr<Hold> hold_;
};

class AnswerBudget {
 public:
  struct Options {
    std::size_t limit = std::size_t{64} << 20;
    // Answers being built at once (from room found to Resize); 0: no bound.
    std::size_t max_building = 0;
    // Called on `idle_loop` once every answer has been released, at least `idle_after` bytes
    // having been released since the last call, and no room was asked for during `idle_delay`
    // afterwards: the moment to give memory back. None when unset.
    std::function<void()> idle_hook{};
    boost::asio::any_io_executor idle_loop{};
    std::size_t idle_after = std::size_t{16} << 20;
    std::chrono::milliseconds idle_delay{1000};
  };

  explicit AnswerBudget(Options options);
  ~AnswerBudget();
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // Room for an answer of about `estimate` bytes (0: not known, taken as the whole limit), on
  // the calling coroutine's loop: at once while the answers held leave room for it and nobody
  // waits, else after everyone who asked before. None when `client` (may be null) has gone
  // before room was found.
  boost::asio::awaitable<std::optional<AnswerReservation>> Reserve(std::size_t estimate,
                                                                   ClientWatch* client);

  // The bytes counted now, and the requests waiting for room.
  std::size_t Held() const;
  std::size_t Waiting() const;

 private:
  std::shared_ptr<detail::BudgetState> state_;
};

// The largest answer of one kind seen so far, as the estimate for the next one. 0 until one is
// seen. Thread-safe.
class AnswerSizes {
 public:
  void Observe(std::size_t bytes);
  std::size_t Largest() const { return largest_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> largest_{0};
};

}  // namespace quillet::http
