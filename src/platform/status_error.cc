#include "platform/status_error.h"

#include "platform/json.h"
#include "platform/redact.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace platform {
namespace {

using nlohmann::json;

// Enough of an unexpected body to recognise it in one log line.
constexpr std::size_t kExcerptBytes = 200;
// A service message is shown whole up to this, which it never nears.
constexpr std::size_t kMessageBytes = 1024;

// Redacts every member name and string of `value` as decoded (so the
// shortest secrets are hidden where they are a whole string); true when one
// changed. Iterative: any depth is safe.
bool redactJson(json& value) {
  bool changed = false;
  std::vector<json*> pending{&value};
  while (!pending.empty()) {
    json& item = *pending.back();
    pending.pop_back();
    if (item.is_string()) {
      std::string& text = item.get_ref<std::string&>();
      std::string shown = Redact(text);
      if (shown != text) {
        text = std::move(shown);
        changed = true;
      }
    } else if (item.is_array()) {
      for (json& child : item) pending.push_back(&child);
    } else if (item.is_object()) {
      // A member name is rebuilt into a new object only when one changes.
      std::vector<std::string> keys;
      bool keyChanged = false;
      for (const auto& member : item.items()) {
        keys.push_back(Redact(member.key()));
        keyChanged = keyChanged || keys.back() != member.key();
      }
      if (keyChanged) {
        json rebuilt = json::object();
        std::size_t k = 0;
        for (auto& member : item.items()) rebuilt[std::move(keys[k++])] = std::move(member.value());
        item = std::move(rebuilt);
        changed = true;
      }
      for (auto& member : item.items()) pending.push_back(&member.value());
    }
  }
  return changed;
}

// The string member `name` of `object`, or null when absent, of another kind
// or empty.
const std::string* nonEmptyString(const json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return nullptr;
  const std::string& text = found->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

std::string statusMessage(const HttpResponse& response) {
  const std::string prefix = "HTTP " + std::to_string(response.status);
  // Secrets go before anything is cut short or flattened: an excerpt could
  // end inside one and show the part before the cut.
  json doc(json::value_t::discarded);
  if (CheckJsonBounds(response.body)) {
    doc = json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  }
  const bool redacted = !doc.is_discarded() && redactJson(doc);
  if (doc.is_object()) {
    auto error = doc.find("error");
    if (error != doc.end() && error->is_object()) {
      // Google's form: {"error": {"code": 404, "status": "NOT_FOUND", "message": "..."}}
      const std::string* status = nonEmptyString(*error, "status");
      const std::string* message = nonEmptyString(*error, "message");
      if (status != nullptr || message != nullptr) {
        std::string text = prefix;
        if (status != nullptr) text += " (" + OneLine(*status, kExcerptBytes) + ")";
        if (message != nullptr) text += ": " + OneLine(*message, kMessageBytes);
        return text;
      }
    } else if (error != doc.end() && error->is_string() &&
               !error->get_ref<const std::string&>().empty()) {
      // OAuth's form: {"error": "invalid_grant", "error_description": "..."}
      std::string text =
          prefix + ": " + OneLine(error->get_ref<const std::string&>(), kExcerptBytes);
      if (const std::string* description = nonEmptyString(doc, "error_description")) {
        text += ": " + OneLine(*description, kMessageBytes);
      }
      return text;
    }
  }
  // Bounded above, so the dump's recursion is too.
  const std::string body = redacted ? DumpLossy(doc) : Redact(response.body);
  std::string excerpt = OneLine(body, kExcerptBytes);
  return prefix + ": " + (excerpt.empty() ? "(empty body)" : excerpt);
}

// Redacted once more as a whole, for a secret the pieces only make together.
Error serviceError(const std::string& text) {
  return Error(OneLine(Redact(text), std::string::npos));
}

}  // namespace

Error StatusError(const HttpResponse& response) { return serviceError(statusMessage(response)); }

Error OperationError(const json& status) {
  json scrubbed = status;
  redactJson(scrubbed);
  std::string text = "operation failed";
  if (!scrubbed.is_object()) return serviceError(text);
  if (auto code = scrubbed.find("code"); code != scrubbed.end() && code->is_number_integer()) {
    text += " with code " + code->dump();
  }
  if (const std::string* message = nonEmptyString(scrubbed, "message")) {
    text += ": " + OneLine(*message, kMessageBytes);
  }
  return serviceError(text);
}

}  // namespace platform
