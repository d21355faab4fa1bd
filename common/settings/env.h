#pragma once

// Access to environment variables, behind a function so that callers can be given another
// environment than the process's own.

#include <functional>
#include <optional>
#include <string>

namespace quillet::settings {

// Returns the variable's value when it is set (also when set to empty text), else nullopt.
using Env = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment. Reads are not synchronised with setenv; it is meant for start-up.
Env ProcessEnv();

// The value of `name` when it is set and not empty: empty variables count as unset.
std::optional<std::string> NonEmpty(const Env& env, const std::string& name);

}  // namespace quillet::settings
