// The gRPC transport: a call becomes the REST request that Google's HTTP rule
// for its method describes, and the REST answer becomes the call's response
// or status. The rules and the JSON mapping are Google's own, so a client
// sees the same resources, page tokens, etags and errors over either port.
#include "emulator/grpc_server.h"

#include "emulator/proto/cloudbuild.grpc.pb.h"
#include "emulator/proto/iam.grpc.pb.h"
#include "emulator/proto/longrunning.grpc.pb.h"
#include "emulator/proto/rpc.pb.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <iterator>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string_view>
#include <sys/socket.h>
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

// How a method maps onto the REST API, as its google.api.http rule says.
struct HttpRule {
  std::string_view method;
  std::string_view pathField;  // the request field the path carries, by JSON name, dotted
  std::string_view suffix;     // after that field's value: a collection or ":verb"
  // "": no body; "*": every field the path leaves; else the one field sent as the body.
  std::string_view body;
};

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

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string stringAt(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Percent-encodes all but the unreserved characters (and "/" in a path).
std::string percentEncode(std::string_view text, bool path) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || ch == '-' || ch == '.' || ch == '_' || ch == '~' ||
        (path && ch == '/')) {
      out += ch;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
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
  query += percentEncode(key, false) + "=" +
           percentEncode(value.is_string() ? value.get<std::string>() : dump(value), false);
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
  if (google::protobuf::util::JsonStringToMessage(dump(status), &proto, options).ok())
    proto.SerializeToString(&binary);
  return {code, message, binary};
}

// One call through the REST side.
Status Call(Emulator& emulator, const ServerContext& context, const Message& request,
            const HttpRule& rule, Message* response) {
  // As over REST: a call addressed to another host is refused.
  if (const grpc::string_ref authority = context.ExperimentalGetAuthority();
      !authority.empty() && !IsLoopbackHost({authority.data(), authority.size()})) {
    return {StatusCode::PERMISSION_DENIED,
            "the emulator answers only calls addressed to localhost, 127.0.0.1 or [::1]"};
  }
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
  const std::string_view pathField = rule.pathField;
  for (std::size_t start = 0; at != nullptr && start <= pathField.size();) {
    std::size_t dot = pathField.find('.', start);
    if (dot == std::string_view::npos) dot = pathField.size();
    auto it = at->is_object() ? at->find(pathField.substr(start, dot - start)) : at->end();
    at = it == at->end() ? nullptr : &*it;
    start = dot + 1;
  }
  const std::string value = at != nullptr && at->is_string() ? at->get<std::string>() : "";
  if (pathField.find('.') == std::string_view::npos) fields.erase(std::string(pathField));

  std::string body;
  if (rule.body == "*") {
    body = dump(fields);
    fields = json::object();
  } else if (!rule.body.empty()) {
    if (auto it = fields.find(std::string(rule.body)); it != fields.end()) {
      body = dump(*it);
      fields.erase(it);
    }
  }
  std::string target = "/v2/" + percentEncode(value, true) + std::string(rule.suffix);
  std::string query;
  for (const auto& [name, member] : fields.items()) addQuery(query, name, member);
  target += query;

  LocalReply reply =
      emulator.Serve({std::string(rule.method), target, authorizationOf(context), body});
  if (reply.status != 200) return refusal(reply);
  google::protobuf::util::JsonParseOptions parse;
  parse.ignore_unknown_fields = true;
  if (auto read = google::protobuf::util::JsonStringToMessage(reply.body, response, parse);
      !read.ok()) {
    return {StatusCode::INTERNAL,
            "the answer is not a " + response->GetTypeName() + ": " + read.ToString()};
  }
  return Status::OK;
}

class Manager final : public v2::RepositoryManager::Service {
 public:
  explicit Manager(Emulator& emulator) : emulator_(emulator) {}

