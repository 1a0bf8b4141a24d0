// The emulator as a script drives it: the ready file, a start-up failure,
// --version, `advance` over HTTP and HTTPS, and requests that arrive without
// a body or that the HTTP layer refuses.
#include "emulator/emulator.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using emulator::Emulator;
using nlohmann::json;
using testing_support::RunBinary;

// Exceptions are off (third argument), so text that is not JSON comes back as a discarded value
// whose is_object() is false. Callers assert on that instead of catching.
json parse(const std::string& body) { return json::parse(body, nullptr, false); }

// Any stat failure counts as absence, not just a missing file, and a dangling symbolic link reads
// as false too because stat follows links.
bool exists(const std::string& path) {
  struct stat st = {};
  return ::stat(path.c_str(), &st) == 0;
}

// Sends `request` as written over a fresh connection and returns the whole
// answer, for requests no client library would send.
std::string rawExchange(int port, const std::string& request) {
  // Close-on-exec keeps this descriptor out of the emulator processes that other tests in this
  // binary start.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // A single send must take the whole request, which holds for the short requests used here; a
  // short count is treated like a failed connect. MSG_NOSIGNAL turns a write to a closed
  // connection into an error instead of a SIGPIPE that would end the test binary.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n = 0;
    // There is no timeout: the loop ends only when the server closes (0) or the read fails (-1). A
    // request passed in must therefore lead the server to close, by asking for it or by being
    // refused.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
      answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Any failure before the first byte leaves this empty, which statusOf turns into -1.
  return answer;
}

