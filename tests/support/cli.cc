#include "cli.h"

#include <gtest/gtest.h>

namespace testing_support {

CliHarness::CliHarness(emulator::Options options) : emu_(std::move(options)) {
  env_ = CleanEnv(home_.path());
  env_["CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD"] = emu_.endpoint();
}

RunResult CliHarness::Run(const std::vector<std::string>& args) {
  return checked(RunBinary(CW_BINARY, args, env_));
}

std::unique_ptr<SpawnedBinary> CliHarness::Spawn(const std::vector<std::string>& args) {
  return SpawnBinary(CW_BINARY, args, env_);
}

RunResult CliHarness::Collect(SpawnedBinary& child) { return checked(child.Wait()); }

RunResult CliHarness::checked(RunResult r) {
  EXPECT_EQ(r.out.find(kCanaryToken), std::string::npos) << "token leaked to stdout";
  EXPECT_EQ(r.err.find(kCanaryToken), std::string::npos) << "token leaked to stderr";
  r.err = MaskTimestamps(r.err);
  return r;
}

}  // namespace testing_support
