/*
 * Writes JSON text. AppendEscaped hands escaping to the vlog helper in its HTML-safe mode. Writer
 * keeps one flag per open container so that BeforeValue can decide whether a comma, a newline and
 * indentation go before the next key or value. Calls must stay well nested, since Close pops the
 * innermost flag.
 */
#include "common/json/json.h"

#include "common/vlog/vlog.h"

namespace quillet::json {

void AppendEscaped(std::string& out, std::string_view s) {
  vlog::AppendJsonEscaped(out, s, vlog::JsonEscaping::kHtmlSafe);
}

void Writer::NewLine() {
  out_.push_back('\n');
  // Indentation is two spaces per open container, so Close pops before calling this, which places
  // the closing bracket at the parent's depth.
  out_.append(2 * nonEmpty_.size(), ' ');
}

void Writer::BeforeValue() {
  // A value right after its key stays on the key's line with no comma, and it does not count as
  // another element.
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
