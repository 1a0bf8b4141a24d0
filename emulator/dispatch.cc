// The plumbing every request goes through, whatever its transport: the
// journal records it, a fault may meet it, and it is routed to the API, the
// credential endpoints or the emulator's controls. The control API itself
// stays out of the journal and out of reach of the faults.
#include "emulator/emulator_internal.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace emulator {

namespace internal {

namespace {

// Carries a request from arrival to answer. Handle sends control calls straight to ControlApi; for
// the rest it writes a journal entry and picks a fault under state.mu, routes with the mutex free,
// then locks again to note the outcome and lower inFlight. The Emulator methods at the end serve
// requests in process and manage faults, held requests and the journal under the same mutex. The
// waits share state.changed, so a change that one of them is waiting for must be followed by
// notify_all.
constexpr std::array<std::string_view, 4> kTokenParameters = {"access_token", "$access_token",
                                                              "oauth_token", "$oauth_token"};

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// The name found here goes into the journal and decides which faults apply. Its tests repeat those
// in route, so a new endpoint has to be added to both.
std::string_view methodNameOf(const httplib::Request& req, std::string_view rawPath) {
  if (const Method* m = RouteOf(req.method, rawPath)) return m->name;
  if ((rawPath == "/token" || rawPath == "/v1/token") && req.method == "POST") return "Token";
  if (rawPath.starts_with("/v1/projects/") && rawPath.find("/serviceAccounts/") != rawPath.npos)
    return "GenerateAccessToken";
  if (rawPath == "/" || rawPath.starts_with("/computeMetadata/")) return "Metadata";
  if (rawPath.starts_with("/emulator/v1/") && rawPath.ends_with(":advanceInstallation"))
    return "AdvanceInstallation";
  return kUnknownMethod;
}

// Tells whether a credential was sent, not whether it is good. Token calls count as having one,
// and a query that did not parse counts as holding none.
bool credentialGiven(const httplib::Request& req, std::string_view method,
                     const std::optional<FormFields>& query) {
  if (!req.get_header_value("Authorization").empty() || method == "Token") return true;
  return query && std::any_of(kTokenParameters.begin(), kTokenParameters.end(),
                              [&](std::string_view name) { return formField(*query, name); });
}

// The google.rpc.Code name of an answer: the one its error body names, or
// the one its HTTP status maps to.
std::string statusOf(const Reply& reply) {
  // The body is asked before the HTTP status because one status can mean several codes: 409 is
  // both ALREADY_EXISTS and ABORTED. A name not in the table falls back to the status.
  if (reply.status >= 200 && reply.status < 300) return "OK";
  json body = json::parse(reply.body, nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    const std::string name = body["error"].value("status", "");
    int http = 0, code = 0;
    if (codeOfName(name, &http, &code)) return name;
  }
  return statusName(reply.status);
}

// A copy of the fault and its id, usable after the mutex is let go, when the entry may have been
// erased.
struct Taken {
  Fault fault;
  std::string id;
};

// Needs state.mu held: matching and counting are one step, so two requests at once cannot both use
// up a fault meant for one. The oldest matching fault wins.
std::optional<Taken> takeFault(State& state, std::string_view method, Transport transport,
                               std::string_view target) {
  for (FaultEntry& entry : state.faults) {
    const Fault& f = entry.fault;
    // An empty method, an unset transport and an empty pathContains match everything, the last
    // because an empty text is found at position 0. The target includes the query string, so
    // pathContains can match there too.
    if (entry.UsedUp() || (!f.method.empty() && f.method != method) ||
        (f.transport && *f.transport != transport) ||
        target.find(f.pathContains) == std::string_view::npos) {
      continue;
    }
    ++entry.hits;
    return Taken{f, entry.id};
  }
  return std::nullopt;
}

void hold(State& state) {
  std::unique_lock lock(state.mu);
  ++state.heldTotal;
  // Remembered under the lock, so only a release that comes after this request ends its wait. Past
  // holdLimit it goes on as if released.
  const std::uint64_t seen = state.releases;
  state.changed.notify_all();
  state.changed.wait_for(lock, state.holdLimit,
                         [&] { return state.releases != seen || state.stopping; });
}

// Waits `delay`, less when the emulator stops or resets.
void delay(State& state, std::chrono::milliseconds wait) {
  std::unique_lock lock(state.mu);
  // Watches `resets` and not `releases`, so ReleaseHeld does not shorten a delay.
  const std::uint64_t seen = state.resets;
  state.changed.wait_for(lock, wait, [&] { return state.stopping || state.resets != seen; });
}

// The operation a write answered now ends, or will end, with `fault`'s error.
void failOperation(State& state, Reply& reply, const Fault& fault) {
  if (reply.status != 200) return;
  json answered = json::parse(reply.body, nullptr, false);
  if (!answered.is_object() || !answered.contains("name")) return;
  std::lock_guard lock(state.mu);
  for (StoredOperation& op : state.operations) {
    if (op.operation["name"] != answered["name"]) continue;
    // Kept on the stored operation, so one that is not yet done can still end with this error.
    op.error = {{"code", fault.operationCode}, {"message", fault.operationMessage}};
    if (op.operation.value("done", false)) {
      // An operation has either a response or an error, so the finished one gives up its response
      // first.
      op.operation.erase("response");
      op.operation["error"] = op.error;
      state.Changed();
      if (auto saved = state.SaveIfChanged(); !saved)
        std::fprintf(stderr, "connwright-emulator: %s\n", saved.error().c_str());
    }
    // The client is sent the operation as it is now stored, so the answer and a later look at the
    // operation agree.
    reply.body = dump(op.operation);
    return;
  }
}

Reply route(State& state, const httplib::Request& req) {
  std::string_view target = req.target;
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  // Handle has parsed the query too, but the refusal is made here so that a malformed one is
  // journalled and can meet a fault.
  auto query = parseForm(q == std::string_view::npos ? "" : target.substr(q + 1));
  if (!query) return errorReply(400, "malformed query string");

  if (rawPath.starts_with("/v2/")) return Api(state, req, rawPath, *query);
  if ((rawPath == "/token" || rawPath == "/v1/token") && req.method == "POST")
    return Token(state, req);
  if (rawPath.starts_with("/v1/projects/") && rawPath.find("/serviceAccounts/") != rawPath.npos)
    return GenerateAccessToken(state, req, rawPath);
  if (rawPath == "/" || rawPath.starts_with("/computeMetadata/"))
    return Metadata(state, req, rawPath);
  if (rawPath.starts_with("/emulator/")) return Control(state, req, rawPath);
  return errorReply(404, "no such method or resource: " + req.method + " " + std::string(rawPath));
}

void send(const State& state, const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  // httplib compresses "application/json" but no type with parameters; the
  // charset is what Google's servers send anyway.
  std::string type = reply.contentType;
  if (!state.compressReplies && type == "application/json") type += "; charset=UTF-8";
  res.set_content(reply.body, type);
}

}  // namespace

void Handle(State& state, const httplib::Request& req, httplib::Response& res,
            const Arrival& arrival, bool* closed) {
  const std::string_view rawPath = pathOf(req.target);
  auto q = req.target.find('?');
  const std::optional<FormFields> query =
      parseForm(q == std::string::npos ? "" : std::string_view(req.target).substr(q + 1));
  // Control calls return before the journal, the faults and inFlight, so a fault cannot block its
  // own removal and a reset does not wait for itself.
  if (IsControlApi(rawPath)) {
    send(
        state,
        query ? ControlApi(state, req, rawPath, *query) : errorReply(400, "malformed query string"),
        res);
    return;
  }

  JournalEntry entry;
  RecordedRequest& record = entry.request;
  record.method = req.method;
  record.target = req.target;
  record.path = rawPath;
  if (q != std::string::npos) record.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    // httplib adds the socket's addresses as if they were headers.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    record.headers.emplace_back(name, value);
  }
  record.body = req.body;
  record.remotePort = req.remote_port;
  entry.method = methodNameOf(req, rawPath);
  entry.transport = arrival.transport;
  entry.time = rfc3339Now();
  entry.credentialGiven = credentialGiven(req, entry.method, query);
  // Copied, because `entry` is moved into the journal before the name is used to pick a fault.
  const std::string method = entry.method;

