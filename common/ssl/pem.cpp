#include "common/ssl/pem.h"

#include <array>
#include <optional>

namespace quillet::ssl::detail {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && IsBlank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Splits off the first line of `rest` (without its line feed) and advances `rest` past it.
std::string_view NextLine(std::string_view& rest) {
  const std::size_t eol = rest.find('\n');
  const std::string_view line = rest.substr(0, eol);
  rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  return line;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  static constexpr std::array<signed char, 256> kValue = [] {
    std::array<signed char, 256> v{};
    v.fill(-1);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
      v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
    return v;
  }();
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned bits = 0;
  int count = 0;
  int padding = 0;
  for (char c : text) {
    if (IsBlank(c)) {
      continue;
    }
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = kValue[static_cast<unsigned char>(c)];
    if (v < 0 || padding > 0) {
      return std::nullopt;  // a foreign byte, or data after the padding
    }
    bits = (bits << 6) | static_cast<unsigned>(v);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xff);
      out += static_cast<char>((bits >> 8) & 0xff);
      out += static_cast<char>(bits & 0xff);
      bits = 0;
      count = 0;
    }
  }
  // The last group must be whole once its padding is counted.
  if (count == 1 || (count != 0 && count + padding != 4) || (count == 0 && padding != 0)) {
    return std::nullopt;
  }
  if (count == 2) {
    out += static_cast<char>((bits >> 4) & 0xff);
  } else if (count == 3) {
    out += static_cast<char>((bits >> 10) & 0xff);
    out += static_cast<char>((bits >> 2) & 0xff);
  }
  return out;
}

// Decodes the block whose BEGIN line starts `text`; `rest` is advanced past its END line.
std::optional<PemBlock> DecodeBlock(std::string_view text, std::string_view& rest) {
  rest = text;
  std::string_view begin = TrimBlanks(NextLine(rest));
  begin.remove_prefix(kBegin.size());
  if (!begin.ends_with(kDashes)) {
    return std::nullopt;
  }
  PemBlock block;
  block.type = begin.substr(0, begin.size() - kDashes.size());

  const std::string end_line = std::string(kEnd) + block.type + std::string(kDashes);
  std::string body;
  bool in_headers = true;
  while (!rest.empty()) {
    const std::string_view line = TrimBlanks(NextLine(rest));
    if (line.starts_with(kEnd)) {
      if (line != end_line) {
        return std::nullopt;
      }
      std::optional<std::string> bytes = DecodeBase64(body);
      if (!bytes) {
        return std::nullopt;
      }
      block.bytes = std::move(*bytes);
      return block;
    }
    if (line.starts_with(kBegin)) {
      return std::nullopt;  // the block never ended
    }
    if (in_headers) {
      if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        block.headers.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                                   std::string(TrimBlanks(line.substr(colon + 1))));
        continue;
      }
      // Headers end at the first line without a colon; a blank separator line is dropped.
      in_headers = false;
      if (line.empty()) {
        continue;
      }
    }
    body += line;
  }
  return std::nullopt;
}

}  // namespace

std::vector<PemBlock> DecodePem(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(kBegin, from);
    while (at != std::string_view::npos && at != 0 && text[at - 1] != '\n') {
      at = text.find(kBegin, at + 1);
    }
    if (at == std::string_view::npos) {
      return blocks;
    }
    std::string_view rest;
    if (std::optional<PemBlock> block = DecodeBlock(text.substr(at), rest)) {
      blocks.push_back(std::move(*block));
      from = text.size() - rest.size();
    } else {
      from = at + kBegin.size();
    }
  }
}

}  // namespace quillet::ssl::detail
