// The Cloud Build API under /v2: checks the bearer token, takes the path
// apart into resource names and a verb, and hands the call to the handler
// that the method table (methods.cc) names for it.
#include "emulator/emulator_internal.h"

#include <cstdio>
#include <utility>

namespace emulator::internal {

namespace {

// Names the method in an error's ErrorInfo, as the service does.
void nameMethod(Reply& reply, const Method& route) {
  if (reply.status < 400) return;
  // Parsing without exceptions turns a body that is not JSON into a discarded value, which the
  // object test below rejects, so such a reply goes out unchanged.
  json body = json::parse(reply.body, nullptr, false);
  if (!body.is_object() || !body.contains("error") || !body["error"].contains("details")) return;
  // Refusals made in Call, such as a denied project, pass through here too, since Api hands over
  // whatever Call returns.
  body["error"]["details"][0]["metadata"]["method"] = route.FullName();
  reply.body = dump(body);
}

// The shape of a path under /v2 from its literal segments, once the verb is cut off.
std::optional<Shape> shapeOf(const std::vector<std::string_view>& s) {
  // The path "v2/projects/p/locations/l/connections" splits into six segments, with literals at 1,
  // 3 and 5. The ids at 2 and 4 are left for Call to check. The size test must come first, as it
  // guards the indexing.
  if (s.size() < 6 || s[1] != "projects" || s[3] != "locations") return std::nullopt;
  if (s[5] == "operations") {
    // An operation needs its id: a path that ends at "operations" has no shape and so no route.
    return s.size() == 7 ? std::optional(Shape::kOperation) : std::nullopt;
  }
  if (s[5] != "connections") return std::nullopt;
  switch (s.size()) {
    case 6:
      return Shape::kConnections;
    case 7:
      return Shape::kConnection;
    case 8:
      // Eight segments end in the collection, as in "connections/c/repositories"; a ninth is the
      // repository's id.
      return s[7] == "repositories" ? std::optional(Shape::kRepositories) : std::nullopt;
    case 9:
      return s[7] == "repositories" ? std::optional(Shape::kRepository) : std::nullopt;
    default:
      return std::nullopt;
  }
}

// Decoding comes after the split at slashes, so an encoded slash stays inside its segment and
// cannot change the path's shape.
std::optional<std::string> decodeSegment(std::string_view raw) {
  return percentDecode(raw, Plus::kLiteral);
}

// The token comes in the Authorization header or, as Google's front end
// also takes it, in an access_token or oauth_token parameter.
std::optional<Reply> checkBearer(const State& state, const httplib::Request& req,
                                 const FormFields& query) {
  std::string auth = req.get_header_value("Authorization");
  for (const char* name : {"access_token", "$access_token", "oauth_token", "$oauth_token"}) {
    // The header wins over the parameters, and among these the first one present in list order.
    // Even an empty parameter ends the search, because "Bearer " makes auth non-empty.
    if (const std::string* token = formField(query, name); auth.empty() && token != nullptr)
      auth = "Bearer " + *token;
  }
  // An empty value is passed on as it is; CheckAccess accepts it when neither a required token nor
  // strict credentials are set.
  return CheckAccess(state, auth);
}

// The IAM permission a route needs, as a refusal of the project names it.
std::string permissionOf(const Method& route) {
  std::string resource = route.shape == Shape::kRepositories || route.shape == Shape::kRepository
                             ? "repositories"
                         : route.shape == Shape::kOperation ? "operations"
                                                            : "connections";
  std::string action(route.verb);
  // A batch needs the same permission as a single create: a batchCreate on repositories gives
  // "cloudbuild.repositories.create".
  if (action == "batchCreate") action = "create";
  // Without a verb the action follows from the HTTP method, and for GET from the shape too: a GET
  // of the connections collection gives "cloudbuild.connections.list", of one connection
  // "cloudbuild.connections.get".
  if (action.empty()) {
    const bool collection =
        route.shape == Shape::kConnections || route.shape == Shape::kRepositories;
    if (route.httpMethod == "GET") action = collection ? "list" : "get";
    if (route.httpMethod == "POST") action = "create";
    if (route.httpMethod == "PATCH") action = "update";
    if (route.httpMethod == "DELETE") action = "delete";
  }
  return "cloudbuild." + resource + "." + action;
}

// Takes the path apart into names, checks the parameters and calls the handler.
Reply Call(State& state, const httplib::Request& req, const Method& route, std::string_view rawPath,
           const std::vector<std::string_view>& segments, const std::string& verb,
           const FormFields& query) {
  auto params = readParameters(query, route.params);
  if (auto* refused = std::get_if<Reply>(&params)) return *refused;
  const CallParameters& parameters = std::get<CallParameters>(params);

  ApiCall call{req, parameters.query, std::string(rawPath), {}, {}, {}, verb, {}};
  auto project = percentDecode(segments[2], Plus::kLiteral);
  auto location = percentDecode(segments[4], Plus::kLiteral);
  if (!project || !location)
    return errorReply(400, "malformed percent-encoding in the resource name");
  // A slash can only appear here by decoding, as in "a%2Fb". It would blur where the project ends
  // in the joined name.
  if (project->empty() || location->empty() || project->find('/') != std::string::npos ||
      location->find('/') != std::string::npos) {
    return errorReply(400,
                      "invalid resource name: projects/" + *project + "/locations/" + *location);
  }
  // This stands before the handler, so a call on a refused project changes and reveals no
  // resource.
  if (auto refused = CheckProject(state, *project, permissionOf(route))) return *refused;
  call.name = {*project, *location, ""};
  call.target = call.name.Parent();
  // Segment 5 is the collection, 6 its id, 7 "repositories" and 8 the repository's id. With
  // "connections/c/repositories/r", target grows by those four parts, name.id becomes "c" and
  // repository "r".
  for (std::size_t i = 5; i < segments.size(); ++i) {
    auto part = decodeSegment(segments[i]);
    if (!part) return errorReply(400, "malformed percent-encoding in the resource name");
    call.target += "/" + *part;
    if (i == 6) call.name.id = *part;
    if (i == 8) call.repository = *part;
  }
  if (!verb.empty()) call.target += ":" + verb;
  // The loop put segment 6 into name.id, but for this shape it is an operation's id, so it is
  // moved over and name.id is left empty.
  if (route.shape == Shape::kOperation) call.operation = std::exchange(call.name.id, "");
  Reply reply = route.handler(state, call);
  shapeReply(reply, parameters.response);
  return reply;
}

}  // namespace

// The wording matches Api's answer to an unrouted path, so a handler's refusal reads the same as
// an unknown method.
Reply ApiCall::NotFound() const {
  return errorReply(404, "no such method or resource: " + http.method + " " + rawPath);
}

std::variant<json, Reply> parseBody(const ApiCall& call) {
  // No body counts as an empty object, so handlers see missing members rather than a parse error.
  if (call.http.body.empty()) return json::object();
  json body = json::parse(call.http.body, nullptr, false);
  if (body.is_discarded()) return errorReply(400, "invalid JSON payload");
  if (!body.is_object()) return errorReply(400, "the request body is not a JSON object");
  if (auto bad = jsonNames(body)) return errorReply(400, *bad);
  return body;
}

std::variant<bool, Reply> readBool(const FormFields& query, std::string_view name) {
  const std::string* text = formField(query, name);
  // A missing or empty parameter means false. The match is exact, so "True" or "1" gets a 400.
  if (text == nullptr || text->empty() || *text == "false") return false;
  if (*text == "true") return true;
  return errorReply(
      400, "invalid value \"" + *text + "\" for " + std::string(name) + ": expected true or false");
}

// An etag may come in the query, the body or both, and each one given must match; with none given
// the call passes unconditionally.
std::optional<Reply> checkEtag(const ApiCall& call, const json& resource, const json& body) {
  std::vector<std::string> given;
  if (const std::string* etag = formField(call.query, "etag"); etag != nullptr)
    given.push_back(*etag);
  if (auto it = body.find("etag"); it != body.end() && it->is_string())
    given.push_back(it->get<std::string>());
  for (const std::string& etag : given) {
    // An empty etag sets no condition. A resource without an etag compares as empty, so a
    // non-empty one given for it ends in the 409.
    if (etag.empty() || etag == resource.value("etag", "")) continue;
    return errorReply(
        409, "the etag \"" + etag + "\" is not the current etag of " + resource.value("name", ""),
        "ABORTED");
  }
  return std::nullopt;
}

std::variant<bool, Reply> readDeleteOptions(const ApiCall& call, const json& resource) {
  // The empty object stands in for a body, so only the query's etag counts. It is checked before
  // validateOnly is read, so a stale etag refuses a dry run as well.
  if (auto refused = checkEtag(call, resource, json::object())) return *refused;
  return readBool(call.query, "validateOnly");
}

const Method* RouteOf(std::string_view httpMethod, std::string_view rawPath) {
  if (!rawPath.starts_with("/v2/")) return nullptr;
  // Dropping the leading slash puts "v2" at index 0, which the positions in shapeOf rely on.
  auto segments = split(rawPath.substr(1), '/');
  // This is a reference into segments, so cutting off the verb below also changes what shapeOf
  // sees.
  std::string_view& last = segments.back();
  std::string_view verb;
  // The cut is at the first colon of the last segment: "c:verb" becomes "c" and "verb".
  if (auto colon = last.find(':'); colon != std::string_view::npos) {
    verb = last.substr(colon + 1);
    last = last.substr(0, colon);
  }
  auto shape = shapeOf(segments);
  if (!shape) return nullptr;
  for (const Method& m : Methods()) {
    // A path without a verb matches only entries whose verb is empty. The result points into the
    // method table and is not the caller's to free.
    if (m.shape == *shape && m.httpMethod == httpMethod && m.verb == verb) return &m;
  }
  return nullptr;
}

Reply Api(State& state, const httplib::Request& req, std::string_view rawPath,
          const FormFields& query) {
  // The lock is held until return, so the access check, the handler and the save see one
  // consistent state.
  std::unique_lock lock(state.mu);
  // A provider's webhook carries no Google credentials.
  if (!rawPath.ends_with(":processWebhook")) {
    if (auto refused = checkBearer(state, req, query)) return *refused;
  }
  state.Settle();

  // This repeats RouteOf's split because Call needs the pieces. Both must cut alike, or Call's
  // segment positions would not fit the shape that was matched.
  auto segments = split(rawPath.substr(1), '/');
  std::string_view& last = segments.back();
  std::string verb;
  if (auto colon = last.find(':'); colon != std::string_view::npos) {
    verb = last.substr(colon + 1);
    last = last.substr(0, colon);
  }
  const Method* route = RouteOf(req.method, rawPath);
  if (route == nullptr) {
    return errorReply(404,
                      "no such method or resource: " + req.method + " " + std::string(rawPath));
  }
  Reply reply = Call(state, req, *route, rawPath, segments, verb, query);
  nameMethod(reply, *route);
  // The save is tried whatever the handler answered, and its failure replaces even a successful
  // reply with a 500, so a client is not told of success that was not stored.
  if (auto failed = state.SaveIfChanged()) {
    std::fprintf(stderr, "connwright-emulator: %s\n", failed->c_str());
    return errorReply(500, *failed);
  }
  return reply;
}

}  // namespace emulator::internal
