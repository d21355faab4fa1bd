/*
 * Builds the resolved settings as a nested mapping. The file is flattened to dotted leaf paths,
 * joined with the bound keys into one sorted set, and each key is resolved in ResolveKey, where a
 * variable named by the key comes first, then a bound variable, then the file value. Keys with a
 * value are inserted back into nested mappings along their path.
 */
#include "common/settings/resolve.h"

#include <optional>
#include <set>
#include <vector>

namespace quillet::settings {
namespace {

// Upper-cases ASCII letters only, so db.host gives DB.HOST.
std::string UpperKey(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

// Leaf key paths of the file with their values; an empty mapping contributes no key.
void Flatten(const Value::Mapping& map, const std::string& prefix,
             std::map<std::string, Value>& out) {
  for (const auto& [key, value] : map) {
    std::string path = prefix.empty() ? key : prefix + "." + key;
    if (value.IsMapping()) {
      Flatten(value.AsMapping(), path, out);
    } else {
      out.insert_or_assign(std::move(path), value);
    }
  }
}

// Splits at every dot and keeps empty elements: "a..b" gives a, "", b.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = path.find('.', pos);
    parts.push_back(path.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
    if (dot == std::string::npos) {
      return parts;
    }
    pos = dot + 1;
  }
}

// Creates missing mappings along the path; when an inner element already holds a non-mapping, the
// value is dropped. The set is sorted, so for keys "a" and "a.b" the leaf "a" goes in first and
// "a.b" is dropped.
void Insert(Value::Mapping& root, const std::vector<std::string>& path, Value value) {
  Value::Mapping* map = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    auto it = map->find(path[i]);
    if (it == map->end()) {
      it = map->emplace(path[i], Value::Map({})).first;
    } else if (!it->second.IsMapping()) {
      return;
    }
    map = &it->second.AsMapping();
  }
  map->insert_or_assign(path.back(), std::move(value));
}

// True when a variable named by a proper leading part of the path is set: the whole subtree
// is then taken to be given by that variable, which no key can use.
bool Shadowed(const std::vector<std::string>& path, const Env& env) {
  std::string prefix;
  // Only proper prefixes are checked: for db.ssl.mode, DB and then DB.SSL.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    prefix += (i > 0 ? "." : "") + path[i];
    if (NonEmpty(env, UpperKey(prefix))) {
      return true;
    }
  }
  return false;
}

std::optional<Value> ResolveKey(const std::string& key, const std::vector<std::string>& path,
                                const KeySources& sources,
                                const std::map<std::string, Value>& fileKeys, const Env& env) {
  // Key-named variables are consulted only when keyEnv is on, and an empty variable counts as
  // unset.
  if (sources.keyEnv) {
    if (auto v = NonEmpty(env, UpperKey(key))) {
      return Value::String(std::move(*v));
    }
    // A set prefix variable drops the key entirely, including any bound or file value it has.
    if (Shadowed(path, env)) {
      return std::nullopt;
    }
  }
  if (auto b = sources.bound.find(key); b != sources.bound.end()) {
    if (auto v = NonEmpty(env, b->second)) {
      return Value::String(std::move(*v));
    }
  }
  // A null file value counts as absent, so the key is left out.
  if (auto f = fileKeys.find(key); f != fileKeys.end() && !f->second.IsNull()) {
    return f->second;
  }
  return std::nullopt;
}

}  // namespace

Value ResolveKeys(const KeySources& sources, const Env& env) {
  std::map<std::string, Value> fileKeys;
  // A file that is not a mapping contributes no keys.
  if (sources.file.IsMapping()) {
    Flatten(sources.file.AsMapping(), "", fileKeys);
  }
  // The set removes keys that are both in the file and bound, and gives the sorted order Insert
  // depends on.
  std::set<std::string> keys;
  for (const auto& [key, value] : fileKeys) {
    keys.insert(key);
  }
  for (const auto& [key, var] : sources.bound) {
    keys.insert(key);
  }
  Value::Mapping out;
  for (const std::string& key : keys) {
    const std::vector<std::string> path = SplitPath(key);
    if (auto v = ResolveKey(key, path, sources, fileKeys, env)) {
      Insert(out, path, std::move(*v));
    }
  }
  return Value::Map(std::move(out));
}

}  // namespace quillet::settings
