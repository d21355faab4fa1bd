#pragma once

// Limits that every HTTP/1 listener applies unless its ServerOptions say otherwise. They keep a
// slow, silent or oversized peer from holding a connection or memory without bound.

#include <chrono>
#include <cstddef>

namespace quillet::http {

// The whole request head (request line and header fields) must arrive within this time of its
// first byte; for the first request of a connection, of the accept.
inline constexpr std::chrono::milliseconds kReadHeaderTimeout = std::chrono::seconds(60);

// The request body must arrive within this time once the head is complete.
inline constexpr std::chrono::milliseconds kReadBodyTimeout = std::chrono::seconds(60);

// An answer must be handed to the peer within this time.
inline constexpr std::chrono::milliseconds kWriteTimeout = std::chrono::seconds(60);

// A kept-alive connection with no byte of a next request for this long is closed.
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(75);

// The request head may take 1 MiB plus 4096 bytes; a longer one is answered 431.
inline constexpr std::size_t kMaxHeaderBytes = (std::size_t{1} << 20) + 4096;

// The largest request body read into memory; a larger one is answered 413. The service's only
// body is a small search request, and the bound keeps a request from growing without limit.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;

}  // namespace quillet::http
