/*
 * Tests Read against a fresh temporary tree, with "work" as the working directory and a map
 * standing in for the environment, and one test runs Load on the real process. ReadYaml writes
 * work/config.yaml and reads it. LogLines reads again while stdout is captured and cuts each
 * tab-separated line down to level, message and fields. The tests pin the decoded record, the
 * letter case and type rules of keys and values, which overrides win, the error texts and messages
 * for each failure, and the order of the file search together with its log lines.
 */
#include "internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdlib>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/settings/test_util.h"
#include "common/vlog/vlog.h"

namespace quillet::config {
namespace {

using settings::testing::Capture;
using settings::testing::MapEnv;
using settings::testing::TempDir;
using Vars = std::map<std::string, std::string>;

class ConfigReadTest : public ::testing::Test {
 protected:
  // Both directories must exist before a test writes into them or names them in CONFIG_DIR; "etc"
  // is searched only through CONFIG_DIR.
  void SetUp() override {
    std::filesystem::create_directories(tmp_.Path("work"));
    std::filesystem::create_directories(tmp_.Path("etc"));
  }

  // Reads with `work` as the working directory.
  std::expected<Loaded, LoadError> ReadWith(const Vars& env) {
    // The map takes the place of the process environment, so only the variables a case lists can
    // override anything.
    return Read(MapEnv(env), tmp_.Path("work"));
  }

  // Reads a config.yaml in `work` holding `yaml`.
  std::expected<Loaded, LoadError> ReadYaml(const std::string& yaml, const Vars& env = {}) {
    // Each call overwrites the file, so cases in one test share the path but never earlier
    // contents.
    tmp_.Write("work/config.yaml", yaml);
    return ReadWith(env);
  }

  // The log lines written while reading, each as "LEVEL message fields".
  std::vector<std::string> LogLines(const Vars& env) {
    // The capture file sits in a second temporary directory, apart from the searched tree.
    Capture out(STDOUT_FILENO, scratch_.Path("stdout"));
    (void)ReadWith(env);
    std::vector<std::string> lines;
    std::stringstream ss(out.Text());
    for (std::string line; std::getline(ss, line);) {
      std::vector<std::string> cols;
      std::stringstream ls(line);
      for (std::string col; std::getline(ls, col, '\t');) {
        cols.push_back(col);
      }
      // A line with fewer than four columns fails the test and is left out of the result.
      if (cols.size() < 4) {
        ADD_FAILURE() << "not a log line: " << line;
        continue;
      }
      // Columns 1 and 3 are the level and message, and column 4 holds the fields when there are
      // any, giving for example "INFO key not set {"key": "CONFIG_DIR"}".
      std::string summary = cols[1] + " " + cols[3];
      if (cols.size() > 4) {
        summary += " " + cols[4];
      }
      lines.push_back(summary);
    }
    return lines;
  }

