#pragma once

namespace quillet::server {

// Brings the service up and serves the API until the listener fails or an orderly stop ends
// (server.shutdownGrace, see stop.h). Never returns: every other way out ends the process
// through a Fatal log entry.
[[noreturn]] void Start();

}  // namespace quillet::server
