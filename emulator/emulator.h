// A loopback stand-in for the Cloud Build v2 repository-manager API (connections,
// linked repositories, their operations and access policies), Google's OAuth
// token endpoint and the compute metadata server, for tests, demos and the
// clients of anyone who automates connections. One Emulator is one state,
// in memory or kept in a file, served by one HTTP(S) server on 127.0.0.1, on
// a thread of its own that the destructor stops and joins.
//
// Routes (paths are matched on the raw request target, so a "%2F" inside a
// segment never splits it; each segment is percent-decoded for lookups).
// The Cloud Build methods under /v2/ are the rows of the method table
// (methods.cc: each row's RPC name, HTTP rule and handler), which serves
// REST and gRPC alike; every write answers a long-running operation.
// processWebhook needs no token. Beside them:
//   POST   /emulator/v1/projects/P/locations/L/connections/C:advanceInstallation
//   GET|DELETE      /emulator/v1/requests[?method=NAME]  (the request journal)
//   GET|POST|DELETE /emulator/v1/faults, GET|DELETE /emulator/v1/faults/ID
//   POST   /emulator/v1:reset  and  /emulator/v1:seed    (no token needed
//                                                         under /emulator/v1)
//   POST   /token  and  /v1/token         (OAuth: jwt-bearer, refresh_token and
//                                           STS token-exchange grants)
//   POST   /v1/projects/-/serviceAccounts/SA:generateAccessToken  (IAM credentials)
//   GET    /computeMetadata/v1/instance/service-accounts/default/token
//   GET    /  and  /computeMetadata/v1/   (metadata server probes)
// Anything else answers 404 with a Google error body, as does a name that
// names nothing; a malformed request (JSON, kinds, unknown members, an id to
// create that the service would refuse, a body over 1 MiB, a parameter the
// method lacks) answers 400. Parameters and body fields bind by JSON or
// proto name; the system parameters ($alt, fields, prettyPrint...) apply.
// Every method is safe to call from any thread while the server runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}  // namespace httplib

namespace emulator {

namespace internal {
struct State;
class ConnectionGuard;
}  // namespace internal

// The transport a request came over.
enum class Transport { kRest, kGrpc };

// One request as it arrived, kept for assertions: an entry of the request
// journal. Its body is cut at Options::journalBodyBytes.
struct RecordedRequest {
  std::string method;
  std::string target;  // the raw request target: encoded path and query
  std::string path;    // the raw path, still percent-encoded, without the query
  std::string query;   // the raw query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names sorted
  std::string body;
  int remotePort = 0;  // the client's port: equal ports mean a reused connection

  // The first value of a header (name compared case-insensitively), or "".
  std::string Header(std::string_view name) const;
  // The first value of a query parameter, form-decoded, or nullopt.
  std::optional<std::string> QueryParam(std::string_view name) const;
};

// The `{}` initializers below let designated initializers leave members out
// without tripping -Wmissing-field-initializers.
struct Repository {
  std::string name{};
  std::string remoteUri{};
};

// Misbehaviour on demand; the faults of POST /emulator/v1/faults are the
// same objects. Faults queue up in the order they were added; a request
// takes the first one that is not used up and whose criteria it meets (its
// method, its transport, a substring of its target), and a fault is used up
// once it has served `count` requests (it stays listed, with its hits).
struct Fault {
  enum class Action {
    kRespond,          // answer `status` with `body` (a Google error body when empty)
    kNotJson,          // answer 200 with a body that is not JSON
    kTruncatedJson,    // the normal answer, with its body cut in half
    kHold,             // wait for ReleaseHeld() (or Options::holdLimit), then answer normally
    kCloseConnection,  // close that request's connection without answering
    kDelay,            // wait `delay`, then answer normally
    kOperationError,   // the write succeeds; its operation ends with this error
  };
  static constexpr int kEveryRequest = -1;

  Action action = Action::kRespond;
  int status = 500;
  std::string body{};
  // A substring of the raw request target; empty matches every request,
  // including token and metadata requests.
  std::string pathContains{};
  int count = 1;  // or kEveryRequest: until ClearFaults()
  // The method's name (methods.h: "CreateConnection", "Token"...); empty: any.
  std::string method{};
  std::optional<Transport> transport{};  // empty: both
  std::chrono::milliseconds delay{};     // kDelay
  int operationCode = 0;                 // kOperationError: a google.rpc.Code
  std::string operationMessage{};

