#pragma once

namespace quillet::server {

// Brings the service up and serves the API until the listener fails. Never returns: every
// way out ends the process through a Fatal log entry.
[[noreturn]] void Start();

}  // namespace quillet::server
