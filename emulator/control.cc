// The control API under /emulator/v1, for tests that drive the emulator
// from outside: the request journal, faults on demand, reset, and seeding
// at run time. It never asks for the API's token and answers JSON, or a
// Google error body naming the field at fault.
//   GET    /emulator/v1/requests[?method=NAME]   DELETE /emulator/v1/requests
//   POST   /emulator/v1/faults    GET /emulator/v1/faults[/ID]
//   DELETE /emulator/v1/faults[/ID]
//   POST   /emulator/v1:reset     POST /emulator/v1:seed
#include "emulator/emulator_internal.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace emulator {

namespace internal {

namespace {

// Lets a test inspect and steer the running emulator over HTTP. ControlApi picks a handler by
// path: the journal and the faults are handled under state.mu alone, while reset and seed first
// call quiesce, which shuts new requests out and waits for those under way, and finish with letGo.
// A posted fault is checked member by member into a FaultEntry, which the dispatcher later matches
// against arriving requests. State::Data and State::Restore copy the resources out and back, for
// reset and for undoing a refused seed.
constexpr std::string_view kRequests = "/emulator/v1/requests";
constexpr std::string_view kFaults = "/emulator/v1/faults";
constexpr std::string_view kReset = "/emulator/v1:reset";
constexpr std::string_view kSeed = "/emulator/v1:seed";
// A delay longer than this would outlast a client's patience and a test's.
constexpr std::chrono::milliseconds kMaxDelay = std::chrono::seconds(30);

// One row of kCodes, looked up by name. The HTTP status cannot stand in for the name, because
// INVALID_ARGUMENT, FAILED_PRECONDITION and OUT_OF_RANGE share 400.
struct Code {
  std::string_view name;
  int code;
  int http;
};
// google.rpc.Code and the HTTP status Google's mapping gives each.
constexpr std::array<Code, 16> kCodes = {{
    {"CANCELLED", 1, 499},
    {"UNKNOWN", 2, 500},
    {"INVALID_ARGUMENT", 3, 400},
    {"DEADLINE_EXCEEDED", 4, 504},
    {"NOT_FOUND", 5, 404},
    {"ALREADY_EXISTS", 6, 409},
    {"PERMISSION_DENIED", 7, 403},
    {"RESOURCE_EXHAUSTED", 8, 429},
    {"FAILED_PRECONDITION", 9, 400},
    {"ABORTED", 10, 409},
    {"OUT_OF_RANGE", 11, 400},
    {"UNIMPLEMENTED", 12, 501},
    {"INTERNAL", 13, 500},
    {"UNAVAILABLE", 14, 503},
    {"DATA_LOSS", 15, 500},
    {"UNAUTHENTICATED", 16, 401},
}};

// Also the answer to a known path with the wrong HTTP method, so such a call gets 404 and not 405.
Reply noSuchMethod(const httplib::Request& req, std::string_view rawPath) {
  return errorReply(404, "no such method or resource: " + req.method + " " + std::string(rawPath));
}

// Gives the refusal for the first parameter not in `accepted`, or nullopt when there is nothing to
// refuse. An empty list accepts no parameter.
std::optional<Reply> onlyParameters(const FormFields& query,
                                    std::initializer_list<std::string_view> accepted) {
  for (const auto& [name, value] : query) {
    if (std::find(accepted.begin(), accepted.end(), name) == accepted.end())
      return invalidArgument(name, "unknown parameter '" + name + "'");
  }
  return std::nullopt;
}

// Whole seconds are written in seconds and the rest in milliseconds: 2000 gives "2s", 1500 gives
// "1500ms". parseDuration accepts both forms.
std::string formatMs(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + "s";
  return std::to_string(ms.count()) + "ms";
}

// "250ms", "2s", "1.5s": a JSON Duration, or milliseconds.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  // Needed beside from_chars, which would take a leading minus sign. An empty text is not a number
  // either.
  auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto number = [](std::string_view s) {
    long long v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && ptr == s.data() + s.size() ? std::optional(v) : std::nullopt;
  };
  // Tested before the plain "s", because "250ms" ends with "s" too.
  if (text.ends_with("ms")) {
    text.remove_suffix(2);
    // At most nine digits always fit a long long, so `number` has a value to dereference.
    if (!digits(text) || text.size() > 9) return std::nullopt;
    return std::chrono::milliseconds(*number(text));
  }
  if (!text.ends_with("s")) return std::nullopt;
  text.remove_suffix(1);
  const auto dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  // A dot needs digits on both sides: ".5s" and "5.s" are refused. The length limits keep the sum
  // below far from overflow.
  if (!digits(whole) || whole.size() > 6 || (dot != std::string_view::npos && !digits(fraction)) ||
      fraction.size() > 9) {
    return std::nullopt;
  }
  // Cuts or pads the fraction to three digits, which are then milliseconds. "1.5s" gives "500", so
  // 1 * 1000 + 500 = 1500; "1.2349s" gives "234", so 1234, cut and not rounded.
  std::string millis(fraction.substr(0, std::min<std::size_t>(fraction.size(), 3)));
  millis.resize(3, '0');
  return std::chrono::milliseconds(*number(whole) * 1000 + *number(millis));
}

// A fault as POST /emulator/v1/faults describes it, or the refusal naming its field.
std::variant<FaultEntry, Reply> readFault(const std::string& text, const std::string& id) {
  // The false turns exceptions off: bad JSON comes back as a discarded value, tested next.
  json body = json::parse(text, nullptr, false);
  if (body.is_discarded()) return errorReply(400, "invalid JSON payload");
  if (!body.is_object()) return errorReply(400, "the fault is not a JSON object");
  constexpr std::array<std::string_view, 8> kMembers = {"method",          "transport",     "times",
                                                        "status",          "message",       "delay",
                                                        "closeConnection", "operationError"};
  // Unknown members are refused by name, so a misspelt "time" does not quietly become a fault with
  // the default count.
  for (const auto& [name, value] : body.items()) {
    if (std::find(kMembers.begin(), kMembers.end(), name) == kMembers.end())
      return invalidArgument(name, "unknown member '" + name + "' in the fault");
  }
  FaultEntry entry;
  entry.id = id;
  Fault& f = entry.fault;
  // Without "times" the fault meets one request.
  f.count = 1;

  auto method = body.find("method");
  if (method == body.end() || !method->is_string())
    return invalidArgument("method", "'method' must name a method, such as \"CreateConnection\"");
  f.method = method->get<std::string>();
  if (!KnownMethodName(f.method))
    return invalidArgument("method", "'method' names no method: \"" + f.method + "\"");
  // One method name may have several rows in the table. The transport and operation checks below
  // refuse only when none of them fits.
  std::vector<const Method*> rows;
  for (const Method& m : Methods()) {
    if (m.name == f.method) rows.push_back(&m);
  }

  // Left out, f.transport stays unset and takeFault matches the fault on either transport.
  if (auto transport = body.find("transport"); transport != body.end()) {
    if (*transport == "REST") {
      f.transport = Transport::kRest;
    } else if (*transport == "GRPC") {
      f.transport = Transport::kGrpc;
      if (std::none_of(rows.begin(), rows.end(), [](const Method* m) { return !m->restOnly; }))
        return invalidArgument("transport",
                               "'transport': " + f.method + " is not served over gRPC");
    } else {
      return invalidArgument("transport", "'transport' must be \"REST\" or \"GRPC\"");
    }
  }
  if (auto times = body.find("times"); times != body.end()) {
    // The type is tested before the number is read. 0 and -2 are refused, while -1, 1 and 1000000
    // pass, so the value fits the int it is stored in.
    if (!times->is_number_integer() || (times->get<long long>() < 1 && *times != -1) ||
        times->get<long long>() > 1000000) {
      return invalidArgument("times",
                             "'times' must be a count of at least 1, or -1 for every request");
    }
    f.count = times->get<int>();
  }

  // Counts the members present, whatever they hold: "status" with "delay" makes 2 and is refused,
  // and so is a fault with none. Because exactly one is left, the final else further down can only
  // be operationError.
  const int actions = static_cast<int>(body.contains("status")) +
                      static_cast<int>(body.contains("delay")) +
                      static_cast<int>(body.contains("closeConnection")) +
                      static_cast<int>(body.contains("operationError"));
  if (actions != 1) {
    return errorReply(400,
                      "a fault takes one action: status, delay, closeConnection or operationError");
  }
  if (body.contains("message") && !body.contains("status"))
    return invalidArgument("message", "'message' goes with 'status' only");

  if (auto status = body.find("status"); status != body.end()) {
    int http = 0, code = 0;
    if (!status->is_string() || !codeOfName(status->get<std::string>(), &http, &code)) {
      return invalidArgument("status",
                             "'status' must be a google.rpc.Code name other than OK, such as "
                             "\"UNAVAILABLE\"");
    }
    const std::string name = status->get<std::string>();
    // The default message carries the fault's id, so a test can tell an injected error from a real
    // one.
    std::string message = "the emulator's fault " + id + " answered " + name;
    if (auto given = body.find("message"); given != body.end()) {
      if (!given->is_string()) return invalidArgument("message", "'message' must be a string");
      message = given->get<std::string>();
    }
    f.action = Fault::Action::kRespond;
    f.status = http;
    // The complete error body is built now; the dispatcher sends it as it stands.
    f.body = dump(errorStatus(http, message, name, ""));
    // Keeps the action in the words of this API, for faultView to merge into what it shows.
    entry.action = {{"status", name}, {"message", message}};
  } else if (auto wait = body.find("delay"); wait != body.end()) {
    // A delay that is not a string becomes nullopt and meets the same refusal as an unreadable or
    // overlong one.
    auto ms = wait->is_string() ? parseDuration(wait->get<std::string>()) : std::nullopt;
    if (!ms || *ms > kMaxDelay) {
      return invalidArgument("delay",
                             "'delay' must be a duration such as \"250ms\" or \"1.5s\", "
                             "at most " +
                                 formatMs(kMaxDelay));
    }
    f.action = Fault::Action::kDelay;
    f.delay = *ms;
    entry.action = {{"delay", formatMs(*ms)}};
  } else if (auto close = body.find("closeConnection"); close != body.end()) {
    // Compared as JSON, so false and the string "true" are both refused.
    if (*close != true) return invalidArgument("closeConnection", "'closeConnection' must be true");
    f.action = Fault::Action::kCloseConnection;
    entry.action = {{"closeConnection", true}};
  } else {
    const json& error = body["operationError"];
    if (!error.is_object())
      return invalidArgument("operationError", "'operationError' must be {code, message}");
    for (const auto& [name, value] : error.items()) {
      if (name != "code" && name != "message") {
        return invalidArgument("operationError." + name,
                               "unknown member 'operationError." + name + "'");
      }
    }
    auto code = error.find("code");
    // The range is that of kCodes; 0, which stands for OK, is no error and is refused.
    if (code == error.end() || !code->is_number_integer() || code->get<long long>() < 1 ||
        code->get<long long>() > 16) {
      return invalidArgument("operationError.code",
                             "'operationError.code' must be a google.rpc.Code from 1 to 16");
    }
    auto message = error.find("message");
    if (message != error.end() && !message->is_string())
      return invalidArgument("operationError.message", "'operationError.message' must be a string");
    // The error has to land in an operation, so at least one row of the method must answer with
    // one.
    if (std::none_of(rows.begin(), rows.end(),
                     [](const Method* m) { return m->answersOperation; })) {
      return invalidArgument("operationError", "'operationError': " + f.method +
                                                   " does not answer a long-running operation");
    }
    f.action = Fault::Action::kOperationError;
    f.operationCode = code->get<int>();
    // The message is optional and empty by default.
    f.operationMessage = message == error.end() ? "" : message->get<std::string>();
    entry.action = {
        {"operationError", {{"code", f.operationCode}, {"message", f.operationMessage}}}};
  }
  return entry;
}

// Waits for the other exclusive work and for every request under way, and
// keeps new requests waiting until the caller lets go of `exclusive`.
void quiesce(State& state, std::unique_lock<std::mutex>& lock, bool release) {
  // One reset or seed at a time: a second one waits here until the first calls letGo.
  state.changed.wait(lock, [&] { return !state.exclusive || state.stopping; });
  // Set before the wait for inFlight. Handle lets nobody in while it is true, so the number under
  // way can only fall.
  state.exclusive = true;
  if (release) {
    // Held and delayed requests end now, with their normal answers.
    ++state.releases;
    // The two counters end different waits: `releases` ends hold(), `resets` ends delay().
    // Emulator::ReleaseHeld raises only the first, so delayed requests sleep on through it.
    ++state.resets;
  }
  state.changed.notify_all();
  // The reset or seed request itself is not in this count, because Handle answers the control API
  // before raising inFlight. Otherwise it would wait for itself.
  state.changed.wait(lock, [&] { return state.inFlight == 0 || state.stopping; });
}

// Has to run, with the lock held, on each way out after quiesce. If it is left out, later requests
// stay waiting in Handle until the emulator stops.
void letGo(State& state) {
  state.exclusive = false;
  state.changed.notify_all();
}

Reply reset(State& state) {
  std::unique_lock lock(state.mu);
  quiesce(state, lock, true);
  // The starting point is taken once, by the first API request, reset or seed. If this reset comes
  // first, the present state is the start.
  if (!state.start) state.start = state.Data();
  // Passes a copy, so the starting point is still there for the next reset.
  state.Restore(*state.start);
  // Faults, journal and tokens are not part of StateData, so Restore leaves them and they are
  // cleared by hand. faultCount is not lowered, so fault ids go on rising after a reset.
  state.faults.clear();
  state.journal.Clear();
  state.grantedTokens.clear();
  state.grants.clear();
  state.Changed();
  auto failed = state.SaveIfChanged();
  letGo(state);
  return failed ? errorReply(500, *failed) : jsonReply(json::object());
}

// The seed document's entry a refusal is about: "connections[2]".
std::string entryOf(std::string_view message) {
  for (std::string_view part : {"connections[", "linkableRepositories[", "pageSizes"}) {
    if (!message.starts_with(part)) continue;
    // Cuts at the first colon or space: "connections[2]: bad id" gives "connections[2]". With
    // neither, the whole message is the entry.
    auto end = message.find_first_of(": ");
    return std::string(message.substr(0, end));
  }
  return "";
}

Reply seed(State& state, const httplib::Request& req) {
  std::unique_lock lock(state.mu);
  quiesce(state, lock, false);
  // Taken before anything is loaded, so a later reset goes back to the state without this seed.
  if (!state.start) state.start = state.Data();
  StateData before = state.Data();
  // The mutex is free while the loader runs, but `exclusive` is still set and keeps new API
  // requests waiting in Handle.
  lock.unlock();
  std::string error;
  const bool ok = state.owner != nullptr && state.owner->LoadSeed(req.body, &error);
  lock.lock();
  if (!ok) {
    // The loader stops at the first bad entry: what came before goes too.
    state.Restore(std::move(before));
    state.Changed();
    auto failed = state.SaveIfChanged();
    letGo(state);
    if (failed) return errorReply(500, *failed);
    const std::string field = entryOf(error);
    return field.empty() ? errorReply(400, "the seed is refused: " + error)
                         : invalidArgument(field, "the seed is refused: " + error);
  }
  // Totals of what the emulator now holds, including what was there before the seed: lists of 3
  // and 4 repositories give 7.
  std::size_t linkable = 0;
  for (const auto& [name, list] : state.repositories) linkable += list.size();
  json answer = {{"connections", state.connections.size()}, {"linkableRepositories", linkable}};
  letGo(state);
  return jsonReply(answer);
}

Reply requests(State& state, const httplib::Request& req, const FormFields& query) {
  // A filtered clear would read as clearing only that method's requests.
  if (auto refused =
          req.method == "DELETE" ? onlyParameters(query, {}) : onlyParameters(query, {"method"})) {
    return *refused;
  }
  std::lock_guard lock(state.mu);
  if (req.method == "DELETE") {
    state.journal.Clear();
    return jsonReply(json::object());
  }
  const std::string* only = formField(query, "method");
  if (only != nullptr && !KnownMethodName(*only))
    return invalidArgument("method", "'method' names no method: \"" + *only + "\"");
  json list = json::array();
  for (const JournalEntry& entry : state.journal.entries) {
    if (only == nullptr || entry.method == *only) list.push_back(journalView(entry));
  }
  // `dropped` is the journal's own figure and is not narrowed by the method filter.
  return jsonReply({{"requests", std::move(list)}, {"dropped", state.journal.dropped}});
}

Reply faults(State& state, const httplib::Request& req, std::string_view rawPath,
             const FormFields& query) {
  if (auto refused = onlyParameters(query, {})) return *refused;
  std::lock_guard lock(state.mu);
  if (rawPath == kFaults) {
    if (req.method == "GET") {
      json list = json::array();
      for (const FaultEntry& entry : state.faults) list.push_back(faultView(entry));
      return jsonReply({{"faults", std::move(list)}});
    }
    if (req.method == "DELETE") {
      state.faults.clear();
      return jsonReply(json::object());
    }
    if (req.method != "POST") return noSuchMethod(req, rawPath);
    // The id is only proposed here; the counter moves once the fault is accepted. With a count of
    // 4, a refused fault leaves id 5 for the next one.
    auto read = readFault(req.body, std::to_string(state.faultCount + 1));
    if (auto* refused = std::get_if<Reply>(&read)) return *refused;
    ++state.faultCount;
    state.faults.push_back(std::move(std::get<FaultEntry>(read)));
    return jsonReply(faultView(state.faults.back()));
  }
  // IsControlApi has let through only a non-empty id without a slash, so skipping the prefix and
  // its slash leaves the id: "/emulator/v1/faults/7" gives "7".
  const std::string_view id = rawPath.substr(kFaults.size() + 1);
  auto it = std::find_if(state.faults.begin(), state.faults.end(),
                         [&](const FaultEntry& entry) { return entry.id == id; });
  if (req.method != "GET" && req.method != "DELETE") return noSuchMethod(req, rawPath);
  if (it == state.faults.end()) return errorReply(404, "fault " + std::string(id) + " not found");
  if (req.method == "GET") return jsonReply(faultView(*it));
  state.faults.erase(it);
  return jsonReply(json::object());
}

}  // namespace

