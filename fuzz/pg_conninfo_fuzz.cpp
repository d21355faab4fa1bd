// The database settings as configured: the keyword/value text shown in errors and the values
// handed to the client library. The library must receive every value whole, the shown text must
// parse back through the library's own parser to the same values when they need no quoting, and
// no form of the password may ever be shown.

#include <fuzzer/FuzzedDataProvider.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/pg/detail/connection.h"
#include "common/pg/settings.h"
#include "fuzz/site_fixture.h"

namespace {

using quillet::fuzz::Require;
namespace pg = quillet::pg;

// A configured text. The client library takes C strings, so a NUL cannot be configured.
std::string Value(FuzzedDataProvider& in) {
  std::string s = in.ConsumeRandomLengthString(48);
  std::erase(s, '\0');
  return s;
}

bool NeedsNoQuoting(std::string_view v) {
  return !v.empty() && v.find_first_of(" \t\n\r\v\f'\\") == std::string_view::npos;
}

// Decimal digits only (leading zeros allowed), naming 1 to 65535.
bool ValidPort(std::string_view p) {
  if (p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  p.remove_prefix(std::min(p.find_first_not_of('0'), p.size()));
  return !p.empty() && (p.size() < 5 || (p.size() == 5 && p <= "65535"));
}

// One valid port; or a comma-separated list with one entry per host, each valid or empty.
bool ValidPorts(std::string_view hosts, std::string_view ports) {
  if (ports.find(',') == std::string_view::npos) {
    return ValidPort(ports);
  }
  std::size_t n = 0;
  for (std::size_t start = 0;; ++n) {
    const auto comma = ports.find(',', start);
    const std::string_view entry = ports.substr(start, comma - start);
    if (!entry.empty() && !ValidPort(entry)) {
      return false;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  return n + 1 == static_cast<std::size_t>(std::count(hosts.begin(), hosts.end(), ',')) + 1;
}

using Options = std::map<std::string, std::string>;

Options Collect(PQconninfoOption* opts) {
  Options out;
  for (PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; ++o) {
    if (o->val != nullptr) {
      out[o->keyword] = o->val;
    }
  }
  PQconninfoFree(opts);
  return out;
}

void Expect(const Options& got, const std::string& key, const std::string& want, const char* what) {
  const auto it = got.find(key);
  Require(it != got.end() && it->second == want, what, key + "=" + want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  pg::Settings s;
  s.host = Value(in);
  s.dbname = Value(in);
  s.user = Value(in);
  s.password = Value(in);
  s.port = Value(in);
  s.sslmode = in.ConsumeBool() ? pg::SslMode::kVerifyFull : pg::SslMode::kDisable;

  // The shown text never depends on the password.
  const std::string shown = pg::MaskedText(s);
  pg::Settings other = s;
  other.password = "a different secret";
  Require(pg::MaskedText(other) == shown, "the shown text depends on the password", shown);

  const auto checked = pg::Check(s);
  Require(checked.has_value() == ValidPorts(s.host, s.port), "port judged wrongly", s.port);
  if (!checked) {
    const std::string& text = checked.error().Text();
    Require(text.starts_with("cannot parse `" + shown + "`: invalid port ("),
            "wrong cannot-parse text", text);
  }

  // Values that need no quoting come back from the library's parser as they were configured.
  if (NeedsNoQuoting(s.host) && NeedsNoQuoting(s.dbname) && NeedsNoQuoting(s.user) &&
      NeedsNoQuoting(s.port)) {
    char* err = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(shown.c_str(), &err);
    Require(parsed != nullptr, "the shown text does not parse", shown + " " + (err ? err : ""));
    const Options got = Collect(parsed);
    Expect(got, "host", s.host, "host does not parse back");
    Expect(got, "dbname", s.dbname, "dbname does not parse back");
    Expect(got, "user", s.user, "user does not parse back");
    Expect(got, "password", "xxxxx", "password is not masked");
    Expect(got, "sslmode", s.sslmode == pg::SslMode::kVerifyFull ? "verify-full" : "disable",
           "sslmode does not parse back");
    Expect(got, "port", s.port, "port does not parse back");
  }
  if (!checked) {
    return 0;
  }

  // What connecting hands the library: each value whole, blanks, quotes and backslashes kept.
  const pg::detail::ConnectInfo info = pg::detail::MakeConnectInfo(s, 512);
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (std::size_t i = 0; i < info.keys.size(); ++i) {
    keys.push_back(info.keys[i].c_str());
    values.push_back(info.values[i].c_str());
  }
  // A socket directory that does not exist: the attempt fails at once, without network. Each
  // attempt names one host's port.
  const std::vector<pg::HostPort> hosts = pg::HostPorts(s);
  Require(!hosts.empty(), "no host to try", s.host);
  const std::string port = hosts.front().port;
  keys.push_back("host");
  values.push_back("/nonexistent-quillet-fuzz");
  if (!port.empty()) {
    keys.push_back("port");
    values.push_back(port.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 0);
  Require(conn != nullptr, "no connection object");
  const Options got = Collect(PQconninfo(conn));
  PQfinish(conn);
  for (const auto& [key, want] : {std::pair<std::string, const std::string&>{"dbname", s.dbname},
                                  {"user", s.user},
                                  {"password", s.password},
                                  {"port", port}}) {
    if (!want.empty()) {
      Expect(got, key, want, "a value did not reach the library whole");
    }
  }
  Expect(got, "sslmode", s.sslmode == pg::SslMode::kVerifyFull ? "verify-full" : "disable",
         "sslmode did not reach the library");
  return 0;
}
