/*
 * Turns a relative timeout into the fixed steady-clock deadline a Context stores.
 */
#include "platform/context.h"

namespace platform {

Context Context::WithTimeout(std::chrono::nanoseconds timeout) {
  Context ctx;
  ctx.deadline_ = Clock::now() + timeout;
  return ctx;
}

}  // namespace platform
