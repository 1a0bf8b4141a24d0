// The gRPC transport: a call becomes the REST request that Google's HTTP rule
// for its method describes, and the REST answer becomes the call's response
// or status. The rules and the JSON mapping are Google's own, so a client
// sees the same resources, page tokens, etags and errors over either port.
#include "emulator/grpc_server.h"

#include "emulator/methods.h"
#include "emulator/proto/cloudbuild.grpc.pb.h"
#include "emulator/proto/iam.grpc.pb.h"
#include "emulator/proto/longrunning.grpc.pb.h"
#include "emulator/proto/rpc.pb.h"
#include "emulator/util.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <iterator>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace emulator {

namespace {

using nlohmann::json;
namespace v2 = google::devtools::cloudbuild::v2;
namespace lro = google::longrunning;
namespace iam = google::iam::v1;
using google::protobuf::Empty;
using google::protobuf::Message;
using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

// What the REST side takes as a body, and so what a call may carry.
constexpr std::size_t kMaxBody = std::size_t{1} << 20;

constexpr std::string_view kManager = "google.devtools.cloudbuild.v2.RepositoryManager";
constexpr std::string_view kIam = "google.iam.v1.IAMPolicy";
constexpr std::string_view kOperations = "google.longrunning.Operations";

constexpr std::pair<std::string_view, StatusCode> kCodes[] = {
    {"CANCELLED", StatusCode::CANCELLED},
    {"UNKNOWN", StatusCode::UNKNOWN},
    {"INVALID_ARGUMENT", StatusCode::INVALID_ARGUMENT},
    {"DEADLINE_EXCEEDED", StatusCode::DEADLINE_EXCEEDED},
    {"NOT_FOUND", StatusCode::NOT_FOUND},
    {"ALREADY_EXISTS", StatusCode::ALREADY_EXISTS},
    {"PERMISSION_DENIED", StatusCode::PERMISSION_DENIED},
    {"RESOURCE_EXHAUSTED", StatusCode::RESOURCE_EXHAUSTED},
    {"FAILED_PRECONDITION", StatusCode::FAILED_PRECONDITION},
    {"ABORTED", StatusCode::ABORTED},
    {"OUT_OF_RANGE", StatusCode::OUT_OF_RANGE},
    {"UNIMPLEMENTED", StatusCode::UNIMPLEMENTED},
    {"INTERNAL", StatusCode::INTERNAL},
    {"UNAVAILABLE", StatusCode::UNAVAILABLE},
    {"DATA_LOSS", StatusCode::DATA_LOSS},
    {"UNAUTHENTICATED", StatusCode::UNAUTHENTICATED},
};

// For an answer whose body names no status (an injected fault's own body):
// the code Google's mapping gives its HTTP status.
StatusCode codeOfHttpStatus(int status) {
  switch (status) {
    case 400:
      return StatusCode::INVALID_ARGUMENT;
    case 401:
      return StatusCode::UNAUTHENTICATED;
    case 403:
      return StatusCode::PERMISSION_DENIED;
    case 404:
      return StatusCode::NOT_FOUND;
    case 409:
      return StatusCode::ABORTED;
    case 429:
      return StatusCode::RESOURCE_EXHAUSTED;
    case 499:
      return StatusCode::CANCELLED;
    case 501:
      return StatusCode::UNIMPLEMENTED;
    case 503:
      return StatusCode::UNAVAILABLE;
    case 504:
      return StatusCode::DEADLINE_EXCEEDED;
    default:
      return status >= 500 ? StatusCode::INTERNAL : StatusCode::UNKNOWN;
  }
}

std::string stringAt(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Adds a field left for the query: a message's fields by dotted names, a
// repeated field as one parameter per element.
void addQuery(std::string& query, const std::string& key, const json& value) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) addQuery(query, key + "." + name, member);
    return;
  }
  if (value.is_array()) {
    for (const json& element : value) addQuery(query, key, element);
    return;
  }
  if (value.is_null()) return;
  query += query.empty() ? "?" : "&";
  query += util::PercentEncode(key) + "=" +
           util::PercentEncode(value.is_string() ? value.get<std::string>() : util::Dump(value));
}

std::string authorizationOf(const ServerContext& context) {
  const auto& metadata = context.client_metadata();
  auto it = metadata.find("authorization");
  return it == metadata.end() ? "" : std::string(it->second.data(), it->second.size());
}

