// connwright-emulator: serves the loopback emulator until SIGTERM or SIGINT.
// Prints "listening on URL (REST) and URL (gRPC)" once, flushed, so a script
// can read the ports, and writes the URLs to --ready-file once both listen.
// Built without gRPC (CW_EMULATOR_GRPC 0) it serves REST alone, and says so:
// "listening on URL (REST only, built without gRPC)", one URL in the file.
#include "emulator/emulator.h"
#if CW_EMULATOR_GRPC
#include "emulator/grpc_server.h"
#endif
#include "emulator/util.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <expected>
#include <optional>
#include <signal.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#ifndef CW_VERSION
// Used when the build does not define a version; --version prints it.
#define CW_VERSION "unknown"
#endif

namespace {

// Printed to stdout for --help and to stderr after a bad command line, for both forms of the
// program. A flag added to parseFlags or advance has to be described here by hand.
constexpr const char* kUsage = R"(usage: connwright-emulator [flags]
       connwright-emulator advance --port N [--ca-file FILE] CONNECTION...

Serves an emulation of the Cloud Build v2 repository-manager API
(connections, repositories, operations, access policies) over REST and gRPC,
an OAuth token endpoint (/token) and a metadata server on 127.0.0.1 until
SIGTERM or SIGINT.

  --port N           port of REST, the token endpoint and the metadata server;
                     0 (the default) picks a free one
  --grpc-port N      port of the gRPC services; 0 (the default) picks a free one
  --host 127.0.0.1   the only address served: the emulator stays on loopback
  --seed FILE        load connections and linkable repositories from FILE
  --demo             load the built-in demo state (project demo-project, location global)
  --page-size N      page size of every listing, whatever the client asks for
  --no-compression   never compress replies, even when the client accepts it
  --token T          require "Authorization: Bearer T" on API requests; the
                     token and metadata endpoints then hand out T (else a
                     new random token for each grant)
  --strict-credentials  grant tokens only to the registered credentials below,
                     and take on API requests only tokens the emulator granted
  --allow-metadata-token  let the metadata server grant tokens with
                     --strict-credentials, which it refuses otherwise
  --service-account-key FILE  register this service-account key file: the
                     signatures of its assertions are checked
  --authorized-user FILE  register this authorized_user (or
                     external_account_authorized_user) file: refresh grants
                     must carry its client and refresh token
  --projects P1,P2   serve only these projects; any other is PERMISSION_DENIED
  --locations L1,L2  serve only these locations; any other is INVALID_ARGUMENT
  --ready-file FILE  once listening, write the URLs served to FILE, one a
                     line: REST, then gRPC
  --operation-delay D  keep operations running for D (milliseconds, or with
                     a unit: 500ms, 2s) before they are done; 0 by default
  --state FILE       resume the state kept in FILE, and keep it there
  --new-state FILE   start a state in FILE, which must not exist yet, and
                     keep it there (with --seed or --demo: seeded first)
  --tls-cert FILE    serve HTTPS, and gRPC over TLS, with this PEM
                     certificate chain ...
  --tls-key FILE     ... and this PEM private key
  --version          print the version
  --help             show this text

A GitHub connection created without an app installation waits for one;
`advance` moves each CONNECTION (projects/P/locations/L/connections/C) of the
emulator serving on port N (over HTTPS checked against the CA certificates
of --ca-file, when given) on one stage, as the user following its link
would, and prints the stage it reached. Without this program the same is
  POST /emulator/v1/projects/P/locations/L/connections/C:advanceInstallation
)";

// The flags that take a value.
constexpr std::string_view kValueFlags[] = {"--port",
                                            "--grpc-port",
                                            "--host",
                                            "--seed",
                                            "--page-size",
                                            "--token",
                                            "--operation-delay",
                                            "--state",
                                            "--new-state",
                                            "--tls-cert",
                                            "--tls-key",
                                            "--service-account-key",
                                            "--authorized-user",
                                            "--projects",
                                            "--locations",
                                            "--ready-file"};

