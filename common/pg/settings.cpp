#include "common/pg/settings.h"

#include <cstdlib>
#include <string_view>

namespace quillet::pg {
namespace {

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

Error ParseError(const Settings& s, std::string_view reason, std::string_view cause) {
  std::string text = "cannot parse `";
  text += MaskedText(s);
  text += "`: ";
  text += reason;
  text += " (";
  text += cause;
  text += ")";
  return Error(std::move(text));
}

}  // namespace

std::string MaskedText(const Settings& s) {
  std::string text;
  text.reserve(64 + s.host.size() + s.dbname.size() + s.user.size() + s.port.size());
  text += "host=";
  text += s.host;
  text += " dbname=";
  text += s.dbname;
  text += " user=";
  text += s.user;
  // The whole value, even one with blanks: no part of a password may reach an error text.
  text += " password=xxxxx sslmode=";
  text += s.sslmode == SslMode::kVerifyFull ? "verify-full" : "disable";
  text += " port=";
  text += s.port;
  return text;
}

std::expected<void, Error> Check(const Settings& s) {
  bool digits = !s.port.empty();
  unsigned long port = 0;
  for (const char c : s.port) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) {
      break;
    }
  }
  if (!digits || port < 1 || port > 65535) {
    return std::unexpected(
        ParseError(s, "invalid port", "\"" + s.port + "\" is not a number from 1 to 65535"));
  }
  if (s.sslmode == SslMode::kVerifyFull && EnvSet("PGSSLCERT") != EnvSet("PGSSLKEY")) {
    return std::unexpected(
        ParseError(s, "failed to configure TLS", "both \"sslcert\" and \"sslkey\" are required"));
  }
  return {};
}

}  // namespace quillet::pg
