// Reading the environment.
#pragma once

#include <cstdlib>
#include <string>

namespace platform {

// The value of variable `name`, empty when unset: the program treats an empty
// variable as an unset one.
inline std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace platform