  TempDir tmp_;
  TempDir scratch_;
};

// Shows that "yes" and "on" decode to true, that a quoted port stays text, that lowercase "port"
// reaches the field keyed "Port" because matching ignores case, and that an unknown key is
// ignored. Keys left out keep the defaults of a default-built Conf.
TEST_F(ConfigReadTest, DecodesEveryKeyIntoItsField) {
  const auto loaded = ReadYaml(
      "logLevel: DEBUG\n"
      "db:\n"
      "  name: quillet\n"
      "  host: db.local\n"
      "  user: svc\n"
      "  password: s3cret\n"
      "  ssl: true\n"
      "  port: \"5432\"\n"
      "ssl:\n"
      "  crtPath: /tls/server.crt\n"
      "  keyPath: /tls/server.key\n"
      "  caCrtPath: /tls/ca.crt\n"
      "  enabled: yes\n"
      "  mtls: on\n"
      "server:\n"
      "  port: 8443\n"
      "  shutdownGrace: 30\n"
      "unknown: ignored\n");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().error.Text();
  Conf want;
  want.LogLevel = "DEBUG";
  want.Db = {.Name = "quillet",
             .Host = "db.local",
             .Username = "svc",
             .Password = "s3cret",
             .SslEnabled = true,
             .Port = "5432"};
  want.Ssl = {.CrtPath = "/tls/server.crt",
              .KeyPath = "/tls/server.key",
              .CaCertPath = "/tls/ca.crt",
              .Enabled = true,
              .Mtls = true};
  want.Server.Port = 8443;
  want.Server.ShutdownGrace = 30;
  EXPECT_EQ(loaded->conf, want);
  EXPECT_EQ(loaded->file, tmp_.Path("work/config.yaml"));
}

TEST_F(ConfigReadTest, TakesValuesFromFileAndEnvironment) {
  // Each extractor renders part of the record as text, so one table covers string, integer and
  // bool fields.
  const auto logLevel = [](const Conf& c) { return c.LogLevel; };
  const auto port = [](const Conf& c) { return std::to_string(c.Server.Port); };
  const auto password = [](const Conf& c) { return c.Db.Password; };
  const auto grace = [](const Conf& c) { return std::to_string(c.Server.ShutdownGrace); };
  const auto host = [](const Conf& c) { return c.Db.Host; };
  const auto tls = [](const Conf& c) { return std::string(c.Ssl.Enabled ? "on" : "off"); };
  // Joins every db field with "|", so a section that is wiped shows as "|||||plain".
  const auto db = [](const Conf& c) {
    return c.Db.Name + "|" + c.Db.Host + "|" + c.Db.Username + "|" + c.Db.Password + "|" +
           c.Db.Port + "|" + (c.Db.SslEnabled ? "ssl" : "plain");
  };
  const auto fleet = [](const Conf& c) {
    return c.Db.TargetSessionAttrs + "|" + c.Db.LoadBalanceHosts + "|" +
           (c.Db.PreparedStatements ? "prepared" : "unnamed");
  };
  const auto speed = [](const Conf& c) {
    return std::to_string(c.Db.PipelineDepth) + "|" + (c.Db.SearchIndex ? "index" : "scan") + "|" +
           std::to_string(c.Server.AnswerMemory);
  };
  // Each of the five bound variables should land in its own db field, and all of them override the
  // file.
  const Vars allPostgres = {{"POSTGRES_DB", "n"},
                            {"POSTGRES_HOST", "h"},
                            {"POSTGRES_USERNAME", "u"},
                            {"POSTGRES_PASSWORD", "p"},
                            {"POSTGRES_PORT", "5433"}};
  // The rows show that keys ignore letter case. Hex 0x20FB gives 8443, and 8443.9 truncates to
  // 8443. An unquoted yes, Off, 017 or 1.50 in a text field becomes "1", "0", "15" or "1.5", while
  // a quoted value keeps its text. DB.HOST beats POSTGRES_HOST, and an empty POSTGRES_HOST leaves
  // the file value. A scalar in DB or SERVER wipes the whole section, bindings included.
  // SSL.ENABLED takes effect only when the file has an ssl section.
  const struct {
    const char* yaml;
    Vars env;
    std::function<std::string(const Conf&)> get;
    const char* want;
  } cases[] = {
      {"logLevel: WARN\n", {}, logLevel, "WARN"},
      {"LOGLEVEL: WARN\n", {}, logLevel, "WARN"},
      {"loglevel: WARN\n", {}, logLevel, "WARN"},
      {"logLevel: debug\n", {}, logLevel, "debug"},
      {"logLevel: INFO\n", {{"LOGLEVEL", "ERROR"}}, logLevel, "ERROR"},
      {"server:\n  port: 8443\n", {}, port, "8443"},
      {"server:\n  port: \"8443\"\n", {}, port, "8443"},
      {"server:\n  port: 0x20FB\n", {}, port, "8443"},
      {"server:\n  port: 80\n", {{"SERVER.PORT", "8443"}}, port, "8443"},
      {"server:\n  port: 8443.9\n", {}, port, "8443"},
      {"server:\n  port: 8443\n", {}, grace, "0"},
      {"server:\n  shutdownGrace: 10\n", {{"SERVER.SHUTDOWNGRACE", "3"}}, grace, "3"},
      {"server:\n  shutdownGrace: 10\n", {{"SERVER", "x"}}, grace, "0"},
      {"db:\n  password: yes\n", {}, password, "1"},
      {"db:\n  password: Off\n", {}, password, "0"},
      {"db:\n  password: 017\n", {}, password, "15"},
      {"db:\n  password: \"017\"\n", {}, password, "017"},
      {"db:\n  password: 'yes'\n", {}, password, "yes"},
      {"db:\n  password: 1.50\n", {}, password, "1.5"},
      {"db:\n  host: f\n", {{"POSTGRES_HOST", "p"}}, host, "p"},
      {"db:\n  host: f\n", {{"POSTGRES_HOST", "p"}, {"DB.HOST", "k"}}, host, "k"},
      {"db:\n  host: f\n", {{"POSTGRES_HOST", ""}}, host, "f"},
      {"logLevel: INFO\n", allPostgres, db, "n|h|u|p|5433|plain"},
      {"db:\n  host: f\n  ssl: true\n",
       {{"DB", "x"}, {"POSTGRES_USERNAME", "u"}},
       db,
       "|||||plain"},
      // Optional keys: absent, given, overridden, and a cleared section keeping the defaults.
      {"db:\n  host: f\n", {}, fleet, "||prepared"},
      {"db:\n  targetSessionAttrs: prefer-standby\n  loadBalanceHosts: random\n"
       "  preparedStatements: false\n",
       {},
       fleet,
       "prefer-standby|random|unnamed"},
      {"db:\n  targetSessionAttrs: any\n  preparedStatements: true\n",
       {{"DB.TARGETSESSIONATTRS", "read-write"}, {"DB.PREPAREDSTATEMENTS", "false"}},
       fleet,
       "read-write||unnamed"},
      {"db:\n  preparedStatements: false\n", {{"DB", "x"}}, fleet, "||prepared"},
      {"logLevel: INFO\n", {}, speed, "0|scan|0"},
      {"db:\n  pipelineDepth: 4\n  searchIndex: true\nserver:\n  answerMemory: 32\n",
       {{"DB.PIPELINEDEPTH", "1"}},
       speed,
       "1|index|32"},
      {"db:\n  searchIndex: false\nserver:\n  answerMemory: 64\n",
       {{"DB.SEARCHINDEX", "true"}, {"SERVER.ANSWERMEMORY", "8"}},
       speed,
       "0|index|8"},
      {"logLevel: INFO\n", {{"SSL.ENABLED", "true"}}, tls, "off"},
      {"ssl:\n  enabled: false\n", {{"SSL.ENABLED", "true"}}, tls, "on"},
  };
  // ASSERT stops at the first case that cannot be read, and the YAML of the case names it.
  for (const auto& c : cases) {
    const auto loaded = ReadYaml(c.yaml, c.env);
    ASSERT_TRUE(loaded.has_value()) << c.yaml << loaded.error().error.Text();
    EXPECT_EQ(c.get(loaded->conf), c.want) << c.yaml;
  }
}

TEST_F(ConfigReadTest, FailsWithTheFatalMessageAndError) {
  // An env value is parsed strictly: "yes" fails for ssl.enabled, though the same word in YAML
  // decodes to true. The port error names 'server.Port' from its field name. With two errors,
  // 'db.ssl' is listed before 'server.Port', whatever order the file uses. YAML that does not
  // parse gives "Cannot read config" rather than "Cannot unmarshal conf".
  const struct {
    const char* yaml;
    Vars env;
    const char* message;
    const char* error;  // the whole text, or its start when it ends in "..."
  } cases[] = {
      {"server:\n  port: abc\n",
       {},
       "Cannot unmarshal conf",
       "1 error(s) decoding:\n\n* cannot parse 'server.Port' as int: parsing \"abc\": invalid "
       "syntax"},
      {"server:\n  shutdownGrace: soon\n",
       {},
       "Cannot unmarshal conf",
       "1 error(s) decoding:\n\n* cannot parse 'server.shutdownGrace' as int: parsing \"soon\": "
       "invalid syntax"},
      {"ssl:\n  enabled: false\n",
       {{"SSL.ENABLED", "yes"}},
       "Cannot unmarshal conf",
       "1 error(s) decoding:\n\n* cannot parse 'ssl.enabled' as bool: parsing \"yes\": invalid "
       "syntax"},
      {"ssl: true\n",
       {},
       "Cannot unmarshal conf",
       "1 error(s) decoding:\n\n* 'ssl' expected a map, got 'bool'"},
      {"server:\n  port: x\ndb:\n  ssl: maybe\n",
       {},
       "Cannot unmarshal conf",
       "2 error(s) decoding:\n\n"
       "* cannot parse 'db.ssl' as bool: parsing \"maybe\": invalid syntax\n"
       "* cannot parse 'server.Port' as int: parsing \"x\": invalid syntax"},
      {"db:\n  name: [a, b]\n",
       {},
       "Cannot unmarshal conf",
       "1 error(s) decoding:\n\n* 'db.name' expected type 'string', got unconvertible type "
       "'sequence', value: '[a b]'"},
      {"db: [\n", {}, "Cannot read config", "While parsing config: ..."},
      {"- db\n", {}, "Cannot read config", "While parsing config: ..."},
  };
  for (const auto& c : cases) {
    const auto loaded = ReadYaml(c.yaml, c.env);
    ASSERT_FALSE(loaded.has_value()) << c.yaml;
    EXPECT_EQ(loaded.error().message, c.message) << c.yaml;
    std::string want = c.error;
    // A trailing "..." matches only the start, so the rest of the parser's wording is not fixed.
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_TRUE(loaded.error().error.Text().starts_with(want)) << loaded.error().error.Text();
    } else {
      EXPECT_EQ(loaded.error().error.Text(), want) << c.yaml;
    }
  }
}

TEST_F(ConfigReadTest, NoFileAnywhereNamesTheSearch) {
  const auto loaded = ReadWith({});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, "Cannot read config");
  // With no CONFIG_DIR, the only place searched is the working directory, reported as a full path.
  EXPECT_EQ(loaded.error().error.Text(),
            "Config File \"config\" Not Found in \"[" + tmp_.Path("work") + "]\"");
  // Without CONFIG_DIR, CONFIG_YAML is never looked up, and the file name logs as empty.
  EXPECT_THAT(LogLines({}),
              ::testing::ElementsAre("INFO key not set {\"key\": \"CONFIG_DIR\"}",
                                     "INFO Reading config file {\"file_name\": \"\"}"));
}

