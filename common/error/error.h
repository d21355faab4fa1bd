#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace quillet {

// An error value: the exact text that the service shows for it. Operations that can fail return
// std::expected<T, Error>; context is added where the error is made.
//
// An HTTP error also carries the status and message of the answer it becomes; its text reads
// "code=404, message=Not Found" (with ", internal=<cause>" when it wraps one).
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  static Error HTTP(int status, std::string message,
                    const std::optional<Error>& internal = std::nullopt) {
    Error e("code=" + std::to_string(status) + ", message=" + message);
    if (internal) {
      e.text_ += ", internal=" + internal->Text();
    }
    e.status_ = status;
    e.message_ = std::move(message);
    return e;
  }

  const std::string& Text() const { return text_; }
  bool IsHTTP() const { return status_ != 0; }
  // Status and message of an HTTP error; 0 and "" otherwise.
  int Status() const { return status_; }
  const std::string& Message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  int status_ = 0;
  std::string message_;
};

// A system's error text as ours are written: "No such file or directory" becomes "no such file
// or directory".
inline std::string LowerFirstLetter(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// The error of a failed result, passed on as it is: `if (!r) return ErrorOf(r);`.
template <class T>
std::unexpected<Error> ErrorOf(const std::expected<T, Error>& failed) {
  return std::unexpected(failed.error());
}
template <class T>
std::unexpected<Error> ErrorOf(std::expected<T, Error>&& failed) {
  return std::unexpected(std::move(failed).error());
}

}  // namespace quillet
