/*
 * Implements the raw test client. Each RawClient owns one blocking loopback socket whose reads and
 * writes give up after kReadTimeout. Bytes read beyond the answer being parsed stay in buffered_
 * for the next call. ReadAnswer pulls bytes through Fill until a whole head is buffered, splits it
 * into status and fields, then takes the body by Content-Length or up to the end of the
 * connection. ClosedWithin keeps any byte it catches in buffered_, and ReadToEnd returns buffered_
 * with the rest, so these calls can be mixed on one connection.
 */
#include "common/http/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstring>

namespace quillet::http::testing {

bool RawClient::ClosedWithin(std::chrono::milliseconds wait) {
  // A byte already held means the peer sent something, so this is not a close with no byte before
  // it.
  if (!buffered_.empty()) {
    return false;
  }
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
    return false;
  }
  char c;
  const ssize_t n = ::recv(fd_, &c, 1, 0);
  if (n == 1) {
    buffered_.push_back(c);
    return false;
  }
  // n is 0 for an orderly end; otherwise recv failed, and only a reset counts as closed, never a
  // timeout.
  return n == 0 || errno == ECONNRESET;
}

std::optional<std::string> Answer::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) {
      return v;
    }
  }
  return std::nullopt;
}

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    return;
  }
  timeval tv{};
  // Whole seconds only, with tv_usec left at 0, so each blocking recv or send gives up after 10
  // seconds.
  tv.tv_sec = kReadTimeout.count();
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool RawClient::Send(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawClient::Reset() {
  linger lg{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd_);
  fd_ = -1;
}

bool RawClient::Fill() {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<Answer> RawClient::ReadAnswer(bool head_request) {
  std::size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) {
      return std::nullopt;
    }
  }
  Answer a;
  // The head keeps the CRLF that ends its last field line, so every line parsed below ends with
  // CRLF; for example "HTTP/1.1 200 OK\r\nA: b\r\n" gives two lines.
  const std::string head = buffered_.substr(0, end + 2);
  std::size_t pos = head.find("\r\n");
  a.status_line = head.substr(0, pos);
  // The code starts at offset 9: in "HTTP/1.1 204 No Content" that is "204", and atoi stops at the
  // space after it.
  if (a.status_line.size() >= 12) {
    a.status = std::atoi(a.status_line.c_str() + 9);
  }
  pos += 2;
  while (pos < head.size()) {
    const std::size_t eol = head.find("\r\n", pos);
    const std::string line = head.substr(pos, eol - pos);
    pos = eol + 2;
    const std::size_t colon = line.find(':');
    // A line with no colon becomes a field whose name is the whole line and whose value is empty;
    // only leading spaces of a value are dropped.
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    a.headers.emplace_back(line.substr(0, colon), value);
  }
  buffered_.erase(0, end + 4);

  // These answers end at the blank line whatever Content-Length says, so reading on would wait for
  // bytes that never come.
  const bool no_body = head_request || a.status < 200 || a.status == 204 || a.status == 304;
  if (!no_body) {
    if (std::optional<std::string> cl = a.Header("Content-Length")) {
      const std::size_t want = std::stoul(*cl);
      while (buffered_.size() < want) {
        if (!Fill()) {
          return std::nullopt;
        }
      }
      a.body = buffered_.substr(0, want);
      buffered_.erase(0, want);
    } else {
      // Without a length the body is whatever arrives until the end, a reset or the read timeout,
      // all taken alike.
      while (Fill()) {
      }
      a.body = std::move(buffered_);
      buffered_.clear();
    }
  }
  // The blank line left out of head is put back, so raw holds the bytes this answer took off the
  // wire.
  a.raw = head + "\r\n" + a.body;
  return a;
}

std::string RawClient::ReadToEnd(bool* closed) {
  bool ended = false;
  for (;;) {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n > 0) {
      buffered_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    ended = n == 0 || errno == ECONNRESET;
    break;
  }
  if (closed != nullptr) {
    *closed = ended;
  }
  std::string out = std::move(buffered_);
  buffered_.clear();
  return out;
}

std::optional<Answer> RoundTrip(std::uint16_t port, std::string_view request, bool head_request) {
  RawClient client(port);
  if (!client.Connected() || !client.Send(request)) {
    return std::nullopt;
  }
  return client.ReadAnswer(head_request);
}

}  // namespace quillet::http::testing
