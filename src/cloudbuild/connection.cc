/*
 * Reads, creates and deletes Cloud Build connections to GitHub and GitLab through its v2 REST
 * interface. Client methods build a path and hand it to Service::Send, which adds the bearer token
 * and turns a non-2xx answer into an error; reads call it directly and changes go through Write. A
 * read reply passes parseReply, which limits its size and shape, before decodeConnection or
 * decodeConnectionsPage checks the kinds of its members. A write reply goes to failedOperation,
 * since a 2xx answer can still report a failure. The Service behind a Client holds the HTTP
 * client, credentials, base URL and options.
 */
#include "cloudbuild/connection.h"

#include "cloudbuild/connection_internal.h"
#include "platform/env.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/percent.h"
#include "platform/redact.h"
#include "platform/status_error.h"
#include "platform/text.h"
#include "platform/url.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>

namespace cloudbuild {

using internal::connectionPath;
using internal::decodeConnection;
using internal::decodeConnectionsPage;
using internal::failedOperation;
using internal::parentPath;
using internal::parseReply;
using nlohmann::json;
using platform::Error;

namespace {

// The transport admits larger replies than a reply may hold once read,
// and CheckJsonBounds keeps the parsed document of one in proportion to what
// it means (platform/json.h), whatever the reply's shape.
constexpr std::size_t kMaxReadReplyBytes = 16u << 20;
// An error body says what went wrong in a few hundred bytes; only its start
// is read, which bounds what the status error's parse may cost.
constexpr std::size_t kMaxErrorBodyBytes = 1u << 20;

constexpr const char* kEndpointVariable = "CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD";

// The override wins over the credentials' universe; either way only https,
// or http on loopback, so the bearer token never travels in the clear.
Result<std::string> resolveEndpoint(const auth::Credentials& credentials) {
  // Read when a client is created, so a later change of the variable doesn't touch an existing
  // client. An empty value counts as no override.
  std::string base = platform::Env(kEndpointVariable);
  // A bad override is the user's to mend: the message names the variable.
  std::string what = "the Cloud Build endpoint";
  if (!base.empty()) {
    what += std::string(" in ") + kEndpointVariable;
  } else {
    base = "https://cloudbuild." + credentials.universeDomain + "/";
  }
  if (base.back() != '/') base += '/';
  // Runs for both origins, since the universe domain is also input that ends up in the URL.
  if (auto ok = platform::CheckSecureUrl(base, what, platform::UrlKind::kBase); !ok) {
    return std::move(ok).error();
  }
  return base;
}

}  // namespace

// --- JSON reading ---------------------------------------------------------

namespace internal {

// An explicit null counts as an absent member. The pointer refers into the object being read, so
// it must not outlive that document.
const json* JsonFields::Find(const char* key) const {
  auto found = object_.find(key);
  if (found == object_.end() || found->is_null()) return nullptr;
  return &*found;
}

// There are three outcomes: an error for a member of the wrong kind, a null pointer for one that
// is absent or null, and otherwise a pointer to the value. Callers must test the Result first and
// the pointer second.
Result<const json*> JsonFields::member(const char* key, json::value_t kind,
                                       const char* wanted) const {
  const json* value = Find(key);
  if (value == nullptr) return nullptr;
  // The kind must match exactly. The JSON library has separate kinds for signed, unsigned and
  // floating numbers, so this doesn't suit numeric members; those go through Find and decodeInt64.
  if (value->type() != kind) {
    return Error(platform::Sprintf("decode reply: %s is %s, not %s", Where(key).c_str(),
                                   platform::JsonKindName(value->type()), wanted));
  }
  return value;
}

Result<void> JsonFields::String(const char* key, std::string& out) const {
  auto m = member(key, json::value_t::string, "a string");
  if (!m) return std::move(m).error();
  // An absent member leaves `out` untouched, so whatever default the caller's struct holds stays
  // in place.
  if (*m != nullptr) out = (*m)->get_ref<const std::string&>();
  return {};
}

Result<void> JsonFields::Strings(
    std::initializer_list<std::pair<const char*, std::string*>> members) const {
  for (const auto& [key, out] : members) {
    // Stops at the first member of the wrong kind. Members before it have already been written, so
    // on failure the caller should drop the whole struct.
    if (auto ok = String(key, *out); !ok) return ok;
  }
  return {};
}

Result<void> JsonFields::Bool(const char* key, bool& out) const {
  auto m = member(key, json::value_t::boolean, "a boolean");
  if (!m) return std::move(m).error();
  if (*m != nullptr) out = (*m)->get<bool>();
  return {};
}

Result<const json*> JsonFields::Object(const char* key) const {
  return member(key, json::value_t::object, "an object");
}

Result<const json*> JsonFields::Array(const char* key) const {
  return member(key, json::value_t::array, "an array");
}

namespace {

Result<std::optional<UserCredential>> decodeCredential(const JsonFields& parent, const char* key) {
  auto obj = parent.Object(key);
  if (!obj) return std::move(obj).error();
  // An absent credential stays distinct from an empty one: "{}" yields a UserCredential with its
  // default members, not an empty optional.
  if (*obj == nullptr) return std::optional<UserCredential>();
  UserCredential cred;
  JsonFields f(**obj, parent.Where(key));
  if (auto ok = f.Strings(
          {{"username", &cred.username}, {"userTokenSecretVersion", &cred.userTokenSecretVersion}});
      !ok) {
    return std::move(ok).error();
  }
  return std::optional<UserCredential>(std::move(cred));
}

// int64 values travel as decimal strings; accept a bare integer too.
Result<std::int64_t> decodeInt64(const json& j, const std::string& where) {
  // This test has to come first, because is_number_integer is also true for unsigned values. A
  // parsed 42 lands here and -42 in the next branch.
  if (j.is_number_unsigned()) {
    const auto value = j.get<std::uint64_t>();
    // 9223372036854775807 is the largest value let through. 9223372036854775808 falls to the error
    // at the end, where a plain conversion would have turned it negative.
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
  } else if (j.is_number_integer()) {
    return j.get<std::int64_t>();
  } else if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars stops at the first character it can't use, so the end pointer must be checked as
    // well: "12x" parses as 12 but is refused. It skips no blanks and takes no plus sign, so " 7"
    // and "+7" are refused too, while "-7" is accepted.
    if (ec == std::errc() && ptr == s.data() + s.size() && !s.empty()) return value;
  }
  return Error(platform::Sprintf("decode reply: %s is not a 64-bit integer", where.c_str()));
}

}  // namespace

// Builds a Connection from one JSON object. `where` names that object in error messages. Members
// not read here are ignored, and absent ones leave the defaults, so a reply with new or missing
// fields still decodes; a member of the wrong kind fails the whole connection.
Result<Connection> decodeConnection(const json& j, const std::string& where) {
  if (!j.is_object()) {
    return Error(platform::Sprintf("decode reply: %s is %s, not an object", where.c_str(),
                                   platform::JsonKindName(j.type())));
  }
  Connection c;
  JsonFields f(j, where);
  if (auto ok = f.String("name", c.name); !ok) return std::move(ok).error();
  if (auto ok = f.Bool("disabled", c.disabled); !ok) return std::move(ok).error();

  auto annotations = f.Object("annotations");
  if (!annotations) return std::move(annotations).error();
  if (*annotations != nullptr) {
    for (const auto& [key, value] : (*annotations)->items()) {
      if (!value.is_string()) {
        // The key comes from the reply, not from this code, so it is quoted before it goes into
        // the message.
        return Error("decode reply: " + where + ".annotations[\"" + platform::Quoted(key) +
                     "\"] is " + platform::JsonKindName(value.type()) + ", not a string");
      }
      c.annotations[key] = value.get_ref<const std::string&>();
    }
  }

  auto github = f.Object("githubConfig");
  if (!github) return std::move(github).error();
  // Presence alone sets the config. An empty "githubConfig" object still makes TypeOf report
  // GitHub.
  if (*github != nullptr) {
    GitHubConfig gh;
    const JsonFields g(**github, f.Where("githubConfig"));
    // Find is used in place of a typed getter because the id may arrive as a string or as a
    // number; decodeInt64 sorts out which.
    if (const json* id = g.Find("appInstallationId"); id != nullptr) {
      auto value = decodeInt64(*id, g.Where("appInstallationId"));
      if (!value) return std::move(value).error();
      gh.appInstallationId = *value;
    }
    c.githubConfig = gh;
  }

  auto gitlab = f.Object("gitlabConfig");
  if (!gitlab) return std::move(gitlab).error();
  if (*gitlab != nullptr) {
    GitLabConfig gl;
    JsonFields g(**gitlab, f.Where("gitlabConfig"));
    if (auto ok = g.Strings({{"hostUri", &gl.hostUri},
                             {"webhookSecretSecretVersion", &gl.webhookSecretSecretVersion}});
        !ok) {
      return std::move(ok).error();
    }
    // Each credential is optional, so the Result holds an optional: the first test catches a
    // malformed one, and an absent one is assigned as empty.
    auto read = decodeCredential(g, "readAuthorizerCredential");
    if (!read) return std::move(read).error();
    gl.readAuthorizerCredential = std::move(*read);
    auto auth = decodeCredential(g, "authorizerCredential");
    if (!auth) return std::move(auth).error();
    gl.authorizerCredential = std::move(*auth);
    c.gitlabConfig = std::move(gl);
  }

  auto state = f.Object("installationState");
  if (!state) return std::move(state).error();
  if (*state != nullptr) {
    InstallationState s;
    JsonFields st(**state, f.Where("installationState"));
    if (auto ok =
            st.Strings({{"actionUri", &s.actionUri}, {"message", &s.message}, {"stage", &s.stage}});
        !ok) {
      return std::move(ok).error();
    }
    c.installationState = std::move(s);
  }
  return c;
}

// Appends the page's connections to `all` and returns the token of the next page, empty when the
// reply names none. On an error `all` may already hold some of this page's items, so the caller
// must not use it as a full listing.
Result<std::string> decodeConnectionsPage(const json& reply, std::vector<Connection>& all) {
  if (!reply.is_object()) return Error("decode reply: the list reply is not an object");
  JsonFields page(reply, "reply");
  auto items = page.Array("connections");
  if (!items) return std::move(items).error();
  if (*items != nullptr) {
    for (const json& item : **items) {
      // The index runs over the whole listing, not the page: after a first page of 50, the first
      // item of the second is "connections[50]".
      auto conn = decodeConnection(item, platform::Sprintf("connections[%zu]", all.size()));
      if (!conn) return std::move(conn).error();
      all.push_back(std::move(*conn));
    }
  }
  std::string next;
  if (auto ok = page.String("nextPageToken", next); !ok) return std::move(ok).error();
  return next;
}

// --- listing bounds -------------------------------------------------------

Result<void> ListingBudget::Reply(std::size_t bytes) {
  // The page is counted before the comparison, so with a limit of 3 the third reply passes and the
  // fourth is refused.
  if (++pages_ > limits_.maxPages) {
    return Error(
        platform::Sprintf("the listing has more than %zu pages, the most one listing may "
                          "read",
                          limits_.maxPages));
  }
  // The sum covers the whole listing, so many replies that are each small enough can still exceed
  // it.
  bytes_ += bytes;
  if (bytes_ > limits_.maxReplyBytes) {
    return Error("the listing's replies hold more than " +
                 platform::ByteSize(limits_.maxReplyBytes) + ", the most one listing may read");
  }
  return {};
}

// Takes the running total, not the size of one page, because the caller's list already adds the
// pages up. Exactly maxRecords is still allowed.
Result<void> ListingBudget::Records(std::size_t total) const {
  if (total > limits_.maxRecords) {
    return Error(
        platform::Sprintf("the listing has more than %zu records, the most one listing may hold",
                          limits_.maxRecords));
  }
  return {};
}

// A page token is kept for the rest of the listing and sent back in the next URL, so its size is
// limited by itself. The message gives the token's length and not its text.
Result<void> ListingBudget::PageToken(std::string_view token) const {
  if (token.size() > limits_.maxPageTokenBytes) {
    return Error(platform::Sprintf("the service sent a page token of %zu bytes, more than the ",
                                   token.size()) +
                 platform::ByteSize(limits_.maxPageTokenBytes) + " one may hold");
  }
  return {};
}

// --- paths ----------------------------------------------------------------

std::string parentPath(const std::string& projectID, const std::string& location) {
  // Relative to the base URL, which supplies the slash before "v2". Each id is encoded as one
  // segment, so a "/" inside it can't add a level to the path.
  return "v2/projects/" + platform::EncodePathSegment(projectID) + "/locations/" +
         platform::EncodePathSegment(location);
}

std::string connectionPath(const std::string& projectID, const std::string& location,
                           const std::string& name) {
  return parentPath(projectID, location) + "/connections/" + platform::EncodePathSegment(name);
}

}  // namespace internal

