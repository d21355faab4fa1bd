#include "common/json/json.h"

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/vlog/utf8.h"

namespace quillet::json {

namespace {

// What each byte needs: copied as is, escaped, or checked as the start of a multi-byte
// sequence. Runs of bytes copied as is are appended in one piece.
enum : std::uint8_t { kCopy, kEscape, kMultiByte };

constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      t[c] = kEscape;
    } else if (c >= 0x80) {
      t[c] = kMultiByte;
    }
  }
  return t;
}();

// The first byte from `i` on that is not copied as is, or the end. Sixteen bytes at a time
// where the processor allows: the texts of an answer are mostly plain.
std::size_t PlainUntil(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed: bytes from 0x80 on count as below the space too, and need a look as well.
    __m128i hit = _mm_cmplt_epi8(v, space);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, lt));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, gt));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
#endif
  while (i < n && kByteClass[static_cast<unsigned char>(p[i])] == kCopy) {
    ++i;
  }
  return i;
}

void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s) {
  const char* const data = s.data();
  std::size_t run = 0;  // start of the bytes not yet appended
  std::size_t i = 0;
  for (;;) {
    i = PlainUntil(data, i, s.size());
    if (i == s.size()) {
      break;
    }
    const auto c = static_cast<unsigned char>(data[i]);
    if (kByteClass[c] == kEscape) {
      out.append(data + run, i - run);
      AppendEscape(out, c);
      run = ++i;
      continue;
    }
    int rune;
    const std::size_t n = vlog::DecodeRune(s, i, &rune);
    if (rune >= 0 && rune != 0x2028 && rune != 0x2029) {
      i += n;  // valid and harmless: stays in the run
      continue;
    }
    out.append(data + run, i - run);
    out += rune < 0 ? "\\ufffd" : rune == 0x2028 ? "\\u2028" : "\\u2029";
    i += n;
    run = i;
  }
  out.append(data + run, s.size() - run);
}

void Writer::NewLine() {
  out_.push_back('\n');
  out_.append(2 * nonEmpty_.size(), ' ');
}

void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (nonEmpty_.empty()) {
    return;
  }
  if (nonEmpty_.back()) {
    out_.push_back(',');
  }
  nonEmpty_.back() = true;
  if (indent_) {
    NewLine();
  }
}

void Writer::Open(char c) {
  BeforeValue();
  out_.push_back(c);
  nonEmpty_.push_back(false);
}

void Writer::Close(char c) {
  const bool hadElements = nonEmpty_.back();
  nonEmpty_.pop_back();
  if (indent_ && hadElements) {
    NewLine();
  }
  out_.push_back(c);
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  out_.push_back('"');
  AppendEscaped(out_, key);
  if (indent_) {
    out_.append("\": ", 3);
  } else {
    out_.append("\":", 2);
  }
  afterKey_ = true;
}

void Writer::String(std::string_view value) {
  BeforeValue();
  out_.push_back('"');
  AppendEscaped(out_, value);
  out_.push_back('"');
}

}  // namespace quillet::json
