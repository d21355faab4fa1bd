/*
 * Converts between raw and percent-escaped text: PercentDecode turns %XX escapes into bytes and
 * gives nullopt for a malformed escape, while PercentEncodePath escapes every byte outside a fixed
 * kept set with upper-case digits.
 */
#include "common/http/percent.h"

namespace quillet::http {

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s, Plus plus) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two digits must follow the '%': for "%4" (size 2), i + 2 is 2, which is not below the
      // size, so it is rejected; for "%41" it is 2 against 3 and decodes.
      if (i + 2 >= s.size()) {
        return std::nullopt;
      }
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      // The byte is not checked, so "%2F" yields '/' and "%00" a NUL.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's ++i then steps past the second one.
      i += 2;
    } else if (plus == Plus::kBlank && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string PercentEncodePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~$&+,/:;=@";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Taken as unsigned so that c >> 4 stays in 0 to 15 for bytes above 0x7F; byte 0xE9 becomes
    // "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace quillet::http
