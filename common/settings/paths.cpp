/*
 * Path helpers for finding the configuration file. CleanPath normalises paths lexically; ExpandDir
 * substitutes a leading variable, makes the path absolute against a working directory and cleans
 * it. FindFile walks the directories in order, trying each extension and then the bare name, with
 * every candidate cleaned and checked with stat. Quote escapes text in the manner of a quoted
 * literal and is used to build FindFile's not-found message.
 */
#include "common/settings/paths.h"

#include <sys/stat.h>

#include <cstdint>
#include <vector>

namespace quillet::settings {
namespace {

// Lower-case digits, so escapes read \xff, not \xFF.
constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s` and its code point; 0 when invalid.
std::size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  // Expects `s` to be non-empty; Quote only calls it while text remains.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  // Smallest code point each length may carry; a smaller one is an overlong form, e.g. C0 80
  // decodes to 0, below 0x80, and is rejected.
  char32_t min = 0;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    *cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    *cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    *cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A lead byte promising more bytes than remain is treated as invalid.
  if (s.size() < len) {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    *cp = (*cp << 6) | (b & 0x3F);
  }
  // Also rejects code points above U+10FFFF and the surrogate range U+D800 to U+DFFF.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  // Emits `digits` nibbles from the most significant down; v = 0x85 with 4 digits gives "0085".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xF]);
  }
}

bool IsCandidate(const std::string& path) {
  struct stat st {};
  // A failed stat counts as absent; stat follows symbolic links, so a link to a file qualifies and
  // one to a directory does not.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // The <= makes the text after the last slash count as an element; for "a/b" the loop ends once
  // pos reaches 4, past the size 3.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      // ".." removes a real parent; with none, it is dropped at the root and kept in a relative
      // path, so "a/../.." gives "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out.push_back('/');
    }
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::optional<std::string> ExpandDir(std::string_view dir, const Env& env, std::string_view cwd) {
  if (dir.empty()) {
    return std::nullopt;
  }
  std::string p(dir);
  // Only the exact element $HOME matches here; "$HOMEX/a" falls through and is expanded below as
  // the variable HOMEX.
  if (p == "$HOME" || p.starts_with("$HOME/")) {
    p = env("HOME").value_or("") + p.substr(5);
  }
  if (p.starts_with('$')) {
    const std::size_t slash = p.find('/');
    // The variable name runs from after '$' up to the first slash, or to the end when there is
    // none.
    const std::string name =
        p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    p = env(name).value_or("") + (slash == std::string::npos ? "" : p.substr(slash));
  }
  // An unset variable leaves "/x" from "$UNSET/x", which is already absolute; "$UNSET" alone
  // leaves "" and becomes the working directory.
  if (!p.starts_with('/')) {
    p = std::string(cwd) + "/" + p;
  }
  return CleanPath(p);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(s, &cp);
    // A byte that starts no valid sequence is written as \x and its two hex digits, and decoding
    // restarts at the following byte.
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          AppendHex(out, cp, 2);
        } else if (cp >= 0x80 && cp < 0xA0) {
          out += "\\u";
          AppendHex(out, cp, 4);
        } else {
          out.append(s.substr(0, len));
        }
    }
    s.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

std::expected<std::string, Error> FindFile(std::span<const std::string> dirs,
                                           std::string_view name) {
  const std::string base(name);
  for (const std::string& dir : dirs) {
    for (std::string_view ext : kConfigExtensions) {
      // The directory loop is outer, so a bare name in the first directory wins over any extension
      // in a later one.
      std::string candidate = CleanPath(dir + "/" + base + "." + std::string(ext));
      if (IsCandidate(candidate)) {
        return candidate;
      }
    }
    std::string candidate = CleanPath(dir + "/" + base);
    if (IsCandidate(candidate)) {
      return candidate;
    }
  }
  // The directories are joined by spaces inside brackets, and that whole list is quoted again in
  // the message.
  std::string list = "[";
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (i > 0) {
      list.push_back(' ');
    }
    list += dirs[i];
  }
  list.push_back(']');
  return std::unexpected(Error("Config File " + Quote(name) + " Not Found in " + Quote(list)));
}

}  // namespace quillet::settings
