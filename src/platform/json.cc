#include "platform/json.h"

#include <vector>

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
  using nlohmann::json;
  auto leaf = [](const json& item) {
    return item.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  // The library's dump recurses once per level; this walk keeps its own
  // stack of open arrays and objects, each with the next member to write.
  struct Open {
    const json* container;
    json::const_iterator next;
  };
  std::string out;
  std::vector<Open> open;
  const json* item = &value;
  while (true) {
    if (item != nullptr) {
      if (item->is_structured() && !item->empty()) {
        out += item->is_array() ? '[' : '{';
        open.push_back({item, item->cbegin()});
      } else {
        out += leaf(*item);  // a scalar, "[]" or "{}"
      }
      item = nullptr;
    }
    if (open.empty()) break;
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      out += top.container->is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out += ',';
    if (top.container->is_object()) out += leaf(json(top.next.key())) + ':';
    item = &*top.next;
    ++top.next;
  }
  return out;
}

Result<void> CheckJsonBounds(std::string_view text) {
  std::size_t depth = 0;
  // Every value but the first follows a "," or a ":" or opens a container,
  // so counting those bounds the values from above.
  std::size_t values = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"': {
        // Inside a string only quotes and backslashes matter, and memchr
        // finds them. Each search starts where the last ended, so a text of
        // backslashes costs no more than any other.
        std::size_t end = text.find('"', i + 1);
        std::size_t from = i + 1;
        for (;;) {
          const std::size_t escape = text.substr(0, end).find('\\', from);
          if (escape == std::string_view::npos) break;
          from = escape + 2;
          if (from > end) end = text.find('"', from);  // that quote was escaped
        }
        if (end == std::string_view::npos) return {};  // the text ends inside a string
        i = end;
        continue;
      }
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
