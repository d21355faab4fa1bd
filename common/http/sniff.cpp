/*
 * Guesses a MIME type from at most the first 512 bytes of a body. Checks run in a fixed order:
 * HTML tag openers and an XML declaration after leading whitespace, then exact byte prefixes on
 * the untrimmed data, then RIFF container kinds. Last comes a scan for control bytes that picks
 * between octet-stream and UTF-8 plain text. The first match wins, so the order of each table
 * decides overlaps.
 */
#include "common/http/sniff.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace quillet::http {
namespace {

constexpr std::size_t kSniffLen = 512;

// These five bytes are skipped before the HTML and XML checks; a 0x0b byte is not among them.
bool IsWhitespace(char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool IsBinaryByte(unsigned char c) {
  // Each byte IsWhitespace accepts falls outside these ranges, so text with tabs or line breaks
  // stays text.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// ASCII-only upper-casing, independent of locale; all other bytes pass through unchanged.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// An HTML tag opener such as "<HTML": letters match in any case and the tag must end in a
// blank or '>'.
struct HtmlSig {
  std::string_view tag;
};

constexpr std::array<HtmlSig, 17> kHtml = {{
    {"<!DOCTYPE HTML"},
    {"<HTML"},
    {"<HEAD"},
    {"<SCRIPT"},
    {"<IFRAME"},
    {"<H1"},
    {"<DIV"},
    {"<FONT"},
    {"<TABLE"},
    {"<A"},
    {"<STYLE"},
    {"<TITLE"},
    {"<B"},
    {"<BODY"},
    {"<BR"},
    {"<P"},
    {"<!--"},
}};

bool MatchHtml(std::string_view data, std::string_view tag) {
  // One byte past the tag is needed for its terminator. For example, "<P>" against "<P" has size 3
  // and ends in '>', so it matches. "<PRE" fails because 'R' is neither blank nor '>'. Likewise
  // "<BR>" fails "<B" and then matches "<BR".
  if (data.size() < tag.size() + 1) {
    return false;
  }
  for (std::size_t i = 0; i < tag.size(); ++i) {
    // Only the data is upper-cased, and the tags are written in upper case, so "<!doctype html "
    // matches too.
    if (Upper(data[i]) != tag[i]) {
      return false;
    }
  }
  const char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// A byte pattern at the start of the data.
struct ExactSig {
  std::string_view prefix;
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::array<ExactSig, 22> kExact = {{
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
    {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
}};

// RIFF containers name their kind at offset 8.
struct RiffSig {
  std::string_view kind;
  std::string_view type;
};

constexpr std::array<RiffSig, 3> kRiff = {{
    {"WEBPVP"sv, "image/webp"},
    {"WAVE"sv, "audio/wave"},
    {"AVI "sv, "video/avi"},
}};

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  // Later bytes are ignored by every check, including the binary scan.
  data = data.substr(0, std::min(data.size(), kSniffLen));

  std::string_view trimmed = data;
  while (!trimmed.empty() && IsWhitespace(trimmed.front())) {
    trimmed.remove_prefix(1);
  }
  for (const HtmlSig& sig : kHtml) {
    if (MatchHtml(trimmed, sig.tag)) {
      return "text/html; charset=utf-8";
    }
  }
  if (trimmed.starts_with("<?xml")) {
    return "text/xml; charset=utf-8";
  }
  for (const ExactSig& sig : kExact) {
    // Prefixes are tested on the untrimmed data, so a signature must start at byte 0.
    if (data.starts_with(sig.prefix)) {
      return sig.type;
    }
  }
  // The size check keeps substr(8) in bounds. A 10-byte "RIFF" body leaves 2 bytes there, too
  // short for any kind, and falls through to the binary scan.
  if (data.starts_with("RIFF") && data.size() >= 8) {
    for (const RiffSig& sig : kRiff) {
      if (data.substr(8).starts_with(sig.kind)) {
        return sig.type;
      }
    }
  }
  // Empty data has no binary byte and so is reported as UTF-8 plain text.
  const bool binary = std::any_of(
      data.begin(), data.end(), [](char c) { return IsBinaryByte(static_cast<unsigned char>(c)); });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace quillet::http
