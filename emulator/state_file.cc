// The state kept in a file across restarts (--state): everything a client
// created, written whole to a new file that then replaces the old one, so a
// crash leaves either the old state or the new one, never a part of either.
#include "emulator/emulator_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
// stays (removing it would let two instances lock two different files). It
// is made exclusively, or opened as the regular file a run of ours left,
// never through a symbolic link.
Check lockState(const std::string& path, Fd& lock) {
  const std::string lockPath = path + ".lock";
  Fd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0 && errno == EEXIST)
    fd = Fd(::open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ELOOP)
      return std::unexpected("lock file " + lockPath + " is a symbolic link; refusing to use it");
    return std::unexpected(errnoText("cannot create the lock file", lockPath, errno));
  }
  struct stat info = {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::unexpected("lock file " + lockPath + " is not a regular file");
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected("state file " + path + " is in use by another connwright-emulator (" +
                             lockPath + " is locked)");
    }
    return std::unexpected(errnoText("cannot lock", lockPath, errno));
  }
  lock = std::move(fd);
  return {};
}

Check counters(const json& doc, State& into) {
  const json c = doc.value("counters", json::object());
  if (!c.is_object()) return std::unexpected("counters is not an object");
  for (auto [key, field] :
       {std::pair{"operations", &into.operationCount}, std::pair{"etags", &into.etagCount},
        std::pair{"tokens", &into.tokenCount}, std::pair{"policies", &into.policyCount},
        std::pair{"installations", &into.installations}, std::pair{"webhooks", &into.webhooks}}) {
    auto it = c.find(key);
    if (it == c.end()) continue;
    if (!it->is_number_unsigned())
      return std::unexpected(std::string("counters.") + key + " is not a count");
    *field = it->get<std::uint64_t>();
  }
  return {};
}

