/*
 * Helpers for the HTTP/1 session: they map a parser error to a refusal, detect "Expect:
 * 100-continue", log a caught handler fault with a stack trace, and watch a socket for a client
 * that left. Each Watch call creates a fresh shared State. Arm starts a read-readiness wait bound
 * to that state's cancellation signal. When the wait completes, it either re-arms, calls `gone`
 * once, or does nothing because Unwatch has already cleared the state.
 */
#include "common/http/session.h"

#include <poll.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/beast/http/error.hpp>

#include "common/vlog/vlog.h"

namespace quillet::http::detail {

Rejection RejectionFor(boost::system::error_code parse_error, std::string_view head) {
  namespace bhttp = boost::beast::http;
  // Only Beast HTTP parser errors share need_more's category; any other error yields a
  // default-constructed Rejection.
  if (parse_error.category() != bhttp::make_error_code(bhttp::error::need_more).category()) {
    return Rejection{};
  }
  switch (static_cast<bhttp::error>(parse_error.value())) {
    case bhttp::error::header_limit:
      return Rejection{Refusal::kHeaderTooLarge, ""};
    case bhttp::error::body_limit:
      return Rejection{Refusal::kBodyTooLarge, ""};
    case bhttp::error::bad_transfer_encoding:
    case bhttp::error::bad_content_length:
    case bhttp::error::multiple_content_length:
      // The parser stops at the first conflict between framing headers; an unsupported coding
      // among them is the better answer.
      if (!TransferEncodingSupported(RawHeaderValues(head, "Transfer-Encoding"))) {
        return Rejection{Refusal::kUnsupportedTransferEncoding, ""};
      }
      return Rejection{Refusal::kBadRequest, ""};
    default:
      return Rejection{Refusal::kBadRequest, ""};
  }
}

bool ExpectsContinue(const Request& req) {
  // Only version 11 honours the expectation; the header value is compared without regard to case.
  return req.version == 11 && EqualsIgnoreCase(req.GetHeader("Expect"), "100-continue");
}

void LogPanic(std::string_view remote_addr, std::string_view what, std::string_view prefix) {
  std::string line(prefix);
  line += remote_addr;
  line += ": ";
  line += what;
  line += '\n';
  // The trace is capped at kMaxStackTraceBytes and follows the message line.
  line += StackTrace(kMaxStackTraceBytes);
  vlog::Diagnostic(line);
}

bool SocketClientWatch::Gone() {
  if (!socket_.is_open()) {
    return true;
  }
  // A zero timeout makes this a non-blocking check. POLLRDHUP reports the peer's half-close even
  // while unread request bytes make the socket readable.
  pollfd p{.fd = socket_.native_handle(), .events = POLLRDHUP, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void SocketClientWatch::Watch(std::function<void()> gone) {
  // Replacing any earlier watch leaves at most one active state per object.
  Unwatch();
  state_ = std::make_shared<State>();
  state_->gone = std::move(gone);
  Arm();
}

void SocketClientWatch::Unwatch() {
  if (state_ == nullptr) {
    return;
  }
  state_->active = false;
  // Terminal cancellation completes the pending wait with an error. The lambda's own reference
  // keeps State alive until then, and `active` being false makes it return without calling `gone`.
  state_->cancel.emit(boost::asio::cancellation_type::terminal);
  state_.reset();
}

void SocketClientWatch::Arm() {
  socket_.async_wait(
      boost::asio::ip::tcp::socket::wait_read,
      boost::asio::bind_cancellation_slot(
          state_->cancel.slot(), [this, state = state_](boost::system::error_code ec) {
            if (!state->active) {
              return;  // unwatched meanwhile; this watch may be gone
            }
            if (!ec && !Gone()) {
              Arm();  // bytes of a next request: wait for what comes after them
              return;
            }
            state->active = false;
            // Moving the callback out first means State no longer holds it; `this` is not used
            // after the call.
            const std::function<void()> gone = std::move(state->gone);
            gone();
          }));
}

}  // namespace quillet::http::detail