std::string ConnectionResourceName(const std::string& projectID, const std::string& location,
                                   const std::string& name) {
  // Unlike connectionPath this has no version and no encoding: it is a resource name for a JSON
  // body, not part of a URL.
  return "projects/" + projectID + "/locations/" + location + "/connections/" + name;
}

// The type follows from which config is present. GitHub is tested first and so wins if both are
// set.
ConnectionType TypeOf(const Connection& connection) {
  if (connection.githubConfig) return ConnectionType::kGitHub;
  if (connection.gitlabConfig) return ConnectionType::kGitLab;
  return ConnectionType::kUnknown;
}

// --- the service ----------------------------------------------------------

Result<platform::HttpResponse> Client::Service::Send(const char* method, const std::string& path,
                                                     const Query& query,
                                                     const std::optional<json>& body,
                                                     const platform::Context& ctx) {
  // Asked for on every send and not kept, so a long listing picks up a renewed token between
  // pages. A source that has to fetch one sends its own request through the same HTTP client
  // first.
  auto token = credentials.tokens->Token(http, ctx);
  if (!token) return std::move(token).error();

  platform::HttpRequest request;
  request.method = method;
  request.url = baseUrl + path;
  if (!query.empty()) request.url += "?" + platform::FormEncode(query);
  request.headers.push_back(token->AuthorizationHeader());
  // Without a quota project the header is left out, not sent empty.
  if (!credentials.quotaProject.empty()) {
    request.headers.push_back("x-goog-user-project: " + credentials.quotaProject);
  }
  if (body) {
    // Text from the command line may hold bytes that are not UTF-8; send U+FFFD
    // for them rather than fail.
    request.body = platform::DumpLossy(*body);
  }

  auto response = http.Send(request, ctx);
  if (!response) return std::move(response).error();
  if ((response->status < 200 || response->status > 299) &&
      response->body.size() > kMaxErrorBodyBytes) {
    // Must happen before the StatusError calls below, which parse the body. Successful replies are
    // left whole, since cutting one would break its JSON; parseReply and the listing budget limit
    // those.
    response->body.resize(kMaxErrorBodyBytes);
    // Shrinking the length alone keeps the old capacity, so this asks for the surplus memory to be
    // released.
    response->body.shrink_to_fit();
  }
  // Has to precede the general status check, which would otherwise return first and lose the hint.
  // Without a hint a 401 is reported like any other failure.
  if (response->status == 401 && !options.unauthorizedHint.empty()) {
    return Error(platform::StatusError(*response).message() + "; " + options.unauthorizedHint);
  }
  if (response->status < 200 || response->status > 299) return platform::StatusError(*response);
  return response;
}

