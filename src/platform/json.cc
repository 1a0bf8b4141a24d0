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

Result<void> CheckJsonBounds(std::string_view text) {
  std::size_t depth = 0;
  // Every value but the first follows a "," or a ":" or opens a container,
  // so counting those bounds the values from above.
  std::size_t values = 1;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) {
          return Error("JSON nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
        }
        ++values;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ',':
      case ':':
        ++values;
        break;
      default:
        continue;
    }
    if (values > kMaxJsonValues) {
      return Error("JSON holds more than " + std::to_string(kMaxJsonValues) + " values");
    }
  }
  return {};
}

}  // namespace platform
