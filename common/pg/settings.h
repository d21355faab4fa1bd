#pragma once

// Where and as whom the pool connects, and the checks made before any connection is opened.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"

namespace quillet::pg {

enum class SslMode {
  kDisable,     // plain TCP
  kVerifyFull,  // TLS required; the chain must verify and the certificate must name the host
};

// Which servers of the host list a connection may settle on, as the client library's
// target_session_attrs names them.
enum class TargetSession {
  kAny,
  kReadWrite,
  kReadOnly,
  kPrimary,
  kStandby,
  kPreferStandby,  // a standby if one of the list is, else any
};

// Each value reaches the client library as a value of its own, never spliced into a keyword/value
// text, so blanks, quotes and backslashes arrive whole. An empty value counts as not given: the
// client library then uses its default or its PG* environment variable.
struct Settings {
  // A name, an address, or a directory of a Unix socket ("/..."); or a comma-separated list of
  // them, tried in order (an empty entry: PGHOST, else the local socket).
  std::string host;
  std::string dbname;
  std::string user;
  std::string password;
  SslMode sslmode = SslMode::kDisable;
  // Decimal, 1 to 65535; or a comma-separated list of one port per host (an empty entry: 5432).
  // One port serves every host of a list.
  std::string port;
  // One of any, read-write, read-only, primary, standby, prefer-standby; empty takes
  // PGTARGETSESSIONATTRS, else any.
  std::string target_session_attrs{};
  // disable (empty: the same) or random: each new connection tries the hosts, and the addresses
  // of each host, in a random order.
  std::string load_balance_hosts{};
};

// The settings as the keyword/value text "host=%s dbname=%s user=%s password=%s sslmode=%s
// port=%s" for error texts, with the whole password shown as xxxxx.
std::string MaskedText(const Settings& s);

// What can be rejected before connecting: a port that is not a number from 1 to 65535 (in a list,
// an entry; or a list whose length matches neither one nor the number of hosts), a target session
// kind or host order that the client library does not know, and with TLS, exactly one of
// PGSSLCERT and PGSSLKEY set. The error reads "cannot parse `<MaskedText>`: <reason> (<cause>)".
std::expected<void, Error> Check(const Settings& s);

// One host of the list with its port, as a connection tries it. `host` empty: PGHOST or the
// library's default; `port` empty only when the whole setting is (PGPORT, else 5432).
struct HostPort {
  std::string host;
  std::string port;
};
// The hosts of checked settings in their configured order, each with its port.
std::vector<HostPort> HostPorts(const Settings& s);

// The target session kind of checked settings, PGTARGETSESSIONATTRS applied.
TargetSession TargetSessionOf(const Settings& s);
// The client library's name of a target session kind ("prefer-standby", ...).
std::string_view TargetSessionName(TargetSession t);
// Whether checked settings ask for a random host order.
bool RandomHostOrder(const Settings& s);

}  // namespace quillet::pg