// The outputs are written only on a match. "OK" is not in the table, so it gives false like an
// unknown name.
bool codeOfName(std::string_view name, int* httpStatus, int* code) {
  for (const Code& c : kCodes) {
    if (c.name != name) continue;
    *httpStatus = c.http;
    *code = c.code;
    return true;
  }
  return false;
}

// Describes a fault added in process through Emulator::AddFault. It covers actions that readFault
// never makes, such as hold and truncatedJson.
json actionOf(const Fault& fault) {
  switch (fault.action) {
    case Fault::Action::kRespond:
      return {{"httpStatus", fault.status}};
    case Fault::Action::kNotJson:
      return {{"notJson", true}};
    case Fault::Action::kTruncatedJson:
      return {{"truncatedJson", true}};
    case Fault::Action::kHold:
      return {{"hold", true}};
    case Fault::Action::kCloseConnection:
      return {{"closeConnection", true}};
    case Fault::Action::kDelay:
      return {{"delay", formatMs(fault.delay)}};
    case Fault::Action::kOperationError:
      return {
          {"operationError", {{"code", fault.operationCode}, {"message", fault.operationMessage}}}};
  }
  return json::object();
}

json faultView(const FaultEntry& entry) {
  const Fault& f = entry.fault;
  json view = {{"id", entry.id}};
  if (!f.method.empty()) view["method"] = f.method;
  if (f.transport) view["transport"] = *f.transport == Transport::kGrpc ? "GRPC" : "REST";
  if (!f.pathContains.empty()) view["pathContains"] = f.pathContains;
  view["times"] = f.count;
  // 3 times with 1 hit leaves 2, and never less than 0. A fault for every request shows the same
  // marker however often it is hit.
  view["remaining"] =
      f.count == Fault::kEveryRequest ? Fault::kEveryRequest : std::max(0, f.count - entry.hits);
  view["hits"] = entry.hits;
  for (const auto& [name, value] : entry.action.items()) view[name] = value;
  return view;
}

