// The JSON text the service writes: escaped strings, nested documents from the writer (compact
// and indented) and access lines. Every output must parse as JSON and give back the input text,
// with each byte that is not part of valid UTF-8 read as U+FFFD.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/json/json.h"
#include "fuzz/site_fixture.h"
#include "internal/server/access_log.h"

namespace {

using quillet::fuzz::Require;
namespace json = quillet::json;

// `s` as a JSON reader must see it: valid UTF-8 sequences kept, every other byte U+FFFD.
std::string AsRead(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the sequence length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives
    // 3, 11110xxx gives 4. A continuation byte or 0xF8 and above gives 0 and is replaced.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    // A sequence cut short by the end of `s` is invalid, so only its first byte is replaced here.
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      ok = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    // These are the smallest code points each length may encode, which rejects overlong forms. For
    // example, C0 80 decodes to 0, below 0x80.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Surrogates are invalid in UTF-8. ED A0 80 decodes to 0xD800 and fails, and each of its three
    // bytes then becomes one replacement, since each is retried alone.
    ok = ok && cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the bytes after a bad lead byte are examined again as
      // possible starts of valid sequences.
      ++i;
    }
  }
  return out;
}

// The text of a JSON string literal, aborting unless it parses as exactly that.
std::string ParseString(const std::string& literal) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(literal, ec);
  Require(!ec && v.is_string(), "escaped text does not parse as a JSON string", literal);
  return std::string(v.as_string());
}

void CheckEscaped(std::string_view text) {
  std::string literal = "\"";
  // Only the opening quote is added before escaping, so the HTML check below also sees the
  // escaper's output alone. The closing quote is added afterwards.
  json::AppendEscaped(literal, text);
  // Safe inside HTML: none of < > & and no raw control byte, U+2028 or U+2029.
  for (const char c : literal) {
    Require(c != '<' && c != '>' && c != '&' && static_cast<unsigned char>(c) >= 0x20,
            "escaped text holds a byte unsafe in HTML", literal);
  }
  Require(literal.find("\xE2\x80\xA8") == std::string::npos &&
              literal.find("\xE2\x80\xA9") == std::string::npos,
          "escaped text holds a raw line or paragraph separator", literal);
  literal += '"';
  // The escaper must replace invalid UTF-8 exactly as a JSON reader would see it, byte by byte.
  Require(ParseString(literal) == AsRead(text), "escaped text does not read back", literal);
}

// The indented text with the blanks and line feeds outside strings removed.
std::string Squeezed(std::string_view text) {
  std::string out;
  bool in_string = false;
  // Only spaces and line feeds outside strings are dropped. Any other blank the indented writer
  // emitted would survive and fail the comparison.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      // An escaped character is copied together with its backslash, so in "a\"b" the inner quote
      // does not end the string.
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c != ' ' && c != '\n') {
      out.push_back(c);
      in_string = c == '"';
    }
  }
  return out;
}

// A nested document driven by the input, written twice and built as the value it must read as.
void CheckWriter(FuzzedDataProvider& in) {
  std::string compact;
  std::string indented;
  json::Writer a(compact, false);
  json::Writer b(indented, true);

  struct Open {
    boost::json::value value;
    std::string key;             // the member this container will become, in an object
    std::set<std::string> keys;  // member names used so far, when an object
  };
  // Mirrors the writers' nesting. The root object at the bottom is closed only after the loop, so
  // `stack` is never empty.
  std::vector<Open> stack;
  stack.push_back({boost::json::object(), {}, {}});
  a.BeginObject();
  b.BeginObject();
  std::string pending_key;
  // Puts a finished value into the innermost open container. An object stores it under `key`; an
  // array ignores the key.
  auto add = [&stack](boost::json::value v, const std::string& key) {
    boost::json::value& top = stack.back().value;
    if (top.is_object()) {
      top.as_object().emplace(key, std::move(v));
    } else {
      top.as_array().push_back(std::move(v));
    }
  };
  for (int steps = 0; steps < 64 && in.remaining_bytes() > 0; ++steps) {
    const int op = in.ConsumeIntegralInRange(0, 3);
    std::string key;
    // Op 3 closes a container and needs no member name. Every other op inside an object first
    // writes a name.
    if (stack.back().value.is_object() && op != 3) {
      const std::string raw = in.ConsumeRandomLengthString(32);
      // The writers get the raw bytes; the expected value holds them as a reader will see them
      // after U+FFFD replacement.
      key = AsRead(raw);
      // The name is checked before either writer sees it, so a skipped step leaves both outputs
      // untouched.
      if (!stack.back().keys.insert(key).second) {
        continue;  // a repeated name would make the expected object ambiguous
      }
      a.Key(raw);
      b.Key(raw);
    }
    switch (op) {
      case 0: {
        const std::string text = in.ConsumeRandomLengthString(64);
        a.String(text);
        b.String(text);
        add(boost::json::string(AsRead(text)), key);
        break;
      }
      case 1:
        // The container's member name is kept until it is closed, since only then is it added to
        // its parent.
        stack.push_back({boost::json::object(), key, {}});
        a.BeginObject();
        b.BeginObject();
        break;
      case 2:
        stack.push_back({boost::json::array(), key, {}});
        a.BeginArray();
        b.BeginArray();
        break;
      default:
        // The root is never closed inside the loop; a close request at depth 1 is ignored.
        if (stack.size() > 1) {
          Open done = std::move(stack.back());
          stack.pop_back();
          done.value.is_object() ? (a.EndObject(), b.EndObject()) : (a.EndArray(), b.EndArray());
          add(std::move(done.value), done.key);
        }
    }
  }
  while (stack.size() > 1) {
    Open done = std::move(stack.back());
    stack.pop_back();
    done.value.is_object() ? (a.EndObject(), b.EndObject()) : (a.EndArray(), b.EndArray());
    add(std::move(done.value), done.key);
  }
  a.EndObject();
  b.EndObject();

  boost::system::error_code ec;
  boost::json::parse_options deep;
  // 64 steps can open up to 65 levels counting the root, which is more than the parser allows by
  // default.
  deep.max_depth = 256;  // the writer nests as deep as it is told
  const boost::json::value read = boost::json::parse(compact, ec, {}, deep);
  Require(!ec, "writer output does not parse", compact);
  Require(read == stack.back().value, "writer output reads as another document", compact);
  Require(compact.find('\n') == std::string::npos, "compact output spans lines", compact);
  // Removing blanks from the indented form must give the compact form exactly, so the two writers
  // differ only in layout.
  Require(Squeezed(indented) == compact, "indented output differs beyond blanks", indented);
}

