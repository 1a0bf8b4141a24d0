// What the emulator's files share: the state behind one Emulator, the reply
// type every handler returns, and the text and name helpers. Not for tests:
// they see the emulator through emulator.h only.
#pragma once

#include "emulator/emulator.h"
#include "emulator/methods.h"
#include "emulator/util.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

namespace emulator::internal {

using nlohmann::json;

// The outcome of a check or a step: nothing, or why it was refused or failed.
using Check = std::expected<void, std::string>;

// --- text (text.cc) -------------------------------------------------------------

bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);
std::vector<std::string_view> split(std::string_view text, char sep);

enum class Plus { kLiteral, kSpace };
// Strict percent-decoding: a "%" not followed by two hex digits is refused.
// In form encoding (query strings, form bodies) "+" stands for a space.
std::optional<std::string> percentDecode(std::string_view text, Plus plus);

using FormFields = std::vector<std::pair<std::string, std::string>>;
// application/x-www-form-urlencoded; a malformed escape fails the whole text.
std::optional<FormFields> parseForm(std::string_view text);
const std::string* formField(const FormFields& fields, std::string_view name);

std::string replaceAll(std::string text, std::string_view from, std::string_view to);
std::string rfc3339(std::chrono::system_clock::time_point when);
std::string rfc3339Now();
std::string base64Encode(std::string_view bytes);
// base64url without padding.
std::string base64UrlEncode(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);
// Whether `text` matches `pattern`, in which "*" stands for any text; in
// time linear in the lengths of both.
bool globMatch(std::string_view pattern, std::string_view text);
// Compact JSON; bytes that are not UTF-8 become U+FFFD instead of throwing.
inline std::string dump(const json& j) { return util::Dump(j); }

// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  // Closes now, reporting what close() says: a write can fail only there.
  int Close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};

// --- replies --------------------------------------------------------------------

struct Reply {
  Reply() = default;
  Reply(int s, std::string b, std::string type = "application/json")
      : status(s), body(std::move(b)), contentType(std::move(type)) {}

  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

// --- errors (errors.cc) ----------------------------------------------------------

// The canonical code name of an HTTP status ("NOT_FOUND" for 404).
const char* statusName(int httpStatus);
// A google.rpc.Status body with its details: an ErrorInfo whose reason is
// `reason` (the code name when empty), and for INVALID_ARGUMENT a
// BadRequest naming the field the message names.
json errorStatus(int httpStatus, std::string_view message, std::string_view statusName,
                 std::string_view reason);
Reply errorReply(int status, std::string_view message);
// For the codes that share an HTTP status with another (ABORTED is a 409
// like ALREADY_EXISTS, FAILED_PRECONDITION a 400 like INVALID_ARGUMENT),
// and for reasons of the googleapis.com catalogue (CREDENTIALS_MISSING).
Reply errorReply(int status, std::string_view message, const char* statusName,
                 std::string_view reason = "");
// INVALID_ARGUMENT whose BadRequest names `field`.
Reply invalidArgument(std::string_view field, std::string_view message);
Reply jsonReply(const json& j);
// The response of an operation that deletes: google.protobuf.Empty.
json emptyResponse();

// --- parameters (params.cc) -------------------------------------------------------

// What the system parameters ask of a reply.
struct ResponseOptions {
  bool enumsAsNumbers = false;  // $alt=json;enum-encoding=int
  bool pretty = false;          // prettyPrint=true
  std::string fields;           // a field selection; empty: every field
};
struct CallParameters {
  FormFields query;  // the method's own parameters, by their JSON names
  ResponseOptions response;
};
// Checks a call's query against the JSON names the method takes (`accepted`,
// separated by spaces) and the system parameters; refuses any other.
std::variant<CallParameters, Reply> readParameters(const FormFields& raw,
                                                   std::string_view accepted);
// Applies the response options to a JSON reply that succeeded.
void shapeReply(Reply& reply, const ResponseOptions& options);
// Renames a request body's proto field names (gitlab_config) to JSON names
// (gitlabConfig), leaving map keys be; the refusal of a field given twice.
Check jsonNames(json& body);

// --- resource names -------------------------------------------------------------

struct ConnectionName {
  std::string project, location, id;
  std::string Parent() const { return "projects/" + project + "/locations/" + location; }
  std::string Full() const { return Parent() + "/connections/" + id; }
};

// "projects/P/locations/L/connections/ID", every part non-empty.
std::optional<ConnectionName> parseConnectionName(std::string_view name);

// --- request bodies (validation.cc) -----------------------------------------------

// Each returns the refusal's message, or nothing when the value passes.
Check checkKind(const json& object, const char* key, json::value_t kind, const std::string& where);
Check checkUnknown(const json& object, std::initializer_list<std::string_view> known,
                   const std::string& where);
// What the service refuses in a connection body: unknown members, wrong
// kinds, two provider settings, incomplete GitLab settings.
Check checkConnectionBody(const json& body);
// Ids of connections and repositories as the service documents them.
bool validResourceId(std::string_view id);
// "annotations", when set, maps text to text.
Check checkAnnotations(const json& body, const std::string& where);
// int64 members travel as decimal strings in Google's JSON.
void normaliseConnection(json& connection);

// --- the state ------------------------------------------------------------------

struct StoredConnection {
  ConnectionName name;
  json resource;
};

struct StoredOperation {
  json operation;  // name and metadata; done, then response or error, once it ends
  json response;   // what it ends with, "@type" included
  json error;      // a google.rpc.Status it ends with instead (a fault's), or null
  std::string target;
  std::chrono::steady_clock::time_point due;
};

// --- the request journal and the faults (journal.cc, dispatch.cc, control.cc) ------

struct JournalEntry {
  std::uint64_t seq = 0;
  RecordedRequest request;  // as received, its body cut at the bound
  std::string method;       // a row's RPC name, Token, Metadata... or kUnknownMethod
  Transport transport = Transport::kRest;
  std::string time;           // RFC 3339, when it arrived
  std::size_t bodyBytes = 0;  // before any cut
  std::string status;         // the google.rpc.Code name once answered; empty until then
  bool credentialGiven = false;
  bool credentialChecked = false;  // false when a fault answered in the service's place
  bool credentialAccepted = false;
  std::string faultId;    // the fault that met it, if one did
  std::size_t bytes = 0;  // what it counts against the bound
};

// The most recent requests within a count and a byte bound.
struct Journal {
  std::size_t maxRequests = 10000;
  std::size_t maxBytes = std::size_t{64} << 20;
  std::size_t maxBody = std::size_t{64} << 10;
  std::deque<JournalEntry> entries;
  std::size_t bytes = 0;
  std::uint64_t dropped = 0, nextSeq = 1;