// Sends a change and reports whether it was refused. It doesn't wait for a long-running operation:
// a reply that isn't marked done counts as success, so the change may still be under way when this
// returns.
Result<void> Client::Service::Write(const char* method, const std::string& path, const Query& query,
                                    const std::optional<json>& body) {
  auto reply = Send(method, path, query, body, platform::Context::Background());
  if (!reply) return std::move(reply).error();
  if (auto failed = failedOperation(reply->body)) return std::move(*failed);
  return {};
}

namespace internal {

// Turns a reply body into JSON in order of cost: the size, then the scan of its shape, then the
// parse that allocates the tree. `status` is used only in the error text.
Result<json> parseReply(std::string_view body, long status) {
  const std::size_t size = body.size();
  auto tooLarge = [&](Error cause) {
    return Error::Wrap(platform::Sprintf("decode reply: the %ld reply (%zu bytes)", status, size),
                       std::move(cause));
  };
  if (size > kMaxReadReplyBytes) {
    return tooLarge(
        Error("larger than the " + platform::ByteSize(kMaxReadReplyBytes) + " a reply may hold"));
  }
  if (auto ok = platform::CheckJsonBounds(body); !ok) return tooLarge(std::move(ok).error());
  json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  // A failed parse gives a discarded value instead of an exception. The message states the size
  // and leaves out the body.
  if (parsed.is_discarded()) {
    return Error(platform::Sprintf("decode reply: the %ld reply is not valid JSON (%zu bytes)",
                                   status, size));
  }
  return parsed;
}

// Returns an error only for an operation that is both finished and failed. {"done": true, "error":
// {...}} gives one, while {"done": false} and a finished operation without an error object give
// none.
std::optional<Error> failedOperation(std::string_view body) {
  auto reply = parseReply(body, 200);
  // An unreadable reply is not treated as a failure, because the request itself was already
  // answered with a 2xx status.
  if (!reply || !reply->is_object()) return std::nullopt;
  auto done = reply->find("done");
  if (done == reply->end() || !done->is_boolean() || !done->get<bool>()) return std::nullopt;
  auto error = reply->find("error");
  if (error == reply->end() || !error->is_object()) return std::nullopt;
  return platform::OperationError(*error);
}

}  // namespace internal