  // Shorthands: emu.AddFault(Fault::Respond(503).On(":fetchLinkable").Times(2));
  static Fault Respond(int status, std::string body = "") {
    return {Action::kRespond, status, std::move(body), "", 1};
  }
  static Fault NotJson() { return {Action::kNotJson, 200, "", "", 1}; }
  static Fault TruncatedJson() { return {Action::kTruncatedJson, 200, "", "", 1}; }
  static Fault Hold() { return {Action::kHold, 200, "", "", 1}; }
  static Fault CloseConnection() { return {Action::kCloseConnection, 0, "", "", 1}; }
  static Fault Delay(std::chrono::milliseconds wait) {
    Fault f{Action::kDelay, 200, "", "", 1};
    f.delay = wait;
    return f;
  }
  static Fault OperationError(int code, std::string message) {
    Fault f{Action::kOperationError, 200, "", "", 1};
    f.operationCode = code;
    f.operationMessage = std::move(message);
    return f;
  }
  Fault On(std::string substring) && {
    pathContains = std::move(substring);
    return std::move(*this);
  }
  Fault For(std::string methodName) && {
    method = std::move(methodName);
    return std::move(*this);
  }
  Fault Over(Transport only) && {
    transport = only;
    return std::move(*this);
  }
  Fault Times(int n) && {
    count = n;
    return std::move(*this);
  }
};
// libcurl sends a request once more when a reused connection closes without
// a reply, so a kCloseConnection meant to fail a call should have count >= 2.

// What the token endpoint saw and decided, for each token request.
struct TokenGrant {
  std::string grantType;
  bool granted = false;
  std::string refusal;    // the error_description sent back; empty when granted
  std::string jwtHeader;  // decoded JSON of a jwt-bearer assertion's header
  std::string jwtClaims;  // decoded JSON of its claims
  bool signatureValid = false;
  std::string clientId;  // of a refresh_token grant
};

// A service account whose signed JWTs the token endpoint accepts.
struct ServiceAccountKey {
  std::string clientEmail{};   // the "iss" claim
  std::string privateKeyId{};  // the "kid" header; empty: not checked
  std::string publicKeyPem{};  // "-----BEGIN PUBLIC KEY-----", RSA
  std::string audience{};      // the "aud" claim; empty: tokenUrl()
};

// The authorized-user credentials that refresh_token grants must carry.
struct AuthorizedUser {
  std::string clientId{};
  std::string clientSecret{};
  std::string refreshToken{};
};

// The account a service-account key file (JSON, "type": "service_account")
// holds: client_email, private_key_id, token_uri as the audience, and the
// public half of private_key; or why the file is not one, never quoting the key.
[[nodiscard]] std::expected<ServiceAccountKey, std::string> ServiceAccountFromKeyFile(
    std::string_view keyFileJson);
// The client and refresh token of an authorized_user file (JSON).
[[nodiscard]] std::expected<AuthorizedUser, std::string> AuthorizedUserFromFile(
    std::string_view fileJson);

struct PageSizes {
  int connections = 50;   // a list without pageSize
  int repositories = 50;  // a fetchLinkableRepositories without pageSize
  int maximum = 1000;     // a larger pageSize is cut to this
};

struct Options {
  int port = 0;  // 0: any free port
  // Both set: serve HTTPS with this certificate chain and private key (PEM files).
  std::string tlsCertFile{};
  std::string tlsKeyFile{};
  // The longest a kHold fault keeps a request, so a forgotten release can
  // never hang a test; shutting down releases held requests at once.
  std::chrono::milliseconds holdLimit = std::chrono::seconds(30);
  // False: JSON replies are sent as they are, never compressed, so that a
  // client's timing is not swamped by the server's compression (httplib uses
  // brotli at its slowest setting).
  bool compressReplies = true;
  // How long an operation runs before it is done; 0: done when answered.
  std::chrono::milliseconds operationDelay{0};
  // The largest state file read or written; a change that would make it
  // larger is refused and undone.
  std::size_t maxStateFileBytes = std::size_t{64} << 20;
  // The longest a connection may take to deliver one whole request (headers
  // and body, counted from its accept or from its previous answer); a slower
  // one is closed, so no client can keep a worker by sending slowly.
  std::chrono::milliseconds requestDeadline = std::chrono::seconds(10);
  // The request journal keeps the most recent requests within both bounds,
  // counting what it lets go; a longer body is kept cut, with a mark.
  std::size_t journalRequests = 10000;
  std::size_t journalBytes = std::size_t{64} << 20;
  std::size_t journalBodyBytes = std::size_t{64} << 10;
};

// An API request handed over by another transport (the gRPC adapter), and
// the answer the HTTP server would have sent for it.
struct LocalRequest {
  std::string method{};         // "GET", "POST", "PATCH", "DELETE"
  std::string target{};         // the encoded path and query, as an HTTP request target
  std::string authorization{};  // the Authorization header's value; empty: none
  std::string body{};
  Transport transport = Transport::kGrpc;
  // The connection it came over, on the local port: what a kCloseConnection
  // fault closes. 0: unknown, and then nothing is closed.
  int localPort = 0;
  int remotePort = 0;
};
struct LocalReply {
  int status = 0;
  std::string body{};  // JSON: the resource, or a Google error body
  // A kCloseConnection fault met the request: no answer is to be sent.
  bool connectionClosed = false;
};

// A project id the service can have: 6 to 30 lowercase letters, digits and
// hyphens, starting with a letter and not ending with a hyphen; a project
// number; or the legacy domain-scoped form example.com:my-project.
bool ValidProjectId(std::string_view project);
// Shaped like a Cloud location: lowercase letters, digits and hyphens,
// starting with a letter and not ending with a hyphen (us-central1, global).
bool ValidLocationId(std::string_view location);
// Whether an HTTP Host (or a gRPC :authority) names the loopback:
// "localhost", 127.0.0.0/8 or [::1], each with or without a port.
bool IsLoopbackHost(std::string_view host);

// A google.rpc.Status error body: {"error":{"code","message","status","details"}},
// the details holding a google.rpc.ErrorInfo (and a BadRequest for a 400).
std::string ErrorBody(int httpStatus, std::string_view message);

class Emulator {
 public:
  explicit Emulator(Options options = {});
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // False when the server could not start (error() says why); nothing is
  // served then and port() is 0.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" ("https://..." with TLS), no trailing slash.
  std::string url() const;
  // The Cloud Build base URL for the client: url() + "/".
  std::string endpoint() const { return url() + "/"; }
  std::string tokenUrl() const { return url() + "/token"; }
  // "127.0.0.1:PORT", the form GCE_METADATA_HOST takes.
  std::string metadataHost() const { return "127.0.0.1:" + std::to_string(port_); }

