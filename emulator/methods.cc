// The rows of the method table (see methods.h).
#include "emulator/methods.h"

#include "emulator/emulator_internal.h"

#include <algorithm>
#include <iterator>

namespace emulator {

namespace {

using internal::Shape;
namespace h = internal;

// Holds one constant table binding each RPC to its HTTP rule and handler, and answers lookups over
// it. A service and method name lead through a linear scan to a row, whose handler then takes the
// call; a bare name can also be checked for being known at all. Everything here is constexpr data
// with static storage, so lookups change nothing, need no setup or call order, and hand out
// pointers and views that stay valid for the whole run.
constexpr std::string_view kManager = "google.devtools.cloudbuild.v2.RepositoryManager";
// Lookups compare the service text exactly, so these constants must match the full gRPC service
// name, package included.
constexpr std::string_view kIam = "google.iam.v1.IAMPolicy";
constexpr std::string_view kOperations = "google.longrunning.Operations";

// A pattern covers only the resource name; the row's suffix supplies the rest of the path.
// CreateConnection pairs this one with "/connections", so projects/p/locations/l/connections
// carries projects/p/locations/l as its parent.
constexpr std::string_view kParent = "projects/*/locations/*";
constexpr std::string_view kConnection = "projects/*/locations/*/connections/*";
constexpr std::string_view kRepository = "projects/*/locations/*/connections/*/repositories/*";
// Operations sit directly under the location, not under a connection. This has to agree with the
// names StartOperation builds, which end in /operations/operation-1, then operation-2 and so on.
constexpr std::string_view kOperation = "projects/*/locations/*/operations/*";

// clang-format off
constexpr Method kMethods[] = {
  // name, service, shape, HTTP method, verb, query parameters,
  // gRPC path field, its pattern, suffix, body, REST only, answers an operation, handler
  {"ListConnections", kManager, Shape::kConnections, "GET", "", "pageSize pageToken returnPartialSuccess",
   "parent", kParent, "/connections", "", false, false, h::ListConnections},
  {"CreateConnection", kManager, Shape::kConnections, "POST", "", "connectionId",
   "parent", kParent, "/connections", "connection", false, true, h::CreateConnection},
  {"ProcessWebhook", kManager, Shape::kConnections, "POST", "processWebhook", "webhookKey",
   "", "", "", "", true, false, h::ProcessWebhook},
  {"GetConnection", kManager, Shape::kConnection, "GET", "", "",
   "name", kConnection, "", "", false, false, h::GetConnection},
  {"UpdateConnection", kManager, Shape::kConnection, "PATCH", "", "allowMissing etag updateMask",
   "connection.name", kConnection, "", "connection", false, true, h::PatchConnection},
  {"DeleteConnection", kManager, Shape::kConnection, "DELETE", "", "etag validateOnly",
   "name", kConnection, "", "", false, true, h::DeleteConnection},
  {"FetchLinkableRepositories", kManager, Shape::kConnection, "GET", "fetchLinkableRepositories",
   "pageSize pageToken", "connection", kConnection, ":fetchLinkableRepositories", "", false, false,
   h::FetchLinkableRepositories},
  {"GetIamPolicy", kIam, Shape::kConnection, "GET", "getIamPolicy", "options.requestedPolicyVersion",
   "resource", kConnection, ":getIamPolicy", "", false, false, h::GetIamPolicy},
  // The second binding of GetIamPolicy, with the options in the body.
  {"GetIamPolicy", kIam, Shape::kConnection, "POST", "getIamPolicy", "",
   "", "", "", "", true, false, h::GetIamPolicy},
  {"SetIamPolicy", kIam, Shape::kConnection, "POST", "setIamPolicy", "",
   "resource", kConnection, ":setIamPolicy", "*", false, false, h::SetIamPolicy},
  {"TestIamPermissions", kIam, Shape::kConnection, "POST", "testIamPermissions", "",
   "resource", kConnection, ":testIamPermissions", "*", false, false, h::TestIamPermissions},
  {"ListRepositories", kManager, Shape::kRepositories, "GET", "", "filter pageSize pageToken returnPartialSuccess",
   "parent", kConnection, "/repositories", "", false, false, h::ListRepositories},
  {"CreateRepository", kManager, Shape::kRepositories, "POST", "", "repositoryId",
   "parent", kConnection, "/repositories", "repository", false, true, h::CreateRepository},
  {"BatchCreateRepositories", kManager, Shape::kRepositories, "POST", "batchCreate", "",
   "parent", kConnection, "/repositories:batchCreate", "*", false, true, h::BatchCreateRepositories},
  {"GetRepository", kManager, Shape::kRepository, "GET", "", "",
   "name", kRepository, "", "", false, false, h::GetRepository},
  {"DeleteRepository", kManager, Shape::kRepository, "DELETE", "", "etag validateOnly",
   "name", kRepository, "", "", false, true, h::DeleteRepository},
  {"FetchGitRefs", kManager, Shape::kRepository, "GET", "fetchGitRefs", "pageSize pageToken refType",
   "repository", kRepository, ":fetchGitRefs", "", false, false, h::FetchGitRefs},
  {"FetchReadToken", kManager, Shape::kRepository, "POST", "accessReadToken", "",
   "repository", kRepository, ":accessReadToken", "*", false, false, h::AccessReadToken},
  {"FetchReadWriteToken", kManager, Shape::kRepository, "POST", "accessReadWriteToken", "",
   "repository", kRepository, ":accessReadWriteToken", "*", false, false, h::AccessReadWriteToken},
  {"GetOperation", kOperations, Shape::kOperation, "GET", "", "",
   "name", kOperation, "", "", false, false, h::GetOperation},
  {"CancelOperation", kOperations, Shape::kOperation, "POST", "cancel", "",
   "name", kOperation, ":cancel", "*", false, false, h::CancelOperation},
};
// clang-format on

// Requests the journal and the faults name that no row serves.
constexpr std::string_view kOtherNames[] = {"Token", "Metadata", "GenerateAccessToken",
                                            "AdvanceInstallation", kUnknownMethod};

}  // namespace

// Not a unique key: both GetIamPolicy rows give google.iam.v1.IAMPolicy.GetIamPolicy.
std::string Method::FullName() const { return std::string(service) + "." + std::string(name); }

// The span views the static table itself, so nothing is copied and callers may keep it or pointers
// into it.
std::span<const Method> Methods() { return kMethods; }

// Matching is exact and case-sensitive on both names, and the first fitting row wins.
const Method* GrpcMethod(std::string_view service, std::string_view name) {
  auto it = std::find_if(std::begin(kMethods), std::end(kMethods), [&](const Method& m) {
    // Skipping REST-only rows makes GetIamPolicy resolve to its GET row, which has the path field
    // and pattern, rather than the POST row that leaves them empty. ProcessWebhook has only a
    // REST-only row, so it yields null.
    return !m.restOnly && m.service == service && m.name == name;
  });
  // The end iterator must not be dereferenced, hence the test first. The result points into the
  // table; the caller doesn't own it.
  return it == std::end(kMethods) ? nullptr : &*it;
}

// Wider than GrpcMethod: REST-only rows count and the service is ignored, so ProcessWebhook is
// known here.
bool KnownMethodName(std::string_view name) {
  // Compares RPC names, not HTTP verbs: FetchReadToken matches, while its verb accessReadToken
  // does not. An empty name matches nothing.
  return std::any_of(std::begin(kMethods), std::end(kMethods),
                     [&](const Method& m) { return m.name == name; }) ||
         std::find(std::begin(kOtherNames), std::end(kOtherNames), name) != std::end(kOtherNames);
}

}  // namespace emulator