TEST_F(ConfigReadTest, UnreadableFileIsAReadFailure) {
  // A socket passes the search (it is no directory) but cannot be opened, also by root.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // The structure is zero-filled, so a path shorter than sun_path stays null-terminated; the
  // ASSERT_LT below checks that length.
  sockaddr_un addr{.sun_family = AF_UNIX, .sun_path = {}};
  const std::string path = tmp_.Path("work/config.yaml");
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto loaded = ReadWith({});
  ::close(sock);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, "Cannot read config");
  // The failure text starts with "open", the path and ": ". The system's own wording after that is
  // not pinned.
  EXPECT_THAT(loaded.error().error.Text(),
              ::testing::StartsWith("open " + tmp_.Path("work/config.yaml") + ": "));
}

TEST_F(ConfigReadTest, ConfigDirIsSearchedAfterTheWorkingDirectory) {
  // At first only etc holds a file, so the search falls through to CONFIG_DIR.
  tmp_.Write("etc/config.yaml", "logLevel: ETC\n");
  const Vars env = {{"CONFIG_DIR", tmp_.Path("etc")}};
  auto loaded = ReadWith(env);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->conf.LogLevel, "ETC");
  EXPECT_THAT(LogLines(env), ::testing::ElementsAre("INFO CONFIG_DIR=" + tmp_.Path("etc"),
                                                    "INFO key not set {\"key\": \"CONFIG_YAML\"}",
                                                    "INFO Reading config file {\"file_name\": \"" +
                                                        tmp_.Path("etc/config.yaml") + "\"}"));

  // Once work also holds a file, it wins over etc, because work is searched first.
  tmp_.Write("work/config.yaml", "logLevel: WORK\n");
  loaded = ReadWith(env);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->conf.LogLevel, "WORK");
}

