// connwright-emulator: serves the loopback emulator until SIGTERM or SIGINT.
// Prints "listening on URL" once, flushed, so a script can read the port.
#include "emulator/emulator.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>
#include <signal.h>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

constexpr const char* kUsage = R"(usage: connwright-emulator [flags]
       connwright-emulator advance --port N CONNECTION...

Serves an emulation of the Cloud Build v2 repository-manager API
(connections, repositories, operations, access policies), an OAuth token
endpoint (/token) and a metadata server on 127.0.0.1 until SIGTERM or SIGINT.

  --port N           port to listen on; 0 (the default) picks a free one
  --host 127.0.0.1   the only address served: the emulator stays on loopback
  --seed FILE        load connections and linkable repositories from FILE
  --demo             load the built-in demo state (project demo-project, location global)
  --page-size N      page size of every listing, whatever the client asks for
  --no-compression   never compress replies, even when the client accepts it
  --token T          require "Authorization: Bearer T" on API requests; the
                     token and metadata endpoints then hand out T
  --operation-delay D  keep operations running for D (milliseconds, or with
                     a unit: 500ms, 2s) before they are done; 0 by default
  --state FILE       resume the state kept in FILE, and keep it there
  --new-state FILE   start a state in FILE, which must not exist yet, and
                     keep it there (with --seed or --demo: seeded first)
  --tls-cert FILE    serve HTTPS with this PEM certificate chain ...
  --tls-key FILE     ... and this PEM private key
  --help             show this text

A GitHub connection created without an app installation waits for one;
`advance` moves each CONNECTION (projects/P/locations/L/connections/C) of the
emulator serving on port N on one stage, as the user following its link
would, and prints the stage it reached. Without this program the same is
  POST /emulator/v1/projects/P/locations/L/connections/C:advanceInstallation
)";

// The flags that take a value.
constexpr std::string_view kValueFlags[] = {
    "--port",  "--host",      "--seed",     "--page-size", "--token", "--operation-delay",
    "--state", "--new-state", "--tls-cert", "--tls-key"};

struct Flags {
  emulator::Options options;
  std::vector<std::string> seeds;
  bool demo = false;
  int pageSize = 0;
  std::string token;
  std::string stateFile;
  bool newState = false;
};

std::optional<int> parseInt(std::string_view text, int low, int high) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value < low ||
      value > high) {
    return std::nullopt;
  }
  return value;
}

// "250", "250ms" or "2s" as milliseconds, up to an hour.
std::optional<int> parseDelay(std::string_view text) {
  int scale = 1;
  if (text.ends_with("ms")) {
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
    scale = 1000;
  }
  auto value = parseInt(text, 0, 3600 * 1000 / scale);
  if (!value) return std::nullopt;
  return *value * scale;
}

// The flags, or the exit status: 0 after --help, 2 after a bad command line.
std::variant<Flags, int> parseFlags(int argc, char** argv) {
  Flags flags;
  auto bad = [](const std::string& message) {
    std::fprintf(stderr, "connwright-emulator: %s\n%s", message.c_str(), kUsage);
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--demo") {
      flags.demo = true;
      continue;
    }
    if (arg == "--no-compression") {
      flags.options.compressReplies = false;
      continue;
    }
    std::string value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (std::find(std::begin(kValueFlags), std::end(kValueFlags), arg) ==
               std::end(kValueFlags)) {
      return bad("unknown flag: " + arg);
    } else {
      if (i + 1 >= argc) return bad("flag needs a value: " + arg);
      value = argv[++i];
    }
    if (arg == "--port") {
      auto port = parseInt(value, 0, 65535);
      if (!port) return bad("invalid port: " + value);
      flags.options.port = *port;
    } else if (arg == "--host") {
      if (value != "127.0.0.1")
        return bad("refusing to listen on " + value + ": only 127.0.0.1 is served");
    } else if (arg == "--seed") {
      flags.seeds.push_back(value);
    } else if (arg == "--page-size") {
      auto size = parseInt(value, 1, 1000000);
      if (!size) return bad("invalid page size: " + value);
      flags.pageSize = *size;
    } else if (arg == "--token") {
      if (value.empty()) return bad("--token needs a non-empty value");
      flags.token = value;
    } else if (arg == "--operation-delay") {
      auto delay = parseDelay(value);
      if (!delay) return bad("invalid operation delay: " + value);
      flags.options.operationDelay = std::chrono::milliseconds(*delay);
    } else if (arg == "--state" || arg == "--new-state") {
      if (value.empty()) return bad(arg + " needs a file name");
      if (!flags.stateFile.empty()) return bad("--state and --new-state name one file, once");
      flags.stateFile = value;
      flags.newState = arg == "--new-state";
    } else if (arg == "--tls-cert") {
      flags.options.tlsCertFile = value;
    } else if (arg == "--tls-key") {
      flags.options.tlsKeyFile = value;
    } else {
      return bad("unknown flag: " + arg);
    }
  }
  if (flags.options.tlsCertFile.empty() != flags.options.tlsKeyFile.empty()) {
    return bad("--tls-cert and --tls-key go together");
  }
  if (!flags.stateFile.empty() && !flags.newState && (flags.demo || !flags.seeds.empty())) {
    return bad("--state resumes a state as it was; seed a new one with --new-state");
  }
  return flags;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

