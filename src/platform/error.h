// Errors are values: a message plus the cause it wraps. Only main turns one
// into words for a person; every other layer adds a lower-case prefix.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <version>

// libstdc++ 12's <expected> needs concepts that clang 14 lacks, so a clang
// build (fuzzing, clang-tidy) takes tl::expected, which has the same
// interface; a library with std::expected gets it.
#if defined(__cpp_lib_expected)
#include <expected>
namespace platform {
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
inline constexpr std::unexpect_t kUnexpect = std::unexpect;
}  // namespace platform
#else
#include <tl/expected.hpp>
namespace platform {
template <class T, class E>
using Expected = tl::expected<T, E>;
template <class E>
using Unexpected = tl::unexpected<E>;
inline constexpr tl::unexpect_t kUnexpect = tl::unexpect;
}  // namespace platform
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
struct [[nodiscard]] Result : Expected<T, Error> {
  using Base = Expected<T, Error>;
  using Base::Base;
  Result() = delete;
  Result(Error e) : Base(kUnexpect, std::move(e)) {}  // NOLINT: implicit by design
};

template <>
struct [[nodiscard]] Result<void> : Expected<void, Error> {
  using Base = Expected<void, Error>;
  using Base::Base;
  Result() = default;
  Result(Error e) : Base(kUnexpect, std::move(e)) {}  // NOLINT: implicit by design
};

// strerror(err) with its first letter lower-cased ("no such file or directory").
std::string ErrnoMessage(int err);

}  // namespace platform