  Status CreateConnection(ServerContext* context, const v2::CreateConnectionRequest* request,
                          lro::Operation* response) override {
    return Call(emulator_, *context, *request, {"POST", "parent", "/connections", "connection"},
                response);
  }
  Status GetConnection(ServerContext* context, const v2::GetConnectionRequest* request,
                       v2::Connection* response) override {
    return Call(emulator_, *context, *request, {"GET", "name", "", ""}, response);
  }
  Status ListConnections(ServerContext* context, const v2::ListConnectionsRequest* request,
                         v2::ListConnectionsResponse* response) override {
    return Call(emulator_, *context, *request, {"GET", "parent", "/connections", ""}, response);
  }
  Status UpdateConnection(ServerContext* context, const v2::UpdateConnectionRequest* request,
                          lro::Operation* response) override {
    return Call(emulator_, *context, *request, {"PATCH", "connection.name", "", "connection"},
                response);
  }
  Status DeleteConnection(ServerContext* context, const v2::DeleteConnectionRequest* request,
                          lro::Operation* response) override {
    return Call(emulator_, *context, *request, {"DELETE", "name", "", ""}, response);
  }
  Status CreateRepository(ServerContext* context, const v2::CreateRepositoryRequest* request,
                          lro::Operation* response) override {
    return Call(emulator_, *context, *request, {"POST", "parent", "/repositories", "repository"},
                response);
  }
  Status BatchCreateRepositories(ServerContext* context,
                                 const v2::BatchCreateRepositoriesRequest* request,
                                 lro::Operation* response) override {
    return Call(emulator_, *context, *request, {"POST", "parent", "/repositories:batchCreate", "*"},
                response);
  }
  Status GetRepository(ServerContext* context, const v2::GetRepositoryRequest* request,
                       v2::Repository* response) override {
    return Call(emulator_, *context, *request, {"GET", "name", "", ""}, response);
  }
  Status ListRepositories(ServerContext* context, const v2::ListRepositoriesRequest* request,
                          v2::ListRepositoriesResponse* response) override {
    return Call(emulator_, *context, *request, {"GET", "parent", "/repositories", ""}, response);
  }
  Status DeleteRepository(ServerContext* context, const v2::DeleteRepositoryRequest* request,
                          lro::Operation* response) override {
    return Call(emulator_, *context, *request, {"DELETE", "name", "", ""}, response);
  }
  Status FetchReadWriteToken(ServerContext* context, const v2::FetchReadWriteTokenRequest* request,
                             v2::FetchReadWriteTokenResponse* response) override {
    return Call(emulator_, *context, *request, {"POST", "repository", ":accessReadWriteToken", "*"},
                response);
  }
  Status FetchReadToken(ServerContext* context, const v2::FetchReadTokenRequest* request,
                        v2::FetchReadTokenResponse* response) override {
    return Call(emulator_, *context, *request, {"POST", "repository", ":accessReadToken", "*"},
                response);
  }
  Status FetchLinkableRepositories(ServerContext* context,
                                   const v2::FetchLinkableRepositoriesRequest* request,
                                   v2::FetchLinkableRepositoriesResponse* response) override {
    return Call(emulator_, *context, *request,
                {"GET", "connection", ":fetchLinkableRepositories", ""}, response);
  }
  Status FetchGitRefs(ServerContext* context, const v2::FetchGitRefsRequest* request,
                      v2::FetchGitRefsResponse* response) override {
    return Call(emulator_, *context, *request, {"GET", "repository", ":fetchGitRefs", ""},
                response);
  }

 private:
  Emulator& emulator_;
};

class Operations final : public lro::Operations::Service {
 public:
  explicit Operations(Emulator& emulator) : emulator_(emulator) {}

  Status GetOperation(ServerContext* context, const lro::GetOperationRequest* request,
                      lro::Operation* response) override {
    return Call(emulator_, *context, *request, {"GET", "name", "", ""}, response);
  }
  Status CancelOperation(ServerContext* context, const lro::CancelOperationRequest* request,
                         Empty* response) override {
    return Call(emulator_, *context, *request, {"POST", "name", ":cancel", "*"}, response);
  }

 private:
  Emulator& emulator_;
};

class Policies final : public iam::IAMPolicy::Service {
 public:
  explicit Policies(Emulator& emulator) : emulator_(emulator) {}

  Status SetIamPolicy(ServerContext* context, const iam::SetIamPolicyRequest* request,
                      iam::Policy* response) override {
    return Call(emulator_, *context, *request, {"POST", "resource", ":setIamPolicy", "*"},
                response);
  }
  // The GET form, whose query carries options.requestedPolicyVersion for the
  // REST side to check.
  Status GetIamPolicy(ServerContext* context, const iam::GetIamPolicyRequest* request,
                      iam::Policy* response) override {
    return Call(emulator_, *context, *request, {"GET", "resource", ":getIamPolicy", ""}, response);
  }
  Status TestIamPermissions(ServerContext* context, const iam::TestIamPermissionsRequest* request,
                            iam::TestIamPermissionsResponse* response) override {
    return Call(emulator_, *context, *request, {"POST", "resource", ":testIamPermissions", "*"},
                response);
  }

 private:
  Emulator& emulator_;
};

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Why 127.0.0.1:port cannot be listened on, in the system's words, or
// nothing: gRPC only says that it failed.
std::optional<std::string> bindRefusal(int port) {
  struct Socket {
    explicit Socket(int descriptor) : fd(descriptor) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
      if (fd >= 0) ::close(fd);
    }
    int fd;
  } sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return std::strerror(errno);
  int yes = 1;
  ::setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(sock.fd, 1) != 0) {
    return std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace

struct GrpcServer::Services {
  explicit Services(Emulator& emulator) : manager(emulator), operations(emulator), iam(emulator) {}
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
    auto cert = readFile(options.tlsCertFile);
    auto key = readFile(options.tlsKeyFile);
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
    if (auto refused = bindRefusal(options.port)) {
      error_ = "cannot listen on " + address + " for gRPC: " + *refused;
      return;
    }
  }
  services_ = std::make_unique<Services>(emulator);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, credentials, &port_);
  // gRPC sets SO_REUSEPORT by default, with which a second emulator would
  // share the port and take every other connection.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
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
