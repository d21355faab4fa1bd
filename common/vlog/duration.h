#pragma once

#include <chrono>
#include <string>

namespace quillet::vlog {

// Writes a duration the way operators read it in logs: "0s", "850ns", "12.345µs", "1.5ms",
// "2s", "1m1.5s", "1h0m0s". Fractions keep no trailing zeros; a negative duration gets a
// leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quillet::vlog