  std::optional<Taken> fault;
  std::uint64_t seq = 0;
  {
    std::unique_lock lock(state.mu);
    // Requests stop here while a reset or seed has the state to itself.
    state.changed.wait(lock, [&] { return !state.exclusive || state.stopping; });
    // The first request fixes the state that a reset goes back to, before it can change anything.
    if (!state.start) state.start = state.Data();
    ++state.inFlight;
    seq = state.journal.Add(std::move(entry));
    fault = takeFault(state, method, arrival.transport, req.target);
    if (fault) state.journal.Find(seq)->faultId = fault->id;
    state.changed.notify_all();
  }

  Reply reply;
  bool cut = false;
  bool routed = true;
  if (!fault) {
    reply = route(state, req);
  } else {
    const Fault& f = fault->fault;
    switch (f.action) {
      case Fault::Action::kRespond:
        reply = {f.status, f.body.empty() ? ErrorBody(f.status, "injected fault") : f.body};
        routed = false;
        break;
      case Fault::Action::kNotJson:
        reply = {200, "not json"};
        routed = false;
        break;
      case Fault::Action::kTruncatedJson:
        reply = route(state, req);
        // The request has really been carried out; only the answer is cut, 101 bytes to 50.
        reply.body.resize(reply.body.size() / 2);
        break;
      case Fault::Action::kHold:
        hold(state);
        reply = route(state, req);
        break;
      case Fault::Action::kDelay:
        delay(state, f.delay);
        reply = route(state, req);
        break;
      case Fault::Action::kOperationError:
        reply = route(state, req);
        failOperation(state, reply, f);
        break;
      case Fault::Action::kCloseConnection:
        // The socket is shut below, once the journal holds the outcome, and
        // before anything is written.
        cut = true;
        routed = false;
        reply = {500, ""};
        break;
    }
  }

