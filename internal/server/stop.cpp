/*
 * Implements the orderly stop. Arm registers SIGTERM and SIGINT on Main and waits for one. The
 * first signal reports the service as stopping, closes the API listener, starts the drain, waits
 * again for signals, and spawns a task on Main. That task waits up to grace_ for the drain,
 * records exit_code_ and stops the runtime. Once rt.Run has returned, ExitIfStopped turns that
 * code into the process exit. stopping_ and exit_code_ are only touched from handlers and tasks on
 * Main.
 */
#include "internal/server/stop.h"

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/vlog/vlog.h"
#include "internal/repository/models.h"

namespace quillet::server {

namespace asio = boost::asio;

OrderlyStop::OrderlyStop(http::Runtime& rt, healthz::Readiness& readiness,
                         std::chrono::seconds grace)
    : rt_(rt),
      readiness_(readiness),
      grace_(grace),
      drain_(std::make_shared<http::Drain>(rt)),
      signals_(rt.Main()) {}

void OrderlyStop::Arm(http::Server* api) {
  api_ = api;
  signals_.add(SIGTERM);
  signals_.add(SIGINT);
  // Only a successful wait reaches OnSignal. A wait that ends with an error code, such as a
  // cancelled set, leaves the signal unhandled.
  signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
    if (!ec) {
      OnSignal(signal);
    }
  });
}

void OrderlyStop::OnSignal(int signal) {
  // A second signal does not wait for the grace. It exits 1 at once, skipping CloseIdle and the
  // stdout flush in ExitIfStopped.
  if (stopping_) {
    vlog::Error("second signal, stopping at once", "signal", ::strsignal(signal));
    ::_exit(1);
  }
  stopping_ = true;
  vlog::Info("stopping server", "signal", ::strsignal(signal), "grace",
             std::to_string(grace_.count()) + "s");
  // Readiness turns to stopping first, then the listener stops accepting, then the drain of the
  // connections already open begins.
  readiness_.SetStopping();
  api_->Close();
  drain_->Start();
  // Each async_wait delivers one signal, so this new wait is what lets a second signal reach the
  // check above.
  signals_.async_wait([this](const boost::system::error_code& ec, int next) {
    if (!ec) {
      OnSignal(next);
    }
  });
  asio::co_spawn(
      rt_.Main(),
      [this]() -> asio::awaitable<void> {
        // True means the drain finished within grace_. False means the grace ran out with requests
        // still open, and their count is logged.
        const bool done = co_await drain_->WaitDone(grace_);
        if (done) {
          vlog::Info("server stopped");
          exit_code_ = 0;
        } else {
          vlog::Error("server stopped before its requests finished", "cut", drain_->Requests());
          exit_code_ = 1;
        }
        // Stopping the runtime makes rt.Run return in the caller, which then calls ExitIfStopped
        // with exit_code_ already 0 or 1.
        rt_.Stop();
      },
      asio::detached);
}

void OrderlyStop::ExitIfStopped() {
  // A value of -1 means no stop has completed, so the runtime returned for another reason and the
  // caller goes on to its Fatal entry.
  if (exit_code_ < 0) {
    return;
  }
  // Every other loop has been joined: idle database connections say goodbye to their servers,
  // those of requests cut short end with the process.
  if (repository::dbHandle != nullptr) {
    repository::dbHandle->CloseIdle();
  }
  // _exit skips the thread-end flush: access lines this thread still holds go out now.
  vlog::FlushHeldStdout();
  ::_exit(exit_code_);
}

}  // namespace quillet::server
