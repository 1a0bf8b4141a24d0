// Access policies of connections, kept in memory and checked for shape
// only: the emulator grants every permission it is asked about.
#include "emulator/emulator_internal.h"

namespace emulator::internal {

namespace {

// Stands in for the policy of a connection that has none stored. GetIamPolicy answers with it and
// SetIamPolicy compares etags against it, so a client can read, edit and write back the very first
// policy; both need the same etag for that.
json defaultPolicy() { return {{"version", 1}, {"etag", "ACAB"}}; }

// Stops at the first fault and returns its message, which SetIamPolicy sends as a 400. An absent
// or null "version" or "bindings" passes. Roles are not looked up, and "auditConfigs" is accepted
// by name without a look inside.
Check checkPolicy(const json& policy) {
  if (!policy.is_object()) return std::unexpected("invalid value at 'policy'");
  if (auto ok = checkUnknown(policy, {"version", "bindings", "auditConfigs", "etag"}, "policy");
      !ok)
    return ok;
  if (auto ok = checkKind(policy, "etag", json::value_t::string, "policy"); !ok) return ok;
  if (auto it = policy.find("version"); it != policy.end() && !it->is_null()) {
    // The integer test comes first, so 1.0, which parses as a float, is refused just as 2 is.
    if (!it->is_number_integer() || (*it != 0 && *it != 1 && *it != 3))
      return std::unexpected("invalid value at 'policy.version'");
  }
  auto bindings = policy.find("bindings");
  if (bindings == policy.end() || bindings->is_null()) return {};
  if (!bindings->is_array()) return std::unexpected("invalid value at 'policy.bindings'");
  for (std::size_t i = 0; i < bindings->size(); ++i) {
    const json& b = (*bindings)[i];
    const std::string where = "policy.bindings[" + std::to_string(i) + "]";
    if (!b.is_object()) return std::unexpected("invalid value at '" + where + "'");
    if (auto ok = checkUnknown(b, {"role", "members", "condition"}, where); !ok) return ok;
    // The order matters: operator[] on a const json needs the key to exist, and get_ref throws on
    // a value that is not a string.
    if (!b.contains("role") || !b["role"].is_string() ||
        !b["role"].get_ref<const std::string&>().starts_with("roles/")) {
      return std::unexpected("'" + where + ".role' must name a role as roles/NAME");
    }
    if (auto ok = checkKind(b, "members", json::value_t::array, where); !ok) return ok;
    if (auto ok = checkKind(b, "condition", json::value_t::object, where); !ok) return ok;
    // A binding without "members" yields the empty array here, so the loop does not run and the
    // binding passes.
    for (const json& member : b.value("members", json::array())) {
      if (!member.is_string()) return std::unexpected("invalid value at '" + where + ".members'");
      const std::string& m = member.get_ref<const std::string&>();
      // The two public groups stand alone; anything else needs a colon, so "user:alice" passes and
      // "alice" does not.
      if (m != "allUsers" && m != "allAuthenticatedUsers" && m.find(':') == std::string::npos)
        return std::unexpected("invalid member \"" + m + "\" in '" + where + "': expected TYPE:ID");
    }
  }
  return {};
}

}  // namespace

Reply GetIamPolicy(State& state, const ApiCall& call) {
  if (state.Find(call.name.Full()) == nullptr)
    return errorReply(404, "connection " + call.name.Full() + " not found");
  // The requested version is compared as text and only validated: "2" or "01" gets a 400, while an
  // accepted one does not alter the answer.
  if (const std::string* version = formField(call.query, "options.requestedPolicyVersion");
      version != nullptr && *version != "0" && *version != "1" && *version != "3") {
    return errorReply(400, "invalid options.requested_policy_version \"" + *version + "\"");
  }
  // Reading the default does not store it; the map gains an entry only in SetIamPolicy.
  auto it = state.policies.find(call.name.Full());
  return jsonReply(it == state.policies.end() ? defaultPolicy() : it->second);
}

Reply SetIamPolicy(State& state, const ApiCall& call) {
  auto parsed = parseBody(call);
  // parseBody gives either the parsed JSON or a finished refusal, so this test must precede
  // std::get, which would throw on the other alternative.
  if (auto* refused = std::get_if<Reply>(&parsed)) return *refused;
  const json& body = std::get<json>(parsed);
  if (auto ok = checkUnknown(body, {"policy", "updateMask"}, "set_iam_policy_request"); !ok)
    return errorReply(400, ok.error());
  if (!body.contains("policy")) return errorReply(400, "'policy' is required");
  if (auto ok = checkPolicy(body["policy"]); !ok) return errorReply(400, ok.error());
  // Looked up after the body is checked, so a malformed policy for an unknown connection gets 400,
  // not 404.
  if (state.Find(call.name.Full()) == nullptr)
    return errorReply(404, "connection " + call.name.Full() + " not found");
  auto it = state.policies.find(call.name.Full());
  const json current = it == state.policies.end() ? defaultPolicy() : it->second;
  json policy = body["policy"];
  // Guards against lost updates: a policy carrying an outdated etag is refused, while one without
  // an etag overwrites whatever is there.
  if (policy.contains("etag") && policy["etag"] != current["etag"]) {
    return errorReply(409, "the policy's etag does not match the current policy", "ABORTED");
  }
  if (!policy.contains("version")) policy["version"] = 1;
  // The counter is shared by all connections and raised before use, so after 4 the text encoded is
  // "policy-5". Even an identical policy gets a new etag, which makes the earlier one stale.
  policy["etag"] = base64Encode("policy-" + std::to_string(++state.policyCount));
  state.policies[call.name.Full()] = policy;
  state.Changed();
  return jsonReply(policy);
}

// A resource that does not exist has no permissions, rather than a 404.
Reply TestIamPermissions(State& state, const ApiCall& call) {
  auto parsed = parseBody(call);
  if (auto* refused = std::get_if<Reply>(&parsed)) return *refused;
  const json& body = std::get<json>(parsed);
  if (auto ok = checkUnknown(body, {"permissions"}, "test_iam_permissions_request"); !ok)
    return errorReply(400, ok.error());
  if (auto ok =
          checkKind(body, "permissions", json::value_t::array, "test_iam_permissions_request");
      !ok)
    return errorReply(400, ok.error());
  json granted = json::array();
  for (const json& p : body.value("permissions", json::array())) {
    // One bad entry refuses the whole request, not just that permission.
    if (!p.is_string() || p.get_ref<const std::string&>().find('*') != std::string::npos)
      return errorReply(400, "permissions must be named without wildcards");
    granted.push_back(p);
  }
  json answer = json::object();
  // The member is left out rather than sent empty, so an unknown connection and an empty request
  // both get {}.
  if (state.Find(call.name.Full()) != nullptr && !granted.empty()) answer["permissions"] = granted;
  return jsonReply(answer);
}

}  // namespace emulator::internal
