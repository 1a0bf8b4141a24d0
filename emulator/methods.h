// The one table of the methods the emulator serves. Each row is one method:
// its RPC name, the HTTP rule that binds it to a REST request, and the
// handler behind it. The REST router, the gRPC adapter, the request journal
// and the fault matcher all read these rows, so the transports cannot drift
// apart; a test checks the rows against the compiled gRPC services.
// No protobuf here: the table builds without gRPC.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace emulator {

namespace internal {
struct State;
struct ApiCall;
struct Reply;
// What a path addresses, by its literal segments.
enum class Shape { kConnections, kConnection, kRepositories, kRepository, kOperation };
using Handler = Reply (*)(State& state, const ApiCall& call);
}  // namespace internal

struct Method {
  std::string_view name;     // the RPC name: "CreateConnection"
  std::string_view service;  // the gRPC service that defines it
  internal::Shape shape;     // what the path below /v2/ addresses
  std::string_view httpMethod;
  std::string_view verb;    // after ":" in the last segment; empty for none
  std::string_view params;  // the query parameters it takes, by JSON name
  // The gRPC request's field that the path carries (JSON name, dotted), the
  // shape its value must have ("*" one non-empty segment), what follows it in
  // the path, and the body: "" none, "*" every field the path leaves, else
  // the one field sent as the body.
  std::string_view pathField;
  std::string_view pattern;
  std::string_view suffix;
  std::string_view body;
  // Served over REST only: no gRPC method of the service has this binding
  // (a webhook from a provider, a second HTTP binding, the emulator's own).
  bool restOnly;
  bool answersOperation;  // a write that answers a long-running operation
  internal::Handler handler;

  // "google.devtools.cloudbuild.v2.RepositoryManager.CreateConnection".
  std::string FullName() const;
};

// Every row, REST routing order.
std::span<const Method> Methods();
// The row gRPC serves for `service`/`name`, or null.
const Method* GrpcMethod(std::string_view service, std::string_view name);
// Whether `name` is a method the journal and the faults know: a row's name,
// or Token, Metadata, GenerateAccessToken, AdvanceInstallation, Unknown.
bool KnownMethodName(std::string_view name);

// What the journal calls a request that no row, credential endpoint or
// control of the emulator serves.
inline constexpr std::string_view kUnknownMethod = "Unknown";

}  // namespace emulator