// Percent-encodes what a path segment cannot carry as it is.
std::string encodeName(std::string_view name) {
  static constexpr std::string_view kPlain = "-._~!$&'()*+,;=@/";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || kPlain.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// connwright-emulator advance --port N CONNECTION...: asks a running
// emulator to move each connection's installation on one stage.
int advance(int argc, char** argv) {
  auto bad = [](const std::string& message) {
    std::fprintf(stderr, "connwright-emulator advance: %s\n%s", message.c_str(), kUsage);
    return 2;
  };
  std::optional<int> port;
  std::vector<std::string> names;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if (arg.starts_with("--port=")) {
      value = arg.substr(7);
    } else if (arg == "--port" && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.starts_with("-")) {
      return bad(arg == "--port" ? "flag needs a value: --port" : "unknown flag: " + arg);
    } else {
      names.push_back(arg);
      continue;
    }
    port = parseInt(value, 1, 65535);
    if (!port) return bad("invalid port: " + value);
  }
  if (!port) return bad("--port is required");
  if (names.empty()) return bad("name at least one connection");
  httplib::Client client("127.0.0.1", *port);
  int status = 0;
  for (const std::string& name : names) {
    auto reply = client.Post("/emulator/v1/" + encodeName(name) + ":advanceInstallation", "",
                             "application/json");
    if (!reply) {
      std::fprintf(stderr, "connwright-emulator advance: %s: no answer from 127.0.0.1:%d: %s\n",
                   name.c_str(), *port, httplib::to_string(reply.error()).c_str());
      return 1;
    }
    auto body = nlohmann::json::parse(reply->body, nullptr, false);
    if (reply->status != 200) {
      std::string message =
          body.is_object() ? body["error"].value("message", reply->body) : reply->body;
      std::fprintf(stderr, "connwright-emulator advance: %s\n", message.c_str());
      status = 1;
      continue;
    }
    std::string stage;
    if (body.is_object() && body.contains("installationState"))
      stage = body["installationState"].value("stage", "");
    std::printf("%s: %s\n", name.c_str(), stage.c_str());
  }
  return status;
}

int run(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "advance") return advance(argc, argv);
  auto parsed = parseFlags(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  Flags& flags = std::get<Flags>(parsed);

  // Block the stop signals before the server starts its threads, which
  // inherit the mask, so that only sigwait below ever sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  emulator::Emulator emu(flags.options);
  if (!emu.ok()) {
    std::fprintf(stderr, "connwright-emulator: %s\n", emu.error().c_str());
    return 1;
  }
  std::string error;
  if (!flags.stateFile.empty() && !flags.newState && !emu.ResumeState(flags.stateFile, &error)) {
    std::fprintf(stderr, "connwright-emulator: %s\n", error.c_str());
    return 1;
  }
  if (flags.demo && !emu.LoadSeed(emulator::Emulator::DemoSeed(), &error)) {
    std::fprintf(stderr, "connwright-emulator: demo seed: %s\n", error.c_str());
    return 1;
  }
  for (const std::string& path : flags.seeds) {
    auto text = readFile(path);
    if (!text) {
      std::fprintf(stderr, "connwright-emulator: cannot read seed file %s\n", path.c_str());
      return 1;
    }
    if (!emu.LoadSeed(*text, &error)) {
      std::fprintf(stderr, "connwright-emulator: seed file %s: %s\n", path.c_str(), error.c_str());
      return 1;
    }
  }
  if (flags.newState && !emu.CreateState(flags.stateFile, &error)) {
    std::fprintf(stderr, "connwright-emulator: %s\n", error.c_str());
    return 1;
  }
  if (flags.pageSize > 0) emu.SetPageSizes({flags.pageSize, flags.pageSize, flags.pageSize});
  if (!flags.token.empty()) {
    emu.RequireBearerToken(flags.token);
    emu.SetIssuedToken(flags.token);
  }

  std::printf("listening on %s\n", emu.url().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  emu.Stop();
  return 0;
}

// Whatever is thrown past the emulator's own checks (bad_alloc, say) ends it
// with a message rather than std::terminate.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "connwright-emulator: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "connwright-emulator: unexpected error\n");
  }
  return 1;
}
