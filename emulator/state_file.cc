// The state kept in a file across restarts (--state): everything a client
// created, written whole to a new file that then replaces the old one, so a
// crash leaves either the old state or the new one, never a part of either.
#include "emulator/emulator_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emulator {

using internal::json;

namespace internal {

namespace {

constexpr const char* kKind = "connwright-emulator-state";

std::string errnoText(const std::string& step, const std::string& path, int err) {
  return step + " " + path + ": " + std::strerror(err);
}

// Two emulators on one state file would each overwrite the other's
// changes. The state file is replaced whole at every save, so a lock on it
// would not outlive the first save: the lock is on a companion file, which
// stays (removing it would let two instances lock two different files).
std::optional<std::string> lockState(const std::string& path, Fd& lock) {
  const std::string lockPath = path + ".lock";
  Fd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return errnoText("cannot create the lock file", lockPath, errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return "state file " + path + " is in use by another connwright-emulator (" + lockPath +
             " is locked)";
    }
    return errnoText("cannot lock", lockPath, errno);
  }
  lock = std::move(fd);
  return std::nullopt;
}

std::optional<std::string> writeAtomically(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return errnoText("create", temp, errno);
  auto fail = [&](const char* step) {
    std::string why = errnoText(step, temp, errno);
    ::unlink(temp.c_str());
    return why;
  };
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("fsync");
  if (fd.Close() != 0) return fail("close");
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename");
  return std::nullopt;
}

std::optional<std::string> counters(const json& doc, State& into) {
  const json c = doc.value("counters", json::object());
  if (!c.is_object()) return "counters is not an object";
  for (auto [key, field] :
       {std::pair{"operations", &into.operationCount}, std::pair{"etags", &into.etagCount},
        std::pair{"tokens", &into.tokenCount}, std::pair{"policies", &into.policyCount},
        std::pair{"installations", &into.installations}, std::pair{"webhooks", &into.webhooks}}) {
    auto it = c.find(key);
    if (it == c.end()) continue;
    if (!it->is_number_unsigned()) return std::string("counters.") + key + " is not a count";
    *field = it->get<std::uint64_t>();
  }
  return std::nullopt;
}

// Fills `into` from a saved document; nothing is taken from a bad one.
std::optional<std::string> restore(const json& doc, State& into) {
  if (!doc.is_object() || doc.value("kind", "") != kKind) return "it is not an emulator state";
  if (doc.value("version", 0) != 1) return "it has a version this emulator does not read";
  if (auto bad = checkUnknown(doc,
                              {"kind", "version", "connections", "repositories",
                               "linkableRepositories", "policies", "operations", "counters"},
                              "state")) {
    return bad;
  }
  // Each list bound to a name: items() of a temporary would dangle.
  const json connections = doc.value("connections", json::array());
  const json repositories = doc.value("repositories", json::object());
  const json linkable = doc.value("linkableRepositories", json::object());
  const json policies = doc.value("policies", json::object());
  const json operations = doc.value("operations", json::array());
  for (const json& part : {repositories, linkable, policies}) {
    if (!part.is_object()) return "a map of the state is not a JSON object";
  }
  if (!connections.is_array() || !operations.is_array())
    return "a list of the state is not a JSON array";
  for (const json& c : connections) {
    auto name = parseConnectionName(c.is_object() ? c.value("name", "") : "");
    if (!name) return "a connection has no valid name";
    into.connections.push_back({*name, c});
    // No operation runs after a restart, so nothing is reconciling; and
    // connections saved by older emulators carry a uid the service lacks.
    into.connections.back().resource.erase("reconciling");
    into.connections.back().resource.erase("uid");
  }
  for (const auto& [conn, repos] : repositories.items()) {
    if (!repos.is_array()) return "repositories of " + conn + " are not a list";
    for (const json& r : repos) {
      if (!r.is_object() || !r.value("name", "").starts_with(conn + "/repositories/"))
        return "a repository of " + conn + " has no valid name";
    }
    into.linked[conn] = repos.get<std::vector<json>>();
    for (json& r : into.linked[conn]) r.erase("reconciling");
  }
  for (const auto& [conn, repos] : linkable.items()) {
    if (!repos.is_array()) return "linkable repositories of " + conn + " are not a list";
    auto& list = into.repositories[conn];
    for (const json& r : repos) {
      if (!r.is_object()) return "a linkable repository of " + conn + " is not an object";
      list.push_back({r.value("name", ""), r.value("remoteUri", "")});
    }
  }
  for (const auto& [conn, policy] : policies.items()) {
    if (!policy.is_object()) return "the policy of " + conn + " is not an object";
    into.policies[conn] = policy;
  }
  for (const json& op : operations) {
    if (!op.is_object() || !op.contains("name") || !op["name"].is_string())
      return "an operation has no name";
    // An operation saved while running ends now: its change was made.
    StoredOperation stored;
    stored.operation = op;
    if (auto response = stored.operation.find("response");
        response != stored.operation.end() && response->is_object()) {
      response->erase("uid");
    }
    if (!op.value("done", false)) {
      stored.operation["done"] = true;
      stored.operation["metadata"]["endTime"] = rfc3339Now();
    }
    into.operations.push_back(std::move(stored));
  }
  return counters(doc, into);
}

}  // namespace