// The status of a refusal: the code its "status" names, its message, and its
// details as the google.rpc.Status that gRPC clients decode.
Status refusal(const LocalReply& reply) {
  json body = json::parse(reply.body, nullptr, false);
  auto error = body.is_object() ? body.find("error") : body.end();
  if (!body.is_object() || error == body.end() || !error->is_object()) {
    return {codeOfHttpStatus(reply.status),
            "HTTP " + std::to_string(reply.status) + (reply.body.empty() ? "" : ": " + reply.body)};
  }
  StatusCode code = codeOfHttpStatus(reply.status);
  const std::string name = stringAt(*error, "status");
  for (auto [codeName, value] : kCodes) {
    if (codeName == name) code = value;
  }
  const std::string message = stringAt(*error, "message");
  json status = {{"code", static_cast<int>(code)}, {"message", message}};
  if (auto details = error->find("details"); details != error->end() && details->is_array())
    status["details"] = *details;
  google::rpc::Status proto;
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  std::string binary;
  if (google::protobuf::util::JsonStringToMessage(util::Dump(status), &proto, options).ok())
    proto.SerializeToString(&binary);
  return {code, message, binary};
}

// Whether a resource name has the shape of a pattern such as
// "projects/*/locations/*", where "*" is one segment that is not empty.
bool matchesPattern(std::string_view pattern, std::string_view value) {
  while (true) {
    const auto p = pattern.find('/');
    const auto v = value.find('/');
    const std::string_view part = pattern.substr(0, p);
    const std::string_view given = value.substr(0, v);
    if (part == "*" ? given.empty() : given != part) return false;
    if ((p == std::string_view::npos) != (v == std::string_view::npos)) return false;
    if (p == std::string_view::npos) return true;
    pattern.remove_prefix(p + 1);
    value.remove_prefix(v + 1);
  }
}

// The client's port, from a peer such as "ipv4:127.0.0.1:50412"; 0 if none.
int peerPort(const std::string& peer) {
  const auto colon = peer.rfind(':');
  if (colon == std::string::npos) return 0;
  int port = 0;
  for (char c : std::string_view(peer).substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return 0;
    port = port * 10 + (c - '0');
  }
  return port;
}

// A refusal made here, in the shape the REST side gives it.
Status invalidArgument(const std::string& message) {
  return refusal({400, ErrorBody(400, message)});
}

// One call through the REST side, as the method's row binds it.
Status Call(Emulator& emulator, int port, ServerContext& context, const Message& request,
            std::string_view service, std::string_view name, Message* response) {
  // As over REST: a call addressed to another host is refused.
  if (const grpc::string_ref authority = context.ExperimentalGetAuthority();
      !authority.empty() && !IsLoopbackHost({authority.data(), authority.size()})) {
    return {StatusCode::PERMISSION_DENIED,
            "the emulator answers only calls addressed to localhost, 127.0.0.1 or [::1]"};
  }
  const Method* rule = GrpcMethod(service, name);
  if (rule == nullptr) return {StatusCode::UNIMPLEMENTED, "no such method: " + std::string(name)};
  std::string text;
  // JSON names, defaults left out: what a REST client sends.
  google::protobuf::util::JsonPrintOptions print;
  if (auto converted = google::protobuf::util::MessageToJsonString(request, &text, print);
      !converted.ok()) {
    return {StatusCode::INVALID_ARGUMENT, "the request cannot be read: " + converted.ToString()};
  }
  json fields = json::parse(text, nullptr, false);
  if (!fields.is_object()) return {StatusCode::INTERNAL, "the request did not map to JSON"};

  // The path field, taken out of what is left for the query unless the body
  // field holds it (connection.name stays in the connection patched).
  const json* at = &fields;
  const std::string_view pathField = rule->pathField;
  for (std::size_t start = 0; at != nullptr && start <= pathField.size();) {
    std::size_t dot = pathField.find('.', start);
    if (dot == std::string_view::npos) dot = pathField.size();
    auto it = at->is_object() ? at->find(pathField.substr(start, dot - start)) : at->end();
    at = it == at->end() ? nullptr : &*it;
    start = dot + 1;
  }
  const std::string value = at != nullptr && at->is_string() ? at->get<std::string>() : "";
  // As the service does, a name that is missing or malformed is a bad
  // argument, not a resource that cannot be found.
  if (!matchesPattern(rule->pattern, value)) {
    return invalidArgument("invalid value for '" + std::string(pathField) + "': \"" + value +
                           "\" is not " + std::string(rule->pattern));
  }
  if (pathField.find('.') == std::string_view::npos) fields.erase(std::string(pathField));

  std::string body;
  if (rule->body == "*") {
    body = util::Dump(fields);
    fields = json::object();
  } else if (!rule->body.empty()) {
    if (auto it = fields.find(std::string(rule->body)); it != fields.end()) {
      body = util::Dump(*it);
      fields.erase(it);
    }
  }
  if (body.size() > kMaxBody)
    return invalidArgument("the request body is larger than " + std::to_string(kMaxBody) +
                           " bytes");
  std::string target = "/v2/" + util::PercentEncode(value, "/") + std::string(rule->suffix);
  std::string query;
  for (const auto& [member, element] : fields.items()) addQuery(query, member, element);
  target += query;

  LocalReply reply =
      emulator.Serve({std::string(rule->httpMethod), target, authorizationOf(context), body,
                      Transport::kGrpc, port, peerPort(context.peer())});
  if (reply.connectionClosed) return {StatusCode::UNAVAILABLE, "the connection was closed"};
  if (reply.status != 200) return refusal(reply);
  // Strict: a member of the answer that the message lacks is an error here,
  // where a test sees it, not a field a client silently never gets.
  if (auto read = google::protobuf::util::JsonStringToMessage(reply.body, response); !read.ok()) {
    return {StatusCode::INTERNAL,
            "the answer is not a " + response->GetTypeName() + ": " + read.ToString()};
  }
  return Status::OK;
}

