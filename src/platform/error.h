// Errors are values: a message plus the cause it wraps. Only main turns one
// into words for a person; every other layer adds a lower-case prefix.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "prefix: cause message"; the cause stays reachable through cause().
  static Error Wrap(std::string_view prefix, Error cause);
  // "step path: reason", reason being strerror(err) with a lower-case first letter.
  static Error FromErrno(std::string_view step, std::string_view path, int err);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// std::expected that must be used (libstdc++ 12's is not [[nodiscard]]).
template <class T>
struct [[nodiscard]] Result : std::expected<T, Error> {
  using std::expected<T, Error>::expected;
  Result(Error e) : std::expected<T, Error>(std::unexpect, std::move(e)) {}  // NOLINT: implicit by design
};

// strerror(err) with its first letter lower-cased ("no such file or directory").
std::string ErrnoMessage(int err);

}  // namespace platform
