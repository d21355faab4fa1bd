/*
 * Turns raw HTTP request heads into checked Request fields, and turns handler Responses into wire
 * fields and bytes. FinishRequest runs after parsing: it checks Transfer-Encoding and Host, then
 * lets ParseTarget split the target into path, query and host. A Rejection it returns becomes
 * bytes through RawAnswer. On the way out, ShapeAnswer decides the status, which handler fields
 * pass and which the server adds, handing each field to a FieldSink. SerializeResponse wraps that
 * with an HTTP/1 status line and the body, while ShapeAnswer can also serve HTTP/2. Small helpers
 * format peer endpoints and stack traces.
 */
#include "common/http/wire.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <boost/beast/http/status.hpp>

#include "common/http/percent.h"
#include "common/http/sniff.h"
#include "common/http/text.h"

namespace quillet::http::detail {
namespace {

// ASCII only and independent of locale, so no byte above 0x7F ever counts as a letter.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Each '%' must be followed by two hex digits, judged by HexValue returning a non-negative value:
// "/a%2F" passes, while "/a%2" and "/a%zz" fail. A string with no '%' always passes.
bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return false;
      }
      i += 2;
    }
  }
  return true;
}

// Calls `fn` with each token of a comma-separated list, blanks trimmed, empty ones skipped.
template <class Fn>
void ForEachToken(std::string_view list, Fn fn) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view token = TrimBlanks(list.substr(0, comma));
    if (!token.empty()) {
      fn(token);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    // Continuing past the comma means "close,,keep-alive" yields two tokens, and a trailing comma
    // ends the loop on an empty list.
    list.remove_prefix(comma + 1);
  }
}

// Accepts letters, digits and the listed punctuation. Any other byte, such as a blank, a slash or
// a non-ASCII byte, makes FinishRequest refuse the Host header.
bool ValidHostByte(char c) {
  static constexpr std::string_view kExtra = "-._~!$&'()*+,;=:[]%@";
  return IsAlpha(c) || IsDigit(c) || kExtra.find(c) != std::string_view::npos;
}

// Characters that would let a handler's value end its field early.
constexpr std::string_view kLineBreaking("\r\n\0", 3);

// Fields that only mean something to an HTTP/1 connection.
bool ConnectionSpecific(std::string_view name) {
  return EqualsIgnoreCase(name, "Keep-Alive") || EqualsIgnoreCase(name, "Proxy-Connection") ||
         EqualsIgnoreCase(name, "Upgrade");
}

// Writes one field line in HTTP/1 form. `value` must already be free of CR and LF, as ShapeAnswer
// ensures.
void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

bool HasCloseToken(std::string_view value) {
  bool close = false;
  // Matches whole tokens only, ignoring case: "Close, upgrade" gives true, "closed" gives false.
  ForEachToken(value, [&](std::string_view t) { close = close || EqualsIgnoreCase(t, "close"); });
  return close;
}

// Room for "Sun, 06 Nov 1994 08:49:37 GMT" with a year of any length.
constexpr std::size_t kHttpDateRoom = 40;

// The date as a Date field writes it, into `out`.
std::string_view FormatHttpDate(std::array<char, kHttpDateRoom>& out,
                                std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r gives UTC fields, matching the trailing "GMT". tm_wday and tm_mon index the name
  // tables directly, with 0 being Sunday and January.
  gmtime_r(&secs, &tm);
  char* p = out.data();
  auto put = [&p](std::string_view text) { p = std::copy(text.begin(), text.end(), p); };
  auto two_digits = [&p](int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  put(kDays[tm.tm_wday]);
  put(", ");
  two_digits(tm.tm_mday);
  put(" ");
  put(kMonths[tm.tm_mon]);
  put(" ");
  // The year goes through to_chars because it may be longer than two digits. A four-digit year
  // makes 29 bytes, well inside the 40-byte buffer.
  p = std::to_chars(p, out.data() + out.size(), tm.tm_year + 1900).ptr;
  put(" ");
  two_digits(tm.tm_hour);
  put(":");
  two_digits(tm.tm_min);
  put(":");
  two_digits(tm.tm_sec);
  put(" GMT");
  // The view points into `out`, so the array must outlive every use of the result; ShapeAnswer
  // hands it straight to the sink.
  return std::string_view(out.data(), static_cast<std::size_t>(p - out.data()));
}

// backtrace_symbols gives "file(mangled+0x1f) [0xaddr]"; the mangled name is made readable.
std::string Demangled(std::string_view frame) {
  const std::size_t open = frame.find('(');
  const std::size_t plus = frame.find('+', open);
  // The frame is returned unchanged when there is no '(' or '+', or when the name between them is
  // empty, as in "file(+0x1f)".
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(frame);
  }
  // For "app(_ZN1a1bEv+0x1f) [0x4005]" this is "_ZN1a1bEv", and the result becomes
  // "app(a::b()+0x1f) [0x4005]".
  const std::string mangled(frame.substr(open + 1, plus - open - 1));
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. A non-zero
  // status, as for a plain C name, keeps the frame as it was.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !name) {
    return std::string(frame);
  }
  std::string out(frame.substr(0, open + 1));
  out += name.get();
  out += frame.substr(plus);
  return out;
}

}  // namespace