class Manager final : public v2::RepositoryManager::Service {
 public:
  Manager(Emulator& emulator, const int& port) : emulator_(emulator), port_(&port) {}

  Status CreateConnection(ServerContext* context, const v2::CreateConnectionRequest* request,
                          lro::Operation* response) override {
    return Call(emulator_, *port_, *context, *request, kManager, "CreateConnection", response);
  }
  Status GetConnection(ServerContext* context, const v2::GetConnectionRequest* request,
                       v2::Connection* response) override {
    return Call(emulator_, *port_, *context, *request, kManager, "GetConnection", response);
  }
  Status ListConnections(ServerContext* context, const v2::ListConnectionsRequest* request,
                         v2::ListConnectionsResponse* response) override {
    return Call(emulator_, *port_, *context, *request, kManager, "ListConnections", response);
  }
  Status UpdateConnection(ServerContext* context, const v2::UpdateConnectionRequest* request,
                          lro::Operation* response) override {
    return Call(emulator_, *port_, *context, *request, kManager, "UpdateConnection", response);
  }
  Status DeleteConnection(ServerContext* context, const v2::DeleteConnectionRequest* request,
                          lro::Operation* response) override {
    return Call(emulator_, *port_, *context, *request, kManager, "DeleteConnection", response);
  }
  Status CreateRepository(ServerContext* context, const v2::CreateRepositoryRequest* request,
                          lro::Operation* response) override {
    return Call(emulator_, *port_, *context, *request, kManager, "CreateRepository", response);
  }
  Status BatchCreateRepositories(ServerContext* context,
                                 const v2::BatchCreateRepositoriesRequest* request,
                                 lro::Operation* response) override {
    return Call(emulator_, *port_, *context, *request, kManager, "BatchCreateRepositories",
                response);
  }
  Status GetRepository(ServerContext* context, const v2::GetRepositoryRequest* request,
                       v2::Repository* response) override {
    return Call(emulator_, *port_, *context, *request, kManager, "GetRepository", response);
  }
  Status ListRepositories(ServerContext* context, const v2::ListRepositoriesRequest* request,
                          v2::ListRepositoriesResponse* response) override {
    return Call(emulator_, *port_, *context, *request, kManager, "ListRepositories", response);
  }
  Status DeleteRepository(ServerContext* context, const v2::DeleteRepositoryRequest* request,
                          lro::Operation* response) override {
    return Call(emulator_, *port_, *context, *request, kManager, "DeleteRepository", response);
  }
  Status FetchReadWriteToken(ServerContext* context, const v2::FetchReadWriteTokenRequest* request,
                             v2::FetchReadWriteTokenResponse* response) override {
    return Call(emulator_, *port_, *context, *request, kManager, "FetchReadWriteToken", response);
  }
  Status FetchReadToken(ServerContext* context, const v2::FetchReadTokenRequest* request,
                        v2::FetchReadTokenResponse* response) override {
    return Call(emulator_, *port_, *context, *request, kManager, "FetchReadToken", response);
  }
  Status FetchLinkableRepositories(ServerContext* context,
                                   const v2::FetchLinkableRepositoriesRequest* request,
                                   v2::FetchLinkableRepositoriesResponse* response) override {
    return Call(emulator_, *port_, *context, *request, kManager, "FetchLinkableRepositories",
                response);
  }
  Status FetchGitRefs(ServerContext* context, const v2::FetchGitRefsRequest* request,
                      v2::FetchGitRefsResponse* response) override {
    return Call(emulator_, *port_, *context, *request, kManager, "FetchGitRefs", response);
  }

