/*
 * Renders a nanosecond duration with the unit chosen by its size: plain nanoseconds below 1000,
 * then µs and ms as scaled decimals, and from one second up an h/m/s form. AppendScaled writes the
 * whole part and a fraction with trailing zeros dropped.
 */
#include "common/vlog/duration.h"

#include <cstdint>

namespace quillet::vlog {
namespace {

// Appends whole / 10^digits with up to `digits` decimals, trailing zeros (and a bare point)
// removed.
void AppendScaled(std::string& out, std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) {
    scale *= 10;
  }
  out += std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) {
    return;
  }
  // For v=12300 and digits=3, the whole part is "12" and frac=300 fills "300", which is trimmed to
  // "3", giving "12.3".
  std::string decimals(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    decimals[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  // frac is nonzero, so some digit is not '0' and the erase never starts at npos.
  decimals.erase(decimals.find_last_not_of('0') + 1);
  out += '.';
  out += decimals;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) {
    return "0s";
  }
  std::string out;
  // Negating through unsigned arithmetic keeps the most negative value exact.
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (n < 0) {
    out += '-';
    // Two's complement negation; INT64_MIN becomes 2^63 instead of overflowing.
    u = ~u + 1;
  }
  if (u < 1'000) {
    out += std::to_string(u);
    out += "ns";
  } else if (u < 1'000'000) {
    AppendScaled(out, u, 3);
    out += "\u00b5s";
  } else if (u < 1'000'000'000) {
    AppendScaled(out, u, 6);
    out += "ms";
  } else {
    const std::uint64_t secs = u / 1'000'000'000;
    const std::uint64_t hours = secs / 3600;
    const std::uint64_t minutes = secs / 60 % 60;
    if (hours > 0) {
      out += std::to_string(hours);
      out += 'h';
    }
    // Once hours are shown, minutes appear even when zero, as in "1h0m0s".
    if (hours > 0 || minutes > 0) {
      out += std::to_string(minutes);
      out += 'm';
    }
    // For 61.5e9 ns: secs=61 and minutes=1, and 1*1e9+500000000 scales to "1.5", giving "1m1.5s".
    AppendScaled(out, secs % 60 * 1'000'000'000 + u % 1'000'000'000, 9);
    out += 's';
  }
  return out;
}

}  // namespace quillet::vlog
