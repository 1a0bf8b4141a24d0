#include "platform/json.h"

namespace platform {

const char* JsonKindName(nlohmann::json::value_t kind) {
  using Kind = nlohmann::json::value_t;
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::object:
      return "an object";
    case Kind::array:
      return "an array";
    case Kind::string:
      return "a string";
    case Kind::boolean:
      return "a boolean";
    case Kind::number_integer:
    case Kind::number_unsigned:
    case Kind::number_float:
      return "a number";
    case Kind::binary:
      return "binary data";
    case Kind::discarded:
      return "nothing";
  }
  return "a value";
}

std::string DumpLossy(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace platform
