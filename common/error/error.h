#pragma once

#include <string>
#include <utility>

namespace quillet {

// An error value: the exact text that the service shows for it. Operations that can fail return
// std::expected<T, Error>; context is added where the error is made.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const { return text_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

}  // namespace quillet