  // Stops serving and joins the server thread; held requests are released
  // and idle kept-alive connections closed first. Idempotent.
  void Stop();

  // Serves one request as if it had come over HTTP: recorded, subject to
  // faults, checked and answered by the same handlers, on the same state.
  // Safe from any thread; still answers after Stop().
  LocalReply Serve(const LocalRequest& request);

  // --- state ---------------------------------------------------------------
  // Stores a connection given as JSON; its "name" must be
  // "projects/P/locations/L/connections/ID". Replaces one of the same name.
  [[nodiscard]] std::expected<void, std::string> AddConnection(std::string_view connectionJson);
  // Appends to what a connection (by full resource name) can link; the
  // connection itself may be created later.
  void AddLinkableRepositories(std::string_view connectionName,
                               std::vector<Repository> repositories);
  // Appends `count` repositories numbered on from those already there.
  // In the patterns "{n}" is the number and "{connection}" the connection name.
  void GenerateLinkableRepositories(
      std::string_view connectionName, int count,
      std::string_view namePattern = "{connection}/repositories/repo-{n}",
      std::string_view uriPattern = "https://github.com/demo-org/repo-{n}.git");
  void SetPageSizes(PageSizes sizes);
  // Applies a seed document; every member is optional, unknown ones are refused:
  //   {"pageSizes": {"connections": N, "repositories": N, "maximum": N},
  //    "connections": [<connection JSON with its full "name">, ...],
  //    "linkableRepositories": [{"connection": "<full name>",
  //                              "repositories": [{"name": "...", "remoteUri": "..."}],
  //                              "generate": {"count": N, "name": "<pattern>",
  //                                           "remoteUri": "<pattern>"}}]}
  // Stops at the first bad entry; what came before it stays applied.
  [[nodiscard]] std::expected<void, std::string> LoadSeed(std::string_view seedJson);
  // In demo-project/global: github-main (installed), github-pending (waiting
  // for the app) and gitlab-main (with annotations); two repositories for
  // github-main and seven for gitlab-main, which the page cap of 5 splits
  // over two pages.
  static std::string DemoSeed();

