// The emulator's gRPC transport through a grpc++ client, beside its REST side
// through an HTTP client: one state behind both, and errors that carry the
// same code, message and details either way.
#include "emulator/emulator.h"
#include "emulator/grpc_server.h"
#include "emulator/methods.h"
#include "emulator/proto/cloudbuild.grpc.pb.h"
#include "emulator/proto/iam.grpc.pb.h"
#include "emulator/proto/longrunning.grpc.pb.h"
#include "emulator/proto/rpc.pb.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <memory>
#include <set>
#include <string>

namespace {

using emulator::Emulator;
using emulator::Fault;
using emulator::GrpcServer;
using nlohmann::json;
namespace v2 = google::devtools::cloudbuild::v2;

// The fixture makes the emulator demand this token, and it doubles as the string that the fault
// test searches the journal for.
constexpr const char* kToken = "grpc-test-token";
constexpr const char* kParent = "projects/p/locations/global";

// Parsing with exceptions turned off yields a discarded value for a malformed body instead of
// throwing.
json parse(const std::string& body) { return json::parse(body, nullptr, false); }

// Runs one emulator in the test process with a gRPC server in front of it and a client for each
// transport. GoogleTest builds a new fixture for each test, so connections, faults and recorded
// requests start afresh and counts such as the two requests expected below hold.
class GrpcTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp keeps the test body from running, so a server that failed to
    // start is reported once with its own error rather than as a string of failed calls.
    ASSERT_TRUE(emu.ok()) << emu.error();
    ASSERT_TRUE(server.ok()) << server.error();
    // The token is demanded of the emulator alone; the gRPC server is given nothing, yet calls
    // through it are refused without the token, as TokensAndFaultsApplyAsOverRest shows.
    emu.RequireBearerToken(kToken);
    rest.set_bearer_token_auth(kToken);
  }
  // A call's context, with the bearer token unless told otherwise.
  static std::unique_ptr<grpc::ClientContext> Context(const std::string& token = kToken) {
    // A ClientContext serves a single call and can't be reused, hence a new one each time. Callers
    // that write Context().get() inline rely on the temporary living to the end of the full
    // expression, which covers the blocking call.
    auto context = std::make_unique<grpc::ClientContext>();
    // gRPC metadata keys must be lower case. An empty token leaves the entry out altogether, which
    // is a different case from sending a wrong one.
    if (!token.empty()) context->AddMetadata("authorization", "Bearer " + token);
    return context;
  }
  // Creates a connection over gRPC and returns it as its operation ended.
  v2::Connection Create(const std::string& id) {
    v2::CreateConnectionRequest request;
    request.set_parent(kParent);
    request.set_connection_id(id);
    // Calling the mutable accessor is enough to mark the field as present, even though the message
    // inside stays empty.
    request.mutable_connection()->mutable_github_config();
    google::longrunning::Operation op;
    grpc::Status status = manager->CreateConnection(Context().get(), request, &op);
    // These checks are EXPECT because ASSERT returns without a value and won't compile in a
    // function that returns one. After a failure the caller gets a default Connection with an
    // empty name.
    EXPECT_TRUE(status.ok()) << status.error_message();
    // The operation is expected to be finished in the first reply, so no polling is needed before
    // its response is unpacked.
    EXPECT_TRUE(op.done());
    v2::Connection created;
    // UnpackTo returns false when the Any holds another message type, so this also checks that the
    // operation's result is a Connection.
    EXPECT_TRUE(op.response().UnpackTo(&created)) << op.DebugString();
    return created;
  }

  // Declaration order matters from here down: the server is built on emu, the REST client on its
  // URL, the channel on the server's target and the stub on the channel. Destruction runs in
  // reverse, so the clients go before the servers.
  Emulator emu;
  GrpcServer server{emu, {}};
  httplib::Client rest{emu.url()};
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateChannel(server.target(), grpc::InsecureChannelCredentials());
  std::unique_ptr<v2::RepositoryManager::Stub> manager = v2::RepositoryManager::NewStub(channel);
};

