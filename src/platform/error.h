// Errors are values: a message plus the cause it wraps. Only main turns one
// into words for a person; every other layer adds a lower-case prefix.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#if !defined(__cpp_lib_expected)
// clang before 19 reads libstdc++'s <expected> only when told that its
// concepts suffice: scripts/llvm-tool --cxxflags says how.
#error "std::expected is missing: use g++ 12 or later, or clang with scripts/llvm-tool --cxxflags"
#endif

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

// An expected value that must be used (libstdc++ 12's is not [[nodiscard]]).
// It has no default constructor: `return {}` must not pass for success with
// an empty value. Result<void> has one, and there `return {}` is success.
template <class T>
struct [[nodiscard]] Result : std::expected<T, Error> {
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = delete;
  Result(Error e) : Base(std::unexpect, std::move(e)) {}  // NOLINT: implicit by design
};

template <>
struct [[nodiscard]] Result<void> : std::expected<void, Error> {
  using Base = std::expected<void, Error>;
  using Base::Base;
  Result() = default;
  Result(Error e) : Base(std::unexpect, std::move(e)) {}  // NOLINT: implicit by design
};

// strerror(err) with its first letter lower-cased ("no such file or directory").
std::string ErrnoMessage(int err);

}  // namespace platform