// Holds the parsed command line. The settings in `options` go to the Emulator's constructor; run
// applies the others through calls on the emulator, in an order that matters. An empty string
// stands for a flag that was not given.
struct Flags {
  emulator::Options options;
  int grpcPort = 0;
  // In command-line order, which is the order run loads them in, after the demo seed.
  std::vector<std::string> seeds;
  bool demo = false;
  // 0 means not given, since --page-size takes no value below 1; run then leaves the page sizes
  // alone.
  int pageSize = 0;
  // --token refuses an empty value, so empty can only mean that no token was asked for.
  std::string token;
  std::string stateFile;
  // Tells how stateFile is used: true creates the file after seeding, false resumes from it before
  // anything else is loaded.
  bool newState = false;
  bool strictCredentials = false;
  bool allowMetadataToken = false;
  std::string serviceAccountFile;
  std::string authorizedUserFile;
  std::vector<std::string> projects;
  std::vector<std::string> locations;
  std::string readyFile;
};

// The largest seed file read: a seed is written by hand or by a test.
constexpr std::size_t kMaxSeedFileBytes = std::size_t{64} << 20;

// "A,B,C" as its items, each of which `valid` must take; nothing when one fails.
template <typename Valid>
std::optional<std::vector<std::string>> parseList(std::string_view text, Valid valid) {
  // Empty text still makes one empty item, and "a,,b" makes three, the middle one empty; `valid`
  // decides whether such items stand.
  std::vector<std::string> items;
  for (;;) {
    const auto comma = text.find(',');
    // Without a comma left, `comma` is npos and substr takes the rest, which is the last item.
    const std::string_view item = text.substr(0, comma);
    if (!valid(item)) return std::nullopt;
    items.emplace_back(item);
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

// Takes a decimal number only when it fills the whole text and lies within low and high, both
// included. "80x" fails because parsing stops early, "+80" and " 80" because from_chars accepts
// neither a plus nor a space, and a number too large for int because `ec` is set.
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
  // "ms" has to be tried before "s", because "250ms" ends in "s" as well.
  if (text.ends_with("ms")) {
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
    scale = 1000;
  }
  // The limit is divided by the scale before parsing, so the product below cannot exceed 3600000.
  // "2s" is held against 3600 and gives 2000; "3601s" is refused. A bare "s" leaves no digits and
  // fails too.
  auto value = parseInt(text, 0, 3600 * 1000 / scale);
  if (!value) return std::nullopt;
  return *value * scale;
}

// The flags, or the exit status: 0 after --help, 2 after a bad command line.
std::expected<Flags, int> parseFlags(int argc, char** argv) {
  Flags flags;
  // Prints the reason and the usage, then gives the status 2 that run passes on as the exit
  // status.
  auto bad = [](const std::string& message) {
    std::fprintf(stderr, "connwright-emulator: %s\n%s", message.c_str(), kUsage);
    return std::unexpected(2);
  };
  // Arguments are handled strictly left to right. --help or --version ends the parse at once, so
  // later arguments are not looked at, but an error before it is reported first.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
#if !CW_EMULATOR_GRPC
      std::fputs("\nThis build serves REST only (built without gRPC): --grpc-port is refused.\n",
                 stdout);
#endif
      return std::unexpected(0);
    }
    if (arg == "--version") {
      std::printf("connwright-emulator %s\n", CW_VERSION);
      return std::unexpected(0);
    }
    // Flags without a value are matched whole. "--demo=1" therefore passes them by, is split below
    // and ends as an unknown flag.
    if (arg == "--demo") {
      flags.demo = true;
      continue;
    }
    if (arg == "--strict-credentials") {
      flags.strictCredentials = true;
      continue;
    }
    if (arg == "--allow-metadata-token") {
      flags.allowMetadataToken = true;
      continue;
    }
    if (arg == "--no-compression") {
      flags.options.compressReplies = false;
      continue;
    }
    std::string value;
    // Splits at the first '=', so "--token=a=b" gives the value "a=b". The value is copied before
    // `arg` is cut down to the flag's name.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (std::find(std::begin(kValueFlags), std::end(kValueFlags), arg) ==
               std::end(kValueFlags)) {
      // Checked before the next argument is consumed, so an unknown flag is reported as such and
      // not as one lacking a value.
      return bad("unknown flag: " + arg);
    } else {
      if (i + 1 >= argc) return bad("flag needs a value: " + arg);
      // The next argument is taken as the value whatever it looks like: "--token --demo" sets the
      // token to "--demo" and does not load the demo state.
      value = argv[++i];
    }
    if (arg == "--port") {
      auto port = parseInt(value, 0, 65535);
      if (!port) return bad("invalid port: " + value);
      flags.options.port = *port;
    } else if (arg == "--grpc-port") {
#if !CW_EMULATOR_GRPC
      // The code after this return in the branch is never reached in a build without gRPC.
      return bad("--grpc-port: this build serves REST only (built without gRPC)");
#endif
      auto port = parseInt(value, 0, 65535);
      if (!port) return bad("invalid gRPC port: " + value);
      flags.grpcPort = *port;
    } else if (arg == "--host") {
      // The flag changes nothing: it only accepts the one address that is served and turns down
      // others.
      if (value != "127.0.0.1")
        return bad("refusing to listen on " + value + ": only 127.0.0.1 is served");
    } else if (arg == "--seed") {
      // Repeating --seed adds a file, whereas repeating --port or --token replaces the earlier
      // value.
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
      // The two flags share one field, so a second use of either, or one of each, is refused.
      if (!flags.stateFile.empty()) return bad("--state and --new-state name one file, once");
      flags.stateFile = value;
      flags.newState = arg == "--new-state";
    } else if (arg == "--tls-cert") {
      flags.options.tlsCertFile = value;
    } else if (arg == "--tls-key") {
      flags.options.tlsKeyFile = value;
    } else if (arg == "--service-account-key") {
      if (value.empty()) return bad(arg + " needs a file name");
      flags.serviceAccountFile = value;
    } else if (arg == "--authorized-user") {
      if (value.empty()) return bad(arg + " needs a file name");
      flags.authorizedUserFile = value;
    } else if (arg == "--projects") {
      auto projects = parseList(value, emulator::ValidProjectId);
      if (!projects) {
        return bad("invalid project list: " + emulator::util::Escape(value) +
                   " (a project id has 6 to 30 lowercase letters, digits and hyphens and "
                   "starts with a letter; a project number or example.com:id are taken too)");
      }
      flags.projects = std::move(*projects);
    } else if (arg == "--locations") {
      auto locations = parseList(value, emulator::ValidLocationId);
      if (!locations) {
        return bad("invalid location list: " + emulator::util::Escape(value) +
                   " (a location has lowercase letters, digits and hyphens, as us-central1)");
      }
      flags.locations = std::move(*locations);
    } else if (arg == "--ready-file") {
      if (value.empty()) return bad(arg + " needs a file name");
      flags.readyFile = value;
    } else {
      // Reached by an unknown name in the "--name=value" form, which skips the lookup in
      // kValueFlags. A new flag with a value needs an entry in that table and a branch here.
      return bad("unknown flag: " + arg);
    }
  }
  // The checks from here on compare flags with each other, so they wait until all are read and the
  // order given does not matter. This one fails when exactly one of the two files is named.
  if (flags.options.tlsCertFile.empty() != flags.options.tlsKeyFile.empty()) {
    return bad("--tls-cert and --tls-key go together");
  }
  // Two zeros are no clash, as each then picks its own free port; 8080 for both is refused.
  if (flags.grpcPort != 0 && flags.grpcPort == flags.options.port) {
    return bad("--port and --grpc-port must differ");
  }
  if (!flags.stateFile.empty() && !flags.newState && (flags.demo || !flags.seeds.empty())) {
    return bad("--state resumes a state as it was; seed a new one with --new-state");
  }
  return flags;
}

