// Request parameters as Google's front end binds them: query parameters by
// their JSON names or their proto names, the system parameters every method
// takes, and the response options those ask for (numeric enums, pretty
// printing, a field selection). Request bodies take proto names as well.
#include "emulator/emulator_internal.h"

#include <algorithm>

namespace emulator::internal {

namespace {

// Taken by every method. Each may also be spelled with a leading "$".
constexpr std::string_view kSystem[] = {
    "alt",          "fields",      "prettyPrint", "quotaUser",       "$.xgafv",    "key",
    "access_token", "oauth_token", "callback",    "upload_protocol", "uploadType",
};

// Enum values of the API's responses, by the member whose object (or array
// of objects) holds the enum, as the client library's descriptors number them.
struct EnumValue {
  std::string_view holder, member, name;
  int number;
};
constexpr EnumValue kEnums[] = {
    {"installationState", "stage", "STAGE_UNSPECIFIED", 0},
    {"installationState", "stage", "PENDING_CREATE_APP", 1},
    {"installationState", "stage", "PENDING_USER_OAUTH", 2},
    {"installationState", "stage", "PENDING_INSTALL_APP", 3},
    {"installationState", "stage", "COMPLETE", 10},
    {"auditLogConfigs", "logType", "LOG_TYPE_UNSPECIFIED", 0},
    {"auditLogConfigs", "logType", "ADMIN_READ", 1},
    {"auditLogConfigs", "logType", "DATA_WRITE", 2},
    {"auditLogConfigs", "logType", "DATA_READ", 3},
};

bool isSystem(std::string_view name) {
  if (name.starts_with('$') && name != "$.xgafv") name.remove_prefix(1);
  return std::find(std::begin(kSystem), std::end(kSystem), name) != std::end(kSystem);
}

std::variant<bool, Reply> readAlt(const std::string& value, ResponseOptions& options) {
  // "json", optionally with "enum-encoding=int" after a ";".
  auto parts = split(value, ';');
  if (parts[0] != "json") {
    return invalidArgument("alt",
                           "unsupported alt \"" + value + "\": the emulator answers JSON only");
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "enum-encoding=int") {
      options.enumsAsNumbers = true;
    } else if (parts[i] != "enum-encoding=string" && !parts[i].empty()) {
      return invalidArgument("alt", "unsupported alt \"" + value + "\"");
    }
  }
  return true;
}

void numberEnums(json& value, std::string_view holder) {
  if (value.is_array()) {
    for (json& item : value) numberEnums(item, holder);
    return;
  }
  if (!value.is_object()) return;
  for (const EnumValue& e : kEnums) {
    if (e.holder != holder) continue;
    auto it = value.find(e.member);
    if (it != value.end() && it->is_string() && *it == e.name) *it = e.number;
  }
  for (auto& [key, member] : value.items()) numberEnums(member, key);
}

// A field selection: "a,b/c,d(e,f)" as a tree of member names.
struct Selection {
  std::map<std::string, Selection, std::less<>> members;  // empty: the whole value
};

// Parses one list of a selection into `into`; false on a malformed text.
bool parseSelection(std::string_view& text, Selection& into, int depth) {
  if (depth > 16) return false;
  for (;;) {
    Selection* at = &into;
    for (;;) {
      std::size_t n = 0;
      while (n < text.size() && text[n] != ',' && text[n] != '/' && text[n] != '(' &&
             text[n] != ')') {
        ++n;
      }
      if (n == 0) return false;
      at = &at->members[std::string(text.substr(0, n))];
      text.remove_prefix(n);
      if (text.empty() || text.front() != '/') break;
      text.remove_prefix(1);
    }
    if (!text.empty() && text.front() == '(') {
      text.remove_prefix(1);
      if (!parseSelection(text, *at, depth + 1) || text.empty() || text.front() != ')')
        return false;
      text.remove_prefix(1);
    }
    if (text.empty() || text.front() != ',') return true;
    text.remove_prefix(1);
  }
}

json select(const json& value, const Selection& selection) {
  if (selection.members.empty()) return value;
  if (value.is_array()) {
    json out = json::array();
    for (const json& item : value) out.push_back(select(item, selection));
    return out;
  }
  if (!value.is_object()) return value;
  json out = json::object();
  for (const auto& [name, inner] : selection.members) {
    if (auto it = value.find(name); it != value.end()) out[name] = select(*it, inner);
  }
  return out;
}

std::string camelCase(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      upper = false;
    }
  }
  return out;
}

}  // namespace

