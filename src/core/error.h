// Errors as values. An Error is a text plus an optional kind that callers can branch on;
// wrapping puts "Message: " in front of the cause and keeps its kind, so a sentinel such as
// "timed out" stays recognisable however many layers add context.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace lumo::core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, std::string_view kind = {}) : text_(std::move(text)), kind_(kind) {}

  [[nodiscard]] const std::string& Text() const { return text_; }
  // Kind names a class of error that some caller branches on; empty for all others.
  [[nodiscard]] std::string_view Kind() const { return kind_; }
  [[nodiscard]] bool Is(std::string_view kind) const { return !kind.empty() && kind_ == kind; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  std::string_view kind_;  // always a string literal
};

// Wrap returns "message: cause" with the cause's kind.
[[nodiscard]] inline Error Wrap(std::string_view message, const Error& cause) {
  std::string text;
  text.reserve(message.size() + 2 + cause.Text().size());
  text.append(message).append(": ").append(cause.Text());
  return Error(std::move(text), cause.Kind());
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string text, std::string_view kind = {}) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

}  // namespace lumo::core