Result<Client> NewClientWithCredentials(auth::Credentials credentials, ClientOptions options) {
  auto fail = [](Error cause) {
    return Error::Wrap("failed to create Cloud Build service", std::move(cause));
  };
  // The endpoint is worked out while `credentials` is still intact; the last statement moves them
  // into the Service.
  auto base = resolveEndpoint(credentials);
  if (!base) return fail(std::move(base).error());
  auto http = platform::HttpClient::Create();
  if (!http) return fail(std::move(http).error());
  // The values must stay in the order in which Service declares its members. Holding the Service
  // by pointer also lets the const methods of Client send through it.
  return Client(std::make_shared<Client::Service>(Client::Service{
      std::move(*http), std::move(credentials), std::move(*base), std::move(options)}));
}

Result<Client> NewClient() {
  auto credentials = auth::FindDefaultCredentials();
  if (!credentials) {
    // Only the credential lookup is wrapped here. NewClientWithCredentials puts the same prefix on
    // its own errors, so its result is returned as it is.
    return Error::Wrap("failed to create Cloud Build service", std::move(credentials).error());
  }
  return NewClientWithCredentials(std::move(*credentials));
}

// Works like NewClient with a given token in place of the credential lookup, and wraps only the
// error of that first step for the same reason.
Result<Client> NewClientWithToken(const std::string& token, ClientOptions options) {
  auto credentials = auth::FixedTokenCredentials(token);
  if (!credentials) {
    return Error::Wrap("failed to create Cloud Build service", std::move(credentials).error());
  }
  return NewClientWithCredentials(std::move(*credentials), std::move(options));
}