// Must agree with the status lines RawAnswer writes. The final return covers values outside the
// enumerators, which the switch never reaches.
int RefusalStatus(Refusal r) {
  switch (r) {
    case Refusal::kBadRequest:
      return 400;
    case Refusal::kHeaderTooLarge:
      return 431;
    case Refusal::kBodyTooLarge:
      return 413;
    case Refusal::kUnsupportedTransferEncoding:
      return 501;
  }
  return 400;
}

// Only a 400 shows its reason; the other refusals use fixed text. No Content-Length is written, so
// the body ends when the connection closes, which the Connection: close field announces.
std::string RawAnswer(const Rejection& r) {
  std::string_view status;
  std::string body;
  switch (r.refusal) {
    case Refusal::kBadRequest:
      status = "400 Bad Request";
      body = "400 Bad Request";
      if (!r.reason.empty()) {
        body += ": ";
        body += r.reason;
      }
      break;
    case Refusal::kHeaderTooLarge:
      status = "431 Request Header Fields Too Large";
      body = status;
      break;
    case Refusal::kBodyTooLarge:
      status = "413 Request Entity Too Large";
      body = status;
      break;
    case Refusal::kUnsupportedTransferEncoding:
      status = "501 Not Implemented";
      body = "Unsupported transfer encoding";
      break;
  }
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::optional<TargetParts> ParseTarget(std::string_view method, std::string_view target) {
  TargetParts parts;
  std::string_view rest = target;
  // A target not starting with '/' is authority-form only for CONNECT; for every other method it
  // must be absolute-form.
  if (!target.starts_with('/')) {
    if (method == "CONNECT") {
      // authority-form: "host:port" and nothing else.
      if (target.find_first_of("/?#") != std::string_view::npos) {
        return std::nullopt;
      }
      parts.authority = target;
      return parts;
    }
    // absolute-form: scheme "://" authority [path] ["?" query]
    std::size_t i = 0;
    if (target.empty() || !IsAlpha(target[0])) {
      return std::nullopt;
    }
    while (i < target.size() && (IsAlpha(target[i]) || IsDigit(target[i]) || target[i] == '+' ||
                                 target[i] == '-' || target[i] == '.')) {
      ++i;
    }
    if (target.substr(i, 3) != "://") {
      return std::nullopt;
    }
    rest = target.substr(i + 3);
    const std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    // rfind takes the last '@', so an '@' inside the userinfo never ends up in the host.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);  // userinfo is not part of the host
    }
    parts.authority = authority;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const std::size_t q = rest.find('?');
  parts.path = rest.substr(0, q);
  if (q != std::string_view::npos) {
    parts.query = rest.substr(q + 1);
  }
  // Only the path's escapes are checked; the query and authority pass through as given.
  if (!ValidEscapes(parts.path)) {
    return std::nullopt;
  }
  return parts;
}

// Lines may end in CRLF or a bare LF. The first line is skipped as the request line, and scanning
// stops at the first empty line. Lines without a colon are ignored. Names are compared without
// case and values are trimmed, so "host:  a " yields "a". The returned views point into `head`.
std::vector<std::string_view> RawHeaderValues(std::string_view head, std::string_view name) {
  std::vector<std::string_view> values;
  bool first = true;
  while (!head.empty()) {
    const std::size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (first) {  // the request line
      first = false;
      continue;
    }
    if (line.empty()) {
      break;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsIgnoreCase(line.substr(0, colon), name)) {
      values.push_back(TrimBlanks(line.substr(colon + 1)));
    }
  }
  return values;
}

bool TransferEncodingSupported(const std::vector<std::string_view>& values) {
  // Compares whole field values. So a single header "gzip, chunked" is unsupported, as is
  // "chunked" sent twice, as is any coding other than chunked.
  return values.empty() || (values.size() == 1 && EqualsIgnoreCase(values[0], "chunked"));
}

// The Transfer-Encoding check comes first, so a head that also has bad Host fields gets 501, not
// 400.
std::optional<Rejection> FinishRequest(Request& req) {
  std::vector<std::string_view> te;
  const std::string* host = nullptr;
  int hosts = 0;
  for (const Header& h : req.headers) {
    if (EqualsIgnoreCase(h.name, "Transfer-Encoding")) {
      te.push_back(h.value);
    } else if (EqualsIgnoreCase(h.name, "Host")) {
      ++hosts;
      host = &h.value;
    }
  }
  if (!TransferEncodingSupported(te)) {
    return Rejection{Refusal::kUnsupportedTransferEncoding, ""};
  }
  if (hosts > 1) {
    return Rejection{Refusal::kBadRequest, "too many Host headers"};
  }
  // A version of 10 means HTTP/1.0 (SerializeResponse writes it so), and such a request may omit
  // Host.
  if (hosts == 0 && req.version == 11) {
    return Rejection{Refusal::kBadRequest, "missing required Host header"};
  }
  // An empty Host value passes all_of and is accepted.
  if (host != nullptr && !std::all_of(host->begin(), host->end(), ValidHostByte)) {
    return Rejection{Refusal::kBadRequest, "malformed Host header"};
  }

  // The asterisk form is accepted only for OPTIONS and never goes through ParseTarget.
  if (req.target == "*") {
    if (req.method != "OPTIONS") {
      return Rejection{Refusal::kBadRequest, ""};
    }
    req.path = "*";
    req.query.clear();
    req.host = host != nullptr ? *host : std::string();
    return std::nullopt;
  }
  std::optional<TargetParts> parts = ParseTarget(req.method, req.target);
  if (!parts) {
    return Rejection{Refusal::kBadRequest, ""};
  }
  req.path = std::move(parts->path);
  req.query = std::move(parts->query);
  if (!parts->authority.empty()) {
    req.host = std::move(parts->authority);
  } else if (host != nullptr) {
    req.host = *host;
  } else {
    req.host.clear();
  }
  return std::nullopt;
}

// A close token in any Connection header wins over keep-alive. Otherwise version 11 and above
// stays open by default, while version 10 stays open only with a keep-alive token.
bool WantsKeepAlive(const Request& req) {
  bool close = false;
  bool keep_alive = false;
  for (const Header& h : req.headers) {
    if (EqualsIgnoreCase(h.name, "Connection")) {
      ForEachToken(h.value, [&](std::string_view t) {
        close = close || EqualsIgnoreCase(t, "close");
        keep_alive = keep_alive || EqualsIgnoreCase(t, "keep-alive");
      });
    }
  }
  if (close) {
    return false;
  }
  return req.version >= 11 || keep_alive;
}

// Any three-digit code is allowed, even one with no standard meaning; 0 goes out as 200.
bool ValidStatus(int status) { return status == 0 || (status >= 100 && status <= 999); }

AnswerHead ShapeAnswer(const Response& res, bool head, Protocol protocol,
                       std::chrono::system_clock::time_point now, const FieldSink& field) {
  AnswerHead shape;
  shape.status = AnswerStatus(res);
  // 1xx, 204 and 304 answers never carry a body, so no length either.
  const bool body_allowed = !(shape.status < 200 || shape.status == 204 || shape.status == 304);
  shape.send_body = body_allowed && !head && !res.body.empty();

  std::string_view declared_length;
  std::string scrubbed;
  for (const Header& h : res.headers) {
    if (!IsToken(h.name)) {
      continue;
    }
    // The handler's Connection and Content-Length never go out as given. A close token feeds
    // shape.close, and the declared length is kept only for the HEAD case below; otherwise the
    // length is computed from the body.
    if (EqualsIgnoreCase(h.name, "Connection")) {
      shape.close = shape.close || HasCloseToken(h.value);
      continue;
    }
    if (EqualsIgnoreCase(h.name, "Content-Length")) {
      declared_length = h.value;
      continue;
    }
    if (EqualsIgnoreCase(h.name, "Transfer-Encoding")) {
      continue;  // every answer is framed by its length
    }
    if (protocol == Protocol::kHttp2 && ConnectionSpecific(h.name)) {
      continue;
    }
    if (h.value.find_first_of(kLineBreaking) == std::string::npos) {
      field(h.name, h.value);
      continue;
    }
    // `scrubbed` is reused for each field that needs it, which FieldSink allows since a value
    // lives only for the call.
    scrubbed = h.value;
    std::replace_if(
        scrubbed.begin(), scrubbed.end(),
        [](char c) { return kLineBreaking.find(c) != std::string_view::npos; }, ' ');
    field(h.name, scrubbed);
  }
  if (body_allowed) {
    // A GET with an empty body sends "Content-Length: 0". A HEAD with an empty body and a handler
    // length "1234" sends 1234, but with "12a" or no length it sends none. A HEAD with a non-empty
    // body sends that body's size, though the body itself stays unsent.
    if (!head || !res.body.empty()) {
      field("Content-Length", std::to_string(res.body.size()));
    } else if (!declared_length.empty() &&
               std::all_of(declared_length.begin(), declared_length.end(), IsDigit)) {
      // A HEAD handler may name the length its GET would have.
      field("Content-Length", declared_length);
    }
    // A Content-Type set by the handler already went out in the loop. A body without one gets the
    // type DetectContentType sniffs from its bytes.
    if (!res.body.empty() && !res.HasHeader("Content-Type")) {
      field("Content-Type", DetectContentType(res.body));
    }
  }
  if (!res.HasHeader("Date")) {
    std::array<char, kHttpDateRoom> date;
    field("Date", FormatHttpDate(date, now));
  }
  return shape;
}

std::string SerializeResponse(const Response& res, const Request& req, bool& close,
                              std::chrono::system_clock::time_point now) {
  const int status = AnswerStatus(res);
  std::string out;
  out.reserve(256 + (req.method == "HEAD" ? 0 : res.body.size()));
  out += req.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  const std::string_view reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast returns "<unknown-status>" for codes it has no phrase for. In that case the reason is
  // left empty, but the space after the code stays.
  if (reason != "<unknown-status>") {
    out += reason;
  }
  out += "\r\n";

  const AnswerHead shape = ShapeAnswer(
      res, req.method == "HEAD", Protocol::kHttp1, now,
      [&out](std::string_view name, std::string_view value) { AppendHeader(out, name, value); });
  // `close` is only ever turned on here, never off. Since ShapeAnswer dropped the handler's
  // Connection fields, the line below is the only Connection field sent. Version 10 needs an
  // explicit keep-alive to stay open.
  close = close || shape.close;
  if (close) {
    out += "Connection: close\r\n";
  } else if (req.version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (shape.send_body) {
    out += res.body;
  }
  return out;
}

std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep) {
  boost::asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out;
  if (addr.is_v6()) {
    out = "[" + addr.to_string() + "]";
  } else {
    out = addr.to_string();
  }
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

// Captures at most 128 frames. Frames stop being added once `max_bytes` is reached, and the last
// one may overshoot, so the text is cut, possibly mid-line. If backtrace_symbols fails, each frame
// is written as "?".
std::string StackTrace(std::size_t max_bytes) {
  void* frames[128];
  const int n = backtrace(frames, 128);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n && out.size() < max_bytes; ++i) {
    if (i > 0) {
      out += '\n';
    }
    out += symbols ? Demangled(symbols.get()[i]) : std::string("?");
  }
  if (out.size() > max_bytes) {
    out.resize(max_bytes);
  }
  return out;
}

}  // namespace quillet::http::detail
