#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillet::vlog {

// Decodes the UTF-8 sequence at s[pos]. Returns its length and stores the code point in *rune;
// a byte that does not begin a valid sequence (bad lead, truncated, overlong, surrogate, beyond
// U+10FFFF) yields length 1 and *rune = -1.
inline std::size_t DecodeRune(std::string_view s, std::size_t pos, int* rune) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned c0 = b(0);
  *rune = -1;
  if (c0 < 0x80) {
    *rune = static_cast<int>(c0);
    return 1;
  }
  std::size_t n;
  unsigned lo = 0x80, hi = 0xBF, cp;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 1;
  }
  if (left < n) {
    return 1;
  }
  for (std::size_t i = 1; i < n; ++i) {
    const unsigned c = b(i);
    if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) {
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  *rune = static_cast<int>(cp);
  return n;
}

// Appends code point `c` (at most U+10FFFF) as UTF-8.
inline void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace quillet::vlog
