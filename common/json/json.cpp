#include "common/json/json.h"

#include "common/vlog/utf8.h"

namespace quillet::json {

void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    int rune;
    const std::size_t n = vlog::DecodeRune(s, i, &rune);
    if (rune < 0) {
      out += "\\ufffd";
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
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
  out_ += indent_ ? "\": " : "\":";
  afterKey_ = true;
}

void Writer::String(std::string_view value) {
  BeforeValue();
  out_.push_back('"');
  AppendEscaped(out_, value);
  out_.push_back('"');
}

}  // namespace quillet::json
