// Local files the binary is pointed at that are not what they claim: a
// device, a FIFO nobody writes to, a directory, a file too large. Each run
// ends at once with a message that names the file and the reason: a warning
// for -config, a fatal line for credentials. A FIFO that blocked would hang
// the test until ctest's timeout.
#include "tests/support/cli_case.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using testing_support::CliCase;
using testing_support::CliHarness;
using testing_support::kCanaryToken;

const std::string T = kCanaryToken;

TEST(LocalFiles, SpecialOrOversizedFilesAreRefusedAtOnce) {
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  const std::string home = h.home().path();
  const std::string fifo = home + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Just over the configuration cap, and valid JSON all the same.
  const std::string big =
      h.home().Write("big.json", "{\"project_id\": \"cp\"}" + std::string(4u << 20, ' '));
  const std::string external = h.home().Write("external.json",
                                              nlohmann::json{
                                                  {"type", "external_account"},
                                                  {"audience", "//iam.googleapis.com/projects/1/x"},
                                                  {"subject_token_type",
                                                   "urn:ietf:params:oauth:token-"
                                                   "type:jwt"},
                                                  {"token_url", "http://127.0.0.1:9/token"},
                                                  {"credential_source", {{"file", fifo}}},
                                              }
                                                  .dump());
  const std::map<std::string, std::string> paths{{"fifo", fifo}, {"home", home}, {"big", big}};

  const std::string listed = "Found 0 connections in project p (location: global):\n";
  const std::string tokenLines =
      "<ts> Using command-line project ID: 'p'\n"
      "<ts> Using provided access token for authentication\n";
  const std::string adcLines =
      "<ts> Using command-line project ID: 'p'\n"
      "<ts> Using Application Default Credentials for authentication\n";
  const std::string adcFailed =
      "<ts> Failed to create Cloud Build client: failed to create Cloud Build service: reading "
      "GOOGLE_APPLICATION_CREDENTIALS: read ";
  // `credentials`: GOOGLE_APPLICATION_CREDENTIALS when not empty.
  auto row = [](const char* name, const std::vector<std::string>& args,
                const std::string& credentials, const std::string& out, const std::string& err,
                int status) {
    CliCase c{.name = name, .args = args, .out = out, .err = err, .status = status};
    if (!credentials.empty()) c.env = {{"GOOGLE_APPLICATION_CREDENTIALS", credentials}};
    return c;
  };
  const std::vector<std::string> list = {"-project", "p", "-action", "list"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), list.begin(), list.end());
    return args;
  };
  const std::vector<CliCase> cases = {
      row("config on /dev/zero", with({"-config", "/dev/zero", "-token", T}), "", listed,
          "<ts> Warning: Failed to load config file: failed to read config file: read /dev/zero: "
          "is a "
          "character device, not a regular file\n" +
              tokenLines,
          0),
      row("config on a FIFO", with({"-config", "{fifo}", "-token", T}), "", listed,
          "<ts> Warning: Failed to load config file: failed to read config file: read {fifo}: is a "
          "FIFO, not a regular file\n" +
              tokenLines,
          0),
      row("config over 4 MiB", with({"-config", "{big}", "-token", T}), "", listed,
          "<ts> Warning: Failed to load config file: failed to read config file: read {big}: "
          "larger "
          "than 4 MiB\n" +
              tokenLines,
          0),
      // create-gitlab reads the file a second time, and that read is fatal.
      row("create-gitlab on a FIFO",
          {"-config", "{fifo}", "-project", "p", "-action", "create-gitlab", "-token", T}, "", "",
          "<ts> Warning: Failed to load config file: failed to read config file: read {fifo}: is a "
          "FIFO, not a regular file\n" +
              tokenLines +
              "<ts> Failed to load config file: failed to read config file: read {fifo}: is a "
              "FIFO, "
              "not a regular file\n",
          1),
      row("credentials on /dev/zero", list, "/dev/zero", "",
          adcLines + adcFailed + "/dev/zero: is a character device, not a regular file\n", 1),
      row("credentials on a FIFO", list, "{fifo}", "",
          adcLines + adcFailed + "{fifo}: is a FIFO, not a regular file\n", 1),
      row("credentials on a directory", list, "{home}", "",
          adcLines + adcFailed + "{home}: is a directory\n", 1),
      row("a subject token file on a FIFO", list, external, "",
          adcLines +
              "<ts> Failed to list connections: error listing connections: getting the subject "
              "token: read {fifo}: is a FIFO, not a regular file\n",
          1),
  };
  for (const CliCase& c : cases) testing_support::RunCase(h, c, paths);
}

// A mistyped token flag is refused without its value, in any spelling.
TEST(LocalFiles, FlagTypoDoesNotEchoTheToken) {
  CliHarness h;
  for (const std::string& arg : {"---token=" + T, "-----token=" + T, "---TOKEN=" + T}) {
    SCOPED_TRACE(arg);
    auto r = h.Run({"-project", "p", arg});  // fails the test if the token shows
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("bad flag syntax: " + arg.substr(0, arg.find('=') + 1) + "\n"))
        << r.err;
  }
}

}  // namespace
