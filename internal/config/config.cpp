#include "internal/config/config.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "common/settings/decode.h"
#include "common/settings/loader.h"
#include "common/settings/watch.h"
#include "common/vlog/vlog.h"

namespace quillet::config {

Conf LoadedConf;

namespace {

// The key names of the record, in the letter case that failure texts show.
std::vector<settings::Field> fieldsOf(Conf& c) {
  using settings::BoolField;
  using settings::Int64Field;
  using settings::Section;
  using settings::TextField;
  return {
      TextField("logLevel", &c.LogLevel),
      Section("db", {TextField("name", &c.Db.Name), TextField("host", &c.Db.Host),
                     TextField("user", &c.Db.Username), TextField("password", &c.Db.Password),
                     BoolField("ssl", &c.Db.SslEnabled), TextField("port", &c.Db.Port),
                     Int64Field("maxConns", &c.Db.MaxConns),
                     TextField("targetSessionAttrs", &c.Db.TargetSessionAttrs),
                     TextField("loadBalanceHosts", &c.Db.LoadBalanceHosts),
                     BoolField("preparedStatements", &c.Db.PreparedStatements),
                     Int64Field("pipelineDepth", &c.Db.PipelineDepth),
                     BoolField("searchIndex", &c.Db.SearchIndex)}),
      Section("ssl", {TextField("crtPath", &c.Ssl.CrtPath), TextField("keyPath", &c.Ssl.KeyPath),
                      TextField("caCrtPath", &c.Ssl.CaCertPath),
                      BoolField("enabled", &c.Ssl.Enabled), BoolField("mtls", &c.Ssl.Mtls)}),
      // The port has no key name of its own; its field name stands in.
      Section("server", {Int64Field("Port", &c.Server.Port),
                         Int64Field("shutdownGrace", &c.Server.ShutdownGrace),
                         Int64Field("answerMemory", &c.Server.AnswerMemory)}),
  };
}

// Looks up a variable that steers the file search and says in the log whether it is set.
std::optional<std::string> lookupEnv(const settings::Env& env, const std::string& name) {
  auto value = env(name);
  if (value) {
    vlog::Info(name + "=" + *value);
  } else {
    vlog::Info("key not set", "key", name);
  }
  return value;
}

std::string workingDirectory() {
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) {
    return ".";  // relative search paths still work from where we are
  }
  std::string out(cwd);
  std::free(cwd);
  return out;
}

}  // namespace

std::expected<Loaded, LoadError> Read(const settings::Env& env, const std::string& cwd) {
  vlog::Debug("Loading config file");
  settings::Loader loader(env, cwd);
  loader.AddSearchDir(".");
  loader.SetName("config");
  if (auto dir = lookupEnv(env, "CONFIG_DIR")) {
    loader.AddSearchDir(*dir);
    if (auto name = lookupEnv(env, "CONFIG_YAML"); name && !name->empty()) {
      loader.SetName(*name);
    }
  }
  const auto& file = loader.Locate();
  vlog::Info("Reading config file", "file_name", file ? *file : std::string());
  loader.UseKeyEnv();
  if (auto read = loader.Read(); !read) {
    return std::unexpected(LoadError{"Cannot read config", read.error()});
  }
  vlog::Debug("Config file loaded");
  loader.Bind("db.name", "POSTGRES_DB");
  loader.Bind("db.host", "POSTGRES_HOST");
  loader.Bind("db.user", "POSTGRES_USERNAME");
  loader.Bind("db.password", "POSTGRES_PASSWORD");
  loader.Bind("db.port", "POSTGRES_PORT");
  Loaded loaded{.conf = {}, .file = *file};
  if (auto decoded = loader.Decode(fieldsOf(loaded.conf)); !decoded) {
    return std::unexpected(LoadError{"Cannot unmarshal conf", decoded.error()});
  }
  return loaded;
}

Conf Load() {
  auto loaded = Read(settings::ProcessEnv(), workingDirectory());
  if (!loaded) {
    vlog::Fatal(loaded.error().message, "error", loaded.error().error);
  }
  // A change of the file is only noticed, never applied: settings take effect at the next start.
  if (auto watch = settings::WatchFile(loaded->file); !watch) {
    vlog::Diagnostic(watch.error().Text());
    std::exit(1);
  }
  LoadedConf = loaded->conf;
  vlog::SetLevel(LoadedConf.LogLevel);
  return LoadedConf;
}

}  // namespace quillet::config