  {
    std::lock_guard lock(state.mu);
    // Null when the journal no longer has the entry, for example when it was cleared while this
    // request was under way.
    if (JournalEntry* done = state.journal.Find(seq)) {
      done->status = cut ? "UNAVAILABLE" : statusOf(reply);
      // False when the fault answered in place of the API, because then no credential was looked
      // at.
      done->credentialChecked = routed;
      done->credentialAccepted =
          reply.status != 401 && (done->method != "Token" || reply.status == 200);
    }
    // Lowered after the outcome is noted, so quiesce, which waits for 0, finds the journal entries
    // finished.
    --state.inFlight;
    state.changed.notify_all();
  }
  if (cut) {
    // The client sees its connection end with no answer. Only that
    // connection: one whose port is unknown is left be.
    if (arrival.localPort > 0 && arrival.remotePort > 0)
      shutdownServedConnections(arrival.localPort, arrival.remotePort);
    // In process there may be no socket to shut; this flag is how Serve reports the cut.
    if (closed != nullptr) *closed = true;
    res.status = 500;
    return;
  }
  send(state, reply, res);
}

}  // namespace internal

// Builds the request an HTTP server would have passed on and sends it through Handle, so the
// journal and the faults treat it alike. An empty authorization sets no header and so counts as no
// credential.
LocalReply Emulator::Serve(const LocalRequest& request) {
  httplib::Request req;
  req.method = request.method;
  req.target = request.target;
  req.path = request.target.substr(0, request.target.find('?'));
  req.remote_port = request.remotePort;
  if (!request.authorization.empty()) req.set_header("Authorization", request.authorization);
  if (!request.body.empty()) req.set_header("Content-Type", "application/json");
  req.body = request.body;
  httplib::Response res;
  bool closed = false;
  internal::Handle(*state_, req, res, {request.transport, request.localPort, request.remotePort},
                   &closed);
  return {res.status, res.body, closed};
}

void Emulator::AddFault(Fault fault) {
  std::lock_guard lock(state_->mu);
  internal::FaultEntry entry;
  entry.id = std::to_string(++state_->faultCount);
  // Described before the next line moves the fault away.
  entry.action = internal::actionOf(fault);
  entry.fault = std::move(fault);
  state_->faults.push_back(std::move(entry));
}

// A request that has already taken a fault keeps its copy and still meets it.
void Emulator::ClearFaults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

// Frees the requests held at this moment; one that is held later waits for the next release.
void Emulator::ReleaseHeld() {
  std::lock_guard lock(state_->mu);
  ++state_->releases;
  state_->changed.notify_all();
}

// Compares with a running total that includes requests already released. False means the bound
// passed first.
bool Emulator::WaitForHeld(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, bound, [&] { return state_->heldTotal >= count; });
}

std::vector<RecordedRequest> Emulator::requests() const {
  std::lock_guard lock(state_->mu);
  std::vector<RecordedRequest> out;
  out.reserve(state_->journal.entries.size());
  for (const internal::JournalEntry& e : state_->journal.entries) out.push_back(e.request);
  return out;
}

// Counts the entries now in the journal, so clearing it starts the count again. An entry is there
// from arrival, so the request may still be unanswered.
bool Emulator::WaitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, bound,
                                  [&] { return state_->journal.entries.size() >= count; });
}

void Emulator::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->journal.Clear();
}

}  // namespace emulator
