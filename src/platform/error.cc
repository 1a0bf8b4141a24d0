/*
 * Builds error text by prefixing, and keeps a wrapped cause behind a shared pointer.
 */
#include "platform/error.h"

#include <cctype>
#include <cstring>

namespace platform {

Error Error::Wrap(std::string_view prefix, Error cause) {
  Error wrapped(std::string(prefix) + ": " + cause.message_);
  // Must follow the line that copies the cause's message, since the move may leave that string
  // empty.
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

Error Error::FromErrno(std::string_view step, std::string_view path, int err) {
  return Error(std::string(step) + " " + std::string(path) + ": " + ErrnoMessage(err));
}

std::string ErrnoMessage(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace platform
