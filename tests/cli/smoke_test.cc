// The binary end to end: a token run against the emulator.
#include "tests/support/cli.h"

#include <gtest/gtest.h>

namespace {

using testing_support::CliHarness;
using testing_support::kCanaryToken;

TEST(Cli, GetsAConnectionWithAToken) {
  CliHarness h;
  // The emulator may fail to start. Ending the test here shows its own error instead of a
  // confusing failure of the client.
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  ASSERT_TRUE(h.emu().AddConnection(
      R"({"name":"projects/proj-p/locations/global/connections/gh","githubConfig":{"appInstallationId":"42"}})"));
  // From here on the emulator wants the canary as bearer token, so status 0 below also shows that
  // the value of -token went out with the request.
  h.emu().RequireBearerToken(kCanaryToken);
  auto r = h.Run({"-project", "proj-p", "-name", "gh", "-action", "get", "-token", kCanaryToken});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Connection details:\n"
            "Name: projects/proj-p/locations/global/connections/gh\n"
            "Disabled: false\n"
            "Type: GitHub\n"
            "App Installation ID: 42\n");
  EXPECT_EQ(r.err,
            "<ts> Using command-line project ID: 'proj-p'\n"
            "<ts> Using provided access token for authentication\n");
}

}  // namespace
