// A configuration file through YAML typing, key folding and decoding into the configuration
// record, with an environment of its own. Reading must fail only as parsing or decoding fails,
// never otherwise, and the parsed tree must hold lower-case keys only.
//
// Input: the file's text. Leading comment lines "#!NAME=VALUE" also set variables of the
// environment that the read sees (those that steer the file search excepted).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "common/settings/value.h"
#include "common/settings/yaml.h"
#include "common/vlog/vlog.h"
#include "fuzz/site_fixture.h"
#include "internal/config/config.h"

namespace {

using quillet::fuzz::Require;
namespace settings = quillet::settings;

void CheckKeys(const settings::Value& v, int depth = 0) {
  if (depth > 300) {
    return;  // aliases can make the tree cyclic in principle; its depth is bounded elsewhere
  }
  if (v.kind() == settings::Value::Kind::kMapping) {
    for (const auto& [key, child] : v.AsMapping()) {
      Require(settings::LowerKey(key) == key, "a key kept upper-case letters", key);
      CheckKeys(child, depth + 1);
    }
  } else if (v.kind() == settings::Value::Kind::kSequence) {
    for (const auto& child : v.AsSequence()) {
      CheckKeys(child, depth + 1);
    }
  }
}

struct Harness {
  std::string dir;
  Harness() {
    // Loading writes Info lines for every read; only failures of the harness matter here.
    quillet::vlog::SetLevel("ERROR");
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quillet-fuzz-config-XXXXXX";
    Require(::mkdtemp(pattern.data()) != nullptr, "no scratch directory");
    dir = pattern;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* h = new Harness;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::map<std::string, std::string> vars;
  for (std::string_view rest = text; rest.starts_with("#!");) {
    const auto eol = rest.find('\n');
    const std::string_view line =
        rest.substr(2, eol == std::string_view::npos ? rest.npos : eol - 2);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    const auto eq = line.find('=');
    if (eq != std::string_view::npos) {
      const std::string name(line.substr(0, eq));
      if (name != "CONFIG_DIR" && name != "CONFIG_YAML") {
        vars[name] = std::string(line.substr(eq + 1));
      }
    }
  }
  const quillet::settings::Env env =
      [&vars](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) {
      return std::nullopt;
    }
    return it->second;
  };

  const auto parsed = settings::ParseYaml(text);
  if (parsed) {
    Require(parsed->IsMapping(), "a document parsed to something other than a mapping");
    CheckKeys(*parsed);
    (void)parsed->Render();
  } else {
    Require(parsed.error().Text().starts_with("While parsing config: "),
            "a parse error without its prefix", parsed.error().Text());
  }

  {
    std::ofstream file(h->dir + "/config.yaml", std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    Require(file.good(), "cannot write the scratch file");
  }
  const auto read = quillet::config::Read(env, h->dir);
  if (!parsed) {
    Require(!read && read.error().message == "Cannot read config" &&
                read.error().error.Text() == parsed.error().Text(),
            "reading disagrees with parsing about a bad document", text);
  } else if (!read) {
    Require(read.error().message == "Cannot unmarshal conf", "a parsed document failed to read",
            read.error().error.Text());
    Require(read.error().error.Text().find(" decoding:\n\n* ") != std::string::npos,
            "a decoding error without its list", read.error().error.Text());
  } else {
    Require(read->file.ends_with("/config.yaml"), "read another file", read->file);
  }
  return 0;
}