int statusOf(const std::string& answer) {
  // "HTTP/1.1 " is 9 characters, so in "HTTP/1.1 200 OK" the number starts at offset 9 and atoi
  // stops at the blank after it. The -1 for a short or empty answer fails both the == 200 and the
  // >= 400 checks.
  return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : -1;
}
std::string bodyOf(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  // Skips the 4 bytes of the blank line. The rest is returned as framed on the wire, so a chunked
  // answer would keep its chunk sizes and not parse as JSON.
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// A POST with no body at all, no Content-Length either, as curl -X POST sends.
TEST(EmulatorBodies, BodilessPostReadsAsAnEmptyObject) {
  Emulator emu;
  ASSERT_TRUE(emu.ok()) << emu.error();
  const std::string parent = "/v2/projects/p/locations/global/connections";
  auto post = [&](const std::string& target) {
    // "Connection: close" is what lets rawExchange return, since it reads until the server hangs
    // up.
    return rawExchange(
        emu.port(), "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  };
  // The four posts depend on this one: the later ones act on gh or on the operation named in this
  // answer.
  std::string created = post(parent + "?connectionId=gh");
  ASSERT_EQ(statusOf(created), 200) << created;
  // A 200 alone would not show that the missing body was taken as a connection to store.
  EXPECT_TRUE(emu.ConnectionJson("projects/p/locations/global/connections/gh"));
  std::string advanced = post(
      "/emulator/v1/projects/p/locations/global/connections/gh"
      ":advanceInstallation");
  EXPECT_EQ(statusOf(advanced), 200) << advanced;
  // The name is a relative resource name, so putting "/v2/" before it gives the target to cancel.
  std::string operation = parse(bodyOf(created))["name"];
  std::string cancelled = post("/v2/" + operation + ":cancel");
  EXPECT_EQ(statusOf(cancelled), 200) << cancelled;
  std::string policy = post(parent + "/gh:getIamPolicy");
  EXPECT_EQ(statusOf(policy), 200) << policy;
}

// What the HTTP layer refuses before any handler runs still reads as a
// Google error.
TEST(EmulatorBodies, HttpLayerRefusalsCarryAGoogleErrorBody) {
  Emulator emu;
  ASSERT_TRUE(emu.ok()) << emu.error();
  // The three fail at different stages: a header value, the framing of the body, and the request
  // line. The last one does not ask for a close, so rawExchange relies on the refusal ending the
  // connection.
  const char* requests[] = {
      "POST /v2/projects/p/locations/global/connections HTTP/1.1\r\nHost: x\r\n"
      "Content-Length: twelve\r\nConnection: close\r\n\r\n",
      // A chunk size that is not hexadecimal: the body cannot be read.
      "POST /v2/projects/p/locations/global/connections HTTP/1.1\r\nHost: x\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
      // A request line httplib cannot take apart.
      "BOGUS\r\n\r\n",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    std::string answer = rawExchange(emu.port(), request);
    // The exact code is left to the HTTP layer; the body's code must then repeat whatever the
    // status line said. No answer at all gives -1 and fails here.
    ASSERT_GE(statusOf(answer), 400) << answer;
    // Not const on purpose of the lookups below: operator[] on a mutable json adds a null for a
    // missing member, so an absent "error" fails a comparison instead of being undefined.
    json body = parse(bodyOf(answer));
    ASSERT_TRUE(body.is_object()) << answer;
    EXPECT_EQ(body["error"]["code"], statusOf(answer));
    EXPECT_TRUE(body["error"]["status"].is_string());
  }
}

// googletest builds a new fixture object for each test, so each has its own directory and no ready
// file or seed carries over to the next.
class EmulatorProgram : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const { return testing_support::CleanEnv(dir.path()); }
  testing_support::TempDir dir;
};

TEST_F(EmulatorProgram, ReadyFileNamesTheUrlOnceListeningAndGoesAtTheEnd) {
  const std::string ready = dir.path() + "/ready";
  // A stale file from an earlier run must not pass for this one's.
  dir.Write("ready", "http://127.0.0.1:1\n");
  auto child =
      testing_support::SpawnBinary(CW_EMULATOR_BINARY, {"--demo", "--ready-file", ready}, env());
  std::string text;
  testing_support::WaitUntil([&] {
    // A missing file and one still empty both read as "", so the wait goes on until there is new
    // content.
    text = exists(ready) ? testing_support::ReadWholeFile(ready) : "";
    return !text.empty() && text != "http://127.0.0.1:1\n";
  });
  ASSERT_TRUE(text.starts_with("http://127.0.0.1:")) << text;
  ASSERT_TRUE(text.ends_with("\n"));
  // The REST URL, then the gRPC one.
  const std::string url = text.substr(0, text.find('\n'));
  // With two URLs of 22 characters, text is 46 long: the second starts at 23 and runs 46 - 22 - 2
  // = 22 characters, which drops both newlines.
  const std::string grpcUrl = text.substr(url.size() + 1, text.size() - url.size() - 2);
  // Catches a wait that ran out with the stale file still in place, because that text passes the
  // two prefix and suffix assertions above.
  EXPECT_NE(url, "http://127.0.0.1:1");
  EXPECT_TRUE(grpcUrl.starts_with("http://127.0.0.1:")) << text;
  EXPECT_EQ(grpcUrl.find('\n'), std::string::npos) << text;
  EXPECT_NE(grpcUrl, url);
  httplib::Client client(url);
  // Sent once, without a retry, so it fails if the file is written before the port is served.
  auto r = client.Get("/v2/projects/demo-project/locations/global/connections");
  ASSERT_TRUE(r) << "the URL is served when the file appears";
  EXPECT_EQ(r->status, 200);

  ::kill(child->pid(), SIGTERM);
  auto ended = child->Wait();
  EXPECT_EQ(ended.status, 0) << ended.err;
  // The whole of standard output is compared, so one extra line printed there fails the test.
  EXPECT_EQ(ended.out, "listening on " + url + " (REST) and " + grpcUrl + " (gRPC)\n");
  EXPECT_FALSE(exists(ready)) << "the ready file outlives the emulator";
  // No temporary file is left beside it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A start-up failure ends the program at once, with its reason and no ready
// file, so a script waiting on either never hangs.
TEST_F(EmulatorProgram, StartupFailureExitsAtOnceWithItsReason) {
  const std::string ready = dir.path() + "/ready";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* reason;
  };
  // Both files are valid JSON, so it is their content that is refused: the name "x" has no project
  // or location, and the key holds nothing but its type.
  const std::string badSeed = dir.Write("seed.json", R"({"connections": [{"name": "x"}]})");
  const std::string badKey = dir.Write("key.json", R"({"type": "service_account"})");
  const Case cases[] = {
      {"bad seed", {"--seed", badSeed}, "seed file"},
      {"missing seed", {"--seed", dir.path() + "/absent.json"}, "cannot read seed file"},
      {"bad key file", {"--service-account-key", badKey}, "service-account key file"},
      {"ready file in a missing directory",
       {"--ready-file", dir.path() + "/no/ready"},
       "ready file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // The case's name decides this. One containing "ready file" brings its own --ready-file, and
    // the others get the shared path that is checked below, so a new case must be named with that
    // in mind.
    if (std::string(c.name).find("ready file") == std::string::npos)
      args.insert(args.end(), {"--ready-file", ready});
    auto r = RunBinary(CW_EMULATOR_BINARY, args, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_FALSE(exists(ready));
  }
}

TEST_F(EmulatorProgram, VersionAndFlagsOfItsOwn) {
  auto version = RunBinary(CW_EMULATOR_BINARY, {"--version"}, env());
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("connwright-emulator ")) << version.out;
  EXPECT_TRUE(version.out.ends_with("\n"));
  EXPECT_EQ(version.out.find("unknown"), std::string::npos) << version.out;

  for (const char* projects : {"", "a,,b", "a,", "a/b"}) {
    SCOPED_TRACE(projects);
    auto r = RunBinary(CW_EMULATOR_BINARY, {"--projects", projects}, env());
    // A refused flag value exits with 2, a start-up failure with 1, so a script can tell them
    // apart.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("invalid project list"), std::string::npos) << r.err;
  }
}

TEST_F(EmulatorProgram, AdvanceSaysWhyInFull) {
  auto certs = testing_support::MakeTestCerts();
  ASSERT_TRUE(certs) << certs.error().message();
  const std::string ca = dir.Write("ca.pem", certs->caPem);
  Emulator plain;
  Emulator tls({.tlsCertFile = dir.Write("cert.pem", certs->certPem),
                .tlsKeyFile = dir.Write("key.pem", certs->keyPem)});
  ASSERT_TRUE(plain.ok() && tls.ok()) << plain.error() << tls.error();
  const char* kGh = "projects/p/locations/global/connections/gh";
  for (Emulator* emu : {&plain, &tls}) {
    httplib::Client client(emu->url());
    // This client only sets up the connection and is not given the CA. Verification is tested
    // through the advance command.
    client.enable_server_certificate_verification(false);
    ASSERT_EQ(client
                  .Post("/v2/projects/p/locations/global/connections?connectionId=gh", "{}",
                        "application/json")
                  ->status,
              200);
  }
  // The subcommand goes first and the connection last: {"--port", "1"} becomes advance --port 1
  // projects/p/locations/global/connections/gh. The vector is taken by value, so the table's copy
  // stays as it is.
  auto advance = [&](std::vector<std::string> flags) {
    flags.insert(flags.begin(), "advance");
    flags.push_back(kGh);
    return RunBinary(CW_EMULATOR_BINARY, flags, env());
  };
  const std::string tlsPort = std::to_string(tls.port());
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    int status;
    std::string out, err;
  };
  // The order matters: the first two cases complete gh on their emulators, and the last two never
  // get an answer. Without --ca-file the command speaks plain HTTP, as the URL in the port 1
  // message shows.
  const Case cases[] = {
      {"plain", {"--port", std::to_string(plain.port())}, 0, std::string(kGh) + ": COMPLETE\n", ""},
      {"TLS with its CA",
       {"--port", tlsPort, "--ca-file", ca},
       0,
       std::string(kGh) + ": COMPLETE\n",
       ""},
      {"nothing listening",
       {"--port", "1"},
       1,
       "",
       "connwright-emulator advance: " + std::string(kGh) +
           ": no answer from http://127.0.0.1:1: could not connect (is an emulator listening on "
           "that port?)\n"},
      {"CA file missing",
       {"--port", tlsPort, "--ca-file", dir.path() + "/absent.pem"},
       1,
       "",
       "connwright-emulator advance: cannot read the CA file " + dir.path() +
           "/absent.pem: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = advance(c.flags);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // TLS against an emulator whose certificate the CA did not sign.
  auto others = testing_support::MakeTestCerts();
  ASSERT_TRUE(others);
  auto wrongCa = advance({"--port", tlsPort, "--ca-file", dir.Write("other.pem", others->caPem)});
  EXPECT_EQ(wrongCa.status, 1);
  // The text matters more than the status: gh is already complete on this emulator, so a command
  // that ignored the CA would also exit with 1, but with an HTTP 400 message.
  EXPECT_NE(wrongCa.err.find("no answer from https://127.0.0.1:" + tlsPort + ": "),
            std::string::npos)
      << wrongCa.err;
  // A refusal: the service's whole message, with the status.
  auto done = advance({"--port", std::to_string(plain.port())});
  // The "plain" case has already brought gh to COMPLETE, so the service has nothing left to
  // advance.
  auto refused = advance({"--port", std::to_string(plain.port())});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "connwright-emulator advance: " + std::string(kGh) +
                             ": HTTP 400: the installation of connection " + kGh +
                             " is already complete\n");
}

}  // namespace