// What httplib's error code means, in words a user can act on.
std::string describe(httplib::Error error) {
  // Gives the likely cause for the failures a user of `advance` can do something about; any other
  // code is shown by the library's own name for it.
  switch (error) {
    case httplib::Error::Connection:
      return "could not connect (is an emulator listening on that port?)";
    case httplib::Error::SSLConnection:
      return "the TLS handshake failed (is it serving HTTPS, and with --ca-file the right CA?)";
    case httplib::Error::SSLServerVerification:
      return "the emulator's certificate does not verify against the CA file";
    case httplib::Error::Read:
      return "the connection closed before an answer came (is it serving HTTPS? give --ca-file)";
    case httplib::Error::Write:
      return "the request could not be sent";
    case httplib::Error::ConnectionTimeout:
      return "the connection timed out";
    case httplib::Error::SSLLoadingCerts:
      return "cannot load the CA certificates of --ca-file";
    default:
      return "the request failed (" + httplib::to_string(error) + ")";
  }
}

}  // namespace

// Percent-encodes what a path segment cannot carry as it is.
std::string encodeName(std::string_view name) {
  return emulator::util::PercentEncode(name, "!$&'()*+,;=@/");
}

// connwright-emulator advance --port N CONNECTION...: asks a running
// emulator to move each connection's installation on one stage.
int advance(int argc, char** argv) {
  // Command-line mistakes return 2, while failures of the files, the connection or the emulator
  // return 1, so a script can tell them apart.
  auto bad = [](const std::string& message) {
    std::fprintf(stderr, "connwright-emulator advance: %s\n%s", message.c_str(), kUsage);
    return 2;
  };
  std::optional<int> port;
  std::string caFile;
  std::vector<std::string> names;
  // Starts at 2 because argv[1] is the word "advance" itself.
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // Without an '=', find gives npos and the whole argument is the flag. An argument that is
    // neither known flag is kept in full as a connection name, '=' included, unless it starts with
    // '-'.
    std::string flag = arg.substr(0, arg.find('='));
    if (flag != "--port" && flag != "--ca-file") {
      if (arg.starts_with("-")) return bad("unknown flag: " + arg);
      names.push_back(arg);
      continue;
    }
    std::string value;
    // A shorter `flag` means there was an '='. "--port=" thus has an empty value, which parseInt
    // refuses.
    if (flag.size() < arg.size()) {
      value = arg.substr(flag.size() + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return bad("flag needs a value: " + flag);
    }
    if (flag == "--ca-file") {
      if (value.empty()) return bad("--ca-file needs a file name");
      caFile = value;
      continue;
    }
    // The range starts at 1 because 0, which lets a server pick a port, names nothing to connect
    // to.
    port = parseInt(value, 1, 65535);
    if (!port) return bad("invalid port: " + value);
  }
  if (!port) return bad("--port is required");
  if (names.empty()) return bad("name at least one connection");
  // Tested before any request, so the user learns the system's reason, such as a missing file,
  // instead of a failed TLS handshake.
  if (!caFile.empty() && ::access(caFile.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "connwright-emulator advance: cannot read the CA file %s: %s\n",
                 caFile.c_str(), std::strerror(errno));
    return 1;
  }
  // The CA file alone decides between the two schemes; there is no separate flag for HTTPS.
  const std::string scheme = caFile.empty() ? "http" : "https";
  httplib::Client client(scheme + "://127.0.0.1:" + std::to_string(*port));
  if (!caFile.empty()) {
    client.set_ca_cert_path(caFile);
    client.enable_server_certificate_verification(true);
  }
  int status = 0;
  // Names are handled in the order given. A refusal by the emulator is reported and the next name
  // still tried, while no answer at all ends the run, since the others go to the same port.
  for (const std::string& name : names) {
    auto reply = client.Post("/emulator/v1/" + encodeName(name) + ":advanceInstallation", "",
                             "application/json");
    // The result is empty only when no HTTP response came; a 404 is a response and is handled
    // below.
    if (!reply) {
      std::fprintf(stderr,
                   "connwright-emulator advance: %s: no answer from %s://127.0.0.1:%d: %s\n",
                   emulator::util::Escape(name, std::string::npos).c_str(), scheme.c_str(), *port,
                   describe(reply.error()).c_str());
      return 1;
    }
    // With exceptions off, a body that is not JSON becomes a discarded value, for which
    // is_object() is false. The checks below then fall back to the raw text or an empty stage.
    auto body = nlohmann::json::parse(reply->body, nullptr, false);
    if (reply->status != 200) {
      std::string message = reply->body;
      // Each level is checked before it is read, since whatever listens on that port may answer in
      // another shape.
      if (body.is_object() && body.contains("error") && body["error"].is_object() &&
          body["error"].contains("message") && body["error"]["message"].is_string()) {
        message = body["error"]["message"].get<std::string>();
      }
      std::fprintf(stderr, "connwright-emulator advance: %s: HTTP %d: %s\n",
                   emulator::util::Escape(name, std::string::npos).c_str(), reply->status,
                   emulator::util::Escape(message, std::string::npos).c_str());
      // Remembered until the end, so one refused connection makes the exit status 1 even if later
      // ones succeed.
      status = 1;
      continue;
    }
    std::string stage;
    if (body.is_object() && body.contains("installationState") &&
        body["installationState"].is_object())
      stage = body["installationState"].value("stage", "");
    std::printf("%s: %s\n", emulator::util::Escape(name, std::string::npos).c_str(),
                emulator::util::Escape(stage, std::string::npos).c_str());
  }
  return status;
}

