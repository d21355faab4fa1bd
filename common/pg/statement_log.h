#pragma once

// The statement log on standard output: an entry for each failed statement, each statement slower
// than the threshold, and a failed opening of the database. Each entry reaches stdout in one
// write: "\r\n" + "YYYY/MM/DD HH:MM:SS " (local time) + entry + "\n".

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

namespace quillet::pg {

// The statement with each placeholder $n replaced by its value between single quotes, a quote
// inside the value preceded by a backslash. Placeholders without a value stay as they are.
std::string ExpandStatement(std::string_view sql, std::span<const std::string_view> params);

// The entries without the date prefix. `rows` absent is written "-".
std::string ErrorEntry(const std::source_location& where, std::string_view error,
                       std::chrono::nanoseconds elapsed, std::optional<std::int64_t> rows,
                       std::string_view statement);
std::string SlowEntry(const std::source_location& where, std::chrono::milliseconds threshold,
                      std::chrono::nanoseconds elapsed, std::optional<std::int64_t> rows,
                      std::string_view statement);
std::string InitErrorEntry(const std::source_location& where, std::string_view error);

// Writes one entry with its date prefix in one write.
void WriteEntry(std::string_view entry);

}  // namespace quillet::pg
