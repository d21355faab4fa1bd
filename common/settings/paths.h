#pragma once

// Search directories and the search for the configuration file in them.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/settings/env.h"

namespace quillet::settings {

// Lexical clean-up of a path: repeated separators, "." elements and ".." elements with their
// parent are removed and a trailing separator is dropped. "" gives ".", and ".." at the root
// stays at the root.
std::string CleanPath(std::string_view path);

// Turns a configured directory into a search directory: "$HOME" or a leading "$HOME/" is
// replaced by HOME, then a leading "$NAME" element by that variable (empty when unset); a
// relative result is taken against `cwd`, and the result is cleaned. Empty text gives nullopt.
std::optional<std::string> ExpandDir(std::string_view dir, const Env& env, std::string_view cwd);

// `s` in double quotes; quotes and backslashes inside get a backslash, control characters and
// bytes that are not UTF-8 are written as backslash escapes.
std::string Quote(std::string_view s);

// The extensions tried, in order, before the bare name.
inline constexpr std::string_view kConfigExtensions[] = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

// The first existing non-directory among, for each directory in order, name.<ext> for each
// extension and then the bare name. A candidate whose status cannot be read counts as absent.
// Not found: `Config File "<name>" Not Found in "[<dir> <dir>]"`.
std::expected<std::string, Error> FindFile(std::span<const std::string> dirs,
                                           std::string_view name);

}  // namespace quillet::settings
