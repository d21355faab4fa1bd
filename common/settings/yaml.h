#pragma once

// Reading a configuration document written in YAML.

#include <expected>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/settings/value.h"

namespace quillet::settings {

// Parses `text` into a mapping. An empty document gives an empty mapping; any other top level
// than a mapping is an error. Plain (unquoted) scalars are typed by the YAML 1.1 rules, quoted
// and block scalars stay text, and every mapping key at every depth is folded to lower case.
// Errors read "While parsing config: " and the reader's message.
std::expected<Value, Error> ParseYaml(std::string_view text);

// Reads `file` whole and parses it with ParseYaml. A failure to open or read it names the
// file: "open <file>: <reason>".
std::expected<Value, Error> ReadSettingsFile(const std::string& file);

// The YAML 1.1 type of a plain scalar: null, bool, int (0x, 0b, leading-0 octal, underscores
// ignored), float, timestamp (an "other" value of kind "timestamp"), or else text.
Value TypePlainScalar(std::string_view s);

// The operating system's text for an errno value.
std::string ErrnoText(int err);

}  // namespace quillet::settings
