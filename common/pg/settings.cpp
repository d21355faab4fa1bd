/*
 * Validates connection settings and turns them into the forms the connecting code uses.
 * Comma-separated host and port lists are split and paired. target_session_attrs, taken from the
 * settings or else from PGTARGETSESSIONATTRS, is mapped through one shared name table. Check
 * reports mismatched or malformed lists, whereas HostPorts falls back to the first port whenever
 * the counts differ. Error texts embed MaskedText, so the password never appears in them.
 */
#include "common/pg/settings.h"

#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace quillet::pg {
namespace {

// This single table serves validation, parsing and naming, so all three accept the same six
// spellings.
constexpr std::array<std::pair<std::string_view, TargetSession>, 6> kTargetSessions = {{
    {"any", TargetSession::kAny},
    {"read-write", TargetSession::kReadWrite},
    {"read-only", TargetSession::kReadOnly},
    {"primary", TargetSession::kPrimary},
    {"standby", TargetSession::kStandby},
    {"prefer-standby", TargetSession::kPreferStandby},
}};

// A variable that is set but empty counts as unset.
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

// Always returns at least one entry. "a,,b" gives a, empty, b, and "" gives one empty entry, so
// front() is always valid.
std::vector<std::string_view> Split(std::string_view list) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = list.find(',');
    out.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos) {
      return out;
    }
    list.remove_prefix(comma + 1);
  }
}

// Leading zeros are accepted, so "080" is 80, and "0" is rejected.
bool ValidPort(std::string_view p) {
  if (p.empty()) {
    return false;
  }
  unsigned long port = 0;
  for (const char c : p) {
    if (c < '0' || c > '9') {
      return false;
    }
    port = port * 10 + static_cast<unsigned long>(c - '0');
    // Stopping early keeps long digit strings from overflowing port.
    if (port > 65535) {
      return false;
    }
  }
  return port >= 1;
}

// The configured kind, or the environment's when none is configured.
std::string_view TargetSessionText(const Settings& s) {
  if (!s.target_session_attrs.empty()) {
    return s.target_session_attrs;
  }
  const char* env = std::getenv("PGTARGETSESSIONATTRS");
  return env != nullptr && *env != '\0' ? std::string_view(env) : std::string_view("any");
}

}  // namespace

// Only the two sslmode spellings below are printed. The 64 reserved bytes cover the fixed labels.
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
  // Any mode other than verify-full is written as disable.
  text += s.sslmode == SslMode::kVerifyFull ? "verify-full" : "disable";
  text += " port=";
  text += s.port;
  return text;
}

// Runs the checks in order and returns the first failure.
std::expected<void, Error> Check(const Settings& s) {
  const auto invalid_port = [&s](std::string_view port) {
    return std::unexpected(ParseError(
        s, "invalid port", "\"" + std::string(port) + "\" is not a number from 1 to 65535"));
  };
  // A port without commas must be a valid number, even when there are several hosts; that one port
  // is then shared by all of them.
  if (s.port.find(',') == std::string::npos) {
    if (!ValidPort(s.port)) {
      return invalid_port(s.port);
    }
  } else {
    const auto ports = Split(s.port);
    for (const std::string_view p : ports) {
      // An empty entry of a list takes the default port.
      if (!p.empty() && !ValidPort(p)) {
        return invalid_port(p);
      }
    }
    // With a port list, the counts must match. For example, host "a" with port "1,2" fails with
    // "could not match 2 port numbers to 1 hosts".
    const std::size_t hosts = Split(s.host).size();
    if (ports.size() != hosts) {
      return std::unexpected(ParseError(s, "invalid port",
                                        "could not match " + std::to_string(ports.size()) +
                                            " port numbers to " + std::to_string(hosts) +
                                            " hosts"));
    }
  }
  const std::string_view target = TargetSessionText(s);
  bool known = false;
  // Compares the text exactly, so case matters.
  for (const auto& [name, kind] : kTargetSessions) {
    known = known || name == target;
  }
  if (!known) {
    return std::unexpected(ParseError(
        s, "invalid target_session_attrs value",
        "\"" + std::string(target) +
            "\" is not one of any, read-write, read-only, primary, standby, prefer-standby"));
  }
  if (!s.load_balance_hosts.empty() && s.load_balance_hosts != "disable" &&
      s.load_balance_hosts != "random") {
    return std::unexpected(
        ParseError(s, "invalid load_balance_hosts value",
                   "\"" + s.load_balance_hosts + "\" is not one of disable, random"));
  }
  // Under verify-full, setting only one of PGSSLCERT and PGSSLKEY is an error; setting both or
  // neither passes.
  if (s.sslmode == SslMode::kVerifyFull && EnvSet("PGSSLCERT") != EnvSet("PGSSLKEY")) {
    return std::unexpected(
        ParseError(s, "failed to configure TLS", "both \"sslcert\" and \"sslkey\" are required"));
  }
  return {};
}

// Gives one entry per host, in list order.
std::vector<HostPort> HostPorts(const Settings& s) {
  const auto hosts = Split(s.host);
  const auto ports = Split(s.port);
  std::vector<HostPort> out;
  out.reserve(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // For example, host "a,b" with port "5433" gives a:5433 and b:5433, and with port "5433,"
    // gives a:5433 and b:5432.
    std::string_view port = ports.size() == hosts.size() ? ports[i] : ports.front();
    // The default of an empty list entry; a lone empty port is the library's to fill.
    if (port.empty() && ports.size() > 1) {
      port = "5432";
    }
    out.push_back({std::string(hosts[i]), std::string(port)});
  }
  return out;
}

// Unknown text maps to kAny; Check is where it is rejected.
TargetSession TargetSessionOf(const Settings& s) {
  const std::string_view target = TargetSessionText(s);
  for (const auto& [name, kind] : kTargetSessions) {
    if (name == target) {
      return kind;
    }
  }
  return TargetSession::kAny;
}

// Returns "any" for a value that has no table entry.
std::string_view TargetSessionName(TargetSession t) {
  for (const auto& [name, kind] : kTargetSessions) {
    if (kind == t) {
      return name;
    }
  }
  return "any";
}

// An empty value or "disable" keeps the listed host order.
bool RandomHostOrder(const Settings& s) { return s.load_balance_hosts == "random"; }

}  // namespace quillet::pg
