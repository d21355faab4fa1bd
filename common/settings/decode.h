#pragma once

// Lenient decoding of a settings mapping into a record described by a table of its fields.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error/error.h"
#include "common/settings/value.h"

namespace quillet::settings {

// One field of a record: its key name (letter case as the record names it; matching ignores
// case) and where its value goes, or, for a section, the fields of the nested record.
struct Field {
  using Target = std::variant<std::string*, bool*, std::int64_t*, std::vector<Field>>;
  std::string name;
  Target target;
};

inline Field TextField(std::string name, std::string* out) { return {std::move(name), out}; }
inline Field BoolField(std::string name, bool* out) { return {std::move(name), out}; }
inline Field Int64Field(std::string name, std::int64_t* out) { return {std::move(name), out}; }
inline Field Section(std::string name, std::vector<Field> fields) {
  return {std::move(name), std::move(fields)};
}

// Stores the entries of `mapping` into the fields. Entries without a field are ignored and
// fields without an entry (or with a null one) are left alone. Values are converted leniently:
//  - text: text as is; bool "1"/"0"; int decimal; float shortest round-trip form;
//  - bool: bool; a number is true unless zero; 1 t T true True TRUE / 0 f F false False FALSE;
//    empty text is false;
//  - int64: int; float truncated toward zero; bool 1/0; text with optional sign, 0x 0o 0b
//    prefixes or a leading 0 for octal, underscores between digits; empty text is 0.
// Every failure is collected; the error reads "N error(s) decoding:\n\n* a\n* b" with the
// failure lines sorted. Fields are named in failures by their path of key names (db.ssl).
std::expected<void, Error> Decode(const Value& mapping, std::span<const Field> fields);

}  // namespace quillet::settings
