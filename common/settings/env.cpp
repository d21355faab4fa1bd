/*
 * Supplies the process environment as an Env and a read that treats a variable set to empty text
 * as unset.
 */
#include "common/settings/env.h"

#include <cstdlib>

namespace quillet::settings {

Env ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) {
      return std::nullopt;
    }
    return std::string(v);
  };
}

std::optional<std::string> NonEmpty(const Env& env, const std::string& name) {
  auto v = env(name);
  if (v && v->empty()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace quillet::settings