TEST_F(ConfigReadTest, ConfigYamlNamesTheFileOnlyWithConfigDir) {
  tmp_.Write("etc/settings.yaml", "logLevel: SETTINGS\n");
  tmp_.Write("etc/config.yaml", "logLevel: CONFIG\n");
  // CONFIG_YAML works with or without ".yaml". An empty CONFIG_YAML keeps "config", and a relative
  // CONFIG_DIR is resolved against the working directory, so "../etc" reaches the etc folder.
  const struct {
    Vars env;
    const char* want;
  } cases[] = {
      {{{"CONFIG_DIR", tmp_.Path("etc")}, {"CONFIG_YAML", "settings"}}, "SETTINGS"},
      {{{"CONFIG_DIR", tmp_.Path("etc")}, {"CONFIG_YAML", "settings.yaml"}}, "SETTINGS"},
      {{{"CONFIG_DIR", tmp_.Path("etc")}, {"CONFIG_YAML", ""}}, "CONFIG"},
      {{{"CONFIG_DIR", "../etc"}, {"CONFIG_YAML", "settings"}}, "SETTINGS"},
  };
  for (const auto& c : cases) {
    const auto loaded = ReadWith(c.env);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().error.Text();
    EXPECT_EQ(loaded->conf.LogLevel, c.want);
  }

  // Without CONFIG_DIR the name is neither read nor logged.
  tmp_.Write("work/config.yaml", "logLevel: WORK\n");
  // Without CONFIG_DIR, the name "settings" is ignored and work/config.yaml is read.
  const Vars env = {{"CONFIG_YAML", "settings"}};
  const auto loaded = ReadWith(env);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->conf.LogLevel, "WORK");
  EXPECT_THAT(LogLines(env),
              ::testing::Not(::testing::Contains(::testing::HasSubstr("CONFIG_YAML"))));
}