std::variant<CallParameters, Reply> readParameters(const FormFields& raw,
                                                   std::string_view accepted) {
  CallParameters params;
  const auto known = split(accepted, ' ');
  for (const auto& [name, value] : raw) {
    if (isSystem(name)) {
      std::string_view bare = name;
      if (bare.starts_with('$') && bare != "$.xgafv") bare.remove_prefix(1);
      if (bare == "alt") {
        auto alt = readAlt(value, params.response);
        if (auto* refused = std::get_if<Reply>(&alt)) return *refused;
      } else if (bare == "prettyPrint") {
        if (value != "true" && value != "false" && !value.empty())
          return invalidArgument(bare, "invalid value \"" + value + "\" for prettyPrint");
        params.response.pretty = value == "true";
      } else if (bare == "$.xgafv") {
        if (value != "1" && value != "2")
          return invalidArgument(bare, "invalid value \"" + value + "\" for $.xgafv");
      } else if (bare == "fields") {
        std::string_view text = value;
        Selection selection;
        if (!text.empty() && (!parseSelection(text, selection, 0) || !text.empty()))
          return invalidArgument("fields", "invalid field selection \"" + value + "\"");
        if (!selection.members.empty()) params.response.fields = value;
      }
      continue;
    }
    // Proto names bind as JSON names do: validate_only is validateOnly.
    std::string jsonName = camelCase(name);
    if (std::find(known.begin(), known.end(), jsonName) == known.end() || jsonName.empty()) {
      return invalidArgument(
          name, "unknown parameter \"" + name + "\": the method has no field '" + name + "'");
    }
    if (formField(params.query, jsonName) != nullptr) {
      return invalidArgument(name, "parameter '" + name + "' is given more than once");
    }
    params.query.emplace_back(std::move(jsonName), value);
  }
  return params;
}

void shapeReply(Reply& reply, const ResponseOptions& options) {
  if (reply.status != 200 || reply.contentType != "application/json") return;
  if (!options.enumsAsNumbers && !options.pretty && options.fields.empty()) return;
  json body = json::parse(reply.body, nullptr, false);
  if (body.is_discarded()) return;
  if (options.enumsAsNumbers) numberEnums(body, "");
  if (!options.fields.empty()) {
    std::string_view text = options.fields;
    Selection selection;
    parseSelection(text, selection, 0);
    body = select(body, selection);
  }
  reply.body =
      options.pretty ? body.dump(2, ' ', false, json::error_handler_t::replace) : dump(body);
}

namespace {

// Google's own limit on the nesting of a request body is near this; the
// bound also keeps every later walk over the body off a deep stack.
constexpr int kMaxBodyDepth = 64;

Check renameFields(json& body, int depth) {
  if (depth > kMaxBodyDepth) return std::unexpected("the request body nests too deep");
  if (body.is_array()) {
    for (json& item : body) {
      if (auto ok = renameFields(item, depth + 1); !ok) return ok;
    }
    return {};
  }
  if (!body.is_object()) return {};
  json renamed = json::object();
  for (auto& [key, value] : body.items()) {
    std::string name = key.find('_') == std::string::npos ? key : camelCase(key);
    if (renamed.contains(name))
      return std::unexpected("field \"" + key + "\" is given twice, by two spellings");
    // A map's keys are data, not field names; its values must be text.
    if (name != "annotations") {
      if (auto ok = renameFields(value, depth + 1); !ok) return ok;
    }
    renamed[name] = std::move(value);
  }
  body = std::move(renamed);
  return {};
}

}  // namespace

Check jsonNames(json& body) { return renameFields(body, 0); }

}  // namespace emulator::internal