// Accepts the four fixed paths and a fault with its id: "/emulator/v1/faults/7" passes,
// "/emulator/v1/faults/" and "/emulator/v1/faults/7/x" do not. Other paths under /emulator/ go
// through the journal and the faults like API calls.
bool IsControlApi(std::string_view rawPath) {
  return rawPath == kRequests || rawPath == kFaults || rawPath == kReset || rawPath == kSeed ||
         (rawPath.starts_with(kFaults) && rawPath.size() > kFaults.size() + 1 &&
          rawPath[kFaults.size()] == '/' &&
          rawPath.find('/', kFaults.size() + 1) == std::string_view::npos);
}

Reply ControlApi(State& state, const httplib::Request& req, std::string_view rawPath,
                 const FormFields& query) {
  if (rawPath == kRequests) {
    if (req.method != "GET" && req.method != "DELETE") return noSuchMethod(req, rawPath);
    return requests(state, req, query);
  }
  if (rawPath == kReset || rawPath == kSeed) {
    if (req.method != "POST") return noSuchMethod(req, rawPath);
    if (auto refused = onlyParameters(query, {})) return *refused;
    return rawPath == kReset ? reset(state) : seed(state, req);
  }
  // Relies on the caller having asked IsControlApi, as the paths not handled above must start with
  // kFaults.
  return faults(state, req, rawPath, query);
}

StateData State::Data() const {
  // Filled by position, so the order has to follow the members of StateData. A new member needs a
  // place here and in Restore, or a reset would miss it.
  return {connections,    repositories, linked,     policies,    operations,    pageSizes,
          operationCount, etagCount,    tokenCount, policyCount, installations, webhooks};
}

// Replaces the containers and takes the counters back with them. Pointers into the old containers
// are dead afterwards, one reason reset and seed wait for requests to finish first.
void State::Restore(StateData data) {
  connections = std::move(data.connections);
  repositories = std::move(data.repositories);
  linked = std::move(data.linked);
  policies = std::move(data.policies);
  operations = std::move(data.operations);
  pageSizes = data.pageSizes;
  operationCount = data.operationCount;
  etagCount = data.etagCount;
  tokenCount = data.tokenCount;
  policyCount = data.policyCount;
  installations = data.installations;
  webhooks = data.webhooks;
}

}  // namespace internal

}  // namespace emulator