// Sets up, serves and shuts down. The emulator is fully configured before the gRPC server starts
// and before the URLs are announced, so a client that waits for them meets the final seeds, tokens
// and limits. Once listening, the main thread only waits for a stop signal.
int run(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "advance") return advance(argc, argv);
  auto parsed = parseFlags(argc, argv);
  // Not always a failure: after --help or --version the value is 0.
  if (!parsed) return parsed.error();
  Flags& flags = *parsed;
  // Every failure to start ends the same way: one line on stderr, status 1.
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "connwright-emulator: %s\n", why.c_str());
    return 1;
  };

  // Block the stop signals before the server starts its threads, which
  // inherit the mask, so that only sigwait below ever sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // A ready file left by an earlier run must not pass for this one's: one
  // that cannot be removed ends this run before a script could read it.
  if (!flags.readyFile.empty()) {
    // Done ahead of every other startup step that can fail, so no failed start leaves an old file
    // behind.
    if (auto removed = emulator::util::RemoveStaleFile(flags.readyFile, "ready file"); !removed)
      return fail(removed.error());
  }
  emulator::Emulator emu(flags.options);
  if (!emu.ok()) return fail(emu.error());
  // The seeds are checked against the projects and locations served.
  emu.ServeProjectsOnly(flags.projects);
  emu.ServeLocationsOnly(flags.locations);
  // Runs only for --state. parseFlags has already refused seeds beside it, so nothing is loaded
  // over the resumed state.
  if (!flags.stateFile.empty() && !flags.newState) {
    if (auto resumed = emu.ResumeState(flags.stateFile); !resumed) return fail(resumed.error());
  }
  if (flags.demo) {
    if (auto seeded = emu.LoadSeed(emulator::Emulator::DemoSeed()); !seeded)
      return fail("demo seed: " + seeded.error());
  }
  for (const std::string& path : flags.seeds) {
    // Reads at most 64 MiB, the limit being 64 shifted left by 20 bits, or 67108864 bytes.
    auto text = emulator::util::ReadFile(path, kMaxSeedFileBytes);
    if (!text) return fail("cannot read seed file " + path + ": " + text.error());
    if (auto seeded = emu.LoadSeed(*text); !seeded)
      return fail("seed file " + path + ": " + seeded.error());
  }
  // Comes after the seeds, so the new file starts out with what they loaded.
  if (flags.newState) {
    if (auto created = emu.CreateState(flags.stateFile); !created) return fail(created.error());
  }
  // One number fills all three page sizes, so every listing gets the same size.
  if (flags.pageSize > 0) emu.SetPageSizes({flags.pageSize, flags.pageSize, flags.pageSize});
  // The token demanded on API requests is also the one handed out, so a client that fetches its
  // token from /token is let in.
  if (!flags.token.empty()) {
    emu.RequireBearerToken(flags.token);
    emu.SetIssuedToken(flags.token);
  }
  // A file that cannot be read or parsed ends the start here, rather than leaving the emulator to
  // run without the credential the user meant to register.
  if (!flags.serviceAccountFile.empty()) {
    auto text =
        emulator::util::ReadFile(flags.serviceAccountFile, emulator::util::kMaxCredentialFileBytes);
    if (!text) {
      return fail("cannot read service-account key file " + flags.serviceAccountFile + ": " +
                  text.error());
    }
    auto key = emulator::ServiceAccountFromKeyFile(*text);
    if (!key)
      return fail("service-account key file " + flags.serviceAccountFile + ": " + key.error());
    emu.AcceptServiceAccount(std::move(*key));
  }
  if (!flags.authorizedUserFile.empty()) {
    auto text =
        emulator::util::ReadFile(flags.authorizedUserFile, emulator::util::kMaxCredentialFileBytes);
    if (!text) {
      return fail("cannot read authorized-user file " + flags.authorizedUserFile + ": " +
                  text.error());
    }
    auto user = emulator::AuthorizedUserFromFile(*text);
    if (!user)
      return fail("authorized-user file " + flags.authorizedUserFile + ": " + user.error());
    emu.AcceptAuthorizedUser(std::move(*user));
  }
  emu.SetStrictCredentials(flags.strictCredentials);
  emu.AllowMetadataToken(flags.allowMetadataToken);
  if (!flags.strictCredentials) {
    // Goes to stderr, so a script reading stdout meets only the "listening on" line. The remark on
    // signatures is added only when no key file was registered.
    std::fprintf(stderr,
                 "connwright-emulator: /token grants any well-formed credential%s; "
                 "--strict-credentials grants only registered ones\n",
                 flags.serviceAccountFile.empty()
                     ? " (service-account signatures unchecked: no --service-account-key)"
                     : "");
  }

