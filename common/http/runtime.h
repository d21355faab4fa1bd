#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quillet::http {

// One event loop per thread ("thread per core"). Loop 0 is Main and runs on the thread that
// calls Run(); accept loops live there. Accepted connections are spread round-robin over all
// loops, Main included, and each connection stays on its loop for life, so a connection's state
// is never touched by two threads.
class Runtime {
 public:
  explicit Runtime(unsigned threads = std::thread::hardware_concurrency());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& Main();
  // Every loop, Main being loop 0; for posting work to each of them.
  std::size_t Loops() const { return loops_.size(); }
  boost::asio::io_context& Loop(std::size_t i) { return *loops_[i]; }
  // The loop for the next connection. Thread-safe.
  boost::asio::any_io_executor NextWorker();

  // Runs the other loops on threads of their own and Main on the calling thread; returns when
  // Main runs out of work or Stop() is called, after stopping and joining the other loops. Runs
  // once per Runtime.
  void Run();
  // Makes Run() return soon. Thread-safe; open connections are dropped.
  void Stop();

  // Asks every loop to hand the memory that the allocator keeps free on its thread back to
  // the system: for a quiet moment after large answers, not for every request. Thread-safe.
  void GiveBackMemory();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<Guard> guards_;  // keep the other loops running while they have nothing to do
  std::atomic<std::size_t> next_{0};
};

}  // namespace quillet::http
