// connwright: manages the repository connections of Cloud Build (API v2) in
// one project and location. flags -> settings -> Client -> action -> exit status.
#include "cloudbuild/connection.h"
#include "config/config.h"
#include "platform/flags.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <vector>

namespace {

using platform::Fatal;
using platform::Log;
using platform::Piece;
using platform::Print;

using config::kDefaultConnType;
using config::kDefaultLocation;

constexpr platform::FlagSpec kFlags[] = {
    {"project", "", "Google Cloud Project ID"},
    {"location", kDefaultLocation, "Location for the connection (e.g., global, us-central1)"},
    {"name", "", "Name for the connection"},
    {"type", kDefaultConnType, "Type of connection (e.g., GITHUB, GITLAB)"},
    // The help text names fewer actions than exist; its wording is fixed output.
    {"action", "create", "Action to perform: create, get, list, delete, create-gitlab"},
    {"config", "", "Path to config file (optional)"},
    {"token", "", "Access token for authentication (optional)"},
};

struct Settings {
  std::string projectIDValue;
  std::string locationValue{kDefaultLocation};
  std::string connTypeValue{kDefaultConnType};
  bool locationFromFile = false;
};

// What every action is handed.
struct Run {
  const cloudbuild::Client& client;
  Settings settings;
  std::string name;
  std::string configPath;
};

// Values from the file may hold any byte, NUL included: messages are built
// as strings, never through a C string that would end at the first NUL.
Settings resolveSettings(const platform::FlagValues& flags) {
  Settings s;
  const std::string& configPath = flags.Get("config");
  if (!configPath.empty()) {
    auto cfg = config::LoadConfig(configPath);
    if (!cfg && flags.Get("action") == "delete") {
      // Going on with the defaults would delete a connection of that name
      // in whatever location they give, not the one the file names.
      Fatal("Failed to load config file " + configPath + ": " + cfg.error().message() +
            "; the deletion was not attempted");
    }
    if (!cfg) {
      Log("Warning: Failed to load config file: " + cfg.error().message());
    } else {
      Log("Loaded configuration from " + configPath + " (Project: " + cfg->ProjectID +
          ", Location: " + cfg->Location + ")");
      s.projectIDValue = cfg->ProjectID;
      s.locationValue = cfg->Location;
      s.connTypeValue = cfg->DefaultConnType;
      s.locationFromFile = true;
      Log("Config values initially set to: Project=" + s.projectIDValue +
          ", Location=" + s.locationValue + ", Type=" + s.connTypeValue);
    }
  }
  if (const std::string& project = flags.Get("project"); !project.empty()) {
    s.projectIDValue = project;
    Log("Using command-line project ID: '" + project + "'");
  }
  // The defaults never override what the file says.
  if (const std::string& location = flags.Get("location");
      !location.empty() && location != kDefaultLocation) {
    s.locationValue = location;
    s.locationFromFile = false;
    Log("Using command-line location: '" + location + "'");
  }
  if (const std::string& type = flags.Get("type"); !type.empty() && type != kDefaultConnType) {
    s.connTypeValue = type;
    Log("Using command-line connection type: '" + type + "'");
  }
  return s;
}

// Ends the run before any request when a value that names a resource holds
// a control character (platform/utf8.h): the request would carry it
// percent-encoded while a log line shows it escaped, and a C string would
// cut the name short at a NUL. The log line shows the value escaped.
void requireNoControl(std::string_view what, const std::string& value) {
  if (platform::HoldsControl(value)) {
    Fatal(std::string(what) + " '" + value + "' holds a control character; no request was sent");
  }
}

void actionGet(const Run& run) {
  const Settings& s = run.settings;
  auto conn = run.client.GetConnection(s.projectIDValue, s.locationValue, run.name);
  if (!conn) Fatal("Failed to get connection: " + conn.error().message());
  Print(stdout, {"Connection details:\nName: ", conn->name,
                 "\nDisabled: ", Piece::Own(conn->disabled ? "true" : "false"), "\n"});
  switch (cloudbuild::TypeOf(*conn)) {
    case cloudbuild::ConnectionType::kGitHub:
      Print(stdout, {"Type: GitHub\n"});
      if (conn->githubConfig->appInstallationId >= 1) {
        Print(stdout, {"App Installation ID: ",
                       Piece::Own(std::to_string(conn->githubConfig->appInstallationId)), "\n"});
      }
      break;
    case cloudbuild::ConnectionType::kGitLab:
      Print(stdout, {"Type: GitLab\nHost URI: ", conn->gitlabConfig->hostUri, "\n"});
      break;
    case cloudbuild::ConnectionType::kUnknown:
      break;
  }
}

void actionList(const Run& run) {
  const Settings& s = run.settings;
  auto conns = run.client.ListConnections(s.projectIDValue, s.locationValue);
  if (!conns) Fatal("Failed to list connections: " + conns.error().message());
  Print(stdout, {"Found ", Piece::Own(std::to_string(conns->size())), " connections in project ",
                 s.projectIDValue, " (location: ", s.locationValue, "):\n"});
  std::size_t position = 0;
  for (const cloudbuild::Connection& conn : *conns) {
    Print(stdout, {Piece::Own(std::to_string(++position)), ". ", conn.name,
                   " (Type: ", Piece::Own(report::TypeWord(cloudbuild::TypeOf(conn))), ")\n"});
  }
}

std::string resourceName(const Settings& s, const std::string& name) {
  return cloudbuild::ConnectionResourceName(s.projectIDValue, s.locationValue, name);
}

void actionCreate(const Run& run) {
  const Settings& s = run.settings;
  auto ok =
      run.client.CreateConnection(s.projectIDValue, s.locationValue, run.name, s.connTypeValue);
  if (!ok) Fatal("Failed to create connection: " + ok.error().message());
  Print(stdout, {"Successfully created connection: ", resourceName(s, run.name), "\n"});
}

void actionCreateGitLab(const Run& run) {
  if (run.configPath.empty()) Fatal("Config file is required for creating GitLab connections");
  auto cfg = config::LoadConfig(run.configPath);
  if (!cfg) Fatal("Failed to load config file: " + cfg.error().message());

  // The first entry named exactly like -name; with no -name, a lone entry.
  const config::ConnectionConfig* entry = nullptr;
  for (const config::ConnectionConfig& candidate : cfg->Connections) {
    if (candidate.Name == run.name || (run.name.empty() && cfg->Connections.size() == 1)) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) Fatal("Connection configuration not found for '" + run.name + "'");
  if (!entry->GitlabConfig) {
    Fatal("GitLab configuration not found for connection '" + entry->Name + "'");
  }

  // The file decides where a GitLab connection lives, whatever the flags said;
  // so a file without a project cannot borrow -project's, and would send an
  // empty one.
  if (cfg->ProjectID.empty()) {
    Fatal("Config file " + run.configPath +
          " names no project_id: create-gitlab creates the connection in the file's project "
          "(-project does not apply to it); no request was sent");
  }
  Settings s = run.settings;
  s.projectIDValue = cfg->ProjectID;
  s.locationValue = cfg->Location;
  requireNoControl("project ID", s.projectIDValue);
  requireNoControl("location", s.locationValue);
  requireNoControl("connection name", entry->Name);
  Log("For GitLab connection, using config values: Project='" + s.projectIDValue + "', Location='" +
      s.locationValue + "'");
  Print(stdout, {"Creating GitLab connection '", entry->Name, "' in project '", s.projectIDValue,
                 "' (location: '", s.locationValue, "')\n"});
  const config::GitlabConnectionConfig& gitlab = *entry->GitlabConfig;
  const cloudbuild::GitLabSettings settings{.hostUri = gitlab.HostURI,
                                            .webhookSecretVersion = gitlab.WebhookSecretVersion,
                                            .readTokenVersion = gitlab.ReadTokenVersion,
                                            .authTokenVersion = gitlab.AuthTokenVersion};
  auto ok =
      run.client.CreateGitLabConnection(s.projectIDValue, s.locationValue, entry->Name, settings,
                                        entry->Annotations.value_or(cloudbuild::Annotations{}));
  if (!ok) Fatal("Failed to create GitLab connection: " + ok.error().message());
  Print(stdout, {"Successfully created GitLab connection: ", resourceName(s, entry->Name), "\n"});
}

void actionDelete(const Run& run) {
  const Settings& s = run.settings;
  auto ok = run.client.DeleteConnection(s.projectIDValue, s.locationValue, run.name);
  if (!ok) Fatal("Failed to delete connection: " + ok.error().message());
  Print(stdout, {"Successfully deleted connection: ", run.name, "\n"});
}

void actionInspect(const Run& run) {
  const Settings& s = run.settings;
  Print(stdout, {"Inspecting connection ", run.name, " in project ", s.projectIDValue,
                 " (location: ", s.locationValue, ")...\n\n"});
  auto conn = run.client.InspectConnection(s.projectIDValue, s.locationValue, run.name);
  if (!conn) Fatal("Failed to inspect connection: " + conn.error().message());
  Print(stdout, {"Connection Name: ", conn->name, "\n"});
  Print(stdout, {"Connection Status: ", report::statusString(conn->disabled), "\n"});
  Print(stdout,
        {"Installation State: ", report::installationStateText(conn->installationState), "\n"});
  // Any connection without GitLab settings ends its report here, annotations or not.
  if (!conn->gitlabConfig) return;
  const cloudbuild::GitLabConfig& gitlab = *conn->gitlabConfig;
  // A missing credential record reads like one whose fields are all empty.
  const cloudbuild::UserCredential read =
      gitlab.readAuthorizerCredential.value_or(cloudbuild::UserCredential{});
  const cloudbuild::UserCredential auth =
      gitlab.authorizerCredential.value_or(cloudbuild::UserCredential{});
  Print(stdout, {"\nGitLab Connection Details:\n"});
  Print(stdout, {"Host URI: ", gitlab.hostUri, "\n"});
  Print(stdout, {"Read Auth Username: ", read.username, "\n"});
  Print(stdout,
        {"Read Token Secret: ", report::shortenSecretName(read.userTokenSecretVersion), "\n"});
  Print(stdout,
        {"Auth Token Secret: ", report::shortenSecretName(auth.userTokenSecretVersion), "\n"});
  if (!gitlab.webhookSecretSecretVersion.empty()) {
    Print(stdout,
          {"Webhook Secret: ", report::shortenSecretName(gitlab.webhookSecretSecretVersion), "\n"});
  } else {
    Print(stdout, {"No webhook configuration found\n"});
  }
  if (!conn->annotations.empty()) {
    Print(stdout, {"\nAnnotations:\n"});
    for (const auto& [key, value] : conn->annotations)
      Print(stdout, {"  ", key, ": ", value, "\n"});
  }
}

void actionListRepos(const Run& run) {
  const Settings& s = run.settings;
  Print(stdout,
        {"Fetching linkable repositories for connection: ", resourceName(s, run.name), "\n"});
  Print(stdout, {"Starting to fetch repositories - this may take a moment...\n"});
  auto repos = run.client.ListLinkableRepositories(
      s.projectIDValue, s.locationValue, run.name, [](std::size_t received) {
        Print(stdout,
              {"Received ", Piece::Own(std::to_string(received)), " repositories in this page\n"});
      });
  if (!repos) Fatal("Failed to list linkable repositories: " + repos.error().message());
  const std::vector<cloudbuild::Repository>& found = *repos;

  Print(stdout,
        {"Total linkable repositories found: ", Piece::Own(std::to_string(found.size())), "\n"});
  if (found.empty()) {
    Print(stdout, {"No linkable repositories returned from API. This could be due to:\n"
                   "- No repositories exist in the connected GitLab/GitHub account\n"
                   "- Authentication/permission issues with the access token\n"
                   "- Repository visibility settings in GitLab might be restricted\n"
                   "- The repositories haven't been properly indexed by Cloud Build yet\n"
                   "\nTry the following troubleshooting steps:\n"
                   "1. Verify the access token has appropriate permissions in GitLab\n"
                   "2. Check if you can see repositories in the Cloud Build console\n"
                   "3. Try re-creating the connection with a new token\n"});
  }
  Print(stdout, {"Found ", Piece::Own(std::to_string(found.size())),
                 " linkable repositories for connection ", run.name, ":\n"});
  std::size_t position = 0;
  for (const cloudbuild::Repository& repo : found) {
    if (position > 0) Print(stdout, {"\n"});
    Print(stdout, {Piece::Own(std::to_string(++position)), ". ", repo.name, "\n"});
    if (!repo.remoteUri.empty()) Print(stdout, {"   URI: ", repo.remoteUri, "\n"});
  }
}

struct Action {
  std::string_view name;
  bool needsName;
  void (*run)(const Run&);
};

constexpr Action kActions[] = {
    {"get", true, actionGet},
    {"list", false, actionList},
    {"create", true, actionCreate},
    {"create-gitlab", false, actionCreateGitLab},
    {"delete", true, actionDelete},
    {"inspect", true, actionInspect},
    {"listrepos", true, actionListRepos},
};

const Action* findAction(std::string_view name) {
  for (const Action& action : kActions) {
    if (action.name == name) return &action;
  }
  return nullptr;
}

// The process holds credentials: keep them out of core files and away from
// other processes of the same user that could attach to it or read its
// memory. Crashes still end in their signal, with no core written.
void keepMemoryPrivate() {
  const rlimit none{0, 0};
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || ::setrlimit(RLIMIT_CORE, &none) != 0) {
    Log("Warning: cannot keep credentials out of core dumps: " + platform::ErrnoMessage(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  keepMemoryPrivate();  // before anything is read
  platform::InitOutput();
  auto flags = platform::ParseFlags(kFlags, argc, argv, stderr);
  if (!flags) platform::Exit(flags.error());
  // Keep the token out of ps and /proc/<pid>/cmdline from here on, and what
  // was not read with it: a token typed after "-token=" and a space lands there.
  platform::BlankFlagValue(*flags, "token", argc, argv);
  platform::BlankIgnoredArguments(*flags, argc, argv);

  const Settings settings = resolveSettings(*flags);
  const std::string& actionName = flags->Get("action");
  const std::string& name = flags->Get("name");
  if (settings.projectIDValue.empty()) {
    Fatal("project ID is required (provide via --project flag or config file)");
  }
  const Action* action = findAction(actionName);
  if (action != nullptr && action->needsName && name.empty()) {
    Fatal("name flag is required for create, get, delete, listrepos, and inspect actions");
  }
  requireNoControl("project ID", settings.projectIDValue);
  requireNoControl("location", settings.locationValue);
  if (action != nullptr && (action->needsName || action->name == "create-gitlab")) {
    requireNoControl("connection name", name);
  }
  // For other actions a -location equal to the default yields to the file's
  // location; a deletion does not guess which of the two the user meant.
  if (actionName == "delete" && flags->PositionOf("location").argIndex >= 0 &&
      flags->Get("location") != settings.locationValue) {
    Fatal("-location '" + flags->Get("location") + "' was given but the location in effect is '" +
          settings.locationValue + "'" + (settings.locationFromFile ? " (the config file's)" : "") +
          "; the deletion was not attempted");
  }

  const std::string& token = flags->Get("token");
  platform::Result<cloudbuild::Client> client = [&] {
    if (!token.empty()) {
      Log("Using provided access token for authentication");
      cloudbuild::ClientOptions options;
      options.unauthorizedHint =
          "the access token given with -token was refused: it may have expired or belong to "
          "another account";
      return cloudbuild::NewClientWithToken(token, std::move(options));
    }
    Log("Using Application Default Credentials for authentication");
    return cloudbuild::NewClient();
  }();
  if (!client) Fatal("Failed to create Cloud Build client: " + client.error().message());

  if (action == nullptr) {
    // The list leaves out create-gitlab; the message is fixed output.
    Fatal("Unknown action: " + actionName +
          ". Supported actions are: create, get, list, delete, listrepos, inspect");
  }
  action->run(Run{*client, settings, name, flags->Get("config")});

  // A report that could not be written is a failure, not a success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    Fatal("write standard output: " + platform::ErrnoMessage(errno));
  }
  platform::Exit(0);
}
