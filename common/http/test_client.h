#pragma once

// A blocking raw-socket HTTP/1 client for tests: sends bytes exactly as given and reads
// answers byte for byte, so that tests see the wire as a peer does. Every read waits at most
// kReadTimeout, a generous bound on events that should come at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::http::testing {

inline constexpr std::chrono::seconds kReadTimeout{10};

struct Answer {
  std::string status_line;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // head and body as received

  // First value of `name` (letter case ignored), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

class RawClient {
 public:
  // Connects to 127.0.0.1:port; Connected() tells whether that worked.
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  bool Send(std::string_view data);
  void ShutdownWrite();
  // Closes with a reset instead of an orderly end.
  void Reset();

  // Reads one answer framed by its Content-Length (none for HEAD, 1xx, 204 and 304), or by
  // the end of the connection when it has no length. nullopt when the connection ended or the
  // wait timed out first.
  std::optional<Answer> ReadAnswer(bool head_request = false);
  // Whether the peer ends the connection (end or reset) within `wait`, with no byte before it.
  bool ClosedWithin(std::chrono::milliseconds wait);
  // Everything until the peer ends the connection. `closed` tells whether it did (end or
  // reset) within the wait, as opposed to the wait running out.
  std::string ReadToEnd(bool* closed = nullptr);

 private:
  // Appends what arrives to buffered_; false on end, reset or timeout.
  bool Fill();

  int fd_ = -1;
  std::string buffered_;
};

// Sends `request` on a new connection and reads the answer to it.
std::optional<Answer> RoundTrip(std::uint16_t port, std::string_view request,
                                bool head_request = false);

}  // namespace quillet::http::testing