json State::Snapshot() const {
  json doc = {{"kind", kKind}, {"version", 1}, {"connections", json::array()}};
  for (const auto& c : connections) doc["connections"].push_back(c.resource);
  doc["repositories"] = json::object();
  for (const auto& [conn, repos] : linked) doc["repositories"][conn] = repos;
  doc["linkableRepositories"] = json::object();
  for (const auto& [conn, repos] : repositories) {
    json list = json::array();
    for (const Repository& r : repos)
      list.push_back({{"name", r.name}, {"remoteUri", r.remoteUri}});
    doc["linkableRepositories"][conn] = std::move(list);
  }
  doc["policies"] = json::object();
  for (const auto& [conn, policy] : policies) doc["policies"][conn] = policy;
  doc["operations"] = json::array();
  // A running operation is saved as it will end: a restart ends it.
  for (const StoredOperation& op : operations) {
    json saved = op.operation;
    if (!saved.value("done", false)) {
      saved["done"] = true;
      saved["metadata"]["endTime"] = rfc3339Now();
      saved["response"] = op.response;
    }
    doc["operations"].push_back(std::move(saved));
  }
  doc["counters"] = {{"operations", operationCount},   {"etags", etagCount},
                     {"tokens", tokenCount},           {"policies", policyCount},
                     {"installations", installations}, {"webhooks", webhooks}};
  return doc;
}

std::optional<std::string> State::SaveIfChanged() {
  if (stateFile.empty() || savedGeneration == generation) return std::nullopt;
  if (auto failed = writeAtomically(
          stateFile, Snapshot().dump(1, ' ', false, json::error_handler_t::replace) + "\n")) {
    return "cannot save the state file: " + *failed;
  }
  savedGeneration = generation;
  return std::nullopt;
}

}  // namespace internal

bool Emulator::ResumeState(const std::string& path, std::string* error) {
  auto fail = [&](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return false;
  };
  internal::Fd fileLock;
  if (auto busy = internal::lockState(path, fileLock)) return fail(*busy);
  struct stat info = {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return fail("state file " + path + " does not exist");
    return fail(internal::errnoText("cannot open state file", path, errno));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(internal::errnoText("cannot open state file", path, errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("cannot read state file " + path);
  json doc = json::parse(text.str(), nullptr, false);
  if (doc.is_discarded()) return fail("state file " + path + " is not valid JSON");
  internal::State loaded(options_.holdLimit);
  if (auto bad = internal::restore(doc, loaded))
    return fail("state file " + path + " cannot be used: " + *bad);

  std::lock_guard lock(state_->mu);
  state_->connections = std::move(loaded.connections);
  state_->linked = std::move(loaded.linked);
  state_->repositories = std::move(loaded.repositories);
  state_->policies = std::move(loaded.policies);
  state_->operations = std::move(loaded.operations);
  for (auto field : {&internal::State::operationCount, &internal::State::etagCount,
                     &internal::State::tokenCount, &internal::State::policyCount,
                     &internal::State::installations, &internal::State::webhooks}) {
    (*state_).*field = loaded.*field;
  }
  state_->stateFile = path;
  state_->stateLock = std::move(fileLock);
  state_->savedGeneration = state_->generation;
  return true;
}

bool Emulator::CreateState(const std::string& path, std::string* error) {
  internal::Fd fileLock;
  if (auto busy = internal::lockState(path, fileLock)) {
    if (error != nullptr) *error = *busy;
    return false;
  }
  struct stat info = {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (error != nullptr) *error = "state file " + path + " already exists";
    return false;
  }
  std::lock_guard lock(state_->mu);
  state_->stateFile = path;
  state_->stateLock = std::move(fileLock);
  state_->Changed();
  if (auto failed = state_->SaveIfChanged()) {
    state_->stateFile.clear();
    state_->stateLock.Close();
    if (error != nullptr) *error = *failed;
    return false;
  }
  return true;
}

}  // namespace emulator
