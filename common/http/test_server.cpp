/*
 * Runs a Server for tests: the constructor only listens, Serve queues the accept loop on the main
 * loop and then starts the thread that runs the loops, and the destructor stops and joins that
 * thread before the server is destroyed.
 */
#include "common/http/test_server.h"

#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

namespace quillet::http::testing {

TestServer::TestServer(unsigned threads, ServerOptions options) : runtime_(threads) {
  // Port 0 lets the system pick a free port, which Port() then reports.
  auto server =
      Server::Listen(runtime_, boost::asio::ip::make_address("127.0.0.1"), 0, std::move(options));
  if (!server) {
    ADD_FAILURE() << server.error().Text();
    return;
  }
  server_ = std::move(*server);
}

TestServer::~TestServer() {
  runtime_.Stop();
  if (thread_.joinable()) {
    thread_.join();
  }
  server_.reset();
}

void TestServer::Serve(Server::ConnectionHandler on_connection) {
  boost::asio::co_spawn(runtime_.Main(), server_->Serve(std::move(on_connection)),
                        boost::asio::detached);
  // Serve may run only once: assigning to a thread_ that is still joinable ends the program.
  thread_ = std::thread([this] { runtime_.Run(); });
}

}  // namespace quillet::http::testing
