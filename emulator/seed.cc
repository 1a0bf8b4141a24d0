// Seeding: connections and linkable repositories put in place by a test, a
// seed document or the built-in demo, and the read-back of stored state.
#include "emulator/emulator_internal.h"

namespace emulator {

using internal::checkKind;
using internal::checkUnknown;
using internal::dump;
using internal::json;
using internal::parseConnectionName;
using internal::replaceAll;

namespace internal {

namespace {

// What the API would refuse to serve is refused in a seed too: an id no
// project can have, a location not shaped like one, or one that --projects
// or --locations leaves out. Caller holds state.mu.
Check checkServed(const State& state, const ConnectionName& name) {
  // An empty set of projects means no restriction, so then only the id's shape counts; the same
  // holds for locations below.
  if (!ValidProjectId(name.project) ||
      (!state.projects.empty() && !state.projects.contains(name.project))) {
    // The name is escaped because it is the seed's own text and may hold anything.
    return std::unexpected("project \"" + util::Escape(name.project) +
                           "\" is not one the emulator serves: a project id has 6 to 30 "
                           "lowercase letters, digits and hyphens and starts with a letter");
  }
  if (!ValidLocationId(name.location) ||
      (!state.locations.empty() && !state.locations.contains(name.location))) {
    return std::unexpected("location \"" + util::Escape(name.location) +
                           "\" is not one the emulator serves: a location has lowercase "
                           "letters, digits and hyphens, as us-central1 or global");
  }
  return {};
}

}  // namespace

// Adds a connection or replaces the one of the same name. It takes state.mu itself, so the caller
// must not hold it. A refusal before the lookup leaves the stored connections as they were.
Check State::Store(json resource) {
  if (!resource.is_object()) return std::unexpected("a connection must be a JSON object");
  auto nameIt = resource.find("name");
  if (nameIt == resource.end() || !nameIt->is_string())
    return std::unexpected("a connection needs a \"name\"");
  // A reference into the resource, good only until the resource is changed or moved below; `name`
  // holds the parsed parts from then on.
  const std::string& text = nameIt->get_ref<const std::string&>();
  auto name = parseConnectionName(text);
  if (!name) {
    return std::unexpected("\"" + util::Escape(text) +
                           "\" is not projects/P/locations/L/connections/ID");
  }
  // Done before locking, since it touches only this call's own copy.
  normaliseConnection(resource);
  std::lock_guard lock(mu);
  // Needs the lock, as it reads the sets of served projects and locations, which
  // ServeLocationsOnly can replace.
  if (auto served = checkServed(*this, *name); !served) return served;
  if (StoredConnection* old = Find(name->Full())) {
    // The old resource is replaced whole, not merged: members missing from the new one are gone.
    // The connection keeps its place in the order.
    old->resource = std::move(resource);
  } else {
    connections.push_back({std::move(*name), std::move(resource)});
  }
  Changed();
  // An error from here means that saving failed; the connection is already stored in memory by
  // then.
  return SaveIfChanged();
}

}  // namespace internal

std::expected<void, std::string> Emulator::AddConnection(std::string_view connectionJson) {
  // With exceptions turned off, bad JSON gives a discarded value instead of a throw.
  json resource = json::parse(connectionJson, nullptr, false);
  if (resource.is_discarded()) return std::unexpected("the connection is not valid JSON");
  // Unlike LoadSeed, this way in runs neither checkConnectionBody nor offerInstallationLink before
  // storing.
  return state_->Store(std::move(resource));
}

void Emulator::AddLinkableRepositories(std::string_view connectionName,
                                       std::vector<Repository> repositories) {
  std::lock_guard lock(state_->mu);
  // The list is kept by the connection's name alone and created on first use; whether such a
  // connection is stored is not checked. New entries go after those already there, and duplicates
  // are kept.
  auto& list = state_->repositories[std::string(connectionName)];
  list.insert(list.end(), std::make_move_iterator(repositories.begin()),
              std::make_move_iterator(repositories.end()));
  state_->Changed();
  (void)state_->SaveIfChanged();  // a failure shows at the next change through the API
}

void Emulator::GenerateLinkableRepositories(std::string_view connectionName, int count,
                                            std::string_view namePattern,
                                            std::string_view uriPattern) {
  std::lock_guard lock(state_->mu);
  auto& list = state_->repositories[std::string(connectionName)];
  for (int i = 0; i < count; ++i) {
    // Numbers go on from the list's length: with two repositories present and a count of 3, {n}
    // becomes 3, 4 and 5. The size is read anew on each turn because the push below lengthens the
    // list.
    const std::string n = std::to_string(list.size() + 1);
    auto fill = [&](std::string_view pattern) {
      return replaceAll(replaceAll(std::string(pattern), "{connection}", connectionName), "{n}", n);
    };
    // Both patterns are filled with the same number, so a name and its URI belong together.
    list.push_back({fill(namePattern), fill(uriPattern)});
  }
  state_->Changed();
  (void)state_->SaveIfChanged();  // a failure shows at the next change through the API
}

void Emulator::ServeLocationsOnly(std::vector<std::string> locations) {
  std::lock_guard lock(state_->mu);
  // Replaces the earlier set. An empty list lifts the restriction, as checkServed takes an empty
  // set to mean every location; connections already stored stay.
  state_->locations = {locations.begin(), locations.end()};
}

void Emulator::SetPageSizes(PageSizes sizes) {
  std::lock_guard lock(state_->mu);
  state_->pageSizes = sizes;
}

// Applies the seed section by section: page sizes, connections, linkable repositories. A failure
// stops there and what was applied before it stays. The lock is not held throughout, since the
// methods called here take it themselves.
std::expected<void, std::string> Emulator::LoadSeed(std::string_view seedJson) {
  auto fail = [](std::string why) { return std::unexpected(std::move(why)); };
  json seed = json::parse(seedJson, nullptr, false);
  // Covers unreadable JSON too: the discarded value the parser then returns is not an object.
  if (!seed.is_object()) return fail("the seed is not a JSON object");
  if (auto ok = checkUnknown(seed, {"connections", "linkableRepositories", "pageSizes"}, "seed");
      !ok)
    return fail(ok.error());

  if (auto sizes = seed.find("pageSizes"); sizes != seed.end()) {
    if (!sizes->is_object()) return fail("pageSizes is not an object");
    if (auto ok = checkUnknown(*sizes, {"connections", "repositories", "maximum"}, "pageSizes");
        !ok)
      return fail(ok.error());
    // Starts from the defaults of PageSizes, not from the sizes in force, so a size the seed
    // leaves out goes back to its default.
    PageSizes p;
    // Pairs each member's name with the field it fills, so that one loop checks them all alike.
    for (auto [key, field] :
         {std::pair{"connections", &p.connections}, std::pair{"repositories", &p.repositories},
          std::pair{"maximum", &p.maximum}}) {
      auto it = sizes->find(key);
      if (it == sizes->end()) continue;
      if (!it->is_number_integer() || it->get<int>() <= 0) {
        return fail(std::string("pageSizes.") + key + " is not a positive integer");
      }
      *field = it->get<int>();
    }
    // Reached only when every given size is valid: one bad size changes none of them.
    SetPageSizes(p);
  }

  if (auto list = seed.find("connections"); list != seed.end()) {
    if (!list->is_array()) return fail("connections is not an array");
    for (std::size_t i = 0; i < list->size(); ++i) {
      const std::string where = "connections[" + std::to_string(i) + "]: ";
      // A copy, because the steps below alter it and Store takes it over, while the seed itself is
      // const here.
      json connection = (*list)[i];
      // A seed is written by hand: a misspelt member must not pass unseen.
      if (auto ok = internal::checkConnectionBody(connection); !ok) return fail(where + ok.error());
      internal::normaliseConnection(connection);
      internal::offerInstallationLink(connection);
      if (auto stored = state_->Store(std::move(connection)); !stored)
        return fail(where + stored.error());
    }
  }

  if (auto list = seed.find("linkableRepositories"); list != seed.end()) {
    if (!list->is_array()) return fail("linkableRepositories is not an array");
    for (std::size_t i = 0; i < list->size(); ++i) {
      const json& entry = (*list)[i];
      const std::string where = "linkableRepositories[" + std::to_string(i) + "]";
      if (!entry.is_object()) return fail(where + " is not an object");
      if (auto ok = checkUnknown(entry, {"connection", "repositories", "generate"}, where); !ok)
        return fail(ok.error());
      auto conn = entry.find("connection");
      // The order of the conditions matters: the iterator must not be followed at the end, and
      // get_ref throws when the value is not a string.
      auto name = conn != entry.end() && conn->is_string()
                      ? parseConnectionName(conn->get_ref<const std::string&>())
                      : std::nullopt;
      if (!name) return fail(where + ".connection is not projects/P/locations/L/connections/ID");
      {
        // The lock has a scope of its own because the two Add and Generate calls below take the
        // same mutex, which one thread cannot lock twice.
        std::lock_guard lock(state_->mu);
        if (auto served = internal::checkServed(*state_, *name); !served)
          return fail(where + ".connection: " + served.error());
      }
      const std::string connection = conn->get<std::string>();
      if (auto repos = entry.find("repositories"); repos != entry.end()) {
        if (!repos->is_array()) return fail(where + ".repositories is not an array");
        // Collected first and added in one call, so a bad item means that none of this entry's
        // list is added.
        std::vector<Repository> items;
        for (const json& r : *repos) {
          if (!r.is_object() || !checkUnknown(r, {"name", "remoteUri"}, "") ||
              !checkKind(r, "name", json::value_t::string, "") ||
              !checkKind(r, "remoteUri", json::value_t::string, "")) {
            return fail(where + ".repositories holds something other than {name, remoteUri}");
          }
          // A missing name or remoteUri is accepted and becomes an empty string; only a wrong type
          // or an unknown member is refused.
          items.push_back({r.value("name", ""), r.value("remoteUri", "")});
        }
        AddLinkableRepositories(connection, std::move(items));
      }
      // An entry may have both members. The generated repositories then follow the listed ones and
      // continue their numbering: after two listed in a new list, the first generated is number 3.
      if (auto gen = entry.find("generate"); gen != entry.end()) {
        // Tested from left to right: the value must be an object before it is searched, and
        // "count" must be present before [] reads it, which on a const object is undefined for a
        // missing key. A count of 0 is valid and adds nothing.
        if (!gen->is_object() || !checkUnknown(*gen, {"count", "name", "remoteUri"}, "") ||
            !gen->contains("count") || !(*gen)["count"].is_number_integer() ||
            (*gen)["count"].get<int>() < 0 || !checkKind(*gen, "name", json::value_t::string, "") ||
            !checkKind(*gen, "remoteUri", json::value_t::string, "")) {
          return fail(where + ".generate is not {count, name, remoteUri}");
        }
        // With the default patterns and an empty list, the first repository is named after the
        // connection with /repositories/repo-1 added.
        GenerateLinkableRepositories(
            connection, (*gen)["count"].get<int>(),
            gen->value("name", "{connection}/repositories/repo-{n}"),
            gen->value("remoteUri", "https://github.com/demo-org/repo-{n}.git"));
      }
    }
  }
  return {};
}

std::string Emulator::DemoSeed() {
  // This text has to pass LoadSeed, which refuses unknown members, so a new member must be known
  // there first. Loading it twice into one emulator replaces the connections but appends the
  // repositories: the seven generated for gitlab-main are followed by numbers 8 to 14.
  return R"({
  "pageSizes": {"connections": 50, "repositories": 50, "maximum": 5},
  "connections": [
    {
      "name": "projects/demo-project/locations/global/connections/github-main",
      "createTime": "2024-05-02T09:30:00Z",
      "updateTime": "2024-05-02T09:41:12Z",
      "githubConfig": {"appInstallationId": "41516171"},
      "installationState": {"stage": "COMPLETE"},
      "etag": "etag-demo-1"
    },
    {
      "name": "projects/demo-project/locations/global/connections/github-pending",
      "createTime": "2024-05-03T14:02:00Z",
      "updateTime": "2024-05-03T14:02:00Z",
      "githubConfig": {},
      "installationState": {
        "stage": "PENDING_INSTALL_APP",
        "message": "Please install the Cloud Build GitHub app on your account or organization.",
        "actionUri": "https://github.com/apps/cloud-build-emulator/installations/new"
      },
      "etag": "etag-demo-2"
    },
    {
      "name": "projects/demo-project/locations/global/connections/gitlab-main",
      "createTime": "2024-05-06T08:15:00Z",
      "updateTime": "2024-05-06T08:15:00Z",
      "gitlabConfig": {
        "hostUri": "https://gitlab.example.com",
        "webhookSecretSecretVersion": "projects/demo-project/secrets/gitlab-webhook/versions/1",
        "readAuthorizerCredential": {
          "username": "oauth2",
          "userTokenSecretVersion": "projects/demo-project/secrets/gitlab-read-token/versions/3"
        },
        "authorizerCredential": {
          "username": "oauth2",
          "userTokenSecretVersion": "projects/demo-project/secrets/gitlab-api-token/versions/2"
        }
      },
      "annotations": {"team": "platform", "cost-center": "cc-1234"},
      "installationState": {"stage": "COMPLETE"},
      "etag": "etag-demo-3"
    }
  ],
  "linkableRepositories": [
    {
      "connection": "projects/demo-project/locations/global/connections/github-main",
      "repositories": [
        {"name": "projects/demo-project/locations/global/connections/github-main/repositories/demo-org-web",
         "remoteUri": "https://github.com/demo-org/web.git"},
        {"name": "projects/demo-project/locations/global/connections/github-main/repositories/demo-org-api",
         "remoteUri": "https://github.com/demo-org/api.git"}
      ]
    },
    {
      "connection": "projects/demo-project/locations/global/connections/gitlab-main",
      "generate": {
        "count": 7,
        "name": "{connection}/repositories/demo-group-service-{n}",
        "remoteUri": "https://gitlab.example.com/demo-group/service-{n}.git"
      }
    }
  ]
}
)";
}

std::optional<std::string> Emulator::ConnectionJson(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  for (const auto& c : state_->connections) {
    // Turned into text under the lock, so the caller gets a snapshot that later changes do not
    // touch.
    if (c.name.Full() == name) return dump(c.resource);
  }
  return std::nullopt;
}

std::uint64_t Emulator::webhooksReceived() const {
  std::lock_guard lock(state_->mu);
  return state_->webhooks;
}

std::vector<std::string> Emulator::ConnectionNames() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> names;
  // Names come in the order in which the connections were first stored; replacing one through
  // Store does not move it.
  for (const auto& c : state_->connections) names.push_back(c.name.Full());
  return names;
}

}  // namespace emulator