TEST_F(GrpcTransportTest, OneStateBehindBothTransports) {
  EXPECT_EQ(server.url(), "http://" + server.target());
  const v2::Connection created = Create("from-grpc");
  EXPECT_EQ(created.name(), std::string(kParent) + "/connections/from-grpc");
  EXPECT_EQ(created.installation_state().stage(), v2::InstallationState::PENDING_INSTALL_APP);

  // Made over gRPC, seen over REST; and the call was recorded in its REST form.
  auto got = rest.Get("/v2/" + created.name());
  // The result converts to false when no HTTP response arrived, so it has to be tested before the
  // status or body is read.
  ASSERT_TRUE(got) << httplib::to_string(got.error());
  ASSERT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(parse(got->body)["etag"], created.etag());
  const auto recorded = emu.requests();
  // The create and the GET above are the two requests, in order of arrival. Another call placed
  // before this line would change the count.
  ASSERT_EQ(recorded.size(), 2U);
  // The gRPC create is recorded as the POST it corresponds to, with the message's connection_id
  // turned into the connectionId query parameter and its parent into the path.
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].target,
            "/v2/projects/p/locations/global/connections?connectionId=from-grpc");
  EXPECT_EQ(recorded[0].Header("Authorization"), std::string("Bearer ") + kToken);

  // Made over REST, listed over gRPC, its page token taken by REST.
  auto made = rest.Post("/v2/" + std::string(kParent) + "/connections?connectionId=from-rest", "{}",
                        "application/json");
  ASSERT_TRUE(made && made->status == 200);
  v2::ListConnectionsRequest list;
  list.set_parent(kParent);
  // Two connections exist by now, so a page of one has to leave a token for the rest: from-grpc
  // comes on the first page and from-rest on the second.
  list.set_page_size(1);
  v2::ListConnectionsResponse page;
  ASSERT_TRUE(manager->ListConnections(Context().get(), list, &page).ok());
  ASSERT_EQ(page.connections_size(), 1);
  EXPECT_EQ(page.connections(0).name(), created.name());
  ASSERT_FALSE(page.next_page_token().empty());
  auto second = rest.Get("/v2/" + std::string(kParent) +
                         "/connections?pageSize=1&pageToken=" + page.next_page_token());
  ASSERT_TRUE(second && second->status == 200) << (second ? second->body : "");
  EXPECT_EQ(parse(second->body)["connections"][0]["name"],
            std::string(kParent) + "/connections/from-rest");

  // An update over gRPC with the etag REST saw; the operation read over gRPC.
  v2::UpdateConnectionRequest update;
  // An update names its target inside the connection message, not in a field of the request
  // itself.
  update.mutable_connection()->set_name(created.name());
  (*update.mutable_connection()->mutable_annotations())["team"] = "both";
  // The mask names the one field to change, so the others left unset in this message aren't meant
  // as new values.
  update.mutable_update_mask()->add_paths("annotations");
  // The etag from the create is still current, because only reads of this connection came between.
  // An outdated one is refused with ABORTED, as the delete case in the next test shows.
  update.set_etag(created.etag());
  google::longrunning::Operation op;
  ASSERT_TRUE(manager->UpdateConnection(Context().get(), update, &op).ok());
  auto operations = google::longrunning::Operations::NewStub(channel);
  google::longrunning::GetOperationRequest getOp;
  // The operation is fetched by name through a second service on the same channel, which shows
  // that it was stored and not just returned in the reply.
  getOp.set_name(op.name());
  google::longrunning::Operation again;
  ASSERT_TRUE(operations->GetOperation(Context().get(), getOp, &again).ok());
  v2::OperationMetadata metadata;
  ASSERT_TRUE(again.metadata().UnpackTo(&metadata));
  EXPECT_EQ(metadata.verb(), "update");
  EXPECT_EQ(metadata.target(), created.name());
  auto patched = rest.Get("/v2/" + created.name());
  ASSERT_TRUE(patched && patched->status == 200);
  EXPECT_EQ(parse(patched->body)["annotations"], json({{"team", "both"}}));
}