// --- reads ------------------------------------------------------------------

Result<Connection> Client::GetConnection(const std::string& projectID, const std::string& location,
                                         const std::string& name) const {
  // Each step below returns through this, so transport, status, parse and decoding errors all
  // start with the same words.
  auto fail = [](Error cause) { return Error::Wrap("error getting connection", std::move(cause)); };
  auto response = service->Send("GET", connectionPath(projectID, location, name), {}, std::nullopt,
                                platform::Context::Background());
  if (!response) return fail(std::move(response).error());
  auto reply = parseReply(response->body, response->status);
  if (!reply) return fail(std::move(reply).error());
  // The label makes field errors read as coming from "connection", as opposed to the indexed names
  // in a listing.
  auto conn = decodeConnection(*reply, "connection");
  if (!conn) return fail(std::move(conn).error());
  return conn;
}

Result<Connection> Client::InspectConnection(const std::string& projectID,
                                             const std::string& location,
                                             const std::string& name) const {
  auto conn = GetConnection(projectID, location, name);
  // GetConnection's error already starts with this prefix; the doubled prefix is the fixed output.
  if (!conn) return Error::Wrap("error getting connection", std::move(conn).error());
  return conn;
}

Result<std::vector<Connection>> Client::ListConnections(const std::string& projectID,
                                                        const std::string& location) const {
  auto fail = [](Error cause) {
    return Error::Wrap("error listing connections", std::move(cause));
  };
  const std::string path = parentPath(projectID, location) + "/connections";
  std::vector<Connection> all;
  // Created per call, so the limits apply to one listing and not to the lifetime of the client.
  internal::ListingBudget budget(service->options.listing);
  Service::Query query;  // the first request carries no parameter
  // Nothing bounds this loop in time, so a token sent twice must end it:
  // the pages would come round again for ever.
  std::set<std::string> tokensSeen;
  for (;;) {
    auto response =
        service->Send("GET", path, query, std::nullopt, platform::Context::Background());
    if (!response) return fail(std::move(response).error());
    // The checks are ordered by what they protect. Bytes are counted before the reply is parsed,
    // records once they are decoded, and the token's size before it is stored or sent, so a
    // listing can overshoot its record limit by one page at most before it fails.
    if (auto ok = budget.Reply(response->body.size()); !ok) return fail(std::move(ok).error());
    auto reply = parseReply(response->body, response->status);
    if (!reply) return fail(std::move(reply).error());
    auto next = decodeConnectionsPage(*reply, all);
    if (!next) return fail(std::move(next).error());
    if (auto ok = budget.Records(all.size()); !ok) return fail(std::move(ok).error());
    if (auto ok = budget.PageToken(*next); !ok) return fail(std::move(ok).error());
    // The only way out with a result. Any error drops the pages read so far, so callers get a full
    // listing or none.
    if (next->empty()) return all;
    // Comparing against every earlier token catches longer cycles as well: for the tokens A, B, A
    // the third insert fails. The set takes its own copy, because the token is moved into the
    // query below.
    if (!tokensSeen.insert(*next).second) {
      return fail(Error("the service sent the page token of an earlier page again"));
    }
    // Replaces the whole query, so each request carries just the latest token.
    query = {{"pageToken", std::move(*next)}};
  }
}

