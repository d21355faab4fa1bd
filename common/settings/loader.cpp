/*
 * Carries one load through its steps: AddSearchDir collects expanded directories, Locate runs
 * FindFile over them and keeps the result, Read parses the kept path, and Bind and UseKeyEnv add
 * the variables that Resolve and Decode merge with the file. Locate has to run before Read;
 * otherwise Read returns the stored "no search was made" error. A failed Read leaves settings_ as
 * it was, an empty mapping at first, so Resolve still works from variables alone.
 */
#include "common/settings/loader.h"

#include <algorithm>

#include "common/settings/paths.h"
#include "common/settings/resolve.h"
#include "common/settings/yaml.h"

namespace quillet::settings {

Loader::Loader(Env env, std::string cwd) : env_(std::move(env)), cwd_(std::move(cwd)) {}

void Loader::AddSearchDir(std::string_view dir) {
  auto expanded = ExpandDir(dir, env_, cwd_);
  // Duplicates are checked after expansion, so ".", "/srv/" and "$HOME" can all collapse to one
  // entry.
  if (expanded && std::find(dirs_.begin(), dirs_.end(), *expanded) == dirs_.end()) {
    dirs_.push_back(std::move(*expanded));
  }
}

const std::expected<std::string, Error>& Loader::Locate() {
  file_ = FindFile(dirs_, name_);
  return file_;
}

std::expected<void, Error> Loader::Read() {
  if (!file_) {
    return ErrorOf(file_);
  }
  auto settings = ReadSettingsFile(*file_);
  if (!settings) {
    return ErrorOf(settings);
  }
  settings_ = std::move(*settings);
  return {};
}

void Loader::Bind(std::string_view key, std::string var) {
  // A second Bind of the same key replaces the earlier variable.
  bound_.insert_or_assign(LowerKey(key), std::move(var));
}

Value Loader::Resolve() const {
  return ResolveKeys({.file = settings_, .bound = bound_, .keyEnv = keyEnv_}, env_);
}

std::expected<void, Error> Loader::Decode(std::span<const Field> fields) const {
  return settings::Decode(Resolve(), fields);
}

}  // namespace quillet::settings