// Each refusal over gRPC against the same request over REST: the code the
// REST status names, the same message, and the same details, decoded from
// grpc-status-details-bin.
TEST_F(GrpcTransportTest, ErrorsCarryTheRestStatusAndDetails) {
  const v2::Connection created = Create("c");
  const std::string unknown = std::string(kParent) + "/connections/none";
  // One refused call with what it should yield. The lambdas capture by reference, so the table
  // can't outlive the locals of the test.
  struct Case {
    const char* name;
    grpc::StatusCode code;
    std::function<grpc::Status(grpc::ClientContext*)> call;
    std::string restTarget;  // the same request over REST (GET)
    std::string field;       // the BadRequest field, for INVALID_ARGUMENT
  };
  const Case cases[] = {
      {"unknown connection", grpc::StatusCode::NOT_FOUND,
       [&](grpc::ClientContext* context) {
         v2::GetConnectionRequest request;
         request.set_name(unknown);
         v2::Connection response;
         return manager->GetConnection(context, request, &response);
       },
       "/v2/" + unknown, ""},
      {"forged page token", grpc::StatusCode::INVALID_ARGUMENT,
       [&](grpc::ClientContext* context) {
         v2::ListConnectionsRequest request;
         request.set_parent(kParent);
         request.set_page_token("forged");
         v2::ListConnectionsResponse response;
         return manager->ListConnections(context, request, &response);
       },
       "/v2/" + std::string(kParent) + "/connections?pageToken=forged", "page_token"},
      {"stale etag", grpc::StatusCode::ABORTED,
       [&](grpc::ClientContext* context) {
         // The connection exists here, so the refusal comes from the etag and not from a missing
         // name. With no GET equivalent, the REST target is left empty and the loop stops before
         // the comparison.
         v2::DeleteConnectionRequest request;
         request.set_name(created.name());
         request.set_etag("stale");
         google::longrunning::Operation response;
         return manager->DeleteConnection(context, request, &response);
       },
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = Context();
    grpc::Status status = c.call(context.get());
    EXPECT_EQ(status.error_code(), c.code);
    google::rpc::Status details;
    // An empty string also parses as a valid, empty message, so this check alone doesn't prove
    // that details were sent; the code and size checks below do.
    ASSERT_TRUE(details.ParseFromString(status.error_details()));
    // Both enums use the same numbers, for example 5 for NOT_FOUND, so the cast compares like with
    // like.
    EXPECT_EQ(details.code(), static_cast<int>(c.code));
    EXPECT_EQ(details.message(), status.error_message());
    ASSERT_GE(details.details_size(), 1);
    google::rpc::ErrorInfo info;
    // The order of the details is part of what is tested: ErrorInfo comes first and, for an
    // invalid argument, BadRequest second.
    ASSERT_TRUE(details.details(0).UnpackTo(&info));
    EXPECT_EQ(info.domain(), "googleapis.com");
    EXPECT_EQ(info.metadata().at("service"), "cloudbuild.googleapis.com");
    // Just the prefix is compared, since the method differs from case to case: GetConnection,
    // ListConnections and DeleteConnection.
    EXPECT_TRUE(info.metadata().at("method").starts_with(
        "google.devtools.cloudbuild.v2.RepositoryManager."));
    if (!c.field.empty()) {
      google::rpc::BadRequest bad;
      ASSERT_EQ(details.details_size(), 2);
      ASSERT_TRUE(details.details(1).UnpackTo(&bad));
      ASSERT_EQ(bad.field_violations_size(), 1);
      // The field goes by its proto name: the REST query parameter is pageToken, but the violation
      // names page_token.
      EXPECT_EQ(bad.field_violations(0).field(), c.field);
    }
    if (c.restTarget.empty()) continue;
    auto r = rest.Get(c.restTarget);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    json error = parse(r->body)["error"];
    EXPECT_EQ(error["message"], status.error_message());
    // The number of details must agree too: a forged page token gives two on each side.
    EXPECT_EQ(error["details"].size(), static_cast<std::size_t>(details.details_size()));
    EXPECT_EQ(error["details"][0]["reason"], info.reason());
  }
}

TEST_F(GrpcTransportTest, TokensAndFaultsApplyAsOverRest) {
  v2::GetConnectionRequest request;
  request.set_name(std::string(kParent) + "/connections/none");
  v2::Connection response;
  // The empty token sends no authorization entry, while the other sends "Bearer wrong".
  for (const char* token : {"", "wrong"}) {
    SCOPED_TRACE(token);
    grpc::Status status = manager->GetConnection(Context(token).get(), request, &response);
    // The connection asked for doesn't exist, so getting UNAUTHENTICATED rather than NOT_FOUND
    // shows that the credential is checked before the lookup.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }

  // The fault is matched by a piece of the REST path, and it still catches the gRPC call because
  // that call is handled in its REST form.
  emu.AddFault(Fault::Respond(503).On("/connections/none"));
  grpc::Status injected = manager->GetConnection(Context().get(), request, &response);
  // HTTP 503 maps to UNAVAILABLE. This one call uses the fault up, which is why the next fault can
  // be added for the same path and be the one that answers.
  EXPECT_EQ(injected.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(injected.error_message(), "injected fault");
  emu.AddFault(Fault::NotJson().On("/connections/none"));
  // A reply that can't be read as JSON can't be turned into a message, so the caller sees
  // INTERNAL.
  EXPECT_EQ(manager->GetConnection(Context().get(), request, &response).error_code(),
            grpc::StatusCode::INTERNAL);
}

TEST(GrpcServerLifetime, RefusesAPortInUse) {
  Emulator emu;
  GrpcServer first(emu, {});
  ASSERT_TRUE(first.ok()) << first.error();
  // The port that the first server was given is still held, as that server stays alive to the end
  // of the test.
  GrpcServer second(emu, {.port = first.port()});
  EXPECT_FALSE(second.ok());
  // A server that failed to listen reports port 0 rather than the port it was asked for.
  EXPECT_EQ(second.port(), 0);
  EXPECT_EQ(second.error(), "cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                                " for gRPC: Address already in use");
}

TEST(GrpcServerTls, ServesTlsWithTheRestCertificate) {
  auto certs = testing_support::MakeTestCerts();
  ASSERT_TRUE(certs) << certs.error().message();
  // Declared before the server, so the directory with the certificate and key is removed after the
  // server is gone.
  testing_support::TempDir dir;
  Emulator emu;
  // Port 0 lets the system pick a free port, which keeps parallel test runs from colliding.
  GrpcServer server(emu, {.port = 0,
                          .tlsCertFile = dir.Write("cert.pem", certs->certPem),
                          .tlsKeyFile = dir.Write("key.pem", certs->keyPem)});
  ASSERT_TRUE(server.ok()) << server.error();
  EXPECT_EQ(server.url(), "https://" + server.target());

  grpc::SslCredentialsOptions trust;
  // The client trusts just the test CA, so the handshake succeeds only if the server presents a
  // certificate that this CA vouches for.
  trust.pem_root_certs = certs->caPem;
  auto stub = v2::RepositoryManager::NewStub(
      grpc::CreateChannel(server.target(), grpc::SslCredentials(trust)));
  v2::ListConnectionsRequest request;
  request.set_parent(kParent);
  v2::ListConnectionsResponse response;
  // No token is attached: this emulator is a separate one that was not told to require it.
  grpc::ClientContext context;
  grpc::Status status = stub->ListConnections(&context, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();

  // A plaintext client gets no answer from it.
  auto plain = v2::RepositoryManager::NewStub(
      grpc::CreateChannel(server.target(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext plainContext;
  // The deadline bounds the wait. If the server left the plaintext client hanging, the call would
  // end as DEADLINE_EXCEEDED after 20 seconds and fail the check below instead of blocking the
  // test.
  plainContext.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  EXPECT_EQ(plain->ListConnections(&plainContext, request, &response).error_code(),
            grpc::StatusCode::UNAVAILABLE);

  // The key file was written above and exists, so the missing certificate is what makes this
  // server fail.
  GrpcServer unreadable(emu, {.port = 0,
                              .tlsCertFile = dir.path() + "/missing.pem",
                              .tlsKeyFile = dir.path() + "/key.pem"});
  EXPECT_FALSE(unreadable.ok());
}

// Every method of the compiled services has a row in the method table, and
// every row that gRPC serves has a method.
TEST(MethodTable, MatchesTheCompiledServices) {
  // The generated pool holds the descriptors linked into this binary, so the table is compared
  // with the compiled protos and not with a second hand-kept list.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  std::set<std::string> services;
  for (const emulator::Method& row : emulator::Methods()) {
    // Rows marked as REST only have no gRPC method to look up, and their services must not enter
    // the set either.
    if (row.restOnly) continue;
    services.insert(std::string(row.service));
    const auto* service = pool->FindServiceByName(std::string(row.service));
    // This has to be fatal, because the next line dereferences the service.
    ASSERT_NE(service, nullptr) << row.service;
    EXPECT_NE(service->FindMethodByName(std::string(row.name)), nullptr)
        << row.FullName() << " has a row but no gRPC method";
    EXPECT_FALSE(row.pathField.empty()) << row.FullName();
    EXPECT_FALSE(row.pattern.empty()) << row.FullName();
  }
  // The comparison is exact: adding a gRPC service to the table, or dropping one, means changing
  // this set as well.
  EXPECT_EQ(services,
            (std::set<std::string>{"google.devtools.cloudbuild.v2.RepositoryManager",
                                   "google.iam.v1.IAMPolicy", "google.longrunning.Operations"}));
  // The other direction: the loop above would miss a method that was added to a proto but given no
  // row, and this one finds it.
  for (const std::string& name : services) {
    const auto* service = pool->FindServiceByName(name);
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      EXPECT_NE(emulator::GrpcMethod(name, method->name()), nullptr)
          << method->full_name() << " has no row";
    }
  }
}

// A member of the REST answer that the message lacks is an error over gRPC,
// never a field that silently goes missing.
TEST_F(GrpcTransportTest, RepliesMapStrictly) {
  const v2::Connection created = Create("strict");
  v2::GetConnectionRequest request;
  request.set_name(created.name());
  v2::Connection response;
  // The same call succeeds before the fault is added, so the later error can't come from the
  // request or the stored connection.
  EXPECT_TRUE(manager->GetConnection(Context().get(), request, &response).ok());
  // The status is 200 and "name" is a known member, which leaves the unknown member as the reason
  // for the refusal.
  emu.AddFault(Fault::Respond(200, R"({"name": "x", "notInTheProto": 1})").For("GetConnection"));
  grpc::Status status = manager->GetConnection(Context().get(), request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
}

TEST_F(GrpcTransportTest, EmptyOrMalformedNamesAreInvalidArgument) {
  struct Case {
    const char* name;
    std::function<grpc::Status(grpc::ClientContext*)> call;
    const char* field;
  };
  // Returns a call that asks for the given name. The name is captured by value because the string
  // passed in may be a temporary that is gone by the time the loop runs the call.
  auto get = [&](const std::string& name) {
    return [this, name](grpc::ClientContext* context) {
      v2::GetConnectionRequest request;
      request.set_name(name);
      v2::Connection response;
      return manager->GetConnection(context, request, &response);
    };
  };
  // Each name breaks the expected shape in its own way. For example, kParent is a well-formed
  // parent but stops before "connections/" and an id, and the triggers case has the right number
  // of segments with the wrong collection.
  const Case cases[] = {
      {"empty name", get(""), "name"},
      {"too short", get(kParent), "name"},
      {"empty segment", get("projects//locations/global/connections/c"), "name"},
      {"other collection", get(std::string(kParent) + "/triggers/c"), "name"},
      {"empty parent",
       [&](grpc::ClientContext* context) {
         v2::ListConnectionsRequest request;
         v2::ListConnectionsResponse response;
         return manager->ListConnections(context, request, &response);
       },
       "parent"},
      {"update without a name",
       [&](grpc::ClientContext* context) {
         v2::UpdateConnectionRequest request;
         // The connection is present but unnamed, so the violation is reported with its nested
         // path, connection.name, and not as a missing connection.
         request.mutable_connection()->mutable_github_config();
         google::longrunning::Operation response;
         return manager->UpdateConnection(context, request, &response);
       },
       "connection.name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status status = c.call(Context().get());
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << status.error_message();
    google::rpc::Status details;
    ASSERT_TRUE(details.ParseFromString(status.error_details()));
    // Exactly two details are expected, since the next step reads the second as the BadRequest.
    ASSERT_EQ(details.details_size(), 2);
    google::rpc::BadRequest bad;
    ASSERT_TRUE(details.details(1).UnpackTo(&bad));
    ASSERT_EQ(bad.field_violations_size(), 1);
    EXPECT_EQ(bad.field_violations(0).field(), c.field);
  }
}

// What the REST side takes as a body, gRPC takes as a message; more is refused.
TEST_F(GrpcTransportTest, ReceivesNoMoreThanRestAccepts) {
  auto create = [&](std::size_t size) {
    v2::CreateConnectionRequest request;
    request.set_parent(kParent);
    // The size is part of the id, so the two calls ask for different connections and the second
    // can't be refused as a duplicate.
    request.set_connection_id("big" + std::to_string(size));
    request.mutable_connection()->mutable_github_config();
    (*request.mutable_connection()->mutable_annotations())["k"] = std::string(size, 'a');
    google::longrunning::Operation op;
    return manager->CreateConnection(Context().get(), request, &op);
  };
  // 512 << 10 is 524,288 bytes and passes; 1100 << 10 is 1,126,400 bytes and doesn't. The test
  // pins the limit between these two and not to an exact byte.
  EXPECT_TRUE(create(512 << 10).ok());
  grpc::Status refused = create(1100 << 10);
  EXPECT_FALSE(refused.ok());
  // Either code is accepted, as the refusal may come from gRPC's own limit on received messages or
  // from the emulator's handling of the request.
  EXPECT_TRUE(refused.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ||
              refused.error_code() == grpc::StatusCode::INVALID_ARGUMENT)
      << refused.error_code() << " " << refused.error_message();
}

// Each action of the control API's faults, met over each transport, and
// left alone by the other transport.
TEST_F(GrpcTransportTest, FaultActionsOverBothTransports) {
  // A separate client without a token: the control API answers it even though the emulator demands
  // one for service calls.
  httplib::Client control(emu.url());
  enum class Over { kRest, kGrpc };
  // What the transport that the fault targets should see. The other transport is checked against
  // plain success instead.
  struct Outcome {
    int httpStatus;             // over REST; 0: the connection closed
    grpc::StatusCode grpcCode;  // over gRPC
  };
  struct Case {
    const char* name;
    json action;
    const char* method;
    Outcome outcome;
  };
  // With operationError the call itself succeeds, 200 or OK, and the failure sits inside the
  // returned operation. For the delay, the outcome is checked but not the time taken.
  const Case cases[] = {
      {"status",
       {{"status", "UNAVAILABLE"}, {"message", "later"}},
       "GetConnection",
       {503, grpc::StatusCode::UNAVAILABLE}},
      {"delay", {{"delay", "20ms"}}, "GetConnection", {200, grpc::StatusCode::OK}},
      {"closeConnection",
       {{"closeConnection", true}},
       "GetConnection",
       {0, grpc::StatusCode::UNAVAILABLE}},
      {"operationError",
       {{"operationError", {{"code", 8}, {"message", "no quota"}}}},
       "CreateConnection",
       {200, grpc::StatusCode::OK}},
  };
  // Made before any fault is added, so this create can't use one up.
  const v2::Connection existing = Create("existing");
  int made = 0;
  // One call of the case's method over a transport: its HTTP status or gRPC
  // code, and for a create the error its operation ended with.
  auto call = [&](const Case& c, Over over, json* operationError) -> int {
    const bool create = std::string(c.method) == "CreateConnection";
    // The counter rises with every call, so creates in later rounds don't collide with the ids of
    // earlier ones.
    const std::string id = "made-" + std::to_string(++made);
    if (over == Over::kRest) {
      // A new client for each call means a connection closed by a fault isn't carried into the
      // next one.
      httplib::Client fresh(emu.url());
      fresh.set_bearer_token_auth(kToken);
      auto r = create
                   ? fresh.Post("/v2/" + std::string(kParent) + "/connections?connectionId=" + id,
                                "{}", "application/json")
                   : fresh.Get("/v2/" + existing.name());
      // Zero means opposite things on the two sides: here it says that no response came, while
      // over gRPC it is the code for OK.
      if (!r) return 0;
      // The default is a null value, so an operation without an error leaves the output null, the
      // same as over gRPC.
      if (create) *operationError = parse(r->body).value("error", json());
      return r->status;
    }
    grpc::Status status;
    if (create) {
      v2::CreateConnectionRequest request;
      request.set_parent(kParent);
      request.set_connection_id(id);
      request.mutable_connection()->mutable_github_config();
      google::longrunning::Operation op;
      status = manager->CreateConnection(Context().get(), request, &op);
      // Rebuilt in the shape of the REST error object so that one expectation serves both
      // transports. If the call failed, op is still empty and the output stays untouched.
      if (op.has_error())
        *operationError = {{"code", op.error().code()}, {"message", op.error().message()}};
    } else {
      v2::GetConnectionRequest request;
      request.set_name(existing.name());
      v2::Connection response;
      status = manager->GetConnection(Context().get(), request, &response);
    }
    return static_cast<int>(status.error_code());
  };
  for (const Case& c : cases) {
    // Four cases over two transports make eight rounds, each with a fault of its own.
    for (Over over : {Over::kRest, Over::kGrpc}) {
      SCOPED_TRACE(std::string(c.name) + (over == Over::kRest ? " over REST" : " over gRPC"));
      // A copy, so that the method and transport added for this round don't leak into the case's
      // other round.
      json fault = c.action;
      fault["method"] = c.method;
      fault["transport"] = over == Over::kRest ? "REST" : "GRPC";
      auto added = control.Post("/emulator/v1/faults", fault.dump(), "application/json");
      ASSERT_TRUE(added && added->status == 200) << (added ? added->body : "");
      const std::string id = parse(added->body)["id"];

      json error;
      const Over other = over == Over::kRest ? Over::kGrpc : Over::kRest;
      // The other transport has to go first. If the fault ignored its transport, this call would
      // meet it; the other way round, the fault would already be used up and the mistake would go
      // unseen.
      const int untouched = call(c, other, &error);
      // Success is 200 over REST and 0, meaning OK, over gRPC.
      EXPECT_EQ(untouched, other == Over::kRest ? 200 : 0) << "the other transport met the fault";
      EXPECT_TRUE(error.is_null()) << error;
      const int got = call(c, over, &error);
      EXPECT_EQ(got,
                over == Over::kRest ? c.outcome.httpStatus : static_cast<int>(c.outcome.grpcCode));
      if (c.action.contains("operationError")) {
        EXPECT_EQ(error, json({{"code", 8}, {"message", "no quota"}}));
      }
      json shown = parse(control.Get("/emulator/v1/faults/" + id)->body);
      // Two calls of the method were made but one hit is counted, so the call over the other
      // transport didn't touch the fault.
      EXPECT_EQ(shown["hits"], 1) << shown;
      EXPECT_EQ(shown["remaining"], 0) << shown;
    }
  }
  // The journal names each call's method and transport, never the token.
  auto journal = control.Get("/emulator/v1/requests?method=GetConnection");
  ASSERT_TRUE(journal && journal->status == 200);
  // The whole raw body is searched, so the token would be found in whichever member it turned up.
  EXPECT_EQ(journal->body.find(kToken), std::string::npos);
  std::set<std::string> transports;
  // Kept in a named value, since looping directly over a member of the temporary would leave the
  // loop with a dangling reference.
  const json entries = parse(journal->body)["requests"];
  // A delayed call carries a fault but ends OK, because the service still answered it, so its
  // credential counts as ACCEPTED. The injected UNAVAILABLE replaced the service's answer and is
  // UNCHECKED.
  for (const json& entry : entries) {
    transports.insert(entry["transport"]);
    // A fault that answers in the service's place checks no credential.
    EXPECT_EQ(entry["credential"],
              entry.contains("fault") && entry["status"] != "OK" ? "UNCHECKED" : "ACCEPTED")
        << entry;
  }
  EXPECT_EQ(transports, (std::set<std::string>{"REST", "GRPC"}));
}

// A connection-close fault met over gRPC closes that gRPC connection only:
// a REST client's kept-alive connection serves on.
TEST_F(GrpcTransportTest, CloseConnectionOverGrpcLeavesRestConnectionsBe) {
  const v2::Connection created = Create("c");
  // Without keep-alive the client would open a new connection for each request, and the port
  // comparison below would prove nothing.
  rest.set_keep_alive(true);
  ASSERT_EQ(rest.Get("/v2/" + created.name())->status, 200);
  // The client's port identifies its TCP connection; a reconnect would normally come from a
  // different one. It must be read right after the GET, while that request is the last one
  // recorded.
  const int restPort = emu.requests().back().remotePort;
  // Limited by both method and transport, so the REST reads of the same connection can't use the
  // fault up.
  emu.AddFault(Fault::CloseConnection().For("GetConnection").Over(emulator::Transport::kGrpc));
  v2::GetConnectionRequest request;
  request.set_name(created.name());
  v2::Connection response;
  EXPECT_EQ(manager->GetConnection(Context().get(), request, &response).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  // Sent after the gRPC connection was closed, on the same client, so it goes over the old
  // connection if that one survived.
  ASSERT_EQ(rest.Get("/v2/" + created.name())->status, 200);
  EXPECT_EQ(emu.requests().back().remotePort, restPort) << "the REST connection was closed";
  // The channel connects again for the next call.
  EXPECT_TRUE(manager->GetConnection(Context().get(), request, &response).ok());
}

}  // namespace