// Fills `into` from a saved document; nothing is taken from a bad one.
Check restore(const json& doc, State& into) {
  if (!doc.is_object() || doc.value("kind", "") != kKind)
    return std::unexpected("it is not an emulator state");
  if (doc.value("version", 0) != 1)
    return std::unexpected("it has a version this emulator does not read");
  if (auto ok = checkUnknown(doc,
                             {"kind", "version", "connections", "repositories",
                              "linkableRepositories", "policies", "operations", "counters"},
                             "state");
      !ok) {
    return ok;
  }
  // Each list bound to a name: items() of a temporary would dangle.
  const json connections = doc.value("connections", json::array());
  const json repositories = doc.value("repositories", json::object());
  const json linkable = doc.value("linkableRepositories", json::object());
  const json policies = doc.value("policies", json::object());
  const json operations = doc.value("operations", json::array());
  for (const json& part : {repositories, linkable, policies}) {
    if (!part.is_object()) return std::unexpected("a map of the state is not a JSON object");
  }
  if (!connections.is_array() || !operations.is_array())
    return std::unexpected("a list of the state is not a JSON array");
  for (const json& c : connections) {
    auto name = parseConnectionName(c.is_object() ? c.value("name", "") : "");
    if (!name) return std::unexpected("a connection has no valid name");
    into.connections.push_back({*name, c});
    // No operation runs after a restart, so nothing is reconciling; and
    // connections saved by older emulators carry a uid the service lacks.
    into.connections.back().resource.erase("reconciling");
    into.connections.back().resource.erase("uid");
  }
  for (const auto& [conn, repos] : repositories.items()) {
    if (!repos.is_array()) return std::unexpected("repositories of " + conn + " are not a list");
    for (const json& r : repos) {
      if (!r.is_object() || !r.value("name", "").starts_with(conn + "/repositories/"))
        return std::unexpected("a repository of " + conn + " has no valid name");
    }
    into.linked[conn] = repos.get<std::vector<json>>();
    for (json& r : into.linked[conn]) r.erase("reconciling");
  }
  for (const auto& [conn, repos] : linkable.items()) {
    if (!repos.is_array())
      return std::unexpected("linkable repositories of " + conn + " are not a list");
    auto& list = into.repositories[conn];
    for (const json& r : repos) {
      if (!r.is_object())
        return std::unexpected("a linkable repository of " + conn + " is not an object");
      list.push_back({r.value("name", ""), r.value("remoteUri", "")});
    }
  }
  for (const auto& [conn, policy] : policies.items()) {
    if (!policy.is_object()) return std::unexpected("the policy of " + conn + " is not an object");
    into.policies[conn] = policy;
  }
  for (const json& op : operations) {
    if (!op.is_object() || !op.contains("name") || !op["name"].is_string())
      return std::unexpected("an operation has no name");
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

// Replaces what `into` holds with the state `path` keeps; a missing,
// unreadable, oversize or corrupt file changes nothing. Caller holds into.mu.
Check loadStateFile(const std::string& path, State& into) {
  struct stat info = {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::unexpected("state file " + path + " does not exist");
    return std::unexpected(errnoText("cannot open state file", path, errno));
  }
  auto text = util::ReadFile(path, into.maxStateFileBytes, util::Follow::kNoSymlink);
  if (!text) return std::unexpected("state file: " + text.error());
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("state file " + path + " is not valid JSON");
  State loaded(into.holdLimit);
  if (auto restored = restore(doc, loaded); !restored)
    return std::unexpected("state file " + path + " cannot be used: " + restored.error());
  into.connections = std::move(loaded.connections);
  into.linked = std::move(loaded.linked);
  into.repositories = std::move(loaded.repositories);
  into.policies = std::move(loaded.policies);
  into.operations = std::move(loaded.operations);
  for (auto field : {&State::operationCount, &State::etagCount, &State::tokenCount,
                     &State::policyCount, &State::installations, &State::webhooks}) {
    into.*field = loaded.*field;
  }
  return {};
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

Check State::SaveIfChanged() {
  if (stateFile.empty() || savedGeneration == generation) return {};
  const std::string text = Snapshot().dump(1, ' ', false, json::error_handler_t::replace) + "\n";
  if (text.size() > maxStateFileBytes) {
    // The file keeps the last state that fitted; so does memory, or the
    // next change would save what was refused.
    auto kept = loadStateFile(stateFile, *this);
    savedGeneration = generation;
    return std::unexpected(
        "the state would take " + std::to_string(text.size()) +
        " bytes, over the state file's bound of " + std::to_string(maxStateFileBytes) +
        "; the change is not kept" +
        (kept ? "" : " (and the state file cannot be read back: " + kept.error() + ")"));
  }
  if (auto written = util::WriteFileAtomically(stateFile, text); !written)
    return std::unexpected("cannot save the state file: " + written.error());
  savedGeneration = generation;
  return {};
}

}  // namespace internal

std::expected<void, std::string> Emulator::ResumeState(const std::string& path) {
  internal::Fd fileLock;
  if (auto locked = internal::lockState(path, fileLock); !locked) return locked;
  std::lock_guard lock(state_->mu);
  state_->maxStateFileBytes = options_.maxStateFileBytes;
  if (auto loaded = internal::loadStateFile(path, *state_); !loaded) return loaded;
  state_->stateFile = path;
  state_->stateLock = std::move(fileLock);
  state_->savedGeneration = state_->generation;
  return {};
}

std::expected<void, std::string> Emulator::CreateState(const std::string& path) {
  internal::Fd fileLock;
  if (auto locked = internal::lockState(path, fileLock); !locked) return locked;
  struct stat info = {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode))
      return std::unexpected("state file " + path + " is a symbolic link; refusing to use it");
    return std::unexpected("state file " + path + " already exists");
  }
  std::lock_guard lock(state_->mu);
  state_->maxStateFileBytes = options_.maxStateFileBytes;
  state_->stateFile = path;
  state_->stateLock = std::move(fileLock);
  state_->Changed();
  if (auto saved = state_->SaveIfChanged(); !saved) {
    state_->stateFile.clear();
    state_->stateLock.Close();
    return saved;
  }
  return {};
}

}  // namespace emulator