#if CW_EMULATOR_GRPC
  // Declared after `emu` and so destroyed before it, which keeps the emulator alive as long as the
  // server that refers to it, on early returns too. It gets the same certificate and key as the
  // REST side.
  emulator::GrpcServer grpcServer(
      emu, {flags.grpcPort, flags.options.tlsCertFile, flags.options.tlsKeyFile});
  if (!grpcServer.ok()) return fail(grpcServer.error());

  // Every URL served, REST first; both listen by now, so the ready file
  // names nothing that is not yet served.
  std::vector<std::string> urls{emu.url(), grpcServer.url()};

  std::printf("listening on %s (REST) and %s (gRPC)\n", emu.url().c_str(),
              grpcServer.url().c_str());
#else
  std::vector<std::string> urls{emu.url()};
  std::printf("listening on %s (REST only, built without gRPC)\n", emu.url().c_str());
#endif
  // Stdout is fully buffered when it goes to a pipe, and the program is about to block in sigwait;
  // without the flush a waiting script would not see the line.
  std::fflush(stdout);
  if (!flags.readyFile.empty()) {
    // The lines are collected and written in one go, so a script polling for the file does not
    // find only the first URL.
    std::string lines;
    for (const std::string& url : urls) lines += url + "\n";
    if (auto written = emulator::util::WriteFileAtomically(flags.readyFile, lines); !written)
      return fail("ready file: " + written.error());
  }

  int received = 0;
  // A stop signal that came during startup has stayed pending because it is blocked, so sigwait
  // returns at once and the orderly shutdown still runs. Which of the two signals came makes no
  // difference.
  sigwait(&stopSignals, &received);
  // The HTTP side first: stopping it lets go of held calls, which the gRPC
  // side waits for.
  emu.Stop();
#if CW_EMULATOR_GRPC
  // Waits for the calls under way, so it must follow emu.Stop(); in the other order a held call
  // would keep this from returning.
  grpcServer.Stop();
#endif
  // The result is dropped on purpose: the servers have stopped, and a leftover file does not
  // change the exit status.
  if (!flags.readyFile.empty())
    (void)emulator::util::RemoveStaleFile(flags.readyFile, "ready file");
  return 0;
}

// Whatever is thrown past the emulator's own checks (bad_alloc, say) ends it
// with a message rather than std::terminate.
int main(int argc, char** argv) {
  // Covers `advance` as well as the server, as both run inside run().
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "connwright-emulator: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "connwright-emulator: unexpected error\n");
  }
  // Reached only after one of the handlers has printed its message, so an exception gives the same
  // status 1 as a failed start.
  return 1;
}