  // Moves a GitHub connection's installation on one stage, as the user
  // following its actionUri would: PENDING_USER_OAUTH, PENDING_INSTALL_APP,
  // COMPLETE (with a made-up app installation id).
  [[nodiscard]] std::expected<void, std::string> AdvanceInstallation(
      std::string_view connectionName);

  // --- a state kept in a file ----------------------------------------------
  // Both write the state to `path` again after every change, atomically.
  // Loads the state that `path` holds; refuses a missing, unreadable or
  // corrupt file, which then stays as it is.
  [[nodiscard]] std::expected<void, std::string> ResumeState(const std::string& path);
  // Writes the current state to `path`, which must not exist yet.
  [[nodiscard]] std::expected<void, std::string> CreateState(const std::string& path);

  // The stored JSON of a connection, by full resource name.
  std::optional<std::string> ConnectionJson(std::string_view name) const;
  // Full resource names of every stored connection, oldest first.
  std::vector<std::string> ConnectionNames() const;

  // --- credentials ---------------------------------------------------------
  // Every /v2 request must then carry "Authorization: Bearer <token>", else
  // 401. Empty: no check (the default).
  void RequireBearerToken(std::string token);
  // The access token that the token endpoint and the metadata server hand out,
  // expiring in `expiresInSeconds`. Empty (the default): a new random token
  // for each grant.
  void SetIssuedToken(std::string accessToken, int expiresInSeconds = 3599);
  // Registers the one service account (or authorized user) whose grants are
  // then checked in full. Unregistered, any well-formed grant of that kind is
  // accepted (a jwt-bearer assertion without its signature checked), unless
  // credentials are strict.
  void AcceptServiceAccount(ServiceAccountKey key);
  void AcceptAuthorizedUser(AuthorizedUser user);
  // Strict: the token endpoint grants only what is registered (no token
  // exchange), and every /v2 request must carry a token it granted, the
  // RequireBearerToken one or a registered account's self-signed JWT.
  // Otherwise, with RequireBearerToken set, any granted token and any
  // unexpired self-signed JWT (its signature checked when its issuer is
  // registered) pass too.
  // The metadata server's token endpoint then refuses every caller, unless
  // AllowMetadataToken(true) lets it grant as it does without strict.
  void SetStrictCredentials(bool strict);
  void AllowMetadataToken(bool allow);
  // Serves only these projects; any other is refused with PERMISSION_DENIED,
  // as the service refuses a project the caller cannot see, and so is an id
  // no project can have. Empty: all that can be.
  void ServeProjectsOnly(std::vector<std::string> projects);
  // Serves only these locations; any other is refused with INVALID_ARGUMENT,
  // as is a location not shaped like one. Empty: all that are.
  void ServeLocationsOnly(std::vector<std::string> locations);
  std::vector<TokenGrant> tokenGrants() const;
  // How many processWebhook calls were accepted.
  std::uint64_t webhooksReceived() const;

  // --- faults --------------------------------------------------------------
  void AddFault(Fault fault);
  void ClearFaults();
  // Every fetchLinkableRepositories page then carries a new nextPageToken,
  // pages past the seeded repositories being empty.
  void SetEndlessRepositoryPages(bool endless);
  // Lets every request held so far go on. Requests that match a kHold
  // fault later are held again.
  void ReleaseHeld();
  // Waits until `count` requests in all have been held; false after `bound`.
  bool WaitForHeld(std::size_t count, std::chrono::milliseconds bound) const;

  // --- recording -----------------------------------------------------------
  // The request journal (GET /emulator/v1/requests shows it without the
  // credentials' values), oldest first. Recorded before the answer is sent,
  // so a client that has its answer can always find its request here.
  std::vector<RecordedRequest> requests() const;
  // Waits until requests() holds `count` requests; false after `bound`.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds bound) const;
  void ClearRequests();

 private:
  Options options_;
  std::string error_;
  int port_ = 0;
  std::unique_ptr<internal::State> state_;
  // Outlives the server, whose handlers report to it.
  std::unique_ptr<internal::ConnectionGuard> guard_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace emulator
