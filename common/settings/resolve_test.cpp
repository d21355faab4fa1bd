/*
 * Checks ResolveKeys by parsing a YAML text with ParseYaml, resolving it against a fixed table of
 * bound db keys and an environment built from a map, and comparing the result's Render() text with
 * an expected string. The table-driven test walks the precedence order case by case. Two more
 * tests cover the keyEnv switch, and show that environment values arrive as strings while file
 * values keep the kind the parser gave them.
 */
#include "common/settings/resolve.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/settings/test_util.h"
#include "common/settings/yaml.h"

namespace quillet::settings {
namespace {

using testing::MapEnv;

// Only db.* keys are bound, so a key outside this table and outside the file, such as ssl.enabled,
// is never looked up.
const std::map<std::string, std::string> kBound = {
    {"db.name", "POSTGRES_DB"},       {"db.host", "POSTGRES_HOST"},
    {"db.user", "POSTGRES_USERNAME"}, {"db.password", "POSTGRES_PASSWORD"},
    {"db.port", "POSTGRES_PORT"},
};

// keyEnv defaults to true so every table case sees variables by key name; only
// VariablesByKeyNameNeedTheSwitch passes false. A YAML text that does not parse is reported as a
// test failure by the EXPECT.
Value Resolve(const std::string& yaml, std::map<std::string, std::string> env, bool keyEnv = true) {
  const auto file = ParseYaml(yaml);
  EXPECT_TRUE(file.has_value());
  return ResolveKeys({.file = *file, .bound = kBound, .keyEnv = keyEnv}, MapEnv(std::move(env)));
}

TEST(ResolveKeysTest, TakesTheFirstSourceThatGivesAValue) {
  const struct {
    const char* what;
    const char* yaml;
    std::map<std::string, std::string> env;
    // Mappings are std::map, so keys render sorted: "map[db:map[host:h name:n password:pw
    // port:5433 user:u] loglevel:INFO]", and file keys appear lower-cased (logLevel becomes
    // loglevel).
    const char* want;  // the resolved mapping, rendered
  } cases[] = {
      {"file only", "db:\n  host: f\n", {}, "map[db:map[host:f]]"},
      {"bound variable beats the file",
       "db:\n  host: f\n",
       {{"POSTGRES_HOST", "p"}},
       "map[db:map[host:p]]"},
      {"variable by key name beats the bound one",
       "db:\n  host: f\n",
       {{"POSTGRES_HOST", "p"}, {"DB.HOST", "k"}},
       "map[db:map[host:k]]"},
      {"empty variables count as unset",
       "db:\n  host: f\n",
       {{"POSTGRES_HOST", ""}, {"DB.HOST", ""}, {"DB", ""}},
       "map[db:map[host:f]]"},
      {"bound keys need no file entry",
       "logLevel: INFO\n",
       {{"POSTGRES_DB", "n"},
        {"POSTGRES_HOST", "h"},
        {"POSTGRES_USERNAME", "u"},
        {"POSTGRES_PASSWORD", "pw"},
        {"POSTGRES_PORT", "5433"}},
       "map[db:map[host:h name:n password:pw port:5433 user:u] loglevel:INFO]"},
      {"keys in neither set are never looked up",
       "logLevel: INFO\n",
       {{"SSL.ENABLED", "true"}, {"DB.SSL", "true"}},
       "map[loglevel:INFO]"},
      {"dotted variable names override nested keys",
       "server:\n  port: 80\nlogLevel: x\n",
       {{"SERVER.PORT", "8443"}, {"LOGLEVEL", "DEBUG"}},
       "map[loglevel:DEBUG server:map[port:8443]]"},
      {"a set leading part hides the keys under it",
       "db:\n  host: f\n  ssl: true\n",
       {{"DB", "x"}, {"POSTGRES_USERNAME", "u"}, {"DB.NAME", "n"}},
       "map[db:map[name:n]]"},
      {"deeper keys are hidden by every leading part",
       "a:\n  b:\n    c: 1\n    d: 2\n",
       {{"A.B", "x"}, {"A.B.D", "3"}},
       "map[a:map[b:map[d:3]]]"},
      {"null in the file is no value", "db:\n  host: ~\n  name:\nssl:\n", {}, "map[]"},
      {"sequences and other values pass through",
       "list: [a, b]\nwhen: 2001-12-14\n",
       {},
       "map[list:[a b] when:2001-12-14]"},
      {"a value stands where a section would be", "db: 5\n", {{"POSTGRES_DB", "n"}}, "map[db:5]"},
  };
  for (const auto& c : cases) {
    // `what` labels the failing case in the failure message.
    EXPECT_EQ(Resolve(c.yaml, c.env).Render(), c.want) << c.what;
  }
}

TEST(ResolveKeysTest, VariablesByKeyNameNeedTheSwitch) {
  // With keyEnv false, DB.HOST and DB are not consulted: host keeps the file's f, and DB no longer
  // hides db.name, so the bound POSTGRES_DB gives name n.
  const Value v = Resolve("db:\n  host: f\n", {{"DB.HOST", "k"}, {"DB", "x"}, {"POSTGRES_DB", "n"}},
                          /*keyEnv=*/false);
  EXPECT_EQ(v.Render(), "map[db:map[host:f name:n]]");
}

TEST(ResolveKeysTest, EnvironmentValuesAreTextAndFileValuesKeepTheirKind) {
  const Value v = Resolve("server:\n  port: 80\ndb:\n  port: 5432\n", {{"SERVER.PORT", "8443"}});
  // The environment text "8443" stays a String, while the file's 5432 under db.port was typed as
  // an Int by ParseYaml.
  EXPECT_EQ(v.AsMapping().at("server").AsMapping().at("port"), Value::String("8443"));
  EXPECT_EQ(v.AsMapping().at("db").AsMapping().at("port"), Value::Int(5432));
}

}  // namespace
}  // namespace quillet::settings
