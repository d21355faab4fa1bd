#pragma once

// The service's configuration: one YAML file plus environment overrides, read once at start-up.

#include <cstdint>
#include <expected>
#include <string>

#include "common/error/error.h"
#include "common/settings/env.h"

namespace quillet::config {

// Fields addressed at the top level of the configuration.
struct Base {
  std::string LogLevel;  // logLevel

  friend bool operator==(const Base&, const Base&) = default;
};

struct Db {
  std::string Name;         // db.name
  std::string Host;         // db.host
  std::string Username;     // db.user
  std::string Password;     // db.password
  bool SslEnabled = false;  // db.ssl
  std::string Port;         // db.port
  // db.maxConns: the most database connections open at once; 0 or less picks the default.
  std::int64_t MaxConns = 0;
  // db.targetSessionAttrs: which server of the host list to settle on (any, read-write,
  // read-only, primary, standby, prefer-standby); empty takes PGTARGETSESSIONATTRS, else any.
  std::string TargetSessionAttrs{};
  // db.loadBalanceHosts: disable (empty: the same) or random host order per new connection.
  std::string LoadBalanceHosts{};
  // db.preparedStatements: false sends every statement unnamed (for transaction pooling).
  bool PreparedStatements = true;
  // db.pipelineDepth: statements of one loop sent together on one connection at most; 1 sends
  // one at a time, 0 or less picks the default.
  std::int64_t PipelineDepth = 0;
  // db.searchIndex: table preparation also makes a trigram index for the name search.
  bool SearchIndex = false;

  friend bool operator==(const Db&, const Db&) = default;
};

struct Ssl {
  std::string CrtPath;     // ssl.crtPath
  std::string KeyPath;     // ssl.keyPath
  std::string CaCertPath;  // ssl.caCrtPath
  bool Enabled = false;    // ssl.enabled
  bool Mtls = false;       // ssl.mtls

  friend bool operator==(const Ssl&, const Ssl&) = default;
};

struct Server {
  std::int64_t Port = 0;           // server.port
  std::int64_t ShutdownGrace = 0;  // server.shutdownGrace: seconds; 0 leaves signals alone
  // server.answerMemory: MiB that list answers waiting to be written may hold; 0 or less picks
  // the default.
  std::int64_t AnswerMemory = 0;
  friend bool operator==(const Server&, const Server&) = default;
};

struct Conf : Base {
  config::Db Db;
  config::Ssl Ssl;
  config::Server Server;

  friend bool operator==(const Conf&, const Conf&) = default;
};

// The loaded record, written once by Load before any request is served and read-only after.
extern Conf LoadedConf;

// Why loading failed: the message of the Fatal entry that Load writes for it, and the error.
struct LoadError {
  std::string message;
  Error error;
};

// What a successful read gives: the record and the file it came from.
struct Loaded {
  Conf conf;
  std::string file;
};

// Finds, reads and decodes the configuration with the given environment, taking the search
// directory "." as `cwd`. Writes the loading log lines but never ends the process.
std::expected<Loaded, LoadError> Read(const settings::Env& env, const std::string& cwd);

// Reads the configuration of the process (its environment and working directory), starts the
// watch of the file, stores the record in LoadedConf, applies its log level and returns it.
// A configuration that cannot be found, read, parsed or decoded ends the process (Fatal), and
// so does a watch that cannot be set up.
Conf Load();

}  // namespace quillet::config
