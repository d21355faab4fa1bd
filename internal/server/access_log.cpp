/*
 * Builds and writes the per-request access line. AppendAccessLine assembles a JSON object with its
 * members in a fixed order from the request, the response and the handler's error. It takes the
 * client address from RemoteIP, which relies on the trimming and host-splitting helpers here.
 * WriteAccessLine hands the finished line to vlog's held stdout buffer and flushes it either at
 * once or once per loop turn.
 */
#include "internal/server/access_log.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/json/json.h"
#include "common/vlog/duration.h"
#include "common/vlog/format.h"
#include "common/vlog/utf8.h"
#include "common/vlog/vlog.h"

namespace quillet::server {
namespace {

// Code points treated as white space: tab through carriage return, space, 0x85, 0xA0 and the
// listed separators, plus the range 0x2000 to 0x200A.
bool IsUnicodeSpace(int r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Trims white space at both ends one decoded character at a time; a character that is not a space
// stops the trimming on that side.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    int r;
    const std::size_t n = vlog::DecodeRune(s, 0, &r);
    if (!IsUnicodeSpace(r)) {
      break;
    }
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Find the start of the last sequence: at most four bytes back.
    std::size_t start = s.size() - 1;
    // Steps back over continuation bytes, at most three of them, to find where the final sequence
    // starts.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    int r;
    const std::size_t n = vlog::DecodeRune(s, start, &r);
    // The decoded length must reach the end exactly; otherwise the tail is malformed and is kept.
    if (start + n != s.size() || !IsUnicodeSpace(r)) {
      break;
    }
    s.remove_suffix(n);
  }
  return s;
}

// Drops at most one '[' at the front and one ']' at the back, each independently, so "[::1" gives
// "::1".
std::string_view StripBrackets(std::string_view s) {
  if (s.starts_with('[')) {
    s.remove_prefix(1);
  }
  if (s.ends_with(']')) {
    s.remove_suffix(1);
  }
  return s;
}

// The host of "host:port" or "[host]:port"; empty when the address does not split so.
std::string_view PeerHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    // The bracket form needs "]:" right after the host; "[::1]" alone gives empty.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return {};
    }
    return addr.substr(1, close - 1);
  }
  const auto colon = addr.rfind(':');
  // Without brackets, exactly one colon is allowed, so a bare IPv6 address or an address with no
  // port gives empty.
  if (colon == std::string_view::npos || addr.find(':') != colon) {
    return {};
  }
  return addr.substr(0, colon);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  json::AppendEscaped(out, s);
  out.push_back('"');
}

}  // namespace

std::string RemoteIP(const http::Request& r) {
  if (const std::string_view xff = r.GetHeader("X-Forwarded-For"); !xff.empty()) {
    const auto comma = xff.find(',');
    // Only the part before a comma past position zero is trimmed and unbracketed. A header with no
    // comma, or one that starts with a comma, is returned whole as sent.
    if (comma != std::string_view::npos && comma > 0) {
      return std::string(StripBrackets(TrimSpace(xff.substr(0, comma))));
    }
    return std::string(xff);
  }
  if (const std::string_view real = r.GetHeader("X-Real-Ip"); !real.empty()) {
    // X-Real-Ip loses its brackets but is not trimmed.
    return std::string(StripBrackets(real));
  }
  return std::string(PeerHost(r.remote_addr));
}

void AppendAccessLine(std::string& out, const AccessEntry& e) {
  const http::Request& req = e.request;
  // The request's id wins; the response's id is used when the client sent none.
  std::string_view id = req.GetHeader("X-Request-Id");
  if (id.empty()) {
    id = e.response.GetHeader("X-Request-Id");
  }
  out += "{\"time\":\"";
  vlog::AppendRFC3339(out, e.now, vlog::Fraction::kNanos);
  out += "\",\"id\":";
  AppendQuoted(out, id);
  out += ",\"remote_ip\":";
  AppendQuoted(out, RemoteIP(req));
  out += ",\"host\":";
  AppendQuoted(out, req.host);
  out += ",\"method\":";
  AppendQuoted(out, req.method);
  out += ",\"uri\":";
  AppendQuoted(out, req.target);
  out += ",\"user_agent\":";
  AppendQuoted(out, req.GetHeader("User-Agent"));
  out += ",\"status\":";
  // A status of 0 is written as 200.
  out += std::to_string(e.response.status == 0 ? 200 : e.response.status);
  out += ",\"error\":";
  AppendQuoted(out, e.error);
  out += ",\"latency\":";
  // Raw nanoseconds; latency_human is the same value formatted.
  out += std::to_string(e.latency.count());
  out += ",\"latency_human\":\"";
  out += vlog::FormatDuration(e.latency);
  out += "\",\"bytes_in\":";
  // bytes_in is the declared length, or 0 when the request declared none; bytes_out is the body
  // size.
  out += std::to_string(req.content_length.value_or(0));
  out += ",\"bytes_out\":";
  out += std::to_string(e.response.body.size());
  out += "}\n";
}

void WriteAccessLine(const boost::asio::any_io_executor& loop, std::string_view line) {
  // Only a loop that this thread runs will come back to flush this thread's lines.
  const auto* own = loop.target<boost::asio::io_context::executor_type>();
  if (own == nullptr || !own->running_in_this_thread()) {
    vlog::HoldStdout(line);
    vlog::FlushHeldStdout();  // at once, with the same handling of a failed write
    return;
  }
  // A true result from HoldStdout posts the flush, so the lines held during this turn go out
  // together in one write.
  if (vlog::HoldStdout(line)) {
    boost::asio::post(*own, [] { vlog::FlushHeldStdout(); });
  }
}

}  // namespace quillet::server
