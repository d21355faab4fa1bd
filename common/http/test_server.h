#pragma once

// A listener on 127.0.0.1 for tests, whose loops run on a background thread while the object
// lives.

#include <cstdint>
#include <memory>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "common/error/error.h"
#include "common/http/runtime.h"
#include "common/http/server.h"

namespace quillet::http::testing {

class TestServer {
 public:
  // Listens on a free port; a failure is a test failure, and Port() then gives 0.
  TestServer(unsigned threads, ServerOptions options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool Listening() const { return server_ != nullptr; }
  std::uint16_t Port() const { return server_ ? server_->Port() : 0; }
  const std::shared_ptr<const ServerOptions>& Options() const { return server_->Options(); }

  // Starts serving HTTP/1 (or each connection through `on_connection`) and runs the loops.
  void Serve(Server::ConnectionHandler on_connection = {});

 private:
  Runtime runtime_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace quillet::http::testing
