#pragma once

// The JSON text the API writes: its answers and the quoted values of its access lines.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::json {

// Appends `s` as the body of a JSON string, safe to embed in HTML: quote and backslash
// escaped; \b \t \n \f \r; other control characters and < > & as \u00XX; U+2028 and U+2029
// as \u2028 and \u2029; each byte that is not valid UTF-8 as \ufffd.
void AppendEscaped(std::string& out, std::string_view s);

// A streaming writer of compact or indented (two blanks per level) JSON text. The caller
// keeps calls well nested; the writer only places separators and indentation.
class Writer {
 public:
  Writer(std::string& out, bool indent) : out_(out), indent_(indent) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);
  void String(std::string_view value);

 private:
  void BeforeValue();
  void Open(char c);
  void Close(char c);
  void NewLine();

  std::string& out_;
  bool indent_;
  bool afterKey_ = false;
  // One entry per open container: whether it has an element yet.
  std::vector<char> nonEmpty_;
};

}  // namespace quillet::json