  // Cuts the body, counts the entry's bytes, lets the oldest go; its seq.
  std::uint64_t Add(JournalEntry entry);
  JournalEntry* Find(std::uint64_t seq);
  void Clear();
};
// The entry as GET /emulator/v1/requests shows it: never a credential's value.
json journalView(const JournalEntry& entry);

struct FaultEntry {
  std::string id;
  Fault fault;
  json action;  // the action as the API shows it
  int hits = 0;
  bool UsedUp() const { return fault.count != Fault::kEveryRequest && hits >= fault.count; }
};
json faultView(const FaultEntry& entry);
// How the API shows a fault added through the C++ API.
json actionOf(const Fault& fault);

// What reset restores and what a failed seed puts back.
struct StateData {
  std::vector<StoredConnection> connections;
  std::map<std::string, std::vector<Repository>, std::less<>> repositories;
  std::map<std::string, std::vector<json>, std::less<>> linked;
  std::map<std::string, json, std::less<>> policies;
  std::vector<StoredOperation> operations;
  PageSizes pageSizes;
  std::uint64_t operationCount = 0, etagCount = 0, tokenCount = 0, policyCount = 0,
                installations = 0, webhooks = 0;
};

struct State {
  explicit State(std::chrono::milliseconds limit) : holdLimit(limit) {}

  const std::chrono::milliseconds holdLimit;
  bool compressReplies = true;
  std::string tokenUrl;
  int port = 0;
  std::atomic<bool> listenReturned = false;

  mutable std::mutex mu;
  mutable std::condition_variable changed;  // requests, held requests, releases, stopping