// --- writes -----------------------------------------------------------------

Result<void> Client::CreateConnection(const std::string& projectID, const std::string& location,
                                      const std::string& name, const std::string& connType) const {
  // The type is text from the flag or the file, compared exactly.
  if (connType == "GITLAB") {
    return Error("for GitLab connections, please use CreateGitLabConnection method");
  }
  // Because the comparison is exact, "github" in lower case ends here too.
  if (connType != "GITHUB") return Error("unsupported connection type: " + connType);
  // The double braces make an object with one member; a single pair in single braces would become
  // an array of two strings. The name goes into the body as a full resource name and into the
  // query as the bare id.
  json body = {{"name", ConnectionResourceName(projectID, location, name)}};
  if (auto ok = service->Write("POST", parentPath(projectID, location) + "/connections",
                               {{"connectionId", name}}, body);
      !ok) {
    return Error::Wrap("error creating connection", std::move(ok).error());
  }
  return {};
}

Result<void> Client::CreateGitLabConnection(const std::string& projectID,
                                            const std::string& location, const std::string& name,
                                            const GitLabSettings& connConfig,
                                            const Annotations& annotations) const {
  // Empty members are left out, as the service expects of unset fields.
  auto credential = [](const std::string& secretVersion) {
    // The user name is fixed, so a credential without a secret version still goes out as an object
    // with that one member.
    json c = {{"username", "oauth2"}};
    if (!secretVersion.empty()) c["userTokenSecretVersion"] = secretVersion;
    return c;
  };
  json gitlab = json::object();
  if (!connConfig.hostUri.empty()) gitlab["hostUri"] = connConfig.hostUri;
  if (!connConfig.webhookSecretVersion.empty()) {
    gitlab["webhookSecretSecretVersion"] = connConfig.webhookSecretVersion;
  }
  // Both credentials are sent in every case, unlike the host and the webhook secret above, which
  // are left out when empty.
  gitlab["readAuthorizerCredential"] = credential(connConfig.readTokenVersion);
  gitlab["authorizerCredential"] = credential(connConfig.authTokenVersion);
  json body = {{"gitlabConfig", gitlab}};
  if (!annotations.empty()) body["annotations"] = annotations;

  // The connection's name travels only in the connectionId parameter; the body, unlike
  // CreateConnection's, doesn't repeat it.
  if (auto ok = service->Write("POST", parentPath(projectID, location) + "/connections",
                               {{"connectionId", name}}, body);
      !ok) {
    return Error::Wrap("error creating GitLab connection", std::move(ok).error());
  }
  return {};
}

Result<void> Client::DeleteConnection(const std::string& projectID, const std::string& location,
                                      const std::string& name) const {
  // Success means that the service took the request and reported no failure. As Write doesn't
  // wait, the connection may still be listed for a while.
  if (auto ok =
          service->Write("DELETE", connectionPath(projectID, location, name), {}, std::nullopt);
      !ok) {
    return Error::Wrap("error deleting connection", std::move(ok).error());
  }
  return {};
}

}  // namespace cloudbuild
