#pragma once

// Where and as whom the pool connects, and the checks made before any connection is opened.

#include <expected>
#include <string>

#include "common/error/error.h"

namespace quillet::pg {

enum class SslMode {
  kDisable,     // plain TCP
  kVerifyFull,  // TLS required; the chain must verify and the certificate must name the host
};

// Each value reaches the client library as a value of its own, never spliced into a keyword/value
// text, so blanks, quotes and backslashes arrive whole. An empty value counts as not given: the
// client library then uses its default or its PG* environment variable.
struct Settings {
  std::string host;  // a name, an address, or a directory of a Unix socket ("/...")
  std::string dbname;
  std::string user;
  std::string password;
  SslMode sslmode = SslMode::kDisable;
  std::string port;  // decimal, 1 to 65535
};

// The settings as the keyword/value text "host=%s dbname=%s user=%s password=%s sslmode=%s
// port=%s" for error texts, with the whole password shown as xxxxx.
std::string MaskedText(const Settings& s);

// What can be rejected before connecting: a port that is not a number from 1 to 65535, and with
// TLS, exactly one of PGSSLCERT and PGSSLKEY set. The error reads
// "cannot parse `<MaskedText>`: <reason> (<cause>)".
std::expected<void, Error> Check(const Settings& s);

}  // namespace quillet::pg
