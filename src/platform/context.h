// A request context: no deadline (the root one) or one fixed point in time
// that every request made under it must finish by.
#pragma once

#include <chrono>
#include <optional>

namespace platform {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never cancelled, no deadline.
  static Context Background() { return Context(); }
  // A deadline `timeout` from now. Nothing outlives the returned value: there
  // is no timer, each request just compares against the stored point.
  static Context WithTimeout(std::chrono::nanoseconds timeout);

  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

 private:
  std::optional<Clock::time_point> deadline_;
};

// The cause every request reports once its context's deadline has passed.
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace platform