void CheckAccessLine(FuzzedDataProvider& in) {
  quillet::http::Request req;
  req.method = in.ConsumeRandomLengthString(16);
  req.target = in.ConsumeRandomLengthString(128);
  req.host = in.ConsumeRandomLengthString(32);
  req.remote_addr = in.ConsumeRandomLengthString(48);
  if (in.ConsumeBool()) {
    req.content_length = in.ConsumeIntegral<std::uint64_t>();
  }
  for (const char* name : {"X-Request-Id", "User-Agent", "X-Forwarded-For", "X-Real-Ip"}) {
    if (in.ConsumeBool()) {
      req.headers.push_back({name, in.ConsumeRandomLengthString(64)});
    }
  }
  quillet::http::Response res;
  res.status = in.ConsumeIntegralInRange(0, 999);
  // The body is 0 to 4096 filler bytes, so bytes_out must equal its size.
  res.body.assign(in.ConsumeIntegralInRange<std::size_t>(0, 4096), 'x');
  if (in.ConsumeBool()) {
    res.headers.push_back({"X-Request-Id", in.ConsumeRandomLengthString(64)});
  }
  const std::string error = in.ConsumeRandomLengthString(128);
  // Any nonnegative latency in nanoseconds, up to the int64 maximum.
  const auto latency = std::chrono::nanoseconds(
      in.ConsumeIntegralInRange<std::int64_t>(0, std::numeric_limits<std::int64_t>::max()));
  // Any instant from 1970 to 2100, as the clock gives it.
  const auto now = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(
          in.ConsumeIntegralInRange<std::int64_t>(0, std::int64_t{4102444800} * 1000000000))));

  std::string line;
  quillet::server::AppendAccessLine(
      line, {.request = req, .response = res, .error = error, .latency = latency, .now = now});
  // One newline, at the very end: the first newline found must be the last byte.
  Require(line.ends_with('\n') && line.find('\n') == line.size() - 1, "access line is not one line",
          line);
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(line, ec);
  Require(!ec && v.is_object(), "access line is not a JSON object", line);
  const boost::json::object& o = v.as_object();
  auto text = [&](const char* key) -> std::string {
    const auto* s = o.if_contains(key);
    Require(s != nullptr && s->is_string(), "access line lacks a text member", line);
    return std::string(s->as_string());
  };
  // The logged id comes from the request header and falls back to the response's X-Request-Id when
  // the request has none or it is empty.
  std::string_view id = req.GetHeader("X-Request-Id");
  if (id.empty()) {
    id = res.GetHeader("X-Request-Id");
  }
  Require(text("id") == AsRead(id), "id does not read back", line);
  Require(text("remote_ip") == AsRead(quillet::server::RemoteIP(req)),
          "remote_ip does not read back", line);
  Require(text("host") == AsRead(req.host), "host does not read back", line);
  Require(text("method") == AsRead(req.method), "method does not read back", line);
  Require(text("uri") == AsRead(req.target), "uri does not read back", line);
  Require(text("user_agent") == AsRead(req.GetHeader("User-Agent")),
          "user_agent does not read back", line);
  Require(text("error") == AsRead(error), "error does not read back", line);
  // to_number fails through `nec` when the stored number does not fit T, so a value that is
  // present but out of range also fails.
  auto number = [&]<class T>(const char* key, T want) {
    const auto* n = o.if_contains(key);
    boost::system::error_code nec;
    Require(n != nullptr && n->to_number<T>(nec) == want && !nec, "a number does not read back",
            line);
  };
  // A status of 0 is expected to be logged as 200.
  number("status", std::int64_t{res.status == 0 ? 200 : res.status});
  number("bytes_in", req.content_length.value_or(0));
  number("bytes_out", std::uint64_t{res.body.size()});
  number("latency", std::int64_t{latency.count()});
  (void)text("time");
  (void)text("latency_human");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole input first goes through the escaper. The same bytes then drive either the writer
  // check or the access-line check.
  CheckEscaped(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 1)) {
    case 0:
      CheckWriter(in);
      break;
    default:
      CheckAccessLine(in);
  }
  return 0;
}
