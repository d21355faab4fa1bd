#pragma once

// Percent-encoding of request paths and queries.

#include <optional>
#include <string>
#include <string_view>

namespace quillet::http {

// The value of a hexadecimal digit, or -1.
int HexValue(char c);

enum class Plus { kKept, kBlank };

// Decodes %XX escapes; with Plus::kBlank a '+' becomes a blank (query strings). nullopt for a
// malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, Plus plus = Plus::kKept);

// Encodes a path: every byte other than ASCII letters, digits and - . _ ~ $ & + , / : ; = @
// becomes % and two upper-case hexadecimal digits.
std::string PercentEncodePath(std::string_view s);

}  // namespace quillet::http
