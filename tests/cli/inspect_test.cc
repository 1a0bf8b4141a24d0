// The binary end to end for "inspect": the report of a stored connection, and
// the header that stays on stdout when the connection cannot be fetched.
#include "tests/support/cli_case.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using testing_support::CliCase;
using testing_support::CliHarness;
using testing_support::kCanaryToken;
using testing_support::RunResult;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

TEST(CliInspect, PrintsTheReport) {
  const std::string header = "Inspecting connection c in project p (location: global)...\n\n";
  // `connection` is stored as projects/p/locations/global/connections/c;
  // `report` is what follows the header, up to any annotation lines, which
  // come in any order.
  auto row = [&](const char* name, const char* connection, const char* report,
                 const std::vector<std::string>& annotations) {
    std::string stored = connection;
    stored.insert(1, R"("name": "projects/p/locations/global/connections/c", )");
    return CliCase{
        .name = name,
        .args = {"-project", "p", "-action", "inspect", "-name", "c", "-token", kCanaryToken},
        .connections = {stored},
        .err =
            "<ts> Using command-line project ID: 'p'\n"
            "<ts> Using provided access token for authentication\n",
        .status = 0,
        .sent = {{"GET /v2/projects/p/locations/global/connections/c"}},
        .check = [fixed = header + report, annotations](const RunResult& r, CliHarness&) {
          ASSERT_EQ(r.out.substr(0, fixed.size()), fixed);
          std::vector<std::string> rest = lines(r.out.substr(fixed.size()));
          std::vector<std::string> sorted = annotations;
          std::sort(rest.begin(), rest.end());
          std::sort(sorted.begin(), sorted.end());
          EXPECT_EQ(rest, sorted);
        }};
  };
  const std::vector<CliCase> cases = {
      // A GitHub connection ends after the state line; its annotations are not shown.
      row("GitHub with annotations",
          R"({"githubConfig": {"appInstallationId": "42"}, "annotations": {"team": "platform"},
           "installationState": {"stage": "COMPLETE"}})",
          "Connection Name: projects/p/locations/global/connections/c\n"
          "Connection Status: Enabled\n"
          "Installation State: &{  COMPLETE [] []}\n",
          {}),
      // All three state fields, in the order actionUri, message, stage.
      row("full state",
          R"({"installationState": {"actionUri": "A", "message": "M", "stage": "S"}})",
          "Connection Name: projects/p/locations/global/connections/c\n"
          "Connection Status: Enabled\n"
          "Installation State: &{A M S [] []}\n",
          {}),
      // No state at all reads as "(none)", not as an empty record.
      row("disabled, no state", R"({"disabled": true})",
          "Connection Name: projects/p/locations/global/connections/c\n"
          "Connection Status: Disabled\n"
          "Installation State: (none)\n",
          {}),
      // Secrets shortened to their version, the authorizer's user name not shown.
      row("GitLab",
          R"({"installationState": {"stage": "COMPLETE"},
           "gitlabConfig": {
             "hostUri": "https://gitlab.example.com",
             "webhookSecretSecretVersion": "projects/p/secrets/hook/versions/1",
             "readAuthorizerCredential": {"username": "oauth2",
               "userTokenSecretVersion": "projects/demo-project/secrets/read-cred/versions/4"},
             "authorizerCredential": {"username": "api-user",
               "userTokenSecretVersion": "projects/p/secrets/api/versions/2"}},
           "annotations": {"team": "platform", "cost-center": "cc-1"}})",
          "Connection Name: projects/p/locations/global/connections/c\n"
          "Connection Status: Enabled\n"
          "Installation State: &{  COMPLETE [] []}\n"
          "\n"
          "GitLab Connection Details:\n"
          "Host URI: https://gitlab.example.com\n"
          "Read Auth Username: oauth2\n"
          "Read Token Secret: ...versions/4\n"
          "Auth Token Secret: ...versions/2\n"
          "Webhook Secret: ...versions/1\n"
          "\n"
          "Annotations:\n",
          {"  team: platform\n", "  cost-center: cc-1\n"}),
      // An empty webhook secret gets a line of its own; annotations still follow.
      row("GitLab, no webhook",
          R"({"gitlabConfig": {"hostUri": "https://gl",
             "readAuthorizerCredential": {"username": "oauth2", "userTokenSecretVersion": "r"},
             "authorizerCredential": {"username": "oauth2", "userTokenSecretVersion": "a"}},
           "annotations": {"team": "platform"}})",
          "Connection Name: projects/p/locations/global/connections/c\n"
          "Connection Status: Enabled\n"
          "Installation State: (none)\n"
          "\n"
          "GitLab Connection Details:\n"
          "Host URI: https://gl\n"
          "Read Auth Username: oauth2\n"
          "Read Token Secret: r\n"
          "Auth Token Secret: a\n"
          "No webhook configuration found\n"
          "\n"
          "Annotations:\n",
          {"  team: platform\n"}),
      // Without annotations the report ends at the webhook line.
      row("GitLab, no annotations",
          R"({"gitlabConfig": {"hostUri": "https://gl", "webhookSecretSecretVersion": "w/h/1",
             "readAuthorizerCredential": {"username": "oauth2", "userTokenSecretVersion": "r"},
             "authorizerCredential": {"username": "oauth2", "userTokenSecretVersion": "a"}},
           "annotations": {}})",
          "Connection Name: projects/p/locations/global/connections/c\n"
          "Connection Status: Enabled\n"
          "Installation State: (none)\n"
          "\n"
          "GitLab Connection Details:\n"
          "Host URI: https://gl\n"
          "Read Auth Username: oauth2\n"
          "Read Token Secret: r\n"
          "Auth Token Secret: a\n"
          "Webhook Secret: ...h/1\n",
          {}),
      // Missing credential records print like empty ones, order unchanged.
      row("GitLab, no read credential",
          R"({"gitlabConfig": {"hostUri": "https://gl", "webhookSecretSecretVersion": "w",
             "authorizerCredential": {"username": "oauth2", "userTokenSecretVersion": "a"}}})",
          "Connection Name: projects/p/locations/global/connections/c\n"
          "Connection Status: Enabled\n"
          "Installation State: (none)\n"
          "\n"
          "GitLab Connection Details:\n"
          "Host URI: https://gl\n"
          "Read Auth Username: \n"
          "Read Token Secret: \n"
          "Auth Token Secret: a\n"
          "Webhook Secret: w\n",
          {}),
      row("GitLab, no credentials",
          R"({"gitlabConfig": {"hostUri": "https://gl", "webhookSecretSecretVersion": "w"}})",
          "Connection Name: projects/p/locations/global/connections/c\n"
          "Connection Status: Enabled\n"
          "Installation State: (none)\n"
          "\n"
          "GitLab Connection Details:\n"
          "Host URI: https://gl\n"
          "Read Auth Username: \n"
          "Read Token Secret: \n"
          "Auth Token Secret: \n"
          "Webhook Secret: w\n",
          {}),
  };
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  h.emu().RequireBearerToken(kCanaryToken);
  for (const CliCase& c : cases) testing_support::RunCase(h, c);
}

// The header and its empty line are out before the fatal line, which carries
// the report's prefix and then the read's own.
TEST(CliInspect, UnknownConnectionFailsAfterTheHeader) {
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  RunResult r = h.Run({"-project", "p", "-location", "us-central1", "-action", "inspect", "-name",
                       "nope", "-token", kCanaryToken});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Inspecting connection nope in project p (location: us-central1)...\n\n");
  EXPECT_EQ(r.err,
            "<ts> Using command-line project ID: 'p'\n"
            "<ts> Using command-line location: 'us-central1'\n"
            "<ts> Using provided access token for authentication\n"
            "<ts> Failed to inspect connection: error getting connection: error getting "
            "connection: HTTP 404 (NOT_FOUND): connection "
            "projects/p/locations/us-central1/connections/nope not found\n");
}

}  // namespace
