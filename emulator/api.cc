// The Cloud Build API under /v2: checks the bearer token, takes the path
// apart into resource names and a verb, and hands the call to the handler
// that the route table names for it.
#include "emulator/emulator_internal.h"

#include <algorithm>
#include <iterator>

namespace emulator::internal {

namespace {

struct Route {
  Shape shape;
  std::string_view method;
  std::string_view verb;  // after ":" in the last segment; empty for none
  Handler handler;
};

constexpr Route kRoutes[] = {
    {Shape::kConnections, "GET", "", ListConnections},
    {Shape::kConnections, "POST", "", CreateConnection},
    {Shape::kConnection, "GET", "", GetConnection},
    {Shape::kConnection, "DELETE", "", DeleteConnection},
    {Shape::kConnection, "GET", "fetchLinkableRepositories", FetchLinkableRepositories},
};

// The shape of a path under /v2 from its literal segments, once the verb is cut off.
std::optional<Shape> shapeOf(const std::vector<std::string_view>& s) {
  if (s.size() < 6 || s[1] != "projects" || s[3] != "locations") return std::nullopt;
  if (s.size() == 6 && s[5] == "connections") return Shape::kConnections;
  if (s.size() == 7 && s[5] == "connections") return Shape::kConnection;
  return std::nullopt;
}

std::optional<Reply> checkBearer(const State& state, const httplib::Request& req) {
  if (state.requiredToken.empty()) return std::nullopt;
  const std::string auth = req.get_header_value("Authorization");
  // Say what was wrong, never what was sent.
  if (auth.empty()) return errorReply(401, "the request carries no OAuth 2 access token");
  if (!startsWithIgnoreCase(auth, "Bearer ") || auth.substr(7) != state.requiredToken) {
    Reply r = errorReply(401, "the request's access token is not valid");
    r.headers.emplace_back("WWW-Authenticate",
                           "Bearer realm=\"emulator\", error=\"invalid_token\"");
    return r;
  }
  return std::nullopt;
}

}  // namespace

Reply ApiCall::NotFound() const {
  return errorReply(404, "no such method or resource: " + http.method + " " + rawPath);
}

Reply Api(State& state, const httplib::Request& req, std::string_view rawPath,
          const FormFields& query) {
  std::unique_lock lock(state.mu);
  if (auto refused = checkBearer(state, req)) return *refused;

  ApiCall call{req, query, std::string(rawPath), {}, {}};
  auto segments = split(rawPath.substr(1), '/');
  std::string_view& last = segments.back();
  if (auto colon = last.find(':'); colon != std::string_view::npos) {
    call.verb = last.substr(colon + 1);
    last = last.substr(0, colon);
  }
  auto shape = shapeOf(segments);
  if (!shape) return call.NotFound();

  auto project = percentDecode(segments[2], Plus::kLiteral);
  auto location = percentDecode(segments[4], Plus::kLiteral);
  if (!project || !location)
    return errorReply(400, "malformed percent-encoding in the resource name");
  if (project->empty() || location->empty() || project->find('/') != std::string::npos ||
      location->find('/') != std::string::npos) {
    return errorReply(400,
                      "invalid resource name: projects/" + *project + "/locations/" + *location);
  }
  call.name = {*project, *location, ""};
  if (segments.size() >= 7) {
    auto id = percentDecode(segments[6], Plus::kLiteral);
    if (!id) return errorReply(400, "malformed percent-encoding in the resource name");
    call.name.id = *id;
  }

  auto route = std::find_if(std::begin(kRoutes), std::end(kRoutes), [&](const Route& r) {
    return r.shape == *shape && r.method == req.method && r.verb == call.verb;
  });
  if (route == std::end(kRoutes)) return call.NotFound();
  return route->handler(state, call);
}

}  // namespace emulator::internal