TEST_F(ConfigReadTest, EmptyConfigDirAddsNoDirectoryButReadsConfigYaml) {
  // An empty CONFIG_DIR still counts as set, so CONFIG_YAML is read; the empty directory adds no
  // search place, so only work is named in the error.
  const Vars env = {{"CONFIG_DIR", ""}, {"CONFIG_YAML", "other"}};
  const auto loaded = ReadWith(env);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().error.Text(),
            "Config File \"other\" Not Found in \"[" + tmp_.Path("work") + "]\"");
  EXPECT_THAT(LogLines(env),
              ::testing::ElementsAre("INFO CONFIG_DIR=", "INFO CONFIG_YAML=other",
                                     "INFO Reading config file {\"file_name\": \"\"}"));
}

TEST(ConfigLoadTest, StoresTheRecordAndAppliesTheLevel) {
  TempDir tmp;
  tmp.Write("config.yaml", "logLevel: DEBUG\nserver:\n  port: 8080\n");
  // Clears the variables that could redirect the search or override the keys being checked.
  for (const char* v : {"CONFIG_DIR", "CONFIG_YAML", "LOGLEVEL", "SERVER", "SERVER.PORT"}) {
    ::unsetenv(v);
  }
  const auto before = std::filesystem::current_path();
  // Load searches the process's real working directory, so the test moves into the temporary one
  // and then returns to the old one, so later tests run where they began.
  std::filesystem::current_path(tmp.Path());
  const Conf conf = Load();
  std::filesystem::current_path(before);

  EXPECT_EQ(conf.Server.Port, 8080);
  EXPECT_EQ(LoadedConf, conf);
  EXPECT_TRUE(vlog::Default().Enabled(vlog::Level::Debug));
  // Load applied DEBUG to the process-wide logger, so the level is reset for the tests that
  // follow.
  vlog::SetLevel("INFO");
}

}  // namespace
}  // namespace quillet::config
