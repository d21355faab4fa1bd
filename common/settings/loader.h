#pragma once

// The state of one configuration load: where to look, what was found and read, and which
// environment variables take part. Used once, at start-up, on one thread.

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/settings/decode.h"
#include "common/settings/env.h"
#include "common/settings/value.h"

namespace quillet::settings {

class Loader {
 public:
  // `cwd` is the directory that relative search directories are taken against.
  Loader(Env env, std::string cwd);

  // Expands `dir` (see ExpandDir) and appends it unless empty or already present.
  void AddSearchDir(std::string_view dir);
  const std::vector<std::string>& SearchDirs() const { return dirs_; }

  // The base name of the file searched for; "config" until changed.
  void SetName(std::string name) { name_ = std::move(name); }

  // Searches for the file (FindFile) and keeps the result for Read.
  const std::expected<std::string, Error>& Locate();

  // Switches on the lookup of variables by key name (DB.HOST for db.host).
  void UseKeyEnv() { keyEnv_ = true; }

  // Reads and parses the located file; fails with the search's error when none was found.
  std::expected<void, Error> Read();

  // Binds a key path to an environment variable of its own.
  void Bind(std::string_view key, std::string var);

  // The resolved keys as a nested mapping (ResolveKeys).
  Value Resolve() const;

  // Resolves and decodes into `fields`.
  std::expected<void, Error> Decode(std::span<const Field> fields) const;

 private:
  Env env_;
  std::string cwd_;
  std::vector<std::string> dirs_;
  std::string name_ = "config";
  std::expected<std::string, Error> file_ = std::unexpected(Error("no search was made"));
  Value settings_ = Value::Map({});
  std::map<std::string, std::string> bound_;
  bool keyEnv_ = false;
};

}  // namespace quillet::settings