 private:
  Emulator& emulator_;
  const int* port_;  // the gRPC port, once listening
};

class Operations final : public lro::Operations::Service {
 public:
  Operations(Emulator& emulator, const int& port) : emulator_(emulator), port_(&port) {}

  Status GetOperation(ServerContext* context, const lro::GetOperationRequest* request,
                      lro::Operation* response) override {
    return Call(emulator_, *port_, *context, *request, kOperations, "GetOperation", response);
  }
  Status CancelOperation(ServerContext* context, const lro::CancelOperationRequest* request,
                         Empty* response) override {
    return Call(emulator_, *port_, *context, *request, kOperations, "CancelOperation", response);
  }

 private:
  Emulator& emulator_;
  const int* port_;  // the gRPC port, once listening
};

class Policies final : public iam::IAMPolicy::Service {
 public:
  Policies(Emulator& emulator, const int& port) : emulator_(emulator), port_(&port) {}

  Status SetIamPolicy(ServerContext* context, const iam::SetIamPolicyRequest* request,
                      iam::Policy* response) override {
    return Call(emulator_, *port_, *context, *request, kIam, "SetIamPolicy", response);
  }
  // The GET form, whose query carries options.requestedPolicyVersion for the
  // REST side to check.
  Status GetIamPolicy(ServerContext* context, const iam::GetIamPolicyRequest* request,
                      iam::Policy* response) override {
    return Call(emulator_, *port_, *context, *request, kIam, "GetIamPolicy", response);
  }
  Status TestIamPermissions(ServerContext* context, const iam::TestIamPermissionsRequest* request,
                            iam::TestIamPermissionsResponse* response) override {
    return Call(emulator_, *port_, *context, *request, kIam, "TestIamPermissions", response);
  }

 private:
  Emulator& emulator_;
  const int* port_;  // the gRPC port, once listening
};

}  // namespace

struct GrpcServer::Services {
  Services(Emulator& emulator, const int& port)
      : manager(emulator, port), operations(emulator, port), iam(emulator, port) {}
  Manager manager;
  Operations operations;
  Policies iam;
};

GrpcServer::GrpcServer(Emulator& emulator, const GrpcOptions& options)
    : tls_(!options.tlsCertFile.empty()) {
  if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
    error_ = "TLS needs both a certificate and a key file";
    return;
  }
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (tls_) {
    auto cert = util::ReadFile(options.tlsCertFile, util::kMaxCredentialFileBytes);
    auto key = util::ReadFile(options.tlsKeyFile, util::kMaxCredentialFileBytes);
    if (!cert || !key) {
      error_ = "cannot read the TLS certificate or key";
      return;
    }
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    credentials = grpc::SslServerCredentials(ssl);
  }
  const std::string address = "127.0.0.1:" + std::to_string(options.port);
  if (options.port != 0) {
    if (auto probe = util::TryListen(options.port); !probe) {
      error_ = "cannot listen on " + address + " for gRPC: " + probe.error();
      return;
    }
  }
  services_ = std::make_unique<Services>(emulator, port_);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, credentials, &port_);
  // gRPC sets SO_REUSEPORT by default, with which a second emulator would
  // share the port and take every other connection.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // What the REST side takes, not gRPC's 4 MiB.
  builder.SetMaxReceiveMessageSize(static_cast<int>(kMaxBody));
  builder.RegisterService(&services_->manager);
  builder.RegisterService(&services_->operations);
  builder.RegisterService(&services_->iam);
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    error_ = "cannot listen on " + address + " for gRPC";
    server_.reset();
    port_ = 0;
  }
}

GrpcServer::~GrpcServer() { Stop(); }

void GrpcServer::Stop() {
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_->Wait();
  server_.reset();
}

std::string GrpcServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://" + target();
}

}  // namespace emulator
