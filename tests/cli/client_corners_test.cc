// Three corners of the client's promises, each fed the input that once broke
// it: a credential file's URL that reads as two hosts, a member name from a
// reply that holds a NUL or is huge, and Ctrl-\ while a subject-token
// command runs.
#include "tests/support/cli_case.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using testing_support::CliCase;
using testing_support::FakeServer;
using testing_support::MaskTimestamps;
using testing_support::RunBinary;
using testing_support::TempDir;

const std::vector<std::string> kGetArgs = {"-project", "proj-p", "-action", "get", "-name", "c"};

// The environment of a run whose Cloud Build endpoint is `server`.
std::map<std::string, std::string> envFor(const TempDir& home, const FakeServer& server) {
  auto env = testing_support::CleanEnv(home.path());
  env["CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD"] = server.url() + "/";
  return env;
}

// A token URL whose password begins where a request ends the host is
// refused by its field before anything is sent, and shown nowhere.
TEST(ClientCorners, AmbiguousTokenUrlIsRefusedByItsField) {
  FakeServer server;
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
  for (const std::string& url : {"http://svc:#S3cretPassw0rd@" + hostPort + "/token",
                                 "https://svc:/S3cretPassw0rd@" + hostPort + "/token",
                                 "http://svc:?S3cretPassw0rd@" + hostPort + "/token",
                                 "http://svc:/S3cretPassw0rd@" + hostPort + "/token"}) {
    SCOPED_TRACE(url);
    TempDir home;
    const std::string path = home.Write("user.json", json{{"type", "authorized_user"},
                                                          {"client_id", "c"},
                                                          {"client_secret", "client-s3cret"},
                                                          {"refresh_token", "refresh-t0ken"},
                                                          {"token_uri", url}}
                                                         .dump());
    auto env = envFor(home, server);
    env["GOOGLE_APPLICATION_CREDENTIALS"] = path;
    auto r = RunBinary(CW_BINARY, kGetArgs, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(MaskTimestamps(r.err),
              "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using Application Default Credentials for authentication\n"
              "<ts> Failed to create Cloud Build client: failed to create Cloud Build service: "
              "authorized_user credentials in " +
                  path +
                  ": \"token_uri\" is not a valid URL (a password that begins with \"/\", \"?\" "
                  "or \"#\" ends its host: write them as %2F, %3F, %23)\n");
    EXPECT_EQ(r.err.find("S3cret"), std::string::npos);
  }
  EXPECT_TRUE(server.requests().empty());
}

// A member name from a reply is shown whole past a NUL, escaped, and a huge
// one is cut with a mark: the message stays one short line.
TEST(ClientCorners, DecodeErrorShowsTheKeyEscapedAndBounded) {
  std::vector<std::string> args = kGetArgs;
  args.insert(args.end(), {"-token", "tok-not-shown-1234"});
  // The service's reply holds `key`, which the message shows as `shown`.
  auto row = [&args](const char* name, const std::string& key, const std::string& shown) {
    const std::string reply = json{{"name", "n"}, {"annotations", {{key, 1}}}}.dump();
    return CliCase{.name = name,
                   .args = args,
                   .env = {{"CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD", "{service}/"}},
                   .service =
                       [reply](httplib::Server& server) {
                         server.Get(".*", [reply](const httplib::Request&, httplib::Response& res) {
                           res.set_content(reply, "application/json");
                         });
                       },
                   .out = "",
                   .err =
                       "<ts> Using command-line project ID: 'proj-p'\n"
                       "<ts> Using provided access token for authentication\n"
                       "<ts> Failed to get connection: error getting connection: decode reply: "
                       "connection.annotations[\"" +
                       shown + "\"] is a number, not a string\n",
                   .status = 1};
  };
  const std::vector<CliCase> cases = {
      row("NUL and ESC", std::string("ab\0\x1b[2Jcd", 9), "ab\\x00\\x1b[2Jcd"),
      row("a huge key", std::string(8u << 20, 'k'), std::string(256, 'k') + "..."),
  };
  for (const CliCase& c : cases) testing_support::RunCase(c);
}

// Reads `fd` until it has something or every writer has closed it, and
// returns what it read ("" at the end).
std::string readFifo(int fd) {
  pollfd entry{fd, POLLIN, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
  char buffer[64];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

// Ctrl-\ (SIGQUIT) while the subject-token command runs ends the command
// and what it started, then the program, by that signal.
TEST(ClientCorners, QuitEndsTheSubjectTokenCommandsGroup) {
  FakeServer server;
  TempDir home;
  // Every process of the command's group holds the FIFO open for writing:
  // the test sees the end of it once all of them are gone.
  const std::string fifo = home.path() + "/group";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string script = home.Write(
      "helper.sh", "#!/bin/sh\nexec 3>" + fifo + "\n/bin/sleep 600 &\necho $$ >&3\nwait\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto env = envFor(home, server);
  env["GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES"] = "1";
  env["GOOGLE_APPLICATION_CREDENTIALS"] =
      home.Write("exec.json", json{{"type", "external_account"},
                                   {"audience", "aud"},
                                   {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"},
                                   {"token_url", server.url() + "/token"},
                                   {"credential_source", {{"executable", {{"command", script}}}}}}
                                  .dump());

  auto running = testing_support::SpawnBinary(CW_BINARY, kGetArgs, env);
  const std::string started = readFifo(reader);
  ASSERT_FALSE(started.empty()) << "the command did not start";
  const pid_t leader = std::stoi(started);
  ASSERT_EQ(::kill(running->pid(), SIGQUIT), 0);
  auto r = running->Wait();
  EXPECT_EQ(r.signal, SIGQUIT) << r.err;
  EXPECT_EQ(r.out, "");
  // The command was reaped, and nothing of its group writes any more.
  EXPECT_EQ(::kill(leader, 0), -1);
  EXPECT_EQ(readFifo(reader), "");
  ::close(reader);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