  // Guarded by mu.
  std::vector<StoredConnection> connections;  // creation order
  // What a connection could link, by connection name.
  std::map<std::string, std::vector<Repository>, std::less<>> repositories;
  // The repositories linked under a connection, by connection name, in creation order.
  std::map<std::string, std::vector<json>, std::less<>> linked;
  std::map<std::string, json, std::less<>> policies;  // by connection name
  std::vector<StoredOperation> operations;
  std::chrono::milliseconds operationDelay{0};
  PageSizes pageSizes;
  bool endlessPages = false;
  std::string requiredToken;
  std::string issuedToken;  // empty: a random token for each grant
  int issuedExpiresIn = 3599;
  // Tokens handed out by a grant, which the API takes besides requiredToken.
  std::set<std::string, std::less<>> grantedTokens;
  bool strictCredentials = false;
  bool metadataTokenUnderStrict = false;
  std::optional<ServiceAccountKey> serviceAccount;
  std::optional<AuthorizedUser> authorizedUser;
  std::vector<TokenGrant> grants;
  std::set<std::string, std::less<>> projects;   // empty: every project is served
  std::set<std::string, std::less<>> locations;  // empty: every valid location is served
  std::deque<FaultEntry> faults;
  std::uint64_t faultCount = 0;
  Journal journal;
  // Requests past the journal and not yet answered; while `exclusive`, new
  // ones wait, so that reset and seed see no request half done.
  std::size_t inFlight = 0;
  bool exclusive = false;
  std::uint64_t resets = 0;        // ends delays early
  std::optional<StateData> start;  // taken when the first request arrives
  Emulator* owner = nullptr;
  std::size_t heldTotal = 0;
  std::uint64_t releases = 0;
  bool stopping = false;
  std::uint64_t operationCount = 0, etagCount = 0, tokenCount = 0, policyCount = 0,
                installations = 0, webhooks = 0;
  // Bumped by every change; the state file is written when it moves on.
  std::uint64_t generation = 0, savedGeneration = 0;
  std::string stateFile;              // empty: state lives in memory only
  std::size_t maxStateFileBytes = 0;  // Options::maxStateFileBytes, once there is a file
  Fd stateLock;                       // held for the instance's life: one emulator per state file

  // Caller holds mu.
  StoredConnection* Find(const std::string& fullName);
  json* FindRepository(const std::string& fullName);
  // A connection or a repository.
  json* FindResource(const std::string& fullName);
  // Records an operation on `target` that ends with `response`, ending it
  // now unless operationDelay says otherwise; returns it as first answered.
  json StartOperation(const ConnectionName& where, const std::string& target, const char* verb,
                      json response);
  // Ends the operations whose delay has passed.
  void Settle();
  void SetReconciling(const std::string& target, bool reconciling);
  std::string NewEtag() { return "etag-" + std::to_string(++etagCount); }
  void Changed() { ++generation; }
  // Moves a GitHub connection's installation on one stage; the refusal, or nothing.
  Check AdvanceInstallation(const std::string& connection);
  json Snapshot() const;
  // Writes the state file when there is one and something changed; the failure, or nothing.
  Check SaveIfChanged();
  // Stores a connection given whole, replacing one of the same name; takes mu itself.
  Check Store(json resource);
  // Caller holds mu.
  StateData Data() const;
  void Restore(StateData data);
};

// The installation stages of a new connection, and COMPLETE once a GitHub
// connection names its app installation (installation.cc).
void startInstallation(json& resource);
void completeInstallationIfIdentified(json& resource);
// Gives a connection waiting for its user the link to follow, unless it has one.
void offerInstallationLink(json& resource);

// --- the API (api.cc routes, the handlers live in one file per resource) --------------

// One /v2 request taken apart. The caller holds state.mu.
struct ApiCall {
  const httplib::Request& http;
  const FormFields& query;
  std::string rawPath;
  ConnectionName name;     // project and location always; id below a connection
  std::string repository;  // id below a repository
  std::string operation;   // id of an operation
  std::string verb;        // after ":" in the last segment
  std::string target;      // the decoded path below /v2/ with its verb: what a page token binds

  std::string RepositoryName() const { return name.Full() + "/repositories/" + repository; }
  std::string OperationName() const { return name.Parent() + "/operations/" + operation; }
  // 404 naming the method and path: a route or resource the service lacks.
  Reply NotFound() const;
};
// The row that serves an HTTP method on a raw /v2 path, or null.
const Method* RouteOf(std::string_view httpMethod, std::string_view rawPath);

// The request body as a JSON object (an empty body reads as {}), or the refusal.
std::variant<json, Reply> parseBody(const ApiCall& call);
// A boolean query parameter, false when absent.
std::variant<bool, Reply> readBool(const FormFields& query, std::string_view name);
// ABORTED when an etag given in the query or in the body is not the resource's.
std::optional<Reply> checkEtag(const ApiCall& call, const json& resource, const json& body);
// The etag check and validateOnly of a delete: whether to leave the resource be.
std::variant<bool, Reply> readDeleteOptions(const ApiCall& call, const json& resource);

// --- paging (page_token.cc) --------------------------------------------------------

// pageSize and pageToken of a paged call; the offset comes from our own tokens.
struct Paging {
  std::size_t size = 0;
  std::size_t offset = 0;
};
// Refuses a token made for another collection or other parameters.
std::variant<Paging, Reply> readPaging(const ApiCall& call, int defaultSize, int maximum);
// The token of the page at `offset` of this call's listing.
std::string nextToken(const ApiCall& call, std::size_t offset);

// --- filters (filter.cc) ------------------------------------------------------------

// The bounds of a filter. Bytes: what a REST query line can carry, on both
// transports; comparisons and nesting keep one filter's cost a small multiple
// of the repositories' text.
inline constexpr std::size_t kMaxFilterBytes = 8192;
inline constexpr std::size_t kMaxComparisons = 64;

// A ListRepositories filter as a flat postfix program over its comparisons:
// evaluated with a stack of its own, it has no depth however long it is.
struct RepositoryFilter {
  struct Step {
    enum Kind { kMatch, kNot, kAnd, kOr } kind;
    std::size_t pattern;  // of kMatch: an index into patterns
  };
  std::vector<std::string> patterns;  // remote_uri globs
  std::vector<Step> program;          // empty: every repository matches

