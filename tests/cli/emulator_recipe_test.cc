// The README's recipe end to end, with both programs as a user runs them: the
// emulator started with --ready-file, a credentials file whose token_uri names
// its /token, and connwright with no -token.
#include "tests/support/cli_case.h"
#include "tests/support/crypto.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using testing_support::CliCase;
using testing_support::CliHarness;
using testing_support::RunResult;
using testing_support::TempDir;

const std::string kClientSecret = "client-secret-r3c1pe";
const std::string kRefreshToken = "1//refresh-token-r3c1pe";
const std::string kToken = "ya29.emulator-token-r3c1pe";

// One emulator process, ended (by its PID) and collected by the destructor.
class EmulatorProcess {
 public:
  EmulatorProcess(const TempDir& dir, std::vector<std::string> flags)
      : ready_(dir.path() + "/ready") {
    flags.insert(flags.end(), {"--demo", "--ready-file", ready_});
    child_ = testing_support::SpawnBinary(CW_EMULATOR_BINARY, flags,
                                          testing_support::CleanEnv(dir.path()));
    testing_support::WaitUntil([&] {
      struct stat st = {};
      if (::stat(ready_.c_str(), &st) != 0 || st.st_size == 0) return false;
      const std::string text = testing_support::ReadWholeFile(ready_);
      url_ = text.substr(0, text.find('\n'));
      return true;
    });
  }
  ~EmulatorProcess() { Stop(); }
  const std::string& url() const { return url_; }
  testing_support::RunResult Stop() {
    if (!child_) return output_;
    ::kill(child_->pid(), SIGTERM);
    output_ = child_->Wait();
    child_.reset();
    return output_;
  }

 private:
  std::string ready_;
  std::string url_;
  std::unique_ptr<testing_support::SpawnedBinary> child_;
  testing_support::RunResult output_;
};

std::string userFile(const std::string& tokenUri) {
  return json{{"type", "authorized_user"},
              {"client_id", "id.apps.example"},
              {"client_secret", kClientSecret},
              {"refresh_token", kRefreshToken},
              {"token_uri", tokenUri}}
      .dump();
}

std::string keyFile(EVP_PKEY* key, const std::string& tokenUri) {
  return json{{"type", "service_account"},
              {"project_id", "demo-project"},
              {"private_key_id", "kid-r3c1pe"},
              {"private_key", testing_support::PrivateKeyPem(key)},
              {"client_email", "robot@demo-project.iam.gserviceaccount.com"},
              {"client_id", "1234"},
              {"token_uri", tokenUri}}
      .dump();
}

TEST(EmulatorRecipe, CredentialsFilesWorkAgainstTheEmulator) {
  auto key = testing_support::NewRsaKey();
  auto otherKey = testing_support::NewRsaKey();
  ASSERT_TRUE(key && otherKey);
  // The PEM body's first line, which must show nowhere.
  const std::string pemLine = testing_support::PrivateKeyPem(key.get()).substr(28, 40);
  const std::vector<std::string> secrets = {kClientSecret, kRefreshToken, kToken, pemLine,
                                            "emulator-access-token"};
  // One emulator process per row, started as the row runs and stopped after
  // it. `flags`: its own, "{key}" the registered key file; `credentials`:
  // user, key or other-key; `inOut`, `inErr`: in connwright's streams.
  auto row = [&](const char* name, const std::vector<std::string>& flags,
                 const std::string& credentials, const std::vector<std::string>& args, int status,
                 const std::string& inOut, const std::string& inErr) {
    struct Process {
      TempDir dir;
      std::unique_ptr<EmulatorProcess> emu;
    };
    auto process = std::make_shared<Process>();
    CliCase c{
        .name = name,
        .args = args,
        .setUp =
            [&, process, flags, credentials](CliHarness& h) {
              // The key file names the emulator's URL, which is known once it
              // runs: a registered key is written first with a placeholder
              // token_uri, which the emulator's own /token stands in for as
              // the audience.
              const TempDir& dir = process->dir;
              const std::string registered = dir.Write("registered.json", keyFile(key.get(), ""));
              std::vector<std::string> filled = flags;
              for (std::string& f : filled)
                if (f == "{key}") f = registered;
              process->emu = std::make_unique<EmulatorProcess>(dir, filled);
              ASSERT_FALSE(process->emu->url().empty()) << process->emu->Stop().err;
              const std::string tokenUri = process->emu->url() + "/token";
              std::string file = credentials == "user"  ? userFile(tokenUri)
                                 : credentials == "key" ? keyFile(key.get(), tokenUri)
                                                        : keyFile(otherKey.get(), tokenUri);
              h.env()["GOOGLE_APPLICATION_CREDENTIALS"] = dir.Write("adc.json", file);
              h.env()["CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD"] = process->emu->url() + "/";
            },
        .status = status,
        .hidden = secrets,
        .check =
            [process, secrets](const RunResult&, CliHarness&) {
              ASSERT_TRUE(process->emu);
              auto served = process->emu->Stop();
              EXPECT_EQ(served.status, 0) << served.err;
              for (const std::string& secret : secrets) {
                for (const std::string* stream : {&served.out, &served.err})
                  EXPECT_EQ(stream->find(secret), std::string::npos) << secret << " in " << *stream;
              }
            }};
    if (!inOut.empty()) c.outHas = {inOut};
    if (!inErr.empty()) c.errHas = {inErr};
    return c;
  };
  const std::vector<std::string> list{"-project", "demo-project", "-action", "list"};
  const std::string found = "Found 3 connections in project demo-project (location: global):\n";
  const std::vector<CliCase> cases = {
      // The recipe: nothing registered, nothing required.
      row("authorized_user, no flags", {}, "user", list, 0, found, ""),
      // With --token the grant hands out that token, which the API requires.
      row("authorized_user, --token", {"--token", kToken}, "user", list, 0, found, ""),
      row("service-account key, signature unchecked", {}, "key", list, 0, found, ""),
      row("service-account key, registered and strict",
          {"--strict-credentials", "--service-account-key", "{key}"}, "key", list, 0, found, ""),
      row("another key, strict", {"--strict-credentials", "--service-account-key", "{key}"},
          "other-key", list, 1, "", "the assertion's signature does not verify"),
      row("authorized_user, strict and unregistered", {"--strict-credentials"}, "user", list, 1, "",
          "no authorized user is registered"),
      row("a project not served", {"--projects", "demo-project,second"}, "user",
          {"-project", "demo-projcet", "-action", "list"}, 1, "", "PERMISSION_DENIED"),
  };
  for (const CliCase& c : cases) testing_support::RunCase(c);
}

}  // namespace
