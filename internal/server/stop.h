#pragma once

// The orderly stop, armed by a positive server.shutdownGrace: on SIGTERM or SIGINT readiness
// turns "not ready", the API listener stops accepting, its connections drain (see
// common/http/drain.h), and the process exits 0 with "server stopped" once none is left, or 1
// with the number of requests cut when the grace runs out first. A second signal ends it at
// once with 1. Without it, signals keep their default action.

#include <chrono>
#include <memory>

#include <boost/asio/signal_set.hpp>

#include "common/healthz/healthz.h"
#include "common/http/drain.h"
#include "common/http/runtime.h"
#include "common/http/server.h"

namespace quillet::server {

class OrderlyStop {
 public:
  OrderlyStop(http::Runtime& rt, healthz::Readiness& readiness, std::chrono::seconds grace);
  OrderlyStop(const OrderlyStop&) = delete;
  OrderlyStop& operator=(const OrderlyStop&) = delete;

  // What the API listener's options take to drain.
  const std::shared_ptr<http::Drain>& Drain() const { return drain_; }
  // Starts watching the signals for the API listener `api`, which must live as long as the
  // runtime runs. Call before the runtime runs.
  void Arm(http::Server* api);
  // After the runtime has returned: ends the process if it stopped here, else returns.
  void ExitIfStopped();

 private:
  void OnSignal(int signal);

  http::Runtime& rt_;
  healthz::Readiness& readiness_;
  std::chrono::seconds grace_;
  std::shared_ptr<http::Drain> drain_;
  boost::asio::signal_set signals_;
  http::Server* api_ = nullptr;
  bool stopping_ = false;
  int exit_code_ = -1;  // set on Main once the stop has ended
};

}  // namespace quillet::server