  bool Matches(std::string_view remoteUri) const;
};
// A ListRepositories filter (AIP-160 over remote_uri), or its refusal.
std::expected<RepositoryFilter, Reply> parseRepositoryFilter(std::string_view filter);

// connections.cc
Reply ListConnections(State& state, const ApiCall& call);
Reply CreateConnection(State& state, const ApiCall& call);
Reply GetConnection(State& state, const ApiCall& call);
Reply PatchConnection(State& state, const ApiCall& call);
Reply DeleteConnection(State& state, const ApiCall& call);
Reply FetchLinkableRepositories(State& state, const ApiCall& call);
Reply ProcessWebhook(State& state, const ApiCall& call);
// iam.cc
Reply GetIamPolicy(State& state, const ApiCall& call);
Reply SetIamPolicy(State& state, const ApiCall& call);
Reply TestIamPermissions(State& state, const ApiCall& call);
// repositories.cc
Reply CreateRepository(State& state, const ApiCall& call);
Reply BatchCreateRepositories(State& state, const ApiCall& call);
Reply ListRepositories(State& state, const ApiCall& call);
Reply GetRepository(State& state, const ApiCall& call);
Reply DeleteRepository(State& state, const ApiCall& call);
Reply FetchGitRefs(State& state, const ApiCall& call);
Reply AccessReadToken(State& state, const ApiCall& call);
Reply AccessReadWriteToken(State& state, const ApiCall& call);
// operations.cc
Reply GetOperation(State& state, const ApiCall& call);
Reply CancelOperation(State& state, const ApiCall& call);

// --- access (auth.cc) ----------------------------------------------------------------

// The one credential check of every API call, whatever the transport: nothing
// when the Authorization header's value (empty when absent) is let in, else
// the 401 refusal with its Google error body. Caller holds state.mu.
std::optional<Reply> CheckAccess(const State& state, std::string_view authorization);
// The refusal of a project that --projects leaves out: PERMISSION_DENIED, as
// the service answers a project the caller cannot see. `permission` is the
// IAM permission the call needs ("cloudbuild.connections.list"). Caller holds
// state.mu.
std::optional<Reply> CheckProject(const State& state, std::string_view project,
                                  std::string_view permission);

// The refusal of a location not shaped like a Cloud location, or left out by
// --locations: INVALID_ARGUMENT, as the service refuses a location it does
// not serve. Caller holds state.mu.
std::expected<void, Reply> CheckLocation(const State& state, std::string_view location);

// --- the servers ------------------------------------------------------------------

// The plumbing (dispatch.cc): records the request in the journal, applies a
// fault, routes it. `closed` says that a fault closed its connection.
struct Arrival {
  Transport transport = Transport::kRest;
  int localPort = 0;
  int remotePort = 0;
};
void Handle(State& state, const httplib::Request& req, httplib::Response& res,
            const Arrival& arrival, bool* closed = nullptr);
// Shuts down, in both directions, the server side of every connection to
// local `port` in this process (or only the one from `remotePort`).
void shutdownServedConnections(int port, int remotePort = -1);
// The control API under /emulator/v1: journal, faults, reset, seed (control.cc).
bool IsControlApi(std::string_view rawPath);
Reply ControlApi(State& state, const httplib::Request& req, std::string_view rawPath,
                 const FormFields& query);
// The HTTP status and google.rpc.Code of a code name; false for an unknown name.
bool codeOfName(std::string_view name, int* httpStatus, int* code);
// The Cloud Build API under /v2 (connections.cc).
Reply Api(State& state, const httplib::Request& req, std::string_view rawPath,
          const FormFields& query);
// The OAuth token endpoint, the STS token exchange, the IAM credentials
// generateAccessToken and the metadata server (auth.cc).
Reply Token(State& state, const httplib::Request& req);
Reply GenerateAccessToken(State& state, const httplib::Request& req, std::string_view rawPath);
Reply Metadata(State& state, const httplib::Request& req, std::string_view rawPath);
// The emulator's own controls under /emulator/v1 (installation.cc).
Reply Control(State& state, const httplib::Request& req, std::string_view rawPath);

}  // namespace emulator::internal
