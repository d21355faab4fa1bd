#include "common/http/runtime.h"

#include <malloc.h>

#include <algorithm>

#include <boost/asio/post.hpp>

// mimalloc's, when the binary links it in place of the C library's allocator: it keeps free
// pages per thread, and a thread gives them back when it collects.
extern "C" __attribute__((weak)) void mi_collect(bool force) noexcept;

namespace quillet::http {

Runtime::Runtime(unsigned threads) {
  const unsigned n = std::max(1u, threads);
  for (unsigned i = 0; i < n; ++i) {
    // Each loop is only ever run by one thread.
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
  }
  for (unsigned i = 1; i < n; ++i) {
    guards_.push_back(boost::asio::make_work_guard(*loops_[i]));
  }
}

Runtime::~Runtime() { Stop(); }

boost::asio::io_context& Runtime::Main() { return *loops_[0]; }

boost::asio::any_io_executor Runtime::NextWorker() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->get_executor();
}

void Runtime::Run() {
  std::vector<std::jthread> threads;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    threads.emplace_back([loop = loops_[i].get()] { loop->run(); });
  }
  loops_[0]->run();
  for (Guard& g : guards_) {
    g.reset();
  }
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    loops_[i]->stop();
  }
}

void Runtime::GiveBackMemory() {
  if (mi_collect == nullptr) {
    // The C library's allocator trims every arena from one thread.
    boost::asio::post(Main(), [] { malloc_trim(0); });
    return;
  }
  for (auto& loop : loops_) {
    boost::asio::post(*loop, [] { mi_collect(true); });
  }
}

void Runtime::Stop() {
  for (auto& loop : loops_) {
    loop->stop();
  }
}

}  // namespace quillet::http
