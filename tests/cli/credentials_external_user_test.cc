// connwright with an external_account_authorized_user credentials file (a
// workforce login, whose client authenticates as HTTP Basic) against the
// emulator program, registered with --authorized-user or not: the refresh is
// granted, the API call made with the granted token, and no secret shows.
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using testing_support::TempDir;

const std::string kClientSecret = "ext-client-secret-c4n4ry";
const std::string kRefreshToken = "ext-refresh-token-c4n4ry";

// One emulator process, ended (by its PID) and collected by the destructor.
class EmulatorProcess {
 public:
  // Returns with url() empty if the emulator never fills its ready file, so callers must check
  // url() before using it. The flags are taken by value because two more are appended here.
  EmulatorProcess(const TempDir& dir, std::vector<std::string> flags)
      : ready_(dir.path() + "/ready") {
    flags.insert(flags.end(), {"--demo", "--ready-file", ready_});
    child_ = testing_support::SpawnBinary(CW_EMULATOR_BINARY, flags,
                                          testing_support::CleanEnv(dir.path()));
    struct stat st = {};
    // A hang guard only: the wait is not timed.
    for (int i = 0; i < 3000 && url_.empty(); ++i) {
      // The file can exist before its text is written, so an empty one counts as not ready yet.
      if (::stat(ready_.c_str(), &st) == 0 && st.st_size > 0) {
        std::string text = testing_support::ReadWholeFile(ready_);
        // Only the first line is the URL. With no newline, find gives npos and substr keeps the
        // whole text.
        url_ = text.substr(0, text.find('\n'));
      } else {
        // 3000 rounds of 10 ms give the emulator about 30 seconds to come up.
        usleep(10000);
      }
    }
  }
  ~EmulatorProcess() { Stop(); }
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;
  const std::string& url() const { return url_; }
  // The first call ends the process and keeps its result; later calls, the destructor's among
  // them, return that same result without signalling again.
  testing_support::RunResult Stop() {
    if (!child_) return output_;
    ::kill(child_->pid(), SIGTERM);
    output_ = child_->Wait();
    // Dropping the child marks it as collected, so a later Stop cannot signal a PID the system may
    // have reused.
    child_.reset();
    return output_;
  }

 private:
  std::string ready_;
  std::string url_;
  std::unique_ptr<testing_support::SpawnedBinary> child_;
  testing_support::RunResult output_;
};

// Builds both the registered login and the one connwright reads; only the secret and the token URL
// can differ between them.
std::string loginFile(const std::string& secret, const std::string& tokenUrl) {
  return json{{"type", "external_account_authorized_user"},
              {"audience", "//iam.googleapis.com/locations/global/workforcePools/p/providers/x"},
              {"client_id", "ext-client-id"},
              {"client_secret", secret},
              {"refresh_token", kRefreshToken},
              {"token_url", tokenUrl}}
      .dump();
}

TEST(CredentialsExternalUser, RefreshAuthenticatesTheClientAsBasic) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;  // "{login}": the registered login file
    std::string secret;              // the secret in connwright's file
    int status;
    // Substrings looked for in stdout and stderr, not the whole output.
    std::string inOut, inErr;
  };
  const Case cases[] = {
      {"unregistered", {}, kClientSecret, 0, "Found 3 connections", ""},
      {"registered, strict, --token",
       {"--strict-credentials", "--authorized-user", "{login}", "--token", "ya29.t-c4n4ry"},
       kClientSecret,
       0,
       "Found 3 connections",
       ""},
      {"registered, strict",
       {"--strict-credentials", "--authorized-user", "{login}"},
       kClientSecret,
       0,
       "Found 3 connections",
       ""},
      {"another secret, strict",
       {"--strict-credentials", "--authorized-user", "{login}"},
       "other-secret-c4n4ry",
       1,
       "",
       "client_secret does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own directory, so a ready file from an earlier emulator is not taken for
    // this one's. Declared before emu, it also outlives the process using it.
    TempDir dir;
    // Registration reads only the client and the refresh token.
    const std::string registered =
        dir.Write("registered.json", loginFile(kClientSecret, "https://sts.example/v1/token"));
    std::vector<std::string> flags = c.flags;
    for (std::string& f : flags)
      if (f == "{login}") f = registered;
    // The order matters: the registered file must exist before the emulator gets its path, and
    // adc.json needs the URL known only once the emulator is up.
    EmulatorProcess emu(dir, flags);
    ASSERT_FALSE(emu.url().empty()) << emu.Stop().err;
    auto env = testing_support::CleanEnv(dir.path());
    env["GOOGLE_APPLICATION_CREDENTIALS"] =
        dir.Write("adc.json", loginFile(c.secret, emu.url() + "/token"));
    env["CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD"] = emu.url() + "/";
    auto r =
        testing_support::RunBinary(CW_BINARY, {"-project", "demo-project", "-action", "list"}, env);
    // Stopped before the checks, because the emulator's output and exit status are collected only
    // when it ends.
    auto served = emu.Stop();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.inOut), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
    EXPECT_EQ(served.status, 0) << served.err;
    // Every secret is searched for in every case, including those the case does not use.
    for (const std::string& secret :
         {kClientSecret, kRefreshToken, std::string("other-secret-c4n4ry"),
          std::string("ya29.t-c4n4ry")}) {
      for (const std::string* stream : {&r.out, &r.err, &served.out, &served.err})
        EXPECT_EQ(stream->find(secret), std::string::npos) << secret << " in " << *stream;
    }
  }
}

}  // namespace
