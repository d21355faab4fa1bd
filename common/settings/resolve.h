#pragma once

// Key resolution: which value each setting gets from the environment and the file.

#include <map>
#include <string>

#include "common/settings/env.h"
#include "common/settings/value.h"

namespace quillet::settings {

// The sources of the keys. Key paths are lower case with "." between elements (db.host).
struct KeySources {
  // The parsed file: a mapping with lower-cased keys.
  const Value& file;
  // Keys bound to an environment variable of their own (db.host -> POSTGRES_HOST).
  const std::map<std::string, std::string>& bound;
  // Whether variables named by the upper-cased key path (DB.HOST) are consulted.
  bool keyEnv = false;
};

// Resolves the keys that are considered (every key path in the file and every bound key) and
// returns those that got a value as a nested mapping. For each key, the first of: its variable
// by key name; nothing at all when a variable named by an upper-cased leading part of the path
// (DB for db.host) is set; its bound variable; the file's value unless null. Variables set to
// empty text count as unset. Where a key holds a value and a longer key would nest under it,
// the value stands, so that the conflict shows when the mapping is decoded.
Value ResolveKeys(const KeySources& sources, const Env& env);

}  // namespace quillet::settings
