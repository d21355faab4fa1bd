#pragma once

// Text forms of times and call sites shared by the service's log writers.

#include <chrono>
#include <source_location>
#include <string>

namespace quillet::vlog {

// Appends `v` (>= 0) in decimal, left-padded with zeros to `width` digits.
void AppendPadded(std::string& out, long v, int width);

// "dir/file.cpp:123": the last two elements of the recorded source path, or the whole path when
// it has fewer than two separators.
void AppendCaller(std::string& out, const std::source_location& loc);

// Local time as "YYYY/MM/DD HH:MM:SS".
void AppendSlashTime(std::string& out, std::chrono::system_clock::time_point t);

enum class Fraction { kNone, kNanos };

// Local time in RFC 3339: "2024-05-01T12:15:30+02:00", "Z" for a zero offset. With kNanos, up to
// nine fraction digits without trailing zeros (none when the fraction is zero).
void AppendRFC3339(std::string& out, std::chrono::system_clock::time_point t, Fraction fraction);

}  // namespace quillet::vlog
